#pragma once

#include <juce_graphics/juce_graphics.h>

namespace lumbrane::ui {

// Maps a 48-unit square grid onto a target area (stretched when the area is not square) and
// strokes paths drawn on it. Stroke width follows the area's width alone.
class IconGrid
{
public:
    static constexpr float units = 48.0f;
    static constexpr float strokeUnits = 3.8f;

    explicit IconGrid(juce::Rectangle<float> area);

    juce::Point<float> point(float gx, float gy) const;
    // The area between two grid points, as used for an ellipse's box.
    juce::Rectangle<float> box(float gx1, float gy1, float gx2, float gy2) const;
    float strokeWidth() const;
    bool isEmpty() const;

    // An open polyline through the grid points {gx, gy}, appended as a new sub-path.
    void addPolyline(juce::Path& path, std::initializer_list<juce::Point<float>> gridPoints) const;
    // A closed shape from start by one cubic Bezier to end.
    void addBezierBody(juce::Path& path, juce::Point<float> start, juce::Point<float> control1,
                       juce::Point<float> control2, juce::Point<float> end) const;
    void stroke(juce::Graphics& g, const juce::Path& path, juce::Colour colour) const;

    // The stroke every icon uses: curved joints, round caps.
    static juce::PathStrokeType strokeType(float width);

private:
    juce::Rectangle<float> area;
};

}  // namespace lumbrane::ui
