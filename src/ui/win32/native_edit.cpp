/*
 * Puts a Win32 EDIT control behind the NativeEdit interface. Create makes the child window and
 * subclasses it; from then on SubclassProc sees its messages first, reports focus, submit, text
 * changes and destruction to events_, handles some keys and pasting itself, and passes the rest to
 * the control. The control starts hidden with no size, and Place shows it. When the window is
 * destroyed, by this object or along with its parent, hwnd_ becomes null, and later calls such as
 * SetText or Place do nothing.
 */
#include "ui/win32/native_edit.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>

#include "ui/theme.h"
#include "ui/win32/window.h"

namespace velmora::ui::win32 {

namespace {

// Installing and removing the subclass must use the same id together with the same procedure.
constexpr UINT_PTR kSubclassId = 0x5444;

BYTE Channel(float v) { return static_cast<BYTE>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

COLORREF ColorRefOf(ColorId id) {
    const ColorF c = Theme::Get().Color(id);
    return RGB(Channel(c.r), Channel(c.g), Channel(c.b));
}

}  // namespace

std::unique_ptr<NativeEdit> Win32Edit::Create(HWND parent, const std::wstring& text, bool digitsOnly,
                                              NativeEditEvents& events) {
    if (parent == nullptr) return nullptr;
    const DWORD style = WS_CHILD | WS_CLIPSIBLINGS | ES_AUTOHSCROLL | (digitsOnly ? ES_NUMBER : 0);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Creating a layered child window can fail where the system does not support it, so a plain
    // control is the second try.
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, L"EDIT", text.c_str(), style, 0, 0, 0, 0, parent, nullptr, instance,
                                nullptr);
    if (hwnd != nullptr) {
        // A layered window stays invisible until its attributes are set; 255 makes it fully
        // opaque.
        SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
    } else {
        hwnd = CreateWindowExW(0, L"EDIT", text.c_str(), style, 0, 0, 0, 0, parent, nullptr, instance, nullptr);
    }
    if (hwnd == nullptr) return nullptr;
    std::unique_ptr<Win32Edit> edit(new Win32Edit(hwnd, events));
    // The subclass keeps this raw address, so the object must outlive the window. The destructor
    // sees to that by destroying the window first.
    SetWindowSubclass(hwnd, &Win32Edit::SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(edit.get()));
    // The text starts exactly at the box's text edge.
    SendMessageW(hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    // Zero raises the limit on typed text from the control's default to its maximum.
    SendMessageW(hwnd, EM_LIMITTEXT, 0, 0);
    return edit;
}

// `events_` must still be alive here, because destroying the window calls OnNativeDestroyed. The
// focus goes to the parent first, so that it is not lost with the control. The font and brush are
// deleted last, when no window uses them.
Win32Edit::~Win32Edit() {
    if (hwnd_ != nullptr) {
        HWND hwnd = hwnd_;
        if (GetFocus() == hwnd) ::SetFocus(GetParent(hwnd));
        DestroyWindow(hwnd);  // its WM_NCDESTROY removes the subclass and forgets the handle
    }
    if (font_ != nullptr) DeleteObject(font_);
    if (brush_ != nullptr) DeleteObject(brush_);
}

void Win32Edit::SetText(const std::wstring& text) {
    if (hwnd_ != nullptr) SetWindowTextW(hwnd_, text.c_str());
}

std::wstring Win32Edit::Text() {
    if (hwnd_ == nullptr) return {};
    const int length = GetWindowTextLengthW(hwnd_);
    if (length <= 0) return {};
    // One more character than the text, for the terminator that GetWindowTextW writes; the resize
    // drops it again. For "abc" the buffer holds 4 and ends up as 3.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(hwnd_, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return text;
}

// The style restricts typing only; pasted text is filtered by `events_` in Paste.
void Win32Edit::SetDigitsOnly() {
    if (hwnd_ == nullptr) return;
    SetWindowLongPtrW(hwnd_, GWL_STYLE, GetWindowLongPtrW(hwnd_, GWL_STYLE) | ES_NUMBER);
}

void Win32Edit::SetCueBanner(const std::wstring& text) {
    // The banner stays while the control has the focus (wParam TRUE).
    if (hwnd_ != nullptr) SendMessageW(hwnd_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
}

// True only when a new font was put in place; false means that nothing changed, whether the font
// was current already or could not be made.
bool Win32Edit::ApplyFont(float dpi, const std::wstring& family) {
    if (hwnd_ == nullptr) return false;
    if (font_ != nullptr && dpi == fontDpi_ && family == fontFamily_) return false;
    LOGFONTW spec{};
    // A negative height asks for the character height rather than the cell height. 14 units at 96
    // dpi give -14, and at 144 dpi -21.
    spec.lfHeight = -static_cast<LONG>(std::lround(dpi * 14.0f / 96.0f));
    spec.lfWeight = FW_NORMAL;
    spec.lfCharSet = DEFAULT_CHARSET;
    spec.lfQuality = CLEARTYPE_QUALITY;
    // Copies at most 31 characters; the zeroed structure supplies the terminator.
    family.copy(spec.lfFaceName, std::min<std::size_t>(family.size(), LF_FACESIZE - 1));
    HFONT font = CreateFontIndirectW(&spec);
    if (font == nullptr) return false;  // the previous font stays
    // The control must have the new font before the old one is deleted, as it goes on using the
    // font it was last given.
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
    fontDpi_ = dpi;
    fontFamily_ = family;
    SendMessageW(hwnd_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    return true;
}

// The rectangle is in the parent's client pixels, with right and bottom exclusive. Placing also
// shows the control, but does not activate it.
void Win32Edit::Place(const PixelRect& r) {
    if (hwnd_ == nullptr) return;
    SetWindowPos(hwnd_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_SHOWWINDOW | SWP_NOACTIVATE);
}

// The rectangle is relative to the control's own top left corner. Null removes the clip, and the
// whole control shows again.
void Win32Edit::SetClip(const PixelRect* visible) {
    if (hwnd_ == nullptr) return;
    HRGN region = nullptr;
    if (visible != nullptr) {
        const RECT rect{visible->left, visible->top, visible->right, visible->bottom};
        region = CreateRectRgnIndirect(&rect);
    }
    if (SetWindowRgn(hwnd_, region, TRUE) == 0 && region != nullptr) DeleteObject(region);  // owned by the system on success
}

void Win32Edit::Hide() {
    if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_HIDE);
}

void Win32Edit::Focus() {
    if (hwnd_ != nullptr) ::SetFocus(hwnd_);
}

bool Win32Edit::HasFocus() { return hwnd_ != nullptr && GetFocus() == hwnd_; }

void Win32Edit::GiveFocusToParent() {
    if (hwnd_ != nullptr) ::SetFocus(GetParent(hwnd_));
}

void Win32Edit::SelectAll() {
    if (hwnd_ != nullptr) SendMessageW(hwnd_, EM_SETSEL, 0, -1);
}

void Win32Edit::SetCaret(int position) {
    if (hwnd_ != nullptr) SendMessageW(hwnd_, EM_SETSEL, position, position);
}

int Win32Edit::CaretAtWindowX(int windowX) {
    if (hwnd_ == nullptr) return 0;
    RECT rect{};
    GetWindowRect(hwnd_, &rect);
    // Brings the screen rectangle into the parent's client coordinates, the ones `windowX` is in.
    MapWindowPoints(nullptr, GetParent(hwnd_), reinterpret_cast<POINT*>(&rect), 2);
    // Left of the control counts as its left edge, and at or past its right edge the caret goes to
    // the end of the text. For a control from 100 to 300, 130 asks for the character at 30, and
    // 350 gives the end.
    const int x = std::max(windowX - static_cast<int>(rect.left), 0);
    if (x < rect.right - rect.left) {
        const LRESULT hit = SendMessageW(hwnd_, EM_CHARFROMPOS, 0, MAKELPARAM(x, 1));
        return LOWORD(hit);
    }
    return GetWindowTextLengthW(hwnd_);
}

void Win32Edit::SendChar(wchar_t ch) {
    if (hwnd_ != nullptr) SendMessageW(hwnd_, WM_CHAR, ch, 0);
}

void Win32Edit::Repaint() {
    if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, TRUE);
}

// The control paints its background with the returned brush after this call, so the brush is kept
// in the object and replaced only when the theme's colour differs.
LRESULT Win32Edit::Colours(HDC dc) {
    SetTextColor(dc, ColorRefOf(ColorId::TextPrimary));
    const COLORREF back = ColorRefOf(ColorId::ControlFill);
    SetBkColor(dc, back);
    if (brush_ == nullptr || back != brushColor_) {
        if (brush_ != nullptr) DeleteObject(brush_);
        brush_ = CreateSolidBrush(back);
        brushColor_ = back;
    }
    return reinterpret_cast<LRESULT>(brush_);
}

void Win32Edit::Paste() {
    std::wstring clip;
    if (OpenClipboard(hwnd_)) {
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
                // The handle's size bounds the text: a missing terminator cannot run past it.
                const std::size_t limit = GlobalSize(data) / sizeof(wchar_t);
                // Copied out while locked, because the clipboard owns the memory and it may go
                // once the clipboard is closed.
                clip.assign(text, std::find(text, text + limit, L'\0'));
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
    }
    const std::wstring filtered = events_.FilterPastedText(clip);
    // Nothing to insert (no text on the clipboard, or nothing of it allowed here): the
    // selection stays as it is rather than being deleted by an empty paste.
    if (filtered.empty()) return;
    // Replaces the selection, or inserts at the caret if there is none; TRUE lets the user undo
    // it.
    SendMessageW(hwnd_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(filtered.c_str()));
}

// Deletes from the word start found before the selection's start up to the selection's end, so
// selected text goes too. With no selection both ends are the caret.
void Win32Edit::DeleteWordBeforeCaret() {
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(hwnd_, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    const std::wstring text = Text();
    const std::size_t from = TextBox::WordDeleteStart(text, std::min<std::size_t>(start, text.size()));
    SendMessageW(hwnd_, EM_SETSEL, from, end);
    SendMessageW(hwnd_, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L""));  // undoable
}

LRESULT CALLBACK Win32Edit::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR /*id*/,
                                         DWORD_PTR reference) {
    auto* self = reinterpret_cast<Win32Edit*>(reference);
    switch (message) {
        case WM_SETFOCUS:
            self->events_.OnNativeFocus();
            break;
        case WM_NCDESTROY:
            RemoveWindowSubclass(hwnd, &Win32Edit::SubclassProc, kSubclassId);
            // The handle is cleared before the event, so a handler that calls back finds a control
            // that does nothing. After the event only `hwnd` is used, not `self`.
            if (self->hwnd_ == hwnd) {
                self->hwnd_ = nullptr;
                self->events_.OnNativeDestroyed();
            }
            return DefSubclassProc(hwnd, message, wParam, lParam);
        case WM_KEYDOWN:
            if (wParam == VK_TAB || wParam == VK_ESCAPE) {
                // Focus movement and closing dialogs stay with the window.
                SendMessageW(GetParent(hwnd), WM_KEYDOWN, wParam, lParam);
                return 0;
            }
            if (wParam == VK_RETURN) {
                self->events_.OnNativeSubmit();  // may destroy the box, and this control: touch nothing after
                return 0;
            }
            break;
        case WM_CHAR:
            // Tab, line feed, Enter and Escape also arrive as characters after their key press;
            // they are swallowed so that the single-line control does not beep at them.
            if (wParam == 9 || wParam == 10 || wParam == 13 || wParam == 27) return 0;
            // Ctrl+A arrives as character 1.
            if (wParam == 1) {
                SendMessageW(hwnd, EM_SETSEL, 0, -1);
                return 0;
            }
            // Ctrl+Backspace arrives as character 127, which the control would otherwise insert.
            if (wParam == 127) {
                self->DeleteWordBeforeCaret();
                return 0;
            }
            break;
        case WM_PASTE:
            // The control's own paste never runs, so clipboard text cannot get round the filter.
            self->Paste();
            return 0;
        // Windows sends notifications and colour requests to the parent; they are expected back
        // here shifted by kReflectOffset, which keeps them apart from messages meant for the
        // control itself.
        case WM_COMMAND + kReflectOffset:
            if (HIWORD(wParam) == EN_CHANGE) self->events_.OnNativeTextChanged();
            return 0;
        case WM_CTLCOLOREDIT + kReflectOffset:
        // An edit control asks with this message instead when it is read-only or disabled.
        case WM_CTLCOLORSTATIC + kReflectOffset:
            return self->Colours(reinterpret_cast<HDC>(wParam));
        default:
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// Registers Create as the factory for native edits. The parent handle has to be an HWND, since it
// is cast straight back to one.
void InstallNativeEdit() {
    SetNativeEditFactory([](NativeWindowHandle parent, const std::wstring& text, bool digitsOnly,
                            NativeEditEvents& events) {
        return Win32Edit::Create(static_cast<HWND>(parent), text, digitsOnly, events);
    });
}

}  // namespace velmora::ui::win32
