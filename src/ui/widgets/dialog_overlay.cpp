/*
 * Builds a modal panel from a DialogSpec, centres it over a scrim and turns a button press or key
 * into one result. The constructor stacks a flexible scrolling body above a footer of equally
 * flexing buttons, and Arrange later fits that panel to the overlay's bounds. Button clicks,
 * Escape and Enter all go through Answer, which lets only the first one report.
 * RegisterOverlayWidgets installs the factories that create these dialogs and the context menus.
 */
#include "ui/widgets/dialog_overlay.h"

#include <algorithm>
#include <cmath>

#include "core/language_manager.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {

namespace {

constexpr float kDialogMargin = 24;
constexpr float kMaxPanelWidth = 548;
constexpr float kMinPanelWidth = 440;

class DialogPanel : public VStack {
public:
    void Paint(RenderContext& ctx) override {
        const Theme& theme = Theme::Get();
        PaintShadow(ctx, bounds, 14, 16);
        ctx.FillRect(bounds, theme.Color(ColorId::Surface), 14);
        ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 14);
    }
};

class DialogFooter : public HStack {
public:
    void Paint(RenderContext& ctx) override {
        const Theme& theme = Theme::Get();
        const RectF& b = bounds;
        const float inner = std::max(b.width - 2, 0.0f);
        // The inset of 1 leaves the panel's border visible, and radius 13 follows the inside of
        // its 14 corner.
        ctx.FillRect(RectF{b.x + 1, b.y, inner, std::max(b.height, 0.0f) - 1}, theme.Color(ColorId::WindowBackground), 13);
        // A square strip covers the rounded top corners, so only the bottom ones stay round.
        ctx.FillRect(RectF{b.x + 1, b.y, inner, 14}, theme.Color(ColorId::WindowBackground), 0);
        ctx.Line(PointF{b.x + 1, b.y}, PointF{b.x + 1 + inner, b.y}, theme.Color(ColorId::Divider), 1);
    }
};

}  // namespace

DialogOverlay::DialogOverlay(const DialogSpec& spec, std::function<void(const DialogResult&)> onResult)
    : onResult_(std::move(onResult)) {
    panel_ = Add<DialogPanel>(this);
    body_ = Add<ScrollView>(panel_, ChildLayout::Flex(1));
    VStack* text = body_->SetContent<VStack>();
    text->SetPadding(kDialogMargin);
    text->spacing = 12;
    if (!spec.title.empty()) Add<Label>(text, spec.title, TextStyle::Title)->SetWrap();
    if (!spec.message.empty()) Add<Label>(text, spec.message, TextStyle::Body)->SetWrap();
    if (!spec.checkLabel.empty()) checkBox_ = Add<CheckBox>(text, spec.checkLabel, CheckState::Unchecked);

    footer_ = Add<DialogFooter>(panel_);
    footer_->SetPadding(kDialogMargin);
    footer_->spacing = 8;
    std::vector<std::wstring> texts = spec.buttons;
    // At least one button must exist: the clamp below needs n - 1 to be no less than 0.
    if (texts.empty()) texts.push_back(app::Tr("common.ok"));
    const int n = static_cast<int>(texts.size());
    defaultIndex_ = std::clamp(spec.defaultButton, 0, n - 1);
    // An invalid default goes to the nearest button, an invalid cancel to the last. With three
    // buttons, default 7 and cancel -1 both become 2.
    cancelIndex_ = spec.cancelButton >= 0 && spec.cancelButton < n ? spec.cancelButton : n - 1;
    for (int i = 0; i < n; ++i) {
        ButtonStyle style = ButtonStyle::Secondary;
        // The danger button keeps its style even when it is also the default.
        if (i == spec.dangerButton) {
            style = ButtonStyle::Danger;
        } else if (i == defaultIndex_) {
            style = spec.dangerDefault ? ButtonStyle::Danger : ButtonStyle::Primary;
        }
        Button* button = Add<Button>(footer_, texts[static_cast<std::size_t>(i)], style, IconId::None, ChildLayout::Flex(1));
        button->onClick = [this, i] { Answer(i); };
        buttons_.push_back(button);
    }
}

Widget* DialogOverlay::DefaultFocus() {
    return defaultIndex_ >= 0 && defaultIndex_ < static_cast<int>(buttons_.size())
               ? buttons_[static_cast<std::size_t>(defaultIndex_)]
               : nullptr;
}

void DialogOverlay::Answer(int index) {
    if (answered_) return;
    // Set before the callback runs, so a call made from inside it returns at once.
    answered_ = true;
    // The check box is read now, while it surely exists; a dialog without one reports false.
    const DialogResult result{index, checkBox_ != nullptr && checkBox_->State() == CheckState::Checked};
    auto answer = std::move(onResult_);  // the dialog may be closed and deleted by the answer
    onResult_ = nullptr;
    if (answer) answer(result);
}

bool DialogOverlay::OnKeyDown(const KeyEvent& event) {
    // The callback may delete the dialog, so after Answer this method reads only the event and no
    // member.
    if (event.key == keys::Escape) Answer(cancelIndex_);
    if (event.key == keys::Enter) Answer(defaultIndex_);
    return true;
}

void DialogOverlay::Arrange() {
    const float width = bounds.width;
    const float height = bounds.height;
    const float available = std::clamp(width - 2 * kDialogMargin, 0.0f, kMaxPanelWidth);
    // The panel is 440 to 548 wide when there is room: in a window 1000 wide, a wish of 300
    // becomes 440. In one 400 wide only 352 is available, and that wins over the minimum.
    const float panelWidth = std::min(available, std::max(kMinPanelWidth, panel_->Measure(available).width));
    // Measured again at the final width, because wrapped text changes height with width.
    const float panelHeight = std::min(panel_->Measure(panelWidth).height, std::max(height - 2 * kDialogMargin, 0.0f));
    panel_->bounds = RectF{std::round(bounds.x + (width - panelWidth) / 2), std::round(bounds.y + (height - panelHeight) / 2),
                           panelWidth, panelHeight};
    panel_->Arrange();
}

void DialogOverlay::Paint(RenderContext& ctx) { ctx.FillRect(bounds, Theme::Get().Color(ColorId::Scrim), 0); }

void RegisterOverlayWidgets() {
    SetDialogFactory([](const DialogSpec& spec, std::function<void(const DialogResult&)> onResult) {
        return std::make_unique<DialogOverlay>(spec, std::move(onResult));
    });
    SetMenuPopupFactory([](const std::vector<MenuRow>& rows) {
        std::vector<ListPopupItem> items;
        items.reserve(rows.size());
        // The last flag marks heading rows, as in FilterBar's menu; context menus have none.
        for (const MenuRow& row : rows) items.push_back(ListPopupItem{row.text, row.enabled, row.separator, false});
        return std::make_unique<ListPopup>(std::move(items), -1);
    });
}

}  // namespace velmora::ui
