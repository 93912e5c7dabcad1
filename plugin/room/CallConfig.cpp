/*
 * Fills in the settings from which the media links of a room's audio calls are built: outgoing
 * ones from the room's options and stream, incoming ones from the fields of a received offer.
 */
#include "room/CallConfig.h"

#include <rtc/configuration.hpp>

#include "net/SignalingPayloads.h"
#include "room/RoomProtocol.h"

namespace lumbrane {

MediaLink::Config outgoingCallConfig(const RoomOptions& options, const std::string& streamId,
                                     const std::string& peerId)
{
    MediaLink::Config config;
    config.rtcConfig = makeRtcConfiguration(options);
    config.peerId = peerId;
    config.metadata = streamInfo(options, streamId);
    config.payloadType = 111;
    config.ssrc = 0;
    config.cname = "lumbrane-veltor";
    config.msid = "lumbrane-audio";
    return config;
}

std::optional<ReceiveLink::Config> incomingCallConfig(const RoomOptions& options, const nlohmann::json& offer)
{
    const auto* payload = readPayload(offer);
    if (!payload)
        return std::nullopt;
    ReceiveLink::Config config;
    config.peerId = readSource(offer);
    config.connectionId = readConnectionId(*payload);
    const auto sdp = readSdp(*payload);
    // Checked before the SDP is dereferenced below; metadata is not required, so it is read only
    // once the offer is known to be answerable.
    if (config.peerId.empty() || config.connectionId.empty() || !sdp)
        return std::nullopt;
    config.sdp = *sdp;
    config.metadata = readMetadata(*payload);
    // Both directions derive their RTC configuration from the same room options, so a changed
    // option reaches placed and answered calls alike.
    config.rtcConfig = makeRtcConfiguration(options);
    return config;
}

}  // namespace lumbrane
