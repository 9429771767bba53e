/*
 * Implements a coloured notice bar, a thin progress bar and a progress ring. The notice bar
 * measures its text in the column its buttons leave free, and painting repeats the same
 * calculation, so text and height agree. The two progress widgets start their endless animation
 * from Paint, remember in animating_ that it runs, and clear that flag in Animate when they are
 * hidden or no longer indeterminate, so a later paint can start it again.
 */
#include "ui/widgets/info_bar.h"

#include <numbers>
#include <algorithm>
#include <array>
#include <cmath>

#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/widgets/button.h"

namespace velmora::ui {

namespace {

// Both specs serve measuring and drawing alike; a difference between the two would make the text
// miss the height reserved for it.
constexpr TextSpec kTitleSpec{TextStyle::BodyStrong, 0, 0, true, true};
constexpr TextSpec kMessageSpec{TextStyle::Body, 0, 0, true, true};

bool IsEmpty(const UiText& text) { return text.key.empty() && text.literal.empty(); }

// 4p^3 up to the middle, then 1 - (2 - 2p)^3 / 2.
double EaseInOut(double p) { return p < 0.5 ? 4 * p * p * p : 1 - std::pow(2 - 2 * p, 3) / 2; }

}  // namespace

// A hidden ancestor hides the widget as well. Animate uses this to stop asking for frames while
// nothing would be seen.
bool VisibleInTree(const Widget& widget) {
    for (const Widget* w = &widget; w != nullptr; w = w->parent) {
        if (!w->visible) return false;
    }
    return true;
}

// A kind without a case of its own falls back to the information colour, as it does to the
// information icon below.
ColorId InfoKindColor(InfoKind kind) {
    switch (kind) {
        case InfoKind::Success: return ColorId::Success;
        case InfoKind::Warning: return ColorId::Warning;
        case InfoKind::Error: return ColorId::Danger;
        default: return ColorId::Info;
    }
}

IconId InfoKindIcon(InfoKind kind) {
    switch (kind) {
        case InfoKind::Success: return IconId::CheckCircle;
        case InfoKind::Warning: return IconId::WarningTriangle;
        case InfoKind::Error: return IconId::ErrorCircle;
        default: return IconId::InfoCircle;
    }
}

InfoBar::InfoBar(InfoKind kind, UiText title, UiText message)
    : kind_(kind), title_(std::move(title)), message_(std::move(message)) {}

// The 56 units are 44 before the text, for the icon and its margins, and 12 after it. A close
// button takes 32 + 4: a bar 400 wide with only that leaves 400 - 56 - 36 = 308. The floor of 40
// keeps the column usable in a very narrow bar.
float InfoBar::TextColumnWidth(float width) const {
    float reserved = action_ != nullptr ? action_->Measure(kUnbounded).width + 12 : 0.0f;
    if (close_ != nullptr) reserved += 36;
    return std::max(width - 56 - reserved, 40.0f);
}

// A height of 0 stands for a missing text; callers test for it to skip the drawing and the gap.
std::pair<float, float> InfoBar::TextHeights(float column) const {
    const float title = IsEmpty(title_) ? 0.0f : MeasureText(title_.Resolve(), kTitleSpec, column).height;
    const float message = IsEmpty(message_) ? 0.0f : MeasureText(message_.Resolve(), kMessageSpec, column).height;
    return {title, message};
}

SizeF InfoBar::Measure(float availableWidth) {
    const float width = availableWidth >= 1e29f ? 600.0f : availableWidth;
    const auto [title, message] = TextHeights(TextColumnWidth(width));
    // The gap of 2 counts only between two texts. A title of 20 and a message of 18 make 40, and
    // 64 with the padding; anything shorter than 48 is raised to that.
    const float text = title + message + (title > 0 && message > 0 ? 2.0f : 0.0f);
    return SizeF{width, std::max(text + 24, 48.0f)};
}

// Places buttons from the right edge inwards: in a bar ending at 400 the close button spans 360 to
// 392 and the action ends at 356. Both stay at the top however tall the text grows.
void InfoBar::Arrange() {
    float right = bounds.Right() - 8;
    const float top = bounds.y + 8;
    if (close_ != nullptr) {
        close_->bounds = RectF{right - 32, top, 32, 32};
        close_->Arrange();
        right -= 36;
    }
    if (action_ != nullptr) {
        const float width = action_->Measure(kUnbounded).width;
        action_->bounds = RectF{right - width, top, width, 32};
        action_->Arrange();
    }
}

void InfoBar::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const ColorF accent = theme.Color(InfoKindColor(kind_));
    ctx.FillRect(bounds, MixColor(theme.Color(ColorId::Surface), accent, theme.Dark() ? 0.16f : 0.10f), 8);
    ctx.StrokeRect(bounds, MixColor(theme.Color(ColorId::ControlBorder), accent, 0.35f), 1, 8);
    ctx.Icon(InfoKindIcon(kind_), RectF{bounds.x + 12, bounds.y + 14, 20, 20}, accent);
    const float column = TextColumnWidth(bounds.width);
    const auto [title, message] = TextHeights(column);
    // Short text is centred in the minimum height of 48, so a lone title 18 high starts 15 down;
    // taller text starts at the padding of 12.
    float top = title + message + 24 <= 48 ? bounds.y + (48 - (title + message)) / 2 : bounds.y + 12;
    const float left = bounds.x + 44;
    if (title > 0) {
        ctx.Text(title_.Resolve(), RectF{left, top, column, title}, kTitleSpec, theme.Color(ColorId::TextPrimary));
        top += title + 2;
    }
    if (message > 0) {
        ctx.Text(message_.Resolve(), RectF{left, top, column, message}, kMessageSpec, theme.Color(ColorId::TextSecondary));
    }
}

// Colour and icon do not affect the size, so a repaint is enough, while new texts need a layout.
void InfoBar::SetKind(InfoKind value) {
    kind_ = value;
    Invalidate();
}

void InfoBar::SetTitle(UiText value) {
    title_ = std::move(value);
    RequestLayout();
}

void InfoBar::SetMessage(UiText value) {
    message_ = std::move(value);
    RequestLayout();
}

// A second call reuses the button and replaces its label and handler, so the pointer returned
// earlier remains the current one. The layout is renewed because the button's width narrows the
// text column.
Button* InfoBar::SetAction(UiText label, std::function<void()> onClick) {
    if (action_ == nullptr) {
        action_ = Add<Button>(this, std::move(label), ButtonStyle::Secondary, IconId::None);
    } else {
        action_->SetText(std::move(label));
    }
    action_->onClick = std::move(onClick);
    RequestLayout();
    return action_;
}

void InfoBar::SetClosable() {
    if (close_ == nullptr) {
        close_ = Add<IconButton>(this, IconId::Close, UiText("common.close"), 32.0f);
        close_->onClick = [this] {
            // Hidden first, so the handler finds the bar already closed. It runs from a copy,
            // which stays intact if the handler assigns a new onClose.
            SetVisible(false);
            if (!onClose) return;
            auto closed = onClose;
            closed();
        };
    }
    RequestLayout();
}

SizeF ProgressBar::Measure(float availableWidth) {
    return SizeF{availableWidth >= 1e29f ? 200.0f : availableWidth, 4};
}

void ProgressBar::SetValue(float value) {
    // NaN is caught separately because clamp would pass it through.
    const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    // The same value still counts as a change while the bar is indeterminate, since setting one
    // ends that state.
    if (clamped == value_ && !indeterminate) return;
    value_ = clamped;
    indeterminate = false;
    Invalidate();
}

void ProgressBar::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const RectF& b = bounds;
    const float thickness = std::min(b.height, 4.0f);
    const float top = b.y + (b.height - thickness) / 2;
    ColorId slot = ColorId::Accent;
    if (tone == ProgressTone::Warning) slot = ColorId::Warning;
    if (tone == ProgressTone::Error) slot = ColorId::Danger;
    // Tested last, so a disabled bar is grey whatever its tone.
    if (!IsEnabledInTree()) slot = ColorId::TextDisabled;
    const ColorF color = theme.Color(slot);
    ctx.FillRect(RectF{b.x, top + (thickness - 1) / 2, b.width, 1}, theme.Color(ColorId::ControlBorderStrong), 0);
    if (!indeterminate) {
        // The fill is at least as long as it is thick, to keep its rounded ends: 0.5 percent of a
        // bar 200 wide would be 1 unit and is drawn as 4.
        if (value_ > 0) ctx.FillRect(RectF{b.x, top, std::max(value_ * b.width, thickness), thickness}, color, thickness / 2);
        return;
    }
    // Frames are asked for only from a window: a bar painted outside one (or before it was
    // attached) would otherwise count as animating and never ask again once it is shown.
    if (!animating_) {
        if (WidgetHost* host = Host()) {
            animating_ = true;
            lastTick_ = NowMs();
            // Starts 640 of 1600 ms into the cycle, where the eased phase is 4 * 0.4^3 = 0.256 and
            // the segment has just come into view at the left. From phase 0 the bar would first
            // look empty.
            animStart_ = lastTick_ - 640;
            host->StartAnimation(this);
        }
    }
    const double phase = std::clamp(std::fmod(lastTick_ - animStart_, 1600.0) / 1600.0, 0.0, 1.0);
    const float segment = 0.35f * b.width;
    // Runs from one segment length before the bar to its right end, so the segment slides in and
    // out completely; the clip cuts off what lies outside.
    const float left = b.x - segment + (segment + b.width) * static_cast<float>(EaseInOut(phase));
    ctx.PushClip(RectF{b.x, top, b.width, thickness});
    ctx.FillRect(RectF{left, top, segment, thickness}, color, thickness / 2);
    ctx.PopClip();
}

bool ProgressBar::Animate(double nowMs) {
    lastTick_ = nowMs;
    if (indeterminate && VisibleInTree(*this)) {
        Invalidate();
        return true;
    }
    // Lets Paint start a new animation when the bar is indeterminate and drawn again.
    animating_ = false;
    return false;
}

// In the initialisers the names mean the parameters. A thickness of 0 or less selects a twelfth of
// the diameter, but at least 3: 120 gives 10, and 24 gives 3.
ProgressRing::ProgressRing(float diameter, float thickness)
    : diameter(diameter), thickness(thickness > 0 ? thickness : std::max(diameter / 12, 3.0f)) {}

SizeF ProgressRing::Measure(float /*availableWidth*/) { return SizeF{diameter, diameter}; }

// Compares squares, which spares the root. The corners of the square bounds lie outside, so
// HitTest does not claim them.
bool ProgressRing::InsideCircle(PointF point) const {
    const float radius = std::min(bounds.width, bounds.height) / 2;
    const float dx = point.x - (bounds.x + bounds.width / 2);
    const float dy = point.y - (bounds.y + bounds.height / 2);
    return dx * dx + dy * dy <= radius * radius;
}

Widget* ProgressRing::HitTest(PointF point) { return visible && InsideCircle(point) ? this : nullptr; }

void ProgressRing::SetValue(float value) {
    indeterminate = false;
    value_ = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    Invalidate();
}

void ProgressRing::SetText(UiText value) {
    text_ = std::move(value);
    Invalidate();
}

void ProgressRing::SetSubText(UiText value) {
    subText_ = std::move(value);
    Invalidate();
}

bool ProgressRing::OnMouseDown(const MouseEvent& event) {
    return Clickable() && IsEnabledInTree() && event.button == MouseButton::Left;
}

bool ProgressRing::OnMouseUp(const MouseEvent& event) {
    // The click happens on release and only inside the circle; a release elsewhere is still taken,
    // without a click. Enabled is tested again because it may have changed since the press.
    if (!Clickable() || event.button != MouseButton::Left) return false;
    if (InsideCircle(event.pos) && IsEnabledInTree()) {
        auto click = onClick;
        click();
    }
    return true;
}

// A disabled ring also takes Enter and Space, but runs nothing.
bool ProgressRing::OnKeyDown(const KeyEvent& event) {
    if (!Clickable() || (event.key != keys::Enter && event.key != keys::Space)) return false;
    if (IsEnabledInTree()) {
        auto click = onClick;
        click();
    }
    return true;
}

void ProgressRing::OnMouseEnter() { AnimateTo(this, hover, 1); }

void ProgressRing::OnMouseLeave() { AnimateTo(this, hover, 0); }

// One callback drives both the hover fade and the spinning, and goes on until both are done.
// animating_ stands for the spinning alone, so it can be cleared while a fade still runs.
bool ProgressRing::Animate(double nowMs) {
    lastTick_ = nowMs;
    const bool hovering = hover.Step(nowMs);
    const bool spinning = indeterminate && !filled && VisibleInTree(*this);
    if (!spinning) animating_ = false;
    Invalidate();
    return hovering || spinning;
}

void ProgressRing::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    const float h = Clickable() ? hover.current : 0.0f;
    const PointF centre{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    const float m = std::min(bounds.width, bounds.height);
    const float radius = m / 2;
    if (filled) {
        ColorF fill = MixColor(theme.Color(ColorId::AccentFill), theme.Color(ColorId::AccentFillHover), h);
        if (pressed && hovered) fill = theme.Color(ColorId::AccentFillPressed);
        // The disabled colour is set last and so overrides hover and pressed.
        if (!enabled) fill = theme.Color(ColorId::ControlFillDisabled);
        ColorF halo = fill;
        halo.a = 0.18f + 0.08f * h;
        ctx.FillEllipse(centre, radius, radius, halo);
        const float inner = radius - 1.5f * thickness;
        ctx.FillEllipse(centre, inner, inner, fill);
    } else {
        // Half the thickness is taken off so that a stroke centred on this radius ends at the
        // bounds: a ring of 120 with thickness 10 uses 55.
        const float arc = radius - thickness / 2;
        if (Clickable() && h > 0) {
            ColorF wash = theme.Color(ColorId::ControlFillHover);
            wash.a = h;
            ctx.FillEllipse(centre, arc, arc, wash);
        }
        ctx.StrokeEllipse(centre, arc, arc, theme.Color(ColorId::Divider), thickness);
        const ColorF color = theme.Color(enabled ? ColorId::Accent : ColorId::TextDisabled);
        if (indeterminate) {
            if (!animating_) {
                if (WidgetHost* host = Host()) {
                    animating_ = true;
                    animStart_ = lastTick_ = NowMs();
                    host->StartAnimation(this);
                }
            }
            const double d = lastTick_ - animStart_;
            // The arc grows from 40 to 240 degrees and back in 2600 ms while its start goes round
            // once in 1300 ms, so the motion repeats after two turns.
            const double sweep = 40 + 200 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * std::fmod(d, 2600.0) / 2600.0));
            const double start = 360 * std::fmod(d, 1300.0) / 1300.0;
            ctx.Arc(centre, arc, static_cast<float>(start), static_cast<float>(sweep), color, thickness);
        } else if (value_ > 0) {
            ctx.Arc(centre, arc, 0, 360 * value_, color, thickness);
        }
    }

    TextStyle mainStyle = TextStyle::Caption;
    TextStyle subStyle = TextStyle::Caption;
    if (m >= 120) {
        mainStyle = TextStyle::Title;
        subStyle = TextStyle::Body;
    } else if (m >= 64) {
        mainStyle = TextStyle::Subtitle;
    }
    ColorF mainColor = theme.Color(ColorId::TextPrimary);
    ColorF subColor = theme.Color(ColorId::TextSecondary);
    if (filled) {
        mainColor = TextColorOn(theme.Color(ColorId::AccentFill));
        subColor = mainColor;
        subColor.a = 0.85f;
    }
    if (!enabled) mainColor = subColor = theme.Color(ColorId::TextDisabled);
    const std::wstring mainText = text_.Resolve();
    const std::wstring subText = subText_.Resolve();
    const float boxWidth = 0.72f * m;
    // A word that does not fit the ring at its size (a longer translation, say) is set smaller
    // before it would be cut.
    static constexpr std::array<TextStyle, 4> kSmaller = {TextStyle::Title, TextStyle::Subtitle, TextStyle::BodyStrong,
                                                          TextStyle::Caption};
    // Steps down the list from the style chosen by size: in a ring of 120 a word wider than 86.4
    // as Title is tried as Subtitle, then as BodyStrong. Caption is the last resort and is not
    // measured.
    for (std::size_t i = 0; i + 1 < kSmaller.size() && !mainText.empty(); ++i) {
        if (kSmaller[i] != mainStyle) continue;
        if (MeasureText(mainText, TextSpec{mainStyle, 1, 1, false, true}, kUnbounded).width <= boxWidth) break;
        mainStyle = kSmaller[i + 1];
    }
    const TextSpec mainSpec{mainStyle, 1, 1, false, true};
    const TextSpec subSpec{subStyle, 1, 1, false, true};
    const float mainHeight = mainText.empty() ? 0.0f : MeasureText(mainText, mainSpec, kUnbounded).height;
    const float subHeight = subText.empty() ? 0.0f : MeasureText(subText, subSpec, kUnbounded).height;
    const float left = centre.x - boxWidth / 2;
    // Both lines are centred as one block; an empty one has height 0, so the other sits in the
    // middle alone.
    const float top = centre.y - (mainHeight + subHeight) / 2;
    if (!mainText.empty()) ctx.Text(mainText, RectF{left, top, boxWidth, mainHeight}, mainSpec, mainColor);
    if (!subText.empty()) ctx.Text(subText, RectF{left, top + mainHeight, boxWidth, subHeight}, subSpec, subColor);

    if (Clickable() && focused && KeyboardCuesVisible()) {
        // A square 3 units larger on each side, with half its side as corner radius, comes out as
        // a circle around the ring.
        ctx.StrokeRect(RectF{centre.x - radius - 3, centre.y - radius - 3, m + 6, m + 6},
                       theme.Color(ColorId::FocusRing), 2, radius > 0 ? radius + 3 : 0.0f);
    }
}

}  // namespace velmora::ui
