#pragma once
// What the window needs of the dialog and context-menu widgets, which live in the widget
// library above the toolkit core: they register factories here, and the window shows them.
#include <functional>
#include <memory>
#include <vector>

#include "ui/dialog_types.h"
#include "ui/widget.h"

namespace velmora::ui {

// A modal message dialog; it calls its result function once, when the user answers.
class DialogOverlayWidget : public Widget {
public:
    // The widget that takes the focus when the dialog opens (its default button).
    virtual Widget* DefaultFocus() = 0;
};

// A floating list of menu rows.
class MenuPopupWidget : public Widget {
public:
    virtual SizeF PreferredSize() = 0;
    std::function<void(int row)> onChoose;
};

// A row of a menu popup; a menu item without its id.
struct MenuRow {
    std::wstring text;
    bool enabled = true;
    bool separator = false;
};

using DialogFactory = std::function<std::unique_ptr<DialogOverlayWidget>(
    const DialogSpec& spec, std::function<void(const DialogResult&)> onResult)>;
using MenuPopupFactory = std::function<std::unique_ptr<MenuPopupWidget>(const std::vector<MenuRow>& rows)>;

void SetDialogFactory(DialogFactory factory);
void SetMenuPopupFactory(MenuPopupFactory factory);
[[nodiscard]] const DialogFactory& CurrentDialogFactory();
[[nodiscard]] const MenuPopupFactory& CurrentMenuPopupFactory();

// A widget that scrolls its content; the window brings a widget focused with Tab into view.
class ScrollContainer {
public:
    virtual ~ScrollContainer() = default;
    [[nodiscard]] virtual float ScrollOffset() const = 0;  // where the content is now
    [[nodiscard]] virtual float ScrollTarget() const = 0;  // where an animated scroll ends
    virtual void ScrollToNow(float target) = 0;            // without animation
};

}  // namespace velmora::ui
