#include <windows.h>

#include <memory>
#include <mutex>

#include "platform/ui_wake.h"

namespace velmora::platform {
namespace {

constexpr wchar_t kClassName[] = L"Velmora.UiDispatcher";

// What the window knows: the dispatcher's drain. Owned by the window and freed with it, so a
// wake-up that arrives late never reaches a freed callback.
struct WindowState {
    std::function<void()> onWake;
};

LRESULT CALLBACK DispatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCDESTROY) {
        delete reinterpret_cast<WindowState*>(::SetWindowLongPtrW(window, GWLP_USERDATA, 0));
    } else if (message == kUiWakeMessage) {
        auto* state = reinterpret_cast<WindowState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (state != nullptr && state->onWake) state->onWake();
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

class WindowWakeTarget final : public UiWakeTarget {
public:
    explicit WindowWakeTarget(HWND window) : window_(window) {}

    // Posting workers and the closing UI thread meet here: the handle is read and cleared under
    // the lock, so a post after Close fails instead of reaching a destroyed window whose handle
    // may already name another window, or (a null handle) the posting thread's own queue.
    bool PostWake() override {
        std::lock_guard lock(mutex_);
        if (window_ == nullptr) return false;
        return ::PostMessageW(window_, kUiWakeMessage, 0, 0) != FALSE;
    }

    void Close(bool onOwnerThread) override {
        HWND window = nullptr;
        {
            std::lock_guard lock(mutex_);
            window = window_;
            window_ = nullptr;
        }
        if (window == nullptr) return;
        if (onOwnerThread) {
            ::DestroyWindow(window);
        } else {
            // The default window procedure destroys it on the UI thread.
            ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
    }

private:
    std::mutex mutex_;  // guards window_; held only to post, never while a window is destroyed
    HWND window_;
};

}  // namespace

std::uint32_t CreateUiWakeTarget(std::function<void()> onWake, std::unique_ptr<UiWakeTarget>& target,
                                 const char*& failedStep) {
    failedStep = nullptr;
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DispatcherWndProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kClassName;
    if (::RegisterClassExW(&windowClass) == 0) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_CLASS_ALREADY_EXISTS) {
            failedStep = "RegisterClassExW";
            return error != 0 ? error : ERROR_INVALID_FUNCTION;
        }
    }
    HWND window = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window == nullptr) {
        const DWORD error = ::GetLastError();
        failedStep = "CreateWindowExW";
        return error != 0 ? error : ERROR_INVALID_FUNCTION;
    }
    // Attached only to a window that exists, which frees it on WM_NCDESTROY.
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new WindowState{std::move(onWake)}));
    target = std::make_unique<WindowWakeTarget>(window);
    return 0;
}

std::size_t PumpUiWakeups() {
    std::size_t delivered = 0;
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == kUiWakeMessage) ++delivered;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return delivered;
}

}  // namespace velmora::platform
