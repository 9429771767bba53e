// The files page driven as a user drives it, over the scan disk that files_scan_disk.sh makes
// with real file-system tools: scans in each mode through the page's own buttons, the list, the
// filter and the selection, pause, stop and the continuation from the saved session in a new
// page, the partitions page's hand-over, and the two faults around saving a session: an exit that
// must not wait for a save the pool dropped, and a failed save that must be shown.
#include "pages/files/files_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "core/language_manager.h"
#include "core/language_pack.h"
#include "core/languages.h"
#include "core/locale_format.h"
#include "core/task_runner.h"
#include "core/text.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "engine/session/session_store.h"
#include "pages/files/file_texts.h"
#include "pages/files/format_selection.h"
#include "pages/partitions/files_hand_off.h"
#include "platform/unicode/utf.h"
#include "engine/fs/fs_kind.h"
#include "scan_test_support.h"
#include "shell/source_hub.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/pages/picker_support.h"
#include "support/pages/pump_ui.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/probe_widget.h"
#include "support/ui/test_window.h"
#include "ui/formatters.h"
#include "ui/widgets/label.h"

namespace velmora::pages::files {
namespace files_page_test {

using test::files::ScanDisk;
using test::files::SharedScan;
using test::files::WatchedDevice;

constexpr std::uint64_t kMiB = 1024 * 1024;
// A byte of the scan disk's unpartitioned space after its last volume (which ends at 98 MiB),
// before the backup table at its end: only carving reads it, near the end of a deep scan.
constexpr std::uint64_t kHeldNearTheEnd = 100 * kMiB + 12345;

// The limit only ends a hung test: under wine on a loaded machine a deep scan may take minutes.
bool Pump(const std::function<bool()>& done, int limitMs = 600000) {
    return test::PumpUi(done, limitMs);
}

ui::PointF Centre(const ui::Widget* w) { return {w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2}; }

std::set<std::string> DigestSet(const std::map<std::uint32_t, std::string>& carved) {
    std::set<std::string> out;
    for (const auto& [entry, digest] : carved) out.insert(digest);
    return out;
}

// An image file of `size` zero bytes, opened as a source.
std::shared_ptr<engine::io::BlockDevice> BlankImage(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return engine::io::OpenPath(platform::Utf8ToWide(path.string())).device;
}

// The checkable files of an index, as select-all must reach them.
std::uint64_t CheckableFiles(const engine::index::FileIndex& index, std::uint64_t* carved = nullptr) {
    std::uint64_t files = 0;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const engine::index::EntryInfo e = index.Entry(i);
        if (e.folder != 0 || !FileStateText(e).checkable) continue;
        ++files;
        if (carved != nullptr && e.state == engine::index::EntryState::kCarved) ++*carved;
    }
    return files;
}

class FilesPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        PendingFilesScan().reset();
    }
    void TearDown() override {
        DropPage();
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        PendingFilesScan().reset();
    }

    FilesPage* MakePage(std::wstring sessionsFolder = {}) {
        FilesPageServices services;
        services.runner = &pool;
        services.sessionsFolder = sessionsFolder.empty() ? scratch.Wide(L"sessions") : std::move(sessionsFolder);
        services.sessionSavePeriodMs = savePeriodMs;
        services.checkSessionPlace = placeCheck;
        services.pickSource = [this](FilesPage&) { ++pickRequests; };
        std::filesystem::create_directories(scratch.path() / "sessions");
        page = window.SetRoot(std::make_unique<FilesPage>(std::move(services)));
        page->OnShow();
        window.core.Layout();
        return page;
    }
    void DropPage() {
        if (page == nullptr) return;
        page->Shutdown();
        // The running job ends on its worker; its posts are dropped once the page is gone.
        Pump([this] { return !page->IsBusy(); });
        window.SetRoot(std::unique_ptr<ui::Widget>());
        page = nullptr;
        Pump([] { return false; }, 30);
    }
    void Click(ui::Widget* w) {
        window.core.Layout();
        ASSERT_TRUE(w->visible && w->enabled);
        window.Click(Centre(w));
    }
    void ChooseMode(int mode) {
        page->modeSwitch->SetSelected(mode);
        page->UpdateToolbar();
    }
    bool WaitIdle() {
        return Pump([this] { return !page->IsBusy(); });
    }

    app::TaskRunner pool{2};
    test::FixedTextEngine text;
    test::TestWindow window{{1200, 820}};
    test::ScratchDir scratch;
    std::uint64_t savePeriodMs = 30000;
    PlaceCheckFn placeCheck;
    FilesPage* page = nullptr;
    int pickRequests = 0;
};

TEST_F(FilesPageTest, WithoutSourceOffersOnlyTheChoice) {
    MakePage();
    EXPECT_TRUE(page->emptyState->visible);
    EXPECT_EQ(page->emptyState->Kind(), EmptyStateKind::NoSource);
    EXPECT_TRUE(page->emptyState->ChooseButton()->visible);
    EXPECT_TRUE(page->startButton->visible);
    EXPECT_FALSE(page->startButton->enabled);
    EXPECT_FALSE(page->split->visible);
    EXPECT_FALSE(page->progressArea->visible);
    EXPECT_EQ(page->sourceButton->Label().Resolve(), L"No source chosen");
    EXPECT_TRUE(page->sourceButton->dropDown);
    Click(page->emptyState->ChooseButton());
    EXPECT_EQ(pickRequests, 1);
    page->StartScan();  // refused without a source
    EXPECT_FALSE(page->scan);
    EXPECT_FALSE(window.Paint().Calls().empty());
}

TEST_F(FilesPageTest, ChooseSourceOpensThePickerWhoseChoiceBecomesTheSource) {
    const auto disk = test::BlankPickerDisk();
    FilesPageServices services;
    services.runner = &pool;
    services.sessionsFolder = scratch.Wide(L"sessions");
    services.pickerDisks = test::OneDiskMachine(disk);
    page = window.SetRoot(std::make_unique<FilesPage>(std::move(services)));
    page->OnShow();
    Click(page->sourceButton);
    auto* picker = test::OpenSourcePicker(window.core);
    ASSERT_NE(picker, nullptr);
    test::ChooseFirstDisk(*picker, window.core, [](const std::function<bool()>& done) { return Pump(done); });
    EXPECT_EQ(app::SourceHub::Get().source, disk);
    EXPECT_TRUE(Pump([this, &disk] { return page->source == disk; }));
}

TEST(FilesScanToolbar, WrapsItsGroupsAsTheWidthShrinks) {
    // Lead 200, middle 100 + 12 + 80 = 192, trailing 120: one line needs 536.
    struct Case {
        float width;
        int middleLine;
        int trailingLine;
        float height;
    };
    const Case cases[] = {
        {800, 0, 0, 32}, {536, 0, 0, 32}, {535, 1, 0, 72}, {332, 1, 0, 72}, {331, 1, 1, 72}, {323, 1, 2, 112},
    };
    for (const Case& c : cases) {
        ScanToolbar bar;
        auto probe = [](float w, float h) {
            auto p = std::make_unique<test::ProbeWidget>("p");
            p->natural = {w, h};
            return p;
        };
        bar.SetLead(probe(200, 32));
        bar.AddMiddle(probe(100, 32));
        bar.AddMiddle(probe(80, 20));
        bar.SetTrailing(probe(120, 32));
        const ui::SizeF size = bar.Measure(c.width);
        EXPECT_EQ(bar.LineOfMiddle(), c.middleLine) << c.width;
        EXPECT_EQ(bar.LineOfTrailing(), c.trailingLine) << c.width;
        EXPECT_FLOAT_EQ(size.height, c.height) << c.width;
        bar.bounds = {10, 20, c.width, size.height};
        bar.Arrange();
        // The trailing widget keeps to the right edge; the small middle item is centred in its line.
        EXPECT_FLOAT_EQ(bar.children[3]->bounds.x + 120, 10 + c.width) << c.width;
        EXPECT_FLOAT_EQ(bar.children[2]->bounds.y, 20 + (c.middleLine == 0 ? 0.0f : 40.0f) + 6) << c.width;
    }
}

TEST(FilesFilterQuery, FollowsTheFilterBar) {
    const std::uint64_t now = 133800000000000000ull;  // in 2025
    struct Case {
        std::wstring search;
        std::uint8_t size;
        std::uint8_t date;
        std::wstring pattern;
        std::uint64_t minSize;
        std::uint64_t maxSize;
        std::int64_t from;
        std::int64_t to;
    };
    const std::int64_t never = INT64_MAX;
    const Case cases[] = {
        {L"  .jpg\t", 0, 0, L"*.jpg", 0, ~0ull, 0, never},
        {L".j?g", 0, 0, L".j?g", 0, ~0ull, 0, never},
        {L"\uFEFF \r\n", 0, 0, L"", 0, ~0ull, 0, never},
        {L"holiday", 2, 0, L"holiday", 1048576, 104857599, 0, never},
        {L"", 1, 1, L"", 0, 0xFFFFF, static_cast<std::int64_t>(now - 864000000000ull), never},
        {L"", 4, 5, L"", 0x40000000, ~0ull, 1, static_cast<std::int64_t>(now - 315360000000000ull)},
    };
    for (const Case& c : cases) {
        ui::FilterState state;
        state.search = c.search;
        state.sizeBucket = c.size;
        state.dateBucket = c.date;
        const engine::index::FileFilter f = MakeFileFilter(state, now);
        EXPECT_EQ(f.pattern, c.pattern);
        EXPECT_EQ(f.minimumSize, c.minSize);
        EXPECT_EQ(f.maximumSize, c.maxSize);
        EXPECT_EQ(f.timeFrom, c.from);
        EXPECT_EQ(f.timeTo, c.to);
        EXPECT_EQ(f.filesOnly, 1);
    }
    // Older than a year, less than a year after 1601: the range shrinks to [1, 1].
    ui::FilterState old;
    old.dateBucket = 5;
    const engine::index::FileFilter f = MakeFileFilter(old, 1000);
    EXPECT_EQ(f.timeFrom, 1);
    EXPECT_EQ(f.timeTo, 1);
}

TEST_F(FilesPageTest, ProgressLinesFollowThePhase) {
    MakePage();
    struct Case {
        PageState state;
        ScanPhase phase;
        double fraction;
        double rate;
        std::wstring main;
        bool spinning;
    };
    const Case cases[] = {
        {PageState::Scanning, ScanPhase::FileSystems, -1, 0, L"Reading file systems…   \u00B7  volume 2 of 4", true},
        {PageState::Scanning, ScanPhase::Carving, 0.5, 0,
         L"Searching by signatures… 50%  \u00B7  512\u00A0KB of 1.00\u00A0MB", false},
        {PageState::Stopped, ScanPhase::Carving, -1, 0, L"Paused at ", false},
        {PageState::Resuming, ScanPhase::Preparing, 0.3, 0, L"Loading the saved scan…", true},
    };
    for (const Case& c : cases) {
        page->progressRing->indeterminate = false;
        page->state = c.state;
        page->progress = ScanProgress{};
        page->progress.phase = c.phase;
        page->progress.fraction = c.fraction;
        page->progress.volumeNumber = 2;
        page->progress.volumeCount = 4;
        page->progress.bytesDone = 512 * 1024;
        page->progress.bytesTotal = 1024 * 1024;
        page->progress.bytesPerSecond = c.rate;
        page->UpdateProgressTexts();
        EXPECT_EQ(page->progressText->Text().Resolve(), c.main);
        EXPECT_EQ(page->progressRing->indeterminate, c.spinning) << static_cast<int>(c.state);
        EXPECT_EQ(page->progressBar->tone, c.state == PageState::Stopped ? ui::ProgressTone::Warning : ui::ProgressTone::Normal);
    }
    page->state = PageState::Idle;
}

// A paused scan's ring stands still, whatever it did while the scan ran.
TEST_F(FilesPageTest, ThePausedRingStandsStill) {
    MakePage();
    page->state = PageState::Scanning;
    page->progress = ScanProgress{};
    page->progress.phase = ScanPhase::Carving;
    page->UpdateProgressTexts();
    ASSERT_TRUE(page->progressRing->indeterminate);
    ASSERT_TRUE(page->progressBar->indeterminate);
    page->state = PageState::Stopped;
    page->UpdateProgressTexts();
    EXPECT_FALSE(page->progressRing->indeterminate) << "the ring spins while the scan is paused";
    EXPECT_FALSE(page->progressBar->indeterminate);
    EXPECT_EQ(page->progressBar->tone, ui::ProgressTone::Warning);
    // With a fraction the paused ring shows it, still standing.
    page->state = PageState::Scanning;
    page->progress.fraction = 0.4;
    page->UpdateProgressTexts();
    page->state = PageState::Stopped;
    page->progress.fraction = -1;
    page->UpdateProgressTexts();
    EXPECT_FALSE(page->progressRing->indeterminate);
    EXPECT_FLOAT_EQ(page->progressRing->Value(), 0.4f);
    page->state = PageState::Idle;
}

// A session whose folder the target check cannot place (it may lie on the source), or that has no
// folder above it to be made in, is not saved, and the page says why instead of offering to
// continue later.
TEST_F(FilesPageTest, ASessionWhosePlaceCannotBeToldIsNotSaved) {
    const auto image = BlankImage(scratch.path() / "blank.img", 4u << 20);
    ASSERT_TRUE(image);
    app::SourceHub::Get().SetSource(image);
    const struct {
        std::uint8_t code;
        const char* text;
    } cases[] = {{engine::safety::TargetCode::kNotFound, "files.session.not_saved_missing"},
                 {engine::safety::TargetCode::kUnresolvable, "files.session.not_saved_unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        placeCheck = [code = c.code](const engine::io::SourceInfo&, const std::wstring&) {
            return engine::safety::TargetCheckResult{code, 0};
        };
        MakePage();
        Click(page->startButton);
        ASSERT_TRUE(WaitIdle());
        EXPECT_TRUE(page->errorBar->visible);
        EXPECT_EQ(page->lastError, app::Tr(c.text));
        EXPECT_TRUE(page->sessionUnsaved);
        EXPECT_FALSE(page->sessions->Peek(image->Info().id).has_value());
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "sessions"));
        DropPage();
    }
    // Beside the source image the session is kept.
    placeCheck = [](const engine::io::SourceInfo&, const std::wstring&) {
        return engine::safety::TargetCheckResult{engine::safety::TargetCode::kSameVolumeAsImage, 0};
    };
    MakePage();
    Click(page->startButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(page->errorBar->visible);
    EXPECT_TRUE(page->sessions->Peek(image->Info().id).has_value());
}

// Whether a scan will be kept is told from its start, for each scan anew: a scan whose sessions
// folder is refused says so while it runs (and so does the close question), "Scan again" in
// another mode says so again to its end, and a later scan that is kept carries nothing over from
// the one before.
TEST_F(FilesPageTest, EachScanTellsFromItsStartWhetherItIsKept) {
    const auto image = BlankImage(scratch.path() / "blank.img", 4u << 20);
    ASSERT_TRUE(image);
    auto watched = std::make_shared<WatchedDevice>(image);
    test::files::ReadHold hold(watched);
    app::SourceHub::Get().SetSource(watched);
    auto placeCode = std::make_shared<std::atomic<std::uint8_t>>(engine::safety::TargetCode::kSameDisk);
    placeCheck = [placeCode](const engine::io::SourceInfo&, const std::wstring&) {
        return engine::safety::TargetCheckResult{placeCode->load(), 0};
    };
    MakePage();
    const std::wstring refused = app::Tr("files.session.not_saved_message");
    const std::wstring unsavedClose = app::Tr("files.close.unsaved");
    // Starts a scan in `mode` and holds it at its first read of the disk; what the run told the
    // page before that read has reached it when this returns.
    const auto startHeld = [&](int mode) {
        hold.Arm();
        ChooseMode(mode);
        Click(page->startButton);
        ASSERT_TRUE(Pump([&] { return hold.Entered(); }));
        bool reached = false;
        app::PostToUiThread([&reached] { reached = true; });
        ASSERT_TRUE(Pump([&] { return reached; }));
        ASSERT_EQ(page->state, PageState::Scanning);
    };

    ASSERT_NO_FATAL_FAILURE(startHeld(0));
    EXPECT_TRUE(page->errorBar->visible) << "a scan that will not be kept says so from its start";
    EXPECT_EQ(page->lastError, refused);
    EXPECT_EQ(page->BusyCloseMessage(), unsavedClose);
    hold.Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(page->errorBar->visible);

    ASSERT_NO_FATAL_FAILURE(startHeld(1));  // "Scan again", deep
    EXPECT_TRUE(page->errorBar->visible);
    EXPECT_EQ(page->lastError, refused);
    EXPECT_EQ(page->BusyCloseMessage(), unsavedClose);
    hold.Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(page->errorBar->visible) << "the deep scan ends looking saved";
    EXPECT_EQ(page->lastError, refused);
    EXPECT_FALSE(page->sessions->Peek(image->Info().id).has_value());

    placeCode->store(engine::safety::TargetCode::kOk);
    ASSERT_NO_FATAL_FAILURE(startHeld(0));
    EXPECT_FALSE(page->errorBar->visible);
    EXPECT_EQ(page->BusyCloseMessage(), std::wstring()) << "the scan before is not this one";
    hold.Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(page->errorBar->visible) << platform::WideToUtf8(page->lastError);
    EXPECT_TRUE(page->sessions->Peek(image->Info().id).has_value());
}

// A scan that fails when it cannot be kept either: that it is not kept is said from its start
// under its own title, and when the disk is pulled the scan's own error takes the bar under the
// general title (the stopped-scan notice says again that it is not kept). So it does when the
// scan's last save fails for a reason not said before (its sessions folder replaced by a file
// while it ran), whose words, new to the page, must not take the bar from the scan's own error.
TEST_F(FilesPageTest, TheScansOwnErrorStaysWhenItIsNotKeptEither) {
    for (const bool failsOnlyAtTheEnd : {false, true}) {
        SCOPED_TRACE(failsOnlyAtTheEnd ? "the last save fails for its own reason" : "refused from the start");
        engine::io::SourceInfo info;
        info.kind = engine::io::SourceKind::RawImage;
        info.id = "fault:pulled";
        test::FaultDeviceGeometry geometry;
        geometry.size = 8u << 20;
        auto device = std::make_shared<test::FaultDevice>(geometry, info);
        device->LoseDeviceAfter(8, 1167);  // ERROR_DEVICE_NOT_CONNECTED: the disk was pulled while carving
        device->HoldAfterReads(0);         // the run waits at its first read
        test::HoldGuard letGo(device->Hold());
        app::SourceHub::Get().SetSource(device);
        placeCheck = [failsOnlyAtTheEnd](const engine::io::SourceInfo&, const std::wstring&) {
            return engine::safety::TargetCheckResult{
                failsOnlyAtTheEnd ? engine::safety::TargetCode::kOk : engine::safety::TargetCode::kSameDisk, 0};
        };
        const std::filesystem::path folder = scratch.path() / (failsOnlyAtTheEnd ? "replaced" : "sessions");
        std::filesystem::create_directories(folder);
        DropPage();
        MakePage(platform::Utf8ToWide(folder.string()));
        ChooseMode(1);
        Click(page->startButton);
        ASSERT_TRUE(Pump([&] { return device->Held(); }));
        bool reached = false;  // what the run told the page before its first read has reached it
        app::PostToUiThread([&reached] { reached = true; });
        ASSERT_TRUE(Pump([&] { return reached; }));
        if (failsOnlyAtTheEnd) {
            EXPECT_FALSE(page->errorBar->visible) << platform::WideToUtf8(page->lastError);
            // The page's look for a saved session, run on the pool as it was shown, may still hold
            // the folder open: Windows then keeps it, delete-pending, until it is let go, and no file
            // can take its place before that.
            ASSERT_TRUE(Pump([&folder] {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
                if (!std::filesystem::exists(folder, ignored)) std::ofstream(folder).put('x');
                return std::filesystem::is_regular_file(folder, ignored);
            })) << "the sessions folder could not be replaced by a file";
        } else {
            EXPECT_TRUE(page->errorBar->visible) << "not said from the scan's start";
            EXPECT_EQ(page->lastError, app::Tr("files.session.not_saved_message"));
            EXPECT_EQ(page->errorBar->Title().key, "files.session.not_saved_title");
        }

        device->ReleaseHeld();
        ASSERT_TRUE(WaitIdle());
        EXPECT_TRUE(page->errorBar->visible);
        EXPECT_EQ(page->lastError, app::Tr(engine::ErrorKey(engine::ErrorCode::device_removed)));
        EXPECT_EQ(page->errorBar->Title().key, "files.error.title") << "the scan's own error under the unsaved scan's title";
        EXPECT_TRUE(page->sessionUnsaved);
        if (failsOnlyAtTheEnd) {
            EXPECT_NE(page->sessionSaveError, app::Tr("files.session.not_saved_message"));
            EXPECT_NE(page->sessionSaveError, page->lastError);
        }
        ASSERT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
        const std::wstring percent = page->progress.fraction < 0 ? std::wstring() : ui::FormatPercent(page->progress.fraction);
        EXPECT_EQ(page->sessionBar->Message().Resolve(), app::TrFormat("files.session.stopped_message_unsaved", {percent}));
    }
}

// A sessions folder missing together with the folder above it (a work folder removed, say) is no
// folder whose place cannot be told: it is made below the nearest folder that exists, which is
// judged, and the scan is kept. The check judges as the engine's does: a missing last step by its
// parent, anything missing above that as not found.
TEST_F(FilesPageTest, AMissingSessionsFolderIsMadeAndTheScanKept) {
    const auto image = BlankImage(scratch.path() / "blank.img", 4u << 20);
    ASSERT_TRUE(image);
    app::SourceHub::Get().SetSource(image);
    placeCheck = [](const engine::io::SourceInfo&, const std::wstring& where) {
        const std::filesystem::path path(platform::WideToUtf8(where));
        const bool placed = std::filesystem::exists(path) || std::filesystem::exists(path.parent_path());
        return engine::safety::TargetCheckResult{placed ? engine::safety::TargetCode::kOk
                                                        : engine::safety::TargetCode::kNotFound, 0};
    };
    MakePage(scratch.Wide(L"work") + L"/velmora/sessions");
    Click(page->startButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(page->errorBar->visible) << platform::WideToUtf8(page->lastError);
    EXPECT_FALSE(page->sessionUnsaved);
    EXPECT_TRUE(page->sessions->Peek(image->Info().id).has_value());
}

// Showing a saved deep scan puts its formats on the format button and in the chooser; a language
// change afterwards keeps them, and the next deep scan looks for exactly those.
TEST_F(FilesPageTest, ALoadedSessionsFormatsStayThePagesChoice) {
    const auto image = BlankImage(scratch.path() / "blank.img", 4u << 20);
    ASSERT_TRUE(image);
    std::filesystem::create_directories(scratch.path() / "sessions");
    {
        FileScanOptions options;
        options.mode = ScanMode::Deep;
        options.formats = {"png"};
        auto saved = MakeFileScan(image, MakeFileIndex(), options);
        ASSERT_TRUE(saved->Run(core::CancelToken{}, {}).ok());
        ASSERT_TRUE(saved->SaveSession(engine::session::SessionStore(scratch.Wide(L"sessions"))).ok());
    }
    const auto summaryOf = [](const std::vector<std::string>& ids) {
        FormatSelection selection;
        selection.SetChoices(LoadFormatChoices());
        selection.ApplyIds(ids);
        return FormatSelectionSummary(selection);
    };
    app::SourceHub::Get().SetSource(image);
    MakePage();
    const std::wstring before = page->formatsButton->Label().Resolve();
    ASSERT_TRUE(Pump([this] { return page->offer == FilesPage::SessionOffer::Saved; }));
    Click(page->sessionBar->Action());  // Show results
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(page->scan);
    EXPECT_EQ(page->modeSwitch->Selected(), 1);
    EXPECT_EQ(page->formatChoice.ids, std::vector<std::string>{"png"});
    EXPECT_EQ(page->formatsButton->Label().Resolve(), summaryOf({"png"})) << "was " << platform::WideToUtf8(before);

    ASSERT_TRUE(app::SetLanguage(L"fr"));
    page->OnLanguageChanged();
    EXPECT_EQ(page->formatChoice.ids, std::vector<std::string>{"png"});
    EXPECT_EQ(page->formatsButton->Label().Resolve(), summaryOf({"png"}));
    ASSERT_TRUE(app::SetLanguage(L"en"));
    page->OnLanguageChanged();

    page->StartScan();
    ASSERT_TRUE(page->scan);
    EXPECT_EQ(page->scan->Formats(), std::vector<std::string>{"png"});
    ASSERT_TRUE(WaitIdle());
}

TEST_F(FilesPageTest, QuickScanListsFiltersAndSelects) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    app::SourceHub::Get().SetSource(disk->device);
    MakePage();
    EXPECT_EQ(page->emptyState->Kind(), EmptyStateKind::Start);
    Click(page->startButton);
    EXPECT_EQ(page->state, PageState::Scanning);
    EXPECT_TRUE(page->progressArea->visible);
    ASSERT_TRUE(WaitIdle());
    // The page shows what the driver finds on its own (which the driver's tests hold to fls).
    EXPECT_EQ(test::files::ImportedLines(*page->index), test::files::ImportedLines(*SharedScan(ScanMode::Quick).index));
    EXPECT_TRUE(page->split->visible);
    EXPECT_FALSE(page->emptyState->visible);
    EXPECT_FALSE(page->progressArea->visible);
    EXPECT_EQ(page->startButton->Label().Resolve(), L"Scan again");
    EXPECT_GT(page->list->Model().RowCount(), 0);
    EXPECT_FALSE(page->noticeRow->visible);  // every partition of the disk holds a readable file system
    const auto saved = page->sessions->Peek(disk->device->Info().id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->finished);

    // ".jpg" lists, flat, exactly the index's files named so.
    std::uint64_t jpegs = 0;
    for (std::uint32_t i = 2; i < page->index->EntryCount(); ++i) {
        const auto e = page->index->Entry(i);
        if (e.folder == 0 && core::ToLowerInvariant(e.name).ends_with(L".jpg")) ++jpegs;
    }
    ASSERT_GT(jpegs, 0u);
    ui::FilterState filter;
    filter.search = L" .jpg ";
    page->ApplyFilter(filter);
    EXPECT_EQ(static_cast<std::uint64_t>(page->list->Model().RowCount()), jpegs);
    EXPECT_FALSE(page->viewSwitch->enabled);
    EXPECT_EQ(page->tree.Columns().size(), 4u);
    page->ApplyFilter(ui::FilterState{});
    EXPECT_TRUE(page->viewSwitch->enabled);

    // Select all: the summary counts what the tree counts, and recovery becomes possible.
    EXPECT_FALSE(page->recoverButton->enabled);
    EXPECT_EQ(page->selectionSummary->Text().Resolve(), L"No files selected");
    Click(page->selectAllBox);
    EXPECT_EQ(page->selectAllBox->State(), ui::CheckState::Checked);
    std::uint64_t live = 0;
    for (const auto& [number, files] : disk->icat) live += files.size();
    EXPECT_GE(page->tree.CheckedFileCount(), live);
    EXPECT_EQ(page->selectionSummary->Text().Resolve(),
              app::TrFormat("files.selected", {app::FormatCount(page->tree.CheckedFileCount()),
                                               app::FormatSize(page->tree.CheckedByteCount())}));
    EXPECT_TRUE(page->recoverButton->enabled);

    // The type view drops the modified column.
    page->viewSwitch->SetSelected(1);
    page->SetViewMode(1);
    EXPECT_EQ(page->tree.Columns(), (std::vector<std::uint64_t>{0, 1, 3}));
    EXPECT_FALSE(window.Paint().Calls().empty());
}

TEST_F(FilesPageTest, DeepScanPausesStopsAndContinuesFromTheSavedSession) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    auto watched = std::make_shared<WatchedDevice>(disk->device);
    const test::HoldGuard holdEnd(watched->Hold());
    // Carving is held in the unpartitioned space at the disk's end until the test has paused it,
    // and later stopped it: the scan cannot end first, however slowly the test runs.
    watched->Hold().HoldByte(kHeldNearTheEnd);
    app::SourceHub::Get().SetSource(watched);
    MakePage();
    ChooseMode(1);
    EXPECT_TRUE(page->formatsButton->visible);
    EXPECT_TRUE(page->freeSpaceOnlyBox->visible);
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return page->progress.phase == ScanPhase::Carving && watched->Hold().Held(); }));
    ASSERT_TRUE(page->pauseButton->visible);
    Click(page->pauseButton);
    EXPECT_EQ(page->progressText->Text().Resolve(), L"Pausing…");
    EXPECT_FALSE(page->pauseButton->enabled);
    watched->Hold().Release();
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(page->state, PageState::Stopped);
    EXPECT_EQ(page->pauseButton->Label().Resolve(), L"Resume");
    EXPECT_TRUE(page->pauseButton->enabled);
    EXPECT_FALSE(page->modeSwitch->enabled);
    const auto* pausedIndex = page->index.get();

    watched->Hold().HoldByte(kHeldNearTheEnd + kMiB);
    Click(page->pauseButton);  // Resume: the same scan and index go on
    EXPECT_EQ(page->state, PageState::Scanning);
    EXPECT_EQ(page->index.get(), pausedIndex);
    ASSERT_TRUE(Pump([&] { return page->progress.phase == ScanPhase::Carving && watched->Hold().Held(); }));
    Click(page->stopButton);
    EXPECT_EQ(page->progressText->Text().Resolve(), L"Stopping…");
    watched->Hold().Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(page->state, PageState::Idle);
    EXPECT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
    EXPECT_TRUE(page->sessionBar->visible);
    EXPECT_FALSE(page->errorBar->visible);

    // A new page (the program started again) offers the unfinished scan and continues it.
    DropPage();
    MakePage();
    ASSERT_TRUE(Pump([this] { return page->offer == FilesPage::SessionOffer::Saved; }));
    EXPECT_TRUE(page->sessionBar->visible);
    ASSERT_NE(page->sessionBar->Action(), nullptr);
    EXPECT_EQ(page->sessionBar->Action()->Label().Resolve(), L"Continue the last scan");
    Click(page->sessionBar->Action());
    ASSERT_TRUE(Pump([this] { return !page->IsBusy() && (page->scanFinishedOnce || page->errorBar->visible); }))
        << static_cast<int>(page->state) << " " << page->progress.fraction;
    ASSERT_FALSE(page->errorBar->visible) << platform::WideToUtf8(page->lastError);
    EXPECT_EQ(page->state, PageState::Idle);
    EXPECT_EQ(DigestSet(test::files::CarvedDigests(*page->index)),
              DigestSet(test::files::CarvedDigests(*SharedScan(ScanMode::Deep).index)));
    EXPECT_EQ(page->viewSwitch->Selected(), 1);  // a deep scan's results open by type
    EXPECT_EQ(page->tree.GetView(), IndexTreeSource::View::Type);
}

TEST_F(FilesPageTest, ExitDoesNotWaitForASaveThePoolDropped) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    auto watched = std::make_shared<WatchedDevice>(disk->device);
    const test::HoldGuard holdEnd(watched->Hold());
    watched->Hold().HoldByte(kHeldNearTheEnd);  // until the page has been shut down
    app::SourceHub::Get().SetSource(watched);
    savePeriodMs = 0;  // every report asks for a periodic save
    MakePage();
    ChooseMode(1);
    Click(page->startButton);
    auto token = page->cancel;
    // The pool's second worker is held until the page shuts down, so a periodic save stays queued.
    std::promise<void> held;
    pool.Post([token, &held] {
        held.set_value();
        while (!token->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    held.get_future().wait();
    ASSERT_TRUE(Pump([&] { return page->progress.phase == ScanPhase::Carving && watched->Hold().Held(); }));
    page->Shutdown();
    watched->Hold().Release();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([this, done] {
        pool.Shutdown();
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(600)), std::future_status::ready)
        << "the pool's shut-down waits for the scan, which waits for a save that will never run";
    // The final save still happened.
    EXPECT_TRUE(page->sessions->Peek(disk->device->Info().id).has_value());
    window.SetRoot(std::unique_ptr<ui::Widget>());
    page = nullptr;
}

TEST_F(FilesPageTest, AFailedSaveIsShownAndNothingIsPromised) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    auto watched = std::make_shared<WatchedDevice>(disk->device);
    const test::HoldGuard holdEnd(watched->Hold());
    watched->Hold().HoldByte(kHeldNearTheEnd);  // until the stop has been asked for
    app::SourceHub::Get().SetSource(watched);
    // A folder below a plain file can never be made.
    std::ofstream(scratch.path() / "plain") << "x";
    MakePage(scratch.Wide(L"plain") + L"/sessions");
    ChooseMode(1);
    Click(page->startButton);
    ASSERT_TRUE(Pump([&] { return page->progress.phase == ScanPhase::Carving && watched->Hold().Held(); }));
    Click(page->stopButton);
    watched->Hold().Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(page->errorBar->visible);
    EXPECT_EQ(page->offer, FilesPage::SessionOffer::Stopped);
    EXPECT_TRUE(page->sessionUnsaved);
    // The stopped-scan notice says it lasts only while the program is open.
    page->ShowSessionOffer(FilesPage::SessionOffer::Stopped);
    EXPECT_TRUE(page->sessionBar->visible);
    EXPECT_EQ(page->sessionBar->Action()->Label().Resolve(), L"Continue scan");
    // Continuing and closing while it runs: the close question does not promise a later continue.
    Click(page->sessionBar->Action());
    EXPECT_EQ(page->state, PageState::Scanning);
    EXPECT_EQ(page->BusyCloseMessage(), app::Tr("files.close.unsaved"));
}

TEST_F(FilesPageTest, HandOverFromThePartitionsPageScansOnlyTheSameDevice) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    app::SourceHub::Get().SetSource(disk->device);
    MakePage();
    auto other = std::make_shared<WatchedDevice>(disk->device);
    PendingFilesScan() = FilesScanRequest{other, 1};
    page->OnShow();
    EXPECT_FALSE(PendingFilesScan().has_value());
    EXPECT_FALSE(page->scan);
    PendingFilesScan() = FilesScanRequest{disk->device, 2};
    page->OnShow();
    EXPECT_FALSE(PendingFilesScan().has_value());
    // Started once the source is known to keep no deep or full scan that it would replace. The
    // scan may have ended by the time the UI queue is looked at again: its being there tells.
    ASSERT_TRUE(Pump([this] { return !page->account.Asked(); }));
    EXPECT_EQ(page->modeSwitch->Selected(), 2);
    ASSERT_TRUE(page->scan);
    EXPECT_EQ(page->scan->Mode(), ScanMode::Full);
    page->StopJob();
    ASSERT_TRUE(WaitIdle());
}

// After a full scan "Select all" in the path view ticks every file found, those found by their
// content too, and the box and the summary say so.
TEST_F(FilesPageTest, SelectAllAfterAFullScanReachesTheCarvedFiles) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    app::SourceHub::Get().SetSource(disk->device);
    MakePage();
    ChooseMode(2);
    Click(page->startButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(page->tree.GetView(), IndexTreeSource::View::Path);
    std::uint64_t carved = 0;
    const std::uint64_t files = CheckableFiles(*page->index, &carved);
    ASSERT_GT(carved, 0u) << "the pictures outside every partition are found by content";
    Click(page->selectAllBox);
    EXPECT_EQ(page->tree.CheckedFileCount(), files);
    EXPECT_EQ(page->selectAllBox->State(), ui::CheckState::Checked);
    EXPECT_EQ(page->selectionSummary->Text().Resolve(),
              app::TrFormat("files.selected", {app::FormatCount(files), app::FormatSize(page->tree.CheckedByteCount())}));
    Click(page->selectAllBox);
    EXPECT_EQ(page->tree.CheckedEntryCount(), 0u);
    EXPECT_EQ(page->selectAllBox->State(), ui::CheckState::Unchecked);
}

// A full scan of a source without a readable file system that found files by their content shows
// them, and lets them all be selected.
TEST_F(FilesPageTest, AFullScanWithoutFileSystemsShowsWhatItCarved) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    // The pictures that lie outside every partition of the scan disk, on an image of their own.
    std::uint64_t from = ~0ull;
    std::uint64_t to = 0;
    for (const test::files::Picture& p : disk->pictures) {
        if (p.where != "gap") continue;
        from = std::min(from, p.offset);
        to = std::max(to, p.offset + p.size);
    }
    ASSERT_LT(from, to);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(to - from));
    ASSERT_EQ(disk->device->Read(from, bytes.data(), bytes.size()).status, 0u);
    const std::filesystem::path path = scratch.path() / "pictures.img";
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(1 << 20);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::resize_file(path, 4u << 20);
    const auto image = engine::io::OpenPath(platform::Utf8ToWide(path.string())).device;
    ASSERT_TRUE(image);
    app::SourceHub::Get().SetSource(image);
    MakePage();
    ChooseMode(2);
    Click(page->startButton);
    ASSERT_TRUE(WaitIdle());
    ASSERT_GT(page->index->Totals().files, 0u);
    EXPECT_TRUE(page->split->visible);
    EXPECT_GT(page->list->Model().RowCount(), 0) << "the list says no files were found beside their count";
    window.core.Layout();
    ASSERT_TRUE(page->selectAllBox->enabled);
    Click(page->selectAllBox);
    EXPECT_EQ(page->tree.CheckedFileCount(), CheckableFiles(*page->index));
    EXPECT_EQ(page->selectAllBox->State(), ui::CheckState::Checked);
    EXPECT_TRUE(page->recoverButton->enabled);
}

TEST(FilesVolumeName, NamesTheVolumeAndItsFileSystem) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    ScanVolume whole;
    EXPECT_EQ(VolumeName(whole), L"Whole source (no file system)");
    ScanVolume second;
    second.number = 2;
    second.tableKind = 1;
    EXPECT_EQ(VolumeName(second), L"Partition 2 (" + platform::Utf8ToWide(engine::io::FsKindName(1)) + L")");
}

TEST_F(FilesPageTest, ABlankImageOffersDeepScanAndRepair) {
    // Nothing on it: no table, no file system; the whole image is the one volume.
    const std::filesystem::path image = scratch.path() / "blank.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 8u << 20);
    auto opened = engine::io::OpenPath(platform::Utf8ToWide(image.string()));
    ASSERT_TRUE(opened.device);
    app::SourceHub::Get().SetSource(opened.device);
    std::vector<std::string> navigations;
    ui::SetNavigateHook([&navigations](std::string_view id) { navigations.emplace_back(id); });
    MakePage();
    Click(page->startButton);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(page->emptyState->Kind(), EmptyStateKind::NothingFound);
    ASSERT_TRUE(page->noticeRow->visible);
    EXPECT_EQ(page->noticeRow->Notice()->Kind(), ui::InfoKind::Warning);
    // The repair of the whole source keeps the source and only opens the repair page.
    Click(page->noticeRow->RepairButton());
    EXPECT_EQ(app::SourceHub::Get().source, opened.device);
    EXPECT_EQ(navigations, std::vector<std::string>{"repair"});
    // The notice's own action runs a deep scan of the same image.
    Click(page->noticeRow->Notice()->Action());
    EXPECT_EQ(page->state, PageState::Scanning);
    EXPECT_EQ(page->scan->Mode(), ScanMode::Deep);
    EXPECT_FALSE(page->noticeRow->visible);
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(page->noticeRow->visible);  // a deep scan does not judge file systems
    ui::SetNavigateHook({});
}

TEST_F(FilesPageTest, ADemoStateRefusesActionsAndWritesNoChoice) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    MakePage();
    FilesDemoState demo;
    demo.index = SharedScan(ScanMode::Quick).index;
    demo.sourceName = L"Samsung T7 (disk, 1.00 TB)";
    demo.expandedEntries = {2};
    // Two files (a folder with entries takes its ticks from them).
    for (std::uint32_t i = 2; i < demo.index->EntryCount() && demo.checkedEntries.size() < 2; ++i) {
        if (demo.index->Entry(i).folder == 0) demo.checkedEntries.push_back(i);
    }
    page->ApplyDemoState(demo);
    EXPECT_EQ(page->sourceButton->Label().Resolve(), L"Samsung T7 (disk, 1.00 TB)");
    EXPECT_FALSE(page->sourceButton->enabled);
    EXPECT_FALSE(page->startButton->enabled);
    EXPECT_FALSE(page->recoverButton->enabled);
    EXPECT_TRUE(page->split->visible);
    EXPECT_GT(page->tree.CheckedEntryCount(), 0u);
    const app::SettingsData before = app::GetSettings();
    page->freeSpaceOnlyBox->onChange(ui::CheckState::Checked);
    page->split->onRatioChanged(0.5f);
    EXPECT_EQ(app::GetSettings(), before);
    page->StartScan();
    page->PickSource();
    EXPECT_FALSE(page->scan);
    EXPECT_EQ(pickRequests, 0);
}

TEST_F(FilesPageTest, ASourceChosenDuringAScanWaitsForItsEnd) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const std::filesystem::path image = scratch.path() / "other.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 4u << 20);
    auto other = engine::io::OpenPath(platform::Utf8ToWide(image.string())).device;
    ASSERT_TRUE(other);
    app::SourceHub::Get().SetSource(disk->device);
    MakePage();
    Click(page->startButton);
    app::SourceHub::Get().SetSource(other);
    EXPECT_TRUE(page->account.WaitingSource().has_value());
    EXPECT_EQ(page->source, disk->device);
    ASSERT_TRUE(WaitIdle());
    // The finished scan gave way to the source chosen meanwhile.
    EXPECT_EQ(page->source, other);
    EXPECT_FALSE(page->index);
    EXPECT_EQ(page->emptyState->Kind(), EmptyStateKind::Start);

    // The same disk opened again (same identity) keeps its results and offers nothing.
    app::SourceHub::Get().SetSource(disk->device);
    Click(page->startButton);
    ASSERT_TRUE(WaitIdle());
    const auto* shown = page->index.get();
    app::SourceHub::Get().SetSource(std::make_shared<WatchedDevice>(disk->device));
    Pump([] { return false; }, 200);
    EXPECT_EQ(page->index.get(), shown);
    EXPECT_EQ(page->offer, FilesPage::SessionOffer::None);
    EXPECT_FALSE(page->sessionBar->visible);
}

// At the program's default window (1100 x 720 DIPs, the page beside the 208-DIP sidebar) a camera
// name two folders deep shows whole in every language's column widths, the common state pill
// beside it; at the minimum window (900) the columns at least stay inside the list.
TEST_F(FilesPageTest, NamesTwoFoldersDeepFitBesideTheOtherColumns) {
    struct Case {
        const wchar_t* language;
        float pageWidth;
        bool nameWhole;
    };
    for (const Case& c : {Case{L"en", 892, true}, Case{L"de", 892, true}, Case{L"ja", 892, true},
                          Case{L"en", 692, false}, Case{L"de", 692, false}}) {
        SCOPED_TRACE(platform::WideToUtf8(c.language) + " " + std::to_string(c.pageWidth));
        ASSERT_TRUE(app::SetLanguage(c.language));
        window.port.size = {c.pageWidth, 680};
        MakePage();
        auto index = std::make_shared<engine::index::FileIndex>();
        engine::index::NewEntry dcim;
        dcim.parent = 0;
        dcim.name = L"DCIM";
        dcim.folder = 1;
        engine::index::NewEntry camera = dcim;
        camera.parent = 2;
        camera.name = L"101CAMERA";
        engine::index::NewEntry photo;
        photo.parent = 3;
        photo.name = L"IMG_0005.JPG";
        photo.size = 91748;
        photo.modified = 134429722800000000ull;
        photo.kind = 1;
        index->AddEntries({dcim, camera, photo});
        page->InstallScan(index, nullptr);
        page->UpdateToolbar();
        page->RefreshList(true);
        page->list->Model().SetExpanded(3, true);  // nodes are entry + 1
        page->list->Model().SetExpanded(4, true);
        page->list->Refresh();
        window.core.Layout();

        ui::TreeList& list = *page->list;
        ASSERT_EQ(list.Model().RowCount(), 3);
        ASSERT_EQ(list.Model().Rows()[2].depth, 2u);
        const std::vector<float>& x = list.ColumnX();
        const std::vector<float>& w = list.ColumnWidths();
        ASSERT_EQ(w.size(), 4u);
        EXPECT_LE(x.back() + w.back(), list.bounds.Right() + 0.01f) << "a column runs past the list";
        // Indent, expander, check box and icon come before the text; 8 DIPs keep it off the edge.
        const float textLeft = x[0] + 12 + 2 * ui::TreeList::kIndent + 22 + 28 + 24;
        const float room = x[0] + w[0] - 8 - textLeft;
        const float needed = ui::MeasureText(L"IMG_0005.JPG", ui::TextSpec{ui::TextStyle::Body}, ui::kUnbounded).width;
        if (c.nameWhole) { EXPECT_GE(room, needed) << "name column " << w[0]; }
        // The date never gives way; the state column gives only what the name needs, so beside a
        // whole name the common state pill stays whole too.
        EXPECT_GE(w[2] - 24, ui::MeasureText(app::FormatFileTime(photo.modified), ui::TextSpec{ui::TextStyle::Caption},
                                             ui::kUnbounded).width);
        if (c.nameWhole) { EXPECT_GE(w[3] - 24, ui::MeasureBadge(app::Tr("files.state.recoverable")).width); }
        DropPage();
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

// The state column is as wide as the widest state of the language, also where the first rows
// show none: a state further down the list (a file that may be cut, found late by the carving) is
// shown whole in its pill, in every pack, wherever the column's cap allows.
TEST_F(FilesPageTest, TheStateColumnHoldsEveryStateOfTheLanguage) {
    const auto english = app::LoadLanguageResource(app::AvailableLanguages().front());
    ASSERT_TRUE(english);
    std::vector<std::string> states;
    for (const auto& [key, value] : *english) {
        if (key.starts_with("files.state.")) states.push_back(key);
    }
    ASSERT_GE(states.size(), 16u);
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        SCOPED_TRACE(platform::WideToUtf8(language.code));
        ASSERT_TRUE(app::SetLanguage(language.code));
        MakePage();
        auto index = std::make_shared<engine::index::FileIndex>();
        engine::index::NewEntry whole;  // a live file read whole: no state pill
        whole.parent = 0;
        whole.name = L"a.txt";
        whole.size = 10;
        whole.kind = 1;
        index->AddEntries({whole});
        page->InstallScan(index, nullptr);
        page->UpdateToolbar();
        page->RefreshList(true);
        window.core.Layout();
        const std::vector<float>& w = page->list->ColumnWidths();
        ASSERT_EQ(w.size(), 4u);
        for (const std::string& key : states) {
            // A cell keeps 12 DIPs clear on either side; the path view's column takes at most 188.
            const float need = ui::MeasureBadge(app::Tr(key)).width + 24;
            if (need <= 188) {
                EXPECT_GE(w.back() + 0.01f, need) << key << " \"" << platform::WideToUtf8(app::Tr(key)) << "\"";
            }
        }
        DropPage();
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

// Where the list has no room for every text of its first rows, the label of the group of the files
// found by signature is cut before the state of a file above it: a pill cut to its dot and an
// ellipsis says nothing, a label cut short still names its group (and shows whole in its tooltip).
// The names of files and folders keep their own room as before.
TEST_F(FilesPageTest, AGroupLabelGivesWayBeforeTheStatesTheRowsShow) {
    struct Case {
        float pageWidth;
        bool labelWhole;
    };
    for (const Case& c : {Case{820, true}, Case{760, false}}) {
        SCOPED_TRACE(c.pageWidth);
        window.port.size = {c.pageWidth, 680};
        MakePage();
        auto index = std::make_shared<engine::index::FileIndex>();
        engine::index::NewEntry incomplete;  // a live file part of whose data its file system lost
        incomplete.parent = 0;
        incomplete.name = L"Hike 02.jpg";
        incomplete.size = 6291456;
        incomplete.modified = 134429722800000000ull;
        incomplete.kind = 2;
        engine::index::NewEntry carved;
        carved.parent = 0;
        carved.name = L"Lease 2026.pdf";
        carved.state = engine::index::EntryState::kCarved;
        carved.size = 1048576;
        carved.formatId = 1;
        index->AddEntries({incomplete, carved});
        page->InstallScan(index, nullptr);
        page->UpdateToolbar();
        page->RefreshList(true);
        window.core.Layout();

        ui::TreeList& list = *page->list;
        ASSERT_EQ(list.Model().RowCount(), 2);  // the file, then the collapsed group of carved files
        const std::vector<float>& x = list.ColumnX();
        const std::vector<float>& w = list.ColumnWidths();
        ASSERT_EQ(w.size(), 4u);
        EXPECT_LE(x.back() + w.back(), list.bounds.Right() + 0.01f) << "a column runs past the list";
        const float pill = ui::MeasureBadge(app::Tr("files.state.incomplete")).width + 24;
        const float label = list.FirstColumnNeed(1);
        EXPECT_EQ(label + w[1] + w[2] + pill + ui::TreeList::kRightGutter <= list.bounds.width, c.labelWhole);
        EXPECT_EQ(w[0] + 0.01f >= label, c.labelWhole) << "name column " << w[0] << ", the label needs " << label;
        EXPECT_GE(w[0] + 0.01f, list.FirstColumnNeed(0)) << "the file's name is cut";
        EXPECT_GE(w[3] + 0.01f, pill) << "state column " << w[3];
        DropPage();
    }
}

}  // namespace files_page_test
}  // namespace velmora::pages::files
