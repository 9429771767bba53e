#include "ui/win32/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "screen_pixels.h"
#include "support/fixtures.h"
#include "support/ui/real_window.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"

namespace velmora::ui::win32 {
namespace window_test {

using test::Pixels;

// A filled tile: Surface, SurfaceHover under the pointer, with the focus ring when focused.
class Tile : public Widget {
public:
    explicit Tile(RectF rect, bool focusable) : focusable_(focusable) { bounds = rect; }
    bool IsFocusable() override { return focusable_; }
    bool OnMouseDown(const MouseEvent&) override { return true; }
    void Paint(RenderContext& ctx) override {
        const Theme& theme = Theme::Get();
        ctx.FillRect(bounds, theme.Color(hovered ? ColorId::SurfaceHover : ColorId::Surface), 0);
        PaintFocusRing(ctx, *this, bounds, 0);
    }

private:
    bool focusable_;
};

class Label : public Widget {
public:
    Label(RectF rect, std::wstring text) : text_(std::move(text)) { bounds = rect; }
    void Paint(RenderContext& ctx) override {
        ctx.Text(text_, bounds, TextSpec{TextStyle::Body, 0, 0, false, false}, Theme::Get().Color(ColorId::TextPrimary));
    }

private:
    std::wstring text_;
};

// One run of text in a chosen style, for checks on the faces DirectWrite picks.
class Sample : public Widget {
public:
    Sample(RectF rect, std::wstring text, TextStyle style) : text_(std::move(text)), style_(style) { bounds = rect; }
    void Paint(RenderContext& ctx) override {
        ctx.Text(text_, bounds, TextSpec{style_, 0, 0, false, false}, Theme::Get().Color(ColorId::TextPrimary));
    }

private:
    std::wstring text_;
    TextStyle style_;
};

class Board : public Widget {
public:
    void Paint(RenderContext& ctx) override { ctx.FillRect(bounds, Theme::Get().Color(ColorId::PageBackground), 0); }
};

class Swatch : public Widget {
public:
    explicit Swatch(RectF rect) { bounds = rect; }
    void Paint(RenderContext& ctx) override { ctx.FillRect(bounds, Theme::Get().Color(ColorId::Accent), 0); }
};

constexpr RectF kFocusTile{20, 60, 120, 60};
constexpr RectF kHoverTile{160, 60, 120, 60};
constexpr RectF kOverflowLabel{300, 30, 170, 30};  // starts in the caption band: clipped there
constexpr RectF kPopup{300, 150, 120, 60};

using test::ExportedSlot;
using test::PumpMessages;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Theme::Get().SetMode(ThemeMode::Light);
        if (D2DFactory() == nullptr || DWriteFactory() == nullptr) VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        ASSERT_TRUE(test::OpenShownWindow(window, WindowOptions{L"Velmora test", 480, 320, 400, 300}, [] {
            auto board = std::make_unique<Board>();
            board->AddChild(std::make_unique<Tile>(kFocusTile, true));
            board->AddChild(std::make_unique<Tile>(kHoverTile, false));
            board->AddChild(std::make_unique<Label>(kOverflowLabel, L"Clipped by the caption"));
            return board;
        }));
        PumpMessages();
    }
    void TearDown() override {
        Theme::Get().SetMode(ThemeMode::Light);
        SetKeyboardCuesVisible(false);
    }

    Pixels Export(const std::wstring& name, float scale) {
        const std::wstring path = test::ScreenFile(name);
        EXPECT_TRUE(window.RenderToPng(path, scale)) << "export " << name.size();
        return test::ReadPng(path);
    }

    Window window;
};

TEST_F(WindowTest, DrivenByMessagesAndExportedInLightAndDark) {
    HWND hwnd = window.NativeWindow();
    const SizeF client = window.ClientSize();
    ASSERT_NEAR(client.width, 480, 1);
    // Click the focusable tile, Tab to show keyboard cues, rest the pointer on the other tile.
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, test::ClientPointOf(window, {40, 80}));
    SendMessageW(hwnd, WM_LBUTTONUP, 0, test::ClientPointOf(window, {40, 80}));
    SendMessageW(hwnd, WM_KEYDOWN, VK_TAB, 0);
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, test::ClientPointOf(window, {200, 90}));
    ASSERT_NE(window.Core().FocusedWidget(), nullptr);
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&rect));
    PumpMessages();
    // Every wine program shares one desktop: while this one pumps, a window of another test
    // program that opens or closes can activate this window and then take the activation away
    // again. The checks below are of the active caption (an inactive one draws its glyphs in
    // the tertiary text colour, too faint at scale 1 for the glyph check), so that state is set
    // here by message, after the last pumping, as the pointer and focus states are.
    SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
    window.Core().ShowToast(L"Saved", 1);  // no pumping from here on: its expiry timer stays idle

    const ColorF lightCaption = ExportedSlot(ColorId::CaptionBackground);
    const ColorF lightPage = ExportedSlot(ColorId::PageBackground);
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        const Pixels png = Export(scale == 1 ? L"window-light-1x.png" : L"window-light-2x.png", scale);
        ASSERT_FALSE(png.Empty());
        EXPECT_EQ(png.width, static_cast<unsigned>(std::ceil(scale * client.width)));
        EXPECT_EQ(png.height, static_cast<unsigned>(std::ceil(scale * client.height)));
        auto px = [&](float x, float y) { return std::pair<unsigned, unsigned>(lroundf(x * scale), lroundf(y * scale)); };
        auto isNear = [&](PointF p, const ColorF& c, int tolerance = 3) {
            const auto [x, y] = px(p.x, p.y);
            return png.Near(x, y, c, tolerance);
        };
        EXPECT_TRUE(isNear({250, 5}, lightCaption)) << std::hex << png.Rgb(250 * scale, 5 * scale);
        EXPECT_TRUE(isNear({470, 5}, lightCaption));  // the close button is not hovered
        EXPECT_TRUE(isNear({10, 300}, lightPage));
        EXPECT_TRUE(isNear({220, 110}, ExportedSlot(ColorId::SurfaceHover), 1));
        EXPECT_TRUE(isNear({100, 110}, ExportedSlot(ColorId::Surface), 1));
        EXPECT_TRUE(isNear({18, 90}, ExportedSlot(ColorId::FocusRing), 60)) << std::hex << png.Rgb(18 * scale, 90 * scale);
        EXPECT_TRUE(isNear({340, 272}, ExportedSlot(ColorId::Surface), 2));  // the toast, fully opaque
        const std::uint32_t captionRgb = png.Rgb(250 * scale, 5 * scale);
        const auto box = [&](float x, float y, float w, float h) { return RectF{x * scale, y * scale, w * scale, h * scale}; };
        EXPECT_GT(png.CountDifferent(box(40, 8, 100, 24), captionRgb), 10);  // the title's glyphs
        EXPECT_EQ(png.CountDifferent(box(150, 0, 100, 40), captionRgb), 0);   // nothing past the title
        EXPECT_EQ(png.CountDifferent(box(300, 0, 40, 39), captionRgb), 0);    // the label is clipped above 40
        EXPECT_GT(png.CountDifferent(box(300, 40, 170, 20), png.Rgb(10 * scale, 300 * scale)), 10);
        // The maximise glyph's left side runs straight down between its rounded corners (arcs
        // that wine's Direct2D once drew skewed).
        EXPECT_LT(std::abs(png.StemSlant(box(403, 17, 6, 8), captionRgb)), 0.05);
    }

    // Dark, with a popup open and the pointer over the close button (no message pumping after
    // that: wine answers the leave tracking at once, as the real pointer is elsewhere; and a
    // deactivation by another program's window, delivered while pumping, closes popups).
    Theme::Get().SetMode(ThemeMode::Dark);
    PumpMessages();
    window.ShowPopup(std::make_unique<Swatch>(kPopup), {});
    SendMessageW(hwnd, WM_NCMOUSEMOVE, HTCLOSE, 0);
    for (float scale : {1.0f, 2.0f}) {
        const Pixels png = Export(scale == 1 ? L"window-dark-1x.png" : L"window-dark-2x.png", scale);
        ASSERT_FALSE(png.Empty());
        const auto at = [&](float x, float y) { return std::pair<unsigned, unsigned>(lroundf(x * scale), lroundf(y * scale)); };
        auto [cx, cy] = at(250, 5);
        EXPECT_TRUE(png.Near(cx, cy, ExportedSlot(ColorId::CaptionBackground)));
        EXPECT_FALSE(png.Near(cx, cy, lightCaption, 10));
        auto [px, py] = at(10, 300);
        EXPECT_TRUE(png.Near(px, py, ExportedSlot(ColorId::PageBackground)));
        auto [bx, by] = at(470, 5);
        EXPECT_TRUE(png.Near(bx, by, ColorFromRgb(0xC42B1C)));
        auto [hx, hy] = at(360, 180);
        EXPECT_TRUE(png.Near(hx, hy, ExportedSlot(ColorId::Accent)));
    }
}

// The UI families must come out upright, regular and bold: the prefix's fonts once left wine's
// DirectWrite with the oblique faces only, and every text leaned.
TEST_F(WindowTest, UiTextIsUpright) {
    const TextStyle styles[] = {TextStyle::Body, TextStyle::BodyStrong, TextStyle::Title, TextStyle::Monospace};
    auto board = std::make_unique<Board>();
    for (std::size_t i = 0; i < std::size(styles); ++i) {
        board->AddChild(std::make_unique<Sample>(RectF{20.0f + 60.0f * static_cast<float>(i), 60, 40, 40}, L"l", styles[i]));
    }
    window.SetRoot(std::move(board));
    constexpr float kScale = 4;
    const Pixels png = Export(L"text-upright-4x.png", kScale);
    ASSERT_FALSE(png.Empty());
    const std::uint32_t page = png.Rgb(4, 300);
    for (std::size_t i = 0; i < std::size(styles); ++i) {
        const RectF box{(20.0f + 60.0f * static_cast<float>(i)) * kScale, 60 * kScale, 40 * kScale, 40 * kScale};
        const double slant = png.StemSlant(box, page);
        EXPECT_LT(std::abs(slant), 0.03) << "style " << static_cast<int>(styles[i]);
    }
}

// A second picture to the same path replaces the first whole: it is written beside the path and
// renamed over it, and nothing written aside is left, also when the export fails.
TEST_F(WindowTest, ExportReplacesAnExistingFileWhole) {
    const std::wstring folder = test::ScreenFile(L"replace");
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\existing.png";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "keep", 4, &written, nullptr);
    CloseHandle(file);
    EXPECT_TRUE(window.RenderToPng(path, 1));
    const Pixels png = test::ReadPng(path);
    EXPECT_FALSE(png.Empty());
    EXPECT_EQ(png.width, static_cast<unsigned>(std::ceil(window.ClientSize().width)));

    // A folder at the path is no file to replace: the export fails and leaves it as it was.
    const std::wstring taken = folder + L"\\taken.png";
    CreateDirectoryW(taken.c_str(), nullptr);
    EXPECT_FALSE(window.RenderToPng(taken, 1));
    EXPECT_NE(GetFileAttributesW(taken.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_FALSE(window.RenderToPng(folder + L"\\zero.png", 0));

    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &found);
    ASSERT_NE(listing, INVALID_HANDLE_VALUE);
    do {
        if (found.cFileName[0] != L'.') names.push_back(found.cFileName);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"existing.png", L"taken.png"}));
    DeleteFileW(path.c_str());
    RemoveDirectoryW(taken.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST_F(WindowTest, CaptionHitCodes) {
    HWND hwnd = window.NativeWindow();
    auto hit = [&](PointF dips) {
        const float s = window.DpiScale();
        POINT p{lroundf(dips.x * s), lroundf(dips.y * s)};
        ClientToScreen(hwnd, &p);
        return SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
    };
    EXPECT_EQ(hit({470, 20}), HTCLOSE);
    EXPECT_EQ(hit({400, 20}), HTMAXBUTTON);
    EXPECT_EQ(hit({350, 20}), HTMINBUTTON);
    EXPECT_EQ(hit({200, 20}), HTCAPTION);
    EXPECT_EQ(hit({200, 100}), HTCLIENT);
    EXPECT_EQ(hit({200, 1}), HTTOP);
}

TEST_F(WindowTest, RecoversFromALostDeviceAndLeaksNothing) {
    HWND hwnd = window.NativeWindow();
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    ASSERT_TRUE(window.HasRenderTarget());
    window.DiscardDeviceResources();  // what EndDraw's recreate-target answer does
    EXPECT_FALSE(window.HasRenderTarget());
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_TRUE(window.HasRenderTarget());

    // Open, paint, resize, change DPI and close a window three times; after the first round the
    // counts of GDI and USER objects must not grow.
    HANDLE process = GetCurrentProcess();
    DWORD gdi[3] = {};
    DWORD user[3] = {};
    for (int round = 0; round < 3; ++round) {
        {
            Window other;
            ASSERT_TRUE(other.Create(WindowOptions{L"Round", 300, 200, 200, 150}));
            other.SetRoot(std::make_unique<Board>());
            ShowWindow(other.NativeWindow(), SW_SHOWNOACTIVATE);
            RedrawWindow(other.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            other.SetClientSize(360, 240);
            RECT r{};
            GetWindowRect(other.NativeWindow(), &r);
            SendMessageW(other.NativeWindow(), WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&r));
            RedrawWindow(other.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            other.Core().ShowToast(L"Round", 0);
            SendMessageW(other.NativeWindow(), WM_CLOSE, 0, 0);
            EXPECT_EQ(other.NativeWindow(), nullptr);
        }
        PumpMessages();
        gdi[round] = GetGuiResources(process, GR_GDIOBJECTS);
        user[round] = GetGuiResources(process, GR_USEROBJECTS);
    }
    EXPECT_LE(gdi[2], gdi[1]);
    EXPECT_LE(user[2], user[1]);
}

}  // namespace
}  // namespace velmora::ui::win32
