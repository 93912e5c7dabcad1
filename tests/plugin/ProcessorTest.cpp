#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "LumbraneVeltorProcessor.h"
#include "StateBlob.h"
#include "net/Log.h"
#include "support/TempDir.h"

namespace {

juce::MemoryBlock stateOf(const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    tree.writeToStream(out);
    out.flush();
    return block;
}

juce::ValueTree treeOf(const juce::MemoryBlock& block)
{
    return juce::ValueTree::readFromData(block.getData(), block.getSize());
}

void restore(LumbraneVeltorProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

TEST(Processor, FreshStateHoldsTheDefaultsInOrder)
{
    LumbraneVeltorProcessor p;
    juce::MemoryBlock block;
    p.getStateInformation(block);
    const auto tree = treeOf(block);
    ASSERT_TRUE(tree.isValid());
    EXPECT_EQ(tree.getType().toString(), "LumbraneVeltor");
    EXPECT_EQ(tree.getNumChildren(), 0);
    const char* names[] = {"roomCode", "streamName", "serverUrl", "bitrate", "streamMode", "jitterTargetMs",
                           "skipTlsVerify", "listenEnabled", "listenVolume", "downloadDir", "requireApproval",
                           "sendMuted"};
    ASSERT_EQ(tree.getNumProperties(), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(tree.getPropertyName(i).toString(), names[i]);
    EXPECT_EQ(tree["streamName"].toString(), "DAW Audio");
    EXPECT_TRUE(tree["bitrate"].isInt());
    EXPECT_EQ(static_cast<int>(tree["bitrate"]), 256000);
    EXPECT_TRUE(tree["listenVolume"].isDouble());
    EXPECT_TRUE(tree["requireApproval"].isBool());
    EXPECT_TRUE(static_cast<bool>(tree["requireApproval"]));
    // Nothing secret rides in the state.
    const juce::String raw(static_cast<const char*>(block.getData()), block.getSize());
    EXPECT_FALSE(raw.contains("peerjsp"));
}

TEST(Processor, StateRoundTrip)
{
    lumbrane::test::TempDir folder;
    LumbraneVeltorProcessor a;
    a.roomCode = "apple banana cherry";
    a.streamName = "Bass \xc3\x84";
    a.serverUrl = "wss://example.test/peerjs";
    a.bitrate = 128000;
    a.streamMode = 2;
    a.jitterTargetMs = 40;
    a.skipTlsVerify = true;
    a.listenEnabled = true;
    a.listenVolume = 0.75f;
    a.downloadDir = juce::String(folder.path().string());
    a.requireApproval = false;
    a.sendMuted = true;
    juce::MemoryBlock block;
    a.getStateInformation(block);

    LumbraneVeltorProcessor b;
    restore(b, block);
    EXPECT_EQ(b.roomCode, a.roomCode);
    EXPECT_EQ(b.streamName, a.streamName);
    EXPECT_EQ(b.serverUrl, a.serverUrl);
    EXPECT_EQ(b.bitrate, 128000);
    EXPECT_EQ(b.streamMode, 2);
    EXPECT_EQ(b.jitterTargetMs, 40);
    EXPECT_TRUE(b.skipTlsVerify);
    EXPECT_TRUE(b.listenEnabled);
    EXPECT_FLOAT_EQ(b.listenVolume, 0.75f);
    EXPECT_EQ(b.downloadDir, a.downloadDir);
    EXPECT_FALSE(b.requireApproval);
    EXPECT_TRUE(b.sendMuted);
    // Pushed into the engine, except listening, which waits for the switch or a connection.
    EXPECT_FLOAT_EQ(b.engine.getListenVolume(), 0.75f);
    EXPECT_EQ(b.engine.getJitterTargetMs(), 40);
    EXPECT_FALSE(b.engine.getFileTransfer().requireApproval.load());
    EXPECT_TRUE(b.engine.isSendMuted());
    EXPECT_FALSE(b.engine.isListenEnabled());
    EXPECT_EQ(b.engine.getDownloadDirectory(), a.downloadDir);
}

TEST(Processor, MissingPropertiesTakeDefaultsAndAnyTypeIsRead)
{
    LumbraneVeltorProcessor p;
    p.streamName = "Someone";
    p.requireApproval = false;
    juce::ValueTree other("SomethingElse");
    other.setProperty("bitrate", 128000, nullptr);
    const auto before = p.engine.getDownloadDirectory();
    restore(p, stateOf(other));
    EXPECT_EQ(p.bitrate, 128000);
    EXPECT_EQ(p.streamName, "DAW Audio");
    EXPECT_TRUE(p.requireApproval);
    EXPECT_EQ(p.engine.getDownloadDirectory(), before);
}

TEST(Processor, HostileStateValuesAreSanitised)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* property;
        juce::var value;
        std::function<void(const LumbraneVeltorProcessor&)> check;
    };
    juce::MemoryBlock binary("abc", 3);
    const std::vector<Case> cases = {
        {"listenVolume", nan, [](auto& p) { EXPECT_EQ(p.listenVolume, 1.0f); }},
        {"listenVolume", inf, [](auto& p) { EXPECT_EQ(p.listenVolume, 1.0f); }},
        {"listenVolume", 1e300, [](auto& p) { EXPECT_EQ(p.listenVolume, 1.5f); }},
        {"listenVolume", -2.0, [](auto& p) { EXPECT_EQ(p.listenVolume, 0.0f); }},
        {"jitterTargetMs", 1000000, [](auto& p) { EXPECT_EQ(p.jitterTargetMs, 200); }},
        {"jitterTargetMs", -50, [](auto& p) { EXPECT_EQ(p.jitterTargetMs, 0); }},
        {"jitterTargetMs", 1e300, [](auto& p) { EXPECT_EQ(p.jitterTargetMs, 0); }},
        {"bitrate", 5, [](auto& p) { EXPECT_EQ(p.bitrate, 96000); }},
        {"bitrate", juce::int64(1) << 40, [](auto& p) { EXPECT_GE(p.bitrate, 96000); EXPECT_LE(p.bitrate, 320000); }},
        {"bitrate", "lots", [](auto& p) { EXPECT_EQ(p.bitrate, 96000); }},
        {"streamMode", 7, [](auto& p) { EXPECT_EQ(p.streamMode, 0); }},
        {"streamMode", -1, [](auto& p) { EXPECT_EQ(p.streamMode, 0); }},
        {"streamMode", "2", [](auto& p) { EXPECT_EQ(p.streamMode, 2); }},
        {"downloadDir", "relative/folder", [](auto& p) { EXPECT_TRUE(p.downloadDir.isEmpty()); }},
        {"downloadDir", "../../etc", [](auto& p) { EXPECT_TRUE(p.downloadDir.isEmpty()); }},
        {"streamName", juce::var(binary), [](auto& p) { EXPECT_EQ(p.streamName, "DAW Audio"); }},
        {"streamName", 42, [](auto& p) { EXPECT_EQ(p.streamName, "42"); }},
        {"streamName", nan, [](auto& p) { EXPECT_EQ(p.streamName, "DAW Audio"); }},
        {"roomCode", -inf, [](auto& p) { EXPECT_TRUE(p.roomCode.isEmpty()); }},
        {"downloadDir", nan, [](auto& p) { EXPECT_TRUE(p.downloadDir.isEmpty()); }},
        {"requireApproval", juce::var(juce::Array<juce::var>{1, 2}), [](auto& p) { EXPECT_TRUE(p.requireApproval); }},
        {"sendMuted", "1", [](auto& p) { EXPECT_TRUE(p.sendMuted); }},
    };
    for (const auto& c : cases)
    {
        // Not the value's own text: the framework's text for a NaN is undefined behaviour.
        SCOPED_TRACE(std::string(c.property) + ", case " + std::to_string(&c - cases.data()));
        LumbraneVeltorProcessor p;
        juce::ValueTree tree("LumbraneVeltor");
        tree.setProperty(c.property, c.value, nullptr);
        restore(p, stateOf(tree));
        c.check(p);
        EXPECT_EQ(p.engine.getListenVolume(), p.listenVolume);
        EXPECT_EQ(p.engine.getJitterTargetMs(), p.jitterTargetMs);
    }
}

TEST(Processor, GarbageTruncatedAndHostileBlobsChangeNothingOrStaySane)
{
    LumbraneVeltorProcessor source;
    source.streamName = "Kept";
    source.bitrate = 160000;
    juce::MemoryBlock good;
    source.getStateInformation(good);

    // Every prefix of a real state: never a crash, and the fields stay usable.
    LumbraneVeltorProcessor p;
    for (size_t n = 0; n < good.getSize(); ++n)
    {
        p.setStateInformation(good.getData(), static_cast<int>(n));
        EXPECT_GE(p.bitrate, 96000);
        EXPECT_LE(p.bitrate, 320000);
        EXPECT_TRUE(std::isfinite(p.listenVolume));
    }

    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round)
    {
        std::vector<char> bytes(static_cast<size_t>(random() % 200));
        for (auto& b : bytes)
            b = static_cast<char>(random());
        if (round % 2 == 0 && bytes.size() > 16)
            std::copy_n(static_cast<const char*>(good.getData()), 16, bytes.begin());
        p.setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_TRUE(std::isfinite(p.listenVolume));
        EXPECT_GE(p.bitrate, 96000);
    }

    // Counts the framework's reader would trust: a billion properties, a billion children,
    // a binary value of 2 GB, arrays nested without end.
    const auto hostile = [](std::initializer_list<unsigned char> tail) {
        std::vector<unsigned char> b = {'X', 0};
        b.insert(b.end(), tail);
        return b;
    };
    const std::vector<std::vector<unsigned char>> blobs = {
        hostile({0x04, 0xff, 0xff, 0xff, 0x7f}),
        hostile({0x00, 0x04, 0xff, 0xff, 0xff, 0x7f}),
        hostile({0x01, 0x01, 'v', 0, 0x04, 0xff, 0xff, 0xff, 0x7f, 0x08}),
    };
    for (const auto& blob : blobs)
    {
        EXPECT_FALSE(lumbrane::isReadableStateBlob(blob.data(), blob.size()));
        p.streamName = "Before";
        p.setStateInformation(blob.data(), static_cast<int>(blob.size()));
        EXPECT_EQ(p.streamName, "Before");
    }
    std::vector<unsigned char> nested = {'X', 0, 0x01, 0x01, 'v', 0};
    for (int i = 0; i < 100000; ++i)
    {
        nested.insert(nested.end(), {0x04, 0xff, 0xff, 0xff, 0x7f, 0x07, 0x01, 0x01});
    }
    EXPECT_FALSE(lumbrane::isReadableStateBlob(nested.data(), nested.size()));
    EXPECT_TRUE(lumbrane::isReadableStateBlob(good.getData(), good.getSize()));
}

// A state with one property "v" holding the given value bytes, then one child tree "C": when
// the check's walk and the framework's reader part, the child is where it shows.
std::vector<unsigned char> oneValueState(std::initializer_list<unsigned char> value)
{
    std::vector<unsigned char> b = {'X', 0, 0x01, 0x01, 'v', 0};
    b.insert(b.end(), value);
    b.insert(b.end(), {0x01, 0x01, 'C', 0, 0x00, 0x00});
    return b;
}

juce::ValueTree readTree(const std::vector<unsigned char>& bytes)
{
    return juce::ValueTree::readFromData(bytes.data(), bytes.size());
}

TEST(Processor, StateCheckWalksValuesAsTheFrameworkReadsThem)
{
    const juce::var none;
    const juce::var fortyTwo(42);
    juce::MemoryBlock binary("\x01\x02\x03", 3);
    struct Case
    {
        const char* why;
        std::vector<unsigned char> bytes;
        bool readable;
        juce::var value;  // as the framework reads it, when readable
    };
    const Case cases[] = {
        {"an int", oneValueState({0x01, 0x05, 0x01, 0x2a, 0, 0, 0}), true, fortyTwo},
        {"an int whose size says 4", oneValueState({0x01, 0x04, 0x01, 0x2a, 0, 0}), false, none},
        {"an int whose size says 6", oneValueState({0x01, 0x06, 0x01, 0x2a, 0, 0, 0, 0}), false, none},
        {"an int64", oneValueState({0x01, 0x09, 0x06, 0, 0, 0, 0, 0, 0, 0, 0x01}), true,
         juce::var(juce::int64(1) << 56)},
        {"an int64 whose size says 8", oneValueState({0x01, 0x08, 0x06, 0, 0, 0, 0, 0, 0, 0}), false, none},
        {"a double", oneValueState({0x01, 0x09, 0x04, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}), true, juce::var(1.0)},
        {"a double whose size says 13", oneValueState({0x01, 0x0d, 0x04, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0}),
         false, none},
        {"true", oneValueState({0x01, 0x01, 0x02}), true, juce::var(true)},
        {"true whose size says 2", oneValueState({0x01, 0x02, 0x02, 0x00}), false, none},
        {"false whose size hides an int", oneValueState({0x01, 0x05, 0x03, 0x2a, 0, 0, 0}), false, none},
        // The framework writes undefined but reads it back as no value.
        {"undefined", oneValueState({0x01, 0x01, 0x09}), true, none},
        {"undefined whose size says 3", oneValueState({0x01, 0x03, 0x09, 0, 0}), false, none},
        {"no value", oneValueState({0x00}), true, none},
        {"a string", oneValueState({0x01, 0x04, 0x05, 'h', 'i', 0}), true, juce::var("hi")},
        {"a string longer than the state", oneValueState({0x01, 0x7f, 0x05, 'h', 'i', 0}), false, none},
        {"a string that is not UTF-8", oneValueState({0x01, 0x06, 0x05, 'h', 0xff, 'i', '/', 0}), false, none},
        {"a string with a cut sequence", oneValueState({0x01, 0x04, 0x05, 'h', 0xc3, 0}), false, none},
        {"a string with bytes after its end", oneValueState({0x01, 0x04, 0x05, 'h', 0, 0xff}), true, juce::var("h")},
        {"a binary value", oneValueState({0x01, 0x04, 0x08, 1, 2, 3}), true, juce::var(binary)},
        {"a binary value longer than the state", oneValueState({0x02, 0xff, 0x7f, 0x08, 1, 2, 3}), false, none},
        {"an array [1, true]",
         oneValueState({0x01, 0x0d, 0x07, 0x01, 0x02, 0x01, 0x05, 0x01, 0x01, 0, 0, 0, 0x01, 0x01, 0x02}), true,
         juce::var(juce::Array<juce::var>{1, true})},
        {"an array whose size says less",
         oneValueState({0x01, 0x0c, 0x07, 0x01, 0x02, 0x01, 0x05, 0x01, 0x01, 0, 0, 0, 0x01, 0x01, 0x02}), false, none},
        {"an array whose size says more",
         oneValueState({0x01, 0x0e, 0x07, 0x01, 0x02, 0x01, 0x05, 0x01, 0x01, 0, 0, 0, 0x01, 0x01, 0x02}), false, none},
        {"an array counting more elements than there are bytes", oneValueState({0x01, 0x03, 0x07, 0x01, 0x40}), false,
         none},
        {"a size written negated twice", oneValueState({0x84, 0xfb, 0xff, 0xff, 0xff, 0x01, 0x2a, 0, 0, 0}), true,
         fortyTwo},
        {"a size of five bytes", oneValueState({0x05, 0x05, 0, 0, 0, 0, 0x01, 0x2a, 0, 0, 0}), false, none},
        {"a negative size", oneValueState({0x81, 0x05, 0x01, 0x2a, 0, 0, 0}), false, none},
        {"an unknown marker, skipped by its size", oneValueState({0x01, 0x03, 0x0c, 0xaa, 0xbb}), true, none},
    };
    LumbraneVeltorProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(lumbrane::isReadableStateBlob(c.bytes.data(), c.bytes.size()), c.readable);
        if (c.readable)
        {
            // The framework reads the value the check walked, and finds the child after it.
            const auto tree = readTree(c.bytes);
            ASSERT_TRUE(tree.hasProperty("v"));
            EXPECT_TRUE(tree["v"] == c.value) << tree["v"].toString();
            EXPECT_EQ(tree["v"].isVoid(), c.value.isVoid());
            ASSERT_EQ(tree.getNumChildren(), 1);
            EXPECT_EQ(tree.getChild(0).getType().toString(), "C");
        }
        else
        {
            p.streamName = "Before";
            p.setStateInformation(c.bytes.data(), static_cast<int>(c.bytes.size()));
            EXPECT_EQ(p.streamName, "Before");
        }
    }
}

TEST(Processor, StateWithAValueWhoseSizeHidesAnArrayIsRefused)
{
    // "a" is an int whose size covers more than its four bytes; the framework reads the four
    // and then takes the rest as a property "b" holding an array of `count` elements, each read
    // from the bytes left or, once they run out, from nothing.
    const auto hidden = [](std::initializer_list<unsigned char> count) {
        std::vector<unsigned char> b = {'X', 0, 0x01, 0x02, 'a', 0, 0x01, 0x00, 0x01, 0, 0, 0, 0, 'b', 0, 0x01, 0x01, 0x07};
        b.insert(b.end(), count);
        b[7] = static_cast<unsigned char>(1 + 4 + 5 + count.size());
        b.insert(b.end(), {'c', 0, 0x00});
        return b;
    };
    const auto thousand = hidden({0x02, 0xe8, 0x03});
    ASSERT_EQ(readTree(thousand)["b"].size(), 1000);
    const std::vector<std::vector<unsigned char>> blobs = {
        thousand,
        hidden({0x03, 0x80, 0x96, 0x98}),        // ten million elements, 266 MB
        hidden({0x04, 0xff, 0xff, 0xff, 0x7f}),  // 2^31 - 1 elements, 32 GiB
    };
    LumbraneVeltorProcessor p;
    for (const auto& blob : blobs)
    {
        SCOPED_TRACE(blob.size());
        EXPECT_FALSE(lumbrane::isReadableStateBlob(blob.data(), blob.size()));
        p.streamName = "Before";
        p.setStateInformation(blob.data(), static_cast<int>(blob.size()));
        EXPECT_EQ(p.streamName, "Before");
    }
}

TEST(Processor, StateWithNamesOrTextThatAreNotUtf8IsRefused)
{
    // A folder like this one never finished parsing in the framework's path functions.
    const std::string folder = "~D\xafos\xf5\xff\xff\xffs://example";
    std::vector<unsigned char> downloadDir = {'X', 0, 0x01, 0x01};
    const std::string name = "downloadDir";
    downloadDir.insert(downloadDir.end(), name.begin(), name.end() + 1);
    downloadDir.insert(downloadDir.end(), {0x01, static_cast<unsigned char>(folder.size() + 2), 0x05});
    downloadDir.insert(downloadDir.end(), folder.begin(), folder.end() + 1);
    downloadDir.push_back(0x00);
    const std::vector<std::vector<unsigned char>> blobs = {
        downloadDir,
        {'X', 0xc0, 0xaf, 0, 0x00, 0x00},                       // the type
        {'X', 0, 0x01, 0x01, 'v', 0xed, 0xa0, 0x80, 0, 0x00},  // a property name
    };
    LumbraneVeltorProcessor p;
    for (const auto& blob : blobs)
    {
        EXPECT_FALSE(lumbrane::isReadableStateBlob(blob.data(), blob.size()));
        p.streamName = "Before";
        p.setStateInformation(blob.data(), static_cast<int>(blob.size()));
        EXPECT_EQ(p.streamName, "Before");
        EXPECT_TRUE(p.downloadDir.isEmpty());
    }
}

TEST(Processor, StatesTheFrameworkWritesStayReadable)
{
    juce::ValueTree tree("AnyType");
    juce::MemoryBlock binary("\x00\x01\xff", 3);
    juce::Array<juce::var> nested{1, juce::Array<juce::var>{}, "two"};
    tree.setProperty("int", -123456, nullptr);
    tree.setProperty("int64", juce::int64(-1) << 40, nullptr);
    tree.setProperty("double", -0.125, nullptr);
    tree.setProperty("true", true, nullptr);
    tree.setProperty("false", false, nullptr);
    tree.setProperty("string", juce::String::fromUTF8("Bass \xc3\x84 \xf0\x9f\x8e\xb8"), nullptr);
    tree.setProperty("empty", juce::String(), nullptr);
    tree.setProperty("binary", binary, nullptr);
    tree.setProperty("noBytes", juce::MemoryBlock(), nullptr);
    tree.setProperty("array", juce::Array<juce::var>{7, juce::var(nested), juce::var(binary), 2.5}, nullptr);
    tree.setProperty("undefined", juce::var::undefined(), nullptr);
    tree.setProperty("long", juce::String::repeatedString("x", 70000), nullptr);
    juce::ValueTree child("Child");
    child.setProperty("inside", 1, nullptr);
    child.appendChild(juce::ValueTree("Grandchild"), nullptr);
    tree.appendChild(child, nullptr);
    tree.appendChild(juce::ValueTree("Second"), nullptr);

    const auto block = stateOf(tree);
    EXPECT_TRUE(lumbrane::isReadableStateBlob(block.getData(), block.getSize()));
    EXPECT_TRUE(treeOf(block).isEquivalentTo(tree));

    LumbraneVeltorProcessor source;
    source.roomCode = "apple banana cherry";
    source.streamName = juce::String::fromUTF8("Bass \xc3\x84");
    source.listenVolume = 0.3f;
    juce::MemoryBlock saved;
    source.getStateInformation(saved);
    EXPECT_TRUE(lumbrane::isReadableStateBlob(saved.getData(), saved.getSize()));
    LumbraneVeltorProcessor p;
    restore(p, saved);
    EXPECT_EQ(p.streamName, source.streamName);
    EXPECT_EQ(p.roomCode, source.roomCode);
    EXPECT_FLOAT_EQ(p.listenVolume, 0.3f);
}

TEST(Processor, BusLayouts)
{
    LumbraneVeltorProcessor p;
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    struct Case
    {
        juce::AudioChannelSet in;
        juce::AudioChannelSet out;
        bool supported;
    };
    const Case cases[] = {{mono, mono, true},
                          {stereo, stereo, true},
                          {mono, stereo, false},
                          {stereo, mono, false},
                          {juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false},
                          {juce::AudioChannelSet::disabled(), juce::AudioChannelSet::disabled(), false}};
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(p.isBusesLayoutSupported(layout), c.supported) << c.in.getDescription() << " -> " << c.out.getDescription();
    }
    EXPECT_EQ(p.getName(), "Lumbrane Veltor");
    EXPECT_EQ(p.getTotalNumInputChannels(), 2);
    EXPECT_EQ(p.getTotalNumOutputChannels(), 2);
}

TEST(Processor, ProcessBlockPassesInputThrough)
{
    LumbraneVeltorProcessor p;
    p.prepareToPlay(48000, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    for (int i = 0; i < 256; ++i)
    {
        buffer.setSample(0, i, 0.25f);
        buffer.setSample(1, i, -0.5f);
    }
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(0, 100), 0.25f);
    EXPECT_EQ(buffer.getSample(1, 100), -0.5f);
    EXPECT_FLOAT_EQ(p.engine.getInputLevel(1), 0.5f);
    p.releaseResources();
}

// HOME pointed at a temporary folder, so the settings file is the test's own.
class TempHome
{
public:
    TempHome()
    {
        if (const char* h = std::getenv("HOME"))
            saved = h;
        ::setenv("HOME", dir.path().c_str(), 1);
    }
    ~TempHome()
    {
        if (saved)
            ::setenv("HOME", saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    juce::File settings() const { return LumbraneVeltorProcessor::settingsFileOptions().getDefaultFile(); }

private:
    lumbrane::test::TempDir dir;
    std::optional<std::string> saved;
};

TEST(Processor, SettingsFileKeepsTheLastDisplayName)
{
    TempHome home;
    {
        LumbraneVeltorProcessor p;
        EXPECT_TRUE(p.getLastDisplayName().isEmpty());
        EXPECT_FALSE(home.settings().exists());
        p.setLastDisplayName("");
        EXPECT_FALSE(home.settings().exists());
        p.setLastDisplayName("Ada");
    }
    ASSERT_TRUE(home.settings().existsAsFile());
    EXPECT_TRUE(home.settings().loadFileAsString().contains("lastDisplayName"));
    LumbraneVeltorProcessor again;
    EXPECT_EQ(again.getLastDisplayName(), "Ada");
    // The key and TURN login are the built-in values until the user's file says otherwise,
    // and none of them is written there by default.
    EXPECT_EQ(again.getApiKey(), "peerjs");
    EXPECT_EQ(again.getTurnCredential(), "peerjsp");
    EXPECT_FALSE(home.settings().loadFileAsString().contains("peerjsp"));
}

TEST(Processor, CorruptSettingsFileFallsBackAndIsLeftAloneUntilAChange)
{
    TempHome home;
    const auto file = home.settings();
    ASSERT_TRUE(file.getParentDirectory().createDirectory());
    ASSERT_TRUE(file.replaceWithText("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"lastDisp"));
    const auto corrupt = file.loadFileAsString();
    {
        LumbraneVeltorProcessor p;
        EXPECT_TRUE(p.getLastDisplayName().isEmpty());
        EXPECT_EQ(p.getApiKey(), "peerjs");
    }
    EXPECT_EQ(file.loadFileAsString(), corrupt);
    EXPECT_NE(lumbrane::Log::instance().dump().find("cannot be read; using the defaults"), std::string::npos);
    {
        LumbraneVeltorProcessor p;
        p.setLastDisplayName("Grace");
    }
    LumbraneVeltorProcessor again;
    EXPECT_EQ(again.getLastDisplayName(), "Grace");
}

}  // namespace
