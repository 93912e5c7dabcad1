#include <gtest/gtest.h>

#include "ui/IconPainter.h"
#include "ui/Palette.h"
#include "ui/UiRender.h"

using namespace lumbrane::ui;

namespace {

juce::Image drawIcon(const IconPainter& painter, juce::Rectangle<float> area, int imageW, int imageH,
                     juce::Colour colour = Palette::accent)
{
    juce::Image image(juce::Image::ARGB, imageW, imageH, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    painter(g, area, colour);
    return image;
}

struct GridPoint
{
    int x;
    int y;
    bool inked;
};

struct IconCase
{
    const char* name;
    IconPainter painter;
    std::vector<GridPoint> points;
};

}  // namespace

// On a 48-pixel area one grid unit is one pixel: the strokes pass through their corners and
// leave the open parts of each icon empty.
TEST(IconPainter, DrawsEachIconThroughItsGridPoints)
{
    const std::vector<IconCase> cases{
        {"chevron-right", drawChevronRightIcon, {{31, 24, true}, {19, 12, true}, {19, 36, true}, {12, 24, false}, {36, 24, false}}},
        {"chevron-down", drawChevronDownIcon, {{24, 31, true}, {12, 19, true}, {36, 19, true}, {24, 12, false}, {24, 38, false}}},
        {"send", drawSendIcon, {{24, 20, true}, {24, 8, true}, {16, 16, true}, {32, 16, true}, {10, 34, true}, {38, 34, true}, {24, 40, true}, {24, 35, false}, {17, 34, false}}},
        {"folder", drawFolderIcon, {{7, 27, true}, {41, 30, true}, {24, 38, true}, {12, 16, true}, {30, 21, true}, {24, 30, false}, {30, 16, false}}},
        {"people", drawPeopleIcon, {{18, 15, true}, {35, 13, true}, {18, 36, true}, {40, 34, true}, {4, 4, false}, {24, 45, false}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto image = drawIcon(c.painter, {0, 0, 48, 48}, 48, 48);
        uitest::saveImage(image.rescaled(192, 192, juce::Graphics::lowResamplingQuality), juce::String("icon-") + c.name);
        for (const auto& p : c.points)
        {
            const auto pixel = image.getPixelAt(p.x, p.y);
            if (p.inked)
                EXPECT_TRUE(uitest::near(pixel.withAlpha(static_cast<juce::uint8>(255)), Palette::accent) && pixel.getAlpha() > 100)
                    << "no ink at " << p.x << "," << p.y;
            else
                EXPECT_EQ(pixel.getAlpha(), 0) << "ink at " << p.x << "," << p.y;
        }
        // Nothing leaves the area.
        const auto bigger = drawIcon(c.painter, {16, 16, 48, 48}, 80, 80);
        EXPECT_TRUE(juce::Rectangle<int>(16, 16, 48, 48).contains(uitest::inkBounds(bigger, bigger.getBounds(), {}, 10)));
    }
}

TEST(IconPainter, PeopleIconDrawsTheBackPersonFainter)
{
    const auto image = drawIcon(drawPeopleIcon, {0, 0, 48, 48}, 48, 48);
    EXPECT_EQ(image.getPixelAt(18, 15).getAlpha(), 255);                           // front head
    EXPECT_EQ(image.getPixelAt(35, 13).getAlpha(), 140);                           // back head, 255 * 0.55
    EXPECT_EQ(image.getPixelAt(18, 15).withAlpha(static_cast<juce::uint8>(255)), Palette::accent);

    const auto halfAlpha = drawIcon(drawPeopleIcon, {0, 0, 48, 48}, 48, 48, Palette::accent.withAlpha(static_cast<juce::uint8>(0x80)));
    EXPECT_EQ(halfAlpha.getPixelAt(18, 15).getAlpha(), 0x80);
    EXPECT_NEAR(halfAlpha.getPixelAt(35, 13).getAlpha(), 70, 1);                   // 128 * 0.55
}

// A vertical stroke's coverage summed across a row is its width.
TEST(IconPainter, StrokeWidthFollowsTheAreaWidthWithAOnePixelFloor)
{
    struct Case
    {
        juce::Rectangle<float> area;
        float width;
    };
    const std::vector<Case> cases{
        {{0, 0, 48, 48}, 3.8f},
        {{0, 0, 96, 48}, 7.6f},
        {{0, 0, 48, 96}, 3.8f},
        {{0, 0, 24, 24}, 1.9f},
        {{0, 0, 12, 48}, 1.0f},   // under 48 / 3.8 pixels wide
        {{0, 0, 10, 10}, 1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.area.toString());
        const auto image = drawIcon(drawSendIcon, c.area, 100, 100);
        // The arrow's shaft at grid y 22, away from its head and the tray.
        const auto row = static_cast<int>(c.area.getHeight() * 22.0f / 48.0f);
        const auto shaftX = static_cast<int>(c.area.getWidth() / 2.0f);
        const auto reach = static_cast<int>(c.width) + 2;
        EXPECT_NEAR(uitest::coverageAlongRow(image, row, shaftX - reach, shaftX + reach), c.width, 0.25f);
    }
}
