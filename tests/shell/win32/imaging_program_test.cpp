// The real program under wine images a disk with unreadable ranges as a user does it: the disk
// (a slow FUSE file whose bad ranges fail, served by ctest and given a drive letter of its own)
// opened on the home page through the system's file dialog, "Disk imaging" chosen, a target
// typed, the copy stopped half-way and the program closed; started again, the same steps offer
// "Continue imaging", which finishes the image from its map. The window is driven by messages
// only; where to click comes from the same window built in this process in the same state.
// Pictures of the program's own window go to ui-screens/ (imaging-program-*.png).
//
// The program runs as a user without administrator rights runs it. Elevated, it keeps the key
// that signs its image maps in the machine-wide data folder, which must be owned by
// Administrators or SYSTEM; wine reports the owner of every file from its Unix owner (the
// calling user, whatever owner was asked for) and keeps no access lists, so that folder never
// passes its check there and each elevated process signs with a key of its own. Not elevated,
// the key lives in the user's own work folder (here, portable, beside the program), where wine
// keeps it like Windows does.
#include <gtest/gtest.h>

#include "../../ui/win32/screen_pixels.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/ui_dispatcher.h"
#include "engine/image/image_check.h"
#include "engine/image/image_map.h"
#include "engine/image/image_test_support.h"
#include "engine/safety/target_check.h"
#include "pages/home_page.h"
#include "pages/imaging/imaging_page.h"
#include "platform/unicode/utf.h"
#include "shell/elevation.h"
#include "shell/source_hub.h"
#include "shell/win32/main_window_win32.h"
#include "support/fixtures.h"
#include "support/ui/program_process.h"
#include "support/ui/real_window.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/text_box.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/window_system.h"

namespace velmora::shell {
namespace imaging_program_test {

namespace fs = std::filesystem;
using pages::imaging::ImagingPage;
using Phase = ImagingPage::Phase;

constexpr int kFileNameEdit = 1152;  // the open dialog's file-name field
// How long the program may take to answer a message or to reach a state before the test gives up:
// a limit for a program that went astray, far beyond what a busy machine needs.
constexpr DWORD kAnswerLimitMs = 600000;

// Wine's mount manager as winecfg drives it: a drive letter for a Linux folder, or none.
constexpr DWORD kDefineUnixDrive = CTL_CODE(0x6D, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
struct UnixDriveRequest {
    ULONG size;
    ULONG type;
    ULONG fsType;
    DWORD serial;
    ULONGLONG unixDevice;
    WCHAR letter;
    USHORT mountPointOffset;
    USHORT deviceOffset;
    USHORT labelOffset;
};

bool DefineUnixDrive(wchar_t letter, const std::string& unixFolder) {
    std::vector<char> request(sizeof(UnixDriveRequest) + unixFolder.size() + 1, 0);
    auto* drive = reinterpret_cast<UnixDriveRequest*>(request.data());
    drive->size = static_cast<ULONG>(request.size());
    drive->type = 3;  // a hard-disk volume
    drive->letter = static_cast<WCHAR>(letter | 0x20);
    if (!unixFolder.empty()) {
        drive->mountPointOffset = sizeof(UnixDriveRequest);
        std::memcpy(request.data() + sizeof(UnixDriveRequest), unixFolder.c_str(), unixFolder.size());
    }
    HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (manager == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(manager, kDefineUnixDrive, request.data(), static_cast<DWORD>(request.size()), nullptr,
                                    0, &returned, nullptr);
    CloseHandle(manager);
    return ok != 0;
}

// The disk ctest serves (tests/fuse/wine_bad_disk.sh) with its unreadable ranges. Its folder
// gets a drive letter of its own, as a second disk has on Windows: a file on another Linux file
// system under Z:\ belongs to no volume that wine can name, and the program refuses to image
// what it cannot place.
struct ServedDisk {
    std::string unixFolder;
    std::wstring folder;  // as wine sees it, through Z:
    wchar_t letter = 0;
    std::vector<engine::ByteRange> bad;

    bool Load() {
        wchar_t value[1024] = {};
        const DWORD n = GetEnvironmentVariableW(L"VELMORA_BAD_DISK", value, 1024);
        if (n == 0 || n >= 1024) return false;
        unixFolder = platform::WideToUtf8(value);
        folder = test::WinePathOf(unixFolder);
        std::ifstream in(fs::path(folder + L"\\bad.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            bad.push_back({std::stoull(line.substr(0, colon)), std::stoull(line.substr(colon + 1))});
        }
        return !bad.empty() && fs::exists(fs::path(folder + L"\\mnt\\disk.img"));
    }
    // Maps the served folder to the last free letter from R: down.
    bool Mount() {
        const DWORD used = GetLogicalDrives();
        for (wchar_t c = L'R'; c > L'D'; --c) {
            if ((used & (1u << (c - L'A'))) != 0) continue;
            if (!DefineUnixDrive(c, unixFolder + "/mnt")) return false;
            letter = c;
            return true;
        }
        return false;
    }
    ~ServedDisk() {
        if (letter != 0) (void)DefineUnixDrive(letter, {});
    }
    [[nodiscard]] std::wstring Disk() const { return std::wstring(1, letter) + L":\\disk.img"; }
    // The hold of tests/fuse/wine_bad_disk.sh: made, seen taking effect, let go.
    [[nodiscard]] bool Hold() const { return static_cast<bool>(std::ofstream(fs::path(folder + L"\\hold"))); }
    [[nodiscard]] bool Held() const { return fs::exists(fs::path(folder + L"\\hold.held")); }
    [[nodiscard]] bool Release() const { return DeleteFileW((folder + L"\\hold").c_str()) != 0; }
    [[nodiscard]] std::wstring Backing() const { return folder + L"\\backing.img"; }
};

// The visible open or save dialog of a process, or null.
HWND DialogOf(DWORD processId) { return test::WindowOfProcess(processId, L"#32770", true); }

std::uint64_t FileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

ULONGLONG WriteTimeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

class ImagingProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        if (!disk.Load()) VELMORA_SKIP_OR_FAIL("no disk with bad sectors served (ctest serves one: wine_bad_disk_up)");
        ASSERT_TRUE(disk.Mount()) << "wine's mount manager gave the served disk no drive letter";
        const fs::path built = test::ProgramDir() / "Velmora.exe";
        if (!fs::exists(built)) VELMORA_SKIP_OR_FAIL("Velmora.exe has not been built");
        // A portable copy keeps its settings and logs beside itself, away from the prefix's.
        exe = fs::path(folder.Wide()) / "Velmora.exe";
        fs::copy_file(built, exe);
        std::ofstream(fs::path(folder.Wide()) / "portable.ini").put('\n');
        target = folder.Wide(L"disk.img");
        // The program refuses a target it cannot place beside the source (the image might land on
        // the disk being rescued): the same check, asked here first, must pass.
        engine::io::SourceInfo source;
        source.kind = engine::io::SourceKind::RawImage;
        source.path = disk.Disk();
        // Wine's mount manager may answer for the new drive a while after defining it (longer on a busy
        // machine); while it cannot place the drive's folder (error 4390) neither can the program, which
        // is wine's limit, not the program's: after the ten minutes that end a test gone astray, the test
        // has nothing to drive and skips with the reason.
        engine::safety::TargetCheckResult verdict = engine::safety::CheckTarget(source, target);
        for (const ULONGLONG until = GetTickCount64() + 600000; !verdict.ok() && GetTickCount64() < until;) {
            Sleep(200);
            verdict = engine::safety::CheckTarget(source, target);
        }
        if (!verdict.ok()) {
            GTEST_SKIP() << "wine cannot place the served disk beside the target (the program would refuse it: check "
                         << int(verdict.code) << ", error " << verdict.detail << ")";
        }

        app::UiDispatcher::Instance().Start();
        SetElevationQuery([] { return false; });  // the program runs without administrator rights
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        app::SourceHub::Get().SetSource(nullptr);
        pages::HomePageServices services = pages::DefaultHomePageServices();
        services.pickImage = [](ui::NativeWindowHandle) -> std::optional<std::wstring> { return std::nullopt; };
        local = std::make_unique<MainWindow>(std::move(services));
        ASSERT_TRUE(local->Create());
        ShowWindow(local->window.NativeWindow(), SW_SHOWNOACTIVATE);
        home = dynamic_cast<pages::HomePage*>(local->root->FindPage("home"));
        page = dynamic_cast<ImagingPage*>(local->root->FindPage("imaging"));
        ASSERT_NE(home, nullptr);
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override {
        if (page != nullptr) page->Shutdown();
        local.reset();
        SetElevationQuery({});
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
    }

    // Starts the program, not elevated, and waits for its window, sized like the one here.
    void StartProgram(test::ProgramProcess& program) {
        ASSERT_TRUE(program.StartAsStandardUser(exe)) << "no standard user's token to start the program with";
        processId = program.info.dwProcessId;
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(program.info.hProcess, TOKEN_QUERY, &token));
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
        CloseHandle(token);
        ASSERT_EQ(elevation.TokenIsElevated, 0u);
        ASSERT_TRUE(test::PumpUntil(
            [this] { return test::ProgramWindow(processId) != nullptr && IsWindowVisible(test::ProgramWindow(processId)); },
            kAnswerLimitMs));
        remote = test::ProgramWindow(processId);
        HWND here = local->window.NativeWindow();
        RECT theirs{};
        RECT ours{};
        GetClientRect(remote, &theirs);
        GetClientRect(here, &ours);
        if (theirs.right != ours.right || theirs.bottom != ours.bottom) {
            RECT outer{};
            GetWindowRect(remote, &outer);
            SetWindowPos(here, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            test::PumpUntil([] { return false; }, 200);
            GetClientRect(here, &ours);
        }
        ASSERT_EQ(theirs.right, ours.right);
        ASSERT_EQ(theirs.bottom, ours.bottom);
    }

    // Sends a message to the program and returns once it has handled it. A program that is slow
    // to answer (a busy machine) is waited for, not taken for hung: only a program that has
    // ended, or not answered for ten minutes, fails the call.
    [[nodiscard]] bool SendToProgram(UINT message, WPARAM wParam, LPARAM lParam, DWORD_PTR* answer = nullptr) const {
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutW(remote, message, wParam, lParam, SMTO_NORMAL, kAnswerLimitMs,
                                   answer != nullptr ? answer : &ignored) != 0;
    }

    // A click in the program's window where `widget` lies in the window here, handled by the
    // program when this returns. A click that opens a modal dialog (the program answers the
    // button's release only once the dialog has closed) posts the release instead.
    void Click(const ui::Widget* widget, bool opensADialog = false) {
        local->LayOut();
        ASSERT_TRUE(widget->visible);
        const ui::RectF b = widget->bounds;
        const LPARAM at = test::ClientPointOf(local->window, {b.x + b.width / 2, b.y + b.height / 2});
        ASSERT_TRUE(SendToProgram(WM_MOUSEMOVE, 0, at));
        ASSERT_TRUE(SendToProgram(WM_LBUTTONDOWN, MK_LBUTTON, at));
        if (opensADialog) {
            PostMessageW(remote, WM_LBUTTONUP, 0, at);
        } else {
            ASSERT_TRUE(SendToProgram(WM_LBUTTONUP, 0, at));
        }
    }

    // A picture of the program's own window into `path`, asked for as scripts/run asks.
    [[nodiscard]] bool PictureTo(const std::wstring& path) const {
        COPYDATASTRUCT data{};
        data.dwData = ui::win32::kPictureRequest;
        data.cbData = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
        data.lpData = const_cast<wchar_t*>(path.c_str());
        DWORD_PTR answer = 0;
        return SendToProgram(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), &answer) && answer == TRUE;
    }

    void Picture(const std::wstring& name) {
        const std::wstring path = test::ScreenFile(L"imaging-program-" + name + L"-light.png");
        EXPECT_TRUE(PictureTo(path)) << "no picture of " << platform::WideToUtf8(name);
        EXPECT_FALSE(test::ReadPng(path).Empty());
    }

    // Whether the program's window shows `widget` as the window here shows it. Both windows have
    // one size and one layout, so once the program has reached the state the window here was put
    // in, the widget's box holds the same pixels in both (a few may differ where text is
    // smoothed). This is how the test knows that the program has done what it was asked, however
    // long that took on a busy machine.
    [[nodiscard]] bool ProgramShows(const ui::Widget* widget) {
        local->LayOut();
        const std::wstring here = folder.Wide(L"compare-here.png");
        const std::wstring there = folder.Wide(L"compare-there.png");
        DeleteFileW(here.c_str());
        DeleteFileW(there.c_str());
        if (!local->window.RenderToPng(here, 1.0f) || !PictureTo(there)) return false;
        const test::Pixels mine = test::ReadPng(here);
        const test::Pixels theirs = test::ReadPng(there);
        if (mine.Empty() || mine.width != theirs.width || mine.height != theirs.height) return false;
        const ui::RectF b = widget->bounds;
        const auto x0 = static_cast<unsigned>(std::max(b.x, 0.0f));
        const auto y0 = static_cast<unsigned>(std::max(b.y, 0.0f));
        const unsigned x1 = std::min(static_cast<unsigned>(b.x + b.width), mine.width);
        const unsigned y1 = std::min(static_cast<unsigned>(b.y + b.height), mine.height);
        unsigned differing = 0;
        unsigned all = 0;
        for (unsigned y = y0; y < y1; ++y) {
            for (unsigned x = x0; x < x1; ++x, ++all) {
                const std::uint32_t a = mine.Rgb(x, y);
                const std::uint32_t c = theirs.Rgb(x, y);
                for (int shift : {0, 8, 16}) {
                    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((c >> shift) & 0xFF)) > 24) {
                        ++differing;
                        break;
                    }
                }
            }
        }
        return all > 0 && differing * 100 < all;
    }

    // Waits until the program shows `widget` as the window here does.
    void AwaitProgramShowing(const ui::Widget* widget, const char* what) {
        ASSERT_TRUE(test::PumpUntil([&] { return ProgramShows(widget); }, kAnswerLimitMs))
            << "the program never showed " << what << " as the window here does; its folder and log:\n"
            << FolderReport();
    }

    // The program's window title: it names the current source once a task has taken it.
    [[nodiscard]] std::wstring ProgramTitle() const {
        wchar_t title[512] = {};
        const int length = GetWindowTextW(remote, title, 512);
        return std::wstring(title, static_cast<std::size_t>(std::max(length, 0)));
    }

    // On the home page: "Open image", the file typed into the system's dialog, then the imaging
    // task with the disk chosen; on the imaging page the target typed. The window here does the
    // same, and each step waits until the program shows what the window here shows.
    void OpenTheDiskAndTypeTheTarget() {
        ui::RequestNavigate("home");
        ASSERT_TRUE(test::PumpUntil([this] { return home->loadedOnce && !home->refreshing; }, kAnswerLimitMs));
        // The program lists the machine's disks meanwhile (none under wine); until it has, its page
        // lacks the notice above the list that the window here shows, and "Open image…" lies higher.
        AwaitProgramShowing(home->openImageButton, "\"Open image…\" where it lies here");
        if (HasFatalFailure()) return;
        Click(home->openImageButton, true);
        HWND dialog = nullptr;
        ASSERT_TRUE(test::PumpUntil([&] { return (dialog = DialogOf(processId)) != nullptr; }, kAnswerLimitMs))
            << "the program opened no file dialog";
        HWND name = nullptr;
        ASSERT_TRUE(test::PumpUntil(
            [&] { return (name = GetDlgItem(dialog, kFileNameEdit)) != nullptr && IsWindowVisible(name); }, kAnswerLimitMs))
            << "the file dialog has no file-name field";
        DWORD_PTR ignored = 0;
        ASSERT_TRUE(SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(disk.Disk().c_str()), SMTO_NORMAL,
                                        kAnswerLimitMs, &ignored) != 0);
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(test::PumpUntil([&] { return DialogOf(processId) == nullptr; }, kAnswerLimitMs));
        if (home->snapshots.empty()) home->OpenImageAt(disk.Disk());
        ASSERT_TRUE(test::PumpUntil([this] { return home->snapshots.size() == 1 && home->selectedDisk == 0; },
                                    kAnswerLimitMs));
        AwaitProgramShowing(home->selectionLabel, "the opened disk chosen");
        if (HasFatalFailure()) return;
        Picture(L"home");
        ASSERT_EQ(home->taskCards.size(), 4u);
        Click(home->taskCards[3]);
        home->StartTask("imaging");
        ASSERT_EQ(local->root->current, page);
        ASSERT_TRUE(test::PumpUntil([this] { return page->source != nullptr && !page->checking; }, kAnswerLimitMs));
        AwaitProgramShowing(page->sourceDescription, "the disk as the imaging page's source");
        if (HasFatalFailure()) return;
        Click(page->targetBox);
        for (const wchar_t c : target) PostMessageW(remote, WM_CHAR, c, 1);
        page->SetTargetText(target);
        ASSERT_TRUE(test::PumpUntil([this] { return !page->checking; }, kAnswerLimitMs));
        // The program has checked the typed target once its start button looks as it does here.
        AwaitProgramShowing(page->startButton, "the start button after the target's check");
    }

    // What lies in the program's folder, and its log: where a run went when it went astray.
    [[nodiscard]] std::string FolderReport() const {
        std::string report;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(folder.Wide()), error)) {
            report += entry.path().string() + "\n";
            if (entry.path().parent_path().filename() == "logs") {
                std::ifstream in(entry.path(), std::ios::binary);
                report.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        return report;
    }

    // Closes the program as its user does and waits for its end.
    void Close(test::ProgramProcess& program) {
        PostMessageW(remote, WM_CLOSE, 0, 0);
        EXPECT_EQ(program.Wait(kAnswerLimitMs), 0u);
        remote = nullptr;
    }

    [[nodiscard]] engine::image::MapReadResult ReadMap(engine::image::ImageMapHeader& header,
                                                      engine::image::SpanMap& spans) const {
        return engine::image::ReadImageMap(target + L".vxmap", header, spans);
    }

    ServedDisk disk;
    const test::ScratchDir folder;
    // The window here judges the program's map with the program's key: the same work folder.
    const test::ScopedWorkFolder work{folder.Wide()};
    fs::path exe;
    std::wstring target;
    std::unique_ptr<MainWindow> local;
    pages::HomePage* home = nullptr;
    ImagingPage* page = nullptr;
    DWORD processId = 0;
    HWND remote = nullptr;
};

TEST_F(ImagingProgramTest, StoppedHalfWayClosedStartedAgainAndContinuedFromTheMap) {
    const std::uint64_t size = FileSizeOf(disk.Disk());
    ASSERT_GT(size, 16u << 20);
    {
        test::ProgramProcess program;
        StartProgram(program);
        if (HasFatalFailure()) return;
        OpenTheDiskAndTypeTheTarget();
        if (HasFatalFailure()) return;
        ASSERT_EQ(page->readiness, pages::imaging::Readiness::NewImage) << platform::WideToUtf8(page->hintText);
        Picture(L"setup");
        // The served disk holds the copy's first read past its middle until the Stop below has
        // been taken: the run is surely stopped half-way, however fast or slowly it goes.
        ASSERT_TRUE(disk.Hold());
        Click(page->startButton);
        ASSERT_TRUE(test::PumpUntil([&] { return disk.Held(); }, kAnswerLimitMs))
            << "the program did not copy up to the middle of the disk; its folder and log:\n" << FolderReport();
        Picture(L"running");
        page->runSource = page->source;
        page->runOptions = page->MakeOptions(false);
        page->phase = Phase::Running;
        page->runRequest = ImagingPage::RunRequest::Stop;
        page->Refresh();
        Click(page->stopButton);
        AwaitProgramShowing(page->statusLabel, "\"Stopping…\"");
        ASSERT_TRUE(disk.Release());
        // The run has ended once the program is back at its set-up with the notice of the stop.
        page->runRequest = ImagingPage::RunRequest::None;
        page->phase = Phase::Setup;
        page->noticeText = app::TrFormat("imaging.notice.stopped", {app::FormatSize(size / 2), app::FormatSize(size)});
        page->Refresh();
        AwaitProgramShowing(page->sourceDescription, "the set-up after the stop");
        if (HasFatalFailure()) return;
        Picture(L"stopped");
        engine::image::ImageMapHeader header;
        engine::image::SpanMap spans;
        ASSERT_EQ(ReadMap(header, spans), engine::image::MapReadResult::Loaded);
        EXPECT_FALSE(header.complete);
        EXPECT_GT(spans.FinishedBytes(), 0u);
        EXPECT_LT(spans.FinishedBytes(), size) << "the stop came too late to leave anything to continue";
        // The range in the first half was found unreadable, and only it.
        const std::vector<engine::ByteRange> found = spans.RangesInState(engine::image::SpanState::Unreadable);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front(), disk.bad.front());
        Close(program);
        // The key behind the map's tag stays in the program's work folder for the next start.
        EXPECT_EQ(FileSizeOf(folder.Wide(L"state.key")), 32u) << FolderReport();
    }
    {
        page->noticeText.clear();
        test::ProgramProcess program;
        StartProgram(program);
        if (HasFatalFailure()) return;
        OpenTheDiskAndTypeTheTarget();
        if (HasFatalFailure()) return;
        Picture(L"continue");
        ASSERT_EQ(page->readiness, pages::imaging::Readiness::Continue) << platform::WideToUtf8(page->hintText);
        EXPECT_EQ(page->startButton->Label().key, "imaging.continue");
        Click(page->startButton);
        // Finished once the program says the image is complete where the window here says it.
        page->runSource = page->source;
        page->runOptions = page->MakeOptions(true);
        page->phase = Phase::Finished;
        page->runResult = engine::Result::Ok();
        page->status.doneBytes = size;
        page->status.totalBytes = size;
        page->Refresh();
        AwaitProgramShowing(page->statusLabel, "the image complete");
        if (HasFatalFailure()) {
            Picture(L"unfinished");
            return;
        }
        Picture(L"finished");
        Close(program);
    }

    // The image equals the disk outside its unreadable ranges and holds zeros inside them; the
    // map names exactly those ranges unreadable and carries the image's digest.
    std::vector<std::uint8_t> expected = test::ReadFileBytes(disk.Backing());
    ASSERT_EQ(expected.size(), size);
    for (const engine::ByteRange& range : disk.bad) {
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(range.offset), range.length, 0);
    }
    const std::vector<std::uint8_t> image = test::ReadFileBytes(target);
    EXPECT_TRUE(image == expected) << "the image differs from the disk";
    std::vector<engine::ByteRange> unreadable;
    for (const engine::image::MapSpan& span : engine::image::LoadImageMapSpans(target)) {
        if (span.state == 3) unreadable.push_back({span.start, span.length});
    }
    EXPECT_EQ(unreadable, disk.bad);
    engine::image::ImageMapHeader header;
    engine::image::SpanMap spans;
    ASSERT_EQ(ReadMap(header, spans), engine::image::MapReadResult::Loaded);
    ASSERT_TRUE(header.digestValid);
    EXPECT_EQ(engine::image::HexDigest(header.digest), test::DigestHexOf(image));
}

}  // namespace imaging_program_test
}  // namespace velmora::shell
