#include "ui/PresencePanel.h"

#include "ui/IconGrid.h"
#include "ui/IconPainter.h"
#include "ui/Palette.h"

namespace lumbrane::ui {

namespace {

constexpr float rowHeight = 22.0f;
constexpr float panelCorner = 8.0f;
constexpr float innerX = 12.0f;
constexpr float innerY = 7.0f;
constexpr int outsideRoomHeight = 34;
constexpr int inRoomBaseHeight = 40;
constexpr float noticeVisibleAbove = 0.01f;

// The room's host: a dot with radio waves on both sides.
void drawHostGlyph(juce::Graphics& g, juce::Rectangle<float> box, float u, float strokeWidth)
{
    const auto c = box.getCentre();
    g.setColour(Palette::accent);
    g.fillEllipse(juce::Rectangle<float>(4.0f * u, 4.0f * u).withCentre(c));

    juce::Path waves;
    for (const float radius : {5.0f * u, 8.0f * u})
    {
        waves.addCentredArc(c.x, c.y, radius, radius, 0.0f, 0.55f, 2.59f, true);
        waves.addCentredArc(c.x, c.y, radius, radius, 0.0f, -0.55f, -2.59f, true);
    }
    g.strokePath(waves, IconGrid::strokeType(strokeWidth));
}

// Another plug-in: a ring with a stem from its centre up.
void drawPluginGlyph(juce::Graphics& g, juce::Rectangle<float> box, float u, float strokeWidth)
{
    const auto c = box.getCentre();
    juce::Path glyph;
    glyph.addEllipse(juce::Rectangle<float>(13.0f * u, 13.0f * u).withCentre(c));
    glyph.startNewSubPath(c);
    glyph.lineTo(c.x, box.getY() + box.getHeight() * 13.0f / 48.0f);
    g.setColour(Palette::text.withAlpha(Palette::othersGlyphAlpha));
    g.strokePath(glyph, IconGrid::strokeType(strokeWidth));
}

// Any other member: a person.
void drawPersonGlyph(juce::Graphics& g, juce::Rectangle<float> box)
{
    const IconGrid grid(box);
    g.setColour(Palette::text.withAlpha(Palette::othersGlyphAlpha));
    g.fillEllipse(grid.box(16, 9, 32, 25));
    juce::Path body;
    grid.addBezierBody(body, {9, 40}, {9, 27}, {39, 27}, {39, 40});
    g.fillPath(body);
}

void drawHeadphones(juce::Graphics& g, juce::Rectangle<float> box)
{
    const auto w = box.getWidth();
    const auto h = box.getHeight();
    const auto v = w / 24.0f;
    const auto bandY = box.getY() + h * 26.0f / 48.0f;
    g.setColour(Palette::secondaryAccent);

    juce::Path band;
    band.addCentredArc(box.getCentreX(), bandY, 7.5f * v, 7.5f * v, 0.0f, -1.3f, 1.3f, true);
    g.strokePath(band, IconGrid::strokeType(juce::jmax(w * IconGrid::strokeUnits / IconGrid::units, 1.0f)));

    const auto cupW = w * 7.0f / 48.0f;
    const auto cupH = h * 14.0f / 48.0f;
    for (const float left : {7.0f, 34.0f})
        g.fillRoundedRectangle(box.getX() + w * left / 48.0f, bandY, cupW, cupH, 1.5f * v);
}

}  // namespace

PresencePanel::PresencePanel() = default;

PresencePanel::~PresencePanel()
{
    stopTimer();
}

int PresencePanel::getPreferredHeight() const
{
    if (!inRoom)
        return outsideRoomHeight;
    const auto n = static_cast<int>(entries.size());
    const int rows = juce::jmin(n, shownMembers) + (n > shownMembers ? 1 : 0);
    return inRoomBaseHeight + static_cast<int>(rowHeight) * rows;
}

void PresencePanel::setMembers(std::vector<PresenceEntry> newEntries, bool nowInRoom)
{
    entries = std::move(newEntries);
    inRoom = nowInRoom;
    repaint();
}

void PresencePanel::postNotice(const juce::String& text)
{
    toastText = text;
    toastAlpha = 1.0f;
    toastElapsedMs = 0;
    startTimer(tickMs);
    repaint();
}

juce::String PresencePanel::titleText() const
{
    if (!inRoom)
        return "No room joined";
    if (entries.size() > 1)
        return juce::String(static_cast<int>(entries.size())) + " in room";
    return "Waiting for peers";
}

void PresencePanel::paint(juce::Graphics& g)
{
    const auto W = static_cast<float>(getWidth());
    const auto H = static_cast<float>(getHeight());
    const auto bounds = getLocalBounds().toFloat();

    g.setColour(Palette::panel);
    g.fillRoundedRectangle(bounds, panelCorner);
    g.setColour(Palette::border);
    g.drawRoundedRectangle(bounds.reduced(0.5f), panelCorner, 1.0f);

    juce::Rectangle<float> inner(innerX, innerY, juce::jmax(W - 24.0f, 0.0f), juce::jmax(H - 14.0f, 0.0f));

    // The icon keeps its square even at the 34-pixel height, where the header row is only 20 high.
    const auto iconBox = juce::Rectangle<float>(13.0f, 8.0f, 20.0f, 20.0f).getIntersection(bounds);
    if (!iconBox.isEmpty())
        drawPeopleIcon(g, iconBox, inRoom ? Palette::accent : Palette::mutedText);
    auto header = inner.removeFromTop(rowHeight);
    header.removeFromLeft(rowHeight + 8.0f);
    g.setColour(inRoom ? Palette::text : Palette::mutedText);
    g.setFont(juce::Font(15.0f, juce::Font::bold));
    g.drawText(titleText(), header, juce::Justification::centredLeft, true);

    if (inRoom)
    {
        inner.removeFromTop(4.0f);
        const auto n = static_cast<int>(entries.size());
        for (int i = 0; i < juce::jmin(n, shownMembers); ++i)
            paintMemberRow(g, entries[static_cast<size_t>(i)], inner.removeFromTop(rowHeight));

        if (n > shownMembers)
        {
            const juce::Rectangle<float> more(40.0f, inner.getY(), juce::jmax(W - 52.0f, 0.0f),
                                              juce::jmin(inner.getHeight(), rowHeight));
            g.setColour(Palette::mutedText);
            g.setFont(juce::Font(12.0f, juce::Font::bold));
            g.drawText("+" + juce::String(n - shownMembers) + " more", more, juce::Justification::centredLeft,
                       true);
        }
    }

    if (toastAlpha > noticeVisibleAbove)
        paintNotice(g);
}

void PresencePanel::paintMemberRow(juce::Graphics& g, const PresenceEntry& entry, juce::Rectangle<float> row) const
{
    const auto glyphBox = row.withWidth(juce::jmin(row.getWidth(), rowHeight)).reduced(2.5f);
    if (!glyphBox.isEmpty())
    {
        const auto u = glyphBox.getWidth() / 24.0f;
        const auto strokeWidth = juce::jmax(glyphBox.getWidth() * IconGrid::strokeUnits / IconGrid::units, 1.0f);
        switch (entry.role)
        {
            case PresenceRole::host: drawHostGlyph(g, glyphBox, u, strokeWidth); break;
            case PresenceRole::plugin: drawPluginGlyph(g, glyphBox, u, strokeWidth); break;
            default: drawPersonGlyph(g, glyphBox); break;
        }
    }

    auto column = row.withTrimmedLeft(rowHeight + 6.0f);
    if (entry.isSelf)
    {
        g.setColour(Palette::accent);
        g.setFont(juce::Font(11.0f, juce::Font::bold));
        g.drawText("you", column.removeFromRight(30.0f), juce::Justification::centredRight, false);
    }
    if (entry.listen)
    {
        const auto mark = column.removeFromRight(rowHeight).reduced(3.0f);
        if (!mark.isEmpty())
            drawHeadphones(g, mark);
    }

    const auto name = entry.name.empty() ? juce::String("Peer") : juce::String::fromUTF8(entry.name.c_str());
    g.setColour(entry.isSelf ? Palette::accent : Palette::text);
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    g.drawText(name, column, juce::Justification::centredLeft, true);
}

void PresencePanel::paintNotice(juce::Graphics& g) const
{
    const auto W = static_cast<float>(getWidth());
    const auto H = static_cast<float>(getHeight());
    const auto a = toastAlpha;
    const auto b = juce::jmin(juce::jmax(H - 8.0f, 0.0f), 24.0f);
    const juce::Rectangle<float> box(4.0f, 4.0f, juce::jmax(W - 8.0f, 0.0f), b);

    g.setColour(Palette::withOpacity(Palette::panel, a));
    g.fillRoundedRectangle(box, 6.0f);
    g.setColour(Palette::withOpacity(Palette::accent, a * 0.18f));
    g.fillRoundedRectangle(box, 6.0f);

    g.setColour(Palette::withOpacity(Palette::accent, a));
    g.fillRoundedRectangle(4.0f, 8.0f, 3.0f, juce::jmax(b - 8.0f, 0.0f), 1.5f);

    const juce::Rectangle<float> iconBox(16.0f, 6.0f, juce::jmax(juce::jmin(juce::jmax(W - 18.0f, 0.0f), 20.0f) - 4.0f, 0.0f),
                                         juce::jmax(b - 4.0f, 0.0f));
    if (!iconBox.isEmpty())
        drawPeopleIcon(g, iconBox, Palette::withOpacity(Palette::accent, a));

    g.setColour(Palette::withOpacity(Palette::text, a));
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    g.drawText(toastText, juce::Rectangle<float>(40.0f, 4.0f, juce::jmax(W - 44.0f, 0.0f), b),
               juce::Justification::centredLeft, true);
}

void PresencePanel::timerCallback()
{
    toastElapsedMs += tickMs;
    if (toastElapsedMs >= noticeHoldMs)
        toastAlpha = juce::jlimit(0.0f, 1.0f,
                                  1.0f - static_cast<float>(toastElapsedMs - noticeHoldMs) / noticeFadeMs);
    if (toastElapsedMs >= noticeHoldMs + noticeFadeMs)
    {
        toastAlpha = 0.0f;
        stopTimer();
    }
    repaint();
}

}  // namespace lumbrane::ui
