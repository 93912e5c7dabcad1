#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Rendering helpers for the widget tests: the pixels a person would see, and their PNGs in
// the build folder's artefacts.
namespace uitest {

// The component as it paints itself, clipped to its bounds.
juce::Image snapshot(juce::Component& component);
// paint() alone, into a transparent image larger than the component and without clipping, so
// anything drawn outside the component's bounds shows.
juce::Image paintUnclipped(juce::Component& component, int imageWidth, int imageHeight);
// Writes a twice-size snapshot to artefacts/ui/<name>.png; returns the file.
juce::File saveArtefact(juce::Component& component, const juce::String& name);
juce::File saveImage(const juce::Image& image, const juce::String& name);

// Largest difference of the four channels.
int distance(juce::Colour a, juce::Colour b);
bool near(juce::Colour actual, juce::Colour expected, int tolerance = 3);
// expected drawn over a colour, as a half-transparent fill would be composed.
juce::Colour over(juce::Colour base, juce::Colour overlay);

// Pixels of region at least half opaque whose colour, alpha aside, is within tolerance of
// colour: text and strokes drawn on a transparent background.
int countInk(const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance = 24);
int countNear(const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance = 24);
// The smallest box around the pixels of region that differ from background by more than tolerance.
juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Rectangle<int> region, juce::Colour background,
                               int tolerance = 40);
// Sum of alpha (0..1) along one row, between x0 and x1.
float coverageAlongRow(const juce::Image& image, int row, int x0, int x1);

}  // namespace uitest
