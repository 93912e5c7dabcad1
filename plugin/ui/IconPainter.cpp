#include "ui/IconPainter.h"

#include <cmath>

#include "ui/IconGrid.h"

namespace lumbrane::ui {

using P = juce::Point<float>;

void drawChevronRightIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    const IconGrid grid(area);
    juce::Path path;
    grid.addPolyline(path, {P(19, 12), P(31, 24), P(19, 36)});
    grid.stroke(g, path, colour);
}

void drawChevronDownIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    const IconGrid grid(area);
    juce::Path path;
    grid.addPolyline(path, {P(12, 19), P(24, 31), P(36, 19)});
    grid.stroke(g, path, colour);
}

void drawSendIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    const IconGrid grid(area);
    juce::Path arrow;
    grid.addPolyline(arrow, {P(24, 30), P(24, 8)});
    grid.addPolyline(arrow, {P(16, 16), P(24, 8), P(32, 16)});
    grid.stroke(g, arrow, colour);

    juce::Path tray;
    grid.addPolyline(tray, {P(10, 28), P(10, 40), P(38, 40), P(38, 28)});
    grid.stroke(g, tray, colour);
}

void drawFolderIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    const IconGrid grid(area);
    juce::Path path;
    grid.addPolyline(path, {P(7, 16), P(18, 16), P(22, 21), P(41, 21), P(41, 38), P(7, 38)});
    path.closeSubPath();
    grid.stroke(g, path, colour);
}

void drawPeopleIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    const IconGrid grid(area);
    const auto backAlpha = static_cast<juce::uint8>(juce::jmin(255L, std::lround(colour.getAlpha() * 0.55)));

    g.setColour(colour.withAlpha(backAlpha));
    g.fillEllipse(grid.box(30, 8, 40, 18));
    juce::Path backBody;
    grid.addBezierBody(backBody, P(27, 38), P(28, 27), P(43, 27), P(43, 38));
    g.fillPath(backBody);

    g.setColour(colour);
    g.fillEllipse(grid.box(12, 9, 24, 21));
    juce::Path frontBody;
    grid.addBezierBody(frontBody, P(7, 40), P(7, 27), P(29, 27), P(29, 40));
    g.fillPath(frontBody);
}

}  // namespace lumbrane::ui
