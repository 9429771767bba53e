/*
 * Paints data views in a real window and in offscreen bitmaps, then checks pixels, cursor, menus
 * and repainted areas. Large content is computed from an offset or a node number, so an eight
 * tebibyte device or 10,000 files need no stored data. The fixture makes the window; a test builds
 * a page, hands it over through Show and drives the view by window messages or direct calls. The
 * later tests share one idea: make a series of small changes that reuse kept rows or a kept frame,
 * then compare the result with a picture painted in full.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <span>

#include "support/ui/forwarding_render_context.h"
#include "support/ui/scripted_tree_source.h"
#include "ui/render_context.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/tree_list.h"
#include "ui/win32/wic.h"
#include "widget_window.h"

#include <d2d1_1helper.h>

namespace velmora::ui::win32 {
namespace data_views_window_test {

using test::ExportedSlot;
using test::PumpMessages;

// A card on the page, as the pages place their data views.
class DataViewsPage : public Widget {
public:
    void Paint(RenderContext& ctx) override {
        const Theme& theme = Theme::Get();
        ctx.FillRect(bounds, theme.Color(ColorId::PageBackground), 0);
        ctx.FillRect(RectF{bounds.x + 8, bounds.y + 8, bounds.width - 16, bounds.height - 16}, theme.Color(ColorId::Surface), 8);
    }
    // Every child gets the same rectangle, 8 inside the card painted above, so the page suits a
    // single data view. The bounds are set before the child's own Arrange, which works from them.
    void Arrange() override {
        for (auto& child : children) {
            child->bounds = RectF{bounds.x + 16, bounds.y + 16, bounds.width - 32, bounds.height - 32};
            child->Arrange();
        }
    }
};

// A tree list with the files page's columns (name, size, chance), added to the page.
TreeList* AddFileList(DataViewsPage& page) {
    auto* list = static_cast<TreeList*>(page.AddChild(std::make_unique<TreeList>()));
    list->SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true},
                      TreeColumn{UiText(std::wstring(L"Size")), 90, false, 56, 2, 0, true},
                      TreeColumn{UiText(std::wstring(L"Chance")), 120, false, 80, 0, 1, false}});
    return list;
}

// A device of any size: text, numbers and zeros in 64-byte blocks, its last 100 bytes unreadable.
class DeviceSource : public HexDataSource {
public:
    explicit DeviceSource(std::uint64_t size) : size_(size) {}
    std::uint64_t Size() override { return size_; }
    // Computes each byte from its offset, so single-byte and long reads agree. The returned count
    // may be short: reading stops 100 bytes before the end, so a 64-byte read at size - 120
    // returns 20, and one at size - 100 returns 0.
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (buffer == nullptr || offset >= size_) return 0;
        const std::uint64_t n = std::min(length, size_ - offset);
        auto* out = static_cast<std::uint8_t*>(buffer);
        static const char kText[] = "NTFS    boot sector ";
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t k = offset + i;
            if (k + 100 >= size_) return i;
            // A block holds 20 text characters, then 28 numbers, then 16 zeros: offset 64 gives
            // 'N', offset 20 gives 140 and offset 50 gives 0. The numbers keep only the low byte
            // of k * 7.
            out[i] = (k % 64) < 20 ? static_cast<std::uint8_t>(kText[k % 64]) : static_cast<std::uint8_t>((k * 7) & 0xFF);
            if ((k % 64) >= 48) out[i] = 0;
        }
        return n;
    }

private:
    std::uint64_t size_;
};

// Sends one key press with its modifiers. The message itself does not carry Ctrl or Shift, so they
// are put into this thread's key state first. SendMessageW returns only after the key is handled,
// so both can be released right after it. The window has to belong to the calling thread.
void PressKey(HWND hwnd, int key, bool ctrl, bool shift = false) {
    BYTE state[256] = {};
    GetKeyboardState(state);
    state[VK_CONTROL] = ctrl ? 0x80 : 0;
    state[VK_SHIFT] = shift ? 0x80 : 0;
    SetKeyboardState(state);
    SendMessageW(hwnd, key == VK_F10 ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(key), 0);
    state[VK_CONTROL] = 0;
    state[VK_SHIFT] = 0;
    SetKeyboardState(state);
}

class DataViewsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Theme::Get().SetMode(ThemeMode::Light);
        if (D2DFactory() == nullptr || DWriteFactory() == nullptr) VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        ASSERT_TRUE(window.Create(WindowOptions{L"Data views", 760, 420, 400, 300}));
    }
    // Theme and keyboard cues outlive the window, so a test that ends in dark or with cues shown
    // would change the next test's pictures.
    void TearDown() override {
        Theme::Get().SetMode(ThemeMode::Light);
        SetKeyboardCuesVisible(false);
    }
    // The window takes over the widgets, so callers keep raw pointers taken before the call. The
    // forced redraw paints before it returns, so tests go on from a window that has been painted
    // once.
    void Show(std::unique_ptr<Widget> root) {
        window.SetRoot(std::move(root));
        ShowWindow(window.NativeWindow(), SW_SHOWNORMAL);
        PumpMessages();
        RedrawWindow(window.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    }
    Window window;
};

TEST_F(DataViewsWindowTest, TheHexViewOfAnEightTebibyteDeviceReachesItsLastByte) {
    constexpr std::uint64_t kSize = std::uint64_t{8} << 40;
    DeviceSource device(kSize);
    std::vector<std::uint8_t> copyBytes(4096);
    // Copies the first 4096 bytes, then inverts one: offset 3 is 'S', 0x53, and becomes 0xAC.
    // Within the copied range only that byte differs from the device.
    for (std::size_t k = 0; k < copyBytes.size(); ++k) device.Read(k, &copyBytes[k], 1);
    copyBytes[3] ^= 0xFF;
    MemoryHexSource copy(copyBytes);
    auto page = std::make_unique<DataViewsPage>();
    auto* hex = static_cast<HexView*>(page->AddChild(std::make_unique<HexView>()));
    hex->SetSource(&device);
    hex->SetCompareSource(&copy);
    hex->SetHighlights({HexHighlight{0, 4, ColorId::Chart1, L"OEM name"}, HexHighlight{11, 2, ColorId::Chart3, L"Bytes per sector"}});
    Show(std::move(page));
    window.Core().FocusWidget(hex);
    SetKeyboardCuesVisible(true);

    // The top in the light theme, the end in the dark one: both themes, both scales.
    const test::Pixels png = test::ExportBothScales(window, L"hex-view-top");
    ASSERT_FALSE(png.Empty());
    // The first byte's highlight band and the differing byte's red tint.
    const float y = hex->bounds.y + hex->HeaderHeight() + 2 + hex->RowHeight() / 2;
    EXPECT_FALSE(png.Near(lroundf(hex->CellX(0) + hex->CharWidth()), lroundf(y), ExportedSlot(ColorId::ControlFill), 4));
    EXPECT_FALSE(png.Near(lroundf(hex->CellX(3) + hex->CharWidth()), lroundf(y), ExportedSlot(ColorId::ControlFill), 4));

    // Ctrl+End reaches the last byte even though its contents cannot be read. That offset, 2^43 -
    // 1, takes 11 hexadecimal digits and the view reports 12. Up then goes back one row of 16
    // bytes.
    PressKey(window.NativeWindow(), VK_END, true);
    EXPECT_EQ(hex->CursorOffset(), kSize - 1);
    EXPECT_EQ(hex->OffsetDigits(), 12);
    PressKey(window.NativeWindow(), VK_UP, false);
    EXPECT_EQ(hex->CursorOffset(), kSize - 1 - 16);
    Theme::Get().SetMode(ThemeMode::Dark);
    EXPECT_FALSE(test::ExportBothScales(window, L"hex-view-end").Empty());
}

TEST_F(DataViewsWindowTest, TheTreeListShowsItsRowsAndOpensTheMenuFromTheKeyboard) {
    test::ScriptedTreeSource source;
    const std::vector<std::tuple<int, int, const wchar_t*, const wchar_t*>> rows{
        {0, 1, L"Pictures", L""},          {1, 10, L"IMG_2041.JPG", L"3.2 MB"}, {1, 11, L"IMG_2042.JPG", L"2.9 MB"},
        {1, 12, L"Holiday 2019", L""},     {12, 20, L"beach.png", L"812 KB"},   {1, 13, L"scan-0001.tif", L"14.6 MB"},
        {0, 2, L"Documents", L""},         {2, 30, L"budget.xlsx", L"88 KB"},   {0, 3, L"$RECYCLE.BIN", L""},
        {3, 40, L"old-report.docx", L"1.1 MB"}, {0, 4, L"thesis-final-final-really-final-version.pdf", L"5.4 MB"}};
    for (const auto& [parent, node, name, size] : rows) {
        source.Add(parent, node);
        source.texts[{static_cast<std::uint64_t>(node), 0}] = name;
        source.texts[{static_cast<std::uint64_t>(node), 1}] = size;
        source.texts[{static_cast<std::uint64_t>(node), 2}] = L"";  // the level's own word
    }
    source.risks = {{10, RiskLevel::None}, {11, RiskLevel::Low}, {13, RiskLevel::Medium}, {20, RiskLevel::High},
                    {30, RiskLevel::None}, {40, RiskLevel::Locked}, {4, RiskLevel::Low}};
    // Group 1 holds the leaves 10, 11, 13 and, through group 12, 20. Three of these four are
    // checked, so group 1 is partly checked while 12 is fully checked.
    source.checked = {10, 11, 20};
    source.icon = IconId::Image;
    auto page = std::make_unique<DataViewsPage>();
    TreeList* list = AddFileList(*page);
    list->SetSource(&source);
    // Group 2 stays closed, so the rows run 1, 10, 11, 12, 20, 13, 2, 3, 40, 4. The row numbers
    // below depend on this: row 1 is node 10, row 2 is node 11 and row 4 is node 20.
    for (std::uint64_t group : {1, 12, 3}) list->Model().InsertExpanded(group);
    list->Refresh();
    std::vector<std::uint64_t> menus;
    list->onContextMenu = [&](std::uint64_t, std::uint64_t node, PointF) { menus.push_back(node); };
    Show(std::move(page));
    window.Core().FocusWidget(list);
    list->Model().SelectRow(2);
    // The pointer rests on row 4 while row 2 is selected, so the menu keys must answer for the
    // selected node 11 and not for the hovered 20.
    SendMessageW(window.NativeWindow(), WM_MOUSEMOVE, 0, test::ClientPointOf(window, PointF{200, list->RowTop(4) + 18}));

    PressKey(window.NativeWindow(), VK_F10, false, true);  // Shift+F10 comes as a system key
    PressKey(window.NativeWindow(), VK_APPS, false);
    EXPECT_EQ(menus, (std::vector<std::uint64_t>{11, 11}));

    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        const test::Pixels png = test::ExportBothScales(window, L"tree-list");
        ASSERT_FALSE(png.Empty());
        const float selectedY = list->RowTop(2) + 18;
        EXPECT_TRUE(png.Near(400, lroundf(selectedY), ExportedSlot(ColorId::SelectedBackground), 3));
        // The checked leaf's box is filled with the accent (beside its white tick).
        const float checkX = list->bounds.x + 12 + 20 + 22 + 3;
        EXPECT_TRUE(png.Near(lroundf(checkX), lroundf(list->RowTop(1) + 12), ExportedSlot(ColorId::AccentFill), 12));
    }
}


// Many found files: names, sizes, a chance badge every third row, every fifth row ticked.
class ManyFiles : public TreeDataSource {
public:
    // A flat list: the root 0 has 10,000 children numbered from 1, and no other node has any.
    // Answers depend only on the arguments and ticks cannot be changed, so two paintings of the
    // same rows get the same input.
    std::uint64_t ChildCount(std::uint64_t node) override { return node == 0 ? 10000 : 0; }
    std::uint64_t ChildAt(std::uint64_t, std::uint64_t index) override { return index + 1; }
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override {
        if (column == 0) return L"IMG_" + std::to_wstring(4000 + node) + (node % 7 == 0 ? L" (recovered copy).JPG" : L".JPG");
        if (column == 1) return std::to_wstring(node * 37 % 9000) + L" KB";
        return L"";
    }
    IconId Icon(std::uint64_t) override { return IconId::Image; }
    RiskLevel Risk(std::uint64_t node) override { return node % 2 == 0 ? RiskLevel::Low : RiskLevel::High; }
    bool HasRisk(std::uint64_t node) override { return node % 3 == 0; }
    TextStyle CellStyle(std::uint64_t, std::uint64_t) override { return TextStyle::Body; }
    ColorId CellColor(std::uint64_t, std::uint64_t column) override {
        return column == 0 ? ColorId::TextPrimary : ColorId::TextSecondary;
    }
    bool IsCheckable(std::uint64_t) override { return true; }
    bool IsChecked(std::uint64_t node) override { return node % 5 == 0; }
    void SetChecked(std::uint64_t, bool) override {}
    bool Totals(std::uint64_t, std::uint64_t& checkable, std::uint64_t& checked) override {
        // These have to agree with IsChecked: of the nodes 1 to 10,000 every fifth is ticked,
        // which makes 2,000.
        checkable = 10000;
        checked = 2000;
        return true;
    }
    std::wstring Tooltip(std::uint64_t) override { return {}; }
};

// Passes every call on but keeps no surfaces: every row drawn directly, as the reference.
class DirectDrawing final : public test::ForwardingRenderContext {
public:
    using ForwardingRenderContext::ForwardingRenderContext;
};

// Bytes of a bitmap's pixels, top row first.
std::vector<std::uint8_t> BitmapBytes(IWICBitmap* bitmap) {
    UINT w = 0;
    UINT h = 0;
    bitmap->GetSize(&w, &h);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    bitmap->CopyPixels(nullptr, w * 4, static_cast<UINT>(out.size()), out.data());
    return out;
}

// Bytes of two pictures of one size that differ by more than rounding.
std::size_t DifferingBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t differing = 0;
    // The bytes become ints before the subtraction, so it may go negative. A gap of 8 passes and 9
    // counts: 100 against 108 is taken as equal, 100 against 109 is not. The loop stops at the
    // shorter picture, so callers compare the sizes first.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) differing += std::abs(a[i] - b[i]) > 8 ? 1 : 0;
    return differing;
}

// The picture as a PNG in the screens folder, to be looked at.
void ExportPicture(IWICImagingFactory* wic, IWICBitmap* bitmap, const std::wstring& name) {
    const std::vector<std::uint8_t> png = EncodePng(wic, bitmap);
    if (FILE* file = _wfopen(test::ScreenFile(name).c_str(), L"wb")) {
        std::fwrite(png.data(), 1, png.size(), file);
        std::fclose(file);
    }
}

// The frame the window shows, drawn in parts into its kept frame, equals painting everything
// anew; it is exported as `name`.
void ExpectShownFrameIsEverything(Window& window, IWICImagingFactory* wic, const std::wstring& name) {
    ComPtr<IWICBitmap> shown = window.ShownFrame(wic);
    ASSERT_TRUE(shown);
    ComPtr<IWICBitmap> everything = window.RenderToBitmap(wic, 1);
    ASSERT_TRUE(everything);
    const std::vector<std::uint8_t> a = BitmapBytes(shown.Get());
    const std::vector<std::uint8_t> b = BitmapBytes(everything.Get());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(DifferingBytes(a, b), 0u);
    ExportPicture(wic, shown.Get(), name);
}

// An offscreen target the window's contents are painted into frame after frame, as the window
// paints its own.
struct Frames {
    // A null dc marks failure: the steps are chained, and the first that fails skips the rest.
    // Paint needs dc, so callers check it first. Sizes are rounded up to keep a part pixel at the
    // edge. The DPI grows with the scale: at 2 it is 192, so 10 units cover 20 pixels.
    Frames(IWICImagingFactory* wic, SizeF size, float scale) : scale(scale) {
        const float dpi = 96 * scale;
        if (FAILED(wic->CreateBitmap(static_cast<UINT>(std::ceil(size.width * scale)), static_cast<UINT>(std::ceil(size.height * scale)),
                                     GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap)) ||
            FAILED(D2DFactory()->CreateWicBitmapRenderTarget(
                bitmap.Get(),
                D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                             D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi, dpi),
                &target)) ||
            FAILED(target.As(&dc))) {
            dc.Reset();
        }
    }
    // The whole target is cleared each time, so nothing of an earlier frame survives in the
    // bitmap; what carries over is what the list itself keeps. With `direct`, the calls pass
    // through DirectDrawing for the reference picture.
    void Paint(Window& window, bool direct) {
        dc->BeginDraw();
        dc->SetTransform(D2D1::Matrix3x2F::Identity());
        dc->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
        const ColorF clear = Theme::Get().Color(ColorId::WindowBackground);
        dc->Clear(D2D1::ColorF(clear.r, clear.g, clear.b, clear.a));
        {
            D2DRenderContext ctx(dc.Get(), 96 * scale);
            DirectDrawing apart(ctx);
            window.Core().PaintContents(direct ? static_cast<RenderContext&>(apart) : ctx, window.ClientSize());
        }
        dc->EndDraw();
    }
    [[nodiscard]] std::vector<std::uint8_t> Bytes() const { return BitmapBytes(bitmap.Get()); }
    float scale;
    ComPtr<IWICBitmap> bitmap;
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1DeviceContext> dc;
};

// The list keeps its rows between frames and draws only what a scroll uncovers or a hover
// changed: after a run of such frames the picture must be the one drawing every row gives, in
// both themes and at two scales; the kept frames are exported to be looked at.
TEST_F(DataViewsWindowTest, AScrolledTreeListShowsWhatDrawingEveryRowShows) {
    ManyFiles source;
    auto page = std::make_unique<DataViewsPage>();
    TreeList* list = AddFileList(*page);
    list->SetSource(&source);
    Show(std::move(page));
    window.Core().LayoutAt(window.ClientSize());
    ComPtr<IWICImagingFactory> wic = CreateWicFactory();
    ASSERT_TRUE(wic);
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        for (float scale : {1.0f, 2.0f}) {
            SCOPED_TRACE(testing::Message() << (mode == ThemeMode::Dark ? "dark" : "light") << " at scale " << scale);
            // Each pass starts from the top. The row count of its first frame is not checked, as a
            // new theme or scale may require drawing every visible row.
            list->OnBarScroll(0);
            Frames kept(wic.Get(), window.ClientSize(), scale);
            Frames drawn(wic.Get(), window.ClientSize(), scale);
            ASSERT_TRUE(kept.dc && drawn.dc);
            kept.Paint(window, false);
            // The stops are 3 rows down, 10 further, 50 back, then 7 rows and 1 further, ending at
            // 10 rows less 39, so the list also rests between row edges. The largest step uncovers
            // seven rows and a sliver, a strip that touches at most eight rows, hence the limit
            // below 9.
            for (double step : {3.0 * TreeList::kRowHeight, 10.0, -50.0, 7.0 * TreeList::kRowHeight + 1}) {
                list->OnBarScroll(list->ScrollPosition() + step);
                kept.Paint(window, false);
                EXPECT_LT(list->Surface().RowsDrawn(), 9);
            }
            // Finds the row lying 200 below the list's top and points 4 inside it, wherever the
            // scroll left that row. Only its look changes, so one drawn row is the most allowed.
            list->OnMouseMove(MouseEvent{PointF{300, list->RowTop(list->RowAt(PointF{300, list->bounds.y + 200})) + 4}});
            kept.Paint(window, false);
            EXPECT_LE(list->Surface().RowsDrawn(), 1);
            drawn.Paint(window, true);
            const std::vector<std::uint8_t> a = kept.Bytes();
            const std::vector<std::uint8_t> b = drawn.Bytes();
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(DifferingBytes(a, b), 0u);
            ExportPicture(wic.Get(), kept.bitmap.Get(),
                          std::wstring(L"tree-list-scrolled-") + (mode == ThemeMode::Dark ? L"dark" : L"light") +
                              (scale == 1 ? L"-1x.png" : L"-2x.png"));
            list->OnMouseLeave();
        }
    }
}


// A scroll, a new selection or a hover in the list repaints the list's part of the window only;
// the rest of the window's frame is kept. After such frames, painted by the window itself, the
// frame it shows must be what painting everything shows, in both themes (exported to be looked
// at).
TEST_F(DataViewsWindowTest, AWindowRepaintingOnlyItsListShowsWhatPaintingEverythingShows) {
    ManyFiles source;
    auto page = std::make_unique<DataViewsPage>();
    TreeList* list = AddFileList(*page);
    list->SetSource(&source);
    Show(std::move(page));
    ComPtr<IWICImagingFactory> wic = CreateWicFactory();
    ASSERT_TRUE(wic);
    const HWND hwnd = window.NativeWindow();
    RECT client{};
    GetClientRect(hwnd, &client);
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        SCOPED_TRACE(mode == ThemeMode::Dark ? "dark" : "light");
        // A theme change can leave the whole window waiting to be painted. Painting it now empties
        // the update region, so the first measured change reports only its own area.
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        // Makes one change, reads the area it marked for repainting, then paints at once so the
        // next change starts with an empty update region. The reading has to come before
        // UpdateWindow, which clears that region.
        auto change = [&](const std::function<void()>& what) {
            what();
            RECT update{};
            ASSERT_TRUE(GetUpdateRect(hwnd, &update, FALSE));
            // Only the list's part (its bounds and a few pixels around), not the caption band.
            EXPECT_GT(update.top, 0);
            EXPECT_LT((update.right - update.left) * (update.bottom - update.top),
                      (client.right - client.left) * (client.bottom - client.top));
            UpdateWindow(hwnd);
        };
        change([&] { list->OnBarScroll(0); });
        for (double step : {3.0 * TreeList::kRowHeight, 10.0, -50.0, 7.0 * TreeList::kRowHeight + 1}) {
            change([&] { list->OnBarScroll(list->ScrollPosition() + step); });
        }
        change([&] { list->OnKeyDown(KeyEvent{keys::Down, false, false, false}); });
        change([&] { list->OnKeyDown(KeyEvent{keys::Down, false, false, false}); });
        change([&] {
            list->OnMouseMove(MouseEvent{PointF{300, list->RowTop(list->RowAt(PointF{300, list->bounds.y + 200})) + 4}});
        });
        ExpectShownFrameIsEverything(window, wic.Get(), std::wstring(L"window-list-repainted-") +
                                                            (mode == ThemeMode::Dark ? L"dark" : L"light") + L".png");
        list->OnMouseLeave();
    }
}

// The hex view keeps its rows between frames: after scrolls, cursor moves and a page down the
// shown frame equals painting everything, in both themes.
TEST_F(DataViewsWindowTest, AHexViewKeepingItsRowsShowsWhatPaintingEverythingShows) {
    constexpr std::uint64_t kSize = std::uint64_t{8} << 40;
    DeviceSource device(kSize);
    auto page = std::make_unique<DataViewsPage>();
    auto* hex = static_cast<HexView*>(page->AddChild(std::make_unique<HexView>()));
    hex->SetSource(&device);
    // With 16 bytes a row, offsets 40 to 63 cover the second half of the third row and all of the
    // fourth, so the highlight crosses a row edge.
    hex->SetHighlights({HexHighlight{40, 24, ColorId::Chart1, L""}});
    Show(std::move(page));
    window.Core().FocusWidget(hex);
    ComPtr<IWICImagingFactory> wic = CreateWicFactory();
    ASSERT_TRUE(wic);
    const HWND hwnd = window.NativeWindow();
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        // Both passes use the same window and view, so rows kept from the light pass would show up
        // as differences if they were reused in dark.
        Theme::Get().SetMode(mode);
        SCOPED_TRACE(mode == ThemeMode::Dark ? "dark" : "light");
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        auto step = [&](const std::function<void()>& what) {
            what();
            UpdateWindow(hwnd);
        };
        step([&] { hex->OnWheel(PointF{200, 200}, -1); });
        step([&] { hex->OnWheel(PointF{200, 200}, 1); });
        for (int i = 0; i < 3; ++i) step([&] { hex->OnKeyDown(KeyEvent{keys::Right, false, false, false}); });
        const auto visible = static_cast<int>(hex->VisibleRows());
        // Two presses more than there are visible rows carry the cursor past the bottom, so the
        // view has to scroll along with it.
        for (int i = 0; i < visible + 2; ++i) step([&] { hex->OnKeyDown(KeyEvent{keys::Down, false, false, false}); });
        step([&] { hex->OnKeyDown(KeyEvent{keys::PageDown, false, false, false}); });
        step([&] { hex->OnKeyDown(KeyEvent{keys::Up, false, false, false}); });
        // At least one row has to be drawn into the kept surface; otherwise the comparison below
        // would say nothing about kept rows.
        EXPECT_GT(hex->Surface().RowsDrawn(), 0);
        ExpectShownFrameIsEverything(window, wic.Get(), std::wstring(L"window-hex-kept-") +
                                                            (mode == ThemeMode::Dark ? L"dark" : L"light") + L".png");
        hex->SelectOffset(0);
    }
}

}  // namespace data_views_window_test
}  // namespace velmora::ui::win32
