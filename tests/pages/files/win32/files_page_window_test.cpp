// The files page in a real window under the virtual display, scanning a blank image whose scan
// cannot be kept: the error bar says why from the scan's start, beside the notice that no file
// system was read; and, the scan paused, the questions asked before it is let go for another source
// or by closing the program. Exported to PNG in both themes and in German and Japanese
// (ui-screens/), and checked for cut or overlapping texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "pages/files/files_page.h"
#include "pages/files/scan_test_support.h"
#include "platform/unicode/utf.h"
#include "shell/main_window_logic.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/overlay_widgets.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/dialog_overlay.h"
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
        ui::SetDialogFactory({});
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

    // The window in both themes; `checked` (the page when not given) is checked for layout faults.
    void ExportBoth(const std::wstring& name, ui::Widget* checked = nullptr) {
        window.Core().Layout();
        PumpUntil([] { return false; }, 300);
        const std::vector<std::string> faults = test::LayoutFaults(checked != nullptr ? *checked : *page);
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

// A deep scan of the image paused while it cannot be kept: another source chosen asks first whether
// to let the scan go, and so does closing the program. Both questions are exported and kept.
TEST_F(FilesPageWindowTest, APausedScanThatCannotBeKeptIsLetGoOnlyWhenTheUserSaysSo) {
    ui::SetDialogFactory([](const ui::DialogSpec& spec, std::function<void(const ui::DialogResult&)> answer) {
        return std::make_unique<ui::DialogOverlay>(spec, std::move(answer));
    });
    auto watched = std::make_shared<test::files::WatchedDevice>(source);
    // The carving is held three quarters in, where it has reported how far it got.
    test::files::ReadHold hold(watched, 3u << 20, (4u << 20) - (64u << 10));
    const std::filesystem::path photos = scratch.path() / "Photos.img";
    std::ofstream(photos).close();
    std::filesystem::resize_file(photos, 1u << 20);
    const auto other = engine::io::OpenPath(platform::Utf8ToWide(photos.string())).device;
    ASSERT_TRUE(other);
    const auto question = [this] { return dynamic_cast<ui::DialogOverlay*>(window.Core().TopLayer()); };
    for (const wchar_t* language : {L"en", L"de", L"ja"}) {
        ASSERT_TRUE(app::SetLanguage(language));
        page->OnLanguageChanged();
        app::SourceHub::Get().SetSource(watched);
        ASSERT_EQ(page->source, watched);
        page->modeSwitch->SetSelected(1);
        hold.Arm();
        page->StartScan();
        ASSERT_TRUE(PumpUntil([&] { return hold.Entered() && page->progress.phase == ScanPhase::Carving; }));
        page->PauseScan();
        hold.Release();
        ASSERT_TRUE(PumpUntil([this] { return !page->IsBusy(); }));
        ASSERT_EQ(page->state, PageState::Stopped);
        ASSERT_TRUE(page->PausedScanWouldBeLost());

        app::SourceHub::Get().SetSource(other);
        ui::DialogOverlay* asked = question();
        ASSERT_NE(asked, nullptr);
        ExportBoth(std::wstring(L"files-pause-lost-") + language, asked);
        ASSERT_EQ(asked->Buttons().size(), 2u);
        asked->Buttons()[1]->Activate();  // the scan kept
        PumpUntil([] { return false; }, 100);
        EXPECT_EQ(page->state, PageState::Stopped);

        shell::CloseGuard guard({page}, window.Core(), {}, {});
        EXPECT_FALSE(guard.OnCloseRequest());
        asked = question();
        ASSERT_NE(asked, nullptr);
        ExportBoth(std::wstring(L"files-close-paused-") + language, asked);
        ASSERT_EQ(asked->Buttons().size(), 2u);
        asked->Buttons()[1]->Activate();  // "Keep running"
        PumpUntil([] { return false; }, 100);
        EXPECT_EQ(page->state, PageState::Stopped);
        page->StopJob();
    }
}

}  // namespace files_page_window_test
}  // namespace velmora::pages::files
