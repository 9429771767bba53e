#pragma once
// One row of controls with which the user narrows the found files: a search box, a deleted-only
// switch, a size choice and a date choice. It owns no filtering: it keeps a FilterState and
// reports it through one callback whenever the user changes something, the search text only
// after a 250 ms pause in typing. When the row is too narrow the two choices fold into one menu
// button whose label counts the active ones; narrower still, the row wraps. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/widgets/owned_list_popup.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {

class Button;
class ComboBox;
class ListPopup;
class TextBox;
class Toggle;

struct FilterState {
    std::wstring search;
    bool deletedOnly = false;
    std::uint8_t sizeBucket = 0;  // any, under 1 MB, 1-100 MB, 100 MB-1 GB, over 1 GB
    std::uint8_t dateBucket = 0;  // any, 24 hours, 7 days, 30 days, 12 months, older
    friend bool operator==(const FilterState&, const FilterState&) = default;
};

class FilterBar : public HStack {
public:
    static constexpr double kDebounceMs = 250;

    FilterBar();
    ~FilterBar() override;

    std::function<void(const FilterState&)> onChange;

    // Silent: no callback, and a pending search report is dropped.
    void SetState(const FilterState& state);
    // The narrower search box of the files page.
    void SetCompact(bool compact);
    void UpdateMoreButton();
    // Reports the current state now.
    void Notify();
    // The More button's menu (only while the choices are folded into it).
    void OpenMore();

    [[nodiscard]] const FilterState& State() const { return state_; }
    [[nodiscard]] bool Collapsed() const { return collapsed_; }
    [[nodiscard]] bool SearchPending() const { return pending_; }
    [[nodiscard]] bool MoreOpen() const;
    [[nodiscard]] ListPopup* MoreMenu() const;
    [[nodiscard]] TextBox* SearchBox() const { return search_; }
    [[nodiscard]] Toggle* DeletedSwitch() const { return deleted_; }
    [[nodiscard]] ComboBox* SizeChoice() const { return size_; }
    [[nodiscard]] ComboBox* DateChoice() const { return date_; }
    [[nodiscard]] Button* MoreButton() const { return more_; }

    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    void OnLanguageChanged() override;
    bool Animate(double nowMs) override;

private:
    void OnSearchChanged(const std::wstring& text);
    void Fold(float width);
    void CloseMore();
    void ChooseFromMenu(int row);

    FilterState state_;
    TextBox* search_ = nullptr;
    Toggle* deleted_ = nullptr;
    ComboBox* size_ = nullptr;
    ComboBox* date_ = nullptr;
    Button* more_ = nullptr;
    OwnedListPopup moreMenu_;
    bool collapsed_ = false;
    double due_ = 0;
    bool pending_ = false;
    bool compact_ = false;
};

}  // namespace velmora::ui
