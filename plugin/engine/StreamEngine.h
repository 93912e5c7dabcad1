#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/CaptureBuffer.h"
#include "engine/ConnectSettings.h"
#include "engine/HostBlocks.h"
#include "engine/ReceiveSlot.h"
#include "engine/SampleRing.h"
#include "net/OpusDecoderHandle.h"
#include "net/OpusEncoderHandle.h"
#include "room/FileTransfer.h"
#include "room/PresenceEntry.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"

namespace lumbrane {

// The processor's engine: one room connection at a time, the sender thread that streams the
// input to it, eight receive slots mixed into the output, the diagnostics capture and the
// file transfer with its list of reports.
//
// Threads: the message thread calls everything not marked otherwise; the host's audio thread
// calls pushInput and mixStreamsInto and nothing it reaches locks, allocates or waits; the
// rooms call the receive operations and setStatusText on the networking threads.
class StreamEngine
{
public:
    static constexpr int slotCount = 8;
    static constexpr std::size_t slotRingFloats = ReceiveSlot::ringFloats;
    static constexpr std::size_t sentCaptureFloats = 1440000;
    static constexpr float maxListenVolume = 1.5f;
    static constexpr int maxJitterTargetMs = 200;
    static constexpr int minBitrate = 96000;
    static constexpr int maxBitrate = 320000;
    static constexpr int minRemoteFrameMs = ReceiveSlot::minFrameMs;
    static constexpr int maxRemoteFrameMs = ReceiveSlot::maxFrameMs;
    static constexpr const char* clientName = "Lumbrane Veltor 0.10.0";

    StreamEngine();
    ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    // Ends any connection, then creates or joins a room. Nothing is awaited: the outcome
    // arrives as status text.
    void connect(const ConnectSettings& settings);
    // Cancels the transfers, stops the sender, leaves the room. Safe when idle.
    void disconnect();

    // Any thread.
    juce::String getStatusText() const;
    bool isConnected() const;
    // Set from a Create Room connection until disconnect, whatever the host's status.
    bool isHosting() const { return isHost.load(); }
    juce::String getRoomCode();
    std::vector<PresenceEntry> getPeers();
    void setListenEnabled(bool on);
    bool isListenEnabled() const { return listenEnabled.load(); }

    // Range-checked: a value that is not finite takes the default, others are limited.
    void setListenVolume(float volume);
    float getListenVolume() const { return listenVolume.load(); }
    void setJitterTargetMs(int ms);
    int getJitterTargetMs() const { return jitterTargetMs.load(); }
    void setSendMuted(bool muted) { sendMuted.store(muted); }
    bool isSendMuted() const { return sendMuted.load(); }
    static float sanitiseListenVolume(float volume);
    static int sanitiseJitterTargetMs(int ms);
    static int sanitiseBitrate(int bitrate);

    // The send level of channel 0 or 1, 0..1.
    float getInputLevel(int channel) const;

    // The host, around its audio callbacks; never concurrently with them.
    void prepare(double sampleRate, int blockSize);
    void release();
    double getSampleRate() const { return sampleRate.load(); }

    // Audio thread. A block longer than the prepared size is handled in pieces.
    void pushInput(const float* const* channels, int numChannels, int numSamples);
    void mixStreamsInto(float* const* channels, int numChannels, int numSamples);

    // The rooms' callbacks, on the networking threads.
    void setStatusText(int status, const std::string& text);
    void onStreamStarted(const std::string& connectionId, const nlohmann::json& info);
    void addStream(const std::string& connectionId, const std::string& name, int mode, int frameMs);
    void receiveAudio(const std::string& connectionId, const float* samples, int frames);
    void removeStream(const std::string& connectionId);

    void clearStreams();
    juce::String getIncomingStreamNames();
    int getActiveStreamCount() const { return activeStreams.load(); }
    // Times a slot dropped what stood buffered far beyond its target (after a stall), all slots.
    int getBufferTrims() const;
    // Frames the incoming links made up for lost or late packets, all slots; any thread.
    std::uint64_t getConcealedFrames() const;

    struct ReceiveStats
    {
        float bufferedMs = 0.0f;
        float targetMs = 0.0f;
        float jitterMs = 0.0f;
    };
    ReceiveStats getReceiveStats() const;

    // The clock, in ms, that receiveAudio times arrivals with: the steady clock unless a
    // simulation sets its own. Set before streams flow.
    void setArrivalClock(double (*nowMs)());

    // Diagnostics capture.
    void startCapture();
    bool isCaptureComplete() const;
    CaptureResult getCaptureResult();

    // Files. The editor also calls the file transfer itself (accept, decline, folder, approval).
    std::vector<FileTransfer::Update> getTransfers();
    std::uint32_t sendFile(const juce::String& path);
    void setDownloadDirectory(const juce::String& path);
    juce::String getDownloadDirectory();
    FileTransfer& getFileTransfer() { return fileTransfer; }

    // The rooms as they are; for diagnostics and tests.
    RoomHost& getRoomHost() { return roomHost; }
    RoomClient& getRoomClient() { return roomClient; }
    int getFrameSize() const { return frameSize.load(); }
    int getListenerCount() const { return listenerCount.load(); }

private:
    void senderThreadProc();
    // Sender thread: holds it while prepare resizes the send ring.
    void honourPause();
    void setupFileTransfer();
    void sendFileControl(const nlohmann::json& message);
    void sendFileChunk(const std::uint8_t* data, std::size_t size);
    std::size_t fileBufferedAmount();
    void onTransferUpdate(const FileTransfer::Update& update);
    void deliverFileControl(const std::string& senderId, const nlohmann::json& message);
    void deliverFileChunk(const std::string& senderId, const nlohmann::json::binary_t& bytes);
    void installRoomCallbacks(bool host);
    bool roomInUseIsUp() const;

    // Audio thread; one piece no longer than the prepared block.
    void pushInputPiece(const float* left, const float* right, int numSamples);
    void mixPiece(float* const* channels, int numChannels, int numSamples, float gain, const HostBlocks::Reads& reads);

    // streamsMutex held.
    ReceiveSlot* findSlot(const std::string& connectionId);
    juce::String captureReport(const std::vector<std::pair<std::string, const ReceiveSlot*>>& received) const;

    SampleRing sendRing;
    std::unique_ptr<float[]> inputScratch;
    int inputScratchSize = 0;
    std::array<std::atomic<float>, 2> inputPeak{};
    std::atomic<double> sampleRate{48000.0};
    std::atomic<bool> prepared{false};
    std::thread senderThread;
    std::atomic<bool> running{false};
    std::atomic<bool> sendMuted{false};

    // prepare pauses the sender while it resizes the send ring.
    std::mutex pauseMutex;
    std::condition_variable pauseChanged;
    bool pauseRequested = false;
    bool senderPaused = false;
    bool senderActive = false;

    RoomClient roomClient;
    RoomHost roomHost;
    std::atomic<bool> isHost{false};

    std::mutex transfersMutex;
    std::map<std::uint32_t, FileTransfer::Update> transfers;
    std::vector<std::uint32_t> transferOrder;
    FileTransfer fileTransfer;

    OpusEncoderHandle encoder;
    ConnectSettings settings;
    std::atomic<int> frameSize{960};

    CaptureBuffer captureInput;
    CaptureBuffer captureSent;
    CaptureBuffer captureCodec;
    OpusDecoderHandle decoder;
    double captureSampleRate = 48000.0;
    std::atomic<int> capturePackets{0};
    std::atomic<std::int64_t> captureBytes{0};
    // A capture that a disconnect cut short: it is complete with what it has.
    std::atomic<bool> captureCutShort{false};
    std::atomic<int> listenerCount{0};

    mutable std::mutex statusLock;
    juce::String statusText{"Not connected"};

    std::array<ReceiveSlot, slotCount> slots;
    std::mutex streamsMutex;
    // Streams that ended before their start was seen; that start takes no slot.
    std::deque<std::string> endedUnstarted;
    std::atomic<bool> listenEnabled{false};
    std::atomic<float> listenVolume{1.0f};
    std::atomic<int> activeStreams{0};
    std::unique_ptr<float[]> mixScratch;
    int mixScratchSize = 0;
    // The part a slot fades out of when it drops what a stall left buffered.
    std::unique_ptr<float[]> fadeScratch;
    int fadeFrames = 0;
    std::atomic<int> jitterTargetMs{0};
    std::atomic<float> statsBufferedMs{0.0f};
    std::atomic<float> statsTargetMs{0.0f};
    std::atomic<float> statsJitterMs{0.0f};
    // The arrival clock (the incoming links' clock) in ms; reading it makes no system call, so
    // the audio thread reads it too.
    double arrivalNowMs() const;
    std::atomic<double (*)()> arrivalClock{nullptr};
    // The host's calls as the mixer sees them; audio thread only after prepare.
    HostBlocks hostBlocks;
};

}  // namespace lumbrane
