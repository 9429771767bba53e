// The modal layer over a window: where its panel goes, what it disables and gives back, the
// focus round trip, and that nothing below it sees a click, a wheel turn or a key.
#include "pages/modal_layer.h"

#include <gtest/gtest.h>

#include "support/pages/dialog_host.h"
#include "support/ui/counting_host.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::pages {
namespace {

// A layer with a fixed body height and a Cancel button that it focuses first.
class SampleLayer : public ModalLayer {
public:
    SampleLayer(float bodyHeight, int* closedCalls) : closedCalls_(closedCalls) {
        auto* filler = ui::Add<ui::Spacer>(Body(), ui::ChildLayout::Fixed(bodyHeight));
        (void)filler;
        Footer()->AddStretch(1);
        cancel = ui::Add<ui::Button>(Footer(), std::wstring(L"Cancel"));
        cancel->onClick = [this] { Close(); };
    }
    ui::Widget* InitialFocus() override { return cancel; }
    ui::Button* cancel = nullptr;

protected:
    void OnClosed() override { ++*closedCalls_; }

private:
    int* closedCalls_;
};

TEST(ModalLayerTest, ShowModalRefusesWhatIsNoWindowWithARoot) {
    test::FixedTextEngine text;
    int closed = 0;
    test::CountingHost notAWindow;
    EXPECT_FALSE(ShowModal(notAWindow, std::make_unique<SampleLayer>(10, &closed)));
    test::TestWindow rootless;
    EXPECT_FALSE(ShowModal(rootless.core, std::make_unique<SampleLayer>(10, &closed)));
    test::DialogHost host;
    EXPECT_FALSE(ShowModal(host.window.core, nullptr));
    EXPECT_EQ(closed, 0);  // destroyed unshown: no result goes out
    EXPECT_EQ(host.Root()->children.size(), 1u);
}

TEST(ModalLayerTest, PanelIsCentredWithAMarginAndScrollsATallBody) {
    struct Case {
        ui::SizeF window;
        float body;
        float width;      // of the panel
        bool heightCut;   // the panel is as tall as the area minus 48
    };
    const Case cases[] = {
        {{800, 600}, 100, 560, false},
        {{400, 600}, 100, 352, false},
        {{800, 300}, 400, 560, true},
        {{40, 600}, 100, 0, false},
        {{800, 80}, 100, 560, true},  // 40 of content below the caption: height 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window.width << "x" << c.window.height);
        test::DialogHost host;
        host.window.port.size = c.window;
        host.window.core.OnResized();
        int closed = 0;
        auto layer = std::make_unique<SampleLayer>(c.body, &closed);
        SampleLayer* raw = layer.get();
        ASSERT_TRUE(ShowModal(host.window.core, std::move(layer)));
        host.window.core.Layout();
        const ui::RectF area = host.Root()->bounds;
        const ui::RectF panel = raw->Panel()->bounds;
        EXPECT_FLOAT_EQ(panel.width, c.width);
        const float natural = raw->Panel()->Measure(c.width).height;
        EXPECT_NEAR(panel.height, c.heightCut ? std::max(area.height - 48, 0.0f) : natural, 0.5);
        EXPECT_EQ(c.heightCut, natural > area.height - 48);
        EXPECT_NEAR(panel.x - area.x, (area.width - panel.width) / 2, 0.5);
        EXPECT_NEAR(panel.y - area.y, (area.height - panel.height) / 2, 0.5);
        if (c.heightCut && panel.height > 0) {  // header and footer stay whole, the body scrolls
            EXPECT_GT(raw->Scroll()->MaxOffset(), 0);
            EXPECT_NEAR(raw->Footer()->bounds.y + raw->Footer()->bounds.height, panel.y + panel.height, 0.5);
        }
    }
}

TEST(ModalLayerTest, DisablesThePageWhileOpenAndGivesFocusBackOnEscape) {
    test::DialogHost host;
    auto* alreadyOff = ui::Add<ui::Label>(host.Root(), std::wstring(L"off"));
    alreadyOff->SetEnabled(false);
    int closed = 0;
    auto layer = std::make_unique<SampleLayer>(50, &closed);
    SampleLayer* raw = layer.get();
    ASSERT_TRUE(ShowModal(host.window.core, std::move(layer)));
    EXPECT_FALSE(host.page->enabled);
    EXPECT_EQ(host.window.core.FocusedWidget(), raw->cancel);

    // Clicks on the scrim and wheel turns reach nothing below; a key other than Escape neither.
    host.ClickOn(host.pageButton);
    host.window.Wheel({5, 300}, -3);
    host.window.Key(ui::keys::Enter + 100);
    EXPECT_EQ(host.pageClicks, 0);
    EXPECT_EQ(closed, 0);

    host.window.Key(ui::keys::Escape);
    host.window.Key(ui::keys::Escape);  // closed already: nothing more
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(host.page->enabled);
    EXPECT_FALSE(alreadyOff->enabled);  // it was off before: it stays off
    EXPECT_EQ(host.window.core.FocusedWidget(), host.pageButton);
    EXPECT_FALSE(raw->visible);
    raw->Close();
    EXPECT_EQ(closed, 1);

    ASSERT_EQ(host.Root()->children.size(), 3u);  // hidden until the posted removal runs
    host.Drain();
    EXPECT_EQ(host.Root()->children.size(), 2u);
    host.ClickOn(host.pageButton);
    EXPECT_EQ(host.pageClicks, 1);
}

// A result callback that opens the next dialog: the first layer, hidden but not yet removed,
// is disabled by the second and skipped when the second closes after it has gone.
TEST(ModalLayerTest, ADialogOpenedFromAResultChainsTheFocusBack) {
    test::DialogHost host;
    int closed = 0;
    class Chained : public SampleLayer {
    public:
        Chained(int* c, std::function<void()> next) : SampleLayer(20, c), next_(std::move(next)) {}
    protected:
        void OnClosed() override {
            SampleLayer::OnClosed();
            if (next_) next_();
        }
    private:
        std::function<void()> next_;
    };
    SampleLayer* second = nullptr;
    auto first = std::make_unique<Chained>(&closed, [&] {
        auto layer = std::make_unique<SampleLayer>(20, &closed);
        second = layer.get();
        EXPECT_TRUE(ShowModal(host.window.core, std::move(layer)));
    });
    ASSERT_TRUE(ShowModal(host.window.core, std::move(first)));
    host.window.Key(ui::keys::Escape);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(host.window.core.FocusedWidget(), second->cancel);
    host.Drain();  // the first layer goes
    EXPECT_EQ(host.Root()->children.size(), 2u);
    host.ClickOn(second->cancel);
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(host.page->enabled);
    EXPECT_EQ(host.window.core.FocusedWidget(), host.pageButton);
    host.Drain();
    EXPECT_EQ(host.Root()->children.size(), 1u);
}

TEST(ModalLayerTest, IsDescendantWalksTheWholeSubtree) {
    ui::VStack top;
    auto* mid = ui::Add<ui::VStack>(&top);
    auto* leaf = ui::Add<ui::Spacer>(mid);
    ui::VStack other;
    EXPECT_TRUE(IsDescendant(&top, &top));
    EXPECT_TRUE(IsDescendant(&top, leaf));
    EXPECT_FALSE(IsDescendant(mid, &top));
    EXPECT_FALSE(IsDescendant(&top, &other));
    EXPECT_FALSE(IsDescendant(nullptr, leaf));
    EXPECT_FALSE(IsDescendant(&top, nullptr));
}

}  // namespace
}  // namespace velmora::pages
