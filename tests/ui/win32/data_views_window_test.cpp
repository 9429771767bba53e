#include <gtest/gtest.h>

#include <set>

#include "support/ui/scripted_tree_source.h"
#include "ui/render_context.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/tree_list.h"
#include "widget_window.h"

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
    void Arrange() override {
        for (auto& child : children) {
            child->bounds = RectF{bounds.x + 16, bounds.y + 16, bounds.width - 32, bounds.height - 32};
            child->Arrange();
        }
    }
};

// A device of any size: text, numbers and zeros in 64-byte blocks, its last 100 bytes unreadable.
class DeviceSource : public HexDataSource {
public:
    explicit DeviceSource(std::uint64_t size) : size_(size) {}
    std::uint64_t Size() override { return size_; }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (buffer == nullptr || offset >= size_) return 0;
        const std::uint64_t n = std::min(length, size_ - offset);
        auto* out = static_cast<std::uint8_t*>(buffer);
        static const char kText[] = "NTFS    boot sector ";
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t k = offset + i;
            if (k + 100 >= size_) return i;
            out[i] = (k % 64) < 20 ? static_cast<std::uint8_t>(kText[k % 64]) : static_cast<std::uint8_t>((k * 7) & 0xFF);
            if ((k % 64) >= 48) out[i] = 0;
        }
        return n;
    }

private:
    std::uint64_t size_;
};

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
    void TearDown() override {
        Theme::Get().SetMode(ThemeMode::Light);
        SetKeyboardCuesVisible(false);
    }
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
    source.checked = {10, 11, 20};
    source.icon = IconId::Image;
    auto page = std::make_unique<DataViewsPage>();
    auto* list = static_cast<TreeList*>(page->AddChild(std::make_unique<TreeList>()));
    list->SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true},
                      TreeColumn{UiText(std::wstring(L"Size")), 90, false, 56, 2, 0, true},
                      TreeColumn{UiText(std::wstring(L"Chance")), 120, false, 80, 0, 1, false}});
    list->SetSource(&source);
    for (std::uint64_t group : {1, 12, 3}) list->Model().InsertExpanded(group);
    list->Refresh();
    std::vector<std::uint64_t> menus;
    list->onContextMenu = [&](std::uint64_t, std::uint64_t node, PointF) { menus.push_back(node); };
    Show(std::move(page));
    window.Core().FocusWidget(list);
    list->Model().SelectRow(2);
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

}  // namespace data_views_window_test
}  // namespace velmora::ui::win32
