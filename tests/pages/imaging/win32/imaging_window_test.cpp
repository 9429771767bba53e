// The imaging page in a real window under the virtual display: a disk with unreadable sectors
// imaged to a file, the page exported to PNG in both themes (ui-screens/ of the
// fixture folder) with the target checked, while running, paused and finished, and checked for
// cut or overlapping texts at each step.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/image/image_test_support.h"
#include "pages/imaging/imaging_page.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/sector_map.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/screen_pixels.h"
#include "ui/win32/window.h"

namespace velmora::pages::imaging {
namespace imaging_window_test {

using Phase = ImagingPage::Phase;

// The limit is for a window that went astray, far beyond what a busy machine needs: every wait
// here is for a state the run reaches whatever its speed.
constexpr unsigned kStateLimitMs = 600000;

bool PumpWindow(const std::function<bool()>& done, unsigned ms = kStateLimitMs) {
    const ULONGLONG until = GetTickCount64() + ms;
    MSG message;
    for (;;) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) return true;
        if (GetTickCount64() >= until) return false;
        Sleep(10);
    }
}

class ImagingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        app::UiDispatcher::Instance().Start();
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        app::SourceHub::Get().SetSource(nullptr);
        ASSERT_TRUE(window.Create(ui::win32::WindowOptions{L"Velmora imaging", 1100, 900, 900, 600}));
        ImagingPageServices services;
        services.runner = &pool;
        auto made = std::make_unique<ImagingPage>(std::move(services));
        page = made.get();
        window.SetRoot(std::move(made));
        ShowWindow(window.NativeWindow(), SW_SHOWNOACTIVATE);
        page->OnShow();
        PumpWindow([] { return false; }, 200);
    }
    void TearDown() override {
        if (page != nullptr) page->Shutdown();
        window.SetRoot(std::unique_ptr<ui::Widget>());
        page = nullptr;
        PumpWindow([] { return false; }, 100);
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    void ExportBoth(const std::wstring& name) {
        window.Core().Layout();
        const std::vector<std::string> faults = test::LayoutFaults(*page);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults in " << std::string(name.begin(), name.end())
                                    << ", the first: " << (faults.empty() ? "" : faults.front());
        std::wstring folder = test::FixtureDir();
        if (folder.empty()) folder = scratch.Wide();
        folder += L"\\ui-screens";
        CreateDirectoryW(folder.c_str(), nullptr);
        for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
            ui::Theme::Get().SetMode(mode);
            window.Core().Layout();
            const std::wstring path =
                folder + L"\\imaging-" + name + (mode == ui::ThemeMode::Light ? L"-light.png" : L"-dark.png");
            DeleteFileW(path.c_str());
            ASSERT_TRUE(window.RenderToPng(path, 1));
            EXPECT_FALSE(test::ReadPng(path).Empty());
        }
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    app::TaskRunner pool{2};
    test::ScratchDir scratch;
    ui::win32::Window window;
    ImagingPage* page = nullptr;
};

TEST_F(ImagingWindowTest, ADiskWithBadSectorsCheckedRunningPausedAndFinished) {
    const test::ScopedWorkFolder work(scratch.Wide(L"work"));
    CreateDirectoryW(scratch.Wide(L"work").c_str(), nullptr);
    const std::uint64_t size = 24ull << 20;
    engine::io::SourceInfo info;
    // Not a real disk: the check then needs no disk under the target folder, which wine lacks.
    info.kind = engine::io::SourceKind::None;
    info.id = "test:window-disk";
    info.displayName = L"Disk 2 \u00B7 WDC WD10EZEX-08WN4A0";
    auto device = std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{size, 512, 512, 1, 1}, info);
    for (std::uint64_t sector : {41000ull, 44000ull, 46000ull, 46001ull}) device->FailSector(sector, 23);
    app::SourceHub::Get().SetSource(device);
    page->badDiskToggle->SetOn(true);
    page->SetTargetText(scratch.Wide(L"disk2.img"));
    ASSERT_TRUE(PumpWindow([this] { return !page->checking; }));
    ASSERT_EQ(page->readiness, Readiness::NewImage) << std::string(page->hintText.begin(), page->hintText.end());
    ExportBoth(L"setup");

    // The run is held at its first read past 23 MiB (the bad sectors lie before) until the pause
    // has been asked for: the running and paused screens do not depend on how fast the machine
    // copies the small disk.
    const test::HoldGuard holdEnd(device->Hold());
    device->HoldFrom(23ull << 20);
    page->Start();
    ASSERT_TRUE(PumpWindow([&] { return device->Held(); }));
    ASSERT_EQ(page->phase, Phase::Running);
    ExportBoth(L"running");
    page->PauseOrResume();
    device->ReleaseHeld();
    ASSERT_TRUE(PumpWindow([this] { return page->phase == Phase::Paused && !page->mapLoading; }));
    EXPECT_GT(page->status.doneBytes, 0u);
    EXPECT_LT(page->status.doneBytes, size);
    ExportBoth(L"paused");

    // Stopped: the setup offers to continue the image, and the continued run finishes it.
    page->Stop();
    ASSERT_EQ(page->phase, Phase::Setup);
    ASSERT_TRUE(PumpWindow([this] { return !page->checking; }));
    ASSERT_EQ(page->readiness, Readiness::Continue);
    page->Start();
    // Finished, and the map beside the image read and drawn.
    ASSERT_TRUE(PumpWindow([this] { return page->phase == Phase::Finished && !page->mapLoading; }));
    ASSERT_TRUE(page->runResult.ok());
    EXPECT_EQ(page->sectorMap->Totals().bad, 4u);
    EXPECT_EQ(page->digest, test::DigestHexOf(test::Expected(0, size, {{41000 * 512, 512}, {44000 * 512, 512},
                                                                       {46000 * 512, 1024}})));
    ExportBoth(L"finished");
}

}  // namespace imaging_window_test
}  // namespace velmora::pages::imaging
