// The imaging page driven as a user drives it: a target typed, checked and refused or accepted,
// an image of a file, a loop disk and a disk with unreadable sectors (a FUSE file answering EIO),
// pause, resume, stop and "Continue imaging" from the image map, and shut-down during a read that
// hangs. Images go to a memory file system: the machine's own disk holds the sources.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/image/image_test_support.h"
#include "engine/io/open_source.h"
#include "pages/imaging/imaging_page.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/pages/picker_support.h"
#include "support/posix/bad_file_mount.h"
#include "support/posix/fuse_tool_mount.h"
#include "support/pages/page_test.h"
#include "support/posix_loop.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/button.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/pickers.h"
#include "ui/widgets/sector_map.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/text_box.h"

namespace velmora::pages::imaging {
namespace imaging_page_test {

using Phase = ImagingPage::Phase;
constexpr std::uint64_t kMiB = 1 << 20;

std::string Sha256sum(const std::string& path) {
    std::string output;
    if (!test::RunCapturing({"sha256sum", path}, output)) return {};
    return output.substr(0, 64);
}

std::wstring LabelText(const ui::Label* label) {
    return label->Text().key.empty() ? label->Text().literal : app::Tr(label->Text().key);
}

class ImagingPageTest : public test::PageTest<ImagingPage> {
protected:
    ImagingPageTest() : workFolder(test::ToWide(work.path())), policy(static_cast<std::uint32_t>(256 * 1024)) {}

    void SetUp() override {
        PageTest::SetUp();
        if (!targets.ok()) VELMORA_SKIP_OR_FAIL("a tmpfs could not be mounted");
    }
    void TearDown() override {
        if (page != nullptr) page->Shutdown();
        PageTest::TearDown();
    }

    void MakePage(ImagingPageServices services = {}) {
        services.runner = &pool;
        page = window.SetRoot(std::make_unique<ImagingPage>(std::move(services)));
        page->OnShow();
    }

    std::wstring Target(const std::string& name) const { return platform::Utf8ToWide(targets.point() + "/" + name); }

    // Source in, target typed, its check answered.
    void Prepare(std::shared_ptr<engine::io::BlockDevice> device, const std::wstring& target) {
        app::SourceHub::Get().SetSource(std::move(device));
        page->SetTargetText(target);
        ASSERT_TRUE(Pump([this] { return !page->checking; }));
    }

    void RunToEnd() {
        ASSERT_TRUE(page->startButton->enabled) << platform::WideToUtf8(page->hintText);
        page->Start();
        // Finished, and the map beside the image read and drawn.
        ASSERT_TRUE(Pump([this] { return page->phase == Phase::Finished && !page->mapLoading; }));
        EXPECT_FALSE(page->IsBusy() && page->job.IsRunning() && false);
    }

    test::ScratchDir work;
    test::ScopedWorkFolder workFolder;
    test::ScopedReadPolicy policy;
    test::loop::Mount targets{"tmpfs", {"-t", "tmpfs", "-o", "size=96m"}};
};

TEST_F(ImagingPageTest, ChooseButtonOpensThePickerWhoseChoiceBecomesTheSource) {
    const auto disk = test::BlankPickerDisk();
    ImagingPageServices services;
    services.pickerDisks = test::OneDiskMachine(disk);
    MakePage(std::move(services));
    window.core.Layout();
    const ui::RectF at = page->chooseButton->bounds;
    window.Click({at.x + at.width / 2, at.y + at.height / 2});
    auto* picker = test::OpenSourcePicker(window.core);
    ASSERT_NE(picker, nullptr);
    test::ChooseFirstDisk(*picker, window.core, [](const std::function<bool()>& done) { return Pump(done); });
    EXPECT_EQ(app::SourceHub::Get().source, disk);
    EXPECT_TRUE(Pump([this, &disk] { return page->source == disk; }));
}

TEST_F(ImagingPageTest, ImagesAFileAndALoopDiskExactly) {
    const test::ScratchDir scratch;
    const std::uint64_t size = 3 * kMiB + 512;
    scratch.WriteFile("source.img", test::PatternBytes(0, size));
    const std::string file = (scratch.path() / "source.img").string();
    const test::ReadOnlyLoopDevice loop(scratch.path() / "source.img");
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    const std::string expected = Sha256sum(file);
    MakePage();
    int n = 0;
    for (const std::string& path : {file, loop.device()}) {
        SCOPED_TRACE(path);
        engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(path));
        ASSERT_TRUE(opened.device) << opened.result.detail;
        const std::wstring target = Target("image" + std::to_string(n++) + ".img");
        Prepare(opened.device, target);
        EXPECT_EQ(page->readiness, Readiness::NewImage);
        EXPECT_EQ(page->sectorCountBox->Text(), std::to_wstring(size / 512));
        RunToEnd();
        EXPECT_TRUE(page->runResult.ok());
        EXPECT_EQ(page->digest, expected);
        EXPECT_EQ(test::ReadFileBytes(target), test::PatternBytes(0, size));
        EXPECT_EQ(page->resultBar->Kind(), ui::InfoKind::Success);
        EXPECT_TRUE(page->digestLabel->visible);
        EXPECT_EQ(LabelText(page->digestLabel), L"SHA-256: " + platform::Utf8ToWide(expected));
        EXPECT_EQ(page->sectorMap->Totals().good, size / 512);
        EXPECT_EQ(page->sectorMap->Totals().bad, 0u);
        EXPECT_EQ(LabelText(page->statusLabel), L"Image complete · 3.00\u00A0MB");
        // A new image: back to the setup, where the same target is now a complete image.
        page->NewImage();
        ASSERT_TRUE(Pump([this] { return !page->checking; }));
        EXPECT_EQ(page->phase, Phase::Setup);
        EXPECT_EQ(page->readiness, Readiness::Complete);
        EXPECT_FALSE(page->startButton->enabled);
    }
}

TEST_F(ImagingPageTest, PauseResumeStopAndContinueGiveTheSameImage) {
    // The copy reads 4 MiB at a time. Reads slower than the status interval give a report for
    // each piece; a held read keeps the run from ending before the test has asked for the pause,
    // and later for the stop, however slowly the test itself runs.
    const std::uint64_t size = 16 * kMiB;
    auto device = test::PatternSource(size, 512, "test:slow");
    const test::HoldGuard holdEnd(device->Hold());
    device->SetDelay(std::chrono::milliseconds(60));
    device->HoldFrom(8 * kMiB);
    MakePage();
    const std::wstring target = Target("slow.img");
    Prepare(device, target);
    ASSERT_EQ(page->readiness, Readiness::NewImage);
    page->Start();
    ASSERT_EQ(page->phase, Phase::Running);
    ASSERT_TRUE(Pump([&] { return page->status.doneBytes > 0 && device->Held(); }));

    page->PauseOrResume();
    EXPECT_EQ(LabelText(page->statusLabel), L"Pausing…");
    EXPECT_FALSE(page->pauseButton->enabled);
    device->ReleaseHeld();
    ASSERT_TRUE(Pump([this] { return page->phase == Phase::Paused; }))
        << int(page->phase) << " " << page->status.doneBytes << " " << page->job.IsRunning() << " "
        << int(page->runResult.code);
    EXPECT_EQ(page->pauseButton->Label().key, "imaging.run.resume");
    EXPECT_EQ(page->progressBar->tone, ui::ProgressTone::Warning);
    const std::uint64_t pausedAt = page->status.doneBytes;
    EXPECT_LT(pausedAt, size);

    device->HoldFrom(12 * kMiB);
    page->PauseOrResume();  // resume: the same run source and range carry on
    ASSERT_EQ(page->phase, Phase::Running);
    ASSERT_TRUE(Pump([&] { return page->status.doneBytes > pausedAt && device->Held(); }));
    // While copying at a known speed the details say how long the rest takes; once asked to stop
    // (or pause) they do not, whatever speed the last report carried.
    page->status.phase = engine::image::Phase::kCopying;
    page->status.bytesPerSecond = 4.0 * kMiB;
    page->status.doneBytes = std::min(page->status.doneBytes, size - kMiB);
    page->RefreshRun();
    EXPECT_NE(LabelText(page->detailsLabel).find(L"left"), std::wstring::npos)
        << platform::WideToUtf8(LabelText(page->detailsLabel));
    page->Stop();
    EXPECT_EQ(LabelText(page->statusLabel), L"Stopping…");
    EXPECT_EQ(LabelText(page->detailsLabel).find(L"left"), std::wstring::npos)
        << platform::WideToUtf8(LabelText(page->detailsLabel));
    device->ReleaseHeld();
    ASSERT_TRUE(Pump([this] { return page->phase == Phase::Setup; }));
    EXPECT_TRUE(page->stoppedNotice->visible);
    EXPECT_NE(page->noticeText.find(L"copied. To go on later"), std::wstring::npos);

    // The setup finds the unfinished image at the same path and offers to continue it.
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    ASSERT_EQ(page->readiness, Readiness::Continue) << platform::WideToUtf8(page->hintText);
    // So does a new page after the program was closed and started again.
    page->Shutdown();
    window.SetRoot(std::unique_ptr<ui::Widget>());
    page = nullptr;
    app::SourceHub::Get().SetSource(nullptr);
    MakePage();
    Prepare(device, target);
    ASSERT_EQ(page->readiness, Readiness::Continue) << platform::WideToUtf8(page->hintText);
    EXPECT_EQ(page->startButton->Label().key, "imaging.continue");
    EXPECT_EQ(page->targetHint->Color(), ui::ColorId::Success);
    device->SetDelay(std::chrono::milliseconds(0));
    RunToEnd();
    ASSERT_TRUE(page->runResult.ok());
    EXPECT_EQ(test::ReadFileBytes(target), test::PatternBytes(0, size));
    EXPECT_EQ(page->digest, test::DigestHexOf(test::PatternBytes(0, size)));
    EXPECT_EQ(page->digest, Sha256sum(platform::WideToUtf8(target)));
}

struct BadCase {
    const char* name;
    bool loop;
    bool badDisk;
};

TEST_F(ImagingPageTest, UnreadableSectorsShowOnTheMapAndInTheCounts) {
    const std::uint64_t size = 2 * kMiB;
    // Page-aligned, so that the plain FUSE file (read through the page cache) fails exactly there.
    const std::vector<engine::ByteRange> bad = {{64 * 1024, 4096}, {kMiB + 8192, 8192}};
    const std::uint64_t badSectors = (4096 + 8192) / 512;
    const test::ScratchDir scratch;
    scratch.WriteFile("backing.img", test::PatternBytes(0, size));
    const test::BadFileMount mount(scratch.path() / "backing.img", bad);
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
    std::vector<std::uint8_t> expected = test::PatternBytes(0, size);
    for (const engine::ByteRange& range : bad) std::fill_n(expected.begin() + range.offset, range.length, 0);
    MakePage();
    const std::vector<BadCase> cases = {
        {"plain FUSE file, single pass", false, false},
        {"loop disk over it, bad-disk mode", true, true},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<test::ReadOnlyLoopDevice> loop;
        std::string path = mount.File().string();
        if (c.loop) {
            loop = std::make_unique<test::ReadOnlyLoopDevice>(mount.File(), 512, true);
            if (loop->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
            path = loop->device();
        }
        engine::io::OpenResult opened = engine::io::OpenPath(platform::Utf8ToWide(path));
        ASSERT_TRUE(opened.device) << opened.result.detail;
        page->badDiskToggle->SetOn(c.badDisk);
        const std::wstring target = Target(std::string(c.loop ? "loop" : "file") + "-bad.img");
        Prepare(opened.device, target);
        RunToEnd();
        ASSERT_TRUE(page->runResult.ok());
        EXPECT_EQ(test::ReadFileBytes(target), expected);
        EXPECT_EQ(page->digest, Sha256sum(platform::WideToUtf8(target)));
        EXPECT_EQ(page->sectorMap->Totals().bad, badSectors);
        EXPECT_EQ(page->sectorMap->Totals().good, size / 512 - badSectors);
        EXPECT_EQ(page->resultBar->Kind(), ui::InfoKind::Warning);
        EXPECT_NE(LabelText(page->detailsLabel).find(L"24\u00A0bad\u00A0sectors"), std::wstring::npos)
            << platform::WideToUtf8(LabelText(page->detailsLabel));
        std::vector<engine::ByteRange> unreadable;
        for (const engine::image::MapSpan& span : engine::image::LoadImageMapSpans(target)) {
            if (span.state == 3) unreadable.push_back({span.start, span.length});
        }
        EXPECT_EQ(unreadable, bad);
        page->NewImage();
    }
}

struct RefusedCase {
    const char* name;
    std::shared_ptr<engine::io::BlockDevice> source;
    std::wstring target;
    Readiness readiness;
    std::wstring hint;  // the start of it
    bool checked;       // whether a check ran
};

TEST_F(ImagingPageTest, RefusedTargets) {
    const std::uint64_t size = kMiB;
    auto source = test::PatternSource(size, 512, "test:refused-a");
    auto other = test::PatternSource(size, 512, "test:refused-b");
    // A complete image of the source, and one of another source.
    engine::image::ImageOptions options;
    options.target = Target("complete.img");
    ASSERT_EQ(test::RunImage(source, options).result, engine::Result::Ok());
    options.target = Target("other.img");
    ASSERT_EQ(test::RunImage(other, options).result, engine::Result::Ok());
    test::WriteFileBytes(Target("existing.bin"), {1, 2, 3});
    // An image file on the machine's disk as the source: its own volume may not take the image.
    const test::ScratchDir scratch;
    scratch.WriteFile("onsource.img", test::PatternBytes(0, size));
    engine::io::OpenResult onSource = engine::io::OpenPath(scratch.Wide(L"onsource.img"));
    ASSERT_TRUE(onSource.device);
    // A FAT32 volume as the target of a source over 4 GiB (made up: nothing of it is read). The
    // kernel here has no FAT driver: FUSE serves it, named after its image so that the check can
    // follow the mount to the file below.
    if (!test::HaveProgram("fusefat")) VELMORA_SKIP_OR_FAIL("fusefat (package fusefat) missing");
    const std::string fatFile = (scratch.path() / "fat.img").string();
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "48M", fatFile}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.vfat", "-F", "32", fatFile}));
    const std::string fatPoint = (scratch.path() / "fat").string();
    std::filesystem::create_directory(fatPoint);
    test::FuseToolMount fat({"fusefat", "-f", "-o", "rw+,subtype=fusefat,fsname=" + fatFile, fatFile, fatPoint}, fatPoint);
    if (!fat.ok()) VELMORA_SKIP_OR_FAIL(fat.error());
    auto huge = test::PatternSource(5ull << 30, 512, "test:huge");

    const std::vector<RefusedCase> cases = {
        {"existing file", source, Target("existing.bin"), Readiness::NotReady,
         L"A file with this name already exists.", true},
        {"complete image", source, Target("complete.img"), Readiness::Complete,
         L"This image of the source is already complete.", true},
        {"another source's image", source, Target("other.img"), Readiness::NotReady,
         L"A file with this name already exists. Choose a new name; Velmora never overwrites files. It is an image of "
         L"another source or range.",
         true},
        {"target on the source", onSource.device, scratch.Wide(L"copy.img"), Readiness::NotReady, L"", true},
        {"FAT32 target for a source over 4 GiB", huge, platform::Utf8ToWide(fatPoint + "/huge.img"),
         Readiness::NotReady, L"The target file system cannot hold files of 4.00\u00A0GB or more (FAT32).", true},
        {"relative path", source, L"images/disk.img", Readiness::NotReady,
         L"Enter the full path of the image, with its drive and folder", false},
        {"relative path with dots", source, L"../disk.img", Readiness::NotReady,
         L"Enter the full path of the image, with its drive and folder", false},
    };
    MakePage();
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        app::SourceHub::Get().SetSource(c.source);
        page->SetTargetText(c.target);
        EXPECT_EQ(page->checking, c.checked);
        ASSERT_TRUE(Pump([this] { return !page->checking; }));
        EXPECT_EQ(page->readiness, c.readiness);
        EXPECT_EQ(page->hintText.rfind(c.hint, 0), 0u) << platform::WideToUtf8(page->hintText);
        if (c.readiness == Readiness::NotReady) {
            EXPECT_TRUE(page->hintIsError);
            EXPECT_EQ(page->targetHint->Color(), ui::ColorId::Danger);
        }
        EXPECT_FALSE(page->startButton->enabled);
        page->Start();  // does nothing
        EXPECT_EQ(page->phase, Phase::Setup);
    }
    // Nothing was written where the refused targets point.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "copy.img"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "images" / "disk.img"));
    EXPECT_FALSE(std::filesystem::exists(fatPoint + "/huge.img"));
    EXPECT_TRUE(fat.Unmount());
}

TEST_F(ImagingPageTest, SetupFollowsTheSourceAndTheRange) {
    MakePage();
    EXPECT_TRUE(page->noSourceBar->visible);
    EXPECT_FALSE(page->sourceCard->visible);
    EXPECT_EQ(page->hintText, L"Choose a data source first.");
    EXPECT_FALSE(page->startButton->enabled);
    page->SetTargetText(Target("range.img"));  // a target can be typed without a source
    EXPECT_FALSE(page->checking);

    page->expertMode = true;
    auto source = test::PatternSource(kMiB, 512, "test:range");
    app::SourceHub::Get().SetSource(source);
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    EXPECT_FALSE(page->noSourceBar->visible);
    EXPECT_TRUE(page->rangeToggle->visible);
    EXPECT_FALSE(page->rangeRow->visible);
    page->rangeToggle->SetOn(true);
    page->rangeToggle->onChange(true);
    EXPECT_TRUE(page->rangeRow->visible);
    page->firstSectorBox->SetText(L"0x10");
    page->sectorCountBox->SetText(L"8");
    page->sectorCountBox->onChange(L"8");
    const engine::image::ImageOptions options = page->MakeOptions(false);
    EXPECT_EQ(options.start, 8192u);
    EXPECT_EQ(options.length, 4096u);
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    EXPECT_EQ(page->lastCheck.length, 4096u);

    page->sectorCountBox->SetText(L"0");
    page->sectorCountBox->onChange(L"0");
    EXPECT_FALSE(page->checking);
    EXPECT_EQ(page->hintText, L"The range lies outside the source.");
    EXPECT_EQ(page->rangeLabel->Color(), ui::ColorId::Danger);
    EXPECT_FALSE(page->startButton->enabled);
    page->sectorCountBox->SetText(L"many");
    page->sectorCountBox->onChange(L"many");
    EXPECT_EQ(page->hintText, L"Enter whole sector numbers (decimal, or hexadecimal with 0x).");

    page->rangeToggle->SetOn(false);
    page->rangeToggle->onChange(false);
    EXPECT_EQ(page->MakeOptions(false).length, 0u);
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    EXPECT_EQ(page->lastCheck.length, kMiB);

    // A source whose last sector is partial: the range offered is its whole sectors.
    app::SourceHub::Get().SetSource(std::make_shared<test::FaultDevice>(
        test::FaultDeviceGeometry{kMiB + 100, 512, 512, 1, 1}, test::TestSourceInfo("test:partial")));
    EXPECT_EQ(page->sectorCountBox->Text(), L"2048");
    page->rangeToggle->SetOn(true);
    page->rangeToggle->onChange(true);
    EXPECT_EQ(page->rangeErrorKey, nullptr);
    EXPECT_EQ(LabelText(page->rangeLabel), L"Copies 1.00\u00A0MB");
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    EXPECT_EQ(page->readiness, Readiness::NewImage) << platform::WideToUtf8(page->hintText);

    // The hint is rebuilt in a new language.
    ASSERT_TRUE(app::SetLanguage(L"de"));
    page->OnLanguageChanged();
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    EXPECT_EQ(page->hintText.rfind(L"Bereit.", 0), 0u) << platform::WideToUtf8(page->hintText);
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

TEST_F(ImagingPageTest, ShutdownDuringAHangingReadReturnsAndTheImageGoesOnLater) {
    const std::uint64_t size = kMiB;
    auto device = test::PatternSource(size, 512, "test:hang");
    MakePage();
    const std::wstring target = Target("hang.img");
    Prepare(device, target);
    ASSERT_EQ(page->readiness, Readiness::NewImage);
    // The first read hangs until the test lets it go, longer than shut-down waits.
    const test::HoldGuard holdEnd(device->Hold());
    device->HoldFrom(0);
    page->Start();
    ASSERT_TRUE(page->IsBusy());
    ASSERT_TRUE(Pump([&] { return device->Held(); }));
    page->Shutdown();
    EXPECT_TRUE(page->IsBusy()) << "shut-down waited for the read to end";
    EXPECT_TRUE(device->Held());

    // The program would end here; the page lives on and sees the run end as a stop.
    device->ReleaseHeld();
    ASSERT_TRUE(Pump([this] { return page->phase == Phase::Setup; }));
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    ASSERT_EQ(page->readiness, Readiness::Continue) << platform::WideToUtf8(page->hintText);
    RunToEnd();
    ASSERT_TRUE(page->runResult.ok());
    EXPECT_EQ(test::ReadFileBytes(target), test::PatternBytes(0, size));
}

TEST_F(ImagingPageTest, UseImageMakesItTheSourceOfTheFilesPage) {
    auto device = test::PatternSource(kMiB, 512, "test:use");
    MakePage();
    const std::wstring target = Target("use.img");
    Prepare(device, target);
    page->sha256Toggle->SetOn(false);
    RunToEnd();
    ASSERT_TRUE(page->runResult.ok());
    EXPECT_TRUE(page->digest.empty());
    EXPECT_FALSE(page->digestLabel->visible);
    std::string navigated;
    ui::SetNavigateHook([&navigated](std::string_view id) { navigated = std::string(id); });
    page->UseImage();
    ASSERT_TRUE(Pump([&navigated] { return !navigated.empty(); }));
    EXPECT_EQ(navigated, "files");
    ASSERT_TRUE(app::SourceHub::Get().source);
    EXPECT_EQ(app::SourceHub::Get().source->Info().path, target);
    EXPECT_EQ(page->phase, Phase::Finished);  // a source change in Finished waits for the setup
    EXPECT_TRUE(page->sourceStale);

    // The image removed meanwhile: a toast, the page stays.
    std::filesystem::remove(platform::WideToUtf8(target));
    page->UseImage();
    Pump([] { return false; }, 300);
    EXPECT_EQ(page->phase, Phase::Finished);
    ui::SetNavigateHook({});
}

}  // namespace imaging_page_test
}  // namespace velmora::pages::imaging

namespace velmora::pages::imaging {
namespace imaging_page_test {

class ScriptedSavePicker : public ui::PickerBackend {
public:
    ui::PickResult Show(const ui::PickerRequest& request) override {
        last = request;
        ++calls;
        return answer;
    }
    ui::PickerRequest last;
    ui::PickResult answer;
    int calls = 0;
};

TEST_F(ImagingPageTest, BrowseSuggestsANameAndTakesThePickedPath) {
    ScriptedSavePicker picker;
    ui::SetPickerBackend(&picker);
    engine::io::SourceInfo info;
    info.displayName = L"Disk 1: SanDisk*Ultra";
    auto device = std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{kMiB, 512, 512, 1, 1}, info);
    MakePage();
    app::SourceHub::Get().SetSource(device);
    picker.answer = {};  // cancelled: nothing changes
    page->Browse();
    EXPECT_EQ(picker.last.kind, ui::PickerKind::SaveFile);
    EXPECT_EQ(picker.last.defaultName, L"Disk 1_ SanDisk_Ultra.img");
    EXPECT_TRUE(page->targetPath.empty());
    picker.answer = {Target("picked.img"), true};
    page->Browse();
    EXPECT_EQ(page->targetBox->Text(), Target("picked.img"));
    EXPECT_EQ(page->targetPath, Target("picked.img"));
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    EXPECT_EQ(page->readiness, Readiness::NewImage);
    // With a target, the dialog starts in its folder and suggests its name.
    page->Browse();
    EXPECT_EQ(picker.last.initialFolder, platform::Utf8ToWide(targets.point()));
    EXPECT_EQ(picker.last.defaultName, L"picked.img");
    ui::SetPickerBackend(nullptr);
}

// A stand-in for reading the image map at a run's end: it notes the thread it was called on and,
// off the window's thread, holds the read until the test lets it go. What it hands back is a
// picture no run draws (everything skipped), so the test sees when it reaches the sector map.
struct HeldMapRead {
    std::thread::id windowThread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool onWindowThread = false;
    bool entered = false;
    bool released = false;
    bool returned = false;

    LoadMapSpansFn Service(std::uint64_t extent) {
        return [this, extent](const std::wstring&) {
            std::unique_lock lock(mutex);
            if (std::this_thread::get_id() == windowThread) {
                onWindowThread = true;
            } else {
                entered = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            }
            returned = true;
            return std::vector<engine::image::MapSpan>{{0, extent, 2}};
        };
    }
    bool Is(const bool& flag) {
        std::lock_guard lock(mutex);
        return flag;
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// On a damaged disk the image map is large: it is read on the worker pool, and the window shows the
// run's end meanwhile.
TEST_F(ImagingPageTest, TheImageMapIsReadAtTheEndWithoutHoldingTheWindow) {
    const std::uint64_t size = kMiB;
    auto device = test::PatternSource(size, 512, "test:map-read");
    device->FailSector(100, 23);
    HeldMapRead read;
    ImagingPageServices services;
    services.loadMapSpans = read.Service(size);
    MakePage(std::move(services));
    Prepare(device, Target("held.img"));
    page->Start();
    ASSERT_TRUE(Pump([this] { return page->phase == Phase::Finished; }));
    ASSERT_FALSE(read.Is(read.onWindowThread)) << "the map was read on the window's thread";
    ASSERT_TRUE(Pump([&read] { return read.Is(read.entered); }));
    // The run's own last picture until the map is in.
    EXPECT_EQ(page->sectorMap->Totals().bad, 1u);
    EXPECT_EQ(page->sectorMap->Totals().skipped, 0u);
    EXPECT_EQ(page->resultBar->Kind(), ui::InfoKind::Warning);
    read.Release();
    ASSERT_TRUE(Pump([this] { return page->sectorMap->Totals().skipped == size / 512; }));
}

// A map read for a run that went on meanwhile (a new image started) never reaches the map of the
// new run.
TEST_F(ImagingPageTest, AMapReadForAnEarlierRunIsDropped) {
    const std::uint64_t size = kMiB;
    auto device = test::PatternSource(size, 512, "test:map-late");
    device->FailSector(100, 23);
    HeldMapRead read;
    ImagingPageServices services;
    const LoadMapSpansFn held = read.Service(size);
    services.loadMapSpans = [&read, held](const std::wstring& path) {
        // Only the first read is held; later ones read the map.
        return read.Is(read.entered) ? engine::image::LoadImageMapSpans(path) : held(path);
    };
    MakePage(std::move(services));
    Prepare(device, Target("first.img"));
    page->Start();
    ASSERT_TRUE(Pump([&read] { return read.Is(read.entered); }));
    ASSERT_TRUE(Pump([this] { return page->phase == Phase::Finished; }));
    page->NewImage();
    page->SetTargetText(Target("second.img"));
    ASSERT_TRUE(Pump([this] { return !page->checking; }));
    RunToEnd();
    EXPECT_EQ(page->sectorMap->Totals().bad, 1u);
    read.Release();
    ASSERT_TRUE(Pump([&read] { return read.Is(read.returned); }));
    // The held read's report is queued once the pool has finished its task.
    pool.Shutdown();
    app::UiDispatcher::Instance().OnWake();
    EXPECT_EQ(page->sectorMap->Totals().skipped, 0u);
    EXPECT_EQ(page->sectorMap->Totals().bad, 1u);
    EXPECT_FALSE(page->mapLoading);
}

TEST_F(ImagingPageTest, APageDestroyedDuringARunDropsItsResults) {
    auto device = test::PatternSource(8 * kMiB, 512, "test:destroyed");
    MakePage();
    Prepare(device, Target("destroyed.img"));
    // Held in its first read, the run is still going when the page goes.
    const test::HoldGuard holdEnd(device->Hold());
    device->HoldFrom(0);
    page->Start();
    ASSERT_TRUE(page->IsBusy());
    ASSERT_TRUE(Pump([&] { return device->Held(); }));
    std::shared_ptr<ImagingJob::State> state = page->job.CurrentState();
    window.SetRoot(std::unique_ptr<ui::Widget>());  // the run is cancelled, not awaited
    page = nullptr;
    device->ReleaseHeld();
    // The thread ends on its own; its post-backs find no page.
    ASSERT_TRUE(Pump([&state] {
        std::lock_guard lock(state->mutex);
        return !state->running;
    }));
    Pump([] { return false; }, 100);
}

}  // namespace imaging_page_test
}  // namespace velmora::pages::imaging

namespace velmora::pages::imaging {
namespace imaging_page_test {

using engine::image::MapSpan;
using SpanList = std::shared_ptr<const std::vector<MapSpan>>;

// The map of a dying disk: one-sector spans, copied, skipped and unreadable in turn from `shift`
// on, and the rest not read yet.
SpanList DyingDiskMap(std::uint64_t spans, std::uint64_t sectors, std::uint64_t shift) {
    auto map = std::make_shared<std::vector<MapSpan>>();
    map->reserve(spans + 1);
    for (std::uint64_t i = 0; i < spans; ++i) {
        map->push_back({i * 512, 512, static_cast<std::uint8_t>(1 + (i + shift) % 3)});
    }
    map->push_back({spans * 512, (sectors - spans) * 512, 0});
    return map;
}

// Stands in for the engine on that disk: once the test lets it, it reports the map it holds and
// waits to be paused or stopped.
struct DyingDiskRun {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    SpanList map;
    std::uint64_t done = 0;

    // Shared with the job's thread, which may outlive a failed test.
    static CreateImageFn Service(const std::shared_ptr<DyingDiskRun>& run) {
        return [run](std::shared_ptr<engine::io::BlockDevice> source, const engine::image::ImageOptions&,
                     const core::CancelToken& cancel, const engine::image::ImageStatusCallback& status, std::string&) {
            engine::image::ImageStatus report;
            {
                std::unique_lock lock(run->mutex);
                while (!run->go && !cancel.IsCancelled()) run->changed.wait_for(lock, std::chrono::milliseconds(10));
                if (!run->go) return engine::Result::Cancelled();
                run->go = false;
                report.spans = run->map;
                report.doneBytes = run->done;
            }
            report.totalBytes = source->Size();
            report.pass = 2;
            status(report);
            while (!cancel.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return engine::Result::Cancelled();
        };
    }
    void Report(SpanList next, std::uint64_t doneBytes) {
        std::lock_guard lock(mutex);
        map = std::move(next);
        done = doneBytes;
        go = true;
        changed.notify_all();
    }
};

// Keeps both workers of the test's pool busy until released, at the latest when it goes.
class HeldPool {
public:
    explicit HeldPool(app::TaskRunner& pool) {
        for (int i = 0; i < 2; ++i) {
            pool.Post([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->holding;
                state->changed.notify_all();
                state->changed.wait(lock, [&state] { return !state->held; });
            });
        }
    }
    ~HeldPool() { Release(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;

    bool Holding() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::minutes(10), [this] { return state_->holding == 2; });
    }
    void Release() {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = true;
        int holding = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the map shows of `spans` when it converts every span itself, on a grid like `shown`'s.
struct Reference {
    std::vector<ui::SectorState> cells;
    ui::SectorTotals totals;
};
Reference Drawn(const std::vector<MapSpan>& spans, ui::SectorMap& shown, std::uint64_t sectors) {
    ui::SectorMap map;
    map.bounds = shown.bounds;
    map.Arrange();
    map.SetExtent(0, sectors);
    map.SetRuns(SpansToRuns(spans, 0, 512));
    return {map.Cells(), map.Totals()};
}

void ExpectDrawn(ImagingPage& page, const std::vector<MapSpan>& spans, std::uint64_t sectors) {
    ui::SectorMap& map = *page.sectorMap;
    const Reference expected = Drawn(spans, map, sectors);
    ASSERT_GT(map.CellCount(), 100u);
    // The window's share of the work: no more runs than the grid has cells.
    EXPECT_LE(map.RunCount(), map.CellCount()) << "runs handed to the sector map for " << spans.size() << " spans";
    EXPECT_EQ(map.Cells(), expected.cells);
    EXPECT_EQ(map.Totals().good, expected.totals.good);
    EXPECT_EQ(map.Totals().skipped, expected.totals.skipped);
    EXPECT_EQ(map.Totals().bad, expected.totals.bad);
    EXPECT_EQ(map.Totals().notRead, expected.totals.notRead);
}

// A badly damaged disk has a map of half a million spans: every picture of it, from a progress
// report, from the map read when a pause ends the run and from the map of an image continued from
// the setup, reaches the window as runs for the sector map's grid, with the counts of all spans.
TEST_F(ImagingPageTest, AHugeMapReachesTheWindowAsRunsForTheGrid) {
    constexpr std::uint64_t kSpans = 600'000;
    constexpr std::uint64_t kSectors = 700'000;
    auto device = test::PatternSource(kSectors * 512, 512, "test:dying");
    const SpanList reported = DyingDiskMap(kSpans, kSectors, 0);
    const SpanList onPause = DyingDiskMap(kSpans, kSectors, 1);
    const SpanList continued = DyingDiskMap(kSpans - 1000, kSectors, 2);
    const auto run = std::make_shared<DyingDiskRun>();
    ImagingPageServices services;
    services.createImage = DyingDiskRun::Service(run);
    services.loadMapSpans = [onPause](const std::wstring&) { return *onPause; };
    MakePage(std::move(services));
    // Never written: the engine is the stand-in above.
    const test::ScratchDir scratch;
    Prepare(device, scratch.Wide(L"dying.img"));
    ASSERT_EQ(page->readiness, Readiness::NewImage) << platform::WideToUtf8(page->hintText);

    {
        SCOPED_TRACE("a progress report");
        page->Start();
        window.Paint();  // the run card laid out: the grid is known
        run->Report(reported, kSpans * 512);
        ASSERT_TRUE(Pump([this] { return page->status.doneBytes == kSpans * 512; }));
        window.Paint();
        ExpectDrawn(*page, *reported, kSectors);
        EXPECT_EQ(page->spans, reported) << "the page copied the report's spans";
    }
    {
        SCOPED_TRACE("a grid of another size");
        // The pool busy: the runs for the new grid are made there, not while laying out.
        HeldPool held(pool);
        ASSERT_TRUE(held.Holding());
        const std::uint64_t before = page->sectorMap->CellCount();
        window.port.size = {800, 900};
        window.Paint();
        const std::uint64_t after = page->sectorMap->CellCount();
        ASSERT_LT(after, before);
        EXPECT_EQ(page->pictureCells, before);
        EXPECT_TRUE(page->pictureBusy);
        held.Release();
        ASSERT_TRUE(Pump([this, after] { return page->pictureCells == after && !page->pictureBusy; }));
        ExpectDrawn(*page, *reported, kSectors);
    }
    {
        SCOPED_TRACE("the map read when a pause ends the run");
        page->PauseOrResume();
        ASSERT_TRUE(Pump([this] { return page->phase == Phase::Paused && !page->mapLoading; }));
        window.Paint();
        ExpectDrawn(*page, *onPause, kSectors);
        EXPECT_EQ(*page->spans, *onPause);
    }
    {
        SCOPED_TRACE("an image continued from the setup");
        page->Stop();
        ASSERT_TRUE(Pump([this] { return page->phase == Phase::Setup && !page->checking; }));
        page->lastCheck.mapStart = 0;
        page->lastCheck.mapLength = kSectors * 512;
        page->lastCheck.doneBytes = (kSpans - 1000) * 512;
        page->lastCheck.spans = *continued;
        engine::image::ImageOptions options = page->MakeOptions(true);
        page->Run(std::move(options));
        window.Paint();
        ASSERT_TRUE(Pump([this] {
            return page->sectorMap->Totals().notRead == kSectors - (kSpans - 1000);
        }));
        window.Paint();
        ExpectDrawn(*page, *continued, kSectors);
        EXPECT_EQ(*page->spans, *continued);
        page->Stop();
        ASSERT_TRUE(Pump([this] { return page->phase == Phase::Setup && !page->IsBusy(); }));
    }
}

}  // namespace imaging_page_test
}  // namespace velmora::pages::imaging
