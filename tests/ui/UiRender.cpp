#include "ui/UiRender.h"

#include <cstdlib>

namespace uitest {

juce::Image snapshot(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

juce::Image paintUnclipped(juce::Component& component, int imageWidth, int imageHeight)
{
    juce::Image image(juce::Image::ARGB, imageWidth, imageHeight, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    component.paint(g);
    return image;
}

juce::File saveImage(const juce::Image& image, const juce::String& name)
{
    const juce::File folder(LUMBRANE_UI_ARTEFACT_DIR);
    folder.createDirectory();
    auto file = folder.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
    return file;
}

juce::File saveArtefact(juce::Component& component, const juce::String& name)
{
    return saveImage(component.createComponentSnapshot(component.getLocalBounds(), true, 2.0f), name);
}

int distance(juce::Colour a, juce::Colour b)
{
    return juce::jmax(std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                      std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha()));
}

bool near(juce::Colour actual, juce::Colour expected, int tolerance)
{
    return distance(actual, expected) <= tolerance;
}

juce::Colour over(juce::Colour base, juce::Colour overlay)
{
    return base.overlaidWith(overlay);
}

int countNear(const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance)
{
    int count = 0;
    const auto area = region.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (near(image.getPixelAt(x, y), colour, tolerance))
                ++count;
    return count;
}

int countInk(const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance)
{
    int count = 0;
    const auto area = region.getIntersection(image.getBounds());
    const auto opaque = colour.withAlpha(static_cast<juce::uint8>(255));
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto pixel = image.getPixelAt(x, y);
            if (pixel.getAlpha() >= 128 && near(pixel.withAlpha(static_cast<juce::uint8>(255)), opaque, tolerance))
                ++count;
        }
    return count;
}

juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Rectangle<int> region, juce::Colour background,
                               int tolerance)
{
    juce::Rectangle<int> ink;
    bool any = false;
    const auto area = region.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (!near(image.getPixelAt(x, y), background, tolerance))
            {
                const juce::Rectangle<int> pixel(x, y, 1, 1);
                ink = any ? ink.getUnion(pixel) : pixel;
                any = true;
            }
    return ink;
}

float coverageAlongRow(const juce::Image& image, int row, int x0, int x1)
{
    float sum = 0.0f;
    for (int x = juce::jmax(x0, 0); x < juce::jmin(x1, image.getWidth()); ++x)
        sum += image.getPixelAt(x, row).getFloatAlpha();
    return sum;
}

}  // namespace uitest
