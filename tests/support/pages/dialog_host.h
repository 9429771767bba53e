#pragma once
// What the pages' dialog tests stand on: a window whose root gives every child the whole
// content area (as the shell's root does, so a modal layer covers the page), a page button to
// hold the focus before a dialog opens, the UI-thread queue drained by hand, and English texts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/language_manager.h"
#include "core/ui_dispatcher.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/stack.h"

namespace velmora::test {

class OverlayRoot : public ui::Widget {
public:
    void Arrange() override {
        for (auto& child : children) {
            child->bounds = bounds;
            child->Arrange();
        }
    }
};

class DialogHost {
public:
    explicit DialogHost(ui::SizeF size = {800, 600}) : window(size) {
        EXPECT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        auto root = std::make_unique<OverlayRoot>();
        page = ui::Add<ui::VStack>(root.get());
        pageButton = ui::Add<ui::Button>(page, std::wstring(L"Page action"));
        pageButton->onClick = [this] { ++pageClicks; };
        window.SetRoot(std::move(root));
        window.core.SetFocus(pageButton);
    }
    ~DialogHost() { app::UiDispatcher::Instance().Shutdown(); }
    DialogHost(const DialogHost&) = delete;
    DialogHost& operator=(const DialogHost&) = delete;

    // Runs what was posted to the UI thread (the deferred removal of closed layers, say).
    void Drain() { app::UiDispatcher::Instance().OnWake(); }
    ui::Widget* Root() { return window.core.Root(); }
    void ClickOn(const ui::Widget* w) {
        window.core.Layout();
        window.Click({w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2});
    }

    FixedTextEngine text;
    TestWindow window;
    ui::VStack* page = nullptr;
    ui::Button* pageButton = nullptr;
    int pageClicks = 0;
};

}  // namespace velmora::test
