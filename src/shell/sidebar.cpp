/*
 * Lays out, draws and handles input for the navigation column. Sidebar::Arrange asks an item's
 * Measure for its height at the column's width, stacks the top group downwards and sets the bottom
 * group against the lower edge; Paint then reads those bounds. Measure, Paint and TooltipText
 * share LabelWraps, so the row's height, the drawn text and the tooltip agree on whether a label
 * fits. A click, Enter or Space ends in RequestPage, which only sends the page id out; the
 * selected flag comes back from outside.
 */
#include "shell/sidebar.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/language_manager.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace velmora::shell {
namespace {

using ui::ColorId;
using ui::TextSpec;
using ui::TextStyle;

// The label's room in an item: 16 of inset, 12 before the 20-DIP icon, 12 after it, 8 at the end.
constexpr float kLabelInset = 68;
constexpr float kItemHeight = 40;
constexpr float kItemGap = 2;
// One style for the label whether its page is shown or not: a heavier face for the shown page was
// wider and wrapped a label that fits on one line otherwise. The shown page's item is marked by
// its fill and colour.
constexpr TextStyle kLabelStyle = TextStyle::Body;

TextSpec OneLine(TextStyle style) { return TextSpec{style, 0, 1, false, true}; }

float LabelRoom(float width) { return width - kLabelInset; }

// Whether the label needs more than one line at this item width.
bool LabelWraps(const std::wstring& label, float width) {
    const float room = LabelRoom(width);
    // The unbounded width is compared with the room: in a 208-wide item that is 140, so a label of
    // 150 wraps. No room at all counts as not wrapping, which keeps the callers from measuring
    // against a negative width.
    return room > 0 && ui::MeasureText(label, OneLine(kLabelStyle), ui::kUnbounded).width > room;
}

float OneLineHeight() { return ui::MeasureText(L"", OneLine(kLabelStyle), ui::kUnbounded).height; }

}  // namespace

NavItem::NavItem(std::string pageId, std::string labelKey, ui::IconId icon)
    : pageId(std::move(pageId)), labelKey(std::move(labelKey)), icon(icon) {}

ui::SizeF NavItem::Measure(float availableWidth) {
    const float room = LabelRoom(availableWidth);
    if (availableWidth >= ui::kUnbounded || room <= 0) return {availableWidth, kItemHeight};
    const std::wstring label = app::Tr(labelKey);
    if (!LabelWraps(label, availableWidth)) return {availableWidth, kItemHeight};
    const float wrapped = ui::MeasureText(label, TextSpec{kLabelStyle, 0, 0, true, false}, room).height;
    const float line = OneLineHeight();
    // Room for two lines at most, plus 16 of padding: with a 20-high line, a three-line label
    // gives min(40, 60) + 16 = 56. The lower bound keeps small fonts from making a wrapped row
    // shorter than the others.
    return {availableWidth, std::max(std::ceil(std::min(2 * line, wrapped) + 16), kItemHeight)};
}

void NavItem::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    const ui::RectF inner{bounds.x + 8, bounds.y + 2, std::max(bounds.width - 16, 0.0f),
                          std::max(bounds.height - 4, 0.0f)};
    ui::ColorF content = ui::MixColor(theme.Color(ColorId::TextPrimary), theme.Color(ColorId::Accent),
                                      theme.Dark() ? 0.35f : 0.55f);
    // Dragging off the item with the button held drops the pressed look, matching OnMouseUp, which
    // does not navigate there.
    const bool pressedInside = pressed && hovered;
    if (selected) {
        ctx.FillRect(inner, theme.Color(pressedInside ? ColorId::AccentFillPressed : ColorId::AccentFill), 8);
        content = theme.Color(ColorId::TextOnAccent);
    } else if (pressedInside) {
        ctx.FillRect(inner, theme.Color(ColorId::ControlFillPressed), 8);
    } else if (hover.current > 0) {
        ui::ColorF fill = theme.Color(ColorId::ControlFillHover);
        fill.a *= hover.current;
        ctx.FillRect(inner, fill, 8);
    }
    ctx.Icon(icon, ui::RectF{inner.x + 12, inner.y + (inner.height - 20) / 2, 20, 20}, content);
    const std::wstring label = app::Tr(labelKey);
    TextSpec spec = OneLine(kLabelStyle);
    spec.wrap = LabelWraps(label, bounds.width);
    ctx.Text(label,
             ui::RectF{bounds.x + 52, bounds.y + 2, std::max(LabelRoom(bounds.width), 0.0f),
                       std::max(bounds.height - 4, 0.0f)},
             spec, content);
    ui::PaintFocusRing(ctx, *this, inner, 8);
}

void NavItem::RequestPage() {
    if (IsEnabledInTree()) ui::RequestNavigate(pageId);
}

bool NavItem::OnMouseDown(const ui::MouseEvent& event) { return event.button == ui::MouseButton::Left; }

bool NavItem::OnMouseUp(const ui::MouseEvent& event) {
    if (event.button != ui::MouseButton::Left) return false;
    // Releasing outside the item cancels the click, yet the event still counts as handled.
    if (bounds.Contains(event.pos)) RequestPage();
    return true;
}

void NavItem::OnMouseEnter() { ui::AnimateTo(this, hover, 1); }

void NavItem::OnMouseLeave() { ui::AnimateTo(this, hover, 0); }

bool NavItem::OnKeyDown(const ui::KeyEvent& event) {
    if (event.key == ui::keys::Enter || event.key == ui::keys::Space) {
        RequestPage();
        return true;
    }
    if (event.key != ui::keys::Up && event.key != ui::keys::Down) return false;
    auto* sidebar = dynamic_cast<Sidebar*>(parent);
    ui::WidgetHost* host = Host();
    // From here Up and Down are reported as handled even when the focus cannot move, such as at
    // either end of the list.
    if (sidebar == nullptr || host == nullptr) return true;
    const std::vector<NavItem*> items = sidebar->AllItems();
    const auto at = std::find(items.begin(), items.end(), this);
    if (at == items.end()) return true;
    if (event.key == ui::keys::Up && at != items.begin()) host->SetFocus(*(at - 1));
    // With four top and two bottom items, Down on index 3 goes to index 4, the first of the bottom
    // group; the focus moves without opening the page.
    if (event.key == ui::keys::Down && at + 1 != items.end()) host->SetFocus(*(at + 1));
    return true;
}

std::wstring NavItem::TooltipText() {
    const std::wstring label = app::Tr(labelKey);
    if (!LabelWraps(label, bounds.width)) return {};
    const float wrapped =
        ui::MeasureText(label, TextSpec{kLabelStyle, 0, 0, true, false}, LabelRoom(bounds.width)).height;
    // Only a label that needs more than two lines gets the tooltip. The extra 1 absorbs rounding:
    // with 20-high lines, 40 shows none and 60 does.
    return wrapped > 2 * OneLineHeight() + 1 ? label : std::wstring();
}

bool NavItem::Animate(double nowMs) {
    const bool running = hover.Step(nowMs);
    // Also on the final step, so the tween's end value gets painted.
    Invalidate();
    return running;
}

std::vector<NavItem*> Sidebar::AllItems() const {
    std::vector<NavItem*> all = topItems;
    all.insert(all.end(), bottomItems.begin(), bottomItems.end());
    return all;
}

void Sidebar::Arrange() {
    const float x = bounds.x;
    const float width = bounds.width;
    float cursor = bounds.y + 64;  // a 56-DIP header and 8 DIPs of room
    for (NavItem* item : topItems) {
        const float height = item->Measure(width).height;
        item->bounds = ui::RectF{x, cursor, width, height};
        item->Arrange();
        cursor += height + kItemGap;
    }
    // Besides having nothing to place, an empty group would make the unsigned size() - 1 below
    // wrap round.
    if (bottomItems.empty()) return;
    std::vector<float> heights;
    float total = 0;
    for (NavItem* item : bottomItems) {
        heights.push_back(item->Measure(width).height);
        total += heights.back();
    }
    total += kItemGap * static_cast<float>(bottomItems.size() - 1);
    // The group ends 8 above the lower edge: in a column from 0 to 680, two 40-high items total 82
    // and start at 590. In a short window the second value wins, so the group stays below the top
    // items and may run past the edge instead.
    float top = std::max(bounds.y + bounds.height - 8 - total, cursor + 16);
    for (std::size_t i = 0; i < bottomItems.size(); ++i) {
        bottomItems[i]->bounds = ui::RectF{x, top, width, heights[i]};
        bottomItems[i]->Arrange();
        top += heights[i] + kItemGap;
    }
}

void Sidebar::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    const float x = bounds.x;
    const float y = bounds.y;
    const float w = bounds.width;
    ctx.FillRect(bounds, theme.Color(ColorId::SidebarBackground), 0);
    ctx.Line({x + w - 0.5f, y}, {x + w - 0.5f, y + bounds.height}, theme.Color(ColorId::Divider), 1);
    ctx.Icon(ui::IconId::Drive, ui::RectF{x + 20, y + 12, 24, 24}, theme.Color(ColorId::Accent));
    const float textWidth = std::max(w - 32, 0.0f) - 24;
    ctx.Text(app::Tr("shell.app.title"), ui::RectF{x + 52, y + 6, textWidth, 22}, OneLine(TextStyle::Subtitle),
             theme.Color(ColorId::TextPrimary));
    ctx.Text(app::Tr("shell.app.tagline"), ui::RectF{x + 52, y + 28, textWidth, 18}, OneLine(TextStyle::Caption),
             theme.Color(ColorId::TextSecondary));
    if (!bottomItems.empty()) {
        // Uses bounds that Arrange has set; the 16 it keeps free above the group leaves room for
        // this line.
        const float top = bottomItems.front()->bounds.y;
        ctx.Line({x + 16, top - 8}, {x + w - 16, top - 8}, theme.Color(ColorId::Divider), 1);
    }
}

}  // namespace velmora::shell
