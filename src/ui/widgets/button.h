#pragma once
// The push-button-like controls: a text button in four styles, a square icon button, a
// tri-state check box and an on/off toggle. Each acts through Activate, on a click released
// over it or on Enter or Space; callbacks run only for the user's action, never for a setter,
// and on a copy, so a callback may replace itself or destroy its control.
#include <cstdint>
#include <functional>
#include <string>

#include "ui/animation.h"
#include "ui/icons.h"
#include "ui/render_context.h"
#include "ui/text.h"
#include "ui/widget.h"

namespace velmora::ui {

class ButtonBase : public Widget {
public:
    bool IsFocusable() override { return IsEnabledInTree(); }
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    std::wstring TooltipText() override;
    bool Animate(double nowMs) override;
    // The control's action: click, check or toggle.
    virtual void Activate() = 0;

    Tween hover = MakeTween(120, 0);
    UiText tooltip;
};

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Subtle = 2, Danger = 3 };

class Button : public ButtonBase {
public:
    explicit Button(UiText label, ButtonStyle style = ButtonStyle::Secondary, IconId icon = IconId::None);

    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    void Activate() override;

    void SetText(UiText value);
    [[nodiscard]] const UiText& Label() const { return label_; }

    std::function<void()> onClick;
    ButtonStyle style;
    IconId icon;
    float minWidth = 0;  // the owner requests a layout after setting it
    // Draws a chevron after the text to say the button opens a menu or list; the owner requests
    // a layout after setting it.
    bool dropDown = false;

private:
    UiText label_;
};

class IconButton : public ButtonBase {
public:
    IconButton(IconId icon, UiText tooltipText, float size = 32);

    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    void Activate() override;

    std::function<void()> onClick;
    IconId icon;
    float size;
    bool active = false;  // the pressed-on look; the owner invalidates after setting it
};

class CheckBox : public ButtonBase {
public:
    explicit CheckBox(UiText label, CheckState state = CheckState::Unchecked);

    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    // A checked box becomes unchecked; an unchecked or partly checked one becomes checked.
    void Activate() override;

    // Without onChange; invalidates on a change.
    void SetState(CheckState value);
    [[nodiscard]] CheckState State() const { return state_; }

    std::function<void(CheckState)> onChange;
    UiText label;

private:
    CheckState state_;
};

class Toggle : public ButtonBase {
public:
    explicit Toggle(UiText label, bool on = false);

    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    void Activate() override;
    bool Animate(double nowMs) override;

    // Without onChange; the knob slides to the new side.
    void SetOn(bool value);
    [[nodiscard]] bool On() const { return on_; }

    std::function<void(bool)> onChange;
    UiText label;
    Tween knob;

private:
    bool on_;
};

// White, or #1A1A1A when white reads worse on the fill (danger buttons, filled rings, blocks).
[[nodiscard]] ColorF TextColorOn(const ColorF& fill);

}  // namespace velmora::ui
