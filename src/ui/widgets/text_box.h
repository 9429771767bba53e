#pragma once
// The toolkit's single-line text input. Everything else is painted with Direct2D, but typing,
// caret, selection, input methods, undo and the clipboard are left to a native edit control:
// while the box has the keyboard focus a native edit lies exactly over its text area; when the
// focus leaves, the edit is hidden and the box paints its text itself. The box keeps its own
// copy of the text, filters what is pasted and what the control reports, and reports changes and
// Enter through callbacks.
// Without a native window (or when the edit cannot be made) it takes characters itself.
//
// The native edit is reached through NativeEdit, so that this logic is tested without Windows;
// the Windows backend installs the EDIT control behind it. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/animation.h"
#include "ui/icons.h"
#include "ui/native_child.h"
#include "ui/text.h"
#include "ui/widget.h"

namespace velmora::ui {

// A rectangle in window pixels: left, top, right, bottom.
struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// What the native edit control tells its box. Called inside the control's message handling.
class NativeEditEvents {
public:
    virtual ~NativeEditEvents() = default;
    // The control got the keyboard focus.
    virtual void OnNativeFocus() = 0;
    // The control's text changed (typing, paste, undo, or the box's own writes).
    virtual void OnNativeTextChanged() = 0;
    // Enter was pressed in the control.
    virtual void OnNativeSubmit() = 0;
    // The window destroyed the control; the box never touches it again.
    virtual void OnNativeDestroyed() = 0;
    // Clipboard text as it may be inserted.
    [[nodiscard]] virtual std::wstring FilterPastedText(const std::wstring& text) = 0;
};

// A native single-line edit control (the Win32 EDIT). Destroying the object destroys the control,
// handing the keyboard focus to the parent window first when the control has it.
class NativeEdit {
public:
    virtual ~NativeEdit() = default;
    // False once the window destroyed the control; every other call then does nothing.
    [[nodiscard]] virtual bool Alive() const = 0;
    virtual void SetText(const std::wstring& text) = 0;
    [[nodiscard]] virtual std::wstring Text() = 0;
    virtual void SetDigitsOnly() = 0;
    virtual void SetCueBanner(const std::wstring& text) = 0;
    // True when a new font was made for this DPI and family (the margins are reset with it).
    virtual bool ApplyFont(float dpi, const std::wstring& family) = 0;
    // Shows the control at the rectangle without activating it.
    virtual void Place(const PixelRect& rect) = 0;
    // Clips the control to `visible` (relative to its own top-left), or removes the clip.
    virtual void SetClip(const PixelRect* visible) = 0;
    virtual void Hide() = 0;
    virtual void Focus() = 0;
    [[nodiscard]] virtual bool HasFocus() = 0;
    virtual void GiveFocusToParent() = 0;
    virtual void SelectAll() = 0;
    virtual void SetCaret(int position) = 0;
    // The caret position under a window x (pixels): the character there, or the end of the text
    // when x lies past the control.
    [[nodiscard]] virtual int CaretAtWindowX(int windowX) = 0;
    virtual void SendChar(wchar_t ch) = 0;
    // Asks the control to repaint (and so to ask for its colours again).
    virtual void Repaint() = 0;
};

using NativeEditFactory = std::function<std::unique_ptr<NativeEdit>(
    NativeWindowHandle parent, const std::wstring& text, bool digitsOnly, NativeEditEvents& events)>;
// Installed by the Windows backend; empty: boxes draw and take characters themselves.
void SetNativeEditFactory(NativeEditFactory factory);

class TextBox : public Widget, public NativeChild, private NativeEditEvents {
public:
    TextBox(UiText placeholder, std::wstring text);
    ~TextBox() override;

    // Line breaks and tabs become single spaces (none leading), other control characters go, and
    // with digitsOnly full-width digits become 0-9 and everything else but 0-9 goes.
    [[nodiscard]] static std::wstring FilterText(std::wstring_view input, bool digitsOnly);
    // Where Ctrl+Backspace starts deleting: back over blanks, then over the word before them.
    [[nodiscard]] static std::size_t WordDeleteStart(std::wstring_view text, std::size_t caret);

    // Never calls onChange.
    void SetText(std::wstring text);
    // Turns the digits-only mode on (never off) and filters the current text again.
    void SetDigitsOnly();
    void SetPlaceholder(UiText placeholder);
    void SetIcon(IconId icon);
    void SetClearButton(bool on);
    void SetMinWidth(float width);
    void UpdateCueBanner();

    [[nodiscard]] const std::wstring& Text() const { return text_; }
    [[nodiscard]] bool DigitsOnly() const { return digitsOnly_; }
    [[nodiscard]] bool EditShown() const { return editShown_; }
    [[nodiscard]] NativeEdit* Edit() const { return edit_.get(); }
    [[nodiscard]] RectF TextArea() const;
    [[nodiscard]] RectF ClearButtonRect() const;
    [[nodiscard]] bool ClearButtonShown();

    // Both get a copy of the text: the callee may destroy the box.
    std::function<void(const std::wstring&)> onChange;
    std::function<void(const std::wstring&)> onSubmit;

    SizeF Measure(float availableWidth) override;
    void Arrange() override { SyncWindow(); }
    bool IsFocusable() override { return IsEnabledInTree(); }
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    bool OnChar(wchar_t ch) override;
    void OnFocusChanged(bool focused) override;
    CursorKind Cursor() override;
    std::wstring TooltipText() override;
    void OnLanguageChanged() override;
    void OnThemeChanged() override;
    void OnDpiChanged() override;
    bool Animate(double nowMs) override;

    // NativeChild
    Widget* OwnerWidget() override { return this; }
    void SyncWindow() override;
    void SyncAndFocus() override;

private:
    // NativeEditEvents
    void OnNativeFocus() override;
    void OnNativeTextChanged() override;
    void OnNativeSubmit() override;
    void OnNativeDestroyed() override;
    std::wstring FilterPastedText(const std::wstring& text) override { return FilterText(text, digitsOnly_); }

    [[nodiscard]] bool HasEdit() const { return edit_ != nullptr && edit_->Alive(); }
    void CreateEdit();
    void WriteEditText();
    void ApplyFont();
    [[nodiscard]] float HostDpi() const;
    // The text area clipped by every clipping ancestor and the root.
    [[nodiscard]] RectF VisibleTextArea() const;
    // Calls a callback on a copy of itself and of the text.
    void Report(const std::function<void(const std::wstring&)>& callback);

    std::wstring text_;
    UiText placeholder_;
    IconId icon_ = IconId::None;
    bool digitsOnly_ = false;
    bool clearButton_ = false;
    float minWidth_ = 120;
    std::unique_ptr<NativeEdit> edit_;
    std::wstring lastCue_;
    bool suppressChange_ = false;
    bool editShown_ = false;
    PixelRect lastPlacement_;
    bool hasPlacement_ = false;
    PixelRect lastRegion_;
    bool hasRegion_ = false;
    bool pendingClick_ = false;
    PointF clickPoint_;
    bool clearHover_ = false;
    bool clearPressed_ = false;
    Tween hover_ = MakeTween(120, 0);
};

}  // namespace velmora::ui
