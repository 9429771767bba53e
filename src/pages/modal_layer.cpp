/*
 * Builds a modal dialog's frame and runs it from showing to removal. ShowModal hands the layer to
 * the window's root, remembers the focused widget and disables the enabled siblings; Arrange then
 * centres the panel, whose height follows its content up to the window's limit. Close undoes this
 * in order: siblings first, then visibility and focus, then OnClosed, and finally a posted task
 * that removes the layer, so that the layer outlives the event handler that closed it. The raw
 * pointers to the root, siblings and saved focus are not owned, so Close looks them up in the tree
 * before using them.
 */
#include "pages/modal_layer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/ui_dispatcher.h"
#include "ui/builders.h"
#include "ui/events.h"
#include "ui/render_context.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/stack.h"
#include "ui/window_core.h"

namespace velmora::pages {
namespace {

// Least distance kept between the panel and each window edge, as long as the window is large
// enough to leave room.
constexpr float kScrimMargin = 24;
constexpr float kPanelRadius = 14;

class PanelChrome : public ui::VStack {
public:
    void Paint(ui::RenderContext& ctx) override {
        const ui::Theme& theme = ui::Theme::Get();
        // The order matters: the shadow lies under the surface, and the border goes last so that
        // the fill cannot cover it.
        ui::PaintShadow(ctx, bounds, kPanelRadius, 16);
        ctx.FillRect(bounds, theme.Color(ui::ColorId::Surface), kPanelRadius);
        ctx.StrokeRect(bounds, theme.Color(ui::ColorId::ControlBorder), 1, kPanelRadius);
    }
};

// Only the bottom corners are round, so the panel's border stays visible on three sides.
class FooterChrome : public ui::HStack {
public:
    void Paint(ui::RenderContext& ctx) override {
        const ui::Theme& theme = ui::Theme::Get();
        const ui::ColorF fill = theme.Color(ui::ColorId::WindowBackground);
        const float w = std::max(bounds.width - 2, 0.0f);
        // This fill rounds four corners; the next one squares the upper two again. The inset of 1
        // leaves the panel's border uncovered, and the radius shrinks by the same 1 to follow the
        // border's inner edge.
        ctx.FillRect(ui::RectF{bounds.x + 1, bounds.y, w, std::max(bounds.height, 0.0f) - 1}, fill, kPanelRadius - 1);
        ctx.FillRect(ui::RectF{bounds.x + 1, bounds.y, w, kPanelRadius}, fill, 0);
        ctx.Line(ui::PointF{bounds.x + 1, bounds.y}, ui::PointF{bounds.x + 1 + w, bounds.y},
                 theme.Color(ui::ColorId::Divider), 1);
    }
};

// Halves away from zero, as the panel's place is documented.
float RoundAway(float v) { return std::round(v); }

}  // namespace

// Walks down from `ancestor` and compares addresses, without dereferencing `widget`. Close depends
// on this, because its saved focus may have been destroyed meanwhile.
bool IsDescendant(const ui::Widget* ancestor, const ui::Widget* widget) {
    if (ancestor == nullptr || widget == nullptr) return false;
    if (ancestor == widget) return true;
    for (const auto& child : ancestor->children) {
        if (IsDescendant(child.get(), widget)) return true;
    }
    return false;
}

ModalLayer::ModalLayer() : alive_(std::make_shared<bool>(true)) {
    auto panel = std::make_unique<PanelChrome>();
    panel_ = panel.get();
    AddChild(std::move(panel));

    header_ = ui::Add<ui::VStack>(panel_);
    header_->SetPadding(24, 24, 24, 12);
    header_->SetSpacing(8);

    // The scroll view is the panel's one flexible part, so a panel cut to the window's height
    // shortens the body while header and footer keep their size.
    scroll_ = ui::Add<ui::ScrollView>(panel_, ui::ChildLayout::Flex(1));
    body_ = scroll_->SetContent<ui::VStack>();
    body_->SetPadding(24, 0, 24, 24);
    body_->SetSpacing(12);

    auto footer = std::make_unique<FooterChrome>();
    footer_ = footer.get();
    panel_->AddChild(std::move(footer));
    footer_->SetPadding(24, 16, 24, 16);
    footer_->SetSpacing(8);
}

ModalLayer::~ModalLayer() {
    *alive_ = false;
    alive_.reset();
    disabledSiblings_.clear();
}

void ModalLayer::Arrange() {
    const float w = bounds.width;
    const float h = bounds.height;
    const float panelWidth = std::min(std::max(w - 2 * kScrimMargin, 0.0f), maxPanelWidth);
    // The height depends on the width through wrapping, so the width is settled first. In a 1000
    // by 700 window with the default maximum, the panel is 560 wide at x offset 220; a measured
    // height of 401 gives a y offset of 149.5, rounded to 150, and a height above 652 is cut to
    // 652.
    const ui::SizeF measured = panel_->Measure(panelWidth);
    const float panelHeight = std::min(measured.height, std::max(h - 2 * kScrimMargin, 0.0f));
    panel_->bounds = ui::RectF{RoundAway((w - panelWidth) * 0.5f + bounds.x),
                               RoundAway((h - panelHeight) * 0.5f + bounds.y), panelWidth, panelHeight};
    panel_->Arrange();
}

void ModalLayer::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ui::ColorId::Scrim), 0);
}

bool ModalLayer::OnKeyDown(const ui::KeyEvent& event) {
    if (!closed_ && event.key == ui::keys::Escape) Close();
    return true;
}

void ModalLayer::Close() {
    if (closed_) return;
    // Set before any callback runs, so a nested Close returns at once and the layer no longer
    // counts as focusable.
    closed_ = true;
    if (root_ != nullptr) {
        for (ui::Widget* sibling : disabledSiblings_) {
            // A sibling may have been removed while the dialog was open, so its address is looked
            // up among the root's present children before it is dereferenced.
            const bool stillChild = std::any_of(root_->children.begin(), root_->children.end(),
                                                [&](const auto& c) { return c.get() == sibling; });
            if (stillChild && !sibling->enabled) {
                sibling->SetEnabled(true);
                sibling->Invalidate();
            }
        }
    }
    disabledSiblings_.clear();
    if (visible) {
        SetVisible(false);
        RequestLayout();
    }
    if (ui::WidgetHost* host = Host()) {
        ui::Widget* focused = host->FocusedWidget();
        if (focused != nullptr && IsDescendant(this, focused)) {
            // Focus moves only if it is still inside this layer; a saved widget that has left the
            // tree is replaced by no focus.
            host->SetFocus(IsDescendant(root_, savedFocus_) ? savedFocus_ : nullptr);
        }
        host->Invalidate();
    }
    OnClosed();
    if (parent != nullptr) {
        // The task holds a weak flag because the layer may be destroyed before it runs; the flag
        // is tested before `owner` or `self` is touched.
        std::weak_ptr<bool> weak = alive_;
        ui::Widget* owner = parent;
        ModalLayer* self = this;
        app::PostToUiThread([weak, owner, self] {
            const std::shared_ptr<bool> flag = weak.lock();
            if (!flag || !*flag) return;
            // The layer goes with its unique_ptr at the end of this statement.
            owner->RemoveChild(self);
        });
    }
}

bool ShowModal(ui::WidgetHost& host, std::unique_ptr<ModalLayer> layer) {
    auto* window = dynamic_cast<ui::WindowCore*>(&host);
    ui::Widget* root = window != nullptr ? window->Root() : nullptr;
    if (root == nullptr || layer == nullptr) return false;
    ui::Widget* focused = host.FocusedWidget();
    ModalLayer* raw = layer.get();
    root->AddChild(std::move(layer));
    raw->root_ = root;
    raw->savedFocus_ = focused;
    for (const auto& child : root->children) {
        ui::Widget* sibling = child.get();
        // Siblings that are already disabled are not recorded, otherwise Close would enable
        // something this dialog never disabled. An open dialog underneath is a sibling too, and
        // gets its input back when this one closes.
        if (sibling == raw || !sibling->IsEnabledInTree()) continue;
        sibling->SetEnabled(false);
        host.Invalidate();
        raw->disabledSiblings_.push_back(sibling);
    }
    raw->bounds = root->bounds;
    raw->Arrange();
    ui::Widget* initial = raw->InitialFocus();
    host.SetFocus(initial != nullptr ? initial : raw);
    host.RequestLayout();
    host.Invalidate();
    return true;
}

DialogIcon::DialogIcon(ui::IconId icon, float size, ui::ColorId color) : icon_(icon), size_(size), color_(color) {}

ui::SizeF DialogIcon::Measure(float /*availableWidth*/) { return ui::SizeF{size_, size_}; }

void DialogIcon::Paint(ui::RenderContext& ctx) {
    if (icon_ == ui::IconId::None) return;
    ctx.Icon(icon_, ui::RectF{bounds.x, bounds.y, size_, size_}, ui::Theme::Get().Color(color_));
}

void DialogIcon::Set(ui::IconId icon, ui::ColorId color) {
    // The size never changes here, so a repaint is enough and no layout is requested.
    if (icon == icon_ && color == color_) return;
    icon_ = icon;
    color_ = color;
    Invalidate();
}

ui::HStack* AddDialogTitle(ui::Widget* parent, ui::UiText title, ui::IconId icon, ui::ColorId iconColor) {
    auto* row = ui::Add<ui::HStack>(parent);
    if (row == nullptr) return nullptr;
    row->SetSpacing(12);
    row->crossAlign = ui::CrossAlign::Start;
    if (icon != ui::IconId::None) ui::Add<DialogIcon>(row, icon, 24.0f, iconColor);
    auto* label = ui::Add<ui::Label>(row, std::move(title), ui::TextStyle::Title, ui::ColorId::TextPrimary,
                                     ui::ChildLayout::Flex(1).With(ui::CrossAlign::Start));
    label->SetWrap();
    return row;
}

}  // namespace velmora::pages
