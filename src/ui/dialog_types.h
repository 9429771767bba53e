#pragma once
// What a widget may ask its window to show: message dialogs, context menus and toasts.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::ui {

struct DialogSpec {
    std::wstring title;
    std::wstring message;
    std::vector<std::wstring> buttons;  // already translated
    int defaultButton = 0;
    int cancelButton = -1;  // -1: the last button
    bool dangerDefault = false;
    std::wstring checkLabel;  // empty: no check box
    int dangerButton = -1;
};

struct DialogResult {
    int button = 0;  // the cancel index for Escape, the default index for Enter
    bool checked = false;
};

// Ids are reported when chosen; 0 means the menu was dismissed, so real ids are non-zero.
struct MenuItem {
    std::wstring text;
    int id = 0;
    bool enabled = true;
    bool separator = false;
};

enum class ToastKind : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };

// The cancel index a dialog answers for Escape: cancelButton, or the last button for -1.
[[nodiscard]] inline int EffectiveCancelButton(const DialogSpec& spec) {
    if (spec.cancelButton >= 0) return spec.cancelButton;
    return spec.buttons.empty() ? 0 : static_cast<int>(spec.buttons.size()) - 1;
}

}  // namespace velmora::ui
