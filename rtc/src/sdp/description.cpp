/*
 * Parses an SDP session into sections, transport parameters and candidates, and writes such a
 * session back. parse() walks the lines once: transport attributes go to session-wide fields
 * wherever they stand, other attributes go to the open section, and candidates wait until that
 * section's mid is known. One transport is assumed, so a single ufrag, password, fingerprint and
 * role are held, and generateSdp repeats them under each section still in use. Candidates are tied
 * to sections by mid, which is why parse() and addSection refuse duplicate mids.
 */
#include "rtc/description.hpp"

#include <algorithm>
#include <ostream>
#include <random>
#include <stdexcept>
#include <utility>

#include "sdp/negotiation.hpp"
#include "sdp/text.hpp"

namespace rtc {

namespace {

using impl::sdp::fail;
using impl::sdp::splitAttribute;
using impl::sdp::tokens;

// Far above any real session (a Chromium offer with video and candidates is a few kB); keeps
// work on hostile input small.
constexpr size_t kMaxSdpSize = 256 * 1024;
constexpr size_t kMaxSections = 256;
constexpr size_t kMaxIceCredentialSize = 256;
constexpr size_t kSha256Size = 32;

const char* roleName(Description::Role role)
{
    switch (role) {
    case Description::Role::Active:
        return "active";
    case Description::Role::Passive:
        return "passive";
    default:
        return "actpass";
    }
}

string randomSessionId()
{
    // Seeded once per thread, from eight draws of the random device; being thread_local, the
    // engine needs no lock.
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // Below 2^62 so that it fits the signed 64-bit field other stacks parse it into.
    std::uniform_int_distribution<uint64_t> dist(1, (uint64_t(1) << 62) - 1);
    return std::to_string(dist(engine));
}

// An empty value throws too, which lets callers pass "" for a missing one. The what text names the
// field in the error.
void checkIceCredential(std::string_view value, const char* what)
{
    if (value.empty() || value.size() > kMaxIceCredentialSize || !impl::sdp::isIceChars(value))
        fail(string("Invalid ") + what);
}

// "ab:CD:..." (32 bytes) to upper case; anything else throws.
string normalizeFingerprint(std::string_view text)
{
    // 32 bytes at two hex digits each plus 31 colons between them: 32 * 3 - 1 = 95 characters.
    if (text.size() != kSha256Size * 3 - 1)
        fail("Invalid sha-256 fingerprint");
    string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        // The pattern repeats every three characters: digits at 0 and 1, a colon at 2, and so on
        // to the last colon at 92 and digits at 93 and 94.
        if (i % 3 == 2) {
            if (c != ':')
                fail("Invalid sha-256 fingerprint");
            continue;
        }
        // With a single letter case, equal fingerprints are also equal as strings.
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            fail("Invalid sha-256 fingerprint");
    }
    return out;
}

}  // namespace

// An empty string skips parsing and leaves a description to be filled in through the add and set
// methods. Otherwise an o= line replaces the random session id, and the first a=setup replaces the
// given role.
Description::Description(const string& sdp, Type type, Role role)
    : mType(type), mRole(role), mSessionId(randomSessionId())
{
    if (!sdp.empty())
        parse(sdp);
}

// The type word is converted first, so an unknown one throws before any SDP is read.
Description::Description(const string& sdp, string typeString) : Description(sdp, stringToType(typeString)) {}

void Description::parse(std::string_view sdp)
{
    if (sdp.size() > kMaxSdpSize)
        fail("SDP too large");

    // A parsed session bundles only what its a=group says. Left true, this flag would make
    // bundledMids list every section in use when the peer sent no group.
    mBundleAll = false;
    bool versionSeen = false;
    optional<Section> current;
    std::vector<Candidate> pending;

    // Closes the open section; called at each m= line and once after the last line. Candidates are
    // held in pending until then because a=mid may come after a=candidate within a section.
    auto finishSection = [&] {
        if (!current)
            return;
        Entry& e = entry(*current);
        // A section without a=mid is named by its index: the third one gets "2". The duplicate
        // check follows, so a clash with an explicit "2" earlier is caught as well.
        if (e.mMid.empty())
            e.mMid = std::to_string(mSections.size());
        if (hasMid(e.mMid))
            fail("Duplicate a=mid");
        for (auto& candidate : pending) {
            candidate.setMid(e.mMid);
            mCandidates.push_back(std::move(candidate));
        }
        pending.clear();
        mSections.push_back(std::move(*current));
        current.reset();
    };

    size_t lineNumber = 0;
    size_t pos = 0;
    while (pos < sdp.size()) {
        // Without a final newline, find returns npos and min cuts it to the size, which ends the
        // loop after this line. For "v=0\r\n", end is 4, the next pos is 5, and the '\r' is
        // dropped below.
        size_t end = std::min(sdp.find('\n', pos), sdp.size());
        std::string_view line = sdp.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;

        try {
            if (!impl::sdp::isPrintable(line))
                fail("invalid characters");
            if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
                fail("not a <type>=<value> line");
            if (!versionSeen) {
                if (line != "v=0")
                    fail("a session starts with v=0");
                versionSeen = true;
                continue;
            }
            std::string_view value = line.substr(2);
            switch (line[0]) {
            case 'v':
                fail("repeated v= line");
            case 'o': {
                auto parts = tokens(value);
                // The origin line belongs to the session, so it is refused once a section is open.
                // Only the first three of its six fields are kept; generateSdp writes fixed values
                // for the rest.
                if (current || parts.size() != 6)
                    fail("invalid o= line");
                mUsername = string(parts[0]);
                mSessionId = string(parts[1]);
                mSessionVersion = string(parts[2]);
                break;
            }
            case 'm': {
                // The previous section must be stored before the count is checked: 256 sections
                // pass, and the 257th m= line fails. Errors from this call carry the number of the
                // new m= line, not of the section they concern.
                finishSection();
                if (mSections.size() >= kMaxSections)
                    fail("too many m= sections");
                string mline(value);
                if (tokens(mline).size() < 4)
                    fail("invalid m= line");
                // The mid is left empty here; a later a=mid fills it through parseSdpLine, or
                // finishSection does.
                if (Application::isDataChannel(mline))
                    current.emplace(Application(mline, ""));
                else
                    current.emplace(Media(mline, "", Direction::Unknown));
                break;
            }
            case 'a': {
                if (value.empty())
                    fail("empty attribute");
                // Asked first, at session and section level alike, so these attributes never reach
                // the section's own parser or mAttributes and are not written twice by
                // generateSdp.
                if (parseTransportAttribute(value))
                    break;
                auto [key, attrValue] = splitAttribute(value);
                if (key == "candidate") {
                    // The whole line is passed, as Candidate's constructor strips the "a=" itself.
                    Candidate candidate{string(line)};
                    if (current)
                        pending.push_back(std::move(candidate));
                    else
                        mCandidates.push_back(std::move(candidate));
                } else if (value == "end-of-candidates") {
                    mEnded = true;
                } else if (current) {
                    entry(*current).parseSdpLine(line);
                } else if (key == "group" && attrValue && attrValue->starts_with("BUNDLE")) {
                    // The value starts with "BUNDLE", so there is a first token to look at;
                    // comparing it whole refuses words that merely begin that way.
                    auto mids = tokens(*attrValue);
                    if (mids.front() != "BUNDLE")
                        fail("invalid a=group");
                    // One transport only: a second BUNDLE group is not ours to carry.
                    if (!mBundleGroup)
                        mBundleGroup.emplace(mids.begin() + 1, mids.end());
                } else {
                    // Kept without the "a=" prefix, which generateSdp puts back. Groups other than
                    // BUNDLE end up here too.
                    mAttributes.emplace_back(value);
                }
                break;
            }
            case 'b':
                // Bandwidth is kept per section only; a session-level b= line is dropped.
                if (current)
                    entry(*current).parseSdpLine(line);
                break;
            default:
                // s=, t=, c=, i=, u=, e=, p=, z=, k=, r=: nothing here depends on them.
                break;
            }
        } catch (const std::invalid_argument& e) {
            // Rethrown with the line number in front. Line endings count from 1, and blank lines
            // are counted too.
            fail("SDP line " + std::to_string(lineNumber) + ": " + e.what());
        }
    }
    // Stores the last section, which has no m= line after it. This runs outside the try block, so
    // its errors carry no line number.
    finishSection();

    if (!versionSeen)
        fail("Empty SDP");
    if (mSections.empty())
        fail("SDP has no m= section");

    // Session-level candidates are not in the grammar, but some stacks write them.
    string bundle = bundleMid();
    // Candidates from sections already carry a valid mid. Session-level ones have none, and since
    // no stored section has an empty mid they all match here and move to the bundle's section.
    for (auto& candidate : mCandidates)
        if (!hasMid(candidate.mid()))
            candidate.setMid(bundle);
}

// Returns true when the attribute was consumed and false when the caller must place it. Repeated
// values are still checked, so a malformed second one fails the parse although it would not be
// used.
bool Description::parseTransportAttribute(std::string_view attr)
{
    auto [key, value] = splitAttribute(attr);
    // With one bundled transport the first value of each is the one in force.
    if (key == "ice-ufrag") {
        // A missing value becomes "" and throws here, which is what makes the dereference of value
        // below valid.
        checkIceCredential(value.value_or(""), "a=ice-ufrag");
        if (!mIceUfrag)
            mIceUfrag = string(*value);
    } else if (key == "ice-pwd") {
        checkIceCredential(value.value_or(""), "a=ice-pwd");
        if (!mIcePwd)
            mIcePwd = string(*value);
    } else if (key == "ice-options") {
        if (mIceOptions.empty())
            for (auto option : tokens(value.value_or("")))
                mIceOptions.emplace_back(option);
    } else if (key == "fingerprint") {
        auto parts = tokens(value.value_or(""));
        if (parts.size() != 2)
            fail("invalid a=fingerprint");
        // Other hash algorithms are skipped; a peer offering only those is refused later.
        if (impl::sdp::equalsIgnoreCase(parts[0], "sha-256")) {
            string normalized = normalizeFingerprint(parts[1]);
            if (!mFingerprint)
                mFingerprint = std::move(normalized);
        }
    } else if (key == "setup") {
        std::string_view setup = value.value_or("");
        Role role;
        if (setup == "actpass")
            role = Role::ActPass;
        else if (setup == "active")
            role = Role::Active;
        else if (setup == "passive")
            role = Role::Passive;
        else
            fail("unsupported a=setup");
        // mRole already holds the constructor's role, so it cannot show whether a line was seen;
        // the separate flag lets the first a=setup win over that role and over later lines.
        if (!mSetupSeen)
            mRole = role;
        mSetupSeen = true;
    } else {
        return false;
    }
    return true;
}

Description::Type Description::type() const
{
    return mType;
}

string Description::typeString() const
{
    return typeToString(mType);
}

Description::Role Description::role() const
{
    return mRole;
}

// An explicit group decides over mBundleAll, and its order is kept, but unknown, removed and
// repeated mids are left out. With group "0 1 1 5" and sections 0 and 1, of which 1 is removed,
// the result is just "0".
std::vector<string> Description::bundledMids() const
{
    std::vector<string> mids;
    auto inUse = [&](const string& mid) {
        return std::any_of(mSections.begin(), mSections.end(), [&](const Section& section) {
            const Entry& e = entry(section);
            return e.mid() == mid && !e.isRemoved();
        });
    };
    if (mBundleGroup) {
        for (const auto& mid : *mBundleGroup)
            if (inUse(mid) && std::find(mids.begin(), mids.end(), mid) == mids.end())
                mids.push_back(mid);
    } else if (mBundleAll) {
        for (const auto& section : mSections)
            if (!entry(section).isRemoved())
                mids.push_back(entry(section).mid());
    }
    return mids;
}

// Picks the section that stands for the shared transport: the first bundled mid, else the first
// section in use, else the first section even if removed, and "0" when there are none.
string Description::bundleMid() const
{
    if (auto mids = bundledMids(); !mids.empty())
        return mids.front();
    for (const auto& section : mSections)
        if (!entry(section).isRemoved())
            return entry(section).mid();
    return mSections.empty() ? "0" : entry(mSections.front()).mid();
}

std::vector<string> Description::iceOptions() const
{
    return mIceOptions;
}

optional<string> Description::iceUfrag() const
{
    return mIceUfrag;
}

optional<string> Description::icePwd() const
{
    return mIcePwd;
}

optional<string> Description::fingerprint() const
{
    return mFingerprint;
}

bool Description::ended() const
{
    return mEnded;
}

// Only an unspecified type is filled in; one given at construction stays.
void Description::hintType(Type type)
{
    if (mType == Type::Unspec)
        mType = type;
}

void Description::setFingerprint(string fingerprint)
{
    // Normalizing comes before the assignment, so an invalid fingerprint throws and leaves the old
    // one in place.
    mFingerprint = normalizeFingerprint(fingerprint);
}

void Description::addIceOption(string option)
{
    if (std::find(mIceOptions.begin(), mIceOptions.end(), option) == mIceOptions.end())
        mIceOptions.push_back(std::move(option));
}

std::vector<string> Description::attributes() const
{
    return mAttributes;
}

// Pass the attribute without "a="; generateSdp adds it.
void Description::addAttribute(string attr)
{
    mAttributes.push_back(std::move(attr));
}

std::vector<Candidate> Description::candidates() const
{
    return mCandidates;
}

// The swap hands over the list and leaves this description with no candidates, so a second call
// returns an empty vector.
std::vector<Candidate> Description::extractCandidates()
{
    std::vector<Candidate> out;
    out.swap(mCandidates);
    return out;
}

// Equality includes the mid, so a candidate that addCandidate moved to another section is found
// only under its new mid.
bool Description::hasCandidate(const Candidate& candidate) const
{
    return std::find(mCandidates.begin(), mCandidates.end(), candidate) != mCandidates.end();
}

void Description::addCandidate(Candidate candidate)
{
    // generateSdp writes a candidate only under a section in use with the same mid. One with an
    // unknown mid, or that of a removed section, is moved to the bundle's section so that it still
    // appears.
    bool known = std::any_of(mSections.begin(), mSections.end(), [&](const Section& section) {
        const Entry& e = entry(section);
        return e.mid() == candidate.mid() && !e.isRemoved();
    });
    if (!known)
        candidate.setMid(bundleMid());
    mCandidates.push_back(std::move(candidate));
}

void Description::addCandidates(std::vector<Candidate> candidates)
{
    for (auto& candidate : candidates)
        addCandidate(std::move(candidate));
}

void Description::endCandidates()
{
    mEnded = true;
}

Description::operator string() const
{
    return generateSdp("\r\n");
}

string Description::generateSdp(std::string_view eol) const
{
    string out;
    auto line = [&](const string& text) {
        out += text;
        out += eol;
    };
    line("v=0");
    line("o=" + mUsername + ' ' + mSessionId + ' ' + mSessionVersion + " IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    // With no bundled section left the group line is omitted altogether, instead of being written
    // empty.
    if (auto mids = bundledMids(); !mids.empty()) {
        string group = "a=group:BUNDLE";
        for (const auto& mid : mids)
            group += ' ' + mid;
        line(group);
    }
    for (const auto& attr : mAttributes)
        line("a=" + attr);

    for (const auto& section : mSections) {
        const Entry& e = entry(section);
        out += e.generateSdp(eol);
        // A removed section keeps its own lines, so later sections hold their position, but gets
        // no transport attributes or candidates.
        if (e.isRemoved())
            continue;
        if (mIceUfrag)
            line("a=ice-ufrag:" + *mIceUfrag);
        if (mIcePwd)
            line("a=ice-pwd:" + *mIcePwd);
        if (!mIceOptions.empty()) {
            string options = "a=ice-options:";
            for (size_t i = 0; i < mIceOptions.size(); ++i)
                options += (i ? " " : "") + mIceOptions[i];
            line(options);
        }
        if (mFingerprint)
            line("a=fingerprint:sha-256 " + *mFingerprint);
        line(string("a=setup:") + roleName(mRole));
        // The string conversion already supplies "a=".
        for (const auto& candidate : mCandidates)
            if (candidate.mid() == e.mid())
                line(string(candidate));
        if (mEnded)
            line("a=end-of-candidates");
    }
    return out;
}

bool Description::hasApplication() const
{
    return application() != nullptr;
}

bool Description::hasAudioOrVideo() const
{
    // Audio and video share the Media alternative, so the type string tells them apart; other
    // kinds of media do not count.
    return std::any_of(mSections.begin(), mSections.end(), [](const Section& section) {
        const auto* media = std::get_if<Media>(&section);
        return media && (media->type() == "audio" || media->type() == "video");
    });
}

bool Description::hasMid(std::string_view mid) const
{
    return std::any_of(mSections.begin(), mSections.end(),
                       [&](const Section& section) { return entry(section).mid() == mid; });
}

// Both alternatives derive from Entry, so one visitor gives access to the common part. The
// reference points into the section itself and lives only as long as it does.
Description::Entry& Description::entry(Section& section)
{
    return std::visit([](Entry& e) -> Entry& { return e; }, section);
}

const Description::Entry& Description::entry(const Section& section) const
{
    return std::visit([](const Entry& e) -> const Entry& { return e; }, section);
}

// Throws unless the mid is non-empty and new, since candidates and the bundle group refer to
// sections by mid alone. The returned index is the one media() takes.
int Description::addSection(Section section)
{
    const string mid = entry(section).mid();
    if (mid.empty() || hasMid(mid))
        fail("A section needs a mid of its own");
    mSections.push_back(std::move(section));
    return static_cast<int>(mSections.size() - 1);
}

int Description::addMedia(Media media)
{
    return addSection(std::move(media));
}

int Description::addMedia(Application application)
{
    return addSection(std::move(application));
}

int Description::addApplication(string mid)
{
    return addMedia(Application(std::move(mid)));
}

int Description::addVideo(string mid, Direction dir)
{
    return addMedia(Video(std::move(mid), dir));
}

int Description::addAudio(string mid, Direction dir)
{
    return addMedia(Audio(std::move(mid), dir));
}

// Drops the sections only; candidates, bundle group and transport parameters stay.
void Description::clearMedia()
{
    mSections.clear();
}

// at() throws std::out_of_range for a bad index. The pointer refers to the stored section, so
// changes through it show up in generateSdp; it must not be used after clearMedia.
variant<Description::Media*, Description::Application*> Description::media(unsigned int index)
{
    auto& section = mSections.at(index);
    if (auto* app = std::get_if<Application>(&section))
        return app;
    return &std::get<Media>(section);
}

variant<const Description::Media*, const Description::Application*> Description::media(unsigned int index) const
{
    const auto& section = mSections.at(index);
    if (const auto* app = std::get_if<Application>(&section))
        return app;
    return &std::get<Media>(section);
}

unsigned int Description::mediaCount() const
{
    return static_cast<unsigned int>(mSections.size());
}

// The first application section counts even if it is removed, and hasApplication follows the same
// rule. Returns null when there is none.
const Description::Application* Description::application() const
{
    for (const auto& section : mSections)
        if (const auto* app = std::get_if<Application>(&section))
            return app;
    return nullptr;
}

Description::Application* Description::application()
{
    // Shares the search with the const overload. Casting const away is valid because this object
    // is not const here.
    return const_cast<Application*>(std::as_const(*this).application());
}

// Matches exact lower-case words. Empty text means Unspec, while any other word throws
// std::invalid_argument.
Description::Type Description::stringToType(const string& typeString)
{
    if (typeString == "offer")
        return Type::Offer;
    if (typeString == "answer")
        return Type::Answer;
    if (typeString == "pranswer")
        return Type::Pranswer;
    if (typeString == "rollback")
        return Type::Rollback;
    if (typeString.empty() || typeString == "unspec")
        return Type::Unspec;
    throw std::invalid_argument("Unknown description type");
}

string Description::typeToString(Type type)
{
    switch (type) {
    case Type::Offer:
        return "offer";
    case Type::Answer:
        return "answer";
    case Type::Pranswer:
        return "pranswer";
    case Type::Rollback:
        return "rollback";
    default:
        return "unspec";
    }
}

namespace impl::sdp {

void DescriptionAccess::setRole(Description& description, Description::Role role)
{
    description.mRole = role;
}

void DescriptionAccess::setIceCredentials(Description& description, string ufrag, string pwd)
{
    // Both values are checked before either is stored, so a bad password cannot leave a new ufrag
    // beside the old password.
    checkIceCredential(ufrag, "ICE ufrag");
    checkIceCredential(pwd, "ICE pwd");
    description.mIceUfrag = std::move(ufrag);
    description.mIcePwd = std::move(pwd);
}

// Under mBundleAll the group is worked out from the current sections. Otherwise the stored one is
// returned as it is, removed mids included, and nullopt means there is no group.
optional<std::vector<string>> DescriptionAccess::bundleGroup(const Description& description)
{
    if (description.mBundleAll)
        return description.bundledMids();
    return description.mBundleGroup;
}

void DescriptionAccess::setBundleGroup(Description& description, optional<std::vector<string>> group)
{
    // Cleared so that nullopt really means no bundling; otherwise bundledMids would fall back to
    // listing every section in use.
    description.mBundleAll = false;
    description.mBundleGroup = std::move(group);
}

}  // namespace impl::sdp

}  // namespace rtc

std::ostream& operator<<(std::ostream& out, rtc::Description::Type type)
{
    return out << rtc::Description::typeToString(type);
}

// Prints the same word that generateSdp writes after "a=setup:".
std::ostream& operator<<(std::ostream& out, rtc::Description::Role role)
{
    return out << rtc::roleName(role);
}
