// Choosing the carving formats: the summary of each kind of choice, the stored ids and their
// round trip, searching and grouping the list, the chooser's buttons and check boxes, and a
// language change that keeps the choice.
#include "pages/files/format_chooser.h"

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "support/pages/dialog_host.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/text_box.h"
#include "ui/widgets/tree_list.h"

namespace velmora::pages::files {
namespace {

// Seven made-up formats feed most of these tests, so their counts and row order can be written out
// by hand, while the registry's own list is used where real labels matter. FormatSelection holds
// the choice; FormatTreeSource and FormatChooser are both built on a reference to one, so a tick
// made through either is checked in that same object. Choices have to be set before ids, searches
// or buttons have formats to work on. The language is global state, so the last test sets it for
// each case and ends on English.
FormatOption Choice(std::string id, std::uint8_t category, std::wstring label, std::wstring extensions, bool on) {
    return FormatOption{std::move(id), category, std::move(label), std::move(extensions), on};
}

// image 0, document 2, audio 3, archive 5, other 8.
std::vector<FormatOption> SmallList() {
    // Positions and flags here are relied on further down. Canon RAW sits at index 2, which is
    // what IsSelected(2) asks about, and zip, jpg, mp3 and jp2 are on, which gives the default
    // count of 4 out of 7.
    return {
        Choice("zip", 5, L"ZIP archive", L".zip", true),        Choice("jpg", 0, L"JPEG image", L".jpg .jpeg", true),
        Choice("cr2", 0, L"Canon RAW", L".cr2", false),         Choice("mp3", 3, L"MP3 audio", L".mp3", true),
        Choice("txt", 2, L"Plain text", L".txt", false),        Choice("jp2", 0, L"JPEG image", L".jp2", true),
        Choice("xyz", 8, L"Other thing", L"", false),
    };
}

// Walks the two levels below root node 0 and writes each format as its category's row and its
// extensions. The number is the position among the categories now listed, not the category value:
// plain text is "1:.txt" in the full list but "0:.txt" when a search leaves only its category.
// Narrowing character by character is enough because the extensions in the small list are ASCII.
std::vector<std::string> Labels(FormatTreeSource& source) {
    std::vector<std::string> out;
    for (std::uint64_t r = 0; r < source.ChildCount(0); ++r) {
        const std::uint64_t row = source.ChildAt(0, r);
        for (std::uint64_t f = 0; f < source.ChildCount(row); ++f) {
            out.push_back(std::to_string(r) + ":" + [&] {
                const std::wstring id = source.CellText(source.ChildAt(row, f), 1);
                return std::string(id.begin(), id.end());
            }());
        }
    }
    return out;
}

TEST(FormatSelectionTest, SummaryAndStoredIds) {
    FormatSelection s;
    EXPECT_EQ(FormatSelectionSummary(s), app::Tr("files.formats.none_available"));
    EXPECT_TRUE(s.IsDefault());
    s.SetChoices(SmallList());
    EXPECT_EQ(FormatSelectionSummary(s), app::TrFormat("files.formats.default", {app::FormatCount(4)}));
    EXPECT_TRUE(s.SelectedIds().empty());  // the default choice stores nothing
    s.SelectAll();
    EXPECT_EQ(FormatSelectionSummary(s), app::TrFormat("files.formats.all", {app::FormatCount(7)}));
    s.SelectNone();
    EXPECT_EQ(FormatSelectionSummary(s), app::TrFormat("files.formats.some", {app::FormatCount(0), app::FormatCount(7)}));
    EXPECT_TRUE(s.SelectedIds().empty());  // stored empty: the next start applies the defaults

    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> selected;  // SelectedIds afterwards
        std::size_t count;
    };
    const Case cases[] = {
        {{"cr2"}, {"cr2"}, 1},
        {{}, {}, 4},                                   // defaults
        {{"txt", "nope", "JPG"}, {"txt"}, 1},          // unknown ids and other cases are ignored
        {{"zip", "jpg", "mp3", "jp2"}, {}, 4},         // the default set again stores nothing
    };
    // All cases run on one selection, so each also shows that ApplyIds replaces the earlier choice
    // instead of adding to it: after the four defaults, "txt" alone leaves a count of 1.
    for (const Case& c : cases) {
        s.ApplyIds(c.ids);
        EXPECT_EQ(s.SelectedIds(), c.selected);
        EXPECT_EQ(s.CountSelected(), c.count);
    }
    // Every format the registry knows is listed once, with its label and extensions.
    const std::vector<FormatOption> real = LoadFormatChoices();
    ASSERT_FALSE(real.empty());
    const auto jpg = std::find_if(real.begin(), real.end(), [](const FormatOption& f) { return f.id == "jpg"; });
    // Stops the test here if the id is not found, since the next lines dereference the iterator.
    ASSERT_NE(jpg, real.end());
    EXPECT_EQ(jpg->label, app::Tr("formats.jpg"));
    EXPECT_EQ(jpg->extensions.substr(0, 4), L".jpg");
}

TEST(FormatSelectionTest, SearchGroupsAndOrder) {
    FormatSelection s;
    s.SetChoices(SmallList());
    FormatTreeSource source(s);
    struct Case {
        std::wstring search;
        std::vector<std::string> rows;  // "category row:extensions"
    };
    const Case cases[] = {
        // image first (Canon before JPEG, the two JPEG labels in list order), document, audio, archive, other
        {L" \t\uFEFF", {"0:.cr2", "0:.jpg .jpeg", "0:.jp2", "1:.txt", "2:.mp3", "3:.zip", "4:"}},
        {L"JP", {"0:.jpg .jpeg", "0:.jp2"}},
        {L".cr", {"0:.cr2"}},
        {L"TXT", {"0:.txt"}},  // by id, any case
        {L"nothing", {}},
    };
    for (const Case& c : cases) {
        // Rebuild replaces the rows of the previous search, so one source serves every case. A
        // search made only of blanks, tabs or a byte order mark counts as no search and lists all
        // seven formats.
        source.Rebuild(c.search);
        EXPECT_EQ(Labels(source), c.rows) << std::string(c.search.begin(), c.search.end());
    }
    source.Rebuild(L"");
    const std::uint64_t image = source.ChildAt(0, 0);
    EXPECT_EQ(source.CellText(image, 0), CategoryText(0));
    EXPECT_EQ(source.Icon(image), ui::IconId::Image);
    const std::uint64_t cr2 = source.ChildAt(image, 0);
    EXPECT_FALSE(source.IsChecked(cr2));
    source.SetChecked(cr2, true);
    // The tick goes through to the selection, which is indexed by the order given to SetChoices.
    // Canon RAW is the first child of its category in the tree but index 2 in the selection.
    EXPECT_TRUE(s.IsSelected(2));
    // Ids out of range answer nothing.
    EXPECT_EQ(source.ChildCount(99ull << 32), 0u);
    // Node ids carry the category in the upper 32 bits and a format number starting at 1 in the
    // lower ones. This id has a real category with no format 99, while the lines around it use a
    // category that does not exist.
    EXPECT_EQ(source.CellText((1ull << 32) | 99, 0), L"");
    EXPECT_FALSE(source.IsChecked((99ull << 32) | 1));
}

struct ChooserRig {
    ChooserRig() {
        selection.SetChoices(SmallList());
        chooser = ui::Add<FormatChooser>(host.page, selection);
        // Both callbacks capture this, so a rig has to stay where it was built; a copy or move
        // would leave them counting on the old object.
        chooser->onChange = [this] { ++changes; };
        chooser->onDone = [this] { ++dones; };
        host.window.core.Layout();
    }
    std::wstring Summary() const { return chooser->Summary()->Text().Resolve(); }
    test::DialogHost host{ui::SizeF{900, 700}};
    FormatSelection selection;
    FormatChooser* chooser = nullptr;
    int changes = 0;
    int dones = 0;
};

TEST(FormatChooserTest, ButtonsChecksAndSearch) {
    ChooserRig rig;
    EXPECT_EQ(rig.Summary(), FormatSelectionSummary(rig.selection));
    struct Case {
        ui::Button* button;
        std::size_t count;
    };
    const Case cases[] = {{rig.chooser->SelectAllButton(), 7},
                          {rig.chooser->SelectNoneButton(), 0},
                          {rig.chooser->DefaultsButton(), 4}};
    int expectedChanges = 0;
    for (const Case& c : cases) {
        rig.host.ClickOn(c.button);
        EXPECT_EQ(rig.selection.CountSelected(), c.count);
        // One click must report exactly one change, however many formats it switches.
        EXPECT_EQ(rig.changes, ++expectedChanges);
        EXPECT_EQ(rig.Summary(), FormatSelectionSummary(rig.selection));
        // The list keeps its own check totals, so this shows that they follow a button click as
        // well as the selection does.
        EXPECT_EQ(rig.chooser->List()->Model().RootTotals().checked, c.count);
    }
    // A search opens the matching categories; clearing it keeps them open.
    rig.chooser->ApplySearch(L"jp");
    EXPECT_EQ(rig.chooser->List()->Model().RowCount(), 3);  // the image row and two formats
    rig.chooser->ApplySearch(L"");
    EXPECT_TRUE(rig.chooser->List()->Model().IsExpanded(1ull << 32));
    // Ticking a format through the list.
    ui::TreeList* list = rig.chooser->List();
    // The row is found only while its category is open, which the cleared search above has left
    // so. The last button pressed restored the defaults, so Canon RAW is off and the toggle turns
    // it on.
    const std::int64_t row = list->Model().RowOfNode((1ull << 32) | 1);  // Canon RAW
    ASSERT_GE(row, 0);
    ASSERT_TRUE(list->Model().ToggleRowCheck(row));
    list->NotifyChecks();
    EXPECT_TRUE(rig.selection.IsSelected(2));
    // Just one more than after the three buttons, so the two searches did not count as changes.
    EXPECT_EQ(rig.changes, expectedChanges + 1);
    rig.host.ClickOn(rig.chooser->DoneButton());
    EXPECT_EQ(rig.dones, 1);
}

TEST(FormatChooserTest, ALanguageChangeKeepsTheChoice) {
    struct Case {
        const char* what;
        std::function<void(FormatSelection&)> set;
        bool isDefault;
        std::size_t count;
    };
    const Case cases[] = {
        {"custom", [](FormatSelection& s) { s.ApplyIds({"jpg", "png"}); }, false, 2},
        {"default", [](FormatSelection& s) { s.ApplyDefaults(); }, true, 0},
        {"empty", [](FormatSelection& s) { s.SelectNone(); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case leaves French active, so each one has to start again from English
        // before loading its labels.
        ASSERT_TRUE(app::SetLanguage(L"en"));
        FormatSelection s;
        s.SetChoices(LoadFormatChoices());
        c.set(s);
        const std::vector<std::string> before = s.SelectedIds();
        const std::size_t selected = s.CountSelected();
        ASSERT_TRUE(app::SetLanguage(L"fr"));
        ReloadFormatLabels(s);
        EXPECT_EQ(s.SelectedIds(), before);
        // Stored ids alone cannot tell the default choice from an empty one, as both give an empty
        // list; this check and the count keep the two apart across the reload.
        EXPECT_EQ(s.IsDefault(), c.isDefault);
        EXPECT_EQ(s.CountSelected(), selected);
        // A count of 0 in the table skips this check. The number of defaults depends on the
        // registry, so that case is only compared with its own count before the switch.
        if (c.count != 0) {
            EXPECT_EQ(s.CountSelected(), c.count);
        }
        const auto jpg = std::find_if(s.Formats().begin(), s.Formats().end(),
                                      [](const FormatOption& f) { return f.id == "jpg"; });
        // Tr is called after the switch, so the label must match the French text, not the one
        // loaded at the start.
        EXPECT_EQ(jpg->label, app::Tr("formats.jpg"));
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

}  // namespace
}  // namespace velmora::pages::files
