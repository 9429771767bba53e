#pragma once
// A widget's open list (a combo box's items, the filter bar's folded menu): at most one at a
// time, shown as its window's popup. The list and its owner may go in either order, so they share
// a link and whichever goes first tells the other: a list closed by its window (a click outside,
// Escape) or destroyed is forgotten, and a gone owner is never called back. UI thread only.
#include <functional>
#include <memory>

namespace velmora::ui {

class ListPopup;
class WindowCore;

class OwnedListPopup {
public:
    OwnedListPopup();
    // The owner goes: the list's callbacks stop reaching it (close the list first to remove it).
    ~OwnedListPopup();
    OwnedListPopup(const OwnedListPopup&) = delete;
    OwnedListPopup& operator=(const OwnedListPopup&) = delete;

    [[nodiscard]] bool IsOpen() const;
    [[nodiscard]] ListPopup* List() const;

    // Shows the list, placed and arranged, as the window's popup. `choose` gets the chosen row;
    // `afterClose` runs once the window has closed the list by itself.
    void Show(WindowCore& window, std::unique_ptr<ListPopup> list, std::function<void(int row)> choose,
              std::function<void()> afterClose = {});
    // Closes the open list without a choice; false when none was open.
    bool Close();

private:
    struct Link {
        bool ownerAlive = true;
        WindowCore* window = nullptr;
        ListPopup* list = nullptr;
    };
    std::shared_ptr<Link> link_;
};

}  // namespace velmora::ui
