#include "plugin/editor/EditorFixture.h"

#include <vector>

#include "ui/Palette.h"

// Last: its macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using lumbrane::ui::Palette;

// The send meter and the drop overlay as they are drawn, read back from the editor's pixels.
class EditorMeter : public editortest::EditorFixture
{
protected:
    // A fresh processor whose input peaks are `left` and `right`, and its editor.
    LumbraneVeltorEditor& openWithLevels(float left, float right)
    {
        closeEditor();
        processor = std::make_unique<LumbraneVeltorProcessor>();
        processor->engine.prepare(48000.0, 256);
        std::vector<float> l(256, 0.0f);
        std::vector<float> r(256, 0.0f);
        l[100] = left;
        r[100] = right;
        const float* channels[2] = {l.data(), r.data()};
        processor->engine.pushInput(channels, 2, 256);
        return openEditor();
    }

    void TearDown() override
    {
        if (processor != nullptr)
            processor->engine.release();
        EditorFixture::TearDown();
    }

    // The fill colour along the middle row of bar i, x counted from the meter's left edge.
    juce::Colour barPixel(const juce::Image& image, int bar, int x) const
    {
        const auto m = editor->meterArea;
        return image.getPixelAt(m.getX() + x, m.getY() + 2 + bar * 14 + 5);
    }

    // Width of bar i in the image: the run of non-trough pixels along its middle row.
    int barWidth(const juce::Image& image, int bar) const
    {
        int width = 0;
        for (int x = 2; x < editor->meterArea.getWidth() - 2; ++x)
            if (!uitest::near(barPixel(image, bar, x), Palette::surface, 6))
                width = x - 1;
        return width;
    }
};

TEST_F(EditorMeter, BarsFollowTheLevelsInTheirColours)
{
    struct Case
    {
        float left;
        float right;
        int leftWidth;  // of 336
        int rightWidth;
        bool leftHot;
        bool rightHot;
    };
    for (const auto& c : {Case{0.5f, 0.25f, 168, 84, false, false}, Case{0.98f, 0.0f, 329, 0, false, false},
                          Case{0.985f, 1.0f, 331, 336, true, true}, Case{1.7f, 0.1f, 336, 34, true, false}})
    {
        SCOPED_TRACE(c.left);
        auto& e = openWithLevels(c.left, c.right);
        ASSERT_EQ(e.meterArea, juce::Rectangle<int>(20, 282, 340, 26));
        const auto image = snapshot();
        EXPECT_EQ(barWidth(image, 0), c.leftWidth);
        EXPECT_EQ(barWidth(image, 1), c.rightWidth);
        const auto expect = [&](int bar, int width, bool hot) {
            if (width < 6)
                return;
            EXPECT_TRUE(uitest::near(barPixel(image, bar, 2 + width / 2), hot ? Palette::meterHot : Palette::accent))
                << "bar " << bar;
        };
        expect(0, c.leftWidth, c.leftHot);
        expect(1, c.rightWidth, c.rightHot);
        // The trough around the bars, and the background around the trough.
        EXPECT_TRUE(uitest::near(image.getPixelAt(e.meterArea.getCentreX(), e.meterArea.getY() + 1), Palette::surface));
        EXPECT_TRUE(uitest::near(image.getPixelAt(e.meterArea.getCentreX(), e.meterArea.getY() + 13), Palette::surface));
        EXPECT_TRUE(uitest::near(image.getPixelAt(e.meterArea.getCentreX(), e.meterArea.getBottom() + 2), Palette::background));
        // Bars are 10 px high at 2 and 16 px below the row's top.
        const int x = e.meterArea.getX() + 6;
        if (c.leftWidth > 6)
        {
            EXPECT_FALSE(uitest::near(image.getPixelAt(x, e.meterArea.getY() + 3), Palette::surface, 6));
            EXPECT_FALSE(uitest::near(image.getPixelAt(x, e.meterArea.getY() + 10), Palette::surface, 6));
            EXPECT_TRUE(uitest::near(image.getPixelAt(x, e.meterArea.getY() + 13), Palette::surface, 6));
        }
        if (c.left == 0.5f)
            saveArtefact("meter-half-quarter");
    }
}

TEST_F(EditorMeter, ASqueezedMeterDrawsNoBars)
{
    auto& e = openWithLevels(1.0f, 1.0f);
    // Rows above the meter take 262 px of the join form: 6 px are left for it.
    e.setSize(380, 20 + 262 + 6 + 20);
    ASSERT_EQ(e.meterArea.getHeight(), 6);
    const auto image = snapshot();
    EXPECT_EQ(uitest::countNear(image, e.meterArea, Palette::accent, 30), 0);
    EXPECT_EQ(uitest::countNear(image, e.meterArea, Palette::meterHot, 30), 0);
}

// A see-through child that counts how often the area under it is painted.
struct PaintCounter : juce::Component
{
    PaintCounter() { setInterceptsMouseClicks(false, false); }
    void paint(juce::Graphics&) override { ++paints; }
    int paints = 0;
};

// Every tick repaints the meter and leaves the rest of the column alone.
TEST_F(EditorMeter, TicksRepaintTheMeterOnly)
{
    auto& e = openWithLevels(0.0f, 0.0f);
    e.stopTimer();
    PaintCounter overMeter;
    PaintCounter overTitle;
    e.addAndMakeVisible(overMeter);
    e.addAndMakeVisible(overTitle);
    overMeter.setBounds(e.meterArea);
    overTitle.setBounds(e.titleLabel.getBounds());
    ASSERT_NE(e.getPeer(), nullptr);
    // The window paints what was asked for from its own message-loop timer.
    const auto tickAndPaint = [&] {
        e.timerCallback();
        editortest::pump(40ms);
    };
    // Several ticks first: the status line and the other once-only updates are done.
    for (int i = 0; i < 8; ++i)
        tickAndPaint();
    editortest::pump(60ms);
    overMeter.paints = 0;
    overTitle.paints = 0;

    for (int i = 0; i < 4; ++i)
        tickAndPaint();
    EXPECT_GE(overMeter.paints, 4);
    EXPECT_EQ(overTitle.paints, 0);
}

// What the window shows on the screen: its pixels read back from the X server.
juce::Image onScreen(juce::Component& window)
{
    juce::Image image(juce::Image::RGB, window.getWidth(), window.getHeight(), true);
    auto* display = XOpenDisplay(nullptr);
    if (display == nullptr || window.getPeer() == nullptr)
        return {};
    const auto id = reinterpret_cast<::Window>(window.getPeer()->getNativeHandle());
    XSync(display, False);
    if (auto* shot = XGetImage(display, id, 0, 0, static_cast<unsigned>(window.getWidth()),
                               static_cast<unsigned>(window.getHeight()), AllPlanes, ZPixmap))
    {
        for (int y = 0; y < window.getHeight(); ++y)
            for (int x = 0; x < window.getWidth(); ++x)
            {
                const auto pixel = XGetPixel(shot, x, y);
                image.setPixelAt(x, y, juce::Colour(static_cast<juce::uint8>((pixel >> 16) & 0xff),
                                                    static_cast<juce::uint8>((pixel >> 8) & 0xff),
                                                    static_cast<juce::uint8>(pixel & 0xff)));
            }
        XDestroyImage(shot);
    }
    else
    {
        image = {};
    }
    XCloseDisplay(display);
    return image;
}

// A level that falls to silence leaves no bar behind, though another control repainted (and
// so painted the editor under it) between the fall and the tick.
TEST_F(EditorMeter, TheScreenFollowsTheLevelWhateverRepaintsInBetween)
{
    auto& e = openWithLevels(0.6f, 0.6f);
    e.stopTimer();
    const auto tickAndPaint = [&] {
        e.timerCallback();
        editortest::pump(60ms);
    };
    for (int i = 0; i < 4; ++i)
        tickAndPaint();
    auto shown = onScreen(e);
    ASSERT_TRUE(shown.isValid());
    EXPECT_TRUE(editortest::pumpUntil(
        [&] {
            shown = onScreen(e);
            return std::abs(barWidth(shown, 0) - 202) <= 2 && std::abs(barWidth(shown, 1) - 202) <= 2;
        },
        2s));

    for (const auto* repaints : {"status line", "transfer list", "presence notice"})
    {
        SCOPED_TRACE(repaints);
        std::vector<float> silence(256, 0.0f);
        std::vector<float> loud(256, 0.6f);
        const float* quiet[2] = {silence.data(), silence.data()};
        const float* level[2] = {loud.data(), loud.data()};
        // The peaks decay block by block; enough silent blocks take them to nothing.
        for (int i = 0; i < 1000 && processor->engine.getInputLevel(0) > 0.0005f; ++i)
            processor->engine.pushInput(quiet, 2, 256);
        const juce::String what(repaints);
        if (what == "status line")
            e.statusLabel.setText("Something else", juce::dontSendNotification);
        else if (what == "transfer list")
            e.transferList.repaint();
        else
            e.presencePanel.postNotice("Mira joined");
        editortest::pump(60ms);
        // One tick must do it; the window may take a moment to put it on the screen.
        tickAndPaint();
        EXPECT_TRUE(editortest::pumpUntil(
            [&] {
                shown = onScreen(e);
                return barWidth(shown, 0) == 0 && barWidth(shown, 1) == 0;
            },
            2s))
            << "bars of " << barWidth(shown, 0) << " and " << barWidth(shown, 1) << " px left on the screen";

        // And back up.
        processor->engine.pushInput(level, 2, 256);
        tickAndPaint();
        EXPECT_TRUE(editortest::pumpUntil([&] { return std::abs(barWidth(onScreen(e), 0) - 202) <= 2; }, 2s));
    }
    uitest::saveImage(onScreen(e), "meter-on-screen");
}

TEST_F(EditorMeter, DropOverlayOverTheBackground)
{
    auto& e = openEditor();
    auto plain = snapshot();
    e.dragHover = true;
    e.repaint();
    auto image = snapshot();
    saveArtefact("drop-overlay");
    e.dragHover = false;

    // Tinted background inside the overlay, the accent outline at its edge, untouched outside.
    const auto tinted = uitest::over(Palette::background, Palette::accent.withAlpha(Palette::dragOverlayAlpha));
    EXPECT_TRUE(uitest::near(image.getPixelAt(12, 400), tinted, 3));
    EXPECT_TRUE(uitest::near(image.getPixelAt(6, 400), Palette::accent, 40));
    EXPECT_TRUE(uitest::near(image.getPixelAt(2, 400), Palette::background, 3));
    EXPECT_TRUE(uitest::near(plain.getPixelAt(12, 400), Palette::background, 3));
    // Over the controls too: the presence panel's box is tinted, and the outline runs on past
    // the controls at the sides (the column's rows reach to 20 px from the edges).
    EXPECT_TRUE(uitest::near(image.getPixelAt(200, 372), uitest::over(plain.getPixelAt(200, 372),
                                                                      Palette::accent.withAlpha(Palette::dragOverlayAlpha)),
                             3));
    EXPECT_TRUE(uitest::near(image.getPixelAt(6, e.getHeight() / 2), Palette::accent, 40));

    // The whole text, centred in the editor, over the presence panel it crosses.
    juce::Rectangle<int> ink;
    for (int y = e.getHeight() / 2 - 14; y < e.getHeight() / 2 + 14; ++y)
        for (int x = 20; x < 360; ++x)
            if (uitest::near(image.getPixelAt(x, y), Palette::accent, 40))
                ink = ink.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1) : ink.getUnion({x, y, 1, 1});
    ASSERT_FALSE(ink.isEmpty());
    // Its lower half lies over the panel, its upper half over the background.
    EXPECT_GT(ink.getBottom(), e.presencePanel.getY() + 4);
    EXPECT_LT(ink.getY(), e.presencePanel.getY());
    EXPECT_NEAR(ink.getCentreX(), e.getWidth() / 2, 3);
    EXPECT_NEAR(ink.getCentreY(), e.getHeight() / 2, 3);
    EXPECT_GT(ink.getWidth(), juce::Font(16.0f, juce::Font::bold).getStringWidth("Drop file to send") - 6);
    EXPECT_GT(uitest::countNear(image, ink, Palette::accent, 40), 60) << "the text in the accent";
}

}  // namespace
