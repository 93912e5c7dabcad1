#include "ui/IconGrid.h"

namespace lumbrane::ui {

IconGrid::IconGrid(juce::Rectangle<float> area) : area(area) {}

juce::Point<float> IconGrid::point(float gx, float gy) const
{
    return {area.getX() + area.getWidth() * gx / units, area.getY() + area.getHeight() * gy / units};
}

juce::Rectangle<float> IconGrid::box(float gx1, float gy1, float gx2, float gy2) const
{
    return juce::Rectangle<float>(point(gx1, gy1), point(gx2, gy2));
}

float IconGrid::strokeWidth() const
{
    return juce::jmax(area.getWidth() * strokeUnits / units, 1.0f);
}

bool IconGrid::isEmpty() const
{
    return area.isEmpty();
}

void IconGrid::addPolyline(juce::Path& path, std::initializer_list<juce::Point<float>> gridPoints) const
{
    bool first = true;
    for (const auto& p : gridPoints)
    {
        const auto mapped = point(p.x, p.y);
        if (first)
            path.startNewSubPath(mapped);
        else
            path.lineTo(mapped);
        first = false;
    }
}

void IconGrid::addBezierBody(juce::Path& path, juce::Point<float> start, juce::Point<float> control1,
                             juce::Point<float> control2, juce::Point<float> end) const
{
    path.startNewSubPath(point(start.x, start.y));
    path.cubicTo(point(control1.x, control1.y), point(control2.x, control2.y), point(end.x, end.y));
    path.closeSubPath();
}

void IconGrid::stroke(juce::Graphics& g, const juce::Path& path, juce::Colour colour) const
{
    g.setColour(colour);
    g.strokePath(path, strokeType(strokeWidth()));
}

juce::PathStrokeType IconGrid::strokeType(float width)
{
    return juce::PathStrokeType(width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}

}  // namespace lumbrane::ui
