/*
 * Opens a window on the widget gallery and ends in one of two ways. With a screenshot path it
 * resizes the window, optionally stages overlays, renders once and returns without entering the
 * message loop. Otherwise it installs the handler for picture requests, shows the window and runs
 * the loop. Two environment variables steer the staging: one names the overlays of a screenshot,
 * the other puts the focus into the search box of the shown window.
 */
#include "shell/win32/gallery_win32.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/language_manager.h"
#include "platform/process_start.h"
#include "ui/gallery/gallery_root.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/win32/window.h"
#include "ui/win32/window_system.h"

namespace velmora::shell {

namespace {

constexpr float kGalleryWidth = 1100;
constexpr float kGalleryHeight = 760;
constexpr float kCaptionBand = 40;
constexpr float kTallestPicture = 12000;

std::optional<std::wstring> ReadVariable(const wchar_t* name) {
    return ui::gallery::StagingWord(platform::EnvironmentVariable(name));
}

// Lays the root out below the caption band at once, so that overlays find valid bounds.
void LayOutNow(ui::win32::Window& window, ui::gallery::GalleryRoot& root) {
    const ui::SizeF client = window.ClientSize();
    root.bounds = ui::RectF{0, kCaptionBand, client.width, std::max(client.height - kCaptionBand, 0.0f)};
    root.Arrange();
}

}  // namespace

int RunGallery(const LaunchOptions& options, int showCommand) {
    ui::RegisterOverlayWidgets();
    ui::win32::Window window;
    if (!window.Create(ui::win32::WindowOptions{app::Tr("ui.gallery.title"), kGalleryWidth, kGalleryHeight, 820, 560})) {
        return 1;
    }
    auto made = std::make_unique<ui::gallery::GalleryRoot>();
    // Taken before the move into the window below, because the code still reaches the root after
    // handing over ownership.
    ui::gallery::GalleryRoot& root = *made;
    root.onTitleChanged = [&window] {
        window.SetTitle(app::Tr("ui.gallery.title"));
        window.Core().Invalidate();
    };
    window.SetRoot(std::move(made));

    if (!options.screenshot.empty()) {
        const float measured = root.Measure(kGalleryWidth).height;
        // Tall enough for the content, within limits: content of 3000 gives 3040, 500 gives 760,
        // and 20000 is cut to 12000.
        const float height = std::max(kGalleryHeight, std::min(measured + kCaptionBand, kTallestPicture));
        window.SetClientSize(kGalleryWidth, height);
        if (const std::optional<std::wstring> overlays = ReadVariable(L"VELMORA_GALLERY_OVERLAYS")) {
            // Overlays are staged at the normal window size, not on the tall picture.
            window.SetClientSize(kGalleryWidth, kGalleryHeight);
            LayOutNow(window, root);
            root.StageOverlays(*overlays);
        }
        return window.RenderToPng(options.screenshot, options.scale > 0 ? options.scale : 1.0f) ? 0 : 2;
    }

    // A picture on request (scripts/run), laid out first as the window's next paint would be.
    ui::win32::PictureRequests pictureRequests;
    pictureRequests.Install(window.Core().NativeHandle(), [&window](const std::wstring& path) {
        window.Core().Layout();
        return !path.empty() && window.RenderToPng(path, 1.0f);
    });
    ui::win32::ShowWindowNow(window.NativeWindow(), showCommand);
    if (const std::optional<std::wstring> focus = ReadVariable(L"VELMORA_GALLERY_FOCUS"); focus && *focus == L"textbox") {
        LayOutNow(window, root);
        root.FocusSearchBox();
    }
    return ui::win32::RunMessageLoop();
}

}  // namespace velmora::shell
