#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/IconPainter.h"

namespace lumbrane::ui {

// A button that shows an optional icon beside its caption, both in textColour: flat for the
// editor's section headers, filled for the file buttons. Message thread only.
class IconTextButton : public juce::Button
{
public:
    enum Style : int
    {
        flat = 0,
        filled = 1
    };

    IconTextButton(const juce::String& name, int style);
    ~IconTextButton() override;

    // Takes the painter and repaints; an empty painter removes the icon.
    void setIcon(IconPainter painter);

    int style = flat;
    IconPainter icon;
    juce::Colour textColour;

protected:
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};

}  // namespace lumbrane::ui
