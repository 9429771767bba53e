// The files page while a recovery is being sized or asked for, driven as a user drives it: what
// would start another job is refused without changing anything and is shown disabled (Resume, the
// notices' actions), a scan the partitions page asks for meanwhile is kept and run once the
// recovery request ends, and what the selection text counts is what the recovery sizes. The pool's
// workers are held so that the sizing waits, as it does behind a slow disk. And a scan the
// partitions page asks for while a scan runs, beside that page as in the program: it ends with the
// scan it waits for, and never starts later over results the user made since.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/engine_result.h"
#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "core/protected_files.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "engine/io/slice_device.h"
#include "engine/safety/backup_file.h"
#include "engine/safety/target_access.h"
#include "engine/safety/target_check.h"
#include "engine/safety/write_gate.h"
#include "engine/safety/write_plan.h"
#include "pages/files/files_page.h"
#include "pages/files/recover_result_panel.h"
#include "pages/files/recovery_test_support.h"
#include "pages/files/scan_test_support.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/partitions/partitions_page.h"
#include "pages/recover_dialog.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/unicode/utf.h"
#include "shell/main_window_logic.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/button.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"

namespace velmora::pages::files {
namespace files_page_requests_test {

bool Pump(const std::function<bool()>& done, int limitMs = 600000) { return test::PumpUi(done, limitMs); }

template <class T>
T* LastChildOf(ui::Widget* parent) {
    return parent->children.empty() ? nullptr : dynamic_cast<T*>(parent->children.back().get());
}

std::shared_ptr<engine::io::BlockDevice> ImageOf(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return engine::io::OpenPath(platform::Utf8ToWide(path.string())).device;
}

class FilesPageRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        PendingFilesScan().reset();
        auto root = std::make_unique<test::OverlayRoot>();  // as the shell's root: dialogs cover the page
        FilesPageServices services;
        services.runner = &pool;
        services.sessionsFolder = scratch.Wide(L"sessions");
        std::filesystem::create_directories(scratch.path() / "sessions");
        // The sessions folder lies beside the images scanned, where the engine's check clears it,
        // unless a test has it refused.
        services.checkSessionPlace = [this](const engine::io::SourceInfo& source, const std::wstring& folder) {
            if (refuseSessions) return engine::safety::TargetCheckResult{engine::safety::TargetCode::kSameDisk, 0};
            return engine::safety::CheckTarget(source, folder);
        };
        // Recovered files go to a folder of the scratch space, beside the images recovered from.
        services.checkRecoverTarget = [](const engine::io::SourceInfo&, const std::wstring&) {
            return engine::safety::TargetCheckResult{engine::safety::TargetCode::kOk, 0};
        };
        services.recoverFreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
            bytes = 1ull << 40;
            return true;
        };
        page = ui::Add<FilesPage>(root.get(), std::move(services));
        window.SetRoot(std::move(root));
        window.core.Layout();
    }
    void TearDown() override {
        ui::SetDialogFactory({});
        held.reset();
        if (page != nullptr) {
            page->Shutdown();
            Pump([this] { return !page->IsBusy(); }, 60000);
        }
        ui::SetNavigateHook({});
        window.SetRoot(std::unique_ptr<ui::Widget>());
        Pump([] { return false; }, 30);
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        PendingFilesScan().reset();
    }
    void Click(const ui::Widget* w) {
        window.core.Layout();
        ASSERT_TRUE(w->visible && w->IsEnabledInTree());
        window.Click({w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2});
    }
    // The page shows `index` of the source `device` (as after a quick scan; with `scanned`, with
    // the scan of the device that found it), everything ticked.
    void ShowFound(const std::shared_ptr<engine::io::BlockDevice>& device,
                   const std::shared_ptr<engine::index::FileIndex>& index, bool scanned = false) {
        app::SourceHub::Get().SetSource(device);
        page->OnShow();
        page->InstallScan(index, scanned ? MakeFileScan(device, index, FileScanOptions{}) : nullptr);
        page->modeSwitch->SetSelected(0);
        page->viewSwitch->SetSelected(0);
        page->SetViewMode(0);
        page->RefreshList(true);
        page->UpdateToolbar();
    }
    // A blank image of 4 MiB of which the page shows one file found, ticked (as ShowFound does);
    // null where the image could not be written.
    std::shared_ptr<engine::io::BlockDevice> ShowOneFileFound(const char* imageName, bool scanned = false) {
        auto image = ImageOf(scratch.path() / imageName, std::vector<std::uint8_t>(4u << 20, 0));
        if (!image) return nullptr;
        test::files::MemoryIndex found;
        found.AddFile(L"a.txt", test::files::PatternBytes(100, 1));
        ShowFound(image, found.index, scanned);
        page->SelectAll(true);
        return image;
    }
    // The one file found on a blank image is being sized for a recovery (its workers held in
    // `held`) when the partitions page asks for a deep scan of the image, or of a partition of it,
    // and shows this page; the device asked for, null when the image could not be written or the
    // recovery did not start.
    std::shared_ptr<engine::io::BlockDevice> AskForAScanWhileARecoveryIsSized(bool ofAPartition = false) {
        auto image = ShowOneFileFound(ofAPartition ? "partitioned.img" : "blank.img", true);
        if (!image) return nullptr;
        held.emplace(pool, 2);
        Click(page->recoverButton);
        if (!page->RecoveryUnderWay()) return nullptr;
        const std::shared_ptr<engine::io::BlockDevice> asked =
            ofAPartition ? engine::io::MakeSlice(image, 1u << 20, 2u << 20, L"Partition 1") : image;
        AskForAScan(asked, 1);
        return asked;
    }
    // What "Recover files" on the partitions page does: the request in the hand-off slot, the
    // device made the current source, this page shown.
    void AskForAScan(const std::shared_ptr<engine::io::BlockDevice>& device, std::uint8_t mode) {
        PendingFilesScan() = FilesScanRequest{device, mode};
        app::SourceHub::Get().SetSource(device);
        page->OnShow();
    }
    // A disk of two partitions, a FAT volume with pictures in the first and no file system in the
    // second, and 8 MiB of empty space after them that only carving reads.
    struct FatDisk {
        std::shared_ptr<engine::io::BlockDevice> device;  // null when the fixture is missing
        std::uint64_t fatStart = 0;
        std::uint64_t fatLength = 0;
        std::uint64_t tailStart = 0;
    };
    FatDisk MakeFatDisk(const char* imageName = "disk.img") {
        const std::vector<std::uint8_t> volume = test::ReadFixture(L"carve/fat.img");
        if (volume.empty()) return {};
        const auto sectors = static_cast<std::uint32_t>(volume.size() / 512);
        constexpr std::uint32_t kFirst = 2048;
        constexpr std::uint32_t kSecond = 4096;  // sectors of the partition that holds no file system
        constexpr std::uint64_t kTail = 8u << 20;
        FatDisk made;
        made.fatStart = kFirst * 512ull;
        made.fatLength = sectors * 512ull;
        made.tailStart = (kFirst + sectors + kSecond) * 512ull;
        std::vector<std::uint8_t> disk =
            test::files::MbrDisk(made.tailStart + kTail, {{0x06, kFirst, sectors}, {0x07, kFirst + sectors, kSecond}});
        std::copy(volume.begin(), volume.end(), disk.begin() + kFirst * 512);
        made.device = ImageOf(scratch.path() / imageName, disk);
        return made;
    }
    // The partitions page beside this one, hidden, as the program places them: its "Recover files"
    // shows this page in its place.
    partitions::PartitionsPage* AddPartitionsPage(partitions::PartitionsPageServices services = {}) {
        services.runner = &pool;
        auto* partitionsPage = ui::Add<partitions::PartitionsPage>(window.core.Root(), std::move(services));
        partitionsPage->SetVisible(false);
        ui::SetNavigateHook([this, partitionsPage](std::string_view id) {
            if (id == "files") ShowInstead(partitionsPage, page);
        });
        return partitionsPage;
    }
    static void ShowInstead(VelPage* from, VelPage* to) {
        from->SetVisible(false);
        from->OnHide();
        to->SetVisible(true);
        to->OnShow();
    }
    // The partitions page shown, its table read, and "Recover files" pressed on the row that starts
    // at `start`: this page is shown again.
    void RecoverFilesOn(partitions::PartitionsPage* partitionsPage, std::uint64_t start) {
        PressOnRow(partitionsPage, start, partitionsPage->recoverButton);
    }
    // The same with "Browse files", which hands the partition over without a scan.
    void BrowseFilesOn(partitions::PartitionsPage* partitionsPage, std::uint64_t start) {
        PressOnRow(partitionsPage, start, partitionsPage->browseButton);
    }
    void PressOnRow(partitions::PartitionsPage* partitionsPage, std::uint64_t start, const ui::Button* button) {
        ShowInstead(page, partitionsPage);
        ASSERT_TRUE(Pump([&] {
            return partitionsPage->model.loaded && partitionsPage->opState == partitions::PartitionsPage::kIdle;
        }));
        std::uint32_t row = 0;
        for (const partitions::TableRow& r : partitionsPage->model.rows) {
            if (r.entry.start == start) row = r.id;
        }
        ASSERT_NE(row, 0u);
        partitionsPage->SelectRow(row);
        Click(button);
        ASSERT_TRUE(page->visible);
    }
    // A full scan of `watched` started and paused where it carves the space after the partitions
    // (`tailRead` holds it there); the paused scan.
    std::shared_ptr<FileScan> PauseAFullScan(const std::shared_ptr<test::files::WatchedDevice>& watched,
                                             test::files::ReadHold& tailRead) {
        app::SourceHub::Get().SetSource(watched);
        page->OnShow();
        EXPECT_EQ(page->source, watched);
        ChooseMode(2);
        tailRead.Arm();
        Click(page->startButton);
        EXPECT_TRUE(Pump([&] { return tailRead.Entered(); }));
        Click(page->pauseButton);
        tailRead.Release();
        EXPECT_TRUE(Pump([this] { return !page->IsBusy(); }));
        EXPECT_EQ(page->state, PageState::Stopped);
        return page->state == PageState::Stopped ? page->scan : nullptr;
    }
    // The message dialogs of the window are shown, the last one's texts kept in `asked`; the one on
    // top, if any.
    void ShowDialogs() {
        ui::SetDialogFactory([this](const ui::DialogSpec& spec, std::function<void(const ui::DialogResult&)> answer) {
            asked = spec;
            return std::make_unique<ui::DialogOverlay>(spec, std::move(answer));
        });
    }
    ui::DialogOverlay* Question() { return dynamic_cast<ui::DialogOverlay*>(window.core.TopLayer()); }
    void ChooseMode(int mode) {
        page->modeSwitch->SetSelected(mode);
        page->UpdateToolbar();
    }
    // Recover pressed on what is ticked, a folder of the scratch space chosen in the dialog and Start
    // pressed (with `holdRun`, the run then waits for the pool's workers, held in `held`); the
    // folder chosen, empty when the dialog did not come.
    std::filesystem::path RecoverTicked(bool holdRun = false) {
        Click(page->recoverButton);
        RecoverDialog* dialog = WaitForDialog();
        if (dialog == nullptr) {
            ADD_FAILURE() << "the recover dialog did not open";
            return {};
        }
        const std::filesystem::path target = scratch.path() / "recovered";
        std::filesystem::create_directories(target);
        dialog->SetTarget(platform::Utf8ToWide(target.string()));
        EXPECT_TRUE(Pump([&] { return dialog->Level() == 2; }));
        if (holdRun) held.emplace(pool, 2);
        Click(dialog->StartButton());
        return target;
    }
    RecoverDialog* WaitForDialog() {
        RecoverDialog* dialog = nullptr;
        Pump([&] { return (dialog = LastChildOf<RecoverDialog>(window.core.Root())) != nullptr; });
        return dialog;
    }

    app::TaskRunner pool{2};
    std::atomic<bool> refuseSessions{false};  // the sessions folder is refused: no scan is kept
    ui::DialogSpec asked;                     // the last message dialog shown (ShowDialogs)
    std::optional<test::files::WorkerHold> held;
    test::FixedTextEngine text;
    test::TestWindow window{{1200, 820}};
    test::ScratchDir scratch;
    FilesPage* page = nullptr;
};

// The partitions page asks for a scan while a recovery is being sized: the request waits in its
// slot, untouched, and runs (in the mode asked for) as soon as the recovery request ends. A scan
// asked for a partition comes with that partition as the current source, a device of its own: the
// page takes it only then, not while the recovery of its files is being asked for.
TEST_F(FilesPageRequestsTest, AScanAskedForDuringARecoveryRunsWhenItEnds) {
    for (const bool ofAPartition : {false, true}) {
        SCOPED_TRACE(ofAPartition ? "a partition of the image" : "the image itself");
        const auto asked = AskForAScanWhileARecoveryIsSized(ofAPartition);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(page->account.Asked().has_value()) << "the request was taken and dropped";
        EXPECT_TRUE(page->account.Asked()->waiting);
        EXPECT_TRUE(page->requestBar->visible) << "the request waits unseen";
        EXPECT_FALSE(PendingFilesScan().has_value());
        EXPECT_EQ(page->state, PageState::Idle);
        EXPECT_EQ(page->modeSwitch->Selected(), 0);
        EXPECT_TRUE(page->HasEntries()) << "the files being recovered left the page";
        ASSERT_TRUE(page->scan);
        EXPECT_EQ(page->source, page->scan->Device()) << "the page took another source under the recovery";
        EXPECT_TRUE(page->RecoveryUnderWay());

        held->Release();
        RecoverDialog* dialog = WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        // Held, so that the scan the request starts cannot come at the same address.
        const std::shared_ptr<FileScan> shown = page->scan;
        Click(dialog->CancelButton());
        EXPECT_FALSE(PendingFilesScan().has_value());
        // Started once its source is known to keep no deep or full scan. A scan of the small image
        // may also have ended by the time the UI queue is looked at again, so the state tells
        // nothing; a scan of its own does.
        ASSERT_TRUE(Pump([this] { return !page->account.Asked(); }));
        ASSERT_TRUE(page->scan && page->scan != shown) << "the asked-for scan did not start";
        EXPECT_FALSE(page->requestBar->visible);
        EXPECT_EQ(page->source, asked);
        ASSERT_TRUE(page->scan);
        EXPECT_EQ(page->scan->Mode(), ScanMode::Deep);
        EXPECT_EQ(page->scan->Device(), asked);
        page->StopJob();
        ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
        held.reset();
    }
}

// The notice of a scan that waits says which scan of which source it is; closed, that scan is
// dropped, as the notice says: the end of the work it waited for starts nothing.
TEST_F(FilesPageRequestsTest, ClosingTheNoticeOfAWaitingScanCancelsIt) {
    ASSERT_TRUE(AskForAScanWhileARecoveryIsSized());
    const std::shared_ptr<FileScan> shown = page->scan;
    ASSERT_TRUE(page->requestBar->visible);
    EXPECT_EQ(page->requestBar->Kind(), ui::InfoKind::Info);
    EXPECT_EQ(page->requestBar->Title().Resolve(), L"A scan is waiting");
    EXPECT_EQ(page->requestBar->Message().Resolve(),
              L"Deep scan of blank.img starts once the work under way on this page has ended. Close this notice if you "
              L"no longer want it.");
    ASSERT_NE(page->requestBar->CloseButton(), nullptr);
    Click(page->requestBar->CloseButton());
    EXPECT_FALSE(page->requestBar->visible);
    EXPECT_FALSE(page->account.Asked().has_value());

    held->Release();
    RecoverDialog* dialog = WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    Click(dialog->CancelButton());
    Pump([] { return false; }, 200);
    EXPECT_EQ(page->state, PageState::Idle) << "the scan whose notice was closed started";
    EXPECT_EQ(page->scan, shown);
    EXPECT_FALSE(page->requestBar->visible);
    EXPECT_FALSE(PendingFilesScan().has_value());
}

// A paused full scan of a disk with one readable and one unreadable partition: while a recovery is
// being sized, Resume, the notice's "Deep scan" and the stopped scan's "Continue scan" are off, and
// pressed anyway they change nothing; once the recovery request ends they are on again.
TEST_F(FilesPageRequestsTest, WhatWouldStartAJobIsOffWhileARecoveryIsSized) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    // The carving of the full scan waits in the space after the partitions, which the file-system
    // import never reads: the scan is paused there.
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    tailRead.Arm();
    app::SourceHub::Get().SetSource(watched);
    page->OnShow();
    page->modeSwitch->SetSelected(2);
    page->UpdateToolbar();

    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return tailRead.Entered(); }));
    page->PauseScan();  // what the pause button does
    tailRead.Release();
    ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
    ASSERT_EQ(page->state, PageState::Stopped);
    ASSERT_TRUE(page->HasEntries());
    ASSERT_TRUE(page->noticeRow->visible) << "the unreadable partition is not named";
    ui::Button* deepAction = page->noticeRow->Notice()->Action();
    EXPECT_TRUE(page->pauseButton->enabled);
    EXPECT_TRUE(deepAction->enabled);

    Click(page->selectAllBox);
    test::files::WorkerHold workers(pool, 2);
    Click(page->recoverButton);
    ASSERT_TRUE(page->RecoveryUnderWay());
    EXPECT_FALSE(page->pauseButton->enabled) << "Resume is offered while a recovery is sized";
    EXPECT_FALSE(deepAction->enabled);
    page->PauseScan();  // Resume, pressed anyway
    deepAction->onClick();
    EXPECT_EQ(page->state, PageState::Stopped);
    EXPECT_EQ(page->modeSwitch->Selected(), 2) << "a refused deep scan switched the mode";
    EXPECT_TRUE(page->noticeRow->visible) << "a refused deep scan hid the notice";

    Click(page->stopButton);  // the paused scan is let go; it can still be continued
    ASSERT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
    ui::Button* continueAction = page->sessionBar->Action();
    ASSERT_NE(continueAction, nullptr);
    EXPECT_FALSE(continueAction->enabled) << "\"Continue scan\" is offered while a recovery is sized";
    continueAction->onClick();
    EXPECT_EQ(page->state, PageState::Idle);

    workers.Release();
    RecoverDialog* dialog = WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    Click(dialog->CancelButton());
    EXPECT_FALSE(page->RecoveryUnderWay());
    EXPECT_TRUE(continueAction->enabled);
    EXPECT_TRUE(deepAction->enabled);
}

// "Recover files" on a partition while a deep scan of its disk runs, then the scan stopped, then
// the user's own deep scan of that partition, files ticked, Recover and Cancel: the request waited
// in sight and ended with the scan it waited for, and the user's deep scan stays on the page and
// in its saved session; no quick scan replaces them later.
TEST_F(FilesPageRequestsTest, ARequestMadeDuringAScanNeverReplacesTheResultsMadeSince) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();

    // 1. A deep scan of the disk, held where it carves the space after the partitions.
    app::SourceHub::Get().SetSource(watched);
    page->OnShow();
    ChooseMode(1);
    tailRead.Arm();
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return tailRead.Entered(); }));

    // 2. On the partitions page, "Recover files" on the FAT partition: the request waits for the
    // scan, and says so.
    ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
    ASSERT_EQ(page->state, PageState::Scanning);
    const std::shared_ptr<engine::io::BlockDevice> partition = app::SourceHub::Get().source;
    ASSERT_TRUE(partition && partition != watched);
    EXPECT_FALSE(PendingFilesScan().has_value());
    ASSERT_TRUE(page->account.Asked().has_value());
    EXPECT_TRUE(page->requestBar->visible) << "the request waits unseen";
    EXPECT_EQ(page->requestBar->Message().Resolve(),
              app::TrFormat("files.request.waiting_message", {app::Tr("files.mode.quick"), partition->Info().displayName}));

    // 3. The scan stopped: the page moves to the partition, and the request ends with the scan
    // it waited for (the partition holds no kept scan: its quick scan runs).
    Click(page->stopButton);
    tailRead.Release();
    ASSERT_TRUE(Pump([&] { return !page->IsBusy() && page->source == partition; }));
    ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
    EXPECT_FALSE(PendingFilesScan().has_value()) << "the request outlived the scan it waited for";
    EXPECT_FALSE(page->requestBar->visible);
    ASSERT_TRUE(page->scan);
    EXPECT_EQ(page->scan->Device(), partition);
    EXPECT_EQ(page->scan->Mode(), ScanMode::Quick);

    // 4. The user's own deep scan of the partition; files ticked, Recover, Cancel.
    ChooseMode(1);
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
    const std::shared_ptr<FileScan> deepScan = page->scan;
    ASSERT_TRUE(deepScan);
    ASSERT_EQ(deepScan->Mode(), ScanMode::Deep);
    ASSERT_TRUE(page->HasEntries());
    const std::string partitionId = partition->Info().id;
    ASSERT_FALSE(partitionId.empty());
    ASSERT_TRUE(page->sessions->Peek(partitionId).has_value());
    ASSERT_EQ(page->sessions->Peek(partitionId)->mode, static_cast<std::uint8_t>(ScanMode::Deep));
    Click(page->selectAllBox);
    Click(page->recoverButton);
    RecoverDialog* dialog = WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    Click(dialog->CancelButton());

    EXPECT_EQ(page->state, PageState::Idle) << "a scan started when the recover dialog was cancelled";
    EXPECT_EQ(page->scan, deepScan) << "the deep scan's results were replaced";
    ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
    const auto saved = page->sessions->Peek(partitionId);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->mode, static_cast<std::uint8_t>(ScanMode::Deep)) << "the deep scan's saved session was overwritten";
    EXPECT_EQ(page->modeSwitch->Selected(), 1);
}

// A deep scan of a partition kept on the page, and later only in its saved session: "Recover
// files" on that partition starts no quick scan over it in either case, and says why; a scan the
// user starts replaces it.
TEST_F(FilesPageRequestsTest, ARequestNeverReplacesAKeptDeepScan) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    app::SourceHub::Get().SetSource(disk.device);
    page->OnShow();
    ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
    ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
    ASSERT_TRUE(page->scan);
    ASSERT_EQ(page->scan->Mode(), ScanMode::Quick);
    ChooseMode(1);
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
    const std::shared_ptr<FileScan> deepScan = page->scan;
    ASSERT_EQ(deepScan->Mode(), ScanMode::Deep);
    const std::string partitionId = deepScan->Device()->Info().id;
    const std::wstring partitionName = deepScan->Device()->Info().displayName;
    const std::wstring refused =
        app::TrFormat("files.request.kept_message", {app::Tr("files.mode.quick"), partitionName, app::Tr("files.mode.deep")});

    // On the page: the partition opened again is the same source, whose deep scan stays.
    ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
    ASSERT_TRUE(Pump([&] { return !page->account.Asked(); }));
    EXPECT_EQ(page->state, PageState::Idle);
    EXPECT_EQ(page->scan, deepScan);
    EXPECT_TRUE(page->requestBar->visible);
    EXPECT_EQ(page->requestBar->Message().Resolve(), refused);

    // Only saved: the whole disk was chosen in between.
    app::SourceHub::Get().SetSource(disk.device);
    EXPECT_FALSE(page->requestBar->visible) << "the note outlived its source";
    ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
    ASSERT_TRUE(Pump([&] { return !page->account.Asked() && page->offer == FilesPage::SessionOffer::Saved; }));
    EXPECT_EQ(page->state, PageState::Idle);
    EXPECT_FALSE(page->scan) << "a scan started over the saved deep scan";
    EXPECT_TRUE(page->requestBar->visible);
    EXPECT_EQ(page->requestBar->Message().Resolve(), refused);
    ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
    EXPECT_EQ(page->sessions->Peek(partitionId)->mode, static_cast<std::uint8_t>(ScanMode::Deep));

    // The user's own quick scan is theirs to start.
    ChooseMode(0);
    Click(page->startButton);
    EXPECT_EQ(page->state, PageState::Scanning);
    EXPECT_FALSE(page->requestBar->visible);
    ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
    EXPECT_EQ(page->sessions->Peek(partitionId)->mode, static_cast<std::uint8_t>(ScanMode::Quick));
}

// "Show results" on the saved quick scan of a disk, and before the load has ended "Recover files" on
// its FAT partition: the request waits in sight for the load, and when the load ends the page takes
// the partition, the source chosen meanwhile, and answers the request with its quick scan, as the
// end of a scan does.
TEST_F(FilesPageRequestsTest, ARequestMadeWhileASessionLoadsIsAnsweredWhenTheLoadEnds) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    // The load opens the partition's file system again, where the test holds it.
    test::files::ReadHold loadRead(watched, disk.fatStart, disk.fatStart + 512);
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    const auto blank = ImageOf(scratch.path() / "blank.img", std::vector<std::uint8_t>(1u << 20, 0));
    ASSERT_TRUE(blank);

    // A quick scan of the disk, kept in its session; another source and back: the page offers it.
    app::SourceHub::Get().SetSource(watched);
    page->OnShow();
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
    app::SourceHub::Get().SetSource(blank);
    app::SourceHub::Get().SetSource(watched);
    ASSERT_TRUE(Pump([&] { return page->offer == FilesPage::SessionOffer::Saved; }));
    // The partitions page reads the disk's table before the load is held.
    ShowInstead(page, partitionsPage);
    ASSERT_TRUE(Pump([&] { return partitionsPage->model.loaded && partitionsPage->opState == partitions::PartitionsPage::kIdle; }));
    ShowInstead(partitionsPage, page);

    loadRead.Arm();
    Click(page->sessionBar->Action());  // "Show results"
    ASSERT_EQ(page->state, PageState::Resuming);
    ASSERT_TRUE(Pump([&] { return loadRead.Entered(); }));
    ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
    const std::shared_ptr<engine::io::BlockDevice> partition = app::SourceHub::Get().source;
    ASSERT_TRUE(partition && partition != watched);
    ASSERT_TRUE(page->account.Asked().has_value());
    EXPECT_TRUE(page->account.Asked()->waiting);
    EXPECT_TRUE(page->requestBar->visible) << "the request waits unseen";
    EXPECT_EQ(page->state, PageState::Resuming);

    loadRead.Release();
    ASSERT_TRUE(Pump([&] { return page->state != PageState::Resuming; }));
    ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
    EXPECT_EQ(page->source, partition) << "the page went on showing the disk while the current source was the partition";
    EXPECT_FALSE(page->requestBar->visible);
    ASSERT_TRUE(page->scan);
    EXPECT_EQ(page->scan->Device(), partition) << "the request was dropped when the load ended";
    EXPECT_EQ(page->scan->Mode(), ScanMode::Quick);
    EXPECT_TRUE(page->HasEntries());
}

// "Recover files" on a partition of a disk whose full scan is paused: the paused scan is not let go
// for it. The request waits in sight, as during a running scan, and the page keeps the paused scan
// and its disk until the user stops it; then the page takes the partition and scans it. Files
// recovered from the paused scan meanwhile leave it paused once their result is closed, the
// request still waiting. The notice closed is the user's word on the whole request, the partition
// handed over with it included: the page stays with the paused scan, also when shown again, and
// Stop then leaves its results on the page as it does with nothing asked.
TEST_F(FilesPageRequestsTest, ARequestMadeDuringAPauseWaitsForTheUsersWord) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    const struct {
        const char* what;
        bool closeNotice;  // then the partitions page shown, and this page again
        bool recover;      // the files found so far recovered, and the result closed
    } cases[] = {
        {"nothing meanwhile", false, false},
        {"the notice closed, another page shown and this one again", true, false},
        {"the files found recovered, the result closed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app::SourceHub::Get().SetSource(watched);
        page->OnShow();
        ASSERT_EQ(page->source, watched);
        ChooseMode(2);
        tailRead.Arm();
        Click(page->startButton);
        ASSERT_TRUE(Pump([&] { return tailRead.Entered(); }));
        Click(page->pauseButton);
        tailRead.Release();
        ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
        ASSERT_EQ(page->state, PageState::Stopped);
        const std::shared_ptr<FileScan> paused = page->scan;

        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        const std::shared_ptr<engine::io::BlockDevice> partition = app::SourceHub::Get().source;
        ASSERT_TRUE(partition && partition != watched);
        Pump([] { return false; }, 100);
        EXPECT_EQ(page->state, PageState::Stopped) << "the paused scan was let go for the request";
        EXPECT_EQ(page->scan, paused);
        EXPECT_EQ(page->source, watched);
        ASSERT_TRUE(page->account.Asked().has_value());
        EXPECT_TRUE(page->account.Asked()->waiting);
        EXPECT_TRUE(page->requestBar->visible) << "the request waits unseen";

        if (c.closeNotice) {
            Click(page->requestBar->CloseButton());
            EXPECT_FALSE(page->requestBar->visible);
            ShowInstead(page, partitionsPage);
            ShowInstead(partitionsPage, page);
            EXPECT_EQ(page->state, PageState::Stopped) << "the paused scan was let go without Stop";
            EXPECT_EQ(page->scan, paused);
            EXPECT_EQ(page->source, watched);
        }
        if (c.recover) {
            Click(page->selectAllBox);
            const std::filesystem::path target = RecoverTicked();
            ASSERT_TRUE(Pump([this] { return page->state == PageState::RecoveryFinished; }));
            EXPECT_FALSE(std::filesystem::is_empty(target)) << "the recovery did not run";
            EXPECT_TRUE(page->requestBar->visible);
            auto* panel = LastChildOf<RecoverResultPanel>(page->resultSlot);
            ASSERT_NE(panel, nullptr);
            Click(panel->DoneButton());
            EXPECT_EQ(page->state, PageState::Stopped) << "the result closed let the paused scan go";
            EXPECT_EQ(page->scan, paused);
            EXPECT_EQ(page->source, watched);
            ASSERT_TRUE(page->account.Asked().has_value()) << "the request went";
            EXPECT_TRUE(page->account.Asked()->waiting);
            EXPECT_TRUE(page->requestBar->visible) << "the request waits unseen";
        }

        Click(page->stopButton);  // the user's word: the paused scan is let go
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        EXPECT_FALSE(page->requestBar->visible);
        if (c.closeNotice) {
            Pump([] { return false; }, 100);
            EXPECT_EQ(page->source, watched) << "the partition whose notice was closed was taken";
            EXPECT_EQ(page->scan, paused);
            EXPECT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
            continue;
        }
        EXPECT_EQ(page->source, partition);
        ASSERT_TRUE(page->scan);
        EXPECT_EQ(page->scan->Device(), partition);
        EXPECT_EQ(page->scan->Mode(), ScanMode::Quick);
    }
}

// "Recover files" on a partition while a full scan of its disk is paused, and the notice of the scan
// asked for closed: that is the user's word on the whole request, so nothing of it moves the page
// later. Stop leaves the stopped scan's results on the page with the offer to continue it, as a Stop
// with nothing asked does (a scan that could not be saved keeps the bar that says so); Resume runs
// the scan to its end, and its results stay.
TEST_F(FilesPageRequestsTest, AClosedNoticeLeavesNothingOfItsRequestWaiting) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    const struct {
        const char* what;
        bool resume;   // else Stop
        bool unsaved;  // the sessions folder is refused
    } cases[] = {
        {"Stop", false, false},
        {"Stop, the scan not saved", false, true},
        {"Resume, run to its end", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refuseSessions = c.unsaved;
        const std::shared_ptr<FileScan> paused = PauseAFullScan(watched, tailRead);
        ASSERT_TRUE(paused);
        ASSERT_EQ(page->errorBar->visible, c.unsaved);
        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        ASSERT_TRUE(page->requestBar->visible);
        Click(page->requestBar->CloseButton());
        ShowInstead(page, partitionsPage);
        ShowInstead(partitionsPage, page);
        ASSERT_EQ(page->state, PageState::Stopped);

        if (c.resume) {
            Click(page->pauseButton);  // "Resume"
            ASSERT_EQ(page->state, PageState::Scanning);
            ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
            EXPECT_TRUE(paused->Finished());
        } else {
            Click(page->stopButton);
        }
        Pump([] { return false; }, 100);
        page->OnHide();
        page->OnShow();
        EXPECT_EQ(page->state, PageState::Idle);
        EXPECT_EQ(page->source, watched) << "the partition handed over with the closed notice was taken";
        EXPECT_EQ(page->scan, paused) << "the scan's results left the page";
        EXPECT_TRUE(page->HasEntries());
        EXPECT_FALSE(page->requestBar->visible);
        EXPECT_EQ(page->errorBar->visible, c.unsaved);
        EXPECT_EQ(page->offer, c.resume ? FilesPage::SessionOffer::None : FilesPage::SessionOffer::Stopped);
        EXPECT_EQ(page->sessionBar->visible, !c.resume);
    }
}

// A full scan paused while its session cannot be saved exists nowhere else. "Browse files" on a
// partition of its disk, or a source chosen on another page, lets it go only once the user says so,
// and closing the program asks first, as it does while a scan runs. Kept, the scan stays paused with
// the bar that says it is not saved, and the source chosen waits no more: Stop leaves the scan's
// results on the page. Let go, the page shows the source chosen.
TEST_F(FilesPageRequestsTest, APausedScanThatIsNotSavedIsLetGoOnlyWhenTheUserSaysSo) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    const auto blank = ImageOf(scratch.path() / "blank.img", std::vector<std::uint8_t>(1u << 20, 0));
    ASSERT_TRUE(blank);
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    ShowDialogs();
    refuseSessions = true;
    const struct {
        const char* what;
        bool browse;  // else a source chosen on another page
        bool letGo;
    } cases[] = {
        {"Browse files on a partition of its disk, the scan kept", true, false},
        {"Browse files on a partition of its disk, the scan let go", true, true},
        {"a source chosen on another page, the scan kept", false, false},
        {"a source chosen on another page, the scan let go", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<FileScan> paused = PauseAFullScan(watched, tailRead);
        ASSERT_TRUE(paused);
        ASSERT_TRUE(page->sessionUnsaved);
        ASSERT_TRUE(page->errorBar->visible);

        shell::CloseGuard guard({page}, window.core, [] {}, [] {});
        EXPECT_FALSE(guard.OnCloseRequest()) << "the window closed without a word";
        ui::DialogOverlay* question = Question();
        ASSERT_NE(question, nullptr);
        ASSERT_EQ(question->Buttons().size(), 2u);
        EXPECT_EQ(question->DefaultIndex(), 1);
        EXPECT_EQ(asked.message, app::Tr("files.close.paused_unsaved"));
        Click(question->Buttons()[1]);  // "Keep running"
        window.DeliverPosted();
        EXPECT_EQ(page->state, PageState::Stopped);

        std::shared_ptr<engine::io::BlockDevice> chosen = blank;
        if (c.browse) {
            ASSERT_NO_FATAL_FAILURE(BrowseFilesOn(partitionsPage, disk.fatStart));
            chosen = app::SourceHub::Get().source;
            ASSERT_TRUE(chosen && chosen != watched);
        } else {
            app::SourceHub::Get().SetSource(blank);
        }
        EXPECT_EQ(page->state, PageState::Stopped) << "the paused scan was let go without a word";
        EXPECT_EQ(page->scan, paused);
        EXPECT_TRUE(page->errorBar->visible);
        question = Question();
        ASSERT_NE(question, nullptr) << "nothing was asked";
        ASSERT_EQ(question->Buttons().size(), 2u);
        EXPECT_EQ(question->DefaultIndex(), 1);
        EXPECT_EQ(asked.title, L"Let the paused scan go?");
        EXPECT_EQ(asked.message, L"The paused scan of disk.img could not be saved, so it cannot be continued once it is "
                                 L"let go. Showing " +
                                     SourceName(chosen->Info()) +
                                     L" in File recovery lets it go, together with the files it has found so far.");
        EXPECT_EQ(asked.buttons, (std::vector<std::wstring>{L"Let the scan go", L"Keep the scan"}));
        Click(question->Buttons()[c.letGo ? 0 : 1]);
        window.DeliverPosted();
        EXPECT_EQ(Question(), nullptr);
        if (c.letGo) {
            EXPECT_EQ(page->source, chosen);
            EXPECT_FALSE(page->scan);
            EXPECT_EQ(page->state, PageState::Idle);
            EXPECT_FALSE(page->errorBar->visible);
            continue;
        }
        EXPECT_EQ(page->state, PageState::Stopped);
        page->OnHide();
        page->OnShow();
        EXPECT_EQ(page->state, PageState::Stopped) << "the scan kept was let go when the page was shown again";
        Click(page->stopButton);
        Pump([] { return false; }, 100);
        EXPECT_EQ(page->source, watched) << "the source the user turned down was taken";
        EXPECT_EQ(page->scan, paused);
        EXPECT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
        EXPECT_TRUE(page->errorBar->visible);
    }
}

// A full scan of a disk paused, or stopped with the offer to continue it; then the partitions page
// writes the disk's table and makes the disk, opened afresh, the current source. It is the disk the
// scan reads, by its identity: the page keeps the scan as it was, paused with Resume, or stopped with
// its offer, and either goes on to the scan's end. The image stands for a disk, whose identity a
// write leaves as it was: opened afresh, it shows the identity it had.
TEST_F(FilesPageRequestsTest, TheSameDiskOpenedAfreshKeepsThePause) {
    test::gate::GateEnvironment gate;
    auto reopenTo = std::make_shared<std::shared_ptr<engine::io::BlockDevice>>();
    partitions::PartitionsPageServices services;
    services.confirmWrite = [](ui::WidgetHost&, std::shared_ptr<const engine::safety::PreparedWrite> write,
                               std::function<void(std::optional<engine::safety::WriteConfirmation>)> done) {
        done(engine::safety::WriteGate::Confirm(write->planId));
    };
    services.reopen = [reopenTo](const engine::io::SourceInfo&) {
        return engine::io::OpenResult{std::make_shared<test::files::WatchedDevice>(*reopenTo), engine::Result::Ok()};
    };
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage(std::move(services));
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "paused");
        const FatDisk disk = MakeFatDisk(stopped ? "stopped.img" : "paused.img");
        if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
        *reopenTo = disk.device;
        auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
        test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
        const std::shared_ptr<FileScan> paused = PauseAFullScan(watched, tailRead);
        ASSERT_TRUE(paused);
        if (stopped) {
            Click(page->stopButton);
            ASSERT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
        }

        // The partitions page writes the disk's table anew, as GPT.
        ShowInstead(page, partitionsPage);
        ASSERT_TRUE(Pump([&] {
            return partitionsPage->model.loaded && partitionsPage->opState == partitions::PartitionsPage::kIdle;
        }));
        partitionsPage->ChangeWriteKind(partitions::kKindGpt);
        ASSERT_TRUE(Pump([&] { return partitionsPage->CurrentWriteStatus().code == 0; }))
            << partitionsPage->CurrentWriteStatus().key;
        Click(partitionsPage->writeButton);
        ASSERT_TRUE(Pump([&] {
            return app::SourceHub::Get().source != watched &&
                   partitionsPage->opState == partitions::PartitionsPage::kIdle;
        }));
        const std::shared_ptr<engine::io::BlockDevice> reopened = app::SourceHub::Get().source;
        ASSERT_EQ(reopened->Info().id, watched->Info().id);
        ShowInstead(partitionsPage, page);

        EXPECT_EQ(page->source, reopened);
        EXPECT_EQ(page->scan, paused);
        if (!stopped) {
            EXPECT_EQ(page->state, PageState::Stopped) << "the pause was let go";
            ASSERT_TRUE(page->pauseButton->visible && page->pauseButton->enabled);
            EXPECT_EQ(page->pauseButton->Label().key, "files.scan.resume");
            Click(page->pauseButton);
        } else {
            EXPECT_EQ(page->state, PageState::Idle);
            EXPECT_EQ(page->offer, FilesPage::SessionOffer::Stopped) << "the offer to continue was taken back";
            ASSERT_TRUE(page->sessionBar->visible);
            Click(page->sessionBar->Action());  // "Continue scan"
        }
        ASSERT_EQ(page->state, PageState::Scanning);
        ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
        EXPECT_EQ(page->scan, paused);
        EXPECT_TRUE(paused->Finished());
    }
}

// A full scan of a disk stopped, the files found so far recovered, and "Recover files" on a partition
// of the disk while the recovery runs: the scan asked for waits beside the result. "Continue scan" on
// the stopped scan is the user's own work: the request ends with it, and when the continued scan
// ends its results stay on the page, also when it is shown again.
TEST_F(FilesPageRequestsTest, ContinuingTheStoppedScanBesideAResultEndsTheRequest) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    const std::shared_ptr<FileScan> stopped = PauseAFullScan(watched, tailRead);
    ASSERT_TRUE(stopped);
    Click(page->stopButton);
    ASSERT_EQ(page->offer, FilesPage::SessionOffer::Stopped);

    Click(page->selectAllBox);
    ASSERT_FALSE(RecoverTicked(true).empty());  // the recovery waits to run
    ASSERT_EQ(page->state, PageState::Recovering);
    AskForAScan(engine::io::MakeSlice(watched, disk.fatStart, disk.fatLength, L"Partition 1"), 0);
    ASSERT_TRUE(page->account.Asked().has_value());
    held->Release();
    ASSERT_TRUE(Pump([this] { return page->state == PageState::RecoveryFinished; }));
    ASSERT_TRUE(page->requestBar->visible);
    ASSERT_TRUE(page->sessionBar->visible);

    Click(page->sessionBar->Action());  // "Continue scan"
    ASSERT_EQ(page->state, PageState::Scanning);
    EXPECT_FALSE(page->account.Asked().has_value());
    EXPECT_FALSE(page->requestBar->visible);
    ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
    Pump([] { return false; }, 100);
    EXPECT_TRUE(stopped->Finished());
    EXPECT_EQ(page->source, watched) << "the partition asked for was taken when the continued scan ended";
    EXPECT_EQ(page->scan, stopped) << "the continued scan's results left the page";
    page->OnHide();
    page->OnShow();
    EXPECT_EQ(page->source, watched);
    EXPECT_EQ(page->scan, stopped);
    EXPECT_EQ(page->state, PageState::Idle);
    held.reset();
}

// The quick scan of a partition run to its end and kept in its session, the disk written after it,
// and the saved scan shown again ("Show results" once the partition is browsed again): "Recover
// files" on the partition runs its quick scan anew, the saved scan being from before the write. So
// it does whether the write was made in this run of the program or in an earlier one, whose record
// is the backup of the sectors it replaced.
TEST_F(FilesPageRequestsTest, ASavedScanFromBeforeAWriteIsRunAnew) {
    test::gate::GateEnvironment gate;
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    for (const bool earlierRun : {false, true}) {
        SCOPED_TRACE(earlierRun ? "written in an earlier run" : "written in this run");
        // An image of its own for each case: the record of this run knows the first one written.
        const FatDisk disk = MakeFatDisk(earlierRun ? "earlier.img" : "this-run.img");
        if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
        app::SourceHub::Get().SetSource(disk.device);
        page->OnShow();
        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        ASSERT_TRUE(page->scan && page->scan->Finished());
        const std::string partitionId = page->scan->Device()->Info().id;
        ASSERT_TRUE(page->sessions->Peek(partitionId).has_value());

        // A sector of the disk's empty tail written, as a repair or a table write is.
        engine::safety::WritePlan plan;
        plan.purpose = "engine.part.write.mbr";
        plan.items.push_back({disk.tailStart, test::files::PatternBytes(512, 7)});
        if (!earlierRun) {
            const test::gate::Committed written = test::gate::PrepareConfirmCommit(*disk.device, plan);
            ASSERT_TRUE(written.commit.ok()) << engine::ErrorKey(written.commit.code);
        } else {
            // What an earlier run's write leaves behind: the backup of the sector it replaced, in the
            // folder that run made.
            ASSERT_TRUE(core::CreateProtectedDirectory(gate.BackupsFolder()));
            const engine::safety::SourceRoot root = engine::safety::RootOf(disk.device->Info());
            engine::safety::BackupRecord backup;
            backup.rootKind = static_cast<std::uint8_t>(root.kind);
            backup.rootPath = root.path;
            backup.sourceId = disk.device->Info().id;
            backup.purpose = plan.purpose;
            backup.sectorSize = 512;
            backup.deviceSize = disk.device->Size();
            backup.created = platform::CurrentFileTime();
            engine::safety::BackupItem item;
            item.offset = disk.tailStart;
            item.oldBytes.assign(512, 0);
            backup.items.push_back(item);
            ASSERT_TRUE(engine::safety::WriteBackupFile(core::JoinPath(gate.BackupsFolder(), L"earlier.vxbak"),
                                                        gate.BackupsFolder(), backup)
                            .ok());
        }

        // The whole disk chosen, then its partition browsed: its saved scan is offered and shown.
        app::SourceHub::Get().SetSource(disk.device);
        ASSERT_NO_FATAL_FAILURE(BrowseFilesOn(partitionsPage, disk.fatStart));
        ASSERT_TRUE(Pump([&] { return page->offer == FilesPage::SessionOffer::Saved; }));
        Click(page->sessionBar->Action());  // "Show results"
        ASSERT_TRUE(Pump([&] { return !page->IsBusy() && page->scan; }));
        const std::shared_ptr<FileScan> loaded = page->scan;
        ASSERT_TRUE(loaded->Finished());

        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        ASSERT_TRUE(page->scan);
        EXPECT_NE(page->scan, loaded) << "the saved scan from before the write was taken for the scan asked for";
        EXPECT_TRUE(page->scan->Finished());
        EXPECT_EQ(page->scan->Mode(), ScanMode::Quick);
        EXPECT_FALSE(page->requestBar->visible) << platform::WideToUtf8(page->requestBar->Title().Resolve());
    }
}

// Another source chosen (on the home page, say) while a full scan runs waits for the scan's end;
// where the user pauses the scan meanwhile, the pause holds it back until the user's word, as it
// does a source handed over: showing the page again lets nothing go, and Stop takes the source.
TEST_F(FilesPageRequestsTest, ASourceChosenWhileAScanRunsWaitsForItsPauseToEnd) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    test::files::ReadHold tailRead(watched, disk.tailStart + (1u << 20), disk.tailStart + (2u << 20));
    const auto blank = ImageOf(scratch.path() / "blank.img", std::vector<std::uint8_t>(1u << 20, 0));
    ASSERT_TRUE(blank);
    app::SourceHub::Get().SetSource(watched);
    page->OnShow();
    ChooseMode(2);
    tailRead.Arm();
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return tailRead.Entered(); }));
    app::SourceHub::Get().SetSource(blank);
    EXPECT_EQ(page->source, watched);

    Click(page->pauseButton);
    tailRead.Release();
    ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
    EXPECT_EQ(page->state, PageState::Stopped) << "the pause was let go for the source chosen before it";
    const std::shared_ptr<FileScan> paused = page->scan;
    page->OnHide();
    page->OnShow();
    EXPECT_EQ(page->state, PageState::Stopped) << "the paused scan was let go when the page was shown again";
    EXPECT_EQ(page->scan, paused);
    EXPECT_EQ(page->source, watched);

    Click(page->stopButton);  // the user's word
    EXPECT_EQ(page->source, blank);
    EXPECT_FALSE(page->scan);
    EXPECT_EQ(page->state, PageState::Idle);
}

// A scan asked for a partition while the files found on its disk are being recovered: when the
// recovery ends, its result panel, the one place that lists which files failed, stays until the
// user closes it, and the request waits in sight for that; then the partition is scanned.
TEST_F(FilesPageRequestsTest, ARequestMadeDuringARecoveryLeavesItsResultToTheUser) {
    const auto image = ShowOneFileFound("blank.img");
    ASSERT_TRUE(image);
    const std::filesystem::path target = RecoverTicked(true);  // the recovery waits to run
    ASSERT_EQ(page->state, PageState::Recovering);

    const auto partition = engine::io::MakeSlice(image, 1u << 20, 2u << 20, L"Partition 1");
    AskForAScan(partition, 0);
    ASSERT_TRUE(page->account.Asked().has_value());
    EXPECT_TRUE(page->account.Asked()->waiting);
    held->Release();
    ASSERT_TRUE(Pump([this] { return page->state != PageState::Recovering; }));
    Pump([] { return false; }, 200);
    EXPECT_EQ(page->state, PageState::RecoveryFinished) << "the result closed itself for the request";
    EXPECT_TRUE(page->resultSlot->visible);
    EXPECT_EQ(page->source, image);
    EXPECT_TRUE(std::filesystem::exists(target / "Lost files" / "a.txt")) << "the recovery did not run";
    ASSERT_TRUE(page->account.Asked().has_value()) << "the request went";
    EXPECT_TRUE(page->account.Asked()->waiting);
    EXPECT_TRUE(page->requestBar->visible) << "the request waits unseen";

    auto* panel = LastChildOf<RecoverResultPanel>(page->resultSlot);
    ASSERT_NE(panel, nullptr);
    Click(panel->DoneButton());
    ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
    EXPECT_EQ(page->source, partition);
    ASSERT_TRUE(page->scan);
    EXPECT_EQ(page->scan->Device(), partition);
    EXPECT_FALSE(page->requestBar->visible);
}

// A scan asked for a partition while the files found on its disk are being recovered waits for the
// result to be closed; "Scan again" pressed on the result instead is the user's own scan of the
// disk, which ends the request: when that scan ends the page stays with it and its disk, and so it
// does when shown again.
TEST_F(FilesPageRequestsTest, TheUsersOwnScanFromTheResultEndsTheRequest) {
    const auto image = ShowOneFileFound("blank.img");
    ASSERT_TRUE(image);
    ASSERT_FALSE(RecoverTicked(true).empty());  // the recovery waits to run
    ASSERT_EQ(page->state, PageState::Recovering);
    const auto partition = engine::io::MakeSlice(image, 1u << 20, 2u << 20, L"Partition 1");
    AskForAScan(partition, 0);
    ASSERT_TRUE(page->account.Asked().has_value());
    held->Release();
    ASSERT_TRUE(Pump([this] { return page->state == PageState::RecoveryFinished; }));
    ASSERT_TRUE(page->requestBar->visible);

    Click(page->startButton);  // "Scan again", beside the result
    ASSERT_EQ(page->state, PageState::Scanning);
    const std::shared_ptr<FileScan> own = page->scan;
    EXPECT_FALSE(page->account.Asked().has_value());
    EXPECT_FALSE(page->requestBar->visible);
    ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
    EXPECT_EQ(page->source, image) << "the partition asked for was taken when the user's own scan ended";
    EXPECT_EQ(page->scan, own) << "the user's own results left the page";
    page->OnHide();
    page->OnShow();
    EXPECT_EQ(page->source, image) << "the partition asked for was taken when the page was shown again";
    EXPECT_EQ(page->scan, own);
    EXPECT_EQ(page->state, PageState::Idle);
}

// A scan asked for while the page is idle is started once the sessions folder has been looked up;
// Recover pressed in that moment sizes a recovery, and no scan may start beside it. The request
// then goes back to waiting, in sight, and is answered when the recovery request ends.
TEST_F(FilesPageRequestsTest, ARequestWhoseScanCannotStartAfterItsLookupWaitsAgain) {
    const auto image = ShowOneFileFound("blank.img");
    ASSERT_TRUE(image);
    held.emplace(pool, 2);  // the lookup and the sizing wait for the workers
    AskForAScan(image, 0);
    ASSERT_TRUE(page->account.Asked().has_value());
    ASSERT_TRUE(page->account.Asked()->checking);
    Click(page->recoverButton);
    ASSERT_TRUE(page->RecoveryUnderWay());
    held->Release();
    RecoverDialog* dialog = WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Pump([this] { return !page->account.Asked() || !page->account.Asked()->checking; }));
    ASSERT_TRUE(page->account.Asked().has_value()) << "the request was dropped without a word";
    EXPECT_TRUE(page->account.Asked()->waiting);
    EXPECT_TRUE(page->requestBar->visible);
    EXPECT_EQ(page->state, PageState::Idle);

    // Held, so that the scan the request starts cannot come at the same address; that scan of the
    // small image may have ended by the time the UI queue is looked at again.
    const std::shared_ptr<FileScan> shown = page->scan;
    Click(dialog->CancelButton());
    ASSERT_TRUE(Pump([this] { return !page->account.Asked(); }));
    ASSERT_TRUE(page->scan && page->scan != shown) << "the request was not answered when the recovery request ended";
    EXPECT_EQ(page->scan->Device(), image);
    EXPECT_FALSE(page->requestBar->visible);
    ASSERT_TRUE(Pump([this] { return !page->IsBusy(); }));
}

// "Recover files" on a partition starts its quick scan; pressed again on that partition while the
// scan runs, it asks for the very scan under way. When the scan ends its results are on the page:
// the request is not run a second time over them, and a note says so. A scan the user stops before
// its end has not run as asked: the request runs it then.
TEST_F(FilesPageRequestsTest, TheScanUnderWayAskedForAgainRunsOnce) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
    // The quick scan opens the partition's file system, where the test holds it.
    test::files::ReadHold scanRead(watched, disk.fatStart, disk.fatStart + 512);
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the scan stopped" : "the scan run to its end");
        app::SourceHub::Get().SetSource(watched);
        page->OnShow();
        ShowInstead(page, partitionsPage);
        ASSERT_TRUE(Pump([&] {
            return partitionsPage->model.loaded && partitionsPage->opState == partitions::PartitionsPage::kIdle;
        }));
        ShowInstead(partitionsPage, page);

        scanRead.Arm();
        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        ASSERT_TRUE(Pump([&] { return scanRead.Entered(); }));
        ASSERT_EQ(page->state, PageState::Scanning);
        const std::shared_ptr<FileScan> first = page->scan;
        ASSERT_TRUE(first);
        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        const std::shared_ptr<engine::io::BlockDevice> again = app::SourceHub::Get().source;
        ASSERT_NE(again, first->Device()) << "the second request's partition is a device of its own";
        ASSERT_TRUE(page->account.Asked().has_value());
        EXPECT_TRUE(page->account.Asked()->waiting);

        if (stopped) Click(page->stopButton);
        scanRead.Release();
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        Pump([] { return false; }, 100);
        EXPECT_EQ(page->state, PageState::Idle);
        EXPECT_TRUE(page->HasEntries());
        if (stopped) {
            EXPECT_FALSE(first->Finished());
            ASSERT_TRUE(page->scan);
            EXPECT_NE(page->scan, first) << "the stopped scan was taken for the one asked for";
            EXPECT_EQ(page->scan->Device(), again);
            EXPECT_EQ(page->scan->Mode(), ScanMode::Quick);
            EXPECT_TRUE(page->scan->Finished());
            EXPECT_FALSE(page->requestBar->visible) << platform::WideToUtf8(page->requestBar->Title().Resolve());
            continue;
        }
        EXPECT_EQ(page->scan, first) << "the same quick scan ran again";
        EXPECT_TRUE(first->Finished());
        ASSERT_TRUE(page->requestBar->visible) << "the request went without a word";
        EXPECT_EQ(page->requestBar->Kind(), ui::InfoKind::Info);
        EXPECT_EQ(page->requestBar->Title().Resolve(), L"The scan asked for has already run");
        EXPECT_EQ(page->requestBar->Message().Resolve(),
                  L"Quick scan of " + again->Info().displayName +
                      L" has run to its end, and its results are shown below. To scan it anew, press “Scan again”.");
    }
}

// "Recover files" on a partition whose quick scan has run to its end, after a write to its disk
// (a boot repair, a new table): the results on the page are from before the write, although the
// disk is the same one, and the scan asked for runs. So it does for a write through another
// partition of the disk, which is a write to the disk, also once the backup of that write is gone
// (deleted on the settings page): this run's own record says so. The image opened once stands for a
// disk, whose identity a write leaves as it was.
TEST_F(FilesPageRequestsTest, TheScanAskedForRunsAgainAfterAWriteToItsDisk) {
    partitions::PartitionsPage* partitionsPage = AddPartitionsPage();
    test::gate::GateEnvironment gate;
    for (const bool throughAPartition : {false, true}) {
        SCOPED_TRACE(throughAPartition ? "written through the other partition" : "written through the disk");
        // An image of its own for each case: this run's record knows the first one written.
        const FatDisk disk = MakeFatDisk(throughAPartition ? "partition-written.img" : "disk-written.img");
        if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
        auto watched = std::make_shared<test::files::WatchedDevice>(disk.device);
        app::SourceHub::Get().SetSource(watched);
        page->OnShow();
        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        const std::shared_ptr<FileScan> before = page->scan;
        ASSERT_TRUE(before && before->Finished());

        // A sector of empty space written through the gate, as a repair or a table write is: in the
        // disk's tail, or first in the partition that holds no file system.
        engine::safety::WritePlan plan;
        plan.purpose = "engine.part.write.mbr";
        const std::uint64_t otherStart = disk.fatStart + disk.fatLength;
        plan.items.push_back({throughAPartition ? 0 : disk.tailStart, test::files::PatternBytes(512, 7)});
        const std::shared_ptr<engine::io::BlockDevice> target =
            throughAPartition ? engine::io::MakeSlice(watched, otherStart, disk.tailStart - otherStart, L"Partition 2")
                              : std::shared_ptr<engine::io::BlockDevice>(watched);
        const test::gate::Committed written = test::gate::PrepareConfirmCommit(*target, plan);
        ASSERT_TRUE(written.prepare.ok()) << engine::ErrorKey(written.prepare.code);
        ASSERT_TRUE(written.commit.ok()) << engine::ErrorKey(written.commit.code);
        if (throughAPartition) {
            for (const std::wstring& backup : gate.BackupFiles()) ASSERT_EQ(platform::DeleteFilePath(backup), 0u);
        }

        ASSERT_NO_FATAL_FAILURE(RecoverFilesOn(partitionsPage, disk.fatStart));
        const std::shared_ptr<engine::io::BlockDevice> again = app::SourceHub::Get().source;
        ASSERT_EQ(again->Info().id, before->Device()->Info().id);
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        ASSERT_TRUE(page->scan);
        EXPECT_NE(page->scan, before) << "the results from before the write were taken for the scan asked for";
        EXPECT_EQ(page->scan->Device(), again);
        EXPECT_TRUE(page->scan->Finished());
        EXPECT_FALSE(page->requestBar->visible) << platform::WideToUtf8(page->requestBar->Title().Resolve());
    }
}

// "Show results" on the saved scan of a disk whose session file is damaged, and a partition of the
// disk chosen (or asked to be scanned) before the load ends: when the load fails the page takes the
// partition, and the load's error stays until the user's next act, as it does elsewhere; a scan the
// request starts is no such act.
TEST_F(FilesPageRequestsTest, AFailedLoadsErrorStaysWhenTheSourceChosenMeanwhileIsTaken) {
    const FatDisk disk = MakeFatDisk();
    if (!disk.device) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    const auto blank = ImageOf(scratch.path() / "blank.img", std::vector<std::uint8_t>(1u << 20, 0));
    ASSERT_TRUE(blank);
    const std::wstring failed =
        app::TrFormat("files.session.load_failed", {app::Tr(engine::ErrorKey(engine::ErrorCode::corrupt))});
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked to be scanned" : "chosen");
        app::SourceHub::Get().SetSource(disk.device);
        page->OnShow();
        ChooseMode(0);
        Click(page->startButton);
        ASSERT_TRUE(Pump([&] { return !page->IsBusy(); }));
        app::SourceHub::Get().SetSource(blank);
        app::SourceHub::Get().SetSource(disk.device);
        ASSERT_TRUE(Pump([&] { return page->offer == FilesPage::SessionOffer::Saved; }));
        {
            // One byte more than the session holds: the header still reads, the whole file does not.
            const std::wstring name(core::FileNamePart(page->sessions->PathFor(disk.device->Info().id)));
            std::ofstream out(scratch.path() / "sessions" / platform::WideToUtf8(name), std::ios::binary | std::ios::app);
            ASSERT_TRUE(out.is_open());
            out.put('\0');
        }

        held.emplace(pool, 2);  // the load waits to run
        Click(page->sessionBar->Action());  // "Show results"
        ASSERT_EQ(page->state, PageState::Resuming);
        const auto partition = engine::io::MakeSlice(disk.device, disk.fatStart, disk.fatLength, L"Partition 1");
        if (asked) {
            AskForAScan(partition, 0);
        } else {
            app::SourceHub::Get().SetSource(partition);
        }
        EXPECT_EQ(page->source, disk.device);
        held.reset();
        ASSERT_TRUE(Pump([&] { return page->state != PageState::Resuming; }));
        ASSERT_TRUE(Pump([&] { return !page->account.Asked() && !page->IsBusy(); }));
        EXPECT_EQ(page->source, partition);
        if (asked) {
            ASSERT_TRUE(page->scan);
            EXPECT_EQ(page->scan->Device(), partition);
        }
        EXPECT_TRUE(page->errorBar->visible) << "the load's error went with the source taken";
        EXPECT_EQ(page->errorBar->Message().Resolve(), failed);
    }
}

// A folder ticked while it was empty (during a scan) loses its tick when entries arrive in it:
// its box shows its entries' ticks, and the selection text and the recovery agree that nothing
// in it was chosen.
TEST_F(FilesPageRequestsTest, AFolderTickedWhileEmptyDoesNotTakeWhatArrivesInIt) {
    const auto image = ImageOf(scratch.path() / "blank.img", std::vector<std::uint8_t>(4u << 20, 0));
    ASSERT_TRUE(image);
    test::files::MemoryIndex found;
    const std::uint32_t folder = found.AddFolder(L"DCIM");
    found.AddFile(L"notes.txt", test::files::PatternBytes(100, 1));
    ShowFound(image, found.index);
    page->tree.SetChecked(EntryNode(folder), true);
    page->UpdateSelectionSummary();
    ASSERT_EQ(page->selectionSummary->Text().Resolve(), app::TrFormat("files.selected", {app::FormatCount(0), app::FormatSize(0)}));

    found.AddFile(L"IMG_0001.JPG", test::files::PatternBytes(300, 2), folder);  // found later by the scan
    page->RefreshList(true);
    EXPECT_EQ(page->selectionSummary->Text().Resolve(), L"No files selected");
    EXPECT_TRUE(page->tree.CheckedEntries().empty()) << "the recovery would write a file nobody ticked";
    EXPECT_FALSE(page->recoverButton->enabled);
}

}  // namespace files_page_requests_test
}  // namespace velmora::pages::files
