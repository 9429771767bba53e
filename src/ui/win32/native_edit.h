#pragma once
// The text box's native edit on Windows: an EDIT child control, layered and fully opaque where
// the system allows it, subclassed so that Tab and Escape reach the window, Enter submits, pasted
// text is filtered, and its change notifications and colours come back through the window's
// reflection of control messages. UI thread only.
#include <windows.h>

#include <memory>
#include <string>

#include "ui/widgets/text_box.h"

namespace velmora::ui::win32 {

class Win32Edit final : public NativeEdit {
public:
    // Null when no EDIT can be made (the box then draws and takes characters itself).
    static std::unique_ptr<NativeEdit> Create(HWND parent, const std::wstring& text, bool digitsOnly,
                                              NativeEditEvents& events);
    ~Win32Edit() override;

    [[nodiscard]] bool Alive() const override { return hwnd_ != nullptr; }
    void SetText(const std::wstring& text) override;
    [[nodiscard]] std::wstring Text() override;
    void SetDigitsOnly() override;
    void SetCueBanner(const std::wstring& text) override;
    bool ApplyFont(float dpi, const std::wstring& family) override;
    void Place(const PixelRect& rect) override;
    void SetClip(const PixelRect* visible) override;
    void Hide() override;
    void Focus() override;
    [[nodiscard]] bool HasFocus() override;
    void GiveFocusToParent() override;
    void SelectAll() override;
    void SetCaret(int position) override;
    [[nodiscard]] int CaretAtWindowX(int windowX) override;
    void SendChar(wchar_t ch) override;
    void Repaint() override;

    [[nodiscard]] HWND Handle() const { return hwnd_; }

private:
    Win32Edit(HWND hwnd, NativeEditEvents& events) : hwnd_(hwnd), events_(events) {}
    static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                         DWORD_PTR reference);
    LRESULT Colours(HDC dc);
    void Paste();
    void DeleteWordBeforeCaret();

    HWND hwnd_;
    NativeEditEvents& events_;
    HFONT font_ = nullptr;
    float fontDpi_ = 0;
    std::wstring fontFamily_;
    HBRUSH brush_ = nullptr;
    COLORREF brushColor_ = 0;
};

// Installs Win32Edit as the text boxes' native edit.
void InstallNativeEdit();

}  // namespace velmora::ui::win32
