#include <gtest/gtest.h>

#include "ui/IconPainter.h"
#include "ui/IconTextButton.h"
#include "ui/Palette.h"
#include "ui/UiRender.h"

using namespace lumbrane::ui;

namespace {

// The button's content (icon and caption) on its own: pixels that are not its fill.
juce::Rectangle<int> contentBounds(const juce::Image& image, juce::Colour fill)
{
    return uitest::inkBounds(image, image.getBounds().reduced(2), fill, 40);
}

}  // namespace

TEST(IconTextButton, StartsWithItsNameAsCaptionNoIconAndAccentText)
{
    IconTextButton button("Send File", IconTextButton::filled);
    EXPECT_EQ(button.getName(), "Send File");
    EXPECT_EQ(button.getButtonText(), "Send File");
    EXPECT_EQ(button.style, IconTextButton::filled);
    EXPECT_FALSE(button.icon);
    EXPECT_EQ(button.textColour, Palette::accent);
    button.setIcon(drawSendIcon);
    EXPECT_TRUE(button.icon);
}

TEST(IconTextButton, FlatButtonPaintsNoBackgroundUntilHovered)
{
    IconTextButton button("Advanced", IconTextButton::flat);
    button.setIcon(drawChevronRightIcon);
    button.setBounds(0, 0, 160, 26);

    const auto idle = uitest::snapshot(button);
    uitest::saveArtefact(button, "icon-button-flat");
    // Right of the caption there is nothing at all.
    EXPECT_EQ(uitest::inkBounds(idle, {110, 0, 50, 26}, {}, 0), juce::Rectangle<int>());
    // Icon at x = 2 (side 16, centred vertically), caption 6 pixels after it, both in accent.
    const auto icon = uitest::inkBounds(idle, {0, 0, 20, 26}, {}, 10);
    EXPECT_GE(icon.getX(), 2);
    EXPECT_LE(icon.getRight(), 18);
    EXPECT_GT(uitest::countInk(idle, icon, Palette::accent), 0);
    const auto caption = uitest::inkBounds(idle, {24, 0, 136, 26}, {}, 10);
    EXPECT_NEAR(caption.getX(), 24, 2);
    EXPECT_GT(uitest::countInk(idle, caption, Palette::accent), 0);

    button.setState(juce::Button::buttonOver);
    const auto hovered = uitest::snapshot(button);
    uitest::saveArtefact(button, "icon-button-flat-hover");
    EXPECT_TRUE(uitest::near(hovered.getPixelAt(140, 13), Palette::surface.withAlpha(static_cast<juce::uint8>(0x80))));
    EXPECT_EQ(hovered.getPixelAt(0, 0).getAlpha(), 0);
}

TEST(IconTextButton, DisabledButtonDrawsItsContentFaded)
{
    IconTextButton button("Advanced", IconTextButton::flat);
    button.setIcon(drawChevronDownIcon);
    button.setBounds(0, 0, 160, 26);
    button.setEnabled(false);
    const auto image = uitest::snapshot(button);
    uitest::saveArtefact(button, "icon-button-flat-disabled");
    int strongest = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            strongest = juce::jmax(strongest, static_cast<int>(image.getPixelAt(x, y).getAlpha()));
    EXPECT_NEAR(strongest, 0x66, 1);
    EXPECT_GT(uitest::countNear(image, image.getBounds(), Palette::accent.withAlpha(static_cast<juce::uint8>(0x66)), 3), 0);
}

TEST(IconTextButton, FilledButtonCentresIconAndCaptionOnItsOutlinedFill)
{
    struct Case
    {
        const char* name;
        juce::Button::ButtonState state;
        juce::Colour fill;
    };
    const std::vector<Case> cases{{"icon-button-filled", juce::Button::buttonNormal, Palette::surface},
                                  {"icon-button-filled-hover", juce::Button::buttonOver, Palette::surface.brighter(0.1f)},
                                  {"icon-button-filled-down", juce::Button::buttonDown, Palette::surface.darker(0.18f)}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        IconTextButton button("Send File", IconTextButton::filled);
        button.setIcon(drawSendIcon);
        button.setBounds(0, 0, 180, 30);
        button.setState(c.state);
        const auto image = uitest::snapshot(button);
        uitest::saveArtefact(button, c.name);

        EXPECT_TRUE(uitest::near(image.getPixelAt(4, 15), c.fill));
        EXPECT_TRUE(uitest::near(image.getPixelAt(0, 15), Palette::border));
        EXPECT_TRUE(uitest::near(image.getPixelAt(90, 0), Palette::border));
        const auto content = contentBounds(image, c.fill);
        const auto leftMargin = content.getX();
        const auto rightMargin = 180 - content.getRight();
        EXPECT_NEAR(leftMargin, rightMargin, 4) << content.toString();
        EXPECT_GT(uitest::countNear(image, content, Palette::accent, 30), 0);
    }
}

TEST(IconTextButton, NarrowFilledButtonKeepsItsContentSixPixelsInAndShortensTheCaption)
{
    IconTextButton button("Send File to everyone", IconTextButton::filled);
    button.setIcon(drawFolderIcon);
    button.setBounds(0, 0, 70, 30);
    const auto image = uitest::snapshot(button);
    uitest::saveArtefact(button, "icon-button-filled-narrow");
    const auto content = contentBounds(image, Palette::surface);
    EXPECT_GE(content.getX(), 6);
    EXPECT_LE(content.getX(), 8);   // the folder's outline starts 7/48 into its 16-pixel square
    EXPECT_LE(content.getRight(), 68);

    // The same caption alone fits nowhere near: the ellipsis cut it.
    const juce::Font font(juce::jmin(30 * 0.55f, 14.0f));
    EXPECT_GT(font.getStringWidthFloat(button.getButtonText()), 100.0f);
}

TEST(IconTextButton, WithoutAnIconTheCaptionIsCentredAlone)
{
    IconTextButton button("Folder", IconTextButton::filled);
    button.setBounds(0, 0, 120, 30);
    const auto image = uitest::snapshot(button);
    const auto content = contentBounds(image, Palette::surface);
    EXPECT_NEAR(content.getX(), 120 - content.getRight(), 4) << content.toString();
}
