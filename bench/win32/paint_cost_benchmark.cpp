// Where a frame's time goes under wine: each drawing primitive the toolkit uses, 200 times into
// an offscreen 1100 x 720 target (as the window paints), beside an empty BeginDraw/EndDraw. Text
// is drawn as the render context draws it (its layouts kept across frames), with a new layout
// for every call, and from one layout made once. Run under wine: wine paint_cost_benchmark.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/wic.h"

using namespace velmora::ui;
using Microsoft::WRL::ComPtr;

namespace {

constexpr int kCalls = 200;

double Milliseconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto wic = win32::CreateWicFactory();
    ComPtr<IWICBitmap> bitmap;
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1DeviceContext> dc;
    if (!wic || FAILED(wic->CreateBitmap(1100, 720, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap)) ||
        FAILED(win32::D2DFactory()->CreateWicBitmapRenderTarget(
            bitmap.Get(),
            D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                         D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
                                         96, 96),
            &target)) ||
        FAILED(target.As(&dc))) {
        std::printf("no Direct2D target\n");
        return 1;
    }
    const ColorF colour{0.2f, 0.4f, 0.8f, 1};
    const ColorF shadow{0, 0, 0, 0.03f};
    const std::wstring text = L"Samsung SSD 980 500GB";
    const TextSpec spec{};
    ComPtr<IDWriteTextLayout> made = win32::CreateTextLayout(text, spec, 300, 24);
    ComPtr<ID2D1SolidColorBrush> brush;
    dc->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &brush);

    auto frame = [&](const std::function<void(win32::D2DRenderContext&, int)>& call) {
        // The first frame warms glyph and geometry caches; the second is timed.
        double ms = 0;
        for (int pass = 0; pass < 2; ++pass) {
            ms = Milliseconds([&] {
                dc->BeginDraw();
                dc->Clear(D2D1::ColorF(1, 1, 1, 1));
                {
                    win32::D2DRenderContext ctx(dc.Get(), 96);
                    for (int i = 0; i < kCalls; ++i) call(ctx, i);
                }
                dc->EndDraw();
            });
        }
        return ms;
    };
    const float x0 = 20;
    auto at = [&](int i) { return RectF{x0 + static_cast<float>(i % 3) * 350, 20 + static_cast<float>(i / 3 % 8) * 85, 330, 72}; };

    const double empty = frame([](win32::D2DRenderContext&, int) {});
    const double fillSquare = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.FillRect(at(i), colour, 0); });
    const double fillRound = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.FillRect(at(i), colour, 14); });
    const double stroke = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.StrokeRect(at(i), colour, 1, 14); });
    const double shadowFill = frame([&](win32::D2DRenderContext& ctx, int i) { PaintShadow(ctx, at(i), 14, 8); });
    const double translucent = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.FillRect(at(i), shadow, 14); });
    const double icon = frame([&](win32::D2DRenderContext& ctx, int i) {
        const RectF r = at(i);
        ctx.Icon(IconId::Drive, RectF{r.x + 12, r.y + 12, 24, 24}, colour);
    });
    const double arc = frame([&](win32::D2DRenderContext& ctx, int i) {
        const RectF r = at(i);
        ctx.Arc(PointF{r.x + 30, r.y + 30}, 8, 0, 270, colour, 2);
    });
    const double textCall = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.Text(text, at(i), spec, colour); });
    // What every text cost before layouts were kept: a new layout, analysed on its first draw.
    const double fresh = frame([&](win32::D2DRenderContext&, int i) {
        const RectF r = at(i);
        ComPtr<IDWriteTextLayout> layout = win32::CreateTextLayout(text, spec, r.width, r.height);
        dc->DrawTextLayout(D2D1::Point2F(r.x, r.y), layout.Get(), brush.Get(), D2D1_DRAW_TEXT_OPTIONS_ENABLE_COLOR_FONT);
    });
    const double drawMade = frame([&](win32::D2DRenderContext&, int i) {
        const RectF r = at(i);
        dc->DrawTextLayout(D2D1::Point2F(r.x, r.y), made.Get(), brush.Get(), D2D1_DRAW_TEXT_OPTIONS_ENABLE_COLOR_FONT);
    });
    std::printf("%d calls each, 1100 x 720 offscreen target, ms per frame (an empty frame: %.2f ms)\n", kCalls, empty);
    std::printf("  fill square %.2f, fill rounded %.2f, stroke rounded %.2f, translucent rounded fill %.2f\n",
                fillSquare, fillRound, stroke, translucent);
    std::printf("  shadow (6 rounded fills each) %.2f, icon %.2f, arc %.2f\n", shadowFill, icon, arc);
    std::printf("  text as painted %.2f; a new layout drawn each call %.2f; one layout made once, drawn %.2f\n",
                textCall, fresh, drawMade);
    return 0;
}
