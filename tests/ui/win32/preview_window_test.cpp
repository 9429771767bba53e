/*
 * Shows the preview pane and the filter bar in real windows and checks them through their state,
 * their rendered pixels and exported pictures. The pane tests hand an in-memory file to the pane,
 * look at the mode, texts and drawing that follow, and clear the source while that file still
 * exists. The filter bar test types into the native edit, waits for the delayed report, then
 * narrows the window until the choices fold. The theme is shared by the whole process, so the
 * tests put it back to light.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/filter_bar.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/preview_image_area.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/text_box.h"
#include "ui/win32/native_edit.h"
#include "ui/win32/wic.h"
#include "widget_window.h"

namespace velmora::ui::win32 {
namespace preview_window_test {

using test::ExportedSlot;
using test::PumpMessages;

// A source over bytes it owns. The pane gets only its address, so the object has to live until the
// tests call SetSource(nullptr).
class MemoryFile : public PreviewSource {
public:
    MemoryFile(std::wstring name, std::vector<std::uint8_t> bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}
    std::wstring Name() override { return name_; }
    std::uint64_t Size() override { return bytes_.size(); }
    // Copies what is left from the offset on and returns that count: with 10 bytes, offset 8 and
    // length 5 it copies 2. The offset is tested first because the subtraction below is unsigned
    // and would wrap for an offset past the end.
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (buffer == nullptr || offset >= bytes_.size()) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::wstring name_;
    std::vector<std::uint8_t> bytes_;
};

// The pane on a card, as the files page places it.
class PreviewPage : public VStack {
public:
    PreviewPage() { SetPadding(16); }
    void Paint(RenderContext& ctx) override {
        const Theme& theme = Theme::Get();
        ctx.FillRect(bounds, theme.Color(ColorId::PageBackground), 0);
        // The card is inset by 8 and the padding is 16, so 8 units of card stay visible around the
        // pane.
        ctx.FillRect(RectF{bounds.x + 8, bounds.y + 8, bounds.width - 16, bounds.height - 16}, theme.Color(ColorId::Surface), 8);
    }
};

class PreviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Theme::Get().SetMode(ThemeMode::Light);
        // The checks that may skip come before the window is created, so a machine without
        // graphics or fixtures never gets as far as using `pane`.
        if (D2DFactory() == nullptr || DWriteFactory() == nullptr) VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        if (!test::FixtureExists(L"preview/scene.jpg")) VELMORA_SKIP_OR_FAIL("preview fixtures (tests/fixtures/gen/preview_pictures.sh)");
        ASSERT_TRUE(window.Create(WindowOptions{L"Preview", 560, 460, 400, 300}));
        auto page = std::make_unique<PreviewPage>();
        // The page owns the pane and the window then owns the page; moving the page does not move
        // the pane, so this plain pointer holds as long as the root does.
        pane = Add<PreviewPane>(page.get(), ChildLayout::Flex(1));
        window.SetRoot(std::move(page));
        ShowWindow(window.NativeWindow(), SW_SHOWNORMAL);
        PumpMessages();
    }
    // Runs after a failed assertion too, so a test that stops in dark mode does not pass it on to
    // the next.
    void TearDown() override { Theme::Get().SetMode(ThemeMode::Light); }
    MemoryFile Fixture(const wchar_t* name) {
        return MemoryFile(name, test::ReadFixture(std::wstring(L"preview/") + name));
    }
    // The window's pixels at scale 1, without a file.
    test::Pixels Snapshot() {
        // Keeps a tooltip out of the picture, where it could cover the sampled pixels.
        window.Core().HideTooltip();
        auto wic = CreateWicFactory();
        ComPtr<IWICBitmap> bitmap = window.RenderToBitmap(wic.Get(), 1);
        test::Pixels pixels;
        // Without a bitmap the result has no pixels, which callers detect with Empty().
        if (!bitmap) return pixels;
        UINT w = 0;
        UINT h = 0;
        bitmap->GetSize(&w, &h);
        pixels.width = w;
        pixels.height = h;
        pixels.bgra.resize(static_cast<std::size_t>(w) * h * 4);
        // The stride of w * 4 means rows without padding, the layout Pixels::Rgb counts on.
        bitmap->CopyPixels(nullptr, w * 4, static_cast<UINT>(pixels.bgra.size()), pixels.bgra.data());
        return pixels;
    }

    Window window;
    PreviewPane* pane = nullptr;
};

TEST_F(PreviewWindowTest, PicturesOfSixFormatsAreDecodedAndDrawnTheRightWayUp) {
    for (const wchar_t* name : {L"scene.jpg", L"scene.png", L"scene.bmp", L"scene.tif", L"scene.gif", L"scene.ico"}) {
        SCOPED_TRACE(std::string(name, name + wcslen(name)));
        MemoryFile file = Fixture(name);
        pane->SetSource(&file);
        ASSERT_EQ(pane->Mode(), PreviewMode::Image);
        ASSERT_TRUE(pane->ImageDecoded());
        const test::Pixels shot = Snapshot();
        ASSERT_FALSE(shot.Empty());
        // The sun sits in the upper right of the scene, the house's red wall lower left.
        const RectF drawn = pane->ImageView()->ImageRect();
        // The sample points are fractions of the 320 x 200 scene, so they hold at whatever size
        // the picture is drawn: drawn 160 x 100, the point (250, 50) lies 125 right and 25 down
        // from its corner. The snapshot is at scale 1, so the rectangle's units are pixels.
        const std::uint32_t sun = shot.Rgb(lroundf(drawn.x + drawn.width * 250 / 320), lroundf(drawn.y + drawn.height * 50 / 200));
        // Wide limits leave room for JPEG loss, the GIF palette and resampling. They still catch
        // swapped channels: with red and blue exchanged, a sun that meets these limits would show
        // a red below 140.
        EXPECT_GT((sun >> 16) & 0xFF, 200u) << std::hex << sun;
        EXPECT_GT((sun >> 8) & 0xFF, 170u) << std::hex << sun;
        EXPECT_LT(sun & 0xFF, 140u) << std::hex << sun;
        const std::uint32_t wall = shot.Rgb(lroundf(drawn.x + drawn.width * 100 / 320), lroundf(drawn.y + drawn.height * 140 / 200));
        EXPECT_GT((wall >> 16) & 0xFF, 140u) << std::hex << wall;
        EXPECT_LT((wall >> 8) & 0xFF, 110u) << std::hex << wall;
        // One format is enough for the exports, as all six would share the same name.
        if (wcscmp(name, L"scene.jpg") == 0) {
            for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
                Theme::Get().SetMode(mode);
                EXPECT_FALSE(test::ExportBothScales(window, L"preview-image").Empty());
            }
            Theme::Get().SetMode(ThemeMode::Light);
        }
        // `file` ends with this pass of the loop, so the pane has to let go of it first.
        pane->SetSource(nullptr);
    }

    // 10000 x 5000 arrives as 4096 x 2048; the information line keeps the stored size.
    MemoryFile wide = Fixture(L"wide.gif");
    pane->SetSource(&wide);
    ASSERT_TRUE(pane->ImageDecoded());
    // A result of 0 from rfind at position 0 means the line starts with this text; what follows it
    // is left open.
    EXPECT_EQ(pane->InfoText().rfind(L"GIF \u00B7 10000\u00A0\u00D7\u00A05000\u00A0px", 0), 0u);
    const RectF drawn = pane->ImageView()->ImageRect();
    // Both 10000 x 5000 and 4096 x 2048 have the ratio 2, so the smaller decode must not distort
    // the drawing.
    EXPECT_NEAR(drawn.width / drawn.height, 2.0f, 0.02f);
    pane->SetSource(nullptr);

    // A header claiming 65536 x 65537 pixels: the cannot-decode message, the other views still work.
    MemoryFile claim = Fixture(L"claim_65536.png");
    pane->SetSource(&claim);
    EXPECT_FALSE(pane->ImageDecoded());
    EXPECT_TRUE(pane->Message()->visible);
    pane->SetMode(PreviewMode::Hex);
    EXPECT_TRUE(pane->Hex()->visible);
    pane->SetSource(nullptr);
}

TEST_F(PreviewWindowTest, TextAndTheEmptyPaneInBothThemes) {
    // The escapes are UTF-8 bytes, two for the accented letter and three for each dash and
    // ideograph, so the text is more than plain ASCII when the pane names its encoding.
    const std::string text =
        "Velmora recovery log\r\n"
        "Found 1,204 files on \"Holiday photos\" (E:), 98 of them deleted.\r\n"
        "Caf\xC3\xA9 menu.pdf \xE2\x80\x94 intact\r\n"
        "\xE5\x86\x99\xE7\x9C\x9F 2019.jpg \xE2\x80\x94 partly overwritten\r\n";
    MemoryFile log(L"recovery.log", std::vector<std::uint8_t>(text.begin(), text.end()));
    pane->SetSource(&log);
    ASSERT_EQ(pane->Mode(), PreviewMode::Text);
    EXPECT_EQ(pane->InfoText().rfind(L"UTF-8 \u00B7 ", 0), 0u);
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        EXPECT_FALSE(test::ExportBothScales(window, L"preview-text").Empty());
    }
    pane->SetSource(nullptr);
    EXPECT_FALSE(pane->HeaderRow()->visible);
    EXPECT_TRUE(pane->Message()->visible);
    // Dark comes first so that the loop ends in light mode.
    for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
        Theme::Get().SetMode(mode);
        EXPECT_FALSE(test::ExportBothScales(window, L"preview-empty").Empty());
    }
}

TEST(FilterBarWindow, TypingReportsAfterAPauseAndTheFoldedMenuOpens) {
    Theme::Get().SetMode(ThemeMode::Light);
    if (D2DFactory() == nullptr || DWriteFactory() == nullptr) VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
    Window window;
    ASSERT_TRUE(window.Create(WindowOptions{L"Filters", 900, 200, 400, 150}));
    auto page = std::make_unique<PreviewPage>();
    auto* bar = Add<FilterBar>(page.get());
    std::vector<FilterState> reports;
    bar->onChange = [&](const FilterState& state) { reports.push_back(state); };
    window.SetRoot(std::move(page));
    ShowWindow(window.NativeWindow(), SW_SHOWNORMAL);
    PumpMessages();
    // Paints before the call returns, so the bar is asked about folding only after it has been
    // drawn at this width.
    RedrawWindow(window.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_FALSE(bar->Collapsed());

    window.Core().FocusWidget(bar->SearchBox());
    auto* edit = static_cast<Win32Edit*>(bar->SearchBox()->Edit());
    ASSERT_NE(edit, nullptr);
    for (wchar_t ch : {L'j', L'p', L'g'}) SendMessageW(edit->Handle(), WM_CHAR, ch, 0);
    // SendMessageW runs the edit's procedure directly and no queue is pumped in between; none of
    // the three letters may cause a report by itself.
    EXPECT_TRUE(reports.empty());
    const ULONGLONG start = GetTickCount64();
    // The report can only arrive while messages are handled, so the wait pumps them every 10 ms.
    // After 3 seconds it gives up and the size check below fails instead of the test hanging.
    while (reports.empty() && GetTickCount64() - start < 3000) {
        PumpMessages();
        Sleep(10);
    }
    // Three letters make one report that carries the whole text.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].search, L"jpg");
    // The clock started after the last letter, so this measures the pause itself and not the
    // typing.
    EXPECT_GE(GetTickCount64() - start, 200u);

    bar->SetState(FilterState{L"jpg", true, 0, 2});
    // Without the focus the search box paints its own text, so the exports show the box's drawing.
    window.Core().FocusWidget(nullptr);
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        EXPECT_FALSE(test::ExportBothScales(window, L"filter-bar").Empty());
    }
    Theme::Get().SetMode(ThemeMode::Light);

    // Narrower: the choices fold into the counting button, whose menu opens on a click.
    window.SetClientSize(600, 560);
    // The new size has to be handled and painted before the folded state and the button's bounds
    // are read, or the click would aim at an old place.
    PumpMessages();
    RedrawWindow(window.NativeWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    ASSERT_TRUE(bar->Collapsed());
    const RectF more = bar->MoreButton()->bounds;
    test::ClickAt(window, PointF{more.x + more.width / 2, more.y + more.height / 2});
    ASSERT_TRUE(bar->MoreOpen());
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        EXPECT_FALSE(test::ExportBothScales(window, L"filter-bar-folded").Empty());
    }
    Theme::Get().SetMode(ThemeMode::Light);
}

}  // namespace preview_window_test
}  // namespace velmora::ui::win32
