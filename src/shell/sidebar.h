#pragma once
// The fixed column on the left of the main window: the program's logo, name and tagline, then one
// navigation item per page, the work pages at the top and settings and about in a group at the
// lower edge. An item asks the shell for its page through the navigate hook; Up and Down move the
// keyboard focus along the items. UI thread only.
#include <string>
#include <vector>

#include "ui/animation.h"
#include "ui/icons.h"
#include "ui/widget.h"

namespace velmora::shell {

inline constexpr float kSidebarWidth = 208;

class NavItem : public ui::Widget {
public:
    NavItem(std::string pageId, std::string labelKey, ui::IconId icon);

    ui::SizeF Measure(float availableWidth) override;
    bool IsFocusable() override { return IsEnabledInTree(); }
    void Paint(ui::RenderContext& ctx) override;
    bool OnMouseDown(const ui::MouseEvent& event) override;
    bool OnMouseUp(const ui::MouseEvent& event) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool OnKeyDown(const ui::KeyEvent& event) override;
    ui::CursorKind Cursor() override { return ui::CursorKind::Hand; }
    std::wstring TooltipText() override;
    bool Animate(double nowMs) override;

    std::string pageId;
    std::string labelKey;
    ui::IconId icon;
    bool selected = false;  // written by the shell root for the current page
    ui::Tween hover = ui::MakeTween(120, 0);

private:
    void RequestPage();
};

class Sidebar : public ui::Widget {
public:
    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;

    // Both groups, top first: the order of Up and Down.
    [[nodiscard]] std::vector<NavItem*> AllItems() const;

    std::vector<NavItem*> topItems;
    std::vector<NavItem*> bottomItems;
};

}  // namespace velmora::shell
