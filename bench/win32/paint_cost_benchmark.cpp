// Where a frame's time goes under wine: each drawing primitive the toolkit uses, 200 times into
// an offscreen 1100 x 720 target (as the window paints), beside an empty BeginDraw/EndDraw. Text
// is drawn as the render context draws it (its layouts kept across frames), with a new layout
// for every call, and from one layout made once. Run under wine: wine paint_cost_benchmark.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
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
    // The same fills at the sizes a list draws: a whole row, and a small box.
    auto row = [&](int i) { return RectF{16, 40 + static_cast<float>(i % 18) * 36, 1068, 32}; };
    const double fillRow = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.FillRect(row(i), colour, 0); });
    const double fillRowRound = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.FillRect(row(i), colour, 6); });
    const double fillSmall = frame([&](win32::D2DRenderContext& ctx, int i) {
        const RectF r = at(i);
        ctx.FillRect(RectF{r.x, r.y, 18, 18}, colour, 0);
    });
    const double fillSmallRound = frame([&](win32::D2DRenderContext& ctx, int i) {
        const RectF r = at(i);
        ctx.FillRect(RectF{r.x, r.y, 18, 18}, colour, 6);
    });
    const double clipped = frame([&](win32::D2DRenderContext& ctx, int i) {
        const RectF r = at(i);
        ctx.PushClip(RectF{r.x, r.y, 18, 18});
        ctx.PopClip();
    });
    // The check boxes of a screen of list rows: 18 rounded fills one by one, or as the figures
    // of one path geometry filled once (what drawing them in one batch would cost).
    auto box = [&](int i) { return D2D1::RoundedRect(D2D1::RectF(60, 44 + 36.0f * i, 78, 62 + 36.0f * i), 6, 6); };
    const double boxesApart = frame([&](win32::D2DRenderContext&, int i) {
        if (i % 18 != 0) return;  // one screen of boxes per 18 calls: 200 calls give 12 screens
        for (int b = 0; b < 18; ++b) dc->FillRoundedRectangle(box(b), brush.Get());
    });
    const double boxesJoined = frame([&](win32::D2DRenderContext&, int i) {
        if (i % 18 != 0) return;
        ComPtr<ID2D1PathGeometry> path;
        ComPtr<ID2D1GeometrySink> sink;
        if (FAILED(win32::D2DFactory()->CreatePathGeometry(&path)) || FAILED(path->Open(&sink))) return;
        for (int b = 0; b < 18; ++b) {
            const D2D1_ROUNDED_RECT r = box(b);
            const float k = 0.5523f * 6;
            sink->BeginFigure(D2D1::Point2F(r.rect.left + 6, r.rect.top), D2D1_FIGURE_BEGIN_FILLED);
            sink->AddLine(D2D1::Point2F(r.rect.right - 6, r.rect.top));
            sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(r.rect.right - 6 + k, r.rect.top),
                                                D2D1::Point2F(r.rect.right, r.rect.top + 6 - k),
                                                D2D1::Point2F(r.rect.right, r.rect.top + 6)));
            sink->AddLine(D2D1::Point2F(r.rect.right, r.rect.bottom - 6));
            sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(r.rect.right, r.rect.bottom - 6 + k),
                                                D2D1::Point2F(r.rect.right - 6 + k, r.rect.bottom),
                                                D2D1::Point2F(r.rect.right - 6, r.rect.bottom)));
            sink->AddLine(D2D1::Point2F(r.rect.left + 6, r.rect.bottom));
            sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(r.rect.left + 6 - k, r.rect.bottom),
                                                D2D1::Point2F(r.rect.left, r.rect.bottom - 6 + k),
                                                D2D1::Point2F(r.rect.left, r.rect.bottom - 6)));
            sink->AddLine(D2D1::Point2F(r.rect.left, r.rect.top + 6));
            sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(r.rect.left, r.rect.top + 6 - k),
                                                D2D1::Point2F(r.rect.left + 6 - k, r.rect.top),
                                                D2D1::Point2F(r.rect.left + 6, r.rect.top)));
            sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        }
        if (SUCCEEDED(sink->Close())) dc->FillGeometry(path.Get(), brush.Get());
    });
    // The picture icon of a list row: three stroked figures, once as three geometries (as icons
    // were drawn) and once as the one geometry the render context now draws.
    const double iconImage = frame([&](win32::D2DRenderContext& ctx, int i) {
        const RectF r = at(i);
        ctx.Icon(IconId::Image, RectF{r.x + 12, r.y + 12, 16, 16}, colour);
    });
    std::vector<ComPtr<ID2D1PathGeometry>> imageParts;
    for (const IconPath& part : IconGlyph(IconId::Image).parts) {
        if (auto commands = ParseIconPath(part.path)) imageParts.push_back(win32::BuildIconGeometry(*commands, false));
    }
    ComPtr<ID2D1StrokeStyle> round;
    win32::D2DFactory()->CreateStrokeStyle(
        D2D1::StrokeStyleProperties(D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_ROUND),
        nullptr, 0, &round);
    const double iconImageApart = frame([&](win32::D2DRenderContext&, int i) {
        const RectF r = at(i);
        D2D1_MATRIX_3X2_F saved;
        dc->GetTransform(&saved);
        dc->SetTransform(D2D1::Matrix3x2F::Scale(16 / 24.0f, 16 / 24.0f) * D2D1::Matrix3x2F::Translation(r.x + 12, r.y + 12));
        for (const auto& part : imageParts) dc->DrawGeometry(part.Get(), brush.Get(), IconGlyph(IconId::Image).strokeWidth, round.Get());
        dc->SetTransform(saved);
    });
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
    // A hex view's row: its 47 hex characters in the monospace face as one text, as 16 texts of a
    // byte each, and a screen of 31 such rows as one text of 31 lines.
    const TextSpec mono{TextStyle::Monospace, 0, 1, false, false};
    const std::wstring hexRow = L"4F 1A 00 C3 9B 77 E2 05  31 D0 6A 8C 42 FF 10 7E";
    const double hexRowText = frame([&](win32::D2DRenderContext& ctx, int i) {
        ctx.Text(hexRow, RectF{20, 20 + static_cast<float>(i % 31) * 21, 420, 21}, mono, colour);
    });
    const double hexByteTexts = frame([&](win32::D2DRenderContext& ctx, int i) {
        ctx.Text(hexRow.substr(static_cast<std::size_t>(i % 16) * 3, 2),
                 RectF{20 + static_cast<float>(i % 16) * 25, 20 + static_cast<float>(i / 16 % 31) * 21, 20, 21}, mono, colour);
    });
    std::wstring hexScreen;
    for (int r = 0; r < 31; ++r) hexScreen += hexRow + L"\n";
    const double hexScreenText = frame([&](win32::D2DRenderContext& ctx, int i) {
        if (i % 31 == 0) ctx.Text(hexScreen, RectF{20, 20, 420, 31 * 21}, mono, colour);
    });
    // A list body kept in a retained surface: what drawing it, moving it by a row and opening a
    // drawing into a band of three rows cost.
    std::unique_ptr<RetainedSurface> surface;
    {
        dc->BeginDraw();
        win32::D2DRenderContext ctx(dc.Get(), 96);
        surface = ctx.CreateSurface(SizeF{1068, 650});
        dc->EndDraw();
    }
    double surfaceDraw = -1;
    double surfaceScroll = -1;
    double surfaceInto = -1;
    if (surface) {
        surfaceDraw = frame([&](win32::D2DRenderContext& ctx, int) { ctx.DrawSurface(*surface, PointF{16, 48}); });
        surfaceScroll = frame([&](win32::D2DRenderContext& ctx, int i) { ctx.ScrollSurface(*surface, i % 2 != 0 ? 36.0f : -36.0f); });
        surfaceInto = frame([&](win32::D2DRenderContext& ctx, int) {
            const auto into = ctx.DrawInto(*surface, PointF{16, 48}, RectF{16, 48 + 542, 1068, 108});
        });
    }
    std::printf("%d calls each, 1100 x 720 offscreen target, ms per frame (an empty frame: %.2f ms)\n", kCalls, empty);
    std::printf("  fill square %.2f, fill rounded %.2f, stroke rounded %.2f, translucent rounded fill %.2f\n",
                fillSquare, fillRound, stroke, translucent);
    std::printf("  fill square 1068 x 32 %.2f, rounded %.2f; fill square 18 x 18 %.2f, rounded %.2f; clip pushed and "
                "popped %.2f\n",
                fillRow, fillRowRound, fillSmall, fillSmallRound, clipped);
    std::printf("  18 check-box fills of a screen of rows, 12 screens: one by one %.2f, as one geometry %.2f\n",
                boxesApart, boxesJoined);
    std::printf("  picture icon as one geometry %.2f, as its three parts %.2f\n", iconImage, iconImageApart);
    std::printf("  shadow (6 rounded fills each) %.2f, icon %.2f, arc %.2f\n", shadowFill, icon, arc);
    std::printf("  text as painted %.2f; a new layout drawn each call %.2f; one layout made once, drawn %.2f\n",
                textCall, fresh, drawMade);
    std::printf("  hex row of 47 monospace characters %.2f, one byte's 2 characters %.2f, 31 such rows as one text "
                "every 31 calls %.2f\n",
                hexRowText, hexByteTexts, hexScreenText);
    std::printf("  retained surface 1068 x 650: drawn %.2f, moved by a row %.2f, a drawing into three rows opened and "
                "closed %.2f\n",
                surfaceDraw, surfaceScroll, surfaceInto);
    return 0;
}
