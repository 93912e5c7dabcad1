#include "ui/IconTextButton.h"

#include "ui/Palette.h"

namespace lumbrane::ui {

namespace {

constexpr float filledCorner = 7.0f;
constexpr float flatHoverCorner = 6.0f;
constexpr float iconGap = 6.0f;

}  // namespace

IconTextButton::IconTextButton(const juce::String& name, int style)
    : juce::Button(name), style(style), textColour(Palette::accent)
{
    setButtonText(name);
}

IconTextButton::~IconTextButton() = default;

void IconTextButton::setIcon(IconPainter painter)
{
    icon = std::move(painter);
    repaint();
}

void IconTextButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());
    const auto bounds = getLocalBounds().toFloat().reduced(0.5f);
    const auto content = isEnabled() ? textColour : textColour.withAlpha(Palette::disabledContentAlpha);

    if (style == filled)
    {
        auto fill = Palette::surface;
        if (shouldDrawButtonAsDown)
            fill = fill.darker(Palette::pressedDarker);
        else if (shouldDrawButtonAsHighlighted)
            fill = fill.brighter(Palette::hoverBrighter);
        g.setColour(fill);
        g.fillRoundedRectangle(bounds, filledCorner);
        g.setColour(Palette::border);
        g.drawRoundedRectangle(bounds, filledCorner, 1.0f);
    }
    else if (shouldDrawButtonAsHighlighted)
    {
        g.setColour(Palette::surface.withAlpha(Palette::flatHoverAlpha));
        g.fillRoundedRectangle(bounds, flatHoverCorner);
    }

    const auto side = juce::jmax(juce::jmin(16.0f, h - 6.0f), 0.0f);
    const juce::Font font(juce::jmin(h * 0.55f, 14.0f));
    const auto caption = getButtonText();
    const auto textWidth = font.getStringWidthFloat(caption);

    float x = 2.0f;
    if (style == filled)
    {
        const auto groupWidth = (icon ? side + iconGap : 0.0f) + textWidth;
        x = juce::jmax((w - groupWidth) / 2.0f, 6.0f);
    }
    if (icon)
    {
        icon(g, {x, (h - side) / 2.0f, side, side}, content);
        x += side + iconGap;
    }

    g.setColour(content);
    g.setFont(font);
    g.drawText(caption, juce::Rectangle<float>(x, 0.0f, juce::jmax(w - x - 2.0f, 0.0f), h),
               juce::Justification::centredLeft, true);
}

}  // namespace lumbrane::ui
