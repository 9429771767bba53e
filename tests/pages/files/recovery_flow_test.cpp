// The recovery flow: sizing a selection, the dialog step, a run with its progress and report,
// a refused target, a stop, and that every file selected comes back with an outcome.
#include "pages/files/recovery_flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "core/language_manager.h"
#include "recovery_flow_rig.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "ui/widgets/button.h"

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
