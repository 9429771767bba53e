/*
 * Checks how a text box and its native edit share the work. Focus puts the edit over the box at a
 * place scaled by the DPI, typing and pasting there reach the box's text and callbacks, and losing
 * the focus hides the edit so that the box paints itself. The tests send messages straight to the
 * edit and compare the box's text with the control's. The fixture builds its widgets in a real
 * window, while the DPI test uses a small host of its own.
 */
#include <gtest/gtest.h>

#include "ui/render_context.h"
#include "ui/text.h"
#include "ui/widgets/text_box.h"
#include "ui/win32/native_edit.h"
#include "ui/win32/theme_system_win32.h"
#include "widget_window.h"

namespace velmora::ui::win32 {
namespace text_box_window_test {

using test::ClickAt;
using test::PumpMessages;

// A plain container with fixed bounds. One flag decides both the clipping and the colour, so a
// clipping panel stands out from the page.
class Board : public Widget {
public:
    explicit Board(RectF rect = {}, bool clips = false) : clips_(clips) { bounds = rect; }
    bool ClipsChildren() override { return clips_; }
    void Paint(RenderContext& ctx) override {
        ctx.FillRect(bounds, Theme::Get().Color(clips_ ? ColorId::Surface : ColorId::PageBackground), 0);
    }

private:
    bool clips_;
};

// Something else to click: it can take the focus and accepts the mouse button, so a click on it
// takes the focus away from a text box.
class Tile : public Widget {
public:
    explicit Tile(RectF rect) { bounds = rect; }
    bool IsFocusable() override { return true; }
    bool OnMouseDown(const MouseEvent&) override { return true; }
    void Paint(RenderContext& ctx) override { ctx.FillRect(bounds, Theme::Get().Color(ColorId::Surface), 6); }
};

// Null as long as the box has no edit. The cast relies on the Win32 backend having made the edit.
HWND EditOf(TextBox* box) {
    auto* edit = static_cast<Win32Edit*>(box->Edit());
    return edit != nullptr ? edit->Handle() : nullptr;
}

std::wstring EditTextOf(HWND hwnd) {
    // Holds 255 characters and the terminator, so longer texts would come back cut. Zeroing it
    // makes a failed read an empty string.
    wchar_t buffer[256] = {};
    GetWindowTextW(hwnd, buffer, 256);
    return buffer;
}

RECT RectInParent(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    // The rectangle is passed as two points, its corners, and goes from screen coordinates (null)
    // to the parent's client area.
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Where the box must put its edit, in window pixels at `scale`.
RECT ExpectedEditRect(const TextBox& box, float scale) {
    const RectF area = box.TextArea();
    // The huge width keeps the sample from wrapping, so this is the height of a single line.
    const float line = MeasureText(L"Ag", TextSpec{TextStyle::Body}, 1e30f).height + 2;
    // With a box at y 60, 32 high, and a line of 20, the top is 60 + 1 + (32 - 3 - 20) / 2 = 65.5.
    // A line too tall for the box starts 1 below its upper edge.
    const float top = box.bounds.y + 1 + std::max((box.bounds.height - 3 - line) / 2, 0.0f);
    // Each edge is scaled and rounded by itself, not as a position plus a rounded size; the two
    // ways can differ by a pixel. At scale 1.5 a top of 65.5 becomes 98.25, so 98.
    return RECT{lroundf(area.x * scale), lroundf(top * scale), lroundf(area.Right() * scale),
                lroundf((top + line) * scale)};
}

// Replaces the clipboard's content; a null text leaves it empty. A failed open ends only this
// helper, not the calling test.
void SetClipboardText(HWND owner, const wchar_t* text) {
    ASSERT_TRUE(OpenClipboard(owner));
    EmptyClipboard();
    if (text != nullptr) {
        // Includes the terminator that CF_UNICODETEXT needs: 8 characters take 18 bytes.
        const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
        memcpy(GlobalLock(memory), text, bytes);
        GlobalUnlock(memory);
        // From here on the memory belongs to the system, so it is not freed here.
        SetClipboardData(CF_UNICODETEXT, memory);
    }
    CloseClipboard();
}

class TextBoxWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Theme::Get().SetMode(ThemeMode::Light);
        if (D2DFactory() == nullptr || DWriteFactory() == nullptr) VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        ASSERT_TRUE(window.Create(WindowOptions{L"Text boxes", 520, 300, 400, 250}));
        auto board = std::make_unique<Board>();
        // The board owns its children and later the window owns the board, so the pointers kept
        // here stay good until the window lets go of its root.
        search = static_cast<TextBox*>(board->AddChild(std::make_unique<TextBox>(UiText("ui.filter.search"), L"")));
        search->bounds = RectF{20, 60, 260, 32};
        search->SetIcon(IconId::Search);
        search->SetClearButton(true);
        digits = static_cast<TextBox*>(board->AddChild(std::make_unique<TextBox>(UiText(std::wstring(L"Start sector")), L"")));
        digits->bounds = RectF{20, 110, 260, 32};
        digits->SetDigitsOnly();
        tile = board->AddChild(std::make_unique<Tile>(RectF{320, 60, 160, 80}));
        // Bounds are in window coordinates for nested widgets too. The panel ends at x 20 + 180 =
        // 200 while its box runs from 30 to 290, so the right 90 units are cut off.
        Widget* panel = board->AddChild(std::make_unique<Board>(RectF{20, 170, 180, 60}, true));
        clipped = static_cast<TextBox*>(panel->AddChild(std::make_unique<TextBox>(UiText("ui.filter.search_compact"), L"")));
        clipped->bounds = RectF{30, 184, 260, 32};
        window.SetRoot(std::move(board));
        ShowWindow(window.NativeWindow(), SW_SHOWNORMAL);
        PumpMessages();
        RedrawWindow(window.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    }
    void TearDown() override {
        Theme::Get().SetMode(ThemeMode::Light);
        // Like the theme, this setting outlives the window and is put back for the next test.
        SetKeyboardCuesVisible(false);
    }
    void Repaint() { RedrawWindow(window.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); }

    Window window;
    TextBox* search = nullptr;
    TextBox* digits = nullptr;
    TextBox* clipped = nullptr;
    Widget* tile = nullptr;
};

TEST_F(TextBoxWindowTest, TheEditLiesOverTheBoxWhileFocusedAndReportsTheUsersChanges) {
    std::vector<std::wstring> changes;
    std::vector<std::wstring> submits;
    search->onChange = [&](const std::wstring& t) { changes.push_back(t); };
    search->onSubmit = [&](const std::wstring& t) { submits.push_back(t); };
    // The middle of the search box's height: 60 + 32 / 2 = 76.
    ClickAt(window, PointF{120, 76});
    ASSERT_EQ(window.Core().FocusedWidget(), search);
    HWND edit = EditOf(search);
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(IsWindowVisible(edit));
    EXPECT_EQ(GetFocus(), edit);
    const RECT expected = ExpectedEditRect(*search, window.DpiScale());
    const RECT placed = RectInParent(edit);
    EXPECT_EQ(placed.left, expected.left);
    EXPECT_EQ(placed.top, expected.top);
    EXPECT_EQ(placed.right, expected.right);
    EXPECT_EQ(placed.bottom, expected.bottom);

    for (wchar_t ch : {L'h', L'i'}) SendMessageW(edit, WM_CHAR, ch, 0);
    SendMessageW(edit, WM_CHAR, L'\t', 0);  // swallowed
    EXPECT_EQ(search->Text(), L"hi");
    // Text set by the program reaches the control but is not reported as the user's change, which
    // is why `changes` ends at "hi" while the submit carries "reset".
    search->SetText(L"reset");
    EXPECT_EQ(EditTextOf(edit), L"reset");
    SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(changes, (std::vector<std::wstring>{L"h", L"hi"}));
    EXPECT_EQ(submits, (std::vector<std::wstring>{L"reset"}));
    // Puts the caret after the five letters of "reset", as the deletion below works on what stands
    // before it.
    SendMessageW(edit, EM_SETSEL, 5, 5);
    SendMessageW(edit, WM_CHAR, 127, 0);  // Ctrl+Backspace: the word before the caret
    EXPECT_EQ(search->Text(), L"");

    // Tab typed in the edit moves the window's focus on; the edit hides and the box draws.
    SendMessageW(edit, WM_KEYDOWN, VK_TAB, 0);
    // `digits` was added right after `search`, so it is the next to get the focus.
    EXPECT_EQ(window.Core().FocusedWidget(), digits);
    EXPECT_FALSE(IsWindowVisible(edit));
    EXPECT_FALSE(search->EditShown());
    HWND digitEdit = EditOf(digits);
    ASSERT_NE(digitEdit, nullptr);
    EXPECT_TRUE(IsWindowVisible(digitEdit));

    // Pasting is filtered; an empty clipboard changes nothing.
    int digitChanges = 0;
    digits->onChange = [&](const std::wstring&) { ++digitChanges; };
    // The space, the line break and the letter drop out, leaving 12345, and the whole paste counts
    // as one change.
    SetClipboardText(window.NativeWindow(), L"12 34\n5x");
    SendMessageW(digitEdit, WM_PASTE, 0, 0);
    EXPECT_EQ(digits->Text(), L"12345");
    EXPECT_EQ(digitChanges, 1);
    // Everything is selected, so a paste that wrongly went through would replace the digits and be
    // noticed.
    SendMessageW(digitEdit, EM_SETSEL, 0, -1);
    SetClipboardText(window.NativeWindow(), nullptr);
    SendMessageW(digitEdit, WM_PASTE, 0, 0);
    EXPECT_EQ(digits->Text(), L"12345");
    EXPECT_EQ(digitChanges, 1);
    // Text that passes the control's own digits-only style (full-width digits of an input method,
    // text put in by a message) is filtered too, in the box and in the control.
    SendMessageW(digitEdit, EM_SETSEL, 0, -1);
    SendMessageW(digitEdit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"\uFF17x 8\u0669"));
    // The full-width seven becomes a plain 7 and the 8 stays; the letter, the space and the
    // Arabic-Indic nine are dropped.
    EXPECT_EQ(digits->Text(), L"78");
    EXPECT_EQ(EditTextOf(digitEdit), L"78");
    // Writing the filtered text back into the control must not count as a second change.
    EXPECT_EQ(digitChanges, 2);

    // A box cut by a clipping parent gets a window region of its visible part.
    window.Core().FocusWidget(clipped);
    // The edit is placed and cut to its visible part by the time a paint is done, so the region is
    // read after it.
    Repaint();
    HWND clippedEdit = EditOf(clipped);
    ASSERT_NE(clippedEdit, nullptr);
    // GetWindowRgn copies into a region that already exists, so one is made here and deleted after
    // use. SIMPLEREGION means a single rectangle.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_EQ(GetWindowRgn(clippedEdit, region), SIMPLEREGION);
    RECT box{};
    GetRgnBox(region, &box);
    DeleteObject(region);
    const RECT clippedRect = RectInParent(clippedEdit);
    EXPECT_EQ(box.left, 0);
    // A window region is measured from the window's own corner. The panel's right edge at 200 is
    // therefore scaled to pixels and the edit's left taken off.
    EXPECT_EQ(box.right, lroundf(200 * window.DpiScale()) - clippedRect.left);

    // Blur: every edit hidden, the boxes paint their own texts.
    ClickAt(window, PointF{400, 100});
    // The click at (400, 100) falls on the tile, which spans 320 to 480 and 60 to 140.
    EXPECT_EQ(window.Core().FocusedWidget(), tile);
    EXPECT_FALSE(IsWindowVisible(digitEdit));
    EXPECT_FALSE(IsWindowVisible(clippedEdit));
    search->SetText(L"holiday photos");
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        const test::Pixels png = test::ExportBothScales(window, L"text-box");
        ASSERT_FALSE(png.Empty());
        // A point 10 units inside the box's right edge, clear of the text, gives the fill the text
        // is counted against.
        const std::uint32_t fill = png.Rgb(270, 76);
        EXPECT_TRUE(png.Near(270, 76, test::ExportedSlot(ColorId::ControlFill)));
        EXPECT_GT(png.CountDifferent(RectF{54, 64, 150, 24}, fill), 20);   // the text
        // This area ends at x 180, short of the panel's edge at 200, so only the visible part of
        // the cut box is counted.
        EXPECT_GT(png.CountDifferent(RectF{30, 186, 150, 28}, png.Rgb(35, 200)), 20);  // the placeholder
    }
}

// A box disabled or hidden while its edit has the keyboard focus takes no more typing: the hidden
// edit hands the focus back to the window, whose keys then reach no box.
TEST_F(TextBoxWindowTest, ADisabledOrHiddenBoxTakesNoMoreTyping) {
    int changes = 0;
    search->onChange = [&](const std::wstring&) { ++changes; };
    for (const bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hidden" : "disabled");
        // The second pass starts from a box the first one left disabled, so both states are set
        // again before the click.
        search->SetEnabled(true);
        search->SetVisible(true);
        search->SetText(L"kept");
        ClickAt(window, PointF{120, 76});
        ASSERT_EQ(window.Core().FocusedWidget(), search);
        HWND edit = EditOf(search);
        ASSERT_NE(edit, nullptr);
        ASSERT_EQ(GetFocus(), edit);
        if (hide) {
            search->SetVisible(false);
        } else {
            search->SetEnabled(false);
        }
        Repaint();
        // The hidden edit must also lose the keyboard focus, because a window can be invisible and
        // still receive keys.
        EXPECT_FALSE(IsWindowVisible(edit));
        EXPECT_NE(GetFocus(), edit);
        // What the user types now goes where the keyboard focus is.
        const HWND typedInto = GetFocus() != nullptr ? GetFocus() : window.NativeWindow();
        SendMessageW(typedInto, WM_CHAR, L'x', 0);
        SendMessageW(typedInto, WM_KEYDOWN, VK_BACK, 0);
        EXPECT_EQ(search->Text(), L"kept");
        // A letter typed and then deleted would leave the text as it was, so the counter is
        // checked too. It stays 0 through both passes because SetText does not report.
        EXPECT_EQ(changes, 0);
    }
    search->SetVisible(true);
    search->SetEnabled(true);
}

// Access violations seen anywhere in the process, even those a window procedure's caller swallows.
LONG g_accessViolations = 0;
// Only counts and passes the exception on, so the usual handling still runs. The handler gets no
// context argument and may run on whichever thread faults, hence a global raised with an
// interlocked call.
LONG CALLBACK CountAccessViolations(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) InterlockedIncrement(&g_accessViolations);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(TextBoxWindowTest, ClosingTheWindowWhileTheEditHasTheFocusIsSafe) {
    // Held by pointer so that the test decides when the window is destroyed; `box` must not be
    // used after the reset.
    auto other = std::make_unique<Window>();
    ASSERT_TRUE(other->Create(WindowOptions{L"Closing", 300, 200, 200, 150}));
    auto board = std::make_unique<Board>();
    auto* box = static_cast<TextBox*>(board->AddChild(std::make_unique<TextBox>(UiText(std::wstring(L"Name")), L"x")));
    box->bounds = RectF{20, 60, 200, 32};
    other->SetRoot(std::move(board));
    ShowWindow(other->NativeWindow(), SW_SHOWNORMAL);
    other->Core().FocusWidget(box);
    ASSERT_EQ(GetFocus(), EditOf(box));
    // The 1 puts this handler first in line, ahead of frame-based handlers that might swallow the
    // fault.
    PVOID watcher = AddVectoredExceptionHandler(1, &CountAccessViolations);
    other.reset();  // the edit hands the focus back to a window whose core is going away
    // Messages left over from the destruction are handled while the watcher is still installed, so
    // a fault in them counts too.
    PumpMessages();
    RemoveVectoredExceptionHandler(watcher);
    EXPECT_EQ(g_accessViolations, 0);
}

// A host of its own, so that the box sees 144 DPI on a machine of 96.
class PlainHost : public WidgetHost {
public:
    explicit PlainHost(HWND hwnd) : hwnd_(hwnd) {}
    NativeWindowHandle NativeHandle() override { return hwnd_; }
    // 144 / 96 gives the scale of 1.5 the test expects.
    float Dpi() override { return 144; }
    void Invalidate() override {}
    void RequestLayout() override {}
    void StartAnimation(Widget*) override {}
    void SetCapture(Widget*) override {}
    void ReleaseCapture() override {}
    // The old widget is told first, then the new one, and each has its flag changed before the
    // call so that it sees its new state. Setting the same widget again does nothing, and null
    // only takes the focus away.
    void SetFocus(Widget* widget) override {
        if (widget == focused_) return;
        if (focused_ != nullptr) {
            focused_->focused = false;
            focused_->OnFocusChanged(false);
        }
        focused_ = widget;
        if (widget != nullptr) {
            widget->focused = true;
            widget->OnFocusChanged(true);
        }
    }
    Widget* FocusedWidget() override { return focused_; }
    void ShowDialog(const DialogSpec&, std::function<void(const DialogResult&)>) override {}
    void ShowToast(const std::wstring&, int) override {}
    void ShowContextMenu(PointF, const std::vector<MenuItem>&, std::function<void(int)>) override {}
    void OnWidgetDestroyed(Widget* w) override {
        // Without this the next SetFocus would write to a destroyed widget.
        if (w == focused_) focused_ = nullptr;
    }
    SizeF ClientSize() override { return {600, 300}; }

private:
    HWND hwnd_;
    Widget* focused_ = nullptr;
};

TEST(TextBoxDpi, TheEditScalesWithTheHostsDpi) {
    // No Window is created in this test, so it installs the backend itself.
    InstallBackend();
    HWND parent = CreateWindowExW(0, L"STATIC", L"144", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_VISIBLE, 0, 0, 600,
                                  300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent, nullptr);
    PlainHost host(parent);
    {
        // The inner block destroys the widgets, and with them the box, before the parent window
        // goes.
        Board root(RectF{0, 0, 400, 200});
        root.host = &host;
        auto* box = static_cast<TextBox*>(root.AddChild(std::make_unique<TextBox>(UiText(std::wstring(L"Name")), L"abc")));
        box->bounds = RectF{20, 40, 200, 32};
        host.SetFocus(box);
        HWND edit = EditOf(box);
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(IsWindowVisible(edit));
        const RECT expected = ExpectedEditRect(*box, 1.5f);
        const RECT placed = RectInParent(edit);
        EXPECT_EQ(placed.left, expected.left);
        EXPECT_EQ(placed.top, expected.top);
        EXPECT_EQ(placed.right, expected.right);
        EXPECT_EQ(placed.bottom, expected.bottom);
        // A fixed number beside the computed ones, since the expected left comes from the box's
        // own TextArea(): 20 plus an inset of 10, times 1.5.
        EXPECT_EQ(placed.left, 45);  // 30 DIPs
        host.SetFocus(nullptr);
        EXPECT_FALSE(IsWindowVisible(edit));
        // Detached before the root is destroyed at the end of the block, once the edit has been
        // hidden through the host.
        root.host = nullptr;
    }
    DestroyWindow(parent);
}

}  // namespace text_box_window_test
}  // namespace velmora::ui::win32
