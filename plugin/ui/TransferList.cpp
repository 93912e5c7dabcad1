#include "ui/TransferList.h"

#include "ui/IconGrid.h"
#include "ui/Palette.h"

namespace lumbrane::ui {

namespace {

using Status = FileTransfer::Status;

constexpr float listCorner = 8.0f;
constexpr float left = 10.0f;
constexpr float top = 8.0f;
constexpr float rowHeight = 30.0f;
constexpr float rowGap = 4.0f;

float fractionDone(const FileTransfer::Update& row)
{
    if (row.size == 0)
        return 0.0f;
    return static_cast<float>(static_cast<double>(row.bytes) / static_cast<double>(row.size));
}

}  // namespace

TransferList::TransferList() = default;
TransferList::~TransferList() = default;

juce::String TransferList::signatureOf(const juce::String& folder, const std::vector<FileTransfer::Update>& rows)
{
    juce::String key = folder;
    for (const auto& row : rows)
        key << juce::String(static_cast<std::int32_t>(row.transferId)) << "/" << static_cast<int>(row.status)
            << "/" << juce::String(static_cast<juce::uint64>(row.bytes)) << ";";
    return key;
}

bool TransferList::refresh(std::vector<FileTransfer::Update> newRows, const juce::String& newFolder)
{
    auto key = signatureOf(newFolder, newRows);
    if (key == signature)
        return false;
    signature = std::move(key);
    rows = std::move(newRows);
    folder = newFolder;
    repaint();
    return true;
}

juce::String TransferList::stateText(const FileTransfer::Update& row)
{
    switch (row.status)
    {
        case Status::inProgress:
        {
            // A sender may deliver more than it announced; the text stays a percentage of the whole.
            const auto percent = row.size == 0 ? 0.0 : static_cast<double>(row.bytes) * 100.0 / static_cast<double>(row.size);
            return juce::String(static_cast<int>(juce::jlimit(0.0, 100.0, percent))) + "%";
        }
        case Status::done: return "done";
        case Status::error: return "error";
        case Status::cancelled: return "cancelled";
        case Status::waiting: return "waiting";
    }
    return {};
}

juce::Colour TransferList::stateColour(const FileTransfer::Update& row)
{
    switch (row.status)
    {
        case Status::inProgress: return row.incoming ? Palette::secondaryAccent : Palette::accent;
        case Status::done: return Palette::accent;
        case Status::error: return Palette::error;
        case Status::cancelled: return Palette::mutedText;
        case Status::waiting: return Palette::secondaryAccent;
    }
    return Palette::mutedText;
}

void TransferList::paint(juce::Graphics& g)
{
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());

    g.setColour(Palette::surface);
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, listCorner);
    g.setColour(Palette::border);
    g.drawRoundedRectangle(0.5f, 0.5f, juce::jmax(w - 1.0f, 0.0f), juce::jmax(h - 1.0f, 0.0f), listCorner, 1.0f);

    const auto contentW = juce::jmax(w - 20.0f, 0.0f);
    auto rem = juce::jmax(h - 16.0f, 0.0f);

    const auto headerH = juce::jmin(rem, 15.0f);
    rem -= headerH;
    g.setColour(Palette::mutedText);
    g.setFont(juce::Font(11.0f));
    g.drawText("Saving to: " + folder, juce::Rectangle<float>(left, top, contentW, headerH),
               juce::Justification::centredLeft, true);

    const auto gap = juce::jmin(rem, rowGap);
    rem -= gap;
    auto rowTop = top + headerH + gap;

    if (rows.empty())
    {
        g.setColour(Palette::mutedText);
        g.setFont(juce::Font(12.0f));
        g.drawText("No transfers yet.", juce::Rectangle<float>(left, rowTop, contentW, juce::jmin(rem, 20.0f)),
                   juce::Justification::centredLeft, true);
        return;
    }

    for (auto it = rows.rbegin(); it != rows.rend() && rem >= rowHeight; ++it)
    {
        paintRow(g, *it, rowTop, contentW);
        if (rem - rowHeight < rowGap)
            break;
        rowTop += rowHeight + rowGap;
        rem -= rowHeight + rowGap;
    }
}

void TransferList::paintRow(juce::Graphics& g, const FileTransfer::Update& row, float rowTop, float contentW) const
{
    const auto iconW = juce::jmin(contentW, 20.0f);
    const auto arrowW = juce::jmax(iconW - 4.0f, 0.0f);
    const auto rest = contentW - iconW;

    const IconGrid arrowGrid({12.0f, rowTop + 2.0f, arrowW, 26.0f});
    if (!arrowGrid.isEmpty())
    {
        juce::Path arrow;
        if (row.incoming)
        {
            arrowGrid.addPolyline(arrow, {{24, 10}, {24, 36}});
            arrowGrid.addPolyline(arrow, {{13, 25}, {24, 36}, {35, 25}});
        }
        else
        {
            arrowGrid.addPolyline(arrow, {{24, 38}, {24, 12}});
            arrowGrid.addPolyline(arrow, {{13, 23}, {24, 12}, {35, 23}});
        }
        arrowGrid.stroke(g, arrow, row.incoming ? Palette::secondaryAccent : Palette::accent);
    }

    const auto gap = juce::jmin(rest, 6.0f);
    const auto statusW = juce::jmin(rest - gap, 64.0f);
    const auto nameW = rest - gap - statusW;
    const auto nameX = left + iconW + gap;
    const auto statusX = left + contentW - statusW;

    g.setColour(stateColour(row));
    g.setFont(juce::Font(11.0f, juce::Font::bold));
    g.drawText(stateText(row), juce::Rectangle<float>(statusX, rowTop, statusW, rowHeight),
               juce::Justification::centredRight, true);

    g.setColour(Palette::text);
    g.setFont(juce::Font(12.5f));
    g.drawText(juce::String::fromUTF8(row.name.c_str()), juce::Rectangle<float>(nameX, rowTop, nameW, 15.0f),
               juce::Justification::centredLeft, true);

    // A failed transfer says why below its name, where the size and progress would be.
    if (row.status == Status::error && !row.error.empty())
    {
        g.setColour(Palette::error);
        g.setFont(juce::Font(10.5f));
        g.drawText(juce::String::fromUTF8(row.error.c_str()), juce::Rectangle<float>(nameX, rowTop + 15.0f, nameW, 15.0f),
                   juce::Justification::centredLeft, true);
        return;
    }

    const auto sizeW = juce::jmin(nameW, 70.0f);
    g.setColour(Palette::mutedText);
    g.setFont(juce::Font(10.5f));
    g.drawText(juce::File::descriptionOfSizeInBytes(static_cast<juce::int64>(row.size)),
               juce::Rectangle<float>(nameX, rowTop + 15.0f, sizeW, 15.0f), juce::Justification::centredLeft, true);

    const auto barW = juce::jmax(nameW - sizeW - 4.0f, 0.0f);
    if (barW <= 4.0f)
        return;
    const auto barX = nameX + sizeW + 2.0f;
    g.setColour(Palette::panel);
    g.fillRoundedRectangle(barX, rowTop + 20.0f, barW, 5.0f, 2.0f);

    const auto fraction = row.status == Status::done ? 1.0f : fractionDone(row);
    g.setColour(row.status == Status::error ? Palette::error
                                            : (row.incoming ? Palette::secondaryAccent : Palette::accent));
    g.fillRoundedRectangle(barX, rowTop + 20.0f, juce::jlimit(0.0f, 1.0f, fraction) * barW, 5.0f, 2.0f);
}

}  // namespace lumbrane::ui
