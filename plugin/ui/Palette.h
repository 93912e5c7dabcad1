#pragma once

#include <juce_graphics/juce_graphics.h>

namespace lumbrane::ui {

// The editor's one dark palette; every widget paints with these. Message thread only.
struct Palette
{
    static const juce::Colour text;
    static const juce::Colour background;
    static const juce::Colour panel;
    static const juce::Colour accent;
    static const juce::Colour secondaryAccent;
    static const juce::Colour error;
    static const juce::Colour surface;
    static const juce::Colour border;
    static const juce::Colour mutedText;
    // Only the send-level meter uses it, for a bar close to clipping.
    static const juce::Colour meterHot;

    // Alpha bytes of the translucent variants.
    static constexpr juce::uint8 popupHighlightAlpha = 0x38;
    static constexpr juce::uint8 selectionAlpha = 0x4c;
    static constexpr juce::uint8 disabledVeilAlpha = 0x73;
    static constexpr juce::uint8 flatHoverAlpha = 0x80;
    static constexpr juce::uint8 disabledContentAlpha = 0x66;
    static constexpr juce::uint8 dragOverlayAlpha = 0x1a;
    static constexpr juce::uint8 othersGlyphAlpha = 0xcc;

    static constexpr float pressedDarker = 0.18f;
    static constexpr float hoverBrighter = 0.1f;

    // colour with an opacity of 0..1 as its alpha byte (0 at or below 0, 255 at or above 1).
    static juce::Colour withOpacity(juce::Colour colour, float opacity);
};

}  // namespace lumbrane::ui
