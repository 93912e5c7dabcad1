#include "ui/VeltorLookAndFeel.h"

#include "ui/IconGrid.h"
#include "ui/IconPainter.h"
#include "ui/Palette.h"

namespace lumbrane::ui {

namespace {

constexpr float buttonCorner = 7.0f;
constexpr float fieldCorner = 6.0f;
constexpr float toggleCorner = 4.0f;
// Below this perceived brightness a button fill needs an outline to stand off the background.
constexpr float darkFillBrightness = 0.4f;

}  // namespace

VeltorLookAndFeel::VeltorLookAndFeel()
{
    setColour(juce::PopupMenu::backgroundColourId, Palette::surface);
    setColour(juce::PopupMenu::textColourId, Palette::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, Palette::accent.withAlpha(Palette::popupHighlightAlpha));
    setColour(juce::PopupMenu::highlightedTextColourId, Palette::text);
    setColour(juce::ComboBox::textColourId, Palette::text);
    setColour(juce::TextEditor::highlightColourId, Palette::accent.withAlpha(Palette::selectionAlpha));
    setColour(juce::CaretComponent::caretColourId, Palette::accent);
}

void VeltorLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                             const juce::Colour& backgroundColour,
                                             bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    auto fill = backgroundColour;
    if (shouldDrawButtonAsDown)
        fill = fill.darker(Palette::pressedDarker);
    else if (shouldDrawButtonAsHighlighted)
        fill = fill.brighter(Palette::hoverBrighter);

    const auto bounds = button.getLocalBounds().toFloat().reduced(0.5f);
    g.setColour(fill);
    g.fillRoundedRectangle(bounds, buttonCorner);

    if (backgroundColour.getPerceivedBrightness() < darkFillBrightness)
    {
        g.setColour(Palette::border);
        g.drawRoundedRectangle(bounds, buttonCorner, 1.0f);
    }
    if (!button.isEnabled())
    {
        g.setColour(Palette::background.withAlpha(Palette::disabledVeilAlpha));
        g.fillRoundedRectangle(bounds, buttonCorner);
    }
}

juce::Font VeltorLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    return juce::Font(juce::jlimit(12.0f, 15.0f, static_cast<float>(buttonHeight) * 0.5f));
}

void VeltorLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button,
                                         bool shouldDrawButtonAsHighlighted, bool)
{
    const auto w = static_cast<float>(button.getWidth());
    const auto h = static_cast<float>(button.getHeight());
    const auto side = juce::jmax(juce::jmin(h - 2.0f, 18.0f), 0.0f);
    const juce::Rectangle<float> box(0.0f, (h - side) / 2.0f, side, side);
    const bool on = button.getToggleState();

    auto fill = on ? Palette::accent : Palette::surface;
    if (!on && shouldDrawButtonAsHighlighted)
        fill = fill.brighter(Palette::hoverBrighter);
    g.setColour(fill);
    g.fillRoundedRectangle(box, toggleCorner);
    g.setColour(on ? Palette::accent : Palette::border);
    g.drawRoundedRectangle(box.reduced(0.5f), toggleCorner, 1.0f);

    if (on)
    {
        const auto m = juce::jmax(side - 6.0f, 0.0f);
        const IconGrid tickGrid({3.0f, box.getY() + 3.0f, m, m});
        juce::Path tick;
        tickGrid.addPolyline(tick, {{10, 25}, {20, 35}, {38, 13}});
        tickGrid.stroke(g, tick, Palette::background);
    }

    g.setColour(button.findColour(juce::ToggleButton::textColourId));
    g.setFont(g.getCurrentFont().withHeight(juce::jmin(h * 0.7f, 14.0f)));
    const auto captionX = side + 8.0f;
    const juce::Rectangle<float> caption(captionX, 0.0f, juce::jmax(w - 2.0f - captionX, 0.0f), h);
    g.drawText(button.getButtonText(), caption, juce::Justification::centredLeft, true);
}

void VeltorLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setColour(editor.findColour(juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), fieldCorner);
}

void VeltorLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    const auto bounds = juce::Rectangle<float>(static_cast<float>(width), static_cast<float>(height)).reduced(0.5f);
    g.setColour(editor.hasKeyboardFocus(true) ? Palette::accent
                                              : editor.findColour(juce::TextEditor::outlineColourId));
    g.drawRoundedRectangle(bounds, fieldCorner, 1.0f);
}

void VeltorLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                     juce::ComboBox& box)
{
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    const auto bounds = juce::Rectangle<float>(w, h).reduced(0.5f);
    g.setColour(box.findColour(juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle(bounds, fieldCorner);
    g.setColour(box.hasKeyboardFocus(true) ? Palette::accent : Palette::border);
    g.drawRoundedRectangle(bounds, fieldCorner, 1.0f);

    drawChevronDownIcon(g, juce::Rectangle<float>(w - h, 0.0f, h, h).reduced(0.32f * h), Palette::mutedText);
}

juce::Font VeltorLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return juce::Font(13.0f);
}

void VeltorLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    label.setBounds(8, 1, juce::jmax(box.getWidth() - box.getHeight() - 8, 0), juce::jmax(box.getHeight() - 2, 0));
    label.setFont(getComboBoxFont(box));
}

void VeltorLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                         float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                         juce::Slider& slider)
{
    if (style != juce::Slider::LinearHorizontal)
    {
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                         slider);
        return;
    }

    const auto left = static_cast<float>(x);
    const auto cy = static_cast<float>(y) + static_cast<float>(height) / 2.0f;
    g.setColour(Palette::surface);
    g.fillRoundedRectangle(left, cy - 2.0f, static_cast<float>(width), 4.0f, 2.0f);
    g.setColour(Palette::accent);
    g.fillRoundedRectangle(left, cy - 2.0f, juce::jmax(sliderPos - left, 0.0f), 4.0f, 2.0f);

    constexpr float thumb = 14.0f;
    constexpr float dot = 5.0f;
    g.fillEllipse(sliderPos - thumb / 2.0f, cy - thumb / 2.0f, thumb, thumb);
    g.setColour(Palette::background);
    g.fillEllipse(sliderPos - dot / 2.0f, cy - dot / 2.0f, dot, dot);
}

}  // namespace lumbrane::ui
