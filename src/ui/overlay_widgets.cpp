/*
 * Keeps the two factories in function-local statics, so a setter run during another file's static
 * initialisation still finds a constructed slot; until one is set, its getter returns an empty
 * std::function.
 */
#include "ui/overlay_widgets.h"

namespace velmora::ui {

namespace {

DialogFactory& DialogFactorySlot() {
    static DialogFactory factory;
    return factory;
}

MenuPopupFactory& MenuFactorySlot() {
    static MenuPopupFactory factory;
    return factory;
}

}  // namespace

void SetDialogFactory(DialogFactory factory) { DialogFactorySlot() = std::move(factory); }
void SetMenuPopupFactory(MenuPopupFactory factory) { MenuFactorySlot() = std::move(factory); }
const DialogFactory& CurrentDialogFactory() { return DialogFactorySlot(); }
const MenuPopupFactory& CurrentMenuPopupFactory() { return MenuFactorySlot(); }

}  // namespace velmora::ui
