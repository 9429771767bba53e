#pragma once
// Status widgets: a tinted strip with an icon, a bold title, a message, an optional action and
// close button; a thin progress bar that shows a fraction or slides while the amount is unknown;
// and a circular progress ring with a main and a secondary text, optionally clickable.
#include <cstdint>
#include <functional>

#include "ui/animation.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace velmora::ui {

class Button;
class IconButton;

enum class InfoKind : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };
[[nodiscard]] ColorId InfoKindColor(InfoKind kind);
[[nodiscard]] IconId InfoKindIcon(InfoKind kind);

class InfoBar : public Widget {
public:
    InfoBar(InfoKind kind, UiText title, UiText message);

    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    void Paint(RenderContext& ctx) override;

    void SetKind(InfoKind value);
    void SetTitle(UiText value);
    void SetMessage(UiText value);
    // The Secondary action button, made on the first call and relabelled after.
    Button* SetAction(UiText label, std::function<void()> onClick);
    // Adds the close button, which hides the bar and then calls onClose.
    void SetClosable();
    [[nodiscard]] InfoKind Kind() const { return kind_; }
    [[nodiscard]] const UiText& Title() const { return title_; }
    [[nodiscard]] const UiText& Message() const { return message_; }
    [[nodiscard]] Button* Action() const { return action_; }
    [[nodiscard]] IconButton* CloseButton() const { return close_; }

    std::function<void()> onClose;

private:
    [[nodiscard]] float TextColumnWidth(float width) const;
    // Title and message heights in the column; 0 for an empty one.
    [[nodiscard]] std::pair<float, float> TextHeights(float column) const;

    InfoKind kind_;
    UiText title_;
    UiText message_;
    Button* action_ = nullptr;
    IconButton* close_ = nullptr;
};

enum class ProgressTone : std::uint8_t { Normal = 0, Warning = 1, Error = 2 };

class ProgressBar : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    bool Animate(double nowMs) override;

    // Clamped to 0..1; leaves the indeterminate state.
    void SetValue(float value);
    [[nodiscard]] float Value() const { return value_; }
    [[nodiscard]] bool Animating() const { return animating_; }

    bool indeterminate = false;  // the owner sets it and invalidates
    ProgressTone tone = ProgressTone::Normal;

private:
    float value_ = 0;
    bool animating_ = false;
    double animStart_ = 0;
    double lastTick_ = 0;
};

class ProgressRing : public Widget {
public:
    // A thickness of 0 or less becomes max(diameter / 12, 3).
    explicit ProgressRing(float diameter, float thickness = 0);

    SizeF Measure(float availableWidth) override;
    bool IsFocusable() override { return Clickable() && IsEnabledInTree(); }
    void Paint(RenderContext& ctx) override;
    Widget* HitTest(PointF point) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    CursorKind Cursor() override { return Clickable() ? CursorKind::Hand : CursorKind::None; }
    bool Animate(double nowMs) override;

    void SetValue(float value);
    void SetText(UiText value);
    void SetSubText(UiText value);
    [[nodiscard]] bool Clickable() const { return static_cast<bool>(onClick); }
    [[nodiscard]] float Value() const { return value_; }
    [[nodiscard]] bool Animating() const { return animating_; }

    std::function<void()> onClick;
    float diameter;
    float thickness;
    bool indeterminate = false;  // the owner sets these two and invalidates
    bool filled = false;
    Tween hover = MakeTween(120, 0);

private:
    [[nodiscard]] bool InsideCircle(PointF point) const;

    float value_ = 0;
    bool animating_ = false;
    UiText text_;
    UiText subText_;
    double animStart_ = 0;
    double lastTick_ = 0;
};

// The widget and all its ancestors are visible.
[[nodiscard]] bool VisibleInTree(const Widget& widget);

}  // namespace velmora::ui
