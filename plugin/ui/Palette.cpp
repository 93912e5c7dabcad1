#include "ui/Palette.h"

#include <cmath>

namespace lumbrane::ui {

const juce::Colour Palette::text{0xffe0e0ecu};
const juce::Colour Palette::background{0xff0a0a0fu};
const juce::Colour Palette::panel{0xff1a1a26u};
const juce::Colour Palette::accent{0xff00e5a0u};
const juce::Colour Palette::secondaryAccent{0xff00b8ffu};
const juce::Colour Palette::error{0xffff4466u};
const juce::Colour Palette::surface{0xff12121au};
const juce::Colour Palette::border{0xff2a2a3au};
const juce::Colour Palette::mutedText{0xff8888a0u};
const juce::Colour Palette::meterHot{0xffff4500u};

juce::Colour Palette::withOpacity(juce::Colour colour, float opacity)
{
    if (!(opacity > 0.0f))
        return colour.withAlpha(static_cast<juce::uint8>(0));
    if (opacity >= 1.0f)
        return colour.withAlpha(static_cast<juce::uint8>(255));
    return colour.withAlpha(static_cast<juce::uint8>(std::lround(opacity * 255.0f)));
}

}  // namespace lumbrane::ui
