// The program under wine with the virtual display: Velmora.exe itself (start, single instance,
// close, placement and log lines), and its main window built in this process with scripted disk
// services, exported to PNG (build/fixtures/ui-screens/) in light, dark and Japanese.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <cwchar>
#include <string>
#include <vector>

#include "../../ui/win32/screen_pixels.h"
#include "core/language_manager.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "engine/session/session_store.h"
#include "pages/files/files_page.h"
#include "shell/source_hub.h"
#include "pages/home_page.h"
#include "platform/unicode/utf.h"
#include "shell/about_page.h"
#include "shell/elevation.h"
#include "shell/win32/main_window_win32.h"
#include "support/build_paths.h"
#include "support/fixtures.h"
#include "support/ui/program_process.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"

namespace velmora::shell {
namespace program_window_test {

namespace fs = std::filesystem;

using test::ProgramDir;
using test::ProgramWindow;
using test::PumpUntil;
using Process = test::ProgramProcess;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string LogsText(const fs::path& logs) {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error)) all += ReadText(entry.path());
    return all;
}

TEST(ProgramTest, StartsOnceClosesAndKeepsItsPlacement) {
    const fs::path built = ProgramDir() / "Velmora.exe";
    if (!fs::exists(built)) VELMORA_SKIP_OR_FAIL("Velmora.exe has not been built");
    // A portable copy keeps its settings and logs beside itself, away from the prefix's.
    const test::ScratchDir folder;
    const fs::path exe = fs::path(folder.Wide()) / "Velmora.exe";
    fs::copy_file(built, exe);
    std::ofstream(fs::path(folder.Wide()) / "portable.ini").put('\n');

    Process first;
    ASSERT_TRUE(first.Start(exe));
    const DWORD id = first.info.dwProcessId;
    ASSERT_TRUE(PumpUntil([id] { return ProgramWindow(id) != nullptr && IsWindowVisible(ProgramWindow(id)); }, 600000));

    Process second;  // a second start hands over to the first and leaves
    ASSERT_TRUE(second.Start(exe));
    EXPECT_EQ(second.Wait(600000), 0u);
    EXPECT_EQ(first.Wait(0), static_cast<DWORD>(STILL_ACTIVE));

    PostMessageW(ProgramWindow(id), WM_CLOSE, 0, 0);
    EXPECT_EQ(first.Wait(600000), 0u);
    const std::string settings = ReadText(fs::path(folder.Wide()) / "settings.ini");
    EXPECT_NE(settings.find("[window]"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("width=0"), std::string::npos) << settings;  // the window's size was saved
    const std::string log = LogsText(fs::path(folder.Wide()) / "logs");
    EXPECT_LT(log.find("Velmora starting"), log.find("Velmora exiting")) << log;
    EXPECT_NE(log.find("Velmora exiting"), std::string::npos) << log;
}

// Pictures are made beside a running program: the gallery's and a demo state's each render their
// PNG (they neither hand over to the open window nor exit with nothing done), the second to the
// same path replaces the first whole, and a scale above the largest is capped and logged.
TEST(ProgramTest, PicturesBesideARunningProgramReplaceTheirFileAtACappedScale) {
    const fs::path built = ProgramDir() / "Velmora.exe";
    if (!fs::exists(built)) VELMORA_SKIP_OR_FAIL("Velmora.exe has not been built");
    const test::ScratchDir folder;
    const fs::path exe = fs::path(folder.Wide()) / "Velmora.exe";
    fs::copy_file(built, exe);
    std::ofstream(fs::path(folder.Wide()) / "portable.ini").put('\n');
    const fs::path shots = fs::path(folder.Wide()) / "shots";
    fs::create_directory(shots);
    const std::wstring picture = (shots / "picture.png").wstring();

    Process first;
    ASSERT_TRUE(first.Start(exe));
    const DWORD id = first.info.dwProcessId;
    ASSERT_TRUE(PumpUntil([id] { return ProgramWindow(id) != nullptr && IsWindowVisible(ProgramWindow(id)); }, 600000));

    Process gallery;
    ASSERT_TRUE(gallery.Start(exe, L"--gallery --screenshot \"" + picture + L"\""));
    EXPECT_EQ(gallery.Wait(300000), 0u);
    const test::Pixels galleryPicture = test::ReadPng(picture);
    ASSERT_FALSE(galleryPicture.Empty());
    EXPECT_EQ(galleryPicture.width, 1100u);

    Process demo;
    ASSERT_TRUE(demo.Start(exe, L"--demo home --scale 50 --screenshot \"" + picture + L"\""));
    EXPECT_EQ(demo.Wait(300000), 0u);
    const test::Pixels demoPicture = test::ReadPng(picture);
    ASSERT_FALSE(demoPicture.Empty());
    EXPECT_EQ(demoPicture.width, 4u * 1100u);  // capped at the largest scale, 4
    std::vector<std::wstring> left;
    for (const auto& entry : fs::directory_iterator(shots)) left.push_back(entry.path().filename().wstring());
    EXPECT_EQ(left, std::vector<std::wstring>{L"picture.png"});  // nothing written aside is left

    EXPECT_EQ(first.Wait(0), static_cast<DWORD>(STILL_ACTIVE));  // the open program runs on
    PostMessageW(ProgramWindow(id), WM_CLOSE, 0, 0);
    EXPECT_EQ(first.Wait(600000), 0u);
    const std::string log = LogsText(fs::path(folder.Wide()) / "logs");
    EXPECT_NE(log.find("--scale 50 is above the largest scale 4; the picture is made at scale 4"), std::string::npos)
        << log;
}

// What scripts/run does on a machine without a screen, through its helper: start the program,
// wait for its window, ask it for its picture, close it. The gallery's window answers the picture
// request as the main window does, and a demo state whose page shows a scan running closes without
// a question (it runs nothing).
// The helper speaks only to the program it started, whatever other windows of the toolkit are open
// (this test's process, and the tests beside it, have theirs).
TEST(ProgramTest, TheRunHelperPicturesAndClosesTheGalleryAndADemoStateOfAScan) {
    const fs::path built = ProgramDir() / "Velmora.exe";
    const fs::path helper = ProgramDir() / "velmora_window.exe";
    if (!fs::exists(built) || !fs::exists(helper)) VELMORA_SKIP_OR_FAIL("Velmora.exe or velmora_window.exe not built");
    const test::ScratchDir folder;
    const fs::path exe = fs::path(folder.Wide()) / "Velmora.exe";
    fs::copy_file(built, exe);
    std::ofstream(fs::path(folder.Wide()) / "portable.ini").put('\n');
    const std::wstring picture = folder.Wide() + L"\\picture.png";
    for (const wchar_t* arguments : {L"--gallery", L"--demo files-scan"}) {
        SCOPED_TRACE(platform::WideToUtf8(arguments));
        DeleteFileW(picture.c_str());
        Process run;
        ASSERT_TRUE(run.Start(helper, L"\"" + picture + L"\" \"" + exe.wstring() + L"\" " + arguments));
        EXPECT_EQ(run.Wait(1800000), 0u);
        EXPECT_FALSE(test::ReadPng(picture).Empty());
    }
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        app::UiDispatcher::Instance().Start();  // the page's worker results come back through it
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        pages::HomePageServices services = pages::DefaultHomePageServices();
        services.pickImage = [](ui::NativeWindowHandle) -> std::optional<std::wstring> {
            return test::FixturePath(L"gpt_two_partitions.img");
        };
        main = std::make_unique<MainWindow>(std::move(services));
        ASSERT_TRUE(main->Create());
        ShowWindow(main->window.NativeWindow(), SW_SHOWNOACTIVATE);
        home = dynamic_cast<pages::HomePage*>(main->root->FindPage("home"));
        ASSERT_NE(home, nullptr);
    }
    void TearDown() override {
        main.reset();
        app::UiDispatcher::Instance().Shutdown();
        SetElevationQuery({});
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        (void)app::SetLanguage(L"en");
    }
    test::Pixels Export(const std::wstring& name) {
        main->LayOut();
        PumpUntil([] { return false; }, 200);
        const std::vector<std::string> faults = test::LayoutFaults(*main->root);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
        std::wstring folder = test::FixtureDir() + L"\\ui-screens";
        CreateDirectoryW(folder.c_str(), nullptr);
        const std::wstring path = folder + L"\\" + name;
        DeleteFileW(path.c_str());
        EXPECT_TRUE(main->window.RenderToPng(path, 1.0f));
        return test::ReadPng(path);
    }

    std::unique_ptr<MainWindow> main;
    pages::HomePage* home = nullptr;
};

TEST_F(MainWindowTest, HomeWithAnImageAndAboutInBothThemesAndJapanese) {
    if (!test::FixtureExists(L"gpt_two_partitions.img")) VELMORA_SKIP_OR_FAIL("fixture gpt_two_partitions.img missing");
    SetElevationQuery([] { return false; });  // as a user without administrator rights sees it
    ui::RequestNavigate("home");
    ASSERT_EQ(main->root->current, home);
    ASSERT_TRUE(PumpUntil([this] { return home->loadedOnce && !home->refreshing; }));
    EXPECT_TRUE(home->adminBar->visible);
    home->OpenImage();  // the injected picker answers with a Z:\ path
    ASSERT_TRUE(PumpUntil([this] { return home->snapshots.size() == 1; }));
    EXPECT_EQ(home->selectedDisk, 0);
    EXPECT_EQ(home->snapshots[0].table.entries.size(), 2u);
    EXPECT_EQ(main->window.Core().Title(), L"Velmora");

    for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
        ui::Theme::Get().SetMode(mode);
        const std::wstring theme = mode == ui::ThemeMode::Light ? L"light" : L"dark";
        ui::RequestNavigate("home");
        const test::Pixels homePng = Export(L"program-home-" + theme + L".png");
        ASSERT_FALSE(homePng.Empty());
        EXPECT_EQ(homePng.width, 1100u);
        ui::RequestNavigate("about");
        EXPECT_EQ(main->root->current->Id(), "about");
        ASSERT_FALSE(Export(L"program-about-" + theme + L".png").Empty());
    }
    ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    ASSERT_TRUE(app::SetLanguage(L"ja"));
    ui::RequestNavigate("home");
    ASSERT_FALSE(Export(L"program-home-ja.png").Empty());
    ui::RequestNavigate("about");
    ASSERT_FALSE(Export(L"program-about-ja.png").Empty());
}

// The scan disk read slowly, so that a deep scan is still carving when the window is exported.
class SlowDevice final : public engine::io::BlockDevice {
public:
    explicit SlowDevice(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        HoldWhileSlow();
        return inner_->Read(offset, buffer, length);
    }
    [[nodiscard]] engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        HoldWhileSlow();
        return inner_->ReadTolerant(offset, buffer, length);
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    std::atomic<bool> slow{false};

private:
    // A read waits while `slow` is set, so the scan cannot end before the test stops it (a
    // delay per read let a deep scan finish while the pictures were taken on a loaded machine).
    // Ten minutes at most: a test that forgets to clear it fails instead of hanging.
    void HoldWhileSlow() const {
        for (int waited = 0; slow && waited < 60000; ++waited) Sleep(10);
    }
    std::shared_ptr<engine::io::BlockDevice> inner_;
};

TEST_F(MainWindowTest, FilesPageAfterAQuickScanInBothThemesAndJapanese) {
    if (!test::FixtureExists(L"files_scan\\disk.img")) VELMORA_SKIP_OR_FAIL("fixture files_scan\\disk.img missing");
    auto* files = dynamic_cast<pages::files::FilesPage*>(main->root->FindPage("files"));
    ASSERT_NE(files, nullptr);
    test::ScratchDir scratch;
    files->sessions = std::make_shared<engine::session::SessionStore>(scratch.Wide());
    auto opened = engine::io::OpenPath(test::FixturePath(L"files_scan\\disk.img"));
    ASSERT_TRUE(opened.device);
    auto device = std::make_shared<SlowDevice>(opened.device);
    app::SourceHub::Get().SetSource(device);
    ui::RequestNavigate("files");
    ASSERT_EQ(main->root->current, files);
    ASSERT_FALSE(Export(L"program-files-start-light.png").Empty());

    // The start button, clicked by messages where it was laid out.
    main->LayOut();
    const ui::RectF b = files->startButton->bounds;
    const float s = main->window.DpiScale();
    const LPARAM at = MAKELPARAM(lroundf((b.x + b.width / 2) * s), lroundf((b.y + b.height / 2) * s));
    HWND hwnd = main->window.NativeWindow();
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, at);
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
    ASSERT_TRUE(PumpUntil([files] { return !files->IsBusy() && files->scanFinishedOnce; }, 600000));
    EXPECT_FALSE(files->errorBar->visible);
    EXPECT_TRUE(files->split->visible);
    // The first volume's folder open, its first file selected.
    auto& model = files->list->Model();
    ASSERT_GT(model.RowCount(), 0);
    model.SetExpanded(model.Rows()[0].node, true);
    files->list->Refresh();
    if (model.RowCount() > 2) {
        model.SelectRow(2);
        files->list->NotifySelection();
    }
    for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
        ui::Theme::Get().SetMode(mode);
        const std::wstring theme = mode == ui::ThemeMode::Light ? L"light" : L"dark";
        ASSERT_FALSE(Export(L"program-files-path-" + theme + L".png").Empty());
    }
    ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    files->viewSwitch->SetSelected(1);
    files->SetViewMode(1);
    ASSERT_FALSE(Export(L"program-files-type-light.png").Empty());
    files->viewSwitch->SetSelected(0);
    files->SetViewMode(0);
    ASSERT_TRUE(app::SetLanguage(L"ja"));
    ASSERT_FALSE(Export(L"program-files-path-ja.png").Empty());
    // German's long state names and dates must still leave the names their room.
    ASSERT_TRUE(app::SetLanguage(L"de"));
    ASSERT_FALSE(Export(L"program-files-path-de.png").Empty());
    ASSERT_TRUE(app::SetLanguage(L"en"));

    // A deep scan under way (its source reads slowly), then stopped: the progress area, then the
    // stopped-scan notice.
    files->modeSwitch->SetSelected(1);
    files->UpdateToolbar();
    device->slow = true;
    files->StartScan();
    ASSERT_TRUE(files->IsBusy());
    for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
        ui::Theme::Get().SetMode(mode);
        ASSERT_FALSE(Export(mode == ui::ThemeMode::Light ? L"program-files-scanning-light.png" : L"program-files-scanning-dark.png").Empty());
    }
    ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    files->StopJob();
    device->slow = false;
    ASSERT_TRUE(PumpUntil([files] { return !files->IsBusy(); }, 600000));
    EXPECT_EQ(files->offer, pages::files::FilesPage::SessionOffer::Stopped);
    ASSERT_FALSE(Export(L"program-files-stopped-light.png").Empty());
    ASSERT_TRUE(app::SetLanguage(L"ja"));
    ASSERT_FALSE(Export(L"program-files-stopped-ja.png").Empty());
    app::SourceHub::Get().SetSource(nullptr);
}

}  // namespace program_window_test
}  // namespace velmora::shell
