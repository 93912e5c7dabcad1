#include <gtest/gtest.h>

#include "ui/Palette.h"
#include "ui/PresencePanel.h"
#include "ui/UiRender.h"

using namespace lumbrane::ui;
using lumbrane::PresenceEntry;
using lumbrane::PresenceRole;

namespace {

constexpr int panelWidth = 300;
constexpr int firstRowY = 33;
constexpr int rowHeight = 22;

PresenceEntry member(std::string name, PresenceRole role, bool listen = false, bool isSelf = false)
{
    return {std::move(name), role, listen, isSelf};
}

std::vector<PresenceEntry> roomOf(int count)
{
    std::vector<PresenceEntry> entries;
    for (int i = 0; i < count; ++i)
        if (i == 0)
            entries.push_back(member("Mira", PresenceRole::host, true, true));
        else
            entries.push_back(member("Guest " + std::to_string(i), PresenceRole::browser, i % 2 == 0));
    return entries;
}

struct Shown
{
    PresencePanel panel;
    juce::Image image;
};

// The panel laid out at its preferred height, as the editor does.
std::unique_ptr<Shown> show(std::vector<PresenceEntry> entries, bool inRoom, const juce::String& artefact = {})
{
    auto shown = std::make_unique<Shown>();
    shown->panel.setMembers(std::move(entries), inRoom);
    shown->panel.setBounds(0, 0, panelWidth, shown->panel.getPreferredHeight());
    shown->image = uitest::snapshot(shown->panel);
    if (artefact.isNotEmpty())
        uitest::saveArtefact(shown->panel, artefact);
    return shown;
}

juce::Rectangle<int> rowArea(int index)
{
    return {12, firstRowY + rowHeight * index, panelWidth - 24, rowHeight};
}

float boldWidth(const juce::String& text, float height)
{
    return juce::Font(height, juce::Font::bold).getStringWidthFloat(text);
}

// The title's ink, from x = 42 in the header row.
juce::Rectangle<int> titleInk(const juce::Image& image)
{
    return uitest::inkBounds(image, {42, 7, panelWidth - 54, 22}, Palette::panel);
}

}  // namespace

TEST(PresencePanel, PreferredHeightCountsTheRowsShown)
{
    const std::vector<std::tuple<bool, int, int>> cases{
        {false, 0, 34}, {false, 3, 34}, {true, 0, 40}, {true, 1, 62}, {true, 2, 84},
        {true, 5, 150}, {true, 6, 172}, {true, 7, 172}, {true, 40, 172}};
    for (const auto& [inRoom, count, height] : cases)
    {
        PresencePanel panel;
        panel.setMembers(roomOf(count), inRoom);
        EXPECT_EQ(panel.getPreferredHeight(), height) << inRoom << " " << count;
    }
}

TEST(PresencePanel, OutsideARoomShowsAGreyHeaderAndNoRows)
{
    const auto shown = show(roomOf(3), false, "presence-no-room");
    const auto& image = shown->image;
    EXPECT_TRUE(uitest::near(image.getPixelAt(0, 17), Palette::border));
    EXPECT_TRUE(uitest::near(image.getPixelAt(200, 20), Palette::panel));
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);

    // The people icon fills its 20-pixel square: its bodies end 40/48 of the way down.
    const auto icon = uitest::inkBounds(image, {2, 2, 38, 30}, Palette::panel);
    EXPECT_TRUE(juce::Rectangle<int>(13, 8, 20, 20).contains(icon)) << icon.toString();
    EXPECT_EQ(icon.getBottom(), 25);
    EXPECT_GT(uitest::countNear(image, icon, Palette::mutedText, 20), 0);
    EXPECT_EQ(uitest::countNear(image, image.getBounds(), Palette::accent, 60), 0);

    const auto title = titleInk(image);
    EXPECT_NEAR(title.getWidth(), boldWidth("No room joined", 15.0f), 3.0f);
    EXPECT_GT(uitest::countNear(image, title, Palette::mutedText, 20), 0);
    EXPECT_EQ(uitest::countNear(image, image.getBounds(), Palette::text, 20), 0);
}

TEST(PresencePanel, TitleSaysWaitingWhenAloneAndCountsTheRoomOtherwise)
{
    const std::vector<std::pair<int, juce::String>> cases{{0, "Waiting for peers"}, {1, "Waiting for peers"},
                                                          {2, "2 in room"}, {3, "3 in room"}, {7, "7 in room"}};
    for (const auto& [count, text] : cases)
    {
        SCOPED_TRACE(text);
        const auto shown = show(roomOf(count), true, "presence-" + juce::String(count) + "-members");
        const auto title = titleInk(shown->image);
        EXPECT_NEAR(title.getWidth(), boldWidth(text, 15.0f), 3.0f);
        EXPECT_GT(uitest::countNear(shown->image, title, Palette::text, 20), 0);
        EXPECT_GT(uitest::countNear(shown->image, {13, 8, 20, 20}, Palette::accent, 10), 0);
    }
}

TEST(PresencePanel, SevenMembersShowTheFirstFiveAndACountOfTheRest)
{
    std::vector<PresenceEntry> entries;
    for (const auto* name : {"A", "Bb", "Ccc", "Dddd", "Eeeee", "Ffffff", "Ggggggg"})
        entries.push_back(member(name, PresenceRole::plugin));
    const auto shown = show(entries, true, "presence-7-plugins");
    const auto& image = shown->image;

    for (int i = 0; i < 5; ++i)
    {
        const auto name = uitest::inkBounds(image, rowArea(i).withLeft(40), Palette::panel);
        EXPECT_NEAR(name.getWidth(), boldWidth(juce::String::fromUTF8(entries[static_cast<size_t>(i)].name.c_str()), 13.0f), 3.0f) << i;
        EXPECT_FALSE(uitest::inkBounds(image, rowArea(i).withWidth(22), Palette::panel).isEmpty()) << "glyph " << i;
    }
    const auto more = uitest::inkBounds(image, rowArea(5).withLeft(40), Palette::panel);
    EXPECT_NEAR(more.getX(), 40, 2);
    EXPECT_NEAR(more.getWidth(), boldWidth("+2 more", 12.0f), 3.0f);
    EXPECT_GT(uitest::countNear(image, more, Palette::mutedText, 20), 0);
    EXPECT_EQ(uitest::inkBounds(image, rowArea(5).withWidth(26), Palette::panel), juce::Rectangle<int>()) << "no glyph on the count line";
}

TEST(PresencePanel, OwnRowIsAccentWithYouAtTheRightAndHeadphonesBesideIt)
{
    const auto shown = show({member("Mira", PresenceRole::host, true, true), member("Jon", PresenceRole::browser)}, true,
                            "presence-self-listening");
    const auto& image = shown->image;
    const auto self = rowArea(0);
    const int columnRight = self.getRight();

    const auto you = uitest::inkBounds(image, self.withLeft(columnRight - 30), Palette::panel);
    EXPECT_NEAR(you.getRight(), columnRight, 2);
    EXPECT_NEAR(you.getWidth(), boldWidth("you", 11.0f), 3.0f);
    EXPECT_GT(uitest::countNear(image, you, Palette::accent, 20), 0);

    const auto phones = uitest::inkBounds(image, self.withLeft(columnRight - 52).withWidth(22), Palette::panel);
    EXPECT_TRUE(self.withLeft(columnRight - 49).withWidth(16).reduced(0, 3).contains(phones)) << phones.toString();
    EXPECT_GT(uitest::countNear(image, phones, Palette::secondaryAccent, 20), 0);

    const auto name = uitest::inkBounds(image, self.withLeft(40).withRight(columnRight - 52), Palette::panel);
    EXPECT_NEAR(name.getX(), 40, 2);
    EXPECT_GT(uitest::countNear(image, name, Palette::accent, 20), 0);
    EXPECT_EQ(uitest::countNear(image, name, Palette::text, 20), 0);

    // Others: name in text colour, no tag and no mark.
    const auto other = rowArea(1);
    EXPECT_GT(uitest::countNear(image, other.withLeft(40), Palette::text, 20), 0);
    EXPECT_EQ(uitest::inkBounds(image, other.withLeft(columnRight - 52), Palette::panel), juce::Rectangle<int>());
}

TEST(PresencePanel, GlyphsShowTheRoleAndUnknownRolesDrawAsAPerson)
{
    const auto shown = show({member("Host", PresenceRole::host), member("Web", PresenceRole::browser),
                             member("Plug", PresenceRole::plugin), member("Odd", static_cast<PresenceRole>(7))},
                            true, "presence-roles");
    const auto& image = shown->image;
    const auto glyph = [&](int row) { return juce::Rectangle<int>(12, firstRowY + rowHeight * row, 22, rowHeight); };
    const auto othersColour = Palette::panel.overlaidWith(Palette::text.withAlpha(static_cast<juce::uint8>(0xcc)));

    EXPECT_GT(uitest::countNear(image, glyph(0), Palette::accent, 20), 0);
    EXPECT_TRUE(uitest::near(image.getPixelAt(23, firstRowY + 11), Palette::accent, 20)) << "the host's centre dot";
    EXPECT_GT(uitest::countNear(image, glyph(1), othersColour, 20), 0);
    EXPECT_TRUE(uitest::near(image.getPixelAt(23, firstRowY + rowHeight + 8), othersColour, 20)) << "the person's head";
    // The plug-in's ring leaves its middle open beside the stem.
    EXPECT_GT(uitest::countNear(image, glyph(2), othersColour, 40), 0);
    EXPECT_TRUE(uitest::near(image.getPixelAt(21, firstRowY + 2 * rowHeight + 12), Palette::panel, 10));
    EXPECT_EQ(uitest::countNear(image, glyph(1).getUnion(glyph(2)), Palette::accent, 60), 0);

    for (int y = 0; y < rowHeight; ++y)
        for (int x = 12; x < 34; ++x)
            ASSERT_TRUE(uitest::near(image.getPixelAt(x, firstRowY + rowHeight + y), image.getPixelAt(x, firstRowY + 3 * rowHeight + y), 24))
                << x << "," << y;
}

TEST(PresencePanel, NamesAreReadAsUtf8AndAnEmptyOneIsShownAsPeer)
{
    const std::vector<std::pair<std::string, juce::String>> cases{
        {"", "Peer"}, {"Zo\xc3\xab", juce::String::fromUTF8("Zo\xc3\xab")}, {"\xc3\x85sa \xc3\x98", juce::String::fromUTF8("\xc3\x85sa \xc3\x98")}};
    for (const auto& [name, shownAs] : cases)
    {
        SCOPED_TRACE(shownAs);
        const auto shown = show({member("Mira", PresenceRole::host, false, true), member(name, PresenceRole::browser)}, true,
                                name.empty() ? "presence-empty-name" : "");
        const auto ink = uitest::inkBounds(shown->image, rowArea(1).withLeft(40), Palette::panel);
        EXPECT_NEAR(ink.getWidth(), boldWidth(shownAs, 13.0f), 3.0f);
    }
}

TEST(PresencePanel, LongNamesAreShortenedInsideTheirColumn)
{
    const auto shown = show({member("Somebody with a really very long display name indeed", PresenceRole::browser, true, true)},
                            true, "presence-long-name");
    const auto name = uitest::inkBounds(shown->image, rowArea(0).withLeft(40).withRight(panelWidth - 12 - 52), Palette::panel);
    EXPECT_LE(name.getRight(), panelWidth - 12 - 52);
    EXPECT_GT(name.getWidth(), 150);
}

TEST(PresencePanel, NoticeStaysFadesAndGoesOnTheCountedTime)
{
    PresencePanel panel;
    panel.setMembers(roomOf(2), true);
    panel.postNotice("Jon joined");
    EXPECT_EQ(panel.toastText, "Jon joined");
    EXPECT_FLOAT_EQ(panel.toastAlpha, 1.0f);
    EXPECT_EQ(panel.toastElapsedMs, 0);
    EXPECT_TRUE(panel.isTimerRunning());
    EXPECT_EQ(panel.getTimerInterval(), 33);

    int ticks = 0;
    const auto tickUntil = [&](int count) {
        for (; ticks < count; ++ticks)
            panel.timerCallback();
    };
    tickUntil(66);   // 2178 ms
    EXPECT_FLOAT_EQ(panel.toastAlpha, 1.0f);
    tickUntil(67);   // 2211 ms
    EXPECT_LT(panel.toastAlpha, 1.0f);
    tickUntil(88);   // 2904 ms
    EXPECT_NEAR(panel.toastAlpha, 0.5f, 0.01f);
    tickUntil(109);  // 3597 ms
    EXPECT_GT(panel.toastAlpha, 0.0f);
    EXPECT_TRUE(panel.isTimerRunning());
    tickUntil(110);  // 3630 ms
    EXPECT_EQ(panel.toastElapsedMs, 3630);
    EXPECT_EQ(panel.toastAlpha, 0.0f);
    EXPECT_FALSE(panel.isTimerRunning());
}

TEST(PresencePanel, PostingAgainReplacesTheNoticeAndRestartsTheFade)
{
    PresencePanel panel;
    panel.postNotice("Jon joined");
    for (int i = 0; i < 80; ++i)
        panel.timerCallback();
    ASSERT_LT(panel.toastAlpha, 1.0f);
    panel.postNotice("Ada joined");
    EXPECT_EQ(panel.toastText, "Ada joined");
    EXPECT_FLOAT_EQ(panel.toastAlpha, 1.0f);
    EXPECT_EQ(panel.toastElapsedMs, 0);
    EXPECT_TRUE(panel.isTimerRunning());
}

TEST(PresencePanel, NoticeCoversTheHeaderWhileVisibleAndVanishesWhenFaint)
{
    auto shown = show(roomOf(3), true);
    const auto plain = shown->image;
    auto& panel = shown->panel;

    panel.postNotice("Jon joined");
    const auto full = uitest::snapshot(panel);
    uitest::saveArtefact(panel, "presence-notice");
    const auto tinted = Palette::panel.overlaidWith(Palette::accent.withAlpha(static_cast<juce::uint8>(46)));
    EXPECT_TRUE(uitest::near(full.getPixelAt(200, 16), tinted, 4)) << full.getPixelAt(200, 16).toDisplayString(true);
    EXPECT_TRUE(uitest::near(full.getPixelAt(5, 16), Palette::accent, 4)) << "the accent bar";
    const auto text = uitest::inkBounds(full, {40, 4, panelWidth - 44, 24}, tinted);
    EXPECT_NEAR(text.getWidth(), boldWidth("Jon joined", 13.0f), 3.0f);
    EXPECT_GT(uitest::countNear(full, text, Palette::text, 20), 0);
    EXPECT_GT(uitest::countNear(full, {16, 6, 16, 20}, Palette::accent, 20), 0);
    // Rows below the notice are untouched.
    for (int y = 30; y < plain.getHeight(); ++y)
        for (int x = 0; x < panelWidth; ++x)
            ASSERT_EQ(full.getPixelAt(x, y), plain.getPixelAt(x, y)) << x << "," << y;

    panel.toastAlpha = 0.5f;
    const auto half = uitest::snapshot(panel);
    uitest::saveArtefact(panel, "presence-notice-half");
    const auto halfTint = Palette::panel.overlaidWith(Palette::accent.withAlpha(static_cast<juce::uint8>(23)));
    EXPECT_TRUE(uitest::near(half.getPixelAt(200, 16), halfTint, 4)) << half.getPixelAt(200, 16).toDisplayString(true);

    panel.toastAlpha = 0.01f;
    const auto faint = uitest::snapshot(panel);
    for (int y = 0; y < plain.getHeight(); ++y)
        for (int x = 0; x < panelWidth; ++x)
            ASSERT_EQ(faint.getPixelAt(x, y), plain.getPixelAt(x, y)) << x << "," << y;
}

TEST(PresencePanel, NarrowPanelsDrawNothingOutsideTheirBounds)
{
    for (const int width : {10, 30, 50})
    {
        SCOPED_TRACE(width);
        PresencePanel panel;
        panel.setMembers(roomOf(7), true);
        panel.setBounds(0, 0, width, panel.getPreferredHeight());
        panel.postNotice("Somebody joined");
        const auto image = uitest::paintUnclipped(panel, 120, 200);
        const auto ink = uitest::inkBounds(image, image.getBounds(), {}, 0);
        EXPECT_TRUE(ink.isEmpty() || juce::Rectangle<int>(0, 0, width, panel.getHeight()).contains(ink)) << ink.toString();

        if (width == 50)
        {
            // No room for names: the column right of the glyphs stays plain panel.
            panel.toastAlpha = 0.0f;
            const auto rows = uitest::paintUnclipped(panel, 120, 200);
            EXPECT_EQ(uitest::inkBounds(rows, {36, 30, 12, panel.getHeight() - 38}, Palette::panel, 2), juce::Rectangle<int>());
        }
    }
}
