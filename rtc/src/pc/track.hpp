#pragma once

#include <atomic>
#include <mutex>

#include "common/channel.hpp"
#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"

namespace rtc::impl {

// The state behind one media track. User sends run the handler chain on the sender's thread
// and then go to the network thread through `transmit`; received packets run the chain on the
// network thread and reach the user through `dispatch`.
class Track final : public Channel, public std::enable_shared_from_this<Track>
{
public:
    using Dispatch = std::function<void(std::function<void()>)>;
    // Takes ownership of one RTP/RTCP packet for the wire; false when it cannot go.
    using Transmit = std::function<bool(message_ptr packet)>;

    Track(Description::Media description, Dispatch dispatch);

    string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;
    void setDescription(Description::Media description);

    bool isOpen() const { return open_.load() && !closed_.load(); }
    bool isClosed() const { return closed_.load(); }

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> mediaHandler() const;

    // Any thread: through the chain, then out. False when the track is not open.
    bool send(binary data);
    void close();

    // Network thread.
    void open(Transmit transmit);
    void incoming(message_ptr packet);
    void remoteClose();

private:
    void transmitAll(message_vector& messages);

    const Dispatch dispatch_;
    mutable std::mutex mutex_;
    Description::Media description_;
    std::shared_ptr<MediaHandler> handler_;
    Transmit transmit_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace rtc::impl
