// The page with one of each widget, in a real window under the virtual display: driven by
// messages, exported to PNG at scale 1 and 2 in both themes (build/fixtures/ui-screens/), with a
// dialog and an open list, and checked where a fault would show.
#include <gtest/gtest.h>

#include <cmath>

#include "screen_pixels.h"
#include "support/fixtures.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/partition_bar.h"
#include "ui/widgets/stack.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/window.h"

namespace velmora::ui::win32 {
namespace {

using test::Pixels;

// Handles what is queued for at most 300 ms: the spinning progress widgets keep the animation
// timer and the repaints coming for as long as they are shown.
void Pump() {
    // The loop also ends at the first moment the queue is empty. The deadline is looked at between
    // messages only, so one slow handler can run past it.
    const ULONGLONG until = GetTickCount64() + 300;
    MSG message;
    while (GetTickCount64() < until && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Shows one window with the whole widget board and lets the tests read pixels from its exports.
// The window owns the widgets; the board and the root pointer only borrow them, so they are of use
// only while that tree stands.
class WidgetsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Theme::Get().SetMode(ThemeMode::Light);
        if (D2DFactory() == nullptr || DWriteFactory() == nullptr) VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        RegisterOverlayWidgets();
        ASSERT_TRUE(test::OpenShownWindow(window, WindowOptions{L"Velmora widgets", 1280, 820, 900, 600}, [this] {
            // The raw pointer is kept for the layout check, while ownership goes straight back
            // into the returned unique_ptr.
            root = BuildWidgetBoard(board).release();
            return std::unique_ptr<Widget>(root);
        }));
        Pump();
        // The tests read widget bounds directly to choose their pixels, so the layout must be done
        // before they start.
        window.Core().Layout();
    }
    // Theme mode, keyboard cues and both factories are shared by the whole program and would carry
    // over into the next test.
    void TearDown() override {
        Theme::Get().SetMode(ThemeMode::Light);
        SetKeyboardCuesVisible(false);
        SetDialogFactory({});
        SetMenuPopupFactory({});
    }
    Pixels Export(const std::wstring& name, float scale) {
        const std::wstring path = test::ScreenFile(name);
        // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
        // Callers stop at an empty picture themselves.
        EXPECT_TRUE(window.RenderToPng(path, scale));
        return test::ReadPng(path);
    }
    // A point of the picture in DIPs.
    static bool Near(const Pixels& png, float scale, PointF p, const ColorF& c, int tolerance = 3) {
        // DIPs become pixels by scaling, then rounding halves away from zero: x = 20.5 is pixel 21
        // at scale 1 and 41 at scale 2. The point must lie inside the picture, since a negative
        // one would wrap in the unsigned cast.
        return png.Near(static_cast<unsigned>(std::lround(p.x * scale)), static_cast<unsigned>(std::lround(p.y * scale)),
                        c, tolerance);
    }
    // The raw colour under the same rounding as Near, for printing what was found when a check
    // fails.
    static std::uint32_t At(const Pixels& png, float scale, PointF p) {
        return png.Rgb(static_cast<unsigned>(std::lround(p.x * scale)), static_cast<unsigned>(std::lround(p.y * scale)));
    }

    Window window;
    test::WidgetBoard board;
    Widget* root = nullptr;
};

TEST_F(WidgetsWindowTest, EveryWidgetInBothThemes) {
    const std::vector<std::string> faults = test::LayoutFaults(*root);
    // The streamed part is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();

    SendMessageW(window.NativeWindow(), WM_KEYDOWN, VK_TAB, 0);  // keyboard cues: the first button's ring
    ASSERT_EQ(window.Core().FocusedWidget(), board.primary);
    board.secondary->hovered = true;  // as under a resting pointer (no pumping: wine ends hover at once)
    // 1 is the end of the hover fade, so the full hover colour is drawn without waiting for the
    // animation timer.
    board.secondary->hover.current = 1;

    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        const std::wstring theme = mode == ThemeMode::Light ? L"light" : L"dark";
        for (float scale : {1.0f, 2.0f}) {
            SCOPED_TRACE(testing::Message() << (mode == ThemeMode::Light ? "light" : "dark") << " x" << scale);
            const Pixels png = Export(L"widgets-" + theme + (scale == 1 ? L"-1x.png" : L"-2x.png"), scale);
            ASSERT_FALSE(png.Empty());
            const RectF primary = board.primary->bounds;
            const float middle = primary.y + primary.height / 2;
            // Five DIPs in from the left edge at half height: clear of the rounded corners and
            // before the centred label.
            EXPECT_TRUE(Near(png, scale, {primary.x + 5, middle}, test::ExportedSlot(ColorId::AccentFill)));
            // The ring lies outside the button's bounds, hence the negative offset. It is a thin
            // line whose pixels blend with the page, hence the wide tolerance.
            EXPECT_TRUE(Near(png, scale, {primary.x - 2.5f, middle}, test::ExportedSlot(ColorId::FocusRing), 70));
            const RectF danger = board.danger->bounds;
            EXPECT_TRUE(Near(png, scale, {danger.x + 5, danger.y + danger.height / 2}, test::ExportedSlot(ColorId::Danger)));
            const RectF secondary = board.secondary->bounds;
            EXPECT_TRUE(Near(png, scale, {secondary.x + 5, secondary.y + secondary.height / 2},
                             test::ExportedSlot(ColorId::ControlFillHover)));
            // The unallocated block at the disk's end is hatched: lines across its fill.
            const RectF gap = board.partitions->Blocks().back();
            ASSERT_TRUE(board.partitions->Segments().back().hatched);
            // Three DIPs are cut from each side to keep the block's border out of the count.
            // CountDifferent works in pixels, so the box is scaled here: a 40 x 20 DIP interior is
            // 80 x 40 pixels at scale 2.
            const RectF inner{(gap.x + 3) * scale, (gap.y + 3) * scale, (gap.width - 6) * scale, (gap.height - 6) * scale};
            const ColorF fill = test::ExportedSlot(ColorId::ControlFillPressed);
            // Packs the fill as 0xRRGGBB, the form CountDifferent compares with; a channel of 0.5
            // becomes 128, or 0x80.
            const auto rgb = static_cast<std::uint32_t>(std::lround(fill.r * 255)) << 16 |
                             static_cast<std::uint32_t>(std::lround(fill.g * 255)) << 8 |
                             static_cast<std::uint32_t>(std::lround(fill.b * 255));
            // More than a twentieth of the interior must differ from the plain fill: over 40
            // pixels of 800 at scale 1, over 160 of 3200 at scale 2. A share, unlike a fixed
            // count, holds at both scales.
            EXPECT_GT(png.CountDifferent(inner, rgb, 6), static_cast<int>(inner.width * inner.height / 20));
            // The selected card's accent outline.
            const RectF card = board.selectedCard->bounds;
            // With the card's top at 100, this reads row 101 at scale 1 (100.5 rounds up) and row
            // 201 at scale 2. The tolerance leaves room for the outline's blended pixels.
            EXPECT_TRUE(Near(png, scale, {card.x + card.width / 2, card.y + 0.5f}, test::ExportedSlot(ColorId::Accent), 40));
        }
    }
}

TEST_F(WidgetsWindowTest, DialogAndOpenListInBothThemes) {
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        const std::wstring theme = mode == ThemeMode::Light ? L"light" : L"dark";
        SCOPED_TRACE(mode == ThemeMode::Light ? "light" : "dark");

        board.combo->Open();
        ASSERT_TRUE(board.combo->IsOpen());
        // A copy, taken while the list is open; the list itself goes when the popups close.
        const RectF list = board.combo->OpenList()->bounds;
        Pixels png = Export(L"widgets-list-" + theme + L"-1x.png", 1);
        ASSERT_FALSE(png.Empty());
        // Close to the lower edge, where no row's text should lie under the point.
        EXPECT_TRUE(Near(png, 1, {list.x + 30, list.Bottom() - 3}, test::ExportedSlot(ColorId::Surface), 2));
        // The list has to be gone before the dialog opens, so that the dialog is the top layer and
        // its picture shows no popup.
        window.Core().ClosePopups();

        // The callback refers to this local, so the dialog has to be answered within the same
        // round; Escape does that below.
        bool answered = false;
        window.Core().ShowDialog(
            DialogSpec{L"Write the new partition table?",
                       L"The table of disk 0 is replaced. A backup of the old sectors is kept, so the change can be "
                       L"undone from the backups list.",
                       {L"Write", L"Cancel"}, 1, -1, false, L"Check the disk after writing", 0},
            [&](const DialogResult&) { answered = true; });
        // ShowDialog returns with the dialog still open and the answer comes later through the
        // callback, which leaves time to inspect it here. The cast gives null if some other widget
        // is on top.
        auto* dialog = dynamic_cast<DialogOverlay*>(window.Core().TopLayer());
        ASSERT_NE(dialog, nullptr);
        png = Export(L"widgets-dialog-" + theme + L"-1x.png", 1);
        ASSERT_FALSE(png.Empty());
        ASSERT_TRUE(test::LayoutFaults(*dialog).empty());
        // The scrim darkens the page outside the panel; the panel itself is the surface colour.
        const ColorF page = test::ExportedSlot(ColorId::PageBackground);
        const ColorF scrim = test::ExportedSlot(ColorId::Scrim);
        // Blending black of opacity a over the page leaves page * (1 - a): a channel of 0.9 under
        // a scrim of 0.4 gives 0.54. The scrim's own colour is left out, so this fits a black
        // scrim only.
        const ColorF dimmed{page.r * (1 - scrim.a), page.g * (1 - scrim.a), page.b * (1 - scrim.a), 1};
        // Ten DIPs in from the corner of the 1280 x 820 client area, well away from the panel. A
        // change of the window size in SetUp must move this point too.
        EXPECT_TRUE(Near(png, 1, {1270, 810}, dimmed, 3)) << std::hex << At(png, 1, {1270, 810});
        const RectF panel = dialog->Panel()->bounds;
        EXPECT_TRUE(Near(png, 1, {panel.x + 20, panel.y + 6}, test::ExportedSlot(ColorId::Surface), 2));
        const RectF write = dialog->Buttons()[0]->bounds;
        EXPECT_TRUE(Near(png, 1, {write.x + 5, write.y + write.height / 2}, test::ExportedSlot(ColorId::Danger)));
        SendMessageW(window.NativeWindow(), WM_KEYDOWN, VK_ESCAPE, 0);
        // SendMessage returns after the key is handled, so the answer must be there without
        // pumping. Which answer Escape gives is not checked.
        EXPECT_TRUE(answered);
        // Lets messages left from closing the dialog run before the next theme opens the list
        // again.
        Pump();
    }
}

}  // namespace
}  // namespace velmora::ui::win32
