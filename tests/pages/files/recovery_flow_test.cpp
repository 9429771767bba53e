// The recovery flow: sizing a selection, the dialog step, a run with its progress and report,
// a refused target, a stop, and that every file selected comes back with an outcome.
#include "pages/files/recovery_flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "pages/files/recover_result_panel.h"
#include "platform/unicode/utf.h"
#include "recovery_flow_rig.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::recover::RecoverOptions;
using engine::recover::RecoverReport;
using engine::recover::RecoverStatus;
using test::files::EntriesOf;
using test::files::Hooks;
using test::files::ManualScheduler;
using test::files::MemoryIndex;
using test::files::Outcomes;
using test::files::PatternBytes;
using test::files::Tree;
namespace Code = engine::safety::TargetCode;

TEST(RecoveryFlowTest, SizingExpandsFoldersAndSaturates) {
    Tree t;
    const SelectionSize size = SizeSelection(*t.m.index, {t.folder, t.files[3]});
    EXPECT_EQ(size.files.size(), 4u);
    EXPECT_EQ(size.bytes, 1000u + 1500 + 2000 + 700);
    MemoryIndex corrupt;
    const std::uint32_t a = corrupt.AddFile(L"a", {}, engine::index::kRootEntry, 0, {}, false, UINT64_MAX - 5);
    const std::uint32_t b = corrupt.AddFile(L"b", {}, engine::index::kRootEntry, 0, {}, false, 1000);
    EXPECT_EQ(SizeSelection(*corrupt.index, {a, b}).bytes, UINT64_MAX);
}

TEST(RecoveryFlowTest, OneClickOneDialogAndCancelChangesNothing) {
    test::DialogHost host;
    Tree t;
    ManualScheduler scheduler;
    Outcomes o;
    RecoveryFlow flow(o.Callbacks(), Hooks(Code::kOk), scheduler.Make());
    const auto window = [&host]() -> ui::WidgetHost* { return &host.window.core; };
    ASSERT_TRUE(flow.Request(window, t.m.index, {t.folder}, {}, L""));
    EXPECT_FALSE(flow.Request(window, t.m.index, {t.folder}, {}, L""));  // the second click
    EXPECT_EQ(scheduler.work.size(), 1u);
    scheduler.RunAll();
    EXPECT_EQ(o.sized, 1);
    EXPECT_EQ(o.bytes, 4500u);
    EXPECT_EQ(flow.CurrentStep(), RecoveryFlow::Step::Asking);
    auto* dialog = dynamic_cast<RecoverDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    host.ClickOn(dialog->CancelButton());
    EXPECT_EQ(o.cancelled, 1);
    EXPECT_EQ(o.started, 0);
    EXPECT_FALSE(flow.Busy());
    EXPECT_FALSE(flow.Request(window, t.m.index, {}, {}, L""));  // nothing ticked
    EXPECT_FALSE(flow.Request(window, nullptr, {t.folder}, {}, L""));
}

TEST(RecoveryFlowTest, StartInTheDialogWritesEveryFileAndReportsIt) {
    test::DialogHost host;
    test::ScratchDir scratch;
    Tree t;
    ManualScheduler scheduler;
    Outcomes o;
    RecoveryFlow flow(o.Callbacks(), Hooks(Code::kOk), scheduler.Make());
    ASSERT_TRUE(flow.Request([&host]() -> ui::WidgetHost* { return &host.window.core; }, t.m.index,
                             {t.folder, t.files[3]}, {}, scratch.Wide()));
    scheduler.RunAll();
    auto* dialog = dynamic_cast<RecoverDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->Level(), 2);
    host.ClickOn(dialog->StartButton());
    EXPECT_EQ(o.started, 1);
    EXPECT_EQ(flow.CurrentStep(), RecoveryFlow::Step::Running);
    EXPECT_EQ(flow.Progress().bytesTotal, 5200u);
    scheduler.RunAll();
    ASSERT_TRUE(o.report);
    EXPECT_FALSE(flow.Busy());
    EXPECT_EQ(o.target, scratch.Wide());
    EXPECT_TRUE(o.report->result.ok());
    EXPECT_EQ(o.report->recovered, 4u);
    EXPECT_EQ(EntriesOf(*o.report), std::set<std::uint32_t>(t.files.begin(), t.files.end()));
    for (const auto& item : o.report->items) {
        SCOPED_TRACE(std::string(item.outputPath.begin(), item.outputPath.end()));
        EXPECT_EQ(item.status, RecoverStatus::Recovered);
        std::ifstream in(std::filesystem::path(item.outputPath), std::ios::binary);
        const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const engine::index::EntryInfo entry = t.m.index->Entry(item.entry);
        EXPECT_EQ(written, *t.m.opener->files.at(entry.key).bytes);
    }
    EXPECT_FALSE(o.progress.empty());
}

// Nothing found may go missing from the report: a refused target, a stop and a writer that ends
// early all name every file of the selection.
TEST(RecoveryFlowTest, EveryFileSelectedComesBackWithAnOutcome) {
    struct Case {
        const char* what;
        std::uint8_t targetCode;
        bool stop;
        ErrorCode result;
        RecoverStatus status;
        std::uint32_t failed;
    };
    const Case cases[] = {
        {"target on the source disk", Code::kSameDisk, false, ErrorCode::target_on_source, RecoverStatus::Failed, 4},
        {"target inside the source volume", Code::kInsideSource, false, ErrorCode::target_on_source,
         RecoverStatus::Failed, 4},
        {"stopped before the first file", Code::kOk, true, ErrorCode::cancelled, RecoverStatus::Cancelled, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir scratch;
        Tree t;
        ManualScheduler scheduler;
        Outcomes o;
        RecoveryFlow flow(o.Callbacks(), Hooks(c.targetCode), scheduler.Make());
        RecoverOptions options;
        options.targetFolder = scratch.Wide();
        ASSERT_TRUE(flow.Start(options, t.m.index, {t.folder, t.files[3]}, {}, 4500));
        EXPECT_FALSE(flow.Start(options, t.m.index, {t.folder}, {}, 0));  // one run at a time
        if (c.stop) flow.Stop();
        scheduler.RunAll();
        ASSERT_TRUE(o.report);
        EXPECT_EQ(o.report->result.code, c.result);
        EXPECT_EQ(o.report->failed, c.failed);
        EXPECT_EQ(o.report->recovered, 0u);
        EXPECT_EQ(EntriesOf(*o.report), std::set<std::uint32_t>(t.files.begin(), t.files.end()));
        for (const auto& item : o.report->items) {
            EXPECT_EQ(item.status, c.status);
            if (c.status == RecoverStatus::Failed) {
                EXPECT_EQ(item.result.code, c.result);
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));  // nothing written
    }

    // A selected entry past the index's end is reported as not found.
    Tree t;
    RecoverReport report;
    CompleteReport(*t.m.index, {t.files[3], 9999}, report);
    ASSERT_EQ(report.items.size(), 2u);
    EXPECT_EQ(report.failed, 2u);
    EXPECT_EQ(report.items[0].result.code, ErrorCode::not_found);
    EXPECT_EQ(report.items[1].result.code, ErrorCode::internal);  // a run that said ok yet skipped it
}

// The owner refuses a recovery while it runs another job or shows another catalogue: before the
// dialog opens, when Start is pressed in it, and when Start is called directly. A refusal ends the
// request as a cancel and runs nothing.
TEST(RecoveryFlowTest, TheOwnerRefusesARecoveryWhileItIsBusy) {
    test::DialogHost host;
    test::ScratchDir scratch;
    Tree t;
    ManualScheduler scheduler;
    Outcomes o;
    bool ownerIdle = false;
    RecoveryFlow::Callbacks callbacks = o.Callbacks();
    std::vector<const engine::index::FileIndex*> asked;
    callbacks.mayStart = [&](const std::shared_ptr<engine::index::FileIndex>& index) {
        asked.push_back(index.get());
        return ownerIdle;
    };
    RecoveryFlow flow(callbacks, Hooks(Code::kOk), scheduler.Make());
    const auto window = [&host]() -> ui::WidgetHost* { return &host.window.core; };

    // Busy when the sizing ends: no dialog.
    ASSERT_TRUE(flow.Request(window, t.m.index, {t.folder}, {}, scratch.Wide()));
    scheduler.RunAll();
    EXPECT_EQ(o.cancelled, 1);
    EXPECT_EQ(dynamic_cast<RecoverDialog*>(host.Root()->children.back().get()), nullptr);
    EXPECT_FALSE(flow.Busy());

    // Idle when the dialog opens, busy when Start is pressed.
    ownerIdle = true;
    ASSERT_TRUE(flow.Request(window, t.m.index, {t.folder}, {}, scratch.Wide()));
    scheduler.RunAll();
    auto* dialog = dynamic_cast<RecoverDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->Level(), 2);
    ownerIdle = false;
    host.ClickOn(dialog->StartButton());
    EXPECT_EQ(o.started, 0);
    EXPECT_EQ(o.cancelled, 2);
    EXPECT_FALSE(flow.Busy());
    EXPECT_TRUE(scheduler.work.empty()) << "nothing was queued to run";

    RecoverOptions options;
    options.targetFolder = scratch.Wide();
    EXPECT_FALSE(flow.Start(options, t.m.index, {t.files[0]}, {}, 1000));
    EXPECT_EQ(o.started, 0);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    for (const engine::index::FileIndex* index : asked) EXPECT_EQ(index, t.m.index.get());
    EXPECT_EQ(asked.size(), 4u);
}

std::wstring LabelText(const ui::Label* label) { return label->Text().Resolve(); }

// One file larger than all the target's free space keeps none of the others from being written:
// the dialog says that it will be left out and lets the run start, the writer gives it an
// out-of-space outcome of its own, and the result panel lists it as not recovered for lack of
// space beside the files that came through.
TEST(RecoveryFlowTest, AFileTooBigForTheTargetIsLeftOutAndTheOthersAreWritten) {
    constexpr std::uint64_t kImpossible = 163208770613ull;  // 152 GiB, on a volume of far less
    constexpr std::uint64_t kFree = 8ull << 30;
    test::DialogHost host;
    test::ScratchDir scratch;
    Tree t;
    const std::uint32_t tooBig = t.m.AddZeros(L"pagefile.sys", kImpossible);

    ManualScheduler scheduler;
    Outcomes o;
    RecoveryFlow flow(o.Callbacks(), Hooks(Code::kOk, kFree), scheduler.Make());
    ASSERT_TRUE(flow.Request([&host]() -> ui::WidgetHost* { return &host.window.core; }, t.m.index,
                             {t.folder, t.files[3], tooBig}, {}, scratch.Wide()));
    scheduler.RunAll();
    auto* dialog = dynamic_cast<RecoverDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    const std::wstring space = LabelText(dialog->SpaceLine()->TextLabel());
    EXPECT_EQ(dialog->SpaceLine()->Kind(), 4) << platform::WideToUtf8(space);  // a warning, no refusal
    EXPECT_NE(space.find(app::FormatSize(kImpossible)), std::wstring::npos) << platform::WideToUtf8(space);
    EXPECT_NE(space.find(app::FormatSize(kFree)), std::wstring::npos) << platform::WideToUtf8(space);
    ASSERT_EQ(dialog->Level(), 2);
    ASSERT_TRUE(dialog->StartButton()->enabled);
    host.ClickOn(dialog->StartButton());
    ASSERT_EQ(o.started, 1);
    // The progress line counts what the run writes from its first figure on: the file left out
    // is in no total, so the run never reads "100% · 5 KB of 152 GB".
    EXPECT_EQ(flow.Progress().bytesTotal, 5200u);
    scheduler.RunAll();

    ASSERT_TRUE(o.report);
    EXPECT_TRUE(o.report->result.ok());
    EXPECT_EQ(o.report->recovered, 4u);
    EXPECT_EQ(o.report->failed, 1u);
    EXPECT_EQ(o.report->bytesWritten, 5200u);
    ASSERT_FALSE(o.progress.empty());
    for (const RecoveryProgress& p : o.progress) {
        EXPECT_EQ(p.bytesTotal, 5200u) << "written so far: " << p.bytesDone;
        EXPECT_LE(p.bytesDone, p.bytesTotal);
        EXPECT_LE(p.filesDone, 4u);
        EXPECT_LE(p.fraction, 1.0);
    }
    EXPECT_EQ(flow.Progress().bytesTotal, 5200u);
    std::set<std::uint32_t> all(t.files.begin(), t.files.end());
    all.insert(tooBig);
    EXPECT_EQ(EntriesOf(*o.report), all);
    for (const auto& item : o.report->items) {
        if (item.entry == tooBig) {
            EXPECT_EQ(item.status, RecoverStatus::Failed);
            EXPECT_EQ(item.result.code, ErrorCode::out_of_space);
            EXPECT_TRUE(item.outputPath.empty());
        } else {
            EXPECT_EQ(item.status, RecoverStatus::Recovered);
        }
    }
    for (const auto& file : std::filesystem::recursive_directory_iterator(scratch.path())) {
        EXPECT_NE(file.path().filename(), "pagefile.sys");
    }

    // The panel: recovered with a warning, one group of files not written for lack of space.
    test::DialogHost panelHost{ui::SizeF{900, 700}};
    auto* panel = ui::Add<RecoverResultPanel>(panelHost.page, ui::ChildLayout::Flex(1));
    panel->Fill(*o.report, t.m.index, scratch.Wide());
    panelHost.window.core.Layout();
    EXPECT_EQ(LabelText(panel->Title()), app::Tr("files.result.title"));
    EXPECT_EQ(panel->Glyph()->Icon(), ui::IconId::WarningTriangle);
    EXPECT_TRUE(panel->OpenTargetButton()->visible);
    EXPECT_EQ(LabelText(panel->CountsLabel()),
              app::TrFormat("files.result.counts", {app::FormatCount(4), app::FormatCount(1), app::FormatCount(0)}));
    const ResultSource& source = panel->Source();
    ASSERT_EQ(source.Groups().size(), 1u);
    EXPECT_EQ(source.Groups()[0].outcome, static_cast<std::uint8_t>(RecoverStatus::Failed));
    EXPECT_EQ(source.Groups()[0].reason, static_cast<std::uint8_t>(ErrorCode::out_of_space));
    EXPECT_EQ(source.Groups()[0].byteTotal, kImpossible);
    const ResultRow* row = source.RowOf((1ull << 32) | 1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->path, t.m.index->PathOf(tooBig));
    EXPECT_FALSE(row->openable);
    EXPECT_TRUE(panel->Tree()->visible);
    EXPECT_TRUE(panel->GroupsBox()->visible);
    std::vector<std::wstring> groupTexts;
    for (const auto& line : panel->GroupsBox()->children) {
        for (const auto& part : line->children) {
            if (const auto* label = dynamic_cast<const ui::Label*>(part.get())) groupTexts.push_back(LabelText(label));
        }
    }
    const std::vector<std::wstring> expected = {
        app::TrFormat("files.result.group_label", {ResultGroupTitle(source.Groups()[0]), app::FormatCount(1)}),
        app::Tr("files.result.explain.out_of_space")};
    EXPECT_EQ(groupTexts, expected);
}

// A run started with the selection's whole size, as a caller that knows no better would start it:
// the writer's own figure, which leaves out the file that cannot fit, replaces it before a byte is
// written, and the run ends with all of it written.
TEST(RecoveryFlowTest, TheWritersPlannedTotalReplacesTheSizeBeforeTheRun) {
    constexpr std::uint64_t kImpossible = 163208770613ull;
    test::ScratchDir scratch;
    Tree t;
    const std::uint32_t tooBig = t.m.AddZeros(L"pagefile.sys", kImpossible);
    ManualScheduler scheduler;
    Outcomes o;
    RecoveryFlow flow(o.Callbacks(), Hooks(Code::kOk, 8ull << 30), scheduler.Make());
    RecoverOptions options;
    options.targetFolder = scratch.Wide();
    ASSERT_TRUE(flow.Start(options, t.m.index, {t.folder, t.files[3], tooBig}, {}, kImpossible + 5200));
    scheduler.RunAll();
    ASSERT_TRUE(o.report);
    EXPECT_EQ(o.report->bytesWritten, 5200u);
    ASSERT_GE(o.progress.size(), 2u);
    EXPECT_EQ(o.progress.back().bytesTotal, 5200u);
    EXPECT_LE(o.progress.back().bytesDone, 5200u);
    EXPECT_EQ(flow.Progress().bytesTotal, 5200u);
}

TEST(RecoveryFlowTest, NothingArrivesAfterTheFlowIsGone) {
    Tree t;
    ManualScheduler scheduler;
    Outcomes o;
    test::ScratchDir scratch;
    auto flow = std::make_unique<RecoveryFlow>(o.Callbacks(), Hooks(Code::kOk), scheduler.Make());
    RecoverOptions options;
    options.targetFolder = scratch.Wide();
    ASSERT_TRUE(flow->Start(options, t.m.index, {t.files[0]}, {}, 1000));
    flow.reset();  // cancels the run
    scheduler.RunAll();
    EXPECT_FALSE(o.report);
}

}  // namespace
}  // namespace velmora::pages::files
