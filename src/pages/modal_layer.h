#pragma once
// The pages' own modal dialogs: a layer added as the last child of the window's root that dims
// everything below it, centres a panel (header, scrolling body, footer of buttons), disables the
// root's other children while it is open and gives the keyboard focus back when it closes. A
// dialog derives from ModalLayer, fills the three parts and delivers its result from OnClosed,
// which runs exactly once. UI thread only.
#include <memory>
#include <vector>

#include "ui/icons.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace velmora::ui {
class HStack;
class ScrollView;
class VStack;
}  // namespace velmora::ui

namespace velmora::pages {

class ModalLayer : public ui::Widget {
public:
    ModalLayer();
    ~ModalLayer() override;

    void Arrange() override;
    bool IsFocusable() override { return !closed_; }
    void Paint(ui::RenderContext& ctx) override;
    bool ClipsChildren() override { return false; }
    bool OnMouseDown(const ui::MouseEvent& /*event*/) override { return true; }
    bool OnMouseUp(const ui::MouseEvent& /*event*/) override { return true; }
    bool OnWheel(ui::PointF /*position*/, float /*notches*/) override { return true; }
    // Escape closes like Cancel; no key reaches the page below.
    bool OnKeyDown(const ui::KeyEvent& event) override;

    // What gets the focus when the layer is shown; null: the layer itself.
    virtual ui::Widget* InitialFocus() { return nullptr; }
    // Re-enables what it disabled, hides, hands the focus back, calls OnClosed and has the layer
    // removed later. Idempotent.
    void Close();
    [[nodiscard]] bool Closed() const { return closed_; }

    [[nodiscard]] ui::VStack* Panel() const { return panel_; }
    [[nodiscard]] ui::VStack* Header() const { return header_; }
    [[nodiscard]] ui::ScrollView* Scroll() const { return scroll_; }
    [[nodiscard]] ui::VStack* Body() const { return body_; }
    [[nodiscard]] ui::HStack* Footer() const { return footer_; }

    float maxPanelWidth = 560;

protected:
    // The dialog's result goes out here, once.
    virtual void OnClosed() {}

private:
    friend bool ShowModal(ui::WidgetHost& host, std::unique_ptr<ModalLayer> layer);

    ui::VStack* panel_ = nullptr;
    ui::VStack* header_ = nullptr;
    ui::ScrollView* scroll_ = nullptr;
    ui::VStack* body_ = nullptr;
    ui::HStack* footer_ = nullptr;
    bool closed_ = false;
    ui::Widget* root_ = nullptr;
    ui::Widget* savedFocus_ = nullptr;
    std::vector<ui::Widget*> disabledSiblings_;
    std::shared_ptr<bool> alive_;
};

// Shows the layer over the window of `host`. False, with the layer destroyed at once and
// OnClosed not called, when the host is no toolkit window, the window has no root, or the layer
// is null.
bool ShowModal(ui::WidgetHost& host, std::unique_ptr<ModalLayer> layer);

// True when `widget` is `ancestor` or lies below it; false when either is null.
[[nodiscard]] bool IsDescendant(const ui::Widget* ancestor, const ui::Widget* widget);

// A glyph of the icon set at a fixed square size in a theme colour.
class DialogIcon : public ui::Widget {
public:
    DialogIcon(ui::IconId icon, float size, ui::ColorId color);

    ui::SizeF Measure(float availableWidth) override;
    void Paint(ui::RenderContext& ctx) override;
    // Invalidates on a change.
    void Set(ui::IconId icon, ui::ColorId color);
    [[nodiscard]] ui::IconId Icon() const { return icon_; }
    [[nodiscard]] ui::ColorId Color() const { return color_; }

private:
    ui::IconId icon_;
    float size_;
    ui::ColorId color_;
};

// The title row at the top of a dialog's header: an optional 24-DIP icon and the title in the
// title style, wrapping.
ui::HStack* AddDialogTitle(ui::Widget* parent, ui::UiText title, ui::IconId icon, ui::ColorId iconColor);

}  // namespace velmora::pages
