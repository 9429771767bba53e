// The recovery result panel: glyph, title and labels for each way a run can end, how the files
// that did not come through are grouped and listed, that only files the run wrote inside the
// target open in the file manager, and that a language change keeps the open groups.
#include "pages/files/recover_result_panel.h"

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "platform/shell.h"
#include "recovery_test_support.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::Result;
using engine::recover::RecoverItem;
using engine::recover::RecoverReport;
using engine::recover::RecoverStatus;

RecoverItem Item(std::uint32_t entry, RecoverStatus status, std::uint64_t bytes = 100,
                 Result result = Result::Ok(), std::uint32_t zeroFilled = 0, std::wstring path = {}) {
    RecoverItem item;
    item.entry = entry;
    item.status = status;
    item.bytes = bytes;
    item.result = result;
    item.zeroFilled = zeroFilled;
    item.outputPath = std::move(path);
    return item;
}

std::wstring Text(const ui::Label* label) { return label->Text().Resolve(); }

struct Panel {
    Panel() { panel = ui::Add<RecoverResultPanel>(host.page, ui::ChildLayout::Flex(1)); }
    test::DialogHost host{ui::SizeF{900, 700}};
    RecoverResultPanel* panel = nullptr;
};

TEST(RecoverResultPanelTest, EachEndingHasItsGlyphTitleAndActions) {
    struct Case {
        const char* what;
        RecoverReport report;
        ui::IconId icon;
        ui::ColorId color;
        const char* title;
        bool error;
        bool openTarget;
        bool tree;
    };
    RecoverReport clean;
    clean.recovered = 2;
    clean.bytesWritten = 300;
    clean.items = {Item(2, RecoverStatus::Recovered), Item(3, RecoverStatus::Recovered, 200)};
    RecoverReport stopped = clean;
    stopped.result = Result::Cancelled();
    stopped.items.push_back(Item(4, RecoverStatus::Cancelled, 0, Result::Cancelled()));
    RecoverReport skipped;
    skipped.skipped = 2;
    skipped.items = {Item(2, RecoverStatus::Skipped, 0), Item(3, RecoverStatus::Skipped, 0)};
    RecoverReport refused;
    refused.result = Result::Error(ErrorCode::target_on_source);
    refused.failed = 1;
    refused.items = {Item(2, RecoverStatus::Failed, 0, Result::Error(ErrorCode::target_on_source))};
    RecoverReport gaps = clean;
    gaps.zeroFilled = 8;
    gaps.items[0] = Item(2, RecoverStatus::RecoveredWithGaps, 100, Result::Ok(), 8);
    RecoverReport partial = clean;
    partial.items[0] = Item(2, RecoverStatus::RecoveredPartial);
    RecoverReport mayBeShort = clean;
    mayBeShort.items[1] = Item(3, RecoverStatus::RecoveredMayBeShort, 200);
    const Case cases[] = {
        {"clean", clean, ui::IconId::CheckCircle, ui::ColorId::Success, "files.result.title", false, true, false},
        {"stopped", stopped, ui::IconId::WarningTriangle, ui::ColorId::Warning, "files.result.title_stopped", false,
         true, true},
        {"everything skipped", skipped, ui::IconId::ErrorCircle, ui::ColorId::Danger, "files.result.title", false,
         false, true},
        {"refused", refused, ui::IconId::ErrorCircle, ui::ColorId::Danger, "files.result.title_failed", true, false,
         true},
        {"bad sectors", gaps, ui::IconId::WarningTriangle, ui::ColorId::Warning, "files.result.title", false, true,
         true},
        {"not whole", partial, ui::IconId::WarningTriangle, ui::ColorId::Warning, "files.result.title", false, true,
         true},
        {"may be short", mayBeShort, ui::IconId::WarningTriangle, ui::ColorId::Warning, "files.result.title", false,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Panel p;
        p.panel->Fill(c.report, nullptr, L"/target");
        p.host.window.core.Layout();
        EXPECT_EQ(p.panel->Glyph()->Icon(), c.icon);
        EXPECT_EQ(p.panel->Glyph()->Color(), c.color);
        EXPECT_EQ(Text(p.panel->Title()), app::Tr(c.title));
        EXPECT_EQ(p.panel->ErrorLabel()->visible, c.error);
        if (c.error) {
            EXPECT_EQ(Text(p.panel->ErrorLabel()), app::Tr(engine::ErrorKey(c.report.result.code)));
        }
        EXPECT_EQ(p.panel->OpenTargetButton()->visible, c.openTarget);
        EXPECT_EQ(p.panel->Tree()->visible, c.tree);
        EXPECT_EQ(p.panel->GroupsBox()->visible, c.tree);
        EXPECT_EQ(Text(p.panel->RecoveredLabel()),
                  app::TrFormat("files.result.recovered",
                                {app::FormatCount(c.report.recovered), app::FormatSize(c.report.bytesWritten)}));
        const std::wstring counts = Text(p.panel->CountsLabel());
        EXPECT_EQ(counts.find(L'\n') != std::wstring::npos, c.report.zeroFilled > 0);
    }
}

TEST(RecoverResultPanelTest, GroupsComeFailedFirstByReasonAndListAtMost5000Rows) {
    std::vector<RecoverItem> items = {
        Item(2, RecoverStatus::Failed, 10, Result::Error(ErrorCode::out_of_space)),
        Item(3, RecoverStatus::Cancelled, 0, Result::Cancelled()),
        Item(4, RecoverStatus::Failed, 10, Result::Error(ErrorCode::write_error, 5)),
        Item(5, RecoverStatus::RecoveredWithGaps, 30, Result::Error(ErrorCode::write_error, 5), 3),
        Item(6, RecoverStatus::Skipped, 0),
        Item(7, RecoverStatus::Recovered),
        Item(8, RecoverStatus::RecoveredMayBeShort, 50),
        Item(9, RecoverStatus::RecoveredPartial, 40, Result::Ok(), 2),
    };
    // Failed by reason, then not whole, with unreadable sectors, perhaps short, skipped, stopped.
    const std::vector<ResultGroup> groups = GroupByOutcome(items);
    ASSERT_EQ(groups.size(), 7u);
    EXPECT_EQ(groups[0].reason, static_cast<std::uint8_t>(ErrorCode::write_error));
    EXPECT_EQ(groups[1].reason, static_cast<std::uint8_t>(ErrorCode::out_of_space));
    EXPECT_EQ(groups[2].outcome, 5);
    EXPECT_EQ(groups[3].outcome, 1);
    EXPECT_EQ(groups[4].outcome, 6);
    EXPECT_EQ(groups[5].outcome, 2);
    EXPECT_EQ(groups[6].outcome, 4);
    EXPECT_EQ(ResultGroupTitle(groups[0]),
              app::TrFormat("files.result.group.failed", {app::Tr("engine.err.write_error")}));
    EXPECT_EQ(ResultGroupTitle(groups[2]), app::Tr("files.result.group.partial"));
    EXPECT_EQ(ResultGroupTitle(groups[4]), app::Tr("files.result.group.may_be_short"));

    ResultSource source;
    source.Build(items, nullptr, L"/target");
    // An item with both bad sectors and an error code shows the bad sectors; an error alone its code.
    EXPECT_EQ(source.CellText((4ull << 32) | 1, 1), app::TrFormat("files.result.item_bad_sectors", {L"3"}));
    // A file written not whole counts its unreadable sectors as the others do.
    EXPECT_EQ(source.CellText((3ull << 32) | 1, 1), app::TrFormat("files.result.item_bad_sectors", {L"2"}));
    EXPECT_EQ(source.CellText((1ull << 32) | 1, 1), app::TrFormat("files.result.error_code", {L"5"}));

    std::vector<RecoverItem> many;
    for (std::uint32_t i = 0; i < 6000; ++i) many.push_back(Item(i + 2, RecoverStatus::Failed, 7, Result::Error(ErrorCode::not_found)));
    source.Build(many, nullptr, L"/target");
    EXPECT_EQ(source.ChildCount(1ull << 32), 5000u);
    EXPECT_EQ(source.CellText(1ull << 32, 1), app::FormatCount(6000));
    EXPECT_EQ(source.CellText(1ull << 32, 2), app::FormatSize(6000 * 7));

    // A single group opens by itself; two or more start closed.
    Panel one;
    one.panel->Fill(RecoverReport{0, 1, 0, 0, 0, {}, {items[0]}}, nullptr, L"/t");
    EXPECT_EQ(one.panel->Tree()->Model().RowCount(), 2);
    Panel two;
    two.panel->Fill(RecoverReport{0, 2, 0, 0, 0, {}, {items[0], items[2]}}, nullptr, L"/t");
    EXPECT_EQ(two.panel->Tree()->Model().RowCount(), 2);
}

// Catalogue paths of files not written are names off the scanned disk: shown, never opened.
TEST(RecoverResultPanelTest, OnlyFilesWrittenInsideTheTargetOpen) {
    test::ScratchDir scratch;
    const std::filesystem::path target = scratch.path() / "target";
    std::filesystem::create_directories(target / "Pictures");
    scratch.WriteFile("target/Pictures/a.jpg", {1, 2, 3});
    const std::wstring written = scratch.Wide(L"target/Pictures/a.jpg");
    int shellCalls = 0;
    platform::SetLauncher([&](const platform::LaunchRequest&) {
        ++shellCalls;
        return 0;
    });
    platform::SetShellRecorder([&](std::string_view, std::wstring_view) {
        ++shellCalls;
        return true;
    });

    test::files::MemoryIndex m;
    const std::uint32_t folder = m.AddFolder(L"..");
    const std::uint32_t lost = m.AddFile(L"Windows", test::files::PatternBytes(10, 1), folder);
    RecoverReport report;
    report.recovered = 1;
    report.failed = 2;
    report.items = {
        Item(lost, RecoverStatus::RecoveredWithGaps, 3, Result::Ok(), 1, written),
        Item(lost, RecoverStatus::Failed, 0, Result::Error(ErrorCode::write_error)),
        Item(lost, RecoverStatus::RecoveredWithGaps, 3, Result::Ok(), 1, scratch.Wide(L"target/../elsewhere")),
    };
    Panel p;
    p.panel->Fill(report, m.index, scratch.Wide(L"target"));
    const ResultSource& source = p.panel->Source();
    ASSERT_EQ(source.Groups().size(), 2u);
    const std::uint64_t failedRow = (1ull << 32) | 1;
    const std::uint64_t writtenRow = (2ull << 32) | 1;
    const std::uint64_t escapingRow = (2ull << 32) | 2;
    EXPECT_EQ(source.RowOf(failedRow)->path, m.index->PathOf(lost));  // relative to nothing
    EXPECT_FALSE(source.RowOf(failedRow)->openable);
    EXPECT_TRUE(source.RowOf(writtenRow)->openable);
    EXPECT_FALSE(source.RowOf(escapingRow)->openable);

    EXPECT_FALSE(p.panel->OpenRow(failedRow));
    EXPECT_FALSE(p.panel->OpenRow(escapingRow));
    EXPECT_FALSE(p.panel->OpenRow(1ull << 32));  // a group
    EXPECT_EQ(shellCalls, 0);
    EXPECT_TRUE(p.panel->OpenRow(writtenRow));
    EXPECT_GT(shellCalls, 0);
    std::filesystem::remove(target / "Pictures" / "a.jpg");
    shellCalls = 0;
    EXPECT_FALSE(p.panel->OpenRow(writtenRow));  // gone: nothing happens
    EXPECT_EQ(shellCalls, 0);

    struct PathCase {
        std::wstring path;
        std::wstring folder;
        bool inside;
    };
    const PathCase paths[] = {
        {L"C:\\Out\\a.jpg", L"C:\\Out", true},     {L"C:\\Out\\a.jpg", L"C:\\Out\\", true},
        {L"C:\\Outer\\a.jpg", L"C:\\Out", false},  {L"Out\\a.jpg", L"Out", false},
        {L"C:\\Out\\..\\x", L"C:\\Out", false},    {L"C:\\Out", L"C:\\Out", false},
        {L"\\\\srv\\share\\o\\f", L"\\\\srv\\share\\o", true}, {L"a.jpg", L"", false},
        {L"E:\\a.jpg", L"E:\\", true},         {L"E:\\", L"E:\\", false},
    };
    for (const PathCase& c : paths) {
        EXPECT_EQ(PathInsideFolder(c.path, c.folder), c.inside) << std::string(c.path.begin(), c.path.end());
    }
    platform::SetLauncher(nullptr);
    platform::SetShellRecorder(nullptr);
}

TEST(RecoverResultPanelTest, ALanguageChangeKeepsTheOpenGroupsAndTheDoneCallbackFires) {
    Panel p;
    RecoverReport report;
    report.failed = 1;
    report.skipped = 1;
    report.items = {Item(2, RecoverStatus::Failed, 5, Result::Error(ErrorCode::not_found)),
                    Item(3, RecoverStatus::Skipped, 0)};
    p.panel->Fill(report, nullptr, L"/t");
    p.panel->Tree()->Model().SetExpanded(2ull << 32, true);
    ASSERT_TRUE(app::SetLanguage(L"de"));
    p.panel->OnLanguageChanged();
    EXPECT_TRUE(p.panel->Tree()->Model().IsExpanded(2ull << 32));
    EXPECT_FALSE(p.panel->Tree()->Model().IsExpanded(1ull << 32));
    EXPECT_EQ(Text(p.panel->Title()), app::Tr("files.result.title"));
    EXPECT_EQ(p.panel->Source().CellText(2ull << 32, 0), app::Tr("files.result.group.skipped"));
    ASSERT_TRUE(app::SetLanguage(L"en"));
    int done = 0;
    p.panel->onDone = [&] { ++done; };
    p.host.ClickOn(p.panel->DoneButton());
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace velmora::pages::files
