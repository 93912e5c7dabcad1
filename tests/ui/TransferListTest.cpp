#include <gtest/gtest.h>

#include "ui/Palette.h"
#include "ui/TransferList.h"
#include "ui/UiRender.h"

using namespace lumbrane::ui;
using Update = lumbrane::FileTransfer::Update;
using Status = lumbrane::FileTransfer::Status;

namespace {

constexpr int listWidth = 360;
constexpr int editorHeight = 80;
constexpr int firstRowTop = 27;

Update transfer(std::uint32_t id, bool incoming, Status status, std::string name, std::uint64_t size, std::uint64_t bytes)
{
    Update update;
    update.transferId = id;
    update.incoming = incoming;
    update.status = status;
    update.name = std::move(name);
    update.size = size;
    update.bytes = bytes;
    return update;
}

struct Shown
{
    TransferList list;
    juce::Image image;
};

std::unique_ptr<Shown> show(std::vector<Update> rows, int width = listWidth, int height = editorHeight,
                            const juce::String& artefact = {})
{
    auto shown = std::make_unique<Shown>();
    shown->list.refresh(std::move(rows), "/home/mira/Downloads");
    shown->list.setBounds(0, 0, width, height);
    shown->image = uitest::snapshot(shown->list);
    if (artefact.isNotEmpty())
        uitest::saveArtefact(shown->list, artefact);
    return shown;
}

// Row geometry at the list's usual width: name column from x = 36, state in the last 64 pixels.
constexpr int nameX = 36;
constexpr int statusX = listWidth - 10 - 64;
constexpr int nameW = statusX - nameX;
constexpr int barX = nameX + 70 + 2;
constexpr int barW = nameW - 70 - 4;

juce::Rectangle<int> stateArea(int rowTop)
{
    return {statusX, rowTop, 64, 30};
}

}  // namespace

TEST(TransferList, StateTextShowsAPercentageThatNeverPassesAHundred)
{
    const std::vector<std::tuple<Update, juce::String>> cases{
        {transfer(1, false, Status::inProgress, "a", 1000000, 999999), "99%"},
        {transfer(1, false, Status::inProgress, "a", 1000000, 1000000), "100%"},
        {transfer(1, true, Status::inProgress, "a", 1000, 5000), "100%"},
        {transfer(1, true, Status::inProgress, "a", 0, 0), "0%"},
        {transfer(1, true, Status::inProgress, "a", 0, 12), "0%"},
        {transfer(1, true, Status::inProgress, "a", 3, 1), "33%"},
        {transfer(1, true, Status::done, "a", 10, 10), "done"},
        {transfer(1, false, Status::error, "a", 10, 3), "error"},
        {transfer(1, false, Status::cancelled, "a", 10, 3), "cancelled"},
        {transfer(1, true, Status::waiting, "a", 10, 0), "waiting"},
        {transfer(1, true, static_cast<Status>(9), "a", 10, 0), ""},
    };
    for (const auto& [update, text] : cases)
        EXPECT_EQ(TransferList::stateText(update), text) << static_cast<int>(update.status) << " " << update.bytes << "/" << update.size;
}

TEST(TransferList, StateColourFollowsStatusAndDirection)
{
    const std::vector<std::tuple<Status, bool, juce::Colour>> cases{
        {Status::inProgress, false, Palette::accent},   {Status::inProgress, true, Palette::secondaryAccent},
        {Status::done, true, Palette::accent},          {Status::error, true, Palette::error},
        {Status::cancelled, false, Palette::mutedText}, {Status::waiting, true, Palette::secondaryAccent},
        {static_cast<Status>(-1), false, Palette::mutedText}};
    for (const auto& [status, incoming, colour] : cases)
        EXPECT_EQ(TransferList::stateColour(transfer(1, incoming, status, "a", 1, 0)), colour) << static_cast<int>(status);
}

TEST(TransferList, EmptyListNamesTheFolderAndSaysSo)
{
    TransferList list;
    list.setBounds(0, 0, listWidth, editorHeight);
    list.folder = "/home/mira/Downloads";
    const auto image = uitest::snapshot(list);
    uitest::saveArtefact(list, "transfers-empty");

    EXPECT_TRUE(uitest::near(image.getPixelAt(0, 40), Palette::border));
    EXPECT_TRUE(uitest::near(image.getPixelAt(300, 70), Palette::surface));
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);

    const auto header = uitest::inkBounds(image, {10, 8, listWidth - 20, 15}, Palette::surface);
    EXPECT_NEAR(header.getX(), 10, 2);
    EXPECT_NEAR(header.getWidth(), juce::Font(11.0f).getStringWidthFloat("Saving to: /home/mira/Downloads"), 3.0f);
    const auto hint = uitest::inkBounds(image, {10, firstRowTop, listWidth - 20, 20}, Palette::surface);
    EXPECT_NEAR(hint.getWidth(), juce::Font(12.0f).getStringWidthFloat("No transfers yet."), 3.0f);
    EXPECT_GT(uitest::countNear(image, hint, Palette::mutedText, 20), 0);
    EXPECT_EQ(uitest::countNear(image, image.getBounds(), Palette::text, 30), 0);
}

TEST(TransferList, AtTheEditorsHeightOnlyTheNewestTransferShows)
{
    const auto shown = show({transfer(1, false, Status::done, "first.wav", 2000000, 2000000),
                             transfer(2, true, Status::waiting, "newest-take.wav", 5300000, 0)},
                            listWidth, editorHeight, "transfers-80px");
    const auto& image = shown->image;
    const auto name = uitest::inkBounds(image, {nameX, firstRowTop, nameW, 15}, Palette::surface);
    EXPECT_NEAR(name.getWidth(), juce::Font(12.5f).getStringWidthFloat("newest-take.wav"), 3.0f);
    EXPECT_GT(uitest::countNear(image, name, Palette::text, 20), 0);
    const auto state = uitest::inkBounds(image, stateArea(firstRowTop), Palette::surface);
    EXPECT_NEAR(state.getRight(), listWidth - 10, 2);
    EXPECT_NEAR(state.getWidth(), juce::Font(11.0f, juce::Font::bold).getStringWidthFloat("waiting"), 3.0f);
    EXPECT_GT(uitest::countNear(image, state, Palette::secondaryAccent, 20), 0);
    // The incoming arrow, blue, in its box at the left.
    EXPECT_GT(uitest::countNear(image, {10, firstRowTop, 20, 30}, Palette::secondaryAccent, 30), 0);
    EXPECT_EQ(uitest::countNear(image, {10, firstRowTop, 20, 30}, Palette::accent, 60), 0);
    // Below the row only the plain list.
    EXPECT_EQ(uitest::inkBounds(image, {10, firstRowTop + 31, listWidth - 20, 12}, Palette::surface, 2),
              juce::Rectangle<int>());
}

TEST(TransferList, TallListShowsNewestFirstWithArrowsAndBars)
{
    const auto shown = show({transfer(1, false, Status::done, "sent.wav", 2000000, 2000000),
                             transfer(2, true, Status::done, "received.wav", 800000, 800000),
                             transfer(3, false, Status::cancelled, "dropped.wav", 1000, 400),
                             transfer(4, true, Status::error, "broken.wav", 1000, 700),
                             transfer(5, false, Status::inProgress, "going.wav", 1000000, 999999)},
                            listWidth, 16 + 15 + 4 + 5 * 34, "transfers-tall");
    const auto& image = shown->image;
    const auto rowTop = [](int i) { return firstRowTop + 34 * i; };
    const auto barAt = [&](int i, float fraction) {
        return image.getPixelAt(barX + static_cast<int>(fraction * barW), rowTop(i) + 22);
    };

    // Row 0: outgoing at 99%, accent arrow pointing up, bar nearly full.
    const auto percent = uitest::inkBounds(image, stateArea(rowTop(0)), Palette::surface);
    EXPECT_NEAR(percent.getWidth(), juce::Font(11.0f, juce::Font::bold).getStringWidthFloat("99%"), 3.0f);
    EXPECT_GT(uitest::countNear(image, percent, Palette::accent, 20), 0);
    EXPECT_TRUE(uitest::near(barAt(0, 0.95f), Palette::accent));
    const auto upArrow = uitest::inkBounds(image, {10, rowTop(0), 20, 30}, Palette::surface);
    // Row 1: incoming error, red bar at 70%, then the track.
    EXPECT_GT(uitest::countNear(image, stateArea(rowTop(1)), Palette::error, 20), 0);
    EXPECT_TRUE(uitest::near(barAt(1, 0.6f), Palette::error));
    EXPECT_TRUE(uitest::near(barAt(1, 0.8f), Palette::panel));
    const auto downArrow = uitest::inkBounds(image, {10, rowTop(1), 20, 30}, Palette::surface);
    EXPECT_GT(uitest::countNear(image, downArrow, Palette::secondaryAccent, 30), 0);
    // The up arrow's head is at its top, the down arrow's at its bottom: more ink on that side.
    const auto inkAboveMinusBelow = [&](juce::Rectangle<int> box) {
        const auto half = box.getHeight() / 2;
        const auto count = [&](juce::Rectangle<int> part) {
            return box.getWidth() * part.getHeight() - uitest::countNear(image, part, Palette::surface, 40);
        };
        return count(box.withHeight(half)) - count(box.withTrimmedTop(box.getHeight() - half));
    };
    EXPECT_GT(inkAboveMinusBelow(upArrow), 4);
    EXPECT_LT(inkAboveMinusBelow(downArrow), -4);
    // Row 2: cancelled keeps the 40% it reached, in the outgoing colour.
    EXPECT_GT(uitest::countNear(image, stateArea(rowTop(2)), Palette::mutedText, 20), 0);
    EXPECT_TRUE(uitest::near(barAt(2, 0.3f), Palette::accent));
    EXPECT_TRUE(uitest::near(barAt(2, 0.5f), Palette::panel));
    // Row 3: received and done, full blue bar.
    EXPECT_GT(uitest::countNear(image, stateArea(rowTop(3)), Palette::accent, 20), 0);
    EXPECT_TRUE(uitest::near(barAt(3, 0.97f), Palette::secondaryAccent));
    // Row 4: the oldest, last.
    const auto oldest = uitest::inkBounds(image, {nameX, rowTop(4), nameW, 15}, Palette::surface);
    EXPECT_NEAR(oldest.getWidth(), juce::Font(12.5f).getStringWidthFloat("sent.wav"), 3.0f);
    // Size under the name.
    const auto size = uitest::inkBounds(image, {nameX, rowTop(4) + 15, 70, 15}, Palette::surface);
    EXPECT_NEAR(size.getWidth(), juce::Font(10.5f).getStringWidthFloat(juce::File::descriptionOfSizeInBytes(2000000)), 3.0f);
    EXPECT_GT(uitest::countNear(image, size, Palette::mutedText, 30), 0);
}

TEST(TransferList, BarsStayWithinTheirTrack)
{
    const std::vector<std::tuple<Update, float>> cases{
        {transfer(1, true, Status::inProgress, "zero.wav", 0, 0), 0.0f},
        {transfer(1, true, Status::done, "zero.wav", 0, 0), 1.0f},
        {transfer(1, false, Status::inProgress, "over.wav", 100, 400), 1.0f},
    };
    for (const auto& [update, filled] : cases)
    {
        SCOPED_TRACE(update.bytes);
        const auto shown = show({update});
        const auto& image = shown->image;
        const auto fill = update.incoming ? Palette::secondaryAccent : Palette::accent;
        EXPECT_TRUE(uitest::near(image.getPixelAt(barX + 3, firstRowTop + 22), filled > 0.0f ? fill : Palette::panel));
        EXPECT_TRUE(uitest::near(image.getPixelAt(barX + barW - 3, firstRowTop + 22), filled > 0.0f ? fill : Palette::panel));
        EXPECT_TRUE(uitest::near(image.getPixelAt(barX + barW + 1, firstRowTop + 22), Palette::surface));
    }
}

TEST(TransferList, NarrowListsDropTheBarAndShrinkTheArrow)
{
    // At 178 pixels the name column is 68 wide: the size text takes it all.
    const auto barRegion = [](int width) { return juce::Rectangle<int>(nameX, firstRowTop + 20, width - 10 - 64 - nameX, 5); };
    const auto noBar = show({transfer(1, true, Status::inProgress, "take.wav", 1000, 500)}, 178, editorHeight, "transfers-narrow");
    EXPECT_EQ(uitest::countNear(noBar->image, barRegion(178), Palette::secondaryAccent, 40), 0);
    EXPECT_EQ(uitest::countNear(noBar->image, barRegion(178), Palette::panel, 1), 0);
    // At 200 there is a 16-pixel bar.
    const auto withBar = show({transfer(1, true, Status::inProgress, "take.wav", 1000, 500)}, 200);
    EXPECT_GT(uitest::countNear(withBar->image, barRegion(200), Palette::secondaryAccent, 40), 0);
    EXPECT_GT(uitest::countNear(withBar->image, barRegion(200), Palette::panel, 1), 0);

    // Under 20 pixels of content the arrow's box narrows with it: 6 wide here, stroked 1 pixel.
    const auto tiny = show({transfer(1, false, Status::inProgress, "x", 10, 5)}, 30, editorHeight, "transfers-tiny");
    const auto arrow = uitest::inkBounds(tiny->image, {2, firstRowTop, 26, 30}, Palette::surface);
    EXPECT_TRUE(juce::Rectangle<int>(11, firstRowTop + 2, 8, 26).contains(arrow)) << arrow.toString();
    bool greenInk = false;
    for (int y = arrow.getY(); y < arrow.getBottom(); ++y)
        for (int x = arrow.getX(); x < arrow.getRight(); ++x)
        {
            const auto pixel = tiny->image.getPixelAt(x, y);
            greenInk = greenInk || (pixel.getGreen() > pixel.getRed() + 60 && pixel.getGreen() > pixel.getBlue());
        }
    EXPECT_TRUE(greenInk) << "the outgoing arrow is accent";

    for (const int width : {1, 8, 19})
    {
        TransferList list;
        list.refresh({transfer(1, false, Status::inProgress, "x", 10, 5)}, "/tmp");
        list.setBounds(0, 0, width, editorHeight);
        const auto image = uitest::paintUnclipped(list, 60, 100);
        const auto ink = uitest::inkBounds(image, image.getBounds(), {}, 0);
        EXPECT_TRUE(ink.isEmpty() || juce::Rectangle<int>(0, 0, width, editorHeight).contains(ink)) << width << " " << ink.toString();
    }
}

TEST(TransferList, RefreshRepaintsOnlyWhenIdsStatusesBytesOrTheFolderChange)
{
    TransferList list;
    const auto base = transfer(0xffffffffu, true, Status::inProgress, "take.wav", 100, 10);
    EXPECT_TRUE(list.refresh({base}, "/dl"));
    EXPECT_EQ(list.signature, "/dl-1/0/10;");
    EXPECT_EQ(list.folder, "/dl");
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0], base);

    auto pathOnly = base;
    pathOnly.path = "/dl/take.wav";
    pathOnly.error = "late";
    pathOnly.name = "renamed.wav";
    EXPECT_FALSE(list.refresh({pathOnly}, "/dl"));
    EXPECT_EQ(list.rows[0], base) << "an unchanged key keeps the rows shown";

    auto progressed = base;
    progressed.bytes = 20;
    auto finished = progressed;
    finished.status = Status::done;
    const auto second = transfer(7, false, Status::waiting, "b", 1, 0);
    const std::vector<std::tuple<const char*, std::vector<Update>, juce::String>> changes{
        {"progress", {progressed}, "/dl"},
        {"status", {finished}, "/dl"},
        {"new transfer", {finished, second}, "/dl"},
        {"folder", {finished, second}, "/elsewhere"},
    };
    for (const auto& [what, rows, folder] : changes)
    {
        EXPECT_TRUE(list.refresh(rows, folder)) << what;
        EXPECT_EQ(list.rows, rows) << what;
        EXPECT_EQ(list.folder, folder) << what;
        EXPECT_FALSE(list.refresh(rows, folder)) << what << " twice";
    }
    EXPECT_EQ(list.signature, "/elsewhere-1/1/20;7/4/0;");
}

TEST(TransferList, NewFolderShowsInTheHeader)
{
    auto shown = show({});
    auto& list = shown->list;
    const auto before = uitest::inkBounds(shown->image, {10, 8, listWidth - 20, 15}, Palette::surface);
    list.refresh({}, "/mnt/a/much/longer/download/folder/path");
    const auto after = uitest::inkBounds(uitest::snapshot(list), {10, 8, listWidth - 20, 15}, Palette::surface);
    EXPECT_GT(after.getWidth(), before.getWidth() + 40);
}

TEST(TransferList, AFailedTransferSaysWhyUnderItsName)
{
    auto failed = transfer(1, true, Status::error, "take.wav", 5000, 0);
    failed.error = "Cannot write to download folder";
    const auto shown = show({failed}, listWidth, editorHeight, "transfers-failed-reason");
    const auto& image = shown->image;
    // The state word stays at the right; the reason replaces the size and the bar, in red.
    EXPECT_GT(uitest::countNear(image, stateArea(firstRowTop), Palette::error, 20), 0);
    const auto reason = uitest::inkBounds(image, {nameX, firstRowTop + 15, nameW, 15}, Palette::surface);
    EXPECT_NEAR(reason.getWidth(), juce::Font(10.5f).getStringWidthFloat("Cannot write to download folder"), 3.0f);
    EXPECT_GT(uitest::countNear(image, reason, Palette::error, 30), 20);
    EXPECT_EQ(uitest::countNear(image, {barX, firstRowTop + 20, barW, 5}, Palette::panel, 1), 0) << "no bar";
}
