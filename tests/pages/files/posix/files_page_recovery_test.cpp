// The recovery half wired into the files page: a selected picture reaches the preview pane, the
// formats button opens the chooser in its slot and keeps the page's choice, and Recover sizes the
// ticked entries, asks for a target, writes them and shows the result panel, whose Done takes the
// page back to its list. Over the scan disk, with the page's own worker pool and the dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <filesystem>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "engine/safety/target_check.h"
#include "pages/files/files_page.h"
#include "pages/files/format_chooser.h"
#include "pages/files/recover_result_panel.h"
#include "pages/recover_dialog.h"
#include "platform/unicode/utf.h"
#include "pages/files/recovery_test_support.h"
#include "pages/files/scan_test_support.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"
#include "support/scratch_mounts.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"

namespace velmora::pages::files {
namespace files_page_recovery_test {

bool PumpUntil(const std::function<bool()>& done, int limitMs = 600000) {
    return test::PumpUi(done, limitMs);
}

template <class T>
T* LastChildOf(ui::Widget* parent) {
    return parent->children.empty() ? nullptr : dynamic_cast<T*>(parent->children.back().get());
}

class FilesPageRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        std::filesystem::create_directories(scratch.path() / "sessions");
        MakePage();
    }
    // The page in a root as the shell's (dialogs cover the page), with its services changed as
    // `change` says; a page made before goes with its root.
    void MakePage(const std::function<void(FilesPageServices&)>& change = {}) {
        auto root = std::make_unique<test::OverlayRoot>();
        FilesPageServices services;
        services.runner = &pool;
        services.sessionsFolder = scratch.Wide(L"sessions");
        if (change) change(services);
        page = ui::Add<FilesPage>(root.get(), std::move(services));
        window.SetRoot(std::move(root));
        window.core.Layout();
    }
    void TearDown() override {
        if (page != nullptr) {
            page->Shutdown();
            PumpUntil([this] { return !page->IsBusy(); });
        }
        window.SetRoot(std::unique_ptr<ui::Widget>());
        PumpUntil([] { return false; }, 30);
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
    }
    // An image of zeros, opened as a source: a device for entries held in memory.
    std::shared_ptr<engine::io::BlockDevice> BlankImage() {
        const std::filesystem::path path = scratch.path() / "blank.img";
        std::ofstream(path).close();
        std::filesystem::resize_file(path, 4u << 20);
        return engine::io::OpenPath(platform::Utf8ToWide(path.string())).device;
    }
    void Click(const ui::Widget* w) {
        window.core.Layout();
        ASSERT_TRUE(w->visible && w->IsEnabledInTree());
        window.Click({w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2});
    }

    app::TaskRunner pool{2};
    test::FixedTextEngine text;
    test::TestWindow window{{1200, 820}};
    test::ScratchDir scratch;
    FilesPage* page = nullptr;
};

TEST_F(FilesPageRecoveryTest, PreviewRecoverAndTheResultPanel) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const test::files::ScanRun& run = test::files::SharedScan(ScanMode::Quick);
    page->source = run.scan->Device();
    page->InstallScan(run.index, run.scan);
    page->UpdateToolbar();
    page->RefreshList(true);

    // The preview follows the selection: a live picture of the first file system.
    std::uint32_t picture = FilesPage::kNoEntry;
    for (std::uint32_t e = 2; e < run.index->EntryCount(); ++e) {
        if (run.index->Entry(e).name == L"p2-keep1.jpg") picture = e;
    }
    ASSERT_NE(picture, FilesPage::kNoEntry);
    page->SelectEntry(picture);
    ASSERT_TRUE(PumpUntil([this] { return page->previewPane->NameLabel()->Text().Resolve() == L"p2-keep1.jpg"; }));
    EXPECT_EQ(page->previewPane->Mode(), ui::PreviewMode::Image);
    EXPECT_TRUE(page->previewNote.empty());

    // Everything ticked, Recover: the target dialog opens once the selection is sized.
    page->SelectAll(true);
    Click(page->recoverButton);
    EXPECT_FALSE(page->recoverButton->enabled);  // one click, one dialog
    RecoverDialog* dialog = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (dialog = LastChildOf<RecoverDialog>(window.core.Root())) != nullptr; }));
    std::filesystem::create_directories(scratch.path() / "target");
    test::TmpfsMount tmpfs(scratch.path() / "target", "128m");
    if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    dialog->SetTarget(scratch.Wide(L"target"));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Level() == 2; }));
    Click(dialog->StartButton());
    EXPECT_EQ(page->state, PageState::Recovering);
    ASSERT_TRUE(PumpUntil([this] { return page->state == PageState::RecoveryFinished; }));

    auto* panel = dynamic_cast<RecoverResultPanel*>(page->resultSlot->children.front().get());
    ASSERT_NE(panel, nullptr);
    window.core.Layout();
    EXPECT_TRUE(panel->visible && page->resultSlot->visible);
    EXPECT_FALSE(page->split->visible);
    EXPECT_TRUE(panel->Report().result.ok());
    EXPECT_EQ(panel->Report().recovered, page->tree.CheckedFileCount());
    std::multiset<std::string> written;
    for (const auto& item : panel->Report().items) {
        if (item.outputPath.empty()) continue;
        std::ifstream in(std::filesystem::path(item.outputPath), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        written.insert(test::files::Sha256Hex(bytes.data(), bytes.size()));
    }
    for (const auto& [volume, live] : disk->icat) {
        for (const test::files::LiveFile& file : live) {
            EXPECT_GT(written.count(file.sha256), 0u) << "partition " << volume << ": " << file.path;
        }
    }
    Click(panel->DoneButton());
    EXPECT_EQ(page->state, PageState::Idle);
    EXPECT_TRUE(page->split->visible);
}

// One job at a time: a scan asked for while a recovery is being sized (Recover, then "Scan again"
// before the dialog shows) does not start, and the recovery then runs over the catalogue it was
// asked for. The scan's stop and its end stay with the scan.
TEST_F(FilesPageRecoveryTest, NoScanStartsWhileARecoveryIsUnderWay) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const test::files::ScanRun& run = test::files::SharedScan(ScanMode::Quick);
    page->source = run.scan->Device();
    page->InstallScan(run.index, run.scan);
    page->UpdateToolbar();
    page->RefreshList(true);
    page->SelectAll(true);
    const std::uint64_t ticked = page->tree.CheckedFileCount();
    ASSERT_GT(ticked, 0u);

    // Both workers busy: the sizing waits in the pool's queue, as it does behind a slow disk.
    test::files::WorkerHold workers(pool, 2);
    Click(page->recoverButton);
    window.core.Layout();
    EXPECT_FALSE(page->startButton->enabled) << "Scan again is offered while the recovery is sized";
    if (page->startButton->enabled) Click(page->startButton);
    page->StartScan();  // the other ways in: the notice's deep scan, the partitions page's hand-over
    page->ResumeSession();
    EXPECT_EQ(page->state, PageState::Idle);
    EXPECT_EQ(page->scan, run.scan);
    EXPECT_EQ(page->index, run.index);
    workers.Release();

    RecoverDialog* dialog = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (dialog = LastChildOf<RecoverDialog>(window.core.Root())) != nullptr; }));
    std::filesystem::create_directories(scratch.path() / "target");
    test::TmpfsMount tmpfs(scratch.path() / "target", "128m");
    if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    dialog->SetTarget(scratch.Wide(L"target"));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Level() == 2; }));
    Click(dialog->StartButton());
    EXPECT_EQ(page->state, PageState::Recovering);
    EXPECT_FALSE(page->startButton->visible && page->startButton->enabled);
    page->StartScan();
    EXPECT_EQ(page->state, PageState::Recovering);
    ASSERT_TRUE(PumpUntil([this] { return page->state == PageState::RecoveryFinished; }));
    auto* panel = dynamic_cast<RecoverResultPanel*>(page->resultSlot->children.front().get());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->Report().result.ok());
    EXPECT_EQ(panel->Report().recovered, ticked);
    Click(panel->DoneButton());

    // Once the recovery is over a scan starts again.
    window.core.Layout();
    Click(page->startButton);
    EXPECT_EQ(page->state, PageState::Scanning);
    page->StopJob();
    ASSERT_TRUE(PumpUntil([this] { return !page->IsBusy(); }));
}

// Ticks changed while the selection is sized: the dialog offers what the selection text says,
// and the run writes exactly that.
TEST_F(FilesPageRecoveryTest, TicksChangedWhileSizingAreWhatIsRecovered) {
    const auto image = BlankImage();
    ASSERT_TRUE(image);
    test::files::MemoryIndex found;
    const std::uint32_t first = found.AddFile(L"first.txt", test::files::PatternBytes(100, 1));
    const std::uint32_t second = found.AddFile(L"second.txt", test::files::PatternBytes(200, 2));
    found.AddFile(L"third.txt", test::files::PatternBytes(400, 3));
    page->source = image;
    page->InstallScan(found.index, nullptr);
    page->RefreshList(true);
    page->UpdateToolbar();
    page->tree.SetChecked(EntryNode(first), true);
    page->UpdateSelectionSummary();

    test::files::WorkerHold workers(pool, 2);
    Click(page->recoverButton);
    page->tree.SetChecked(EntryNode(second), true);  // ticked before the dialog shows
    page->UpdateSelectionSummary();
    EXPECT_EQ(page->selectionSummary->Text().Resolve(),
              app::TrFormat("files.selected", {app::FormatCount(2), app::FormatSize(300)}));
    workers.Release();

    RecoverDialog* dialog = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (dialog = LastChildOf<RecoverDialog>(window.core.Root())) != nullptr; }));
    EXPECT_EQ(dialog->SpaceLine()->TextLabel()->Text().Resolve(),
              app::TrFormat("shell.recover.space.needed", {app::FormatSize(300)}))
        << "the dialog offers the selection as it was at the click";
    std::filesystem::create_directories(scratch.path() / "target");
    test::TmpfsMount tmpfs(scratch.path() / "target", "16m");
    if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    dialog->SetTarget(scratch.Wide(L"target"));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Level() == 2; }));
    Click(dialog->StartButton());
    ASSERT_TRUE(PumpUntil([this] { return page->state == PageState::RecoveryFinished; }));
    auto* panel = dynamic_cast<RecoverResultPanel*>(page->resultSlot->children.front().get());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->Report().recovered, 2u);
    std::set<std::uint32_t> written;
    for (const auto& item : panel->Report().items) written.insert(item.entry);
    EXPECT_EQ(written, (std::set<std::uint32_t>{first, second}));
}

// Where the files too large for the free space are left out and the other files hold no byte
// (some empty, some that do not open), the dialog says that with each count in its place, not that
// every file is too large. The target's room is the page's own stand-in: a megabyte free.
TEST_F(FilesPageRecoveryTest, NothingToWriteSaysWhatTheOtherFilesAre) {
    constexpr std::uint64_t kFree = 1u << 20;
    MakePage([](FilesPageServices& services) {
        services.checkRecoverTarget = [](const engine::io::SourceInfo&, const std::wstring&) {
            return engine::safety::TargetCheckResult{engine::safety::TargetCode::kOk, 0};
        };
        services.recoverFreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
            bytes = kFree;
            return true;
        };
    });
    const auto image = BlankImage();
    ASSERT_TRUE(image);
    test::files::MemoryIndex found;
    found.AddZeros(L"huge.vhd", 64u << 20);
    found.AddZeros(L"huger.vhd", 96u << 20);
    for (const wchar_t* name : {L"empty.txt", L"empty.log", L"empty.ini"}) found.AddFile(name, {});
    found.AddFile(L"gone.doc", test::files::PatternBytes(10, 4), engine::index::kRootEntry, 0, {}, false);
    page->source = image;
    page->InstallScan(found.index, nullptr);
    page->RefreshList(true);
    page->UpdateToolbar();
    page->SelectAll(true);
    Click(page->recoverButton);
    RecoverDialog* dialog = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (dialog = LastChildOf<RecoverDialog>(window.core.Root())) != nullptr; }));
    std::filesystem::create_directories(scratch.path() / "target");
    dialog->SetTarget(scratch.Wide(L"target"));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Level() == 3; }));
    // Two too large, three empty, one that cannot be opened.
    EXPECT_EQ(dialog->SpaceLine()->TextLabel()->Text().Resolve(),
              app::TrFormat("shell.recover.space.none_fits_rest",
                            {app::FormatSize(kFree), app::FormatCount(2), app::FormatCount(3), app::FormatCount(1)}));
    EXPECT_FALSE(dialog->StartButton()->enabled);
    Click(dialog->CancelButton());
}

TEST_F(FilesPageRecoveryTest, TheFormatsButtonOpensTheChooserAndKeepsTheChoice) {
    page->modeSwitch->SetSelected(1);  // deep
    page->UpdateToolbar();
    Click(page->formatsButton);
    ASSERT_TRUE(page->formatSlot->visible);
    auto* chooser = dynamic_cast<FormatChooser*>(page->formatSlot->children.front().get());
    ASSERT_NE(chooser, nullptr);
    Click(chooser->SelectNoneButton());
    EXPECT_TRUE(page->formatChoice.chosenNone);
    EXPECT_EQ(page->formatChoice.summary, chooser->Summary()->Text().Resolve());
    Click(chooser->DefaultsButton());
    EXPECT_FALSE(page->formatChoice.chosenNone);
    EXPECT_TRUE(page->formatChoice.ids.empty());
    EXPECT_TRUE(app::GetSettings().deepScanFormats.empty());
    Click(chooser->DoneButton());
    EXPECT_FALSE(page->formatSlot->visible);
}

}  // namespace files_page_recovery_test
}  // namespace velmora::pages::files
