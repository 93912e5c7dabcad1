/*
 * Runs the streaming side of an audio plugin: it joins or hosts a room, sends encoded audio and
 * takes in the streams of others. connect sets up codec, captures and room callbacks, then starts
 * a sender thread that drains sendRing frame by frame until disconnect stops and joins it. Room
 * callbacks fill a fixed set of receive slots, guarded by streamsMutex. prepare may replace the
 * send ring during a connection, so it first brings the sender to rest through a handshake under
 * pauseMutex. File transfers and diagnostic captures use the same connection.
 */
#include "engine/StreamEngine.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <limits>

#include "engine/LatencyPreset.h"
#include "engine/PlatformTimer.h"
#include "engine/FrameSender.h"
#include "room/PlatformFiles.h"

namespace lumbrane {

namespace {

constexpr int sampleRateOfStreams = 48000;
// 120 ms per channel at 48 kHz, the longest duration an Opus packet can hold, so the decode buffer
// fits any packet.
constexpr int largestDecodedFrame = 5760;
// A sender that wakes this late starts its schedule over instead of catching up.
constexpr auto lateRestart = std::chrono::milliseconds(200);
// Ends of never-started streams remembered at most.
constexpr std::size_t endedUnstartedKept = 32;

std::string utf8(const juce::String& text)
{
    return text.toStdString();
}

double steadyMs()
{
    using namespace std::chrono;
    // Counted in nanoseconds and then divided, so fractions of a millisecond survive.
    return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1.0e6;
}

}  // namespace

StreamEngine::StreamEngine()
{
    setupFileTransfer();
}

StreamEngine::~StreamEngine()
{
    // Joins the sender thread before the members it uses are destroyed; a std::thread destroyed
    // while joinable would end the process.
    disconnect();
    prepared.store(false);
    // The file transfer's worker may still report or call the rooms until it is joined; both
    // outlive it, and so does the transfer list.
}

// ---- values the editor and the processor set ----

float StreamEngine::sanitiseListenVolume(float volume)
{
    // Tested before the clamp because NaN compares false with both limits and would pass through
    // std::clamp. Infinity also becomes 1.0, not the maximum.
    if (!std::isfinite(volume))
        return 1.0f;
    return std::clamp(volume, 0.0f, maxListenVolume);
}

int StreamEngine::sanitiseJitterTargetMs(int ms)
{
    return std::clamp(ms, 0, maxJitterTargetMs);
}

int StreamEngine::sanitiseBitrate(int bitrate)
{
    return std::clamp(bitrate, minBitrate, maxBitrate);
}

void StreamEngine::setListenVolume(float volume)
{
    listenVolume.store(sanitiseListenVolume(volume));
}

void StreamEngine::setJitterTargetMs(int ms)
{
    jitterTargetMs.store(sanitiseJitterTargetMs(ms));
}

float StreamEngine::getInputLevel(int channel) const
{
    // An index out of range reads the nearest channel: -1 gives channel 0, and 5 gives channel 1.
    const auto index = static_cast<std::size_t>(std::clamp(channel, 0, 1));
    return inputPeak[index].load(std::memory_order_relaxed);
}

// ---- connection ----

void StreamEngine::connect(const ConnectSettings& requested)
{
    // Ends any earlier connection first. Assigning a new thread to senderThread below while the
    // old one is still joinable would terminate the process.
    disconnect();

    ConnectSettings next = requested;
    next.bitrate = sanitiseBitrate(next.bitrate);
    next.listenVolume = sanitiseListenVolume(next.listenVolume);
    next.jitterTargetMs = sanitiseJitterTargetMs(next.jitterTargetMs);
    const LatencyPreset preset = latencyPresetFor(next.streamMode);

    OpusEncoderHandle::Settings codec;
    codec.sampleRate = sampleRateOfStreams;
    codec.channels = 2;
    codec.bitrate = next.bitrate;
    codec.complexity = preset.complexity;
    codec.inbandFec = preset.inbandFec;
    codec.packetLossPercent = preset.packetLossPercent;
    codec.lowDelay = preset.lowDelay;
    std::string error;
    // The encoder comes first because it is the step that can refuse: up to here only local values
    // have changed, so a failure leaves the engine disconnected with just the error text.
    if (!encoder.init(codec, error))
    {
        // Nothing of this connection is kept: not the room side, not its listening.
        std::lock_guard lock(statusLock);
        statusText = "Encoder error: " + juce::String::fromUTF8(error.c_str());
        return;
    }

    // Everything the callbacks and the sender thread read is stored before the room is opened and
    // the thread is started.
    settings = next;
    isHost.store(next.createRoom);
    listenEnabled.store(next.listenEnabled);
    listenVolume.store(next.listenVolume);
    sendMuted.store(next.sendMuted);
    fileTransfer.requireApproval.store(next.requireApproval);
    frameSize.store(preset.frameSamples);
    jitterTargetMs.store(next.jitterTargetMs);

    // This rate sizes the input capture and later labels its track. Fifteen seconds of two
    // channels at 44100 Hz is 2 * 661500 = 1323000 floats.
    const double rate = sampleRate.load();
    captureSampleRate = rate;
    captureInput.resize(2 * static_cast<std::size_t>(std::floor(15.0 * rate)), 2);
    captureSent.resize(sentCaptureFloats, 2);
    captureCodec.resize(sentCaptureFloats, 2);
    captureCutShort.store(false);
    std::string ignored;
    // This decoder feeds only the codec capture, so a failed init does not stop the connection.
    decoder.init(OpusDecoderHandle::Settings{}, ignored);

    std::string nickname = utf8(next.streamName);
    // Without a stream name the nickname is built from the host name. The escaped bytes are a
    // middle dot in UTF-8.
    if (nickname.empty())
        nickname = "DAW \xC2\xB7 " + (next.hostName.isEmpty() ? std::string("Unknown") : utf8(next.hostName));

    // Installed before create or join, so that the room's first reports already find their
    // handlers.
    installRoomCallbacks(next.createRoom);

    RoomOptions options;
    // Empty fields are not copied, here and for the key below, so the option keeps its own
    // default.
    if (next.serverUrl.isNotEmpty())
        options.serverUrl = utf8(next.serverUrl);
    if (!next.createRoom)
        options.roomCode = utf8(next.roomCode);
    options.nickname = nickname;
    options.clientName = clientName;
    options.streamName = utf8(next.streamName);
    options.hostName = utf8(next.hostName);
    options.channels = 2;
    options.sampleRate = sampleRateOfStreams;
    options.bitrate = next.bitrate;
    options.mode = latencyModeName(next.streamMode);
    // Whole milliseconds: a frame of 960 samples gives 960 * 1000 / 48000 = 20.
    options.frameMs = preset.frameSamples * 1000 / sampleRateOfStreams;
    options.listen = next.listenEnabled;
    options.maxReceiveStreams = slotCount;
    options.skipTlsVerify = next.skipTlsVerify;
    if (next.apiKey.isNotEmpty())
        options.key = utf8(next.apiKey);
    options.iceServers = builtInIceServers(utf8(next.turnUser), utf8(next.turnCredential));

    if (next.createRoom)
        roomHost.create(options);
    else
        roomClient.join(options);

    {
        // Not while prepare replaces the ring.
        std::lock_guard lock(pauseMutex);
        // discard belongs to the consumer. The old sender is joined and the new one not yet
        // started, so this thread may act as it. Audio left from before the connection is not
        // sent.
        sendRing.discard();
    }
    // Set before the thread starts: the loop tests it first and would otherwise end at once.
    running.store(true);
    senderThread = std::thread([this] { senderThreadProc(); });
}

void StreamEngine::installRoomCallbacks(bool host)
{
    // Generic in its first argument because host and client each have their own Status enum; both
    // are reduced to an int.
    auto status = [this](auto value, const std::string& text) { setStatusText(static_cast<int>(value), text); };
    auto count = [this](int n) { listenerCount.store(n); };
    auto started = [this](const std::string& id, const nlohmann::json& info) { onStreamStarted(id, info); };
    auto audio = [this](const std::string& id, const float* samples, int frames) { receiveAudio(id, samples, frames); };
    auto ended = [this](const std::string& id) { removeStream(id); };
    if (host)
    {
        roomHost.onStatus = status;
        roomHost.onListenerCount = count;
        roomHost.onPeerCount = [](int) {};
        roomHost.onRemoteStreamStarted = started;
        roomHost.onRemoteAudio = audio;
        roomHost.onRemoteStreamEnded = ended;
    }
    else
    {
        roomClient.onStatus = status;
        roomClient.onListenerCount = count;
        roomClient.onRemoteStreamStarted = started;
        roomClient.onRemoteAudio = audio;
        roomClient.onRemoteStreamEnded = ended;
    }
}

void StreamEngine::disconnect()
{
    // Stops in dependency order: transfers first, then the sender thread, then the rooms that the
    // thread sends through. Calling it without a connection is harmless to the thread part, as
    // only a joinable thread is joined.
    fileTransfer.cancelAll();
    running.store(false);
    {
        // The empty lock closes a gap: running changes outside the mutex, so the sender could have
        // tested it and not yet be waiting. After passing through here it either sees false or is
        // already waiting and gets the notify. Without this it could miss the wake-up, and the
        // join would hang until another notify.
        std::lock_guard lock(pauseMutex);
    }
    pauseChanged.notify_all();
    if (senderThread.joinable())
        senderThread.join();
    roomClient.leave();
    roomHost.leave();
    // Reset only after the join, since the sender picks its room by this flag for every packet.
    isHost.store(false);
    clearStreams();
    listenerCount.store(0);

    // A capture running now would never fill: it ends with what it holds.
    if (captureSent.isArmed() || captureCodec.isArmed() || captureInput.isArmed())
        captureCutShort.store(true);
    // Disarmed only after the check above, which needs to see whether a tap was still running.
    captureInput.disarm();
    captureSent.disarm();
    captureCodec.disarm();
    {
        // Slot captures are appended to under this mutex, so disarming takes it too.
        std::lock_guard lock(streamsMutex);
        for (auto& slot : slots)
            slot.capture.disarm();
    }

    std::lock_guard lock(statusLock);
    statusText = "Not connected";
}

// Sizes everything that depends on the host's rate and block size. The send ring gets half a
// second of two channels: at 48000 Hz 2 * 24000 = 48000 floats, which the ring rounds up to 65536.
// prepared is false for the whole time the storage is being replaced and turns true as the last
// step.
void StreamEngine::prepare(double rate, int blockSize)
{
    prepared.store(false);
    // A rate that is NaN, infinite, zero or negative falls back to 48000, so the sizes and
    // divisions below stay valid.
    if (!std::isfinite(rate) || rate <= 0.0)
        rate = 48000.0;
    blockSize = std::max(0, blockSize);

    // The sender reads the send ring; hold it still while the ring is replaced.
    std::unique_lock pause(pauseMutex);
    // The sender looks at this request once per frame in honourPause and answers with
    // senderPaused.
    pauseRequested = true;
    // Once this returns, the mutex stays held until the unlock below. A paused sender cannot
    // resume and a sender just starting cannot become active while the ring changes, because both
    // need the mutex.
    const bool still =
        pauseChanged.wait_for(pause, std::chrono::seconds(2), [this] { return senderPaused || !senderActive; });

    sampleRate.store(rate);
    // A sender that never came to rest may still be reading: its ring keeps its old size then.
    if (still)
        sendRing.reset(2 * static_cast<std::size_t>(std::floor(rate / 2.0)));
    inputScratchSize = 2 * blockSize;
    // A block size of 0 leaves no scratch buffer at all, so the pointer is null and the size 0.
    inputScratch = inputScratchSize > 0 ? std::make_unique<float[]>(static_cast<std::size_t>(inputScratchSize)) : nullptr;
    mixScratchSize = 2 * blockSize;
    mixScratch = mixScratchSize > 0 ? std::make_unique<float[]>(static_cast<std::size_t>(mixScratchSize)) : nullptr;
    // At least one frame, so the fade buffer is never empty. Each 10 ms of crossfade is 480 frames
    // at 48000 Hz.
    fadeFrames = std::max(1, static_cast<int>(std::lround(ReceiveSlot::crossfadeMs / 1000.0 * rate)));
    fadeScratch = std::make_unique<float[]>(2 * static_cast<std::size_t>(fadeFrames));
    hostBlocks.reset(blockSize);

    // Cleared under the mutex, then announced: the sender's wait tests this flag and would sleep
    // on if it were still set.
    pauseRequested = false;
    pause.unlock();
    pauseChanged.notify_all();
    prepared.store(true);
}

void StreamEngine::release()
{
    // Only the flag changes. Buffers, sender thread and connection stay as they are until prepare
    // or disconnect.
    prepared.store(false);
}

// The sender's half of the handshake with prepare. It is called between frames, when the sender is
// not reading the ring, and returns at once if no pause is requested.
void StreamEngine::honourPause()
{
    std::unique_lock lock(pauseMutex);
    if (!pauseRequested)
        return;
    senderPaused = true;
    pauseChanged.notify_all();
    // Also ends when running turns false, so that disconnect can join a sender that is paused.
    pauseChanged.wait(lock, [this] { return !pauseRequested || !running.load(); });
    senderPaused = false;
}

// Produces one frame per period until running turns false. senderActive brackets the whole life of
// the loop, which lets prepare tell a sender that has to be paused from one that does not exist.
void StreamEngine::senderThreadProc()
{
    {
        std::lock_guard lock(pauseMutex);
        senderActive = true;
    }
    // Read once: the frame size, and the period derived from it, stay fixed for the life of this
    // thread.
    const int frame = frameSize.load();
    FrameSender sender(frame);
    std::vector<float> decoded(2 * largestDecodedFrame, 0.0f);

    // 960 samples give a period of 20 ms. Only shorter periods ask for a finer system timer, and
    // raised remembers whether that worked, so the restore at the end matches it.
    const auto period = std::chrono::milliseconds(frame * 1000 / sampleRateOfStreams);
    const bool raised = period < std::chrono::milliseconds(20) && raiseTimerResolution();
    // Counts samples per channel at 48 kHz. Being unsigned, it wraps to 0 after 2^32 samples, a
    // little under 25 hours.
    std::uint32_t timestamp = 0;
    auto base = std::chrono::steady_clock::now();

    while (running.load())
    {
        honourPause();
        const int size = sender.makeFrame(sendRing, sampleRate.load(), sendMuted.load(), encoder, captureSent);
        const std::uint8_t* packet = sender.packetData();
        // A size of 0 or less means there is no packet for this frame, so nothing is sent or
        // counted.
        if (size > 0)
        {
            if (isHost.load())
                roomHost.sendAudio(packet, static_cast<std::size_t>(size), timestamp);
            else
                roomClient.sendAudio(packet, static_cast<std::size_t>(size), timestamp);
            // The packet just sent is decoded again only while a capture runs. captureCodec thus
            // holds what the codec made of the signal, without any effect of the network.
            if (captureSent.isArmed() || captureCodec.isArmed())
            {
                const int frames = decoder.decode(packet, static_cast<std::size_t>(size), decoded.data(),
                                                  largestDecodedFrame);
                if (frames > 0 && captureCodec.isArmed())
                    captureCodec.append(decoded.data(), frames);
                // Counted even if the decode gave nothing: the report's bitrate rests on packets
                // and bytes sent, not on decoded audio.
                capturePackets.fetch_add(1);
                captureBytes.fetch_add(size);
            }
        }
        // Advances even when no packet went out, so a gap in sending shows as a jump in the
        // timestamps.
        timestamp += static_cast<std::uint32_t>(frame);

        // The next period counts from the deadline, not from the moment of waking, so small delays
        // do not add up. With 20 ms periods, waking at 23 still leaves the next deadline at 40.
        // After a delay of more than 200 ms the schedule restarts from now, which avoids a burst
        // of overdue frames.
        const auto deadline = base + period;
        sleepUntil(deadline);
        const auto now = std::chrono::steady_clock::now();
        base = now - deadline > lateRestart ? now : deadline;
    }

    if (raised)
        restoreTimerResolution();
    // Tells a waiting prepare that no sender is left, so it need not sit out its timeout.
    std::lock_guard lock(pauseMutex);
    senderActive = false;
    pauseChanged.notify_all();
}

// ---- status and queries ----

void StreamEngine::setStatusText(int, const std::string& text)
{
    // Converted before the lock is taken, which keeps the lock short for readers of the text.
    const auto value = juce::String::fromUTF8(text.c_str());
    std::lock_guard lock(statusLock);
    statusText = value;
}

juce::String StreamEngine::getStatusText() const
{
    std::lock_guard lock(statusLock);
    return statusText;
}

// Only the room of the current role counts. Each status is compared with its own enum's value, as
// hosting and connected belong to different types.
bool StreamEngine::roomInUseIsUp() const
{
    if (isHost.load())
        return roomHost.status.load() == static_cast<int>(RoomHost::Status::hosting);
    return roomClient.status.load() == static_cast<int>(RoomClient::Status::connected);
}

bool StreamEngine::isConnected() const
{
    return roomInUseIsUp();
}

juce::String StreamEngine::getRoomCode()
{
    // Only a host has a code to give; a client gets an empty string.
    if (!isHost.load())
        return {};
    return juce::String::fromUTF8(roomHost.roomCode().c_str());
}

std::vector<PresenceEntry> StreamEngine::getPeers()
{
    if (!roomInUseIsUp())
        return {};
    return isHost.load() ? roomHost.getPresence() : roomClient.getPresence();
}

void StreamEngine::setListenEnabled(bool on)
{
    // The room is told first and the slots are emptied last. The other way round, a stream
    // announced in between could claim a slot again.
    listenEnabled.store(on);
    if (isHost.load())
        roomHost.setListen(on);
    else
        roomClient.setListen(on);
    if (!on)
        clearStreams();
}

// ---- receive slots ----

void StreamEngine::onStreamStarted(const std::string& connectionId, const nlohmann::json& info)
{
    // These defaults hold whenever a field is absent or has the wrong type, since info comes from
    // the remote side.
    std::string name = "Remote stream";
    std::string modeName = "compatible";
    int frameMs = 20;
    if (info.is_object())
    {
        if (auto it = info.find("name"); it != info.end() && it->is_string())
            name = it->get<std::string>();
        if (auto it = info.find("mode"); it != info.end() && it->is_string())
            modeName = it->get<std::string>();
        // Accepts any JSON number that fits an int, and booleans as 1 or 0: 10.7 becomes 10, while
        // the string "10" or a number too large leaves 20.
        if (auto it = info.find("frameMs"); it != info.end())
        {
            if (it->is_boolean())
                frameMs = it->get<bool>() ? 1 : 0;
            else if (it->is_number_integer() || it->is_number_unsigned())
            {
                // The library counts unsigned values as integers too. They are read as unsigned,
                // because a value above the signed 64-bit range would otherwise turn negative and
                // could pass the range check.
                if (it->is_number_unsigned())
                {
                    const auto v = it->get<std::uint64_t>();
                    if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                        frameMs = static_cast<int>(v);
                }
                else
                {
                    const auto v = it->get<std::int64_t>();
                    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                        frameMs = static_cast<int>(v);
                }
            }
            else if (it->is_number_float())
            {
                const double v = it->get<double>();
                if (std::isfinite(v) && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                    frameMs = static_cast<int>(std::trunc(v));
            }
        }
    }
    // Mode 0 stands for "compatible" and for every name not known here.
    int mode = 0;
    if (modeName == "low-latency")
        mode = 1;
    else if (modeName == "ultra-low")
        mode = 2;
    addStream(connectionId, name, mode, frameMs);
}

// Call with streamsMutex held and use the pointer only while holding it: once it is released,
// another thread may free the slot or give it to a different stream.
ReceiveSlot* StreamEngine::findSlot(const std::string& connectionId)
{
    for (auto& slot : slots)
        if (slot.active.load() && slot.connectionId == connectionId)
            return &slot;
    return nullptr;
}

// Gives the stream a slot. If all slots are taken, the stream gets none, and receiveAudio drops
// its audio because findSlot returns null.
void StreamEngine::addStream(const std::string& connectionId, const std::string& name, int mode, int frameMs)
{
    std::lock_guard lock(streamsMutex);
    if (auto it = std::find(endedUnstarted.begin(), endedUnstarted.end(), connectionId); it != endedUnstarted.end())
    {
        // Its end came first: the stream is over already.
        endedUnstarted.erase(it);
        return;
    }
    const double rate = sampleRate.load();
    // A second start for a known id renews its slot in place, so activeStreams does not count it
    // twice.
    if (ReceiveSlot* existing = findSlot(connectionId))
    {
        existing->claim(connectionId, name, mode, frameMs, rate);
        return;
    }
    for (auto& slot : slots)
    {
        if (slot.active.load())
            continue;
        slot.claim(connectionId, name, mode, frameMs, rate);
        // Published after claim has filled the slot, with release order, so a thread that sees
        // active set also sees the filled contents.
        slot.active.store(true, std::memory_order_release);
        activeStreams.fetch_add(1);
        return;
    }
}

void StreamEngine::receiveAudio(const std::string& connectionId, const float* samples, int frames)
{
    std::lock_guard lock(streamsMutex);
    ReceiveSlot* slot = findSlot(connectionId);
    if (slot == nullptr || frames < 1 || samples == nullptr)
        return;
    // Taken before the slot processes the samples, so the capture holds the audio as it arrived.
    slot->capture.append(samples, frames);
    const double rate = sampleRate.load();
    const double now = arrivalNowMs();
    const auto received = slot->receive(samples, frames, rate, now, jitterTargetMs.load());
    if (slot->adaptive)
    {
        // fillBefore counts floats of two channels, so half of it is frames: 4800 floats at 48000
        // Hz are 2400 frames or 50 ms. All streams share these values, and the latest arrival on
        // an adaptive slot overwrites them.
        statsBufferedMs.store(static_cast<float>(static_cast<double>(received.fillBefore) * 0.5 / rate * 1000.0));
        statsTargetMs.store(static_cast<float>(received.targetMs));
        statsJitterMs.store(static_cast<float>(slot->jitterMs));
    }
}

void StreamEngine::removeStream(const std::string& connectionId)
{
    std::lock_guard lock(streamsMutex);
    ReceiveSlot* slot = findSlot(connectionId);
    if (slot == nullptr)
    {
        // An end for an id without a slot may have overtaken its start. It is remembered so that
        // addStream can ignore that start; beyond 32 entries the oldest are forgotten.
        endedUnstarted.push_back(connectionId);
        while (endedUnstarted.size() > endedUnstartedKept)
            endedUnstarted.pop_front();
        return;
    }
    slot->release();
    activeStreams.fetch_sub(1);
}

void StreamEngine::clearStreams()
{
    std::lock_guard lock(streamsMutex);
    for (auto& slot : slots)
        slot.release();
    // Set to 0 rather than counted down, because the loop also releases slots that were not
    // active.
    activeStreams.store(0);
}

juce::String StreamEngine::getIncomingStreamNames()
{
    std::lock_guard lock(streamsMutex);
    juce::StringArray names;
    for (const auto& slot : slots)
        if (slot.active.load() && !slot.name.empty())
            names.add(juce::String::fromUTF8(slot.name.c_str()));
    return names.joinIntoString(", ");
}

int StreamEngine::getBufferTrims() const
{
    int total = 0;
    // Reads atomics without streamsMutex and includes slots that are not active now.
    for (const auto& slot : slots)
        total += slot.trims.load();
    return total;
}

std::uint64_t StreamEngine::getConcealedFrames() const
{
    std::uint64_t total = 0;
    for (const auto& slot : slots)
        total += slot.gauge->concealedFrames();
    return total;
}

double StreamEngine::arrivalNowMs() const
{
    const auto clock = arrivalClock.load(std::memory_order_relaxed);
    // A clock set through setArrivalClock replaces the steady clock; setting null brings the
    // steady clock back.
    return clock != nullptr ? clock() : steadyMs();
}

void StreamEngine::setArrivalClock(double (*nowMs)())
{
    arrivalClock.store(nowMs);
}

StreamEngine::ReceiveStats StreamEngine::getReceiveStats() const
{
    // Three separate loads: the values may stem from different arrivals.
    return {statsBufferedMs.load(), statsTargetMs.load(), statsJitterMs.load()};
}

// ---- diagnostics capture ----

void StreamEngine::startCapture()
{
    if (!roomInUseIsUp())
        return;
    // Counters and the cut-short flag are cleared before any tap is armed, so nothing from an
    // earlier capture enters this one.
    capturePackets.store(0);
    captureBytes.store(0);
    captureCutShort.store(false);
    // The sent tap ends the capture, so it is armed last.
    captureInput.arm();
    captureCodec.arm();
    captureSent.arm();
    std::lock_guard lock(streamsMutex);
    for (auto& slot : slots)
    {
        if (!slot.active.load())
            continue;
        // Storage is allocated at a slot's first capture and kept for later ones. The mutex keeps
        // receiveAudio from appending during the resize.
        if (!slot.capture.hasStorage())
            slot.capture.resize(sentCaptureFloats, 2);
        slot.capture.arm();
    }
}

bool StreamEngine::isCaptureComplete() const
{
    // Complete when the sent tap is full, or when disconnect ended the capture early.
    return captureSent.isFull() || captureCutShort.load();
}

namespace {

void addCaptureTrack(std::vector<CaptureTrack>& tracks, const juce::String& name, int rate, const CaptureBuffer& buffer)
{
    if (!buffer.hasStorage() || buffer.frames() < 1)
        return;
    CaptureTrack track;
    track.name = name;
    track.sampleRate = rate;
    track.channels = buffer.channelCount();
    track.samples = buffer.copyWritten();
    // Fits the data to exactly frames times channels, so 3 frames of 2 channels give 6 samples.
    track.samples.resize(buffer.frames() * static_cast<std::size_t>(track.channels));
    tracks.push_back(std::move(track));
}

}  // namespace

CaptureResult StreamEngine::getCaptureResult()
{
    // Copies every tap that holds audio into a named track and adds the text report. Taps without
    // audio are left out.
    CaptureResult result;
    addCaptureTrack(result.tracks, "input-daw", juce::roundToInt(captureSampleRate), captureInput);
    addCaptureTrack(result.tracks, "sent-48k", sampleRateOfStreams, captureSent);
    addCaptureTrack(result.tracks, "codec-out-48k", sampleRateOfStreams, captureCodec);

    std::vector<std::pair<std::string, const ReceiveSlot*>> received;
    {
        std::lock_guard lock(streamsMutex);
        for (const auto& slot : slots)
        {
            if (!slot.capture.hasStorage() || slot.capture.frames() < 1)
                continue;
            // The trimmed name goes into the report, the reduced one into the track name: "Mic 1
            // (L)" becomes "received-Mic1L-0". The index keeps streams with equal names apart.
            const juce::String raw = juce::String::fromUTF8(slot.name.c_str()).trim();
            juce::String clean =
                raw.retainCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");
            if (clean.isEmpty())
                clean = "stream";
            const auto index = static_cast<int>(received.size());
            addCaptureTrack(result.tracks, "received-" + clean + "-" + juce::String(index), sampleRateOfStreams,
                            slot.capture);
            received.emplace_back(raw.toStdString(), &slot);
        }
        // Built while streamsMutex is still held, because the list contains pointers into the
        // slots.
        result.report = captureReport(received);
    }
    result.hasSentAudio = captureSent.hasStorage() && captureSent.frames() >= 1;
    return result;
}

juce::String StreamEngine::captureReport(const std::vector<std::pair<std::string, const ReceiveSlot*>>& received) const
{
    const LatencyPreset preset = latencyPresetFor(settings.streamMode);
    const int frameMs = preset.frameSamples * 1000 / sampleRateOfStreams;
    const int packets = capturePackets.load();
    const auto bytes = captureBytes.load();
    // Bits per millisecond equal kilobits per second: 100 packets of 20 ms with 32000 bytes give
    // 256000 / 2000 = 128 kbps. Without packets the divisor is 0 and the result is set to 0.
    const double divisor = static_cast<double>(packets) * frameMs;
    const double kbps = divisor > 0 ? static_cast<double>(bytes) * 8.0 / divisor : 0.0;

    juce::String r;
    r << "=== Lumbrane Veltor capture ===\n";
    r << "mode: " << latencyModeName(settings.streamMode) << "  frame: " << frameMs
      << " ms  complexity: " << preset.complexity << "\n";
    r << "bitrate (configured): " << settings.bitrate << " bps\n";
    r << "bitrate (effective, measured): " << juce::String(kbps, 1) << " kbps over " << packets << " frames\n";
    std::ostringstream rate;
    // Six significant digits: 44100 prints in full, 44117.647 as 44117.6.
    rate << std::setprecision(6) << captureSampleRate;
    r << "DAW rate: " << rate.str() << " Hz\n";
    r << "windows (48 kHz float WAV): input-daw, sent-48k, codec-out-48k";
    if (!received.empty())
    {
        r << " + received\n";
        for (const auto& [raw, slot] : received)
        {
            const double seconds = static_cast<double>(slot->capture.frames()) / sampleRateOfStreams;
            r << "  received '" << juce::String::fromUTF8(raw.c_str()) << "': " << juce::String(seconds, 1)
              << " s, underruns " << slot->underruns.load() << "\n";
        }
    }
    r << "\n";
    r << "how to read: null-test sent-48k vs codec-out-48k (they are\n";
    r << "sample-aligned) to hear/measure exactly what Opus adds at this\n";
    r << "bitrate/mode. input-daw vs sent-48k isolates the resampler.\n";
    r << "codec-out-48k vs a peer's received capture isolates the network.\n";
    r << "===============================\n";
    return r;
}

// ---- files ----

void StreamEngine::setupFileTransfer()
{
    // Approval is required until connect stores the user's choice.
    fileTransfer.requireApproval.store(true);
    // Wired once, for both rooms. The send side picks the room at each call through isHost, so
    // these callbacks remain valid across connections and role changes.
    fileTransfer.sendControl = [this](const nlohmann::json& message) { sendFileControl(message); };
    fileTransfer.sendBinary = [this](const std::uint8_t* data, std::size_t size) { sendFileChunk(data, size); };
    fileTransfer.bufferedAmount = [this] { return fileBufferedAmount(); };
    fileTransfer.onUpdate = [this](const FileTransfer::Update& update) { onTransferUpdate(update); };
    auto control = [this](const std::string& sender, const nlohmann::json& message) {
        deliverFileControl(sender, message);
    };
    auto chunk = [this](const std::string& sender, const nlohmann::json::binary_t& bytes) {
        deliverFileChunk(sender, bytes);
    };
    roomClient.onFileMessage = control;
    roomHost.onFileMessage = control;
    roomClient.onFileChunk = chunk;
    roomHost.onFileChunk = chunk;
    // A member that goes takes its unfinished files with it.
    auto left = [this](const std::string& peerId) { fileTransfer.senderLeft(peerId); };
    roomClient.onMemberLeft = left;
    roomHost.onMemberLeft = left;
    fileTransfer.setDownloadFolder(existingDownloadFolder());
}

void StreamEngine::sendFileControl(const nlohmann::json& message)
{
    if (isHost.load())
        roomHost.send(message);
    else
        roomClient.send(message);
}

void StreamEngine::sendFileChunk(const std::uint8_t* data, std::size_t size)
{
    if (isHost.load())
        roomHost.sendBinary(data, size);
    else
        roomClient.sendBinary(data, size);
}

std::size_t StreamEngine::fileBufferedAmount()
{
    return isHost.load() ? roomHost.bufferedAmount() : roomClient.bufferedAmount();
}

void StreamEngine::deliverFileControl(const std::string& senderId, const nlohmann::json& message)
{
    fileTransfer.handleControlMessage(senderId, message);
}

void StreamEngine::deliverFileChunk(const std::string& senderId, const nlohmann::json::binary_t& bytes)
{
    // The span only views the bytes and is valid for the duration of this call.
    fileTransfer.handleBinaryChunk(senderId, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

void StreamEngine::onTransferUpdate(const FileTransfer::Update& update)
{
    std::lock_guard lock(transfersMutex);
    // Checked before the assignment below, which would itself create the entry. An id enters the
    // order list only at its first update; later updates replace the stored state and keep its
    // place.
    if (transfers.find(update.transferId) == transfers.end())
        transferOrder.push_back(update.transferId);
    transfers[update.transferId] = update;
}

std::vector<FileTransfer::Update> StreamEngine::getTransfers()
{
    std::lock_guard lock(transfersMutex);
    std::vector<FileTransfer::Update> list;
    list.reserve(transferOrder.size());
    // Both containers change together under the mutex, so at finds every id in the list.
    for (const auto id : transferOrder)
        list.push_back(transfers.at(id));
    return list;
}

std::uint32_t StreamEngine::sendFile(const juce::String& path)
{
    if (!roomInUseIsUp() || path.isEmpty())
        return 0;
    const std::string text = utf8(path);
    // With an error code, a missing or unreadable path yields false instead of an exception, and
    // the caller gets 0.
    std::error_code ec;
    // Only a regular file (or a link to one): not a folder, a device or a pipe.
    if (!std::filesystem::is_regular_file(pathFromUtf8(text), ec))
        return 0;
    return fileTransfer.queueSend(text);
}

void StreamEngine::setDownloadDirectory(const juce::String& path)
{
    fileTransfer.setDownloadFolder(utf8(path));
}

juce::String StreamEngine::getDownloadDirectory()
{
    return juce::String::fromUTF8(fileTransfer.getDownloadFolder().c_str());
}

}  // namespace lumbrane
