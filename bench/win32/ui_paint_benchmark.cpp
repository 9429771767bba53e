// Paint of a test window at scale 1 and 2 (median of 100 frames, each an export into a WIC
// bitmap, beside the same window with no widgets as the reference), and MeasureText of 100,000
// distinct strings cold and then again from the cache (beside raw DirectWrite layouts of the
// same strings). Run under wine: wine ui_paint_benchmark.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/window.h"

using namespace velmora::ui;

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

class Card : public Widget {
public:
    Card(RectF rect, std::wstring text) : text_(std::move(text)) { bounds = rect; }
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

double PaintMedian(win32::Window& window, float scale) {
    std::vector<double> frames;
    const std::wstring path = L"C:\\users\\Public\\velmora-bench.png";
    for (int i = 0; i < 100; ++i) {
        DeleteFileW(path.c_str());
        frames.push_back(Milliseconds([&] { window.RenderToPng(path, scale); }));
    }
    DeleteFileW(path.c_str());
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
    for (int i = 0; i < 18; ++i) page->AddChild(std::make_unique<Card>(RectF{}, L"Disk " + std::to_wstring(i)));
    full.SetRoot(std::move(page));
    full.Core().ShowToast(L"Scan finished: 1,204 files found", 1);
    empty.SetRoot(std::make_unique<Page>());
    PaintMedian(full, 1);  // first use: fonts, geometries
    for (float scale : {1.0f, 2.0f}) {
        std::printf("paint (export) at scale %.0f, median of 100: %.2f ms with 18 cards, %.2f ms empty page\n", scale,
                    PaintMedian(full, scale), PaintMedian(empty, scale));
    }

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
