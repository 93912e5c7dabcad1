#pragma once

#include <functional>

#include <juce_graphics/juce_graphics.h>

namespace lumbrane::ui {

// Draws one icon into area in colour. An empty painter means no icon.
using IconPainter = std::function<void(juce::Graphics&, juce::Rectangle<float> area, juce::Colour colour)>;

// The icons, drawn on a 48-unit grid stretched over area. Message thread, inside painting.
void drawChevronRightIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawChevronDownIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawSendIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawFolderIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawPeopleIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);

}  // namespace lumbrane::ui
