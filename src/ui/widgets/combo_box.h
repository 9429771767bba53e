#pragma once
// The drop-down choice: a rounded box with the chosen item (or a greyed placeholder) and a
// chevron, whose items open as a list popup below it, or above when there is more room there.
// Only the user's choice reports; setting the selection from code is silent.
#include <functional>
#include <memory>
#include <vector>

#include "ui/animation.h"
#include "ui/text.h"
#include "ui/widget.h"
#include "ui/widgets/owned_list_popup.h"

namespace velmora::ui {

class ListPopup;

class ComboBox : public Widget {
public:
    // An index outside the items means no choice.
    explicit ComboBox(std::vector<UiText> items = {}, int selected = -1);
    ~ComboBox() override;

    SizeF Measure(float availableWidth) override;
    bool IsFocusable() override { return IsEnabledInTree(); }
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override { return event.button == MouseButton::Left; }
    void OnMouseEnter() override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    bool Animate(double nowMs) override;

    // Closes an open list first; a selection past the new end is dropped.
    void SetItems(std::vector<UiText> items);
    void SetSelected(int index);
    void SetPlaceholder(UiText text);
    void SetMinWidth(float width);
    // Opens the list when the box is in a window, enabled, has items and no list is open.
    void Open();
    [[nodiscard]] bool IsOpen() const;
    [[nodiscard]] ListPopup* OpenList() const;
    [[nodiscard]] int Selected() const { return selected_; }
    [[nodiscard]] const std::vector<UiText>& Items() const { return items_; }

    std::function<void(int)> onChange;
    Tween hover = MakeTween(120, 0);

private:
    void Choose(int index);
    void CloseList();

    std::vector<UiText> items_;
    int selected_;
    UiText placeholder_;
    float minWidth_ = 120;
    OwnedListPopup list_;
};

}  // namespace velmora::ui
