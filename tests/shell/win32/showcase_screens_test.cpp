// The showcase modes under wine, rendered by the real windows through the program's own picture
// road: every demo state the pages offer and the widget gallery, exported to PNG
// (build/fixtures/ui-screens/) in light and dark, the demo states in every language too. One
// process renders them all; the core services run on a scratch profile whose log must name no
// missing translation and no unknown scenario (but the one the test gives on purpose).
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../ui/win32/screen_pixels.h"
#include "core/app_paths.h"
#include "core/language_manager.h"
#include "core/languages.h"
#include "core/logger.h"
#include "core/ui_dispatcher.h"
#include "shell/elevation.h"
#include "shell/launch_options.h"
#include "shell/main_window_logic.h"
#include "shell/win32/gallery_win32.h"
#include "shell/win32/main_window_win32.h"
#include "support/fixtures.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"

namespace velmora::shell {
namespace showcase_screens_test {

namespace fs = std::filesystem;

// Every demo state that the pages on this branch offer.
const std::vector<std::string>& Scenarios() {
    static const std::vector<std::string> names = {
        "home",          "home-noadmin",      "write-confirm",          "write-confirm-hex",
        "source-picker", "files-scan",        "files-results",          "files-types",
        "write-confirm-end", "write-confirm-undo", "recover",              "partitions",
        "partitions-system", "partitions-sector-size", "partitions-sector-view",
        // The files page with a scan asked for waiting beside the one under way, refused, or run
        // already.
        "files-notices", "files-refused", "files-already-run",
        // The repair and imaging pages, and the partitions page with its table editor open.
        "partitions-expert", "repair", "repair-expert", "imaging",
        // The settings and about pages.
        "settings", "about"};
    return names;
}

std::string LogsText(const fs::path& root) {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ShowcaseScreensTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        profile = new test::ScratchDir();
        app::InitAppPaths(profile->Wide(L"program"), profile->Wide(L"local"), profile->Wide(L"machine"));
        app::Logger::Instance().Open(app::AppPaths::Get().logsFolder);
    }
    static void TearDownTestSuite() {
        // Windows removes no file that is open: the logs go with the profile only once closed.
        app::Logger::Instance().Close();
        delete profile;
        profile = nullptr;
    }
    void SetUp() override {
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        app::UiDispatcher::Instance().Start();
        SetElevationQuery([] { return false; });  // the demo states count the process as elevated
        folder = test::FixtureDir() + L"\\ui-screens";
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    void TearDown() override {
        app::UiDispatcher::Instance().Shutdown();
        SetElevationQuery({});
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        (void)app::SetLanguage(L"en");
    }

    // The picture of the main window in a demo state, written through the main window's own road.
    test::Pixels Demo(const std::string& scenario, const std::wstring& name) {
        LaunchOptions options;
        options.demo = scenario;
        options.screenshot = folder + L"\\" + name;
        DeleteFileW(options.screenshot.c_str());
        EXPECT_EQ(RunMainWindow(options, SW_HIDE), 0) << scenario;
        return test::ReadPng(options.screenshot);
    }
    test::Pixels Gallery(const std::wstring& name, float scale) {
        LaunchOptions options;
        options.gallery = true;
        options.scale = scale;
        options.screenshot = folder + L"\\" + name;
        DeleteFileW(options.screenshot.c_str());
        EXPECT_EQ(RunGallery(options, SW_HIDE), 0);
        return test::ReadPng(options.screenshot);
    }
    static std::string Log() {
        app::Logger::Instance().Flush();
        return LogsText(profile->path());
    }

    static test::ScratchDir* profile;
    std::wstring folder;
};

test::ScratchDir* ShowcaseScreensTest::profile = nullptr;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The picture is not an empty pane: its middle band holds text and controls, not one flat colour.
void ExpectContent(const test::Pixels& png, const std::string& what) {
    ASSERT_FALSE(png.Empty()) << what;
    const std::uint32_t corner = png.Rgb(png.width - 2, png.height - 2);
    const ui::RectF middle{png.width * 0.25f, png.height * 0.3f, png.width * 0.5f, png.height * 0.4f};
    EXPECT_GT(png.CountDifferent(middle, corner), 200) << what;
}

// Pixels of the sample picture's sun (a flat yellow no theme uses): the preview shows the picture.
int SunPixels(const test::Pixels& png) {
    int n = 0;
    for (unsigned y = 0; y < png.height; ++y) {
        for (unsigned x = 0; x < png.width; ++x) {
            const std::uint32_t c = png.Rgb(x, y);
            const int r = static_cast<int>(c >> 16 & 0xFF);
            const int g = static_cast<int>(c >> 8 & 0xFF);
            const int b = static_cast<int>(c & 0xFF);
            if (r > 245 && g > 210 && g < 235 && b > 115 && b < 145) ++n;
        }
    }
    return n;
}

TEST_F(ShowcaseScreensTest, EveryDemoStateInBothThemesAndEveryLanguage) {
    for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
        ui::Theme::Get().SetMode(mode);
        const std::wstring theme = mode == ui::ThemeMode::Light ? L"light" : L"dark";
        std::uint32_t pageCorner = 0;
        for (const std::string& scenario : Scenarios()) {
            const test::Pixels png = Demo(scenario, L"demo-" + Wide(scenario) + L"-" + theme + L".png");
            ExpectContent(png, scenario);
            ASSERT_EQ(png.width, 1100u) << scenario;
            ASSERT_EQ(png.height, 720u) << scenario;
            // The dialog states dim the page below them: the page's bottom-right corner, bare
            // page background in the home state, is darker there.
            const std::uint32_t corner = png.Rgb(1090, 710);
            if (scenario == "home") pageCorner = corner;
            const bool dialog =
                scenario.rfind("write-confirm", 0) == 0 || scenario == "recover" || scenario == "source-picker";
            EXPECT_EQ(corner != pageCorner, dialog) << scenario;
            if (scenario == "files-results" || scenario == "files-types") {
                EXPECT_GT(SunPixels(png), 200) << scenario;
            }
        }
    }
    ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        if (language.code == L"en") continue;
        ASSERT_TRUE(app::SetLanguage(language.code));
        for (const std::string& scenario : Scenarios()) {
            ExpectContent(Demo(scenario, L"demo-" + Wide(scenario) + L"-" + language.code + L".png"),
                          scenario + " " + std::string(language.code.begin(), language.code.end()));
        }
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
    const std::string log = Log();
    EXPECT_EQ(log.find("Missing translation key"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown --demo scenario"), std::string::npos) << log;
}

// The list stages every page of the program at least once: a page left out of it would never be
// looked at in its demo state.
TEST_F(ShowcaseScreensTest, EveryDemoStateListStagesEveryPage) {
    std::set<std::string> staged;
    std::vector<std::string> all;
    for (const std::string& scenario : Scenarios()) {
        MainWindow main;
        ASSERT_TRUE(main.Create());
        if (all.empty()) {
            for (pages::VelPage* page : main.root->pages) all.push_back(page->Id());
        }
        const bool taken = OfferDemo(*main.root, main.window.Core(), scenario, "home", [&main] { main.LayOut(); });
        ASSERT_TRUE(taken) << scenario;
        staged.insert(main.root->current->Id());
    }
    ASSERT_FALSE(all.empty());
    for (const std::string& id : all) EXPECT_EQ(staged.count(id), 1u) << "no demo state shows the page " << id;
}

TEST_F(ShowcaseScreensTest, AnUnknownScenarioIsLoggedOnceAndShowsTheStartPage) {
    const test::Pixels unknown = Demo("no-such-state", L"demo-unknown.png");
    ExpectContent(unknown, "unknown");
    EXPECT_EQ(Count(Log(), "unknown --demo scenario no-such-state"), 1u);
}

TEST_F(ShowcaseScreensTest, GalleryAtTwoScalesInBothThemesAndWithOverlays) {
    for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
        ui::Theme::Get().SetMode(mode);
        const std::wstring theme = mode == ui::ThemeMode::Light ? L"light" : L"dark";
        const test::Pixels whole = Gallery(L"gallery-" + theme + L".png", 1.0f);
        ExpectContent(whole, "gallery");
        EXPECT_EQ(whole.width, 1100u);
        EXPECT_GT(whole.height, 2000u);  // the whole gallery at its measured height
        EXPECT_LE(whole.height, 12000u);
    }
    ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    const test::Pixels twice = Gallery(L"gallery-scale2.png", 2.0f);
    EXPECT_EQ(twice.width, 2200u);
    for (const wchar_t* overlays : {L"dialog", L"menu"}) {
        SetEnvironmentVariableW(L"VELMORA_GALLERY_OVERLAYS", overlays);
        const test::Pixels staged = Gallery(std::wstring(L"gallery-overlays-") + overlays + L".png", 1.0f);
        SetEnvironmentVariableW(L"VELMORA_GALLERY_OVERLAYS", nullptr);
        ExpectContent(staged, "overlays");
        EXPECT_EQ(staged.width, 1100u);
        EXPECT_EQ(staged.height, 760u);
    }
    // Every language: the whole gallery in Japanese (the longest glyph runs), the top of it (any
    // other value of the variable stages nothing and keeps the window's size) in the rest.
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        if (language.code == L"en") continue;
        ASSERT_TRUE(app::SetLanguage(language.code));
        const bool whole = language.code == L"ja";
        if (!whole) SetEnvironmentVariableW(L"VELMORA_GALLERY_OVERLAYS", L"none");
        const test::Pixels png = Gallery(L"gallery-" + language.code + L".png", 1.0f);
        SetEnvironmentVariableW(L"VELMORA_GALLERY_OVERLAYS", nullptr);
        ExpectContent(png, "gallery " + std::string(language.code.begin(), language.code.end()));
        if (!whole) {
            EXPECT_EQ(png.height, 760u);
        }
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
    EXPECT_EQ(Log().find("Missing translation key"), std::string::npos);
}

}  // namespace showcase_screens_test
}  // namespace velmora::shell
