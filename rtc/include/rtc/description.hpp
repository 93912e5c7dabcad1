#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string_view>

#include "candidate.hpp"
#include "common.hpp"

namespace rtc {

namespace impl::sdp {
struct DescriptionAccess;
}

inline const string DEFAULT_OPUS_AUDIO_PROFILE =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";

// A session description (RFC 8866) as WebRTC uses it: one ICE/DTLS transport for every
// section (BUNDLE), trickled candidates, data channels over SCTP and RTP media.
//
// There is deliberately no stream operator: the text carries ice-pwd, which must not reach a
// log line. Convert to string only to hand the text to the peer.
class Description
{
public:
    enum class Type
    {
        Unspec,
        Offer,
        Answer,
        Pranswer,
        Rollback
    };
    enum class Role
    {
        ActPass,
        Passive,
        Active
    };
    enum class Direction
    {
        SendOnly,
        RecvOnly,
        SendRecv,
        Inactive,
        Unknown
    };

    // Parses SDP with LF or CRLF line ends. An empty text gives an empty description (no
    // sections) to build on; any other text must be a whole session with at least one m=
    // section. Throws std::invalid_argument otherwise; the message never quotes the input.
    // `role` applies when the text has no a=setup.
    Description(const string& sdp, Type type = Type::Unspec, Role role = Role::ActPass);
    // typeString as in RTCSessionDescription: "offer", "answer", "pranswer", "rollback", or
    // "" / "unspec"; anything else throws std::invalid_argument.
    Description(const string& sdp, string typeString);

    Type type() const;
    string typeString() const;
    Role role() const;
    // The mid of the section that carries the one transport: the first mid of the BUNDLE
    // group naming a section in use, else the first section in use.
    string bundleMid() const;
    std::vector<string> iceOptions() const;
    optional<string> iceUfrag() const;
    optional<string> icePwd() const;
    // The sha-256 fingerprint as upper-case colon-separated hex; other hash algorithms are
    // not kept. A peer without one cannot be authenticated and must be refused.
    optional<string> fingerprint() const;
    bool ended() const;

    void hintType(Type type);
    // Takes "AB:CD:..." (32 bytes, any case); throws std::invalid_argument otherwise.
    void setFingerprint(string fingerprint);
    void addIceOption(string option);

    std::vector<string> attributes() const;
    void addAttribute(string attr);

    std::vector<Candidate> candidates() const;
    std::vector<Candidate> extractCandidates();
    bool hasCandidate(const Candidate& candidate) const;
    // A candidate whose mid names no section belongs to the bundled transport and is filed
    // under bundleMid().
    void addCandidate(Candidate candidate);
    void addCandidates(std::vector<Candidate> candidates);
    void endCandidates();

    // CRLF line ends.
    operator string() const;
    string generateSdp(std::string_view eol = "\r\n") const;

    class Entry
    {
    public:
        virtual ~Entry() = default;

        string type() const;
        // What follows the port on the m= line: protocol and formats.
        virtual string description() const;
        string protocol() const;
        string mid() const;

        Direction direction() const;
        void setDirection(Direction dir);

        // A rejected or removed section: port 0 on its m= line.
        bool isRemoved() const;
        void markRemoved();

        // Attributes kept as text, without "a=".
        std::vector<string> attributes() const;
        void addAttribute(string attr);
        void removeAttribute(const string& attr);

        operator string() const;
        string generateSdp(std::string_view eol = "\r\n", std::string_view addr = "0.0.0.0",
                           uint16_t port = 9) const;

        // One "a=" or "b=" line of this section; throws std::invalid_argument when malformed.
        virtual void parseSdpLine(std::string_view line);

    protected:
        // mline: "<media> <port> <proto> <fmt>...", as after "m=".
        Entry(const string& mline, string mid, Direction dir = Direction::Unknown);

        virtual string generateSdpLines(std::string_view eol) const;

        std::vector<string> mFormats;
        std::vector<string> mAttributes;

    private:
        friend class Description;

        string mType;
        string mProtocol;
        string mMid;
        Direction mDirection;
        bool mIsRemoved = false;
    };

    // A data-channel section. Both forms are read and written: the current
    // "UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port, and the older "DTLS/SCTP 5000"
    // with a=sctpmap.
    struct Application : public Entry
    {
    public:
        Application(string mid = "data");
        Application(const string& mline, string mid);

        string description() const override;

        void setSctpPort(uint16_t port);
        void hintSctpPort(uint16_t port);
        void setMaxMessageSize(size_t size);

        optional<uint16_t> sctpPort() const;
        // As announced; a peer that announces none accepts 65536 bytes (RFC 8841), and 0
        // means no limit.
        optional<size_t> maxMessageSize() const;

        void parseSdpLine(std::string_view line) override;

        // True when mline describes a data-channel section this library can carry.
        static bool isDataChannel(std::string_view mline);

    private:
        string generateSdpLines(std::string_view eol) const override;

        bool mSctpMap = false;
        optional<uint16_t> mSctpPort;
        optional<size_t> mMaxMessageSize;
    };

    // An RTP media section, or any section this library does not carry (kept so that an
    // answer can reject it).
    class Media : public Entry
    {
    public:
        Media(const string& mline, string mid, Direction dir = Direction::SendOnly);

        string description() const override;

        // a=ssrc:<ssrc> cname:<name>, and with msid also a=ssrc:<ssrc> msid:<msid> <trackId>
        // and a=msid:<msid> <trackId> (trackId defaults to msid).
        void addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid = std::nullopt,
                     optional<string> trackId = std::nullopt);
        void removeSSRC(uint32_t ssrc);
        bool hasSSRC(uint32_t ssrc) const;
        void clearSSRCs();
        std::vector<uint32_t> getSSRCs() const;
        optional<string> getCNameForSsrc(uint32_t ssrc) const;

        // b=AS in kbit/s; -1 when absent.
        int bitrate() const;
        void setBitrate(int bitrate);

        struct RtpMap
        {
            // The payload type at the front of an rtpmap/fmtp/rtcp-fb value.
            static int parsePayloadType(std::string_view description);

            explicit RtpMap(int payloadType);
            // "<pt> <encoding>/<clock>[/<params>]", as after "a=rtpmap:".
            RtpMap(std::string_view description);

            void setDescription(std::string_view description);

            void addFeedback(string fb);
            void removeFeedback(const string& str);
            void addParameter(string p);
            void removeParameter(const string& str);

            int payloadType;
            string format;
            int clockRate = 0;
            string encParams;

            std::vector<string> rtcpFbs;
            // fmtp parameters, one each ("minptime=10"), written joined by ';'.
            std::vector<string> fmtps;
        };

        bool isRtp() const;
        bool hasPayloadType(int payloadType) const;
        // In m= line order, which is the order of preference.
        std::vector<int> payloadTypes() const;
        RtpMap* rtpMap(int payloadType);
        const RtpMap* rtpMap(int payloadType) const;
        void addRtpMap(RtpMap map);
        void removeRtpMap(int payloadType);
        void removeFormat(const string& format);

        void parseSdpLine(std::string_view line) override;

    private:
        string generateSdpLines(std::string_view eol) const override;

        bool mRtp = false;
        int mBas = -1;
        std::vector<int> mPayloadTypes;
        std::map<int, RtpMap> mRtpMaps;
        std::vector<uint32_t> mSsrcs;
        std::map<uint32_t, string> mCNameMap;
    };

    class Audio : public Media
    {
    public:
        Audio(string mid = "audio", Direction dir = Direction::SendOnly);

        // <pt> opus/48000/2 with the given format parameters.
        void addOpusCodec(int payloadType, optional<string> profile = DEFAULT_OPUS_AUDIO_PROFILE);
    };

    class Video : public Media
    {
    public:
        Video(string mid = "video", Direction dir = Direction::SendOnly);
    };

    bool hasApplication() const;
    bool hasAudioOrVideo() const;
    bool hasMid(std::string_view mid) const;

    // Each returns the index of the new section; a mid already in use throws
    // std::invalid_argument.
    int addMedia(Media media);
    int addMedia(Application application);
    int addApplication(string mid = "data");
    int addVideo(string mid = "video", Direction dir = Direction::SendOnly);
    int addAudio(string mid = "audio", Direction dir = Direction::SendOnly);
    void clearMedia();

    // Throws std::out_of_range for an index past the end.
    variant<Media*, Application*> media(unsigned int index);
    variant<const Media*, const Application*> media(unsigned int index) const;
    unsigned int mediaCount() const;

    const Application* application() const;
    Application* application();

    static Type stringToType(const string& typeString);
    static string typeToString(Type type);

private:
    friend struct impl::sdp::DescriptionAccess;

    using Section = variant<Application, Media>;

    Entry& entry(Section& section);
    const Entry& entry(const Section& section) const;
    int addSection(Section section);
    void parse(std::string_view sdp);
    bool parseTransportAttribute(std::string_view attr);
    std::vector<string> bundledMids() const;

    Type mType;
    Role mRole;
    string mUsername = "-";
    string mSessionId;
    string mSessionVersion = "0";

    optional<string> mIceUfrag, mIcePwd;
    optional<string> mFingerprint;
    bool mSetupSeen = false;
    std::vector<string> mIceOptions;
    std::vector<string> mAttributes;

    // Parsed text keeps its own BUNDLE group (or none); a description built here bundles
    // every section in use.
    optional<std::vector<string>> mBundleGroup;
    bool mBundleAll = true;

    std::vector<Section> mSections;

    std::vector<Candidate> mCandidates;
    bool mEnded = false;
};

}  // namespace rtc

std::ostream& operator<<(std::ostream& out, rtc::Description::Type type);
std::ostream& operator<<(std::ostream& out, rtc::Description::Role role);
std::ostream& operator<<(std::ostream& out, rtc::Description::Direction direction);
