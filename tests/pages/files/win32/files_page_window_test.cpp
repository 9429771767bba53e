// The files page in a real window under the virtual display, scanning a blank image whose scan
// cannot be kept: the error bar says why from the scan's start, beside the notice that no file
// system was read. Exported to PNG in both themes and in German and Japanese (ui-screens/), and
// checked for cut or overlapping texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "pages/files/files_page.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/info_bar.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/screen_pixels.h"
#include "ui/win32/window.h"

namespace velmora::pages::files {
namespace files_page_window_test {

// A scan under wine on a loaded machine may take minutes: the limit only ends a hung test.
bool PumpUntil(const std::function<bool()>& done, ULONGLONG limitMs = 600000) {
    return test::PumpWindowUntil(done, limitMs);
}

class FilesPageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        const std::filesystem::path image = scratch.path() / "Card.img";
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 4u << 20);
        source = engine::io::OpenPath(platform::Utf8ToWide(image.string())).device;
        ASSERT_TRUE(source);
        app::SourceHub::Get().SetSource(source);
        ASSERT_TRUE(test::OpenShownWindow(window, ui::win32::WindowOptions{L"Velmora files", 1100, 820, 900, 600}, [this] {
            auto root = std::make_unique<test::OverlayRoot>();
            FilesPageServices services;
            services.runner = &pool;
            services.sessionsFolder = scratch.Wide(L"sessions");
            // Neither the folder nor any folder above it can be found.
            services.checkSessionPlace = [](const engine::io::SourceInfo&, const std::wstring&) {
                return engine::safety::TargetCheckResult{engine::safety::TargetCode::kNotFound, 0};
            };
            page = ui::Add<FilesPage>(root.get(), std::move(services));
            return root;
        }));
        page->OnShow();
        PumpUntil([] { return false; }, 200);
    }
    void TearDown() override {
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        EXPECT_TRUE(app::SetLanguage(L"en"));
        if (page != nullptr) {
            page->Shutdown();
            PumpUntil([this] { return !page->IsBusy(); }, 60000);
        }
        window.SetRoot(std::unique_ptr<ui::Widget>());
        app::SourceHub::Get().SetSource(nullptr);
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
    }

    void ExportBoth(const std::wstring& name) {
        window.Core().Layout();
        PumpUntil([] { return false; }, 300);
        const std::vector<std::string> faults = test::LayoutFaults(*page);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
        for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
            ui::Theme::Get().SetMode(mode);
            PumpUntil([] { return false; }, 300);
            const std::wstring path =
                test::ScreenFile(name + (mode == ui::ThemeMode::Light ? L"-light.png" : L"-dark.png"));
            ASSERT_TRUE(window.RenderToPng(path, 1));
            EXPECT_FALSE(test::ReadPng(path).Empty());
        }
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    app::TaskRunner pool{2};
    test::ScratchDir scratch;
    std::shared_ptr<engine::io::BlockDevice> source;
    ui::win32::Window window;
    FilesPage* page = nullptr;
};

TEST_F(FilesPageWindowTest, AScanThatCannotBeKeptSaysWhy) {
    for (const wchar_t* language : {L"en", L"de", L"ja"}) {
        ASSERT_TRUE(app::SetLanguage(language));
        page->OnLanguageChanged();
        page->StartScan();
        ASSERT_TRUE(PumpUntil([this] { return !page->IsBusy(); }));
        ASSERT_TRUE(page->errorBar->visible);
        EXPECT_EQ(page->lastError, app::Tr("files.session.not_saved_missing"));
        EXPECT_TRUE(page->noticeRow->visible);
        ExportBoth(std::wstring(L"files-not-kept-") + language);
    }
}

}  // namespace files_page_window_test
}  // namespace velmora::pages::files
