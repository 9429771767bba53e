// Paint of a test window at scale 1 and 2 (median of 100 frames, each painted into an offscreen
// bitmap as the PNG export does, without the encoding), beside the same window with an empty
// page as the reference; the same for the page with one of each widget; a sector map of 10
// million sectors repainted after one SetRuns of 100,000 runs; and MeasureText of 100,000
// distinct strings cold and then from the cache, beside raw DirectWrite layouts of the same
// strings. Run under wine (scripts/run does not; see the README): wine ui_paint_benchmark.exe
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <random>

#include "support/ui/widget_board.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/wic.h"
#include "ui/widgets/sector_map.h"
#include "ui/win32/window.h"

using namespace velmora::ui;
using Microsoft::WRL::ComPtr;

namespace {

double Milliseconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class DiskTile : public Widget {
public:
    DiskTile(RectF rect, std::wstring text) : text_(std::move(text)) { bounds = rect; }
    void Paint(RenderContext& ctx) override {
        const Theme& theme = Theme::Get();
        PaintShadow(ctx, bounds, 14, 8);
        ctx.FillRect(bounds, theme.Color(ColorId::Surface), 14);
        ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 14);
        ctx.Icon(IconId::Drive, RectF{bounds.x + 12, bounds.y + 12, 24, 24}, theme.Color(ColorId::Accent));
        ctx.Text(text_, RectF{bounds.x + 44, bounds.y + 12, bounds.width - 56, 24}, TextSpec{TextStyle::BodyStrong},
                 theme.Color(ColorId::TextPrimary));
        ctx.Text(L"465.76 GB · NTFS · healthy", RectF{bounds.x + 44, bounds.y + 36, bounds.width - 56, 20},
                 TextSpec{TextStyle::Caption}, theme.Color(ColorId::TextSecondary));
        PaintCheckBox(ctx, RectF{bounds.Right() - 32, bounds.y + 12, 20, 20}, CheckState::Checked, true, 0, false);
        ctx.Arc(PointF{bounds.Right() - 22, bounds.Bottom() - 22}, 8, 0, 270, theme.Color(ColorId::Accent), 2);
    }

private:
    std::wstring text_;
};

class Page : public Widget {
public:
    void Paint(RenderContext& ctx) override { ctx.FillRect(bounds, Theme::Get().Color(ColorId::PageBackground), 0); }
    void Arrange() override {
        float y = bounds.y + 16;
        float x = bounds.x + 16;
        for (auto& child : children) {
            child->bounds = RectF{x, y, 300, 72};
            x += 316;
            if (x + 300 > bounds.Right()) {
                x = bounds.x + 16;
                y += 88;
            }
        }
    }
};

// Frames painted the way the window paints: one target kept across frames (an offscreen one,
// so that the scale can be chosen), BeginDraw, clear, the window's paint order, EndDraw.
// `beforeFrame` runs inside each timed frame (a change the frame has to show).
double PaintMedian(win32::Window& window, float scale, const std::function<void()>& beforeFrame = {}, int frameCount = 100) {
    auto wic = win32::CreateWicFactory();
    const SizeF client = window.ClientSize();
    ComPtr<IWICBitmap> bitmap;
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1DeviceContext> dc;
    const float dpi = 96 * scale;
    if (!wic || FAILED(wic->CreateBitmap(static_cast<UINT>(std::ceil(client.width * scale)),
                                         static_cast<UINT>(std::ceil(client.height * scale)),
                                         GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap)) ||
        FAILED(win32::D2DFactory()->CreateWicBitmapRenderTarget(
            bitmap.Get(),
            D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                         D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
                                         dpi, dpi),
            &target)) ||
        FAILED(target.As(&dc))) {
        return -1;
    }
    window.Core().LayoutAt(client);
    std::vector<double> frames;
    for (int i = 0; i <= frameCount; ++i) {
        const double ms = Milliseconds([&] {
            if (beforeFrame) beforeFrame();
            dc->BeginDraw();
            dc->Clear(D2D1::ColorF(0, 0, 0, 1));
            {
                win32::D2DRenderContext ctx(dc.Get(), dpi);
                window.Core().PaintContents(ctx, client);
            }
            dc->EndDraw();
        });
        if (i > 0) frames.push_back(ms);  // the first frame builds geometries and glyph caches
    }
    return Median(frames);
}

}  // namespace

int main() {
    win32::Window full;
    win32::Window empty;
    if (!full.Create(win32::WindowOptions{L"Velmora benchmark", 1100, 720, 900, 600}) ||
        !empty.Create(win32::WindowOptions{L"Velmora benchmark", 1100, 720, 900, 600})) {
        std::printf("no window (a display is needed)\n");
        return 1;
    }
    auto page = std::make_unique<Page>();
    for (int i = 0; i < 18; ++i) page->AddChild(std::make_unique<DiskTile>(RectF{}, L"Disk " + std::to_wstring(i)));
    full.SetRoot(std::move(page));
    full.Core().ShowToast(L"Scan finished: 1,204 files found", 1);
    empty.SetRoot(std::make_unique<Page>());
    for (float scale : {1.0f, 2.0f}) {
        std::printf("paint at scale %.0f, median of 100: %.2f ms with 18 cards, %.2f ms empty page\n", scale,
                    PaintMedian(full, scale), PaintMedian(empty, scale));
    }

    win32::Window widgets;
    if (!widgets.Create(win32::WindowOptions{L"Velmora widgets", 1280, 820, 900, 600})) return 1;
    velmora::test::WidgetBoard board;
    widgets.SetRoot(velmora::test::BuildWidgetBoard(board));
    for (float scale : {1.0f, 2.0f}) {
        std::printf("paint of the page with every widget (1280 x 820) at scale %.0f, median of 100: %.2f ms\n", scale,
                    PaintMedian(widgets, scale));
    }

    // The imaging page's map: 10 million sectors, 100,000 runs of every state, in a window of
    // its own; each frame takes a new run list (the cells are rebuilt) and paints.
    win32::Window mapWindow;
    if (!mapWindow.Create(win32::WindowOptions{L"Velmora sector map", 1100, 720, 900, 600})) return 1;
    auto mapOwner = std::make_unique<SectorMap>();
    SectorMap* map = mapOwner.get();
    mapWindow.SetRoot(std::move(mapOwner));
    constexpr std::uint64_t kSectors = 10'000'000;
    map->SetExtent(0, kSectors);
    std::mt19937_64 random(36);
    std::vector<SectorRun> runs;
    runs.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) {
        runs.push_back(SectorRun{random() % kSectors, 1 + random() % 400, static_cast<SectorState>(1 + random() % 3)});
    }
    mapWindow.Core().LayoutAt(mapWindow.ClientSize());
    const double rebuild = Milliseconds([&] {
        map->SetRuns(runs);
        (void)map->Cells();
    });
    // Thousands of cells a frame: wine's software Direct2D takes seconds for each, so 10 frames.
    const double withSet = PaintMedian(mapWindow, 1, [&] { map->SetRuns(runs); }, 10);
    const double paintOnly = PaintMedian(mapWindow, 1, {}, 10);
    std::printf("sector map, 10,000,000 sectors, 100,000 runs, %llu cells: rebuild %.2f ms; frame after SetRuns %.2f ms "
                "(median of 10), paint alone %.2f ms\n",
                static_cast<unsigned long long>(map->Cells().size()), rebuild, withSet, paintOnly);

    std::vector<std::wstring> texts;
    texts.reserve(100000);
    for (int i = 0; i < 100000; ++i) texts.push_back(L"Recovered file " + std::to_wstring(i) + L".jpg");
    const TextSpec spec{};
    const double raw = Milliseconds([&] {
        for (const auto& t : texts) {
            auto layout = win32::CreateTextLayout(t, spec, 1e30f, 1e30f);
            DWRITE_TEXT_METRICS metrics{};
            if (layout) layout->GetMetrics(&metrics);
        }
    });
    const double cold = Milliseconds([&] {
        for (const auto& t : texts) (void)MeasureText(t, spec, 1e30f);
    });
    // The cache holds at most 4,096 entries: measure the last 4,000 again, as a layout pass would.
    const double cached = Milliseconds([&] {
        for (int pass = 0; pass < 25; ++pass) {
            for (std::size_t i = texts.size() - 4000; i < texts.size(); ++i) (void)MeasureText(texts[i], spec, 1e30f);
        }
    });
    std::printf("MeasureText of 100,000 distinct strings: cold %.0f ms (raw DirectWrite layouts %.0f ms), cached %.1f ms "
                "per 100,000 lookups\n",
                cold, raw, cached);
    return 0;
}
