/*
 * Reads and writes the media sections of a session description. A constructor takes the text after
 * "m=", and the lines that follow go one at a time to parseSdpLine. There Application and Media
 * pick out the attributes they model and hand the rest to Entry, which stores what it does not
 * recognise as plain text. generateSdp goes the other way: it writes the m= and c= lines and then
 * the lines from generateSdpLines. Malformed input ends in fail().
 */
#include <algorithm>
#include <ostream>

#include "rtc/description.hpp"
#include "sdp/text.hpp"

namespace rtc {

namespace {

using impl::sdp::fail;
using impl::sdp::splitAttribute;
using impl::sdp::tokens;

// An RTP payload type is a 7-bit field, so valid numbers run from 0 to 127.
constexpr int kMaxPayloadType = 127;
// Written out when no port was set or parsed; sctpPort() still reports such a section as having
// none.
constexpr uint16_t kDefaultSctpPort = 5000;
// Streams announced in the older a=sctpmap form; the SCTP association opens as many.
constexpr int kSctpMapStreams = 1024;

// "unknown" is not an SDP attribute. It serves the stream operator, while generateSdpLines tests
// for Unknown before it calls this.
const char* directionName(Description::Direction dir)
{
    switch (dir) {
    case Description::Direction::SendOnly:
        return "sendonly";
    case Description::Direction::RecvOnly:
        return "recvonly";
    case Description::Direction::SendRecv:
        return "sendrecv";
    case Description::Direction::Inactive:
        return "inactive";
    default:
        return "unknown";
    }
}

// The match is exact and case-sensitive. An empty result tells Entry::parseSdpLine that the line
// is some other attribute.
optional<Description::Direction> directionFromName(std::string_view name)
{
    if (name == "sendonly")
        return Description::Direction::SendOnly;
    if (name == "recvonly")
        return Description::Direction::RecvOnly;
    if (name == "sendrecv")
        return Description::Direction::SendRecv;
    if (name == "inactive")
        return Description::Direction::Inactive;
    return std::nullopt;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// "<pt> <rest>" of rtpmap, fmtp and rtcp-fb values.
std::pair<std::string_view, std::string_view> splitPayloadType(std::string_view value)
{
    // Trimming first keeps a leading blank from being taken as the separator: " 96  opus/48000/2"
    // gives "96" and "opus/48000/2".
    value = trim(value);
    size_t space = value.find_first_of(" \t");
    // Without a blank the second part is empty, which the attribute parsers reject and
    // parsePayloadType ignores.
    if (space == std::string_view::npos)
        return {value, {}};
    return {value.substr(0, space), trim(value.substr(space + 1))};
}

int payloadTypeNumber(std::string_view text)
{
    return static_cast<int>(impl::sdp::parseNumber(text, kMaxPayloadType, "RTP payload type"));
}

// "minptime=10;useinbandfec=1" into one parameter each.
void addParameters(Description::Media::RtpMap& map, std::string_view params)
{
    size_t start = 0;
    while (start < params.size()) {
        // A missing ';' yields npos, clamped to the size so the last parameter is still taken.
        // "a=1;;b=2" is cut at 3, 4 and 8, adding "a=1" and "b=2" and skipping the empty piece;
        // start then becomes 9 and the loop ends.
        size_t end = std::min(params.find(';', start), params.size());
        std::string_view param = trim(params.substr(start, end - start));
        if (!param.empty())
            map.addParameter(string(param));
        start = end + 1;
    }
}

string join(const std::vector<string>& parts, char separator)
{
    string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

void eraseValue(std::vector<string>& values, const string& value)
{
    // remove() shifts the kept values forward in their order and erase() cuts off the tail, so
    // duplicates of the value all go and an absent value changes nothing.
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

}  // namespace

// Entry

Description::Entry::Entry(const string& mline, string mid, Direction dir)
    : mMid(std::move(mid)), mDirection(dir)
{
    // The text comes without its "m=" prefix. Type, port and protocol are required; formats may be
    // missing, as in the lines the Audio and Video constructors pass.
    auto parts = tokens(mline);
    if (parts.size() < 3)
        fail("Invalid m= line");
    mType = string(parts[0]);
    // "<port>" or "<port>/<count>"
    std::string_view port = parts[1].substr(0, parts[1].find('/'));
    // Only whether the port is zero is kept, because zero marks a rejected section. The number
    // itself is dropped, and generateSdp gets the port to write from its caller.
    mIsRemoved = impl::sdp::parseNumber<uint16_t>(port, "m= line port") == 0;
    mProtocol = string(parts[2]);
    // Formats stay as text here. Application and RTP Media sections turn them into their own
    // fields and then clear this list.
    for (size_t i = 3; i < parts.size(); ++i)
        mFormats.emplace_back(parts[i]);
}

string Description::Entry::type() const
{
    return mType;
}

// Gives the part of the m= line that follows the port. Subclasses that emptied mFormats have their
// own version to rebuild it.
string Description::Entry::description() const
{
    string out = mProtocol;
    for (const auto& format : mFormats)
        out += ' ' + format;
    return out;
}

string Description::Entry::protocol() const
{
    return mProtocol;
}

string Description::Entry::mid() const
{
    return mMid;
}

Description::Direction Description::Entry::direction() const
{
    return mDirection;
}

void Description::Entry::setDirection(Direction dir)
{
    mDirection = dir;
}

bool Description::Entry::isRemoved() const
{
    return mIsRemoved;
}

// Makes generateSdp write port 0; the mid, direction and attributes stay in place.
void Description::Entry::markRemoved()
{
    mIsRemoved = true;
}

std::vector<string> Description::Entry::attributes() const
{
    return mAttributes;
}

// Expects the text without "a=", which generateSdpLines puts in front. Nothing is interpreted, so
// adding a direction this way would not change mDirection; parseSdpLine does that.
void Description::Entry::addAttribute(string attr)
{
    mAttributes.push_back(std::move(attr));
}

void Description::Entry::removeAttribute(const string& attr)
{
    eraseValue(mAttributes, attr);
}

Description::Entry::operator string() const
{
    return generateSdp();
}

string Description::Entry::generateSdp(std::string_view eol, std::string_view addr, uint16_t port) const
{
    // A removed section ignores the port argument, since port 0 is what tells the peer that it is
    // rejected.
    string out = "m=" + mType + ' ' + std::to_string(mIsRemoved ? 0 : port) + ' ' + description();
    out += eol;
    // A colon occurs in IPv6 addresses but not in IPv4 ones, so it is enough to choose the address
    // type.
    out += addr.find(':') == std::string_view::npos ? "c=IN IP4 " : "c=IN IP6 ";
    out += addr;
    out += eol;
    out += generateSdpLines(eol);
    return out;
}

string Description::Entry::generateSdpLines(std::string_view eol) const
{
    string out;
    auto line = [&](const string& text) {
        out += "a=" + text;
        out += eol;
    };
    line("mid:" + mMid);
    // Leaving the line out is valid SDP and reads as sendrecv, whereas "a=unknown" would mean
    // nothing to a peer.
    if (mDirection != Direction::Unknown)
        line(directionName(mDirection));
    for (const auto& attr : mAttributes)
        line(attr);
    return out;
}

void Description::Entry::parseSdpLine(std::string_view line)
{
    // Other lines, such as c=, are dropped; generateSdp writes its own c= line from its arguments.
    if (!line.starts_with("a="))
        return;
    std::string_view attr = line.substr(2);
    auto [key, value] = splitAttribute(attr);
    if (key == "mid") {
        // A mid is listed between spaces in the BUNDLE group, so a blank inside it would split it
        // in two.
        if (!value || value->empty() || value->size() > 256 || value->find_first_of(" \t") != std::string_view::npos)
            fail("Invalid a=mid");
        // Replaces the mid given to the constructor.
        mMid = string(*value);
    } else if (auto dir = directionFromName(attr)) {
        // A later direction line overrides an earlier one.
        mDirection = *dir;
    } else if (attr == "bundle-only") {
        // Port 0 with bundle-only is a section waiting for the bundled transport, not a rejection.
        mIsRemoved = false;
    } else {
        // Kept word for word and in order, so attributes this code does not model survive a parse
        // and rewrite.
        mAttributes.emplace_back(attr);
    }
}

// Application

Description::Application::Application(string mid)
    : Application("application 9 UDP/DTLS/SCTP webrtc-datachannel", std::move(mid))
{
}

Description::Application::Application(const string& mline, string mid) : Entry(mline, std::move(mid))
{
    // Must come before front() below: isDataChannel demands exactly four tokens, which leaves
    // exactly one format in mFormats.
    if (!isDataChannel(mline))
        fail("Not a data-channel m= line");
    if (mFormats.front() != "webrtc-datachannel") {
        // A numeric format is the older form, where the m= line itself carries the SCTP port:
        // "application 9 DTLS/SCTP 5000" sets port 5000 and keeps the output in that form.
        mSctpMap = true;
        mSctpPort = impl::sdp::parseNumber<uint16_t>(mFormats.front(), "SCTP port");
    }
    // description() rebuilds the format from mSctpMap and mSctpPort, so a kept copy would go stale
    // after setSctpPort.
    mFormats.clear();
}

bool Description::Application::isDataChannel(std::string_view mline)
{
    auto parts = tokens(mline);
    if (parts.size() != 4 || parts[0] != "application")
        return false;
    std::string_view proto = parts[2];
    if (!(proto == "UDP/DTLS/SCTP" || proto == "TCP/DTLS/SCTP" || proto == "DTLS/SCTP"))
        return false;
    // The digit test limits only the shape and length. "99999" passes here and meets its range
    // check in the constructor's uint16_t parse.
    std::string_view format = parts[3];
    return format == "webrtc-datachannel" ||
           (!format.empty() && format.size() <= 5 &&
            std::all_of(format.begin(), format.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

string Description::Application::description() const
{
    // Uses the same flag and the same default port as generateSdpLines, so the m= line and the
    // a=sctpmap line name the same port.
    if (mSctpMap)
        return protocol() + ' ' + std::to_string(mSctpPort.value_or(kDefaultSctpPort));
    return protocol() + " webrtc-datachannel";
}

void Description::Application::setSctpPort(uint16_t port)
{
    mSctpPort = port;
}

// Fills in a port only where none is known; one that was parsed or set explicitly wins.
void Description::Application::hintSctpPort(uint16_t port)
{
    if (!mSctpPort)
        mSctpPort = port;
}

void Description::Application::setMaxMessageSize(size_t size)
{
    mMaxMessageSize = size;
}

optional<uint16_t> Description::Application::sctpPort() const
{
    return mSctpPort;
}

optional<size_t> Description::Application::maxMessageSize() const
{
    return mMaxMessageSize;
}

void Description::Application::parseSdpLine(std::string_view line)
{
    if (!line.starts_with("a=")) {
        Entry::parseSdpLine(line);
        return;
    }
    auto [key, value] = splitAttribute(line.substr(2));
    if (key == "sctp-port") {
        mSctpPort = impl::sdp::parseNumber<uint16_t>(value.value_or(""), "a=sctp-port");
    } else if (key == "max-message-size") {
        mMaxMessageSize = impl::sdp::parseNumber<size_t>(value.value_or(""), "a=max-message-size");
    } else if (key == "sctpmap") {
        // In "5000 webrtc-datachannel 1024" the port and protocol are read; the stream count is
        // not.
        auto parts = tokens(value.value_or(""));
        if (parts.size() < 2 || parts[1] != "webrtc-datachannel")
            fail("Invalid a=sctpmap");
        mSctpPort = impl::sdp::parseNumber<uint16_t>(parts[0], "a=sctpmap port");
        // From here on the section is written in the older form, whichever form its m= line had.
        mSctpMap = true;
    } else {
        Entry::parseSdpLine(line);
    }
}

string Description::Application::generateSdpLines(std::string_view eol) const
{
    string out = Entry::generateSdpLines(eol);
    auto line = [&](const string& text) {
        out += "a=" + text;
        out += eol;
    };
    uint16_t port = mSctpPort.value_or(kDefaultSctpPort);
    if (mSctpMap)
        line("sctpmap:" + std::to_string(port) + " webrtc-datachannel " + std::to_string(kSctpMapStreams));
    else
        line("sctp-port:" + std::to_string(port));
    // Tests whether a value is present, not its size, so an explicit 0, which stands for no limit,
    // is still written.
    if (mMaxMessageSize)
        line("max-message-size:" + std::to_string(*mMaxMessageSize));
    return out;
}

// Media

Description::Media::Media(const string& mline, string mid, Direction dir) : Entry(mline, std::move(mid), dir)
{
    // Matches protocols such as "UDP/TLS/RTP/SAVPF". For other protocols the formats are not
    // payload types and stay as plain text in mFormats.
    mRtp = protocol().find("RTP/") != string::npos;
    if (!mRtp)
        return;
    for (const auto& format : mFormats) {
        int pt = payloadTypeNumber(format);
        // A number repeated on the m= line is kept once. mPayloadTypes and mRtpMaps must hold the
        // same numbers: the first gives the order, the second the details.
        if (!hasPayloadType(pt)) {
            mPayloadTypes.push_back(pt);
            mRtpMaps.emplace(pt, RtpMap(pt));
        }
    }
    mFormats.clear();
}

string Description::Media::description() const
{
    if (!mRtp)
        return Entry::description();
    string out = protocol();
    // List order matters, since SDP puts the preferred format first.
    for (int pt : mPayloadTypes)
        out += ' ' + std::to_string(pt);
    return out;
}

// The text in mAttributes is what gets written; mSsrcs and mCNameMap are indexes for lookups and
// must be kept in step with it. For SSRC 42 with name "a" and msid "s", the lines are "ssrc:42
// cname:a", "ssrc:42 msid:s s" and "msid:s s".
void Description::Media::addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid,
                                 optional<string> trackId)
{
    string id = std::to_string(ssrc);
    if (name) {
        mAttributes.push_back("ssrc:" + id + " cname:" + *name);
        mCNameMap[ssrc] = *name;
    } else {
        mAttributes.push_back("ssrc:" + id);
    }
    if (msid) {
        // Without a track id the msid serves as both stream and track name.
        string track = trackId.value_or(*msid);
        mAttributes.push_back("ssrc:" + id + " msid:" + *msid + ' ' + track);
        mAttributes.push_back("msid:" + *msid + ' ' + track);
    }
    if (!hasSSRC(ssrc))
        mSsrcs.push_back(ssrc);
}

void Description::Media::removeSSRC(uint32_t ssrc)
{
    string prefix = "ssrc:" + std::to_string(ssrc);
    std::erase_if(mAttributes, [&](const string& attr) {
        // The number must end right after the prefix. Otherwise removing SSRC 12 would also take
        // the lines of SSRC 123.
        return attr.starts_with(prefix) && (attr.size() == prefix.size() || attr[prefix.size()] == ' ');
    });
    std::erase(mSsrcs, ssrc);
    mCNameMap.erase(ssrc);
}

bool Description::Media::hasSSRC(uint32_t ssrc) const
{
    return std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) != mSsrcs.end();
}

void Description::Media::clearSSRCs()
{
    std::erase_if(mAttributes, [](const string& attr) { return attr.starts_with("ssrc:"); });
    mSsrcs.clear();
    mCNameMap.clear();
}

std::vector<uint32_t> Description::Media::getSSRCs() const
{
    return mSsrcs;
}

// Empty both for an unknown SSRC and for one that came without a cname.
optional<string> Description::Media::getCNameForSsrc(uint32_t ssrc) const
{
    auto it = mCNameMap.find(ssrc);
    if (it == mCNameMap.end())
        return std::nullopt;
    return it->second;
}

int Description::Media::bitrate() const
{
    return mBas;
}

// A negative value keeps the b=AS line out of the output, while 0 is written.
void Description::Media::setBitrate(int bitrate)
{
    mBas = bitrate;
}

bool Description::Media::isRtp() const
{
    return mRtp;
}

bool Description::Media::hasPayloadType(int payloadType) const
{
    return mRtpMaps.count(payloadType) > 0;
}

std::vector<int> Description::Media::payloadTypes() const
{
    return mPayloadTypes;
}

// Null when the payload type is not listed. The pointer refers to the stored map, so it must not
// be used after that payload type is removed.
Description::Media::RtpMap* Description::Media::rtpMap(int payloadType)
{
    auto it = mRtpMaps.find(payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const
{
    auto it = mRtpMaps.find(payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

void Description::Media::addRtpMap(RtpMap map)
{
    // payloadType is a plain field that a caller can set to anything, so the range is checked
    // again here.
    if (map.payloadType < 0 || map.payloadType > kMaxPayloadType)
        fail("Invalid RTP payload type");
    // Switches description() from mFormats to the payload type list.
    mRtp = true;
    // A known payload type keeps its place in the preference order; a new one goes last.
    if (!hasPayloadType(map.payloadType))
        mPayloadTypes.push_back(map.payloadType);
    // Replaces the old map whole, including its feedback and parameters.
    mRtpMaps.insert_or_assign(map.payloadType, std::move(map));
}

void Description::Media::removeRtpMap(int payloadType)
{
    mRtpMaps.erase(payloadType);
    std::erase(mPayloadTypes, payloadType);
}

void Description::Media::removeFormat(const string& format)
{
    // The matches are collected first because removeRtpMap erases from mRtpMaps, which would
    // invalidate the loop's iterator.
    std::vector<int> doomed;
    for (const auto& [pt, map] : mRtpMaps)
        if (impl::sdp::equalsIgnoreCase(map.format, format))
            doomed.push_back(pt);
    for (int pt : doomed)
        removeRtpMap(pt);
}

void Description::Media::parseSdpLine(std::string_view line)
{
    // Of the bandwidth lines only AS is kept; the others are dropped.
    if (line.starts_with("b=")) {
        auto [key, value] = splitAttribute(line.substr(2));
        if (key == "AS")
            mBas = impl::sdp::parseNumber<int>(value.value_or(""), "b=AS");
        return;
    }
    if (!line.starts_with("a=")) {
        Entry::parseSdpLine(line);
        return;
    }
    std::string_view attr = line.substr(2);
    auto [key, value] = splitAttribute(attr);
    // In a section that is not RTP these attributes fall through to Entry and are stored as text.
    if (mRtp && (key == "rtpmap" || key == "fmtp" || key == "rtcp-fb")) {
        auto [ptText, rest] = splitPayloadType(value.value_or(""));
        if (rest.empty())
            fail("Invalid a=" + string(key));
        // Attributes of formats the m= line does not list carry no meaning (RFC 8866).
        if (key == "rtcp-fb" && ptText == "*") {
            // The wildcard covers the formats known at this point. The constructor has already
            // entered those of the m= line, so they are all reached.
            for (auto& [pt, map] : mRtpMaps)
                map.addFeedback(string(rest));
            return;
        }
        RtpMap* map = rtpMap(payloadTypeNumber(ptText));
        if (!map)
            return;
        if (key == "rtpmap") {
            // Takes the whole value, payload type included, so the map's own number stays equal to
            // its key. Feedback and parameters are left alone, so fmtp or rtcp-fb lines may come
            // before the rtpmap.
            map->setDescription(value.value_or(""));
        } else if (key == "rtcp-fb") {
            map->addFeedback(string(rest));
        } else {
            addParameters(*map, rest);
        }
        return;
    }
    if (key == "ssrc") {
        // An ssrc value has the same shape, a number, a blank and the rest, so the payload type
        // splitter fits.
        auto [idText, rest] = splitPayloadType(value.value_or(""));
        uint32_t ssrc = impl::sdp::parseNumber<uint32_t>(idText, "a=ssrc");
        if (rest.empty())
            fail("Invalid a=ssrc");
        // An SSRC usually has several lines, one per property, but is listed once.
        if (!hasSSRC(ssrc))
            mSsrcs.push_back(ssrc);
        if (rest.starts_with("cname:"))
            mCNameMap[ssrc] = string(rest.substr(6));
        // The line is also kept as text, because generateSdpLines writes nothing from mSsrcs or
        // mCNameMap.
        mAttributes.emplace_back(attr);
        return;
    }
    Entry::parseSdpLine(line);
}

string Description::Media::generateSdpLines(std::string_view eol) const
{
    string out;
    auto line = [&](const string& text) {
        out += text;
        out += eol;
    };
    // SDP grammar puts b= before the a= lines of a section, so this must precede the Entry lines.
    if (mBas >= 0)
        line("b=AS:" + std::to_string(mBas));
    out += Entry::generateSdpLines(eol);
    for (int pt : mPayloadTypes) {
        // at() relies on each listed payload type having a map, which the add and remove methods
        // maintain.
        const RtpMap& map = mRtpMaps.at(pt);
        string id = std::to_string(pt);
        // The format is empty when no rtpmap was given, which static payload types such as 0
        // allow. Feedback and parameters are still written.
        if (!map.format.empty()) {
            string rtpmap = "a=rtpmap:" + id + ' ' + map.format + '/' + std::to_string(map.clockRate);
            if (!map.encParams.empty())
                rtpmap += '/' + map.encParams;
            line(rtpmap);
        }
        for (const auto& fb : map.rtcpFbs)
            line("a=rtcp-fb:" + id + ' ' + fb);
        if (!map.fmtps.empty())
            line("a=fmtp:" + id + ' ' + join(map.fmtps, ';'));
    }
    return out;
}

// RtpMap

int Description::Media::RtpMap::parsePayloadType(std::string_view description)
{
    return payloadTypeNumber(splitPayloadType(description).first);
}

Description::Media::RtpMap::RtpMap(int payloadType_) : payloadType(payloadType_) {}

Description::Media::RtpMap::RtpMap(std::string_view description) : payloadType(0)
{
    setDescription(description);
}

// "111 opus/48000/2" gives payload type 111, format "opus", clock rate 48000 and encParams "2".
// Parsing is finished before the first field is assigned, so a rejected description leaves the map
// as it was.
void Description::Media::RtpMap::setDescription(std::string_view description)
{
    auto [ptText, rest] = splitPayloadType(description);
    int pt = payloadTypeNumber(ptText);
    // encoding/clock[/params]
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || rest.find_first_of(" \t") != std::string_view::npos)
        fail("Invalid a=rtpmap");
    std::string_view clockAndParams = rest.substr(slash + 1);
    size_t paramSlash = clockAndParams.find('/');
    // Without a second slash paramSlash is npos and substr takes the whole rest: "PCMU/8000"
    // yields 8000 and empty encParams.
    int clock = impl::sdp::parseNumber<int>(clockAndParams.substr(0, paramSlash), "a=rtpmap clock rate");
    payloadType = pt;
    format = string(rest.substr(0, slash));
    clockRate = clock;
    encParams = paramSlash == std::string_view::npos ? string() : string(clockAndParams.substr(paramSlash + 1));
}

void Description::Media::RtpMap::addFeedback(string fb)
{
    // Skips duplicates, which arise when a wildcard line and a specific line name the same
    // feedback.
    if (std::find(rtcpFbs.begin(), rtcpFbs.end(), fb) == rtcpFbs.end())
        rtcpFbs.push_back(std::move(fb));
}

void Description::Media::RtpMap::removeFeedback(const string& str)
{
    eraseValue(rtcpFbs, str);
}

void Description::Media::RtpMap::addParameter(string p)
{
    fmtps.push_back(std::move(p));
}

// Compares the full text, so "stereo" does not remove "stereo=1".
void Description::Media::RtpMap::removeParameter(const string& str)
{
    eraseValue(fmtps, str);
}

// Audio, Video

Description::Audio::Audio(string mid, Direction dir) : Media("audio 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir)
{
    addAttribute("rtcp-mux");
}

void Description::Audio::addOpusCodec(int payloadType, optional<string> profile)
{
    // RFC 7587 fixes the rtpmap at 48000 and 2 channels even for mono; the real wishes go into the
    // profile's parameters.
    RtpMap map(std::to_string(payloadType) + " opus/48000/2");
    if (profile)
        addParameters(map, *profile);
    addRtpMap(std::move(map));
}

Description::Video::Video(string mid, Direction dir) : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir)
{
    addAttribute("rtcp-mux");
}

}  // namespace rtc

// For logs and messages rather than SDP: it prints "unknown" where the SDP writer leaves the line
// out.
std::ostream& operator<<(std::ostream& out, rtc::Description::Direction direction)
{
    return out << rtc::directionName(direction);
}
