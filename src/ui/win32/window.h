#pragma once
// The toolkit's top-level window: a Win32 window with a caption band drawn by the program, the
// root widget below it and the overlays above it. It turns messages into calls on its
// WindowCore, lends the core its native services (timers, capture, invalidation, the caption
// icon, the backdrop) and paints through Direct2D. UI thread only.
#include <windows.h>
#include <d2d1_1.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/win32/d2d_solid_fills.h"
#include "ui/window_core.h"

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

inline constexpr wchar_t kWindowClassName[] = L"Velmora.MainWindow";
inline constexpr int kAppIconResource = 101;
inline constexpr UINT kDeleteClosedOverlaysMessage = WM_APP + 1;  // 0x8001
inline constexpr UINT kReflectOffset = 0x8400;

struct WindowOptions {
    std::wstring title;
    float width = 1000;  // client area, caption band included, DIPs
    float height = 660;
    float minWidth = 820;
    float minHeight = 560;
};

class Window final : private WindowPort {
public:
    Window();
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Creates the native window, not shown; false when the class or the window cannot be made.
    bool Create(const WindowOptions& options);
    void SetRoot(std::unique_ptr<Widget> root) { core_->SetRoot(std::move(root)); }
    void SetTitle(const std::wstring& title);
    void SetClientSize(float width, float height);
    [[nodiscard]] SizeF ClientSize() override;
    [[nodiscard]] float DpiScale() const;
    [[nodiscard]] PointF PointToDips(LPARAM lParam) const;
    void ShowPopup(std::unique_ptr<Widget> popup, std::function<void()> onClose) {
        core_->ShowPopup(std::move(popup), std::move(onClose));
    }
    void CloseOverlay(Widget* widget, bool runOnClose) { core_->CloseOverlay(widget, runOnClose); }
    void ClosePopups() { core_->ClosePopups(); }
    // Writes the current contents as a PNG of ceil(scale x client size) pixels to the file, which
    // replaces one already at the path (written aside, then renamed over it).
    bool RenderToPng(const std::wstring& path, float scale);
    // The current contents painted into a new premultiplied BGRA bitmap of ceil(scale x client
    // size) pixels; null on failure. The PNG export encodes it; the paint benchmark times it.
    ComPtr<IWICBitmap> RenderToBitmap(IWICImagingFactory* wic, float scale);
    // A copy of the frame the window last showed, as a premultiplied BGRA bitmap of its client
    // pixels; null before the first paint or where no frame is kept. Tests compare it with
    // RenderToBitmap to see that repainting only what changed shows what painting all shows.
    ComPtr<IWICBitmap> ShownFrame(IWICImagingFactory* wic);

    [[nodiscard]] WindowCore& Core() { return *core_; }
    [[nodiscard]] HWND NativeWindow() const { return hwnd_; }
    // Drops the render target and the caption icon, as a lost device requires; the next paint
    // creates them again.
    void DiscardDeviceResources();
    [[nodiscard]] bool HasRenderTarget() const { return target_ != nullptr; }

    // Consulted on WM_CLOSE: answering false keeps the window open.
    std::function<bool()> onCloseRequest;

private:
    // WindowPort
    NativeWindowHandle Handle() override { return hwnd_; }
    float Dpi() override;
    void InvalidateAll() override;
    void InvalidateArea(const RectF& area) override;
    void StartTimer(int id, unsigned intervalMs) override;
    void StopTimer(int id) override;
    void CaptureMouse() override;
    void ReleaseMouseIfHeld() override;
    void PostDeleteClosedOverlays() override;
    void DrawCaptionIcon(RenderContext& ctx, const RectF& rect) override;
    void ApplyBackdrop() override;

    static LRESULT CALLBACK StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT NonClientHitTest(WPARAM wParam, LPARAM lParam);
    void OnMouseButton(LPARAM lParam, MouseButton button, bool down, bool doubleClick);
    void ReleaseCaptureAfterButtons(WPARAM wParam);
    // Paints `dirty` (client pixels; everything when null) into the kept frame and shows the frame.
    void Paint(const RECT* dirty = nullptr);
    // The kept frame for the target's current size and DPI (made anew, and then wholly stale,
    // when either changed); null where the target cannot keep one.
    bool KeepFrame(float dpi);
    // Puts the kept frame into the swap chain's buffer, the context's target again.
    void ShowFrame(ID2D1Image* buffer);
    ComPtr<ID2D1Bitmap> LoadCaptionIcon(ID2D1DeviceContext* dc, int size);
    [[nodiscard]] bool Maximized() const;
    [[nodiscard]] int ResizeBand() const;

    std::unique_ptr<WindowCore> core_;
    HWND hwnd_ = nullptr;
    std::wstring creationTitle_;
    float width_ = 1000;
    float height_ = 660;
    float minWidth_ = 820;
    float minHeight_ = 560;
    bool trackingLeave_ = false;
    ComPtr<ID2D1HwndRenderTarget> target_;
    ComPtr<ID2D1DeviceContext> dc_;
    ComPtr<ID2D1Bitmap> captionIcon_;
    // The last frame, kept apart from the swap chain's buffer (whose contents a present may
    // discard): a change inside part of the window repaints that part only. Under wine every
    // pixel Direct2D draws costs processor time, and a list frame that drew the whole window
    // spent most of it redrawing what had not changed.
    ComPtr<ID2D1Bitmap1> frame_;
    float frameDpi_ = 0;
    bool freshFrame_ = false;  // made since the last paint: nothing in it is drawn yet
    bool keepsFrames_ = true;  // false once the device context refused to draw into the frame
    std::unique_ptr<SolidFills> fills_;
    ID2D1DeviceContext* paintingInto_ = nullptr;  // the device context of the paint in progress
};

// GetMessageW, TranslateMessage and DispatchMessageW until WM_QUIT; its exit code.
int RunMessageLoop();

}  // namespace velmora::ui::win32
