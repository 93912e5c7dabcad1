#include <gtest/gtest.h>

#include "ui/Palette.h"
#include "ui/UiRender.h"
#include "ui/VeltorLookAndFeel.h"

using namespace lumbrane::ui;

namespace {

// Components under test wear the look-and-feel; they are locals of the test body, so they go
// before it does.
class LookAndFeelTest : public ::testing::Test
{
protected:
    void wear(juce::Component& component, int w, int h)
    {
        component.setLookAndFeel(&lookAndFeel);
        component.setBounds(0, 0, w, h);
    }

    VeltorLookAndFeel lookAndFeel;
};

}  // namespace

TEST_F(LookAndFeelTest, SetsThePopupMenuTextAndCaretColours)
{
    EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::backgroundColourId), Palette::surface);
    EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::textColourId), Palette::text);
    EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::highlightedBackgroundColourId), Palette::accent.withAlpha(static_cast<juce::uint8>(0x38)));
    EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::highlightedTextColourId), Palette::text);
    EXPECT_EQ(lookAndFeel.findColour(juce::ComboBox::textColourId), Palette::text);
    EXPECT_EQ(lookAndFeel.findColour(juce::TextEditor::highlightColourId), Palette::accent.withAlpha(static_cast<juce::uint8>(0x4c)));
    EXPECT_EQ(lookAndFeel.findColour(juce::CaretComponent::caretColourId), Palette::accent);
}

// The fill at the button's middle and its left edge, where the outline would be.
TEST_F(LookAndFeelTest, ButtonBackgroundsAreFilledOutlinedWhenDarkAndVeiledWhenDisabled)
{
    struct Case
    {
        const char* name;
        juce::Colour colour;
        juce::Button::ButtonState state;
        bool enabled;
        juce::Colour fill;
        bool outlined;
    };
    const auto veiled = [](juce::Colour c) { return c.overlaidWith(Palette::background.withAlpha(static_cast<juce::uint8>(0x73))); };
    const auto light = juce::Colour(0xffd0d0d0);
    const std::vector<Case> cases{
        {"dark", Palette::surface, juce::Button::buttonNormal, true, Palette::surface, true},
        {"dark-hover", Palette::surface, juce::Button::buttonOver, true, Palette::surface.brighter(0.1f), true},
        {"dark-down", Palette::surface, juce::Button::buttonDown, true, Palette::surface.darker(0.18f), true},
        {"accent", Palette::accent, juce::Button::buttonNormal, true, Palette::accent, false},
        {"light", light, juce::Button::buttonNormal, true, light, false},
        {"accent-disabled", Palette::accent, juce::Button::buttonNormal, false, veiled(Palette::accent), false},
        {"dark-disabled-down", Palette::surface, juce::Button::buttonDown, false, veiled(Palette::surface.darker(0.18f)), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::TextButton button;
        wear(button, 120, 30);
        button.setColour(juce::TextButton::buttonColourId, c.colour);
        button.setEnabled(c.enabled);
        button.setState(c.state);
        const auto image = uitest::snapshot(button);
        uitest::saveArtefact(button, juce::String("button-") + c.name);

        EXPECT_TRUE(uitest::near(image.getPixelAt(60, 15), c.fill)) << image.getPixelAt(60, 15).toDisplayString(true);
        const auto edge = image.getPixelAt(0, 15);
        if (c.outlined)
            // The veil starts half a pixel in, so it dims the outline's pixel by half.
            EXPECT_TRUE(uitest::near(edge, c.enabled ? Palette::border : Palette::border.overlaidWith(Palette::background.withAlpha(static_cast<juce::uint8>(0x3a))), 4))
                << edge.toDisplayString(true);
        else
            EXPECT_LT(edge.getAlpha(), 200) << "no outline, so the half-covered edge pixel stays translucent";
        // Rounded corners leave the very corner empty.
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
    }
}

TEST_F(LookAndFeelTest, TextButtonFontFollowsHeightWithinTwelveToFifteen)
{
    juce::TextButton button;
    for (const auto& [height, font] : std::vector<std::pair<int, float>>{{10, 12.0f}, {24, 12.0f}, {28, 14.0f}, {30, 15.0f}, {60, 15.0f}})
        EXPECT_FLOAT_EQ(lookAndFeel.getTextButtonFont(button, height).getHeight(), font) << height;
}

TEST_F(LookAndFeelTest, TogglesDrawABoxWithATickWhenOnAndTheCaptionBesideIt)
{
    struct Case
    {
        const char* name;
        int height;
        bool on;
        int side;
    };
    const std::vector<Case> cases{{"toggle-on-20", 20, true, 18}, {"toggle-off-20", 20, false, 18},
                                  {"toggle-on-10", 10, true, 8}, {"toggle-on-30", 30, true, 18}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::ToggleButton toggle("Require approval");
        wear(toggle, 200, c.height);
        toggle.setColour(juce::ToggleButton::textColourId, Palette::mutedText);
        toggle.setToggleState(c.on, juce::dontSendNotification);
        const auto image = uitest::snapshot(toggle);
        uitest::saveArtefact(toggle, c.name);

        const int boxY = (c.height - c.side) / 2;
        // The box: its fill at a point clear of the tick, its outline on its left edge.
        const auto fillPixel = image.getPixelAt(c.side / 2, boxY + c.side - 3);
        EXPECT_TRUE(uitest::near(fillPixel, c.on ? Palette::accent : Palette::surface, 6)) << fillPixel.toDisplayString(true);
        EXPECT_TRUE(uitest::near(image.getPixelAt(0, c.height / 2), c.on ? Palette::accent : Palette::border, 6));
        // Nothing between the box and the caption.
        EXPECT_EQ(uitest::inkBounds(image, {c.side, 0, 8, c.height}, {}, 10), juce::Rectangle<int>());
        const juce::Rectangle<int> tickSquare(3, boxY + 3, c.side - 6, c.side - 6);
        if (c.on)
            EXPECT_FALSE(uitest::inkBounds(image, tickSquare, Palette::accent, 60).isEmpty()) << "no tick";
        else
            EXPECT_TRUE(uitest::inkBounds(image, tickSquare, Palette::surface, 6).isEmpty()) << "a tick while off";
        const auto caption = uitest::inkBounds(image, {c.side + 8, 0, 200 - c.side - 8, c.height}, {}, 10);
        EXPECT_GT(caption.getWidth(), 40);
        EXPECT_GT(uitest::countInk(image, caption, Palette::mutedText), 0);
    }
}

TEST_F(LookAndFeelTest, ToggleCaptionIsShortenedWhenTooLong)
{
    juce::ToggleButton toggle("Ask before saving every file that members of the room send");
    wear(toggle, 120, 20);
    toggle.setColour(juce::ToggleButton::textColourId, Palette::mutedText);
    const auto image = uitest::paintUnclipped(toggle, 240, 20);
    const auto caption = uitest::inkBounds(image, image.getBounds(), {}, 10);
    EXPECT_LE(caption.getRight(), 118);
    EXPECT_GT(caption.getRight(), 100);
}

TEST_F(LookAndFeelTest, ComboBoxIsOutlinedWithAChevronAndItsLabelPlaced)
{
    juce::ComboBox box;
    wear(box, 160, 28);
    box.setColour(juce::ComboBox::backgroundColourId, Palette::surface);
    box.addItem("low-latency", 1);
    box.setSelectedId(1, juce::dontSendNotification);
    const auto image = uitest::snapshot(box);
    uitest::saveArtefact(box, "combo-box");

    EXPECT_TRUE(uitest::near(image.getPixelAt(0, 14), Palette::border));
    EXPECT_TRUE(uitest::near(image.getPixelAt(4, 14), Palette::surface));
    // The chevron, grey, in the square at the right reduced by 0.32 of the height.
    const auto chevron = uitest::inkBounds(image, {132, 2, 26, 24}, Palette::surface);
    EXPECT_TRUE(juce::Rectangle<int>(140, 8, 13, 13).contains(chevron)) << chevron.toString();
    EXPECT_GT(uitest::countNear(image, chevron, Palette::mutedText, 60), 0);

    ASSERT_EQ(box.getNumChildComponents(), 1);
    auto* label = dynamic_cast<juce::Label*>(box.getChildComponent(0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(8, 1, 160 - 28 - 8, 26));
    EXPECT_FLOAT_EQ(label->getFont().getHeight(), 13.0f);
    const auto text = uitest::inkBounds(image, {8, 2, 100, 24}, Palette::surface);
    EXPECT_GT(text.getWidth(), 30);
    EXPECT_GT(uitest::countNear(image, text, Palette::text, 30), 0);
}

TEST_F(LookAndFeelTest, TextEditorHasARoundedFillAndItsOutlineColour)
{
    juce::TextEditor editor;
    wear(editor, 160, 28);
    editor.setColour(juce::TextEditor::backgroundColourId, Palette::surface);
    editor.setColour(juce::TextEditor::outlineColourId, Palette::border);
    editor.setColour(juce::TextEditor::textColourId, Palette::text);
    editor.setText("apple river stone");
    const auto image = uitest::snapshot(editor);
    uitest::saveArtefact(editor, "text-editor");

    EXPECT_TRUE(uitest::near(image.getPixelAt(0, 14), Palette::border));
    EXPECT_TRUE(uitest::near(image.getPixelAt(80, 0), Palette::border));
    EXPECT_TRUE(uitest::near(image.getPixelAt(150, 20), Palette::surface));
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
    EXPECT_GT(uitest::countNear(image, {2, 2, 150, 24}, Palette::text, 30), 0);
}

TEST_F(LookAndFeelTest, HorizontalSliderHasATrackAFilledPartAndAThumb)
{
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    wear(slider, 200, 24);
    slider.setRange(0.0, 1.0);
    slider.setValue(0.5, juce::dontSendNotification);
    const auto image = uitest::snapshot(slider);
    uitest::saveArtefact(slider, "slider-horizontal");

    const auto thumbX = juce::roundToInt(slider.getPositionOfValue(0.5));
    EXPECT_TRUE(uitest::near(image.getPixelAt(thumbX / 2, 12), Palette::accent));
    EXPECT_TRUE(uitest::near(image.getPixelAt((thumbX + 200) / 2, 12), Palette::surface));
    EXPECT_TRUE(uitest::near(image.getPixelAt(thumbX, 12), Palette::background, 20));
    EXPECT_TRUE(uitest::near(image.getPixelAt(thumbX + 4, 12), Palette::accent));
    EXPECT_TRUE(uitest::near(image.getPixelAt(thumbX, 6), Palette::accent, 20));
    // Only the thumb reaches beyond the 4-pixel track.
    EXPECT_EQ(image.getPixelAt(thumbX / 2, 8).getAlpha(), 0);
}

TEST_F(LookAndFeelTest, OtherSliderStylesDrawAsTheBaseLookAndFeel)
{
    juce::LookAndFeel_V4 base;
    for (const auto style : {juce::Slider::LinearVertical, juce::Slider::RotaryHorizontalVerticalDrag})
    {
        juce::Slider ours(style, juce::Slider::NoTextBox);
        juce::Slider theirs(style, juce::Slider::NoTextBox);
        wear(ours, 40, 120);
        theirs.setLookAndFeel(&base);
        theirs.setBounds(0, 0, 40, 120);
        ours.setValue(3.0);
        theirs.setValue(3.0);
        const auto a = uitest::snapshot(ours);
        const auto b = uitest::snapshot(theirs);
        theirs.setLookAndFeel(nullptr);
        int differing = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 40; ++x)
                differing += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
        EXPECT_EQ(differing, 0) << style;
        EXPECT_GT(uitest::inkBounds(a, a.getBounds(), {}, 10).getHeight(), 15) << "drew something";
    }
}
