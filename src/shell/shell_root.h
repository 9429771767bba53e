#pragma once
// The main window's root widget: the sidebar on the left and the visible page on the right, and
// the switch between pages. Pages are children of the root; only the current one is visible.
// UI thread only.
#include <functional>
#include <string_view>
#include <vector>

#include "shell/page_entry.h"
#include "shell/sidebar.h"
#include "shell/vel_page.h"
#include "ui/widget.h"

namespace velmora::shell {

class ShellRoot : public ui::Widget {
public:
    // Makes the sidebar, the first child.
    ShellRoot();

    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;
    void OnLanguageChanged() override;

    // The page becomes a hidden child and gets its navigation item; an entry without a page is
    // dropped.
    void AddPage(PageEntry&& entry);
    // Shows the page with this id (byte for byte), else the home page; nothing when the page is
    // already shown or there is no home page either.
    void Navigate(std::string_view pageId);
    [[nodiscard]] pages::VelPage* FindPage(std::string_view pageId) const;

    Sidebar* sidebar = nullptr;
    std::vector<pages::VelPage*> pages;  // registry order; owned as children
    pages::VelPage* current = nullptr;
    // Runs after a language change has reached every child (the window re-translates its title).
    std::function<void()> onLanguageChanged;
};

}  // namespace velmora::shell
