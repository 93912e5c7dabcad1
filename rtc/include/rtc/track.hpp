#pragma once

#include "channel.hpp"
#include "description.hpp"
#include "mediahandler.hpp"

namespace rtc {

namespace impl {
class Track;
}

// One media section of a peer connection. Sent messages pass the media handler chain (which
// makes RTP of them) before SRTP; received RTP and RTCP pass it the other way before
// onMessage. A track opens once the connection's SRTP keys are in place.
class Track final : public Channel
{
public:
    explicit Track(std::shared_ptr<impl::Track> impl);
    ~Track() override;

    string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    void close() override;
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size) override;

    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler();

private:
    std::shared_ptr<impl::Track> impl_;
};

}  // namespace rtc
