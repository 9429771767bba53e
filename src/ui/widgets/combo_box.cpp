/*
 * Shows the selected item in a closed box and opens a popup list of all items next to it. Open
 * copies the resolved texts into rows, fits the popup into the window and passes it to list_ with
 * a callback into Choose. The arrow keys go through Choose too, which is where onChange runs; the
 * setters change the selection without it. The selection is either a valid index or -1, and Paint
 * relies on that when it indexes the items.
 */
#include "ui/widgets/combo_box.h"

#include <algorithm>

#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/list_popup.h"
#include "ui/builders.h"
#include "ui/window_core.h"

namespace velmora::ui {

namespace {

constexpr TextSpec kBoxSpec{TextStyle::Body, 0, 1, false, true};
constexpr float kListMaxHeight = 328;
constexpr float kGap = 4;

// The sign is tested before the cast, since a negative index would become a huge unsigned number.
// With 3 items, 2 stays 2, while 3 and -5 both give -1.
int ValidIndex(int index, std::size_t count) {
    return index >= 0 && static_cast<std::size_t>(index) < count ? index : -1;
}

}  // namespace

ComboBox::ComboBox(std::vector<UiText> items, int selected)
    : items_(std::move(items)), selected_(ValidIndex(selected, items_.size())) {}

// The list's callbacks capture this box, so the list is closed before the box goes away.
ComboBox::~ComboBox() { CloseList(); }

bool ComboBox::IsOpen() const { return list_.IsOpen(); }

ListPopup* ComboBox::OpenList() const { return list_.List(); }

void ComboBox::CloseList() {
    if (list_.Close()) Invalidate();
}

void ComboBox::SetItems(std::vector<UiText> items) {
    // The open popup holds rows made from the old items, and a pick from it would be an index into
    // the wrong list.
    CloseList();
    items_ = std::move(items);
    // The index is kept, not the item: with index 2 selected, a new list of three selects its last
    // entry, and a list of two clears the selection.
    if (selected_ >= static_cast<int>(items_.size())) selected_ = -1;
    RequestLayout();
}

void ComboBox::SetSelected(int index) {
    selected_ = ValidIndex(index, items_.size());
    Invalidate();
}

void ComboBox::SetPlaceholder(UiText text) {
    placeholder_ = std::move(text);
    RequestLayout();
}

void ComboBox::SetMinWidth(float width) {
    minWidth_ = width;
    RequestLayout();
}

void ComboBox::Choose(int index) {
    // Closing comes first, so picking the row already selected still closes the list, and nothing
    // is left to close after a callback that may destroy the box.
    CloseList();
    if (index == selected_) return;
    selected_ = index;
    Invalidate();
    if (!onChange) return;
    auto change = onChange;  // the callee may replace the callback or destroy the box
    change(index);
}

void ComboBox::Open() {
    WindowCore* window = WindowOf(*this);
    if (window == nullptr || IsOpen() || items_.empty() || !IsEnabledInTree()) return;
    std::vector<ListPopupItem> rows;
    rows.reserve(items_.size());
    for (const UiText& item : items_) rows.push_back(ListPopupItem{item.Resolve(), true, false, false});
    auto popup = std::make_unique<ListPopup>(std::move(rows), selected_);

    const SizeF preferred = popup->PreferredSize();
    const float width = std::max(preferred.width, bounds.width);
    const float wanted = std::min(kListMaxHeight, preferred.height);
    const float clientHeight = window->ClientSize().height;
    const float below = std::max(clientHeight - kCaptionHeight, 0.0f) + kCaptionHeight - 8 - (bounds.Bottom() + kGap);
    const float above = bounds.y - kGap - (kCaptionHeight + 8);
    float top = 0;
    float height = 0;
    // Opens upwards only when the list does not fit below and there is more room above. In a
    // client 600 high, a box from 500 to 532 has 600 - 8 - 536 = 56 below; a list of 200 with at
    // least that much room above gets its top at 296.
    if (wanted > below && above > below) {
        height = std::min(above, wanted);
        top = bounds.y - kGap - height;
    } else {
        top = bounds.Bottom() + kGap;
        // When hardly any room is left below, the list still gets 40 DIPs, or less if it needs
        // less.
        height = std::min(std::max(below, 40.0f), wanted);
    }
    popup->bounds = RectF{bounds.x, top, width, height};
    popup->Arrange();

    list_.Show(*window, std::move(popup), [this](int row) { Choose(row); }, [this] { Invalidate(); });
    // The box's fill depends on IsOpen, so it must be redrawn once the list is shown.
    Invalidate();
}

SizeF ComboBox::Measure(float /*availableWidth*/) {
    // Measuring the placeholder and every item keeps the width the same whichever is selected. A
    // widest text of 100 gives 144, of which Paint leaves 104 for the text and starts the chevron
    // at 120.
    float widest = MeasureText(placeholder_.Resolve(), kBoxSpec, kUnbounded).width;
    for (const UiText& item : items_) widest = std::max(widest, MeasureText(item.Resolve(), kBoxSpec, kUnbounded).width);
    return SizeF{std::max(widest + 44, minWidth_), 32};
}

void ComboBox::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    ColorF fill = MixColor(theme.Color(ColorId::ControlFill), theme.Color(ColorId::ControlFillHover), hover.current);
    if ((pressed && hovered) || IsOpen()) fill = theme.Color(ColorId::ControlFillPressed);
    if (!enabled) fill = theme.Color(ColorId::ControlFillDisabled);
    ctx.FillRect(bounds, fill, 8);
    ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 8);
    const RectF textRect{bounds.x + 12, bounds.y, std::max(bounds.width - 40, 0.0f), bounds.height};
    if (selected_ >= 0) {
        ctx.Text(items_[static_cast<std::size_t>(selected_)].Resolve(), textRect, kBoxSpec,
                 theme.Color(enabled ? ColorId::TextPrimary : ColorId::TextDisabled));
    } else {
        ctx.Text(placeholder_.Resolve(), textRect, kBoxSpec, theme.Color(enabled ? ColorId::TextSecondary : ColorId::TextDisabled));
    }
    PaintDropChevron(ctx, bounds.Right() - 24, bounds, theme.Color(enabled ? ColorId::TextSecondary : ColorId::TextDisabled));
    PaintFocusRing(ctx, *this, bounds, 8);
}

bool ComboBox::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    Open();
    return true;
}

bool ComboBox::OnKeyDown(const KeyEvent& event) {
    if (!IsEnabledInTree()) return false;
    const int count = static_cast<int>(items_.size());
    switch (event.key) {
        case keys::Enter:
        case keys::Space:
        case keys::F4: Open(); return true;
        case keys::Up:
            // With nothing selected, Up gives max(-2, 0) and Down min(0, count - 1), so both pick
            // the first row. At either end the index stays the same and Choose reports no change.
            if (count > 0) Choose(std::max(selected_ - 1, 0));
            return true;
        case keys::Down:
            if (count > 0) Choose(std::min(selected_ + 1, count - 1));
            return true;
        default: return false;
    }
}

void ComboBox::OnMouseEnter() { AnimateTo(this, hover, 1); }

void ComboBox::OnMouseLeave() { AnimateTo(this, hover, 0); }

bool ComboBox::Animate(double nowMs) {
    const bool running = hover.Step(nowMs);
    Invalidate();
    return running;
}

}  // namespace velmora::ui
