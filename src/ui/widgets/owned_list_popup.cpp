/*
 * Hands a list to its window while keeping plain pointers to both in a shared Link. The callbacks
 * hold that Link weakly, so they may outlive this object. Close, the list's destruction and the
 * window's own closing each clear the pointers, which is what IsOpen reads.
 */
#include "ui/widgets/owned_list_popup.h"

#include <utility>

#include "ui/widgets/list_popup.h"
#include "ui/window_core.h"

namespace velmora::ui {

OwnedListPopup::OwnedListPopup() : link_(std::make_shared<Link>()) {}

OwnedListPopup::~OwnedListPopup() { link_->ownerAlive = false; }

bool OwnedListPopup::IsOpen() const { return link_->list != nullptr; }

ListPopup* OwnedListPopup::List() const { return link_->list; }

void OwnedListPopup::Show(WindowCore& window, std::unique_ptr<ListPopup> list, std::function<void(int row)> choose,
                          std::function<void()> afterClose) {
    std::weak_ptr<Link> weak = link_;
    list->onChoose = [weak, choose = std::move(choose)](int row) {
        if (auto link = weak.lock(); link && link->ownerAlive) choose(row);
    };
    list->onDestroyed = [weak] {
        if (auto link = weak.lock()) {
            link->list = nullptr;
            link->window = nullptr;
        }
    };
    // Taken while `list` still owns the object; the move into ShowPopup empties it.
    link_->list = list.get();
    link_->window = &window;
    window.ShowPopup(std::move(list), [weak, afterClose = std::move(afterClose)] {
        auto link = weak.lock();
        if (!link) return;
        link->list = nullptr;
        link->window = nullptr;
        if (link->ownerAlive && afterClose) afterClose();
    });
}

bool OwnedListPopup::Close() {
    if (link_->list == nullptr || link_->window == nullptr) return false;
    ListPopup* list = link_->list;
    WindowCore* window = link_->window;
    // Cleared before the window is called, so a callback that asks meanwhile sees no open list.
    link_->list = nullptr;
    link_->window = nullptr;
    window->CloseOverlay(list, false);
    return true;
}

}  // namespace velmora::ui
