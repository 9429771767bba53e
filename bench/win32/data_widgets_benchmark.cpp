// The data widgets' figures under wine: frame time of a tree list with 1,000,000 rows while it
// scrolls (median of 100 frames) beside the same list with 100 rows, each also drawn with every
// row drawn each frame, and one shape per call as frames were drawn before the batches; the
// owner's sort of the 1,000,000 rows by name (also through fixed-width prefix keys) and by size
// with the list's refresh, beside a sort of plain numbers; the hex view's paint of a full window
// beside an empty page; and the decode-and-draw of a 24-megapixel JPEG preview (made here by
// WIC's own encoder) beside the same file decoded at full size without scaling. Run under wine:
// wine data_widgets_benchmark.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/ui/flat_picture_source.h"
#include "support/ui/forwarding_render_context.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/preview_image.h"
#include "ui/widgets/preview_image_area.h"
#include "ui/widgets/tree_list.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/wic.h"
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

double Longest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The window's frames as they were painted before it kept its last frame: a swap chain target
// of its own on the same window, the whole window cleared and drawn each frame, every fill drawn.
struct WholeWindowPaint {
    explicit WholeWindowPaint(win32::Window& window) : window(window) {
        RECT client{};
        GetClientRect(window.NativeWindow(), &client);
        const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
        if (FAILED(win32::D2DFactory()->CreateHwndRenderTarget(
                props,
                D2D1::HwndRenderTargetProperties(window.NativeWindow(), D2D1::SizeU(static_cast<UINT32>(client.right),
                                                                                    static_cast<UINT32>(client.bottom)),
                                                 D2D1_PRESENT_OPTIONS_IMMEDIATELY),
                &target)) ||
            FAILED(target.As(&dc))) {
            dc.Reset();
        }
    }
    void Paint() {
        dc->BeginDraw();
        dc->SetTransform(D2D1::Matrix3x2F::Identity());
        dc->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
        const ColorF clear = Theme::Get().Color(ColorId::WindowBackground);
        dc->Clear(D2D1::ColorF(clear.r, clear.g, clear.b, clear.a));
        {
            win32::D2DRenderContext ctx(dc.Get(), 96);
            window.Core().PaintContents(ctx, window.ClientSize());
        }
        dc->EndDraw();
    }
    win32::Window& window;
    ComPtr<ID2D1HwndRenderTarget> target;
    ComPtr<ID2D1DeviceContext> dc;
};

// Frames of the window itself, as the program shows them: the change, then the paint that
// WM_PAINT asks for (the changed part drawn into the kept frame) and the present; beside the
// same changes painted the old way (WholeWindowPaint). The two ways keep their list rows on
// different targets, so they take turns in blocks, not frame by frame.
struct WindowFrames {
    std::vector<double> before;
    std::vector<double> now;

    void Add(win32::Window& window, WholeWindowPaint* old, const std::function<void()>& change) {
        const HWND hwnd = window.NativeWindow();
        (old != nullptr ? before : now).push_back(Milliseconds([&] {
            change();
            if (old != nullptr) {
                ValidateRect(hwnd, nullptr);
                old->Paint();
            } else {
                UpdateWindow(hwnd);
            }
        }));
    }
    // 200 frames in four blocks of 50, the old way first and third.
    void Run(win32::Window& window, WholeWindowPaint& old, const std::function<void(int)>& change) {
        for (int block = 0; block < 4; ++block) {
            for (int i = 0; i < 51; ++i) {
                const std::size_t frame = before.size() + now.size();
                Add(window, block % 2 == 0 ? &old : nullptr, [&] { change(static_cast<int>(frame)); });
                // The first frame of a block draws every row anew on its target.
                if (i == 0) (block % 2 == 0 ? before : now).pop_back();
            }
        }
    }
    [[nodiscard]] std::string Figures() const {
        char text[200];
        std::snprintf(text, sizeof text, "median %.2f ms, longest %.2f ms (before: median %.2f ms, longest %.2f ms)",
                      now.empty() ? 0.0 : Median(now), now.empty() ? 0.0 : Longest(now),
                      before.empty() ? 0.0 : Median(before), before.empty() ? 0.0 : Longest(before));
        return text;
    }
};

void PumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// A flat list of found files: names and sizes, shown in the order of `order`.
class FileRows : public velmora::test::FlatPictureSource {
public:
    explicit FileRows(std::size_t count) : order(count) {
        std::mt19937_64 random(7);
        names.reserve(count);
        sizes.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            names.push_back(L"IMG_" + std::to_wstring(random() % 100000000) + L".JPG");
            sizes.push_back(random() % (std::uint64_t{1} << 32));
        }
        std::iota(order.begin(), order.end(), std::size_t{0});
    }
    std::uint64_t ChildCount(std::uint64_t node) override { return node == 0 ? order.size() : 0; }
    std::uint64_t ChildAt(std::uint64_t, std::uint64_t index) override { return order[index] + 1; }
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override {
        return column == 0 ? names[node - 1] : std::to_wstring(sizes[node - 1] / 1024) + L" KB";
    }
    ColorId CellColor(std::uint64_t, std::uint64_t column) override {
        return column == 0 ? ColorId::TextPrimary : ColorId::TextSecondary;
    }

    std::vector<std::wstring> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> order;
};

class Page : public Widget {
public:
    void Paint(RenderContext& ctx) override { ctx.FillRect(bounds, Theme::Get().Color(ColorId::PageBackground), 0); }
    void Arrange() override {
        for (auto& child : children) {
            child->bounds = RectF{bounds.x + 16, bounds.y + 16, bounds.width - 32, bounds.height - 32};
            child->Arrange();
        }
    }
};

struct Offscreen {
    ComPtr<IWICBitmap> bitmap;
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1DeviceContext> dc;
};

Offscreen MakeOffscreen(IWICImagingFactory* wic, SizeF size) {
    Offscreen o;
    if (FAILED(wic->CreateBitmap(static_cast<UINT>(std::ceil(size.width)), static_cast<UINT>(std::ceil(size.height)),
                                 GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &o.bitmap)) ||
        FAILED(win32::D2DFactory()->CreateWicBitmapRenderTarget(
            o.bitmap.Get(),
            D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                         D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
                                         96, 96),
            &o.target)) ||
        FAILED(o.target.As(&o.dc))) {
        return {};
    }
    return o;
}

// Passes every call on but draws the batches (FillRects, StrokeRects, Icons) one shape per call,
// as frames were drawn before the batches: the reference for the list's frames in the same run.
class OneCallPerShape final : public velmora::test::ForwardingRenderContext {
public:
    using ForwardingRenderContext::ForwardingRenderContext;
    void FillRects(std::span<const RectF> r, const ColorF& c, float radius) override {
        RenderContext::FillRects(r, c, radius);
    }
    void StrokeRects(std::span<const RectF> r, const ColorF& c, float w, float radius) override {
        RenderContext::StrokeRects(r, c, w, radius);
    }
    void Icons(IconId id, std::span<const RectF> r, const ColorF& c) override { RenderContext::Icons(id, r, c); }
};

// Passes every call on, batches included, but keeps no retained surfaces: frames drawn as they
// were before the list kept its rows between frames.
class NoSurfaces final : public velmora::test::ForwardingRenderContext {
public:
    using ForwardingRenderContext::ForwardingRenderContext;
};

enum class Drawing { Kept, Direct, OneCallPerShape };

double PaintFrame(Offscreen& o, win32::Window& window, Drawing drawing = Drawing::Kept) {
    return Milliseconds([&] {
        o.dc->BeginDraw();
        o.dc->Clear(D2D1::ColorF(0, 0, 0, 1));
        {
            win32::D2DRenderContext ctx(o.dc.Get(), 96);
            OneCallPerShape apart(ctx);
            NoSurfaces direct(ctx);
            RenderContext& into = drawing == Drawing::Kept ? static_cast<RenderContext&>(ctx)
                                  : drawing == Drawing::Direct ? static_cast<RenderContext&>(direct)
                                                               : static_cast<RenderContext&>(apart);
            window.Core().PaintContents(into, window.ClientSize());
        }
        o.dc->EndDraw();
    });
}

struct ScrollFigures {
    double kept;    // the rows kept between frames: only the uncovered band is drawn
    double direct;  // every row drawn, glyphs in batches
    double apart;   // every row drawn, one call per shape
};

// Median frame of a list scrolled by three rows before each frame, drawn three ways that
// alternate frame by frame (the machine's load changes faster than a run of 100).
ScrollFigures ScrollFrames(win32::Window& window, TreeList& list, Offscreen& o) {
    window.Core().LayoutAt(window.ClientSize());
    std::vector<double> kept;
    std::vector<double> direct;
    std::vector<double> apart;
    double position = 0;
    for (int i = 0; i < 101; ++i) {
        position += 3 * TreeList::kRowHeight;
        for (Drawing drawing : {Drawing::Kept, Drawing::Direct, Drawing::OneCallPerShape}) {
            const double ms = Milliseconds([&] {
                list.OnBarScroll(position);
                PaintFrame(o, window, drawing);
            });
            if (i == 0) continue;
            (drawing == Drawing::Kept ? kept : drawing == Drawing::Direct ? direct : apart).push_back(ms);
        }
    }
    return {Median(kept), Median(direct), Median(apart)};
}

// Median frame after the selection moves to another visible row, drawn the first two ways
// alternately.
std::pair<double, double> SelectFrames(win32::Window& window, TreeList& list, Offscreen& o) {
    window.Core().LayoutAt(window.ClientSize());
    std::vector<double> kept;
    std::vector<double> direct;
    const auto top = static_cast<std::int64_t>(list.ScrollPosition() / TreeList::kRowHeight);
    for (int i = 0; i < 101; ++i) {
        for (Drawing drawing : {Drawing::Kept, Drawing::Direct}) {
            const double ms = Milliseconds([&] {
                list.Model().SelectRow(top + 1 + (2 * i + (drawing == Drawing::Kept ? 0 : 1)) % 10);
                PaintFrame(o, window, drawing);
            });
            if (i > 0) (drawing == Drawing::Kept ? kept : direct).push_back(ms);
        }
    }
    return {Median(kept), Median(direct)};
}

// A 6000 x 4000 JPEG of noise over a gradient, made by WIC's encoder.
std::vector<std::uint8_t> MakeJpeg(IWICImagingFactory* wic) {
    const UINT w = 6000;
    const UINT h = 4000;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 random(3);
    for (UINT y = 0; y < h; ++y) {
        for (UINT x = 0; x < w; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>(random() & 0x3F);
        }
    }
    ComPtr<IWICBitmap> bitmap;
    ComPtr<IStream> stream;
    ComPtr<IWICBitmapEncoder> encoder;
    ComPtr<IWICBitmapFrameEncode> frame;
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (FAILED(wic->CreateBitmapFromMemory(w, h, GUID_WICPixelFormat24bppBGR, w * 3, static_cast<UINT>(pixels.size()),
                                           pixels.data(), &bitmap)) ||
        FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) ||
        FAILED(wic->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder)) ||
        FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(&frame, nullptr)) || FAILED(frame->Initialize(nullptr)) ||
        FAILED(frame->SetSize(w, h)) || FAILED(frame->SetPixelFormat(&format)) ||
        FAILED(frame->WriteSource(bitmap.Get(), nullptr)) || FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
        return {};
    }
    STATSTG stat{};
    stream->Stat(&stat, STATFLAG_NONAME);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER start{};
    ULONG read = 0;
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    return bytes;
}

// WIC's plain decode of the whole frame, converted but not scaled: the reference.
double FullDecode(IWICImagingFactory* wic, const std::vector<std::uint8_t>& bytes) {
    return Milliseconds([&] {
        ComPtr<IWICStream> stream;
        ComPtr<IWICBitmapDecoder> decoder;
        ComPtr<IWICBitmapFrameDecode> frame;
        ComPtr<IWICFormatConverter> converter;
        UINT w = 0;
        UINT h = 0;
        if (FAILED(wic->CreateStream(&stream)) ||
            FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))) ||
            FAILED(wic->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) ||
            FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&w, &h)) ||
            FAILED(wic->CreateFormatConverter(&converter)) ||
            FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                         WICBitmapPaletteTypeMedianCut))) {
            return;
        }
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
        converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(pixels.size()), pixels.data());
    });
}

}  // namespace

int main() {
    auto wic = win32::CreateWicFactory();
    win32::Window window;
    if (!wic || !window.Create(win32::WindowOptions{L"Velmora benchmark", 1100, 720, 900, 600})) {
        std::printf("no window (a display is needed)\n");
        return 1;
    }
    Offscreen offscreen = MakeOffscreen(wic.Get(), window.ClientSize());
    if (!offscreen.dc) return 1;
    ShowWindow(window.NativeWindow(), SW_SHOWNORMAL);
    for (int i = 0; i < 20; ++i) {
        PumpMessages();
        Sleep(10);
    }

    // Tree list.
    FileRows million(1000000);
    FileRows hundred(100);
    auto page = std::make_unique<Page>();
    auto* list = static_cast<TreeList*>(page->AddChild(std::make_unique<TreeList>()));
    list->SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true},
                      TreeColumn{UiText(std::wstring(L"Size")), 96, false, 56, 2, 0, true}});
    window.SetRoot(std::move(page));
    list->SetSource(&hundred);
    const ScrollFigures small = ScrollFrames(window, *list, offscreen);
    list->SetSource(&million);
    const ScrollFigures large = ScrollFrames(window, *list, offscreen);
    // The same list's frame when nothing in it changed: what a scroll frame costs beyond it is
    // the rows it uncovers (their texts laid out anew) and the moves of the kept picture.
    std::vector<double> still;
    for (int i = 0; i < 101; ++i) {
        const double ms = PaintFrame(offscreen, window);
        if (i > 0) still.push_back(ms);
    }
    const auto [selectKept, selectDirect] = SelectFrames(window, *list, offscreen);
    // The same changes in the window itself.
    WholeWindowPaint old(window);
    if (!old.dc) return 1;
    WindowFrames windowScroll;
    WindowFrames windowSelect;
    WindowFrames windowStill;
    {
        double position = list->ScrollPosition();
        windowScroll.Run(window, old, [&](int) {
            position += 3 * TreeList::kRowHeight;
            list->OnBarScroll(position);
        });
        // As the arrow keys select, down five rows and up again.
        list->Model().SelectRow(static_cast<std::int64_t>(list->ScrollPosition() / TreeList::kRowHeight) + 2);
        windowSelect.Run(window, old, [&](int frame) {
            list->OnKeyDown(KeyEvent{frame % 10 < 5 ? keys::Down : keys::Up, false, false, false});
        });
        windowStill.Run(window, old, [&](int) { list->InvalidateArea(list->bounds); });
    }
    std::printf("tree list of 1,000,000 rows, the selection moved, median of 100 frames: %.2f ms, drawing every row "
                "%.2f ms\n", selectKept, selectDirect);
    std::printf("tree list scrolling by three rows, median of 100 frames: %.2f ms with 1,000,000 rows, %.2f ms with 100 "
                "rows; the same frames drawing every row: %.2f ms and %.2f ms, and one call per shape (no batches): "
                "%.2f ms and %.2f ms\n",
                large.kept, small.kept, large.direct, small.direct, large.apart, small.apart);
    std::printf("tree list of 1,000,000 rows, nothing changed, median of 100 frames: %.2f ms\n", Median(still));
    std::printf("the window's own frames (paint and present), 1,000,000 rows, 100 frames each way, only the changed "
                "part repainted into the kept frame (before: the whole window drawn):\n  scrolling by three rows: %s\n  "
                "the selection moved: %s\n  nothing changed (the list's area repainted): %s\n",
                windowScroll.Figures().c_str(), windowSelect.Figures().c_str(), windowStill.Figures().c_str());

    // The owner sorts its rows and refreshes the list.
    // Names compare case-insensitively through keys made once per row.
    std::vector<std::wstring> keys(million.names.size());
    const double keying = Milliseconds([&] {
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = velmora::core::ToLowerInvariant(million.names[i]);
    });
    const double byName = Milliseconds([&] {
        std::sort(million.order.begin(), million.order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        list->Refresh();
    });
    std::vector<std::size_t> nameOrder = million.order;
    // The same order through fixed-width keys: the first eight units of each lower-case name
    // packed into two numbers compare as the names do (a missing unit is 0, below every unit),
    // and only rows whose eight units agree compare their whole names.
    struct PrefixKey {
        std::uint64_t high;
        std::uint64_t low;
        std::size_t row;
    };
    std::vector<PrefixKey> prefixed(keys.size());
    const double byNameKeyed = Milliseconds([&] {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::uint64_t parts[2] = {0, 0};
            for (std::size_t u = 0; u < 8 && u < keys[i].size(); ++u) {
                parts[u / 4] |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(keys[i][u])) << (48 - 16 * (u % 4));
            }
            prefixed[i] = PrefixKey{parts[0], parts[1], i};
        }
        std::sort(prefixed.begin(), prefixed.end(), [&](const PrefixKey& a, const PrefixKey& b) {
            if (a.high != b.high) return a.high < b.high;
            if (a.low != b.low) return a.low < b.low;
            return keys[a.row] < keys[b.row];
        });
        for (std::size_t i = 0; i < prefixed.size(); ++i) million.order[i] = prefixed[i].row;
        list->Refresh();
    });
    bool sameOrder = true;  // rows of equal names may come in either order: compare the names
    for (std::size_t i = 0; i < nameOrder.size(); ++i) sameOrder = sameOrder && keys[nameOrder[i]] == keys[million.order[i]];
    const double bySize = Milliseconds([&] {
        std::sort(million.order.begin(), million.order.end(),
                  [&](std::size_t a, std::size_t b) { return million.sizes[a] < million.sizes[b]; });
        list->Refresh();
    });
    std::vector<std::uint64_t> plain = million.sizes;
    const double numbers = Milliseconds([&] { std::sort(plain.begin(), plain.end()); });
    const double refresh = Milliseconds([&] { list->Refresh(); });
    std::printf("sort of 1,000,000 rows with refresh: by name %.0f ms (after %.0f ms making the lower-case keys once), "
                "by name through fixed-width prefix keys %.0f ms (%s order), by size %.0f ms (refresh alone %.0f ms; "
                "std::sort of 1,000,000 plain numbers %.0f ms)\n",
                byName, keying, byNameKeyed, sameOrder ? "the same" : "A DIFFERENT", bySize, refresh, numbers);

    // Hex view of a full window.
    std::vector<std::uint8_t> bytes(1 << 20);
    std::mt19937 random(11);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    MemoryHexSource source(bytes);
    auto hexPage = std::make_unique<Page>();
    auto* hex = static_cast<HexView*>(hexPage->AddChild(std::make_unique<HexView>()));
    hex->SetSource(&source);
    window.SetRoot(std::move(hexPage));
    window.Core().LayoutAt(window.ClientSize());
    std::vector<double> hexFrames;
    for (int i = 0; i < 101; ++i) {
        const double ms = PaintFrame(offscreen, window, Drawing::Direct);
        if (i > 0) hexFrames.push_back(ms);
    }
    // Frames that show new rows: the cursor a row down past the bottom (the view scrolls by a
    // row), and a page down (every row new), each beside the same frames drawing every row.
    // The two ways alternate frame by frame, so a kept frame shows two new rows.
    const auto hexSteps = [&](int key) {
        std::pair<std::vector<double>, std::vector<double>> frames;  // kept, every row drawn
        for (int i = 0; i < 41; ++i) {
            for (Drawing drawing : {Drawing::Kept, Drawing::Direct}) {
                const double ms = Milliseconds([&] {
                    hex->OnKeyDown(KeyEvent{key, false, false, false});
                    PaintFrame(offscreen, window, drawing);
                });
                if (i > 0) (drawing == Drawing::Kept ? frames.first : frames.second).push_back(ms);
            }
        }
        return frames;
    };
    hex->SelectOffset(0);
    for (int i = 0; i < 120; ++i) hex->OnKeyDown(KeyEvent{keys::Down, false, false, false});
    const auto [hexRowKept, hexRowDirect] = hexSteps(keys::Down);
    const auto [hexPageKept, hexPageDirect] = hexSteps(keys::PageDown);
    const std::uint64_t hexRows = hex->VisibleRows();
    window.SetRoot(std::make_unique<Page>());  // the hex view goes with the old root
    window.Core().LayoutAt(window.ClientSize());
    std::vector<double> emptyFrames;
    for (int i = 0; i < 101; ++i) {
        const double ms = PaintFrame(offscreen, window);
        if (i > 0) emptyFrames.push_back(ms);
    }
    WindowFrames emptyShown;
    emptyShown.Run(window, old, [&](int) { InvalidateRect(window.NativeWindow(), nullptr, FALSE); });
    std::printf("hex view paint of a full window (1100 x 720, %s rows, every row drawn), median of 100: %.2f ms, empty page %.2f ms\n",
                std::to_string(hexRows).c_str(), Median(hexFrames), Median(emptyFrames));
    std::printf("hex view frames, median of 40: the cursor a row down, the view scrolling by a row, %.2f ms (drawing every "
                "row %.2f ms); a page down, every row new, %.2f ms (drawing every row %.2f ms)\n",
                Median(hexRowKept), Median(hexRowDirect), Median(hexPageKept), Median(hexPageDirect));
    std::printf("the window's own frame of an empty page, all of it repainted: %s\n", emptyShown.Figures().c_str());

    // A 24-megapixel JPEG preview.
    const std::vector<std::uint8_t> jpeg = MakeJpeg(wic.Get());
    if (jpeg.empty()) {
        std::printf("no JPEG encoder\n");
        return 1;
    }
    auto imagePage = std::make_unique<Page>();
    auto* area = static_cast<PreviewImageArea*>(imagePage->AddChild(std::make_unique<PreviewImageArea>()));
    window.SetRoot(std::move(imagePage));
    window.Core().LayoutAt(window.ClientSize());
    bool ok = false;
    DecodedImage image;
    const double decode = Milliseconds([&] { ok = DecodePreviewImage(jpeg.data(), jpeg.size(), image); });
    const double bitmap = Milliseconds(
        [&] { area->SetImage(CurrentPreviewImageBackend()->CreateBitmap(image), image.width, image.height); });
    const double firstDraw = PaintFrame(offscreen, window);
    const double nextDraw = PaintFrame(offscreen, window);
    const double reference = FullDecode(wic.Get(), jpeg);
    std::printf("24-megapixel JPEG preview (%.1f MB file): decode %.0f ms to %ux%u (%s), WIC bitmap %.0f ms, first "
                "draw %.0f ms, next draw %.0f ms; WIC full-size decode without scaling %.0f ms\n",
                static_cast<double>(jpeg.size()) / 1e6, decode, image.width, image.height, ok ? "ok" : "FAILED", bitmap,
                firstDraw, nextDraw, reference);
    return 0;
}
