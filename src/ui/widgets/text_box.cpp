/*
 * Keeps a field's string in text_ and shows it in one of two ways: painted by the box, or through
 * a native edit laid over the text area. OnFocusChanged makes the edit when there is none, fills
 * it from text_ and calls SyncWindow, which decides whether it shows, where, and with what clip;
 * each Arrange comes back to SyncWindow. What the user types there returns through
 * OnNativeTextChanged, which filters, stores and reports it. While editShown_ is false, Paint
 * draws the text and OnKeyDown and OnChar change text_ directly.
 */
#include "ui/widgets/text_box.h"

#include <algorithm>
#include <cmath>

#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui {

namespace {

constexpr TextSpec kBodySpec{TextStyle::Body, 0, 1, false, true};

// A function-local static is built on first use, so a backend may install its factory during
// static initialisation. It starts empty, which CreateEdit tests for.
NativeEditFactory& Factory() {
    static NativeEditFactory factory;
    return factory;
}

// Halves round away from zero: 11 DIPs at scale 1.5 are 16.5 and become 17 pixels.
int Px(float dips, float scale) { return static_cast<int>(std::lround(dips * scale)); }

bool IsWordGap(wchar_t ch) { return ch == L' '; }

}  // namespace

void SetNativeEditFactory(NativeEditFactory factory) { Factory() = std::move(factory); }

TextBox::TextBox(UiText placeholder, std::wstring text)
    : text_(FilterText(text, false)), placeholder_(std::move(placeholder)) {}

TextBox::~TextBox() {
    // The control gives the focus back to the window before it goes; reset() empties edit_
    // before deleting, so a focus message arriving meanwhile finds no control here.
    edit_.reset();
}

// "a\r\nb" gives "a b": the \r adds a space, and the \n then finds one at the end of out. Ordinary
// spaces are kept as typed. Filtering a filtered string changes nothing, so writing the result
// back to the control settles at once.
std::wstring TextBox::FilterText(std::wstring_view input, bool digitsOnly) {
    std::wstring out;
    out.reserve(input.size());
    for (wchar_t ch : input) {
        if (ch == L'\t' || ch == L'\n' || ch == L'\r') {
            if (!digitsOnly && !out.empty() && out.back() != L' ') out.push_back(L' ');
            continue;
        }
        // Tabs and line breaks are below 32 too, so this test has to follow the branch that turns
        // them into spaces.
        if (ch < 32) continue;
        // An input method in full-width mode types these for the digits.
        if (digitsOnly && ch >= 0xFF10 && ch <= 0xFF19) ch = static_cast<wchar_t>(L'0' + (ch - 0xFF10));
        // Tested after the folding above, so a full-width five has already become '5' and passes.
        if (digitsOnly && (ch < L'0' || ch > L'9')) continue;
        out.push_back(ch);
    }
    return out;
}

// For "foo bar  " with the caret at 9, the blanks take p to 7 and the word takes it to 4, so 4 to
// 9 would go. A caret past the end counts as the end, and 0 stays 0.
std::size_t TextBox::WordDeleteStart(std::wstring_view text, std::size_t caret) {
    std::size_t p = std::min(caret, text.size());
    while (p > 0 && IsWordGap(text[p - 1])) --p;
    while (p > 0 && !IsWordGap(text[p - 1])) --p;
    return p;
}

// The callee may destroy the box, so a caller must make this its last use of any member.
void TextBox::Report(const std::function<void(const std::wstring&)>& callback) {
    if (!callback) return;
    auto copy = callback;     // the callee may replace it
    std::wstring text = text_;  // or destroy the box, and text_ with it
    copy(text);
}

float TextBox::HostDpi() const {
    WidgetHost* h = Host();
    return h != nullptr ? h->Dpi() : 96.0f;
}

// At x 0, 200 wide, with icon and clear button, the area runs from 34 to 168. Its height stops 2
// short of the bottom, above the accent strip that Paint draws there when focused.
RectF TextBox::TextArea() const {
    const float x0 = bounds.x + 10 + (icon_ != IconId::None ? 24.0f : 0.0f);
    const float x1 = bounds.Right() - 10 - (clearButton_ ? 22.0f : 0.0f);
    return RectF{x0, bounds.y + 1, std::max(x1 - x0, 0.0f), std::max(bounds.height - 3, 0.0f)};
}

RectF TextBox::ClearButtonRect() const {
    return RectF{bounds.Right() - 26, bounds.y + (bounds.height - 20) / 2, 20, 20};
}

// Painting, hovering and pressing all ask this, so a button that is not drawn cannot be hit.
bool TextBox::ClearButtonShown() { return clearButton_ && !text_.empty() && IsEnabledInTree(); }

// The native edit is a window of its own and the clips pushed while painting do not cut it, so the
// ancestors' clips are worked out here. The root's bounds count even if it does not clip; a box
// without a parent is its own root.
RectF TextBox::VisibleTextArea() const {
    RectF area = TextArea();
    const Widget* root = this;
    for (const Widget* w = parent; w != nullptr; w = w->parent) {
        if (const_cast<Widget*>(w)->ClipsChildren()) area = Intersect(area, w->bounds);
        root = w;
    }
    return Intersect(area, root->bounds);
}

// text_ is set before the write, so the control's report of that write finds nothing changed.
void TextBox::SetText(std::wstring text) {
    text_ = FilterText(text, digitsOnly_);
    if (HasEdit()) WriteEditText();
    Invalidate();
}

void TextBox::SetDigitsOnly() {
    digitsOnly_ = true;
    text_ = FilterText(text_, true);
    if (HasEdit()) {
        edit_->SetDigitsOnly();
        WriteEditText();
    }
    Invalidate();
}

void TextBox::SetPlaceholder(UiText placeholder) {
    placeholder_ = std::move(placeholder);
    UpdateCueBanner();
    RequestLayout();
}

// The icon moves the left edge of TextArea, so a shown edit needs the SyncWindow that Arrange
// brings.
void TextBox::SetIcon(IconId icon) {
    icon_ = icon;
    RequestLayout();
}

void TextBox::SetClearButton(bool on) {
    clearButton_ = on;
    RequestLayout();
}

void TextBox::SetMinWidth(float width) {
    minWidth_ = width;
    RequestLayout();
}

void TextBox::UpdateCueBanner() {
    if (!HasEdit()) return;
    std::wstring cue = placeholder_.Resolve();
    if (cue == lastCue_) return;
    lastCue_ = std::move(cue);
    edit_->SetCueBanner(lastCue_);
}

void TextBox::WriteEditText() {
    // Restored, not cleared: the write may come from within a change the control reported.
    const bool before = suppressChange_;
    suppressChange_ = true;
    edit_->SetText(text_);
    suppressChange_ = before;
}

// A new font resets the control's margins, so the remembered placement is dropped and the next
// SyncWindow places the edit again even at an unchanged rectangle.
void TextBox::ApplyFont() {
    if (!HasEdit()) return;
    if (edit_->ApplyFont(HostDpi(), Theme::Get().FontFamily())) hasPlacement_ = false;
}

// When no edit can be made, edit_ stays empty, the box goes on taking keys itself, and the next
// focus tries again.
void TextBox::CreateEdit() {
    WidgetHost* h = Host();
    if (h == nullptr || h->NativeHandle() == nullptr || !Factory()) return;
    edit_.reset();  // one the window destroyed
    edit_ = Factory()(h->NativeHandle(), text_, digitsOnly_, *this);
    if (!edit_) return;
    // These flags describe the control, not the box. Left over from an earlier one, they would
    // make SyncWindow skip a clip that the new control has never been given.
    hasRegion_ = false;
    hasPlacement_ = false;
    editShown_ = false;
    ApplyFont();
    lastCue_.clear();
    UpdateCueBanner();
}

// The placeholder counts for at most 240: one 300 wide, with icon and clear button, asks for 24 +
// 20 + 22 + 240 = 306. A larger minWidth_ wins.
SizeF TextBox::Measure(float /*availableWidth*/) {
    const float placeholder = MeasureText(placeholder_.Resolve(), TextSpec{TextStyle::Body}, 1e30f).width;
    const float width = (icon_ != IconId::None ? 24.0f : 0.0f) + 20 + (clearButton_ ? 22.0f : 0.0f) +
                        std::min(placeholder, 240.0f);
    return SizeF{std::max(minWidth_, width), 32};
}

void TextBox::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const bool enabled = IsEnabledInTree();
    ColorF fill = MixColor(theme.Color(ColorId::ControlFill), theme.Color(ColorId::ControlFillHover), hover_.current);
    // The later assignment wins: focus overrides the hover blend, and disabled overrides both.
    if (focused) fill = theme.Color(ColorId::ControlFill);
    if (!enabled) fill = theme.Color(ColorId::ControlFillDisabled);
    ctx.FillRect(bounds, fill, 8);
    ctx.StrokeRect(bounds, theme.Color(focused ? ColorId::ControlBorderStrong : ColorId::ControlBorder), 1, 8);
    if (focused) {
        // The whole rounded box is filled through a clip 2 high, so the ends of the strip follow
        // the rounded corners.
        ctx.PushClip(RectF{bounds.x, bounds.Bottom() - 2, bounds.width, 2});
        ctx.FillRect(bounds, theme.Color(ColorId::Accent), 8);
        ctx.PopClip();
    }
    const ColorF iconColor = theme.Color(enabled ? ColorId::TextSecondary : ColorId::TextDisabled);
    if (icon_ != IconId::None) ctx.Icon(icon_, RectF{bounds.x + 10, bounds.y + (bounds.height - 16) / 2, 16, 16}, iconColor);
    // A shown edit draws the text and the cue itself.
    if (!editShown_) {
        if (!text_.empty()) {
            ctx.Text(text_, TextArea(), kBodySpec, theme.Color(enabled ? ColorId::TextPrimary : ColorId::TextDisabled));
        } else if (!placeholder_.key.empty() || !placeholder_.literal.empty()) {
            ctx.Text(placeholder_.Resolve(), TextArea(), kBodySpec,
                     theme.Color(enabled ? ColorId::TextTertiary : ColorId::TextDisabled));
        }
    }
    if (ClearButtonShown()) {
        const RectF button = ClearButtonRect();
        if (clearHover_) ctx.FillRect(button, theme.Color(clearPressed_ ? ColorId::ControlFillPressed : ColorId::ControlFillHover), 6);
        ctx.Icon(IconId::Close, RectF{button.x + 5, button.y + 5, 10, 10}, iconColor);
    }
    if (focused && KeyboardCuesVisible()) {
        const RectF ring{bounds.x - 3, bounds.y - 3, bounds.width + 6, bounds.height + 6};
        ctx.StrokeRect(ring, theme.Color(ColorId::FocusRing), 2, 11);
    }
}

bool TextBox::OnMouseDown(const MouseEvent& event) {
    if (!IsEnabledInTree() || event.button != MouseButton::Left) return false;
    if (ClearButtonShown() && ClearButtonRect().Contains(event.pos)) {
        clearPressed_ = true;
        Invalidate();
        return true;
    }
    // The caret cannot be set before the edit is shown, so the point waits for OnFocusChanged. A
    // press on the clear button returns earlier and leaves no point.
    if (!focused) {
        pendingClick_ = true;
        clickPoint_ = event.pos;
    }
    return true;
}

bool TextBox::OnMouseUp(const MouseEvent& event) {
    if (event.button != MouseButton::Left) return false;
    if (clearPressed_) {
        clearPressed_ = false;
        // Releasing off the button cancels the clear. clearPressed_ is already reset, because
        // nothing may touch the box after Report.
        if (ClearButtonShown() && ClearButtonRect().Contains(event.pos)) {
            SetText(L"");
            Report(onChange);
            return true;
        }
        Invalidate();
    }
    return true;
}

bool TextBox::OnMouseMove(const MouseEvent& event) {
    const bool over = ClearButtonShown() && ClearButtonRect().Contains(event.pos);
    if (over != clearHover_) {
        clearHover_ = over;
        Invalidate();
    }
    return false;
}

void TextBox::OnMouseEnter() { AnimateTo(this, hover_, 1); }

void TextBox::OnMouseLeave() {
    clearHover_ = false;
    AnimateTo(this, hover_, 0);
}

bool TextBox::Animate(double nowMs) {
    const bool running = hover_.Step(nowMs);
    Invalidate();
    return running;
}

bool TextBox::OnKeyDown(const KeyEvent& event) {
    if (!IsEnabledInTree() || editShown_) return false;
    if (event.key == keys::Backspace && !text_.empty()) {
        std::wstring shorter = text_;
        shorter.pop_back();
        // A character outside the BMP is two units: never leave half of it behind.
        if (!shorter.empty() && text_.back() >= 0xDC00 && text_.back() <= 0xDFFF && shorter.back() >= 0xD800 &&
            shorter.back() <= 0xDBFF) {
            // U+1F600 is stored as D83D DE00: the first pop_back took DE00, this one takes D83D.
            shorter.pop_back();
        }
        SetText(std::move(shorter));
        Report(onChange);
        return true;
    }
    if (event.key == keys::Enter) {
        Report(onSubmit);
        return true;
    }
    return false;
}

bool TextBox::OnChar(wchar_t ch) {
    if (!IsEnabledInTree()) return false;
    if (editShown_ && HasEdit()) {
        edit_->Focus();
        edit_->SendChar(ch);
        return true;
    }
    const std::wstring filtered = FilterText(std::wstring(1, ch), digitsOnly_);
    // A printable character the filter refuses, such as a letter in digits-only mode, is still
    // consumed; a control character is left to the caller.
    if (filtered.empty()) return ch > 31;
    SetText(text_ + filtered);
    Report(onChange);
    return true;
}

// SyncWindow reads the focused member, not nowFocused, so the caller must have updated it first.
void TextBox::OnFocusChanged(bool nowFocused) {
    if (nowFocused) {
        if (!HasEdit()) CreateEdit();
        if (HasEdit()) {
            WriteEditText();
            SyncWindow();
            edit_->Focus();
            if (!pendingClick_) {
                edit_->SelectAll();
            } else {
                const float scale = HostDpi() / 96.0f;
                // At 144 DPI a click at x 100 asks for the character under window pixel 150.
                edit_->SetCaret(edit_->CaretAtWindowX(Px(clickPoint_.x, scale)));
            }
        }
    } else {
        // Done before SyncWindow hides the control, so that a hidden window is not left holding
        // the keyboard.
        if (HasEdit() && edit_->HasFocus()) edit_->GiveFocusToParent();
        SyncWindow();
    }
    // Dropped even if no edit was made; otherwise a later focus by keyboard would place the caret
    // at an old click instead of selecting everything.
    pendingClick_ = false;
    Invalidate();
}

// May be called at any time: it compares the wanted state with what was last sent to the control
// and sends the differences.
void TextBox::SyncWindow() {
    if (!HasEdit()) return;
    WidgetHost* h = Host();
    bool show = h != nullptr && h->NativeHandle() != nullptr && focused && IsEnabledInTree();
    for (const Widget* w = this; w != nullptr && show; w = w->parent) show = w->visible;
    const RectF clipped = VisibleTextArea();
    const float s = HostDpi() / 96.0f;
    PixelRect rect;
    PixelRect visible;
    if (show && clipped.width > 0 && clipped.height > 0) {
        // Has to come before the placement test below, since a new font clears hasPlacement_.
        ApplyFont();
        const float x0 = TextArea().x;
        const float line = MeasureText(L"Ag", TextSpec{TextStyle::Body}, 1e30f).height + 2;
        // The line is centred in the area: a line of 21 in a box 32 high leaves (29 - 21) / 2 = 4,
        // so it starts 5 below the top. A line taller than the area starts at its top.
        const float top = bounds.y + 1 + std::max((std::max(bounds.height - 3, 0.0f) - line) / 2, 0.0f);
        rect = PixelRect{Px(x0, s), Px(top, s), Px(x0 + TextArea().width, s), Px(top + line, s)};
        // The visible part of the control, relative to its own top-left.
        visible = PixelRect{std::max(Px(clipped.x, s), rect.left) - rect.left,
                            std::max(Px(clipped.y, s), rect.top) - rect.top,
                            std::min(Px(clipped.Right(), s), rect.right) - rect.left,
                            std::min(Px(clipped.Bottom(), s), rect.bottom) - rect.top};
        // With the line at pixels 50 to 71 and the clip starting at 60, visible runs from 10 to
        // 21. The clipped area can be non-empty and still miss the line, and then the edit is
        // hidden.
        show = visible.right > visible.left && visible.bottom > visible.top;
    } else {
        show = false;
    }
    if (!show) {
        if (editShown_) {
            edit_->Hide();
            editShown_ = false;
            Invalidate();
        }
        return;
    }
    // Place also shows the control, so a hidden edit goes through it even when its rectangle is
    // the same.
    if (!editShown_ || !hasPlacement_ || rect != lastPlacement_) {
        edit_->Place(rect);
        lastPlacement_ = rect;
        hasPlacement_ = true;
    }
    const bool needRegion = visible != PixelRect{0, 0, rect.right - rect.left, rect.bottom - rect.top};
    if (needRegion != hasRegion_ || (needRegion && visible != lastRegion_)) {
        edit_->SetClip(needRegion ? &visible : nullptr);
        hasRegion_ = needRegion;
        lastRegion_ = visible;
    }
    // The repaint removes the text that the box had painted under the edit.
    if (!editShown_) {
        editShown_ = true;
        Invalidate();
    }
}

void TextBox::SyncAndFocus() {
    if (!HasEdit() || !focused) return;
    SyncWindow();
    if (editShown_) edit_->Focus();
}

CursorKind TextBox::Cursor() {
    if (!IsEnabledInTree() || clearHover_) return CursorKind::None;
    return CursorKind::IBeam;
}

std::wstring TextBox::TooltipText() {
    if (editShown_) return {};
    return MeasureText(text_, TextSpec{TextStyle::Body}, 1e30f).width > TextArea().width ? text_ : std::wstring();
}

void TextBox::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    ApplyFont();
    UpdateCueBanner();
}

void TextBox::OnThemeChanged() {
    Widget::OnThemeChanged();
    if (HasEdit()) edit_->Repaint();
}

void TextBox::OnDpiChanged() {
    Widget::OnDpiChanged();
    ApplyFont();
}

void TextBox::OnNativeFocus() {
    WidgetHost* h = Host();
    // SetFocus can lead back here through OnFocusChanged and the edit's Focus; the comparison ends
    // that circle.
    if (h != nullptr && h->FocusedWidget() != this) h->SetFocus(this);
}

// In digits-only mode, with "12" stored and "12a" in the control, "12" is written back and nothing
// is reported. With "1a3" the box stores "13" before writing it, so the nested call sees no change
// and onChange runs once.
void TextBox::OnNativeTextChanged() {
    if (!HasEdit()) return;
    const bool report = !suppressChange_;
    const std::wstring now = edit_->Text();
    // The control's own digits-only style lets through every character the system counts as a
    // digit, and messages put text in past it: the box keeps only what it accepts, and the
    // control shows that (its caret at the end).
    std::wstring kept = FilterText(now, digitsOnly_);
    const bool changed = kept != text_;
    text_ = std::move(kept);
    if (text_ != now) {
        WriteEditText();
        // Asked again because the window may have destroyed the control during the write.
        if (HasEdit()) edit_->SetCaret(static_cast<int>(std::min<std::size_t>(text_.size(), 0x7FFFFFFF)));
    }
    if (!changed) return;
    Invalidate();
    if (report) Report(onChange);
}

void TextBox::OnNativeSubmit() { Report(onSubmit); }

// Called from inside the control's own message handling, so edit_ is not deleted here. HasEdit
// turns false through Alive, and CreateEdit drops the old object later.
void TextBox::OnNativeDestroyed() {
    editShown_ = false;
    hasRegion_ = false;
    hasPlacement_ = false;
}

}  // namespace velmora::ui
