/*
 * Turns clicks and key presses into Activate calls and draws the controls from the theme. The
 * shared base handles input and hover: entering or leaving starts a tween, each tick steps it and
 * repaints, and Paint blends colours by its current value. A control that holds a state changes it
 * first and runs its callback last. Measure and Paint rely on the same text specs and spacing, so
 * a change of size in one has to be matched in the other.
 */
#include "ui/widgets/button.h"

#include <algorithm>

#include "ui/theme.h"
#include "ui/builders.h"

namespace velmora::ui {

namespace {

constexpr float kButtonHeight = 32;
constexpr float kPadding = 12;
constexpr float kIconSide = 16;
constexpr float kIconGap = 8;
constexpr float kChevronGap = 6;
constexpr TextSpec kButtonSpec{TextStyle::Body, 0, 1, false, true};
constexpr TextSpec kCheckSpec{TextStyle::Body, 0, 1, true, true};
constexpr TextSpec kToggleSpec{TextStyle::Body, 0, 1, false, true};
constexpr float kBoxSide = 20;
constexpr float kTrackWidth = 40;
constexpr float kTrackHeight = 20;

const ColorF kWhiteText{1, 1, 1, 1};
const ColorF kDarkText = ColorFromRgb(0x1A1A1A);

RectF Inflate(const RectF& r, float by) { return RectF{r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// The ring lies 3 DIPs outside the rectangle, so callers pass a radius 3 larger than the corner it
// surrounds: 11 around a button's 8, 13 around the toggle track's 10.
void PaintRing(RenderContext& ctx, const Widget& w, const RectF& rect, float radius) {
    if (!w.focused || !KeyboardCuesVisible()) return;
    ctx.StrokeRect(Inflate(rect, 3), Theme::Get().Color(ColorId::FocusRing), 2, radius);
}

ColorF WithAlpha(ColorF c, float alpha) {
    c.a = alpha;
    return c;
}

}  // namespace

// White is taken at a contrast of 4.5 or more even where the dark text would score higher. Below
// that the higher ratio decides and a tie goes to white: a fill that gives white 3.0 and the dark
// text 5.8 gets the dark text.
ColorF TextColorOn(const ColorF& fill) {
    const float white = ContrastRatio(kWhiteText, fill);
    return white >= 4.5f || white >= ContrastRatio(kDarkText, fill) ? kWhiteText : kDarkText;
}

// Answering true stops the bubbling here; a disabled control or another mouse button lets the
// press go on to the parent.
bool ButtonBase::OnMouseDown(const MouseEvent& event) {
    return IsEnabledInTree() && event.button == MouseButton::Left;
}

bool ButtonBase::OnMouseUp(const MouseEvent& event) {
    if (event.button != MouseButton::Left) return false;
    // A left release on a disabled control is still consumed, so no ancestor acts on it.
    if (!IsEnabledInTree()) return true;
    // Dragging off the control before releasing cancels the click, though the release is consumed
    // all the same.
    if (bounds.Contains(event.pos)) Activate();  // may destroy this control: touch nothing after it
    return true;
}

bool ButtonBase::OnKeyDown(const KeyEvent& event) {
    // With Ctrl or Alt held the key is left to the ancestors, so shortcuts built on Enter or Space
    // can still reach them.
    if (!IsEnabledInTree() || event.ctrl || event.alt) return false;
    if (event.key != keys::Enter && event.key != keys::Space) return false;
    Activate();
    return true;
}

void ButtonBase::OnMouseEnter() { AnimateTo(this, hover, 1); }

void ButtonBase::OnMouseLeave() { AnimateTo(this, hover, 0); }

std::wstring ButtonBase::TooltipText() { return tooltip.Resolve(); }

// Repaints on the tick that ends the tween too, so the final value reaches the screen; the false
// answer then ends the ticks.
bool ButtonBase::Animate(double nowMs) {
    const bool running = hover.Step(nowMs);
    Invalidate();
    return running;
}

Button::Button(UiText label, ButtonStyle style, IconId icon) : style(style), icon(icon), label_(std::move(label)) {}

void Button::SetText(UiText value) {
    // An equal label returns early and so costs no layout pass.
    if (value == label_) return;
    label_ = std::move(value);
    RequestLayout();
}

SizeF Button::Measure(float /*availableWidth*/) {
    const std::wstring text = label_.Resolve();
    const float textWidth = text.empty() ? 0.0f : MeasureText(text, kButtonSpec, kUnbounded).width;
    float content = textWidth;
    if (icon != IconId::None) content += kIconSide + (text.empty() ? 0.0f : kIconGap);
    // The gap is added only when an icon or text stands before the chevron; Paint applies the same
    // rule.
    if (dropDown) content += kDropChevronSide + (content > 0 ? kChevronGap : 0.0f);
    // Without text the side padding is 8 and the width at least 32: an icon alone gives 16 + 16 =
    // 32, an icon with a chevron 16 + 6 + 12 + 16 = 50. With text the padding is 12 a side, so a
    // 60 wide text with an icon gives 24 + 84 = 108.
    const float width = text.empty() ? std::max(32.0f, content + 16) : 2 * kPadding + content;
    return SizeF{std::max(width, minWidth), kButtonHeight};
}

void Button::Activate() {
    // Activate is public and can be called without the input handlers, so the enabled test is made
    // here as well.
    if (!IsEnabledInTree() || !onClick) return;
    auto click = onClick;
    click();
}

void Button::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const float h = hover.current;
    // The pressed look needs the pointer over the button, just as a click needs the release to
    // fall inside it.
    const bool down = pressed && hovered;
    const bool enabled = IsEnabledInTree();
    auto lerp = [&](ColorId a, ColorId b) { return MixColor(theme.Color(a), theme.Color(b), h); };
    ColorF fill;
    ColorF text;
    bool border = false;
    switch (style) {
        case ButtonStyle::Primary:
            fill = down ? theme.Color(ColorId::AccentFillPressed) : lerp(ColorId::AccentFill, ColorId::AccentFillHover);
            text = theme.Color(ColorId::TextOnAccent);
            if (down) text.a *= 0.8f;
            break;
        case ButtonStyle::Subtle:
            // The hover amount is used as the alpha, so a subtle button at rest has no visible
            // fill.
            fill = down ? theme.Color(ColorId::ControlFillPressed) : WithAlpha(theme.Color(ColorId::ControlFillHover), h);
            text = theme.Color(down ? ColorId::TextSecondary : ColorId::TextPrimary);
            break;
        case ButtonStyle::Danger:
            fill = down ? MixColor(theme.Color(ColorId::Danger), theme.Color(ColorId::WindowBackground), 0.25f)
                        : lerp(ColorId::Danger, ColorId::DangerHover);
            // Chosen from the blended fill rather than the base colour, because hovering or
            // pressing can change which text reads better.
            text = TextColorOn(fill);
            break;
        case ButtonStyle::Secondary:
        default:
            fill = down ? theme.Color(ColorId::ControlFillPressed) : lerp(ColorId::ControlFill, ColorId::ControlFillHover);
            text = theme.Color(down ? ColorId::TextSecondary : ColorId::TextPrimary);
            border = true;
            break;
    }
    // Comes after the switch because it overrides the colours of every style; a subtle button
    // stays without a fill even when disabled.
    if (!enabled) {
        text = theme.Color(ColorId::TextDisabled);
        fill = style == ButtonStyle::Subtle ? WithAlpha(fill, 0) : theme.Color(ColorId::ControlFillDisabled);
    }
    ctx.FillRect(bounds, fill, 8);
    if (border) ctx.StrokeRect(bounds, theme.Color(ColorId::ControlBorder), 1, 8);

    const std::wstring label = label_.Resolve();
    const bool hasText = !label.empty();
    const float textWidth = hasText ? MeasureText(label, kButtonSpec, kUnbounded).width : 0.0f;
    const bool hasIcon = icon != IconId::None;
    const float iconPart = hasIcon ? kIconSide + (hasText ? kIconGap : 0.0f) : 0.0f;
    const float chevronPart = dropDown ? kDropChevronSide + (hasText || hasIcon ? kChevronGap : 0.0f) : 0.0f;
    const float content = textWidth + iconPart + chevronPart;
    // A button without text may use its full width, as only text brings the 12 DIP padding. At
    // width 100 with an 80 wide text and a chevron, content is 98 and room 76, so the content
    // starts at 12, the chevron at 76, and the text gets 59 DIPs.
    const float room = std::max(bounds.width - (hasText ? 2 * kPadding : 0.0f), 0.0f);
    const float clamped = std::min(content, room);
    float left = bounds.x + (bounds.width - clamped) / 2;
    // When the button is narrower than its content the text gives way (it ellipsizes), never the
    // chevron: it stays at the end of the content so the menu cue is always seen.
    const float chevronLeft = left + clamped - kDropChevronSide;
    if (hasIcon) {
        ctx.Icon(icon, RectF{left, bounds.y + (bounds.height - kIconSide) / 2, kIconSide, kIconSide}, text);
        left += iconPart;
    }
    if (hasText) {
        // The extra DIP leaves slack over the measured width: with a chevron and enough room, the
        // rectangle is exactly one DIP wider than the text.
        const float right = (dropDown ? chevronLeft - kChevronGap : bounds.Right() - kPadding) + 1;
        ctx.Text(label, RectF{left, bounds.y, std::max(right - left, 0.0f), bounds.height}, kButtonSpec, text);
    }
    if (dropDown) PaintDropChevron(ctx, chevronLeft, bounds, text);
    PaintRing(ctx, *this, bounds, 11);
}

IconButton::IconButton(IconId icon, UiText tooltipText, float size) : icon(icon), size(size) {
    tooltip = std::move(tooltipText);
}

SizeF IconButton::Measure(float /*availableWidth*/) { return SizeF{size, size}; }

void IconButton::Activate() {
    if (!IsEnabledInTree() || !onClick) return;
    auto click = onClick;
    click();
}

void IconButton::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    // Later assignments win: pressed covers active, active covers hover, and a disabled button
    // loses its fill whatever the others chose.
    ColorF fill = WithAlpha(theme.Color(ColorId::ControlFillHover), hover.current);
    if (active) fill = theme.Color(ColorId::SelectedBackground);
    if (pressed) fill = theme.Color(ColorId::ControlFillPressed);
    if (!enabled) fill.a = 0;
    ctx.FillRect(bounds, fill, 8);
    // Keeps at least 4 DIPs free on each side: a 32 button shows the full 16 icon, a 20 one
    // shrinks it to 12.
    const float side = std::min(std::min(bounds.width, bounds.height) - 8, kIconSide);
    const ColorId glyph = !enabled ? ColorId::TextDisabled : (active ? ColorId::Accent : ColorId::TextPrimary);
    ctx.Icon(icon, RectF{bounds.x + (bounds.width - side) / 2, bounds.y + (bounds.height - side) / 2, side, side},
             theme.Color(glyph));
    PaintRing(ctx, *this, bounds, 11);
}

CheckBox::CheckBox(UiText label, CheckState state) : label(std::move(label)), state_(state) {}

void CheckBox::SetState(CheckState value) {
    if (value == state_) return;
    state_ = value;
    Invalidate();
}

SizeF CheckBox::Measure(float availableWidth) {
    const std::wstring text = label.Resolve();
    if (text.empty()) return SizeF{kBoxSide, kBoxSide};
    // The 28 is the 20 DIP box plus a gap of 8, which Paint uses as the text's left offset. An
    // available width of 200 leaves 172 for the text, and a width below 28 is held at zero.
    const SizeF m = MeasureText(text, kCheckSpec, std::max(availableWidth - 28, 0.0f));
    return SizeF{m.width + 28, std::max(m.height + 8, 32.0f)};
}

void CheckBox::Activate() {
    state_ = state_ == CheckState::Checked ? CheckState::Unchecked : CheckState::Checked;
    // The new state is stored and the repaint requested before the callback, since the control may
    // no longer exist after it.
    Invalidate();
    if (!onChange) return;
    auto change = onChange;
    change(state_);
}

void CheckBox::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    const std::wstring text = label.Resolve();
    // The cap of 6 keeps the box near the top of a tall label: a height of 32 gives 6, and a
    // height of 60 still gives 6 instead of 20. Without text the box is simply centred.
    const float offset = text.empty() ? (bounds.height - kBoxSide) / 2 : std::min(6.0f, (bounds.height - kBoxSide) / 2);
    const RectF box{bounds.x, bounds.y + offset, kBoxSide, kBoxSide};
    PaintCheckBox(ctx, box, state_, enabled, hover.current, pressed);
    if (!text.empty()) {
        ctx.Text(text, RectF{bounds.x + 28, bounds.y, std::max(bounds.width - 28, 0.0f), bounds.height}, kCheckSpec,
                 theme.Color(enabled ? ColorId::TextPrimary : ColorId::TextDisabled));
    }
    // The ring surrounds the label too when there is one, as the whole control is clickable.
    PaintFocusRing(ctx, *this, text.empty() ? box : bounds, 6);
}

// The knob tween starts at the side matching the state, so a toggle created on does not slide when
// first shown.
Toggle::Toggle(UiText label, bool on) : label(std::move(label)), knob(MakeTween(160, on ? 1.0f : 0.0f)), on_(on) {}

void Toggle::SetOn(bool value) {
    if (value == on_) return;
    on_ = value;
    AnimateTo(this, knob, on_ ? 1.0f : 0.0f);
}

SizeF Toggle::Measure(float /*availableWidth*/) {
    const std::wstring text = label.Resolve();
    if (text.empty()) return SizeF{kTrackWidth, kTrackHeight};
    // The 52 is the 40 DIP track plus a gap of 12, the same offset at which Paint starts the
    // label.
    return SizeF{MeasureText(text, kToggleSpec, kUnbounded).width + 52, 32};
}

void Toggle::Activate() {
    on_ = !on_;
    // The slide is started before the callback, which may destroy the toggle.
    AnimateTo(this, knob, on_ ? 1.0f : 0.0f);
    if (!onChange) return;
    auto change = onChange;
    change(on_);
}

bool Toggle::Animate(double nowMs) {
    // Both tweens are stepped before the results are combined; joining the calls with || would
    // skip the hover step for as long as the knob runs.
    const bool knobRuns = knob.Step(nowMs);
    const bool hoverRuns = hover.Step(nowMs);
    Invalidate();
    return knobRuns || hoverRuns;
}

void Toggle::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    const float k = knob.current;
    const float h = hover.current;
    const RectF track{bounds.x, bounds.y + (bounds.height - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
    ColorF off = MixColor(theme.Color(ColorId::ControlFill), theme.Color(ColorId::ControlFillHover), h);
    ColorF on = MixColor(theme.Color(ColorId::AccentFill), theme.Color(ColorId::AccentFillHover), h);
    if (!enabled) {
        on = theme.Color(ColorId::TextDisabled);
        off = theme.Color(ColorId::ControlFillDisabled);
    }
    ctx.FillRect(track, MixColor(off, on, k), 10);
    // The outline fades as the knob moves to the on side: at k = 0.25 its alpha is 0.75, and at 1
    // it is not drawn.
    if (k < 1) {
        ColorF outline = theme.Color(enabled ? ColorId::ControlBorderStrong : ColorId::TextDisabled);
        outline.a = 1 - k;
        ctx.StrokeRect(track, outline, 1, 10);
    }
    // The off side makes the knob one DIP smaller: at rest it has a radius of 5 when off, 5.5
    // halfway and 6 when on; pressed, it goes from 6 to 7.
    float radius = pressed ? 7.0f : (h > 0.5f ? 6.5f : 6.0f);
    radius -= 1 - k;
    const ColorF knobColor = enabled ? MixColor(theme.Color(ColorId::TextSecondary), theme.Color(ColorId::TextOnAccent), k)
                                     : MixColor(theme.Color(ColorId::TextDisabled), theme.Color(ColorId::ControlFillDisabled), k);
    // The centre travels from 10 to 30 along the 40 wide track, so it stops 10 DIPs from either
    // end; halfway it is at 20.
    ctx.FillEllipse(PointF{track.x + 10 + 20 * k, track.y + 10}, radius, radius, knobColor);
    const std::wstring text = label.Resolve();
    if (!text.empty()) {
        ctx.Text(text, RectF{bounds.x + 52, bounds.y, std::max(bounds.width - 52, 0.0f), bounds.height}, kToggleSpec,
                 theme.Color(enabled ? ColorId::TextPrimary : ColorId::TextDisabled));
    }
    PaintRing(ctx, *this, track, 13);
}

}  // namespace velmora::ui
