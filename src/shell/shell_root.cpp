/*
 * Owns the sidebar and the pages as child widgets and keeps raw pointers to them in sidebar, pages
 * and current. AddPage fills those lists, Navigate moves the visible flag and the item marks from
 * one page to another, and Arrange later gives bounds to whatever is visible. Pages have to be
 * added before the first Navigate, which otherwise finds no target and returns.
 */
#include "shell/shell_root.h"

#include <algorithm>
#include <memory>

#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::shell {

ShellRoot::ShellRoot() { sidebar = static_cast<Sidebar*>(AddChild(std::make_unique<Sidebar>())); }

void ShellRoot::AddPage(PageEntry&& entry) {
    if (!entry.page) return;
    // The item is made before the page is moved into the child list below, because it still reads
    // the id through entry.page.
    auto item = std::make_unique<NavItem>(entry.page->Id(), std::move(entry.labelKey), entry.icon);
    NavItem* raw = static_cast<NavItem*>(sidebar->AddChild(std::move(item)));
    (entry.bottom ? sidebar->bottomItems : sidebar->topItems).push_back(raw);
    auto* page = static_cast<pages::VelPage*>(AddChild(std::move(entry.page)));
    if (page->visible) {
        page->visible = false;
        RequestLayout();
    }
    pages.push_back(page);
}

pages::VelPage* ShellRoot::FindPage(std::string_view pageId) const {
    for (pages::VelPage* page : pages) {
        if (page->Id() == pageId) return page;
    }
    return nullptr;
}

void ShellRoot::Navigate(std::string_view pageId) {
    pages::VelPage* target = FindPage(pageId);
    if (target == nullptr) target = FindPage("home");
    if (target == nullptr || target == current) return;
    if (current != nullptr) {
        if (current->visible) {
            current->visible = false;
            RequestLayout();
        }
        current->OnHide();
    }
    current = target;
    if (!current->visible) {
        current->visible = true;
        RequestLayout();
    }
    // Taken from the page found, not from the argument: an unknown id that fell back to home marks
    // home's item.
    const std::string id = current->Id();
    for (NavItem* item : sidebar->AllItems()) {
        const bool selected = item->pageId == id;
        if (item->selected != selected) {
            item->selected = selected;
            Invalidate();
        }
    }
    RequestLayout();
    // Last, so that the page finds current, its visible flag and the item marks already agreeing;
    // its layout has only been requested.
    current->OnShow();
}

void ShellRoot::Arrange() {
    sidebar->bounds = ui::RectF{bounds.x, bounds.y, kSidebarWidth, bounds.height};
    sidebar->Arrange();
    const ui::RectF pageArea{bounds.x + kSidebarWidth, bounds.y, std::max(bounds.width - kSidebarWidth, 0.0f),
                             bounds.height};
    for (const auto& child : children) {
        Widget* widget = child.get();
        if (widget == sidebar || !widget->visible) continue;
        const bool isPage = std::find(pages.begin(), pages.end(), widget) != pages.end();
        // A child that is neither sidebar nor page covers the whole root, sidebar included.
        widget->bounds = isPage ? pageArea : bounds;
        widget->Arrange();
    }
}

void ShellRoot::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ui::ColorId::PageBackground), 0);
}

void ShellRoot::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    if (onLanguageChanged) onLanguageChanged();
}

}  // namespace velmora::shell
