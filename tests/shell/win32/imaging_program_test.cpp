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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/language_manager.h"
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
        // Wine's mount manager may answer for the new drive a moment after defining it; while it cannot
        // place the drive's folder (error 4390) neither can the program, which is wine's limit, not the
        // program's: the test then has nothing to drive and skips with the reason.
        engine::safety::TargetCheckResult verdict = engine::safety::CheckTarget(source, target);
        for (int tries = 0; !verdict.ok() && tries < 50; ++tries) {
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
            60000));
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

    // A click in the program's window where `widget` lies in the window here.
    void Click(const ui::Widget* widget) {
        local->LayOut();
        ASSERT_TRUE(widget->visible);
        const ui::RectF b = widget->bounds;
        const LPARAM at = test::ClientPointOf(local->window, {b.x + b.width / 2, b.y + b.height / 2});
        PostMessageW(remote, WM_MOUSEMOVE, 0, at);
        PostMessageW(remote, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(remote, WM_LBUTTONUP, 0, at);
    }

    // Lets the program take what was posted and do what follows from it for `ms`.
    static void Wait(unsigned ms) { test::PumpUntil([] { return false; }, ms); }

    // A picture of the program's own window, asked for as scripts/run asks.
    void Picture(const std::wstring& name) {
        const std::wstring path = test::ScreenFile(L"imaging-program-" + name + L"-light.png");
        COPYDATASTRUCT data{};
        data.dwData = ui::win32::kPictureRequest;
        data.cbData = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
        data.lpData = const_cast<wchar_t*>(path.c_str());
        DWORD_PTR answer = 0;
        EXPECT_TRUE(SendMessageTimeoutW(remote, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                        60000, &answer) != 0 &&
                    answer == TRUE)
            << "no picture of " << platform::WideToUtf8(name);
        EXPECT_FALSE(test::ReadPng(path).Empty());
    }

    // On the home page: "Open image", the file typed into the system's dialog, then the imaging
    // task with the disk chosen; on the imaging page the target typed. The window here does the same.
    void OpenTheDiskAndTypeTheTarget() {
        ui::RequestNavigate("home");
        ASSERT_TRUE(test::PumpUntil([this] { return home->loadedOnce && !home->refreshing; }, 60000));
        // The program lists the machine's disks meanwhile (none under wine); until it has, its page
        // lacks the notice above the list that the window here shows, and "Open image…" lies higher.
        // The click is repeated until the dialog opens; one beside the button does nothing.
        HWND dialog = nullptr;
        for (int tries = 0; dialog == nullptr && tries < 12; ++tries) {
            Wait(1500);
            Click(home->openImageButton);
            (void)test::PumpUntil([&] { return (dialog = DialogOf(processId)) != nullptr; }, 5000);
        }
        ASSERT_NE(dialog, nullptr) << "the program opened no file dialog";
        Wait(300);  // the dialog finishes its set-up
        SendMessageW(GetDlgItem(dialog, kFileNameEdit), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(disk.Disk().c_str()));
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(test::PumpUntil([&] { return DialogOf(processId) == nullptr; }, 30000));
        if (home->snapshots.empty()) home->OpenImageAt(disk.Disk());
        ASSERT_TRUE(test::PumpUntil([this] { return home->snapshots.size() == 1 && home->selectedDisk == 0; }, 60000));
        Wait(2000);  // the program opens it too
        Picture(L"home");
        ASSERT_EQ(home->taskCards.size(), 4u);
        Click(home->taskCards[3]);
        home->StartTask("imaging");
        ASSERT_EQ(local->root->current, page);
        ASSERT_TRUE(test::PumpUntil([this] { return page->source != nullptr && !page->checking; }, 60000));
        Wait(1000);
        Click(page->targetBox);
        Wait(300);
        for (const wchar_t c : target) PostMessageW(remote, WM_CHAR, c, 1);
        page->SetTargetText(target);
        ASSERT_TRUE(test::PumpUntil([this] { return !page->checking; }, 60000));
        Wait(2000);  // the program checks the target too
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
        EXPECT_EQ(program.Wait(60000), 0u);
        remote = nullptr;
    }

    // Waits until the program has not saved the image map for 7 s: a run saves it every 5 s and as
    // it ends. Only a map at rest is read here, since the program saves it by renaming a new file
    // onto it, which fails while another process holds it open.
    [[nodiscard]] bool WaitForMapAtRest(unsigned ms) const {
        ULONGLONG last = 0;
        ULONGLONG since = GetTickCount64();
        return test::PumpUntil(
            [&] {
                const ULONGLONG now = WriteTimeOf(target + L".vxmap");
                if (now != last) {
                    last = now;
                    since = GetTickCount64();
                }
                return now != 0 && GetTickCount64() - since > 7000;
            },
            ms);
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
        Click(page->startButton);
        // Half-way (the disk reads slowly), a click on Stop where the running page shows it.
        ASSERT_TRUE(test::PumpUntil([&] { return FileSizeOf(target) >= size / 3; }, 120000))
            << "the program did not start copying; its folder and log:\n" << FolderReport();
        Picture(L"running");
        page->runSource = page->source;
        page->runOptions = page->MakeOptions(false);
        page->phase = Phase::Running;
        page->Refresh();
        Click(page->stopButton);
        page->phase = Phase::Setup;
        page->Refresh();
        ASSERT_TRUE(WaitForMapAtRest(180000));
        Wait(1000);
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
        test::ProgramProcess program;
        StartProgram(program);
        if (HasFatalFailure()) return;
        OpenTheDiskAndTypeTheTarget();
        if (HasFatalFailure()) return;
        Picture(L"continue");
        ASSERT_EQ(page->readiness, pages::imaging::Readiness::Continue) << platform::WideToUtf8(page->hintText);
        EXPECT_EQ(page->startButton->Label().key, "imaging.continue");
        Click(page->startButton);
        engine::image::ImageMapHeader header;
        engine::image::SpanMap spans;
        bool finished = false;
        for (const ULONGLONG until = GetTickCount64() + 300000; !finished && GetTickCount64() < until;) {
            if (!WaitForMapAtRest(30000)) continue;
            finished = ReadMap(header, spans) == engine::image::MapReadResult::Loaded && header.complete;
            if (!finished) Wait(1000);
        }
        if (!finished) Picture(L"unfinished");
        ASSERT_TRUE(finished) << "the image was not finished; its folder and log:\n" << FolderReport();
        Wait(1500);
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
