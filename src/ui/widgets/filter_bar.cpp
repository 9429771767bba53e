/*
 * Keeps the search, deleted-only, size and date controls in step with one FilterState and reports
 * changes through Notify. Search text is stored at each keystroke but reported by Animate once
 * due_ has passed; the other controls report at once. Measure and Arrange call Fold, which chooses
 * between the full row, the folded row with the More button, and wrapping. The menu built by
 * OpenMore edits the same state, and ChooseFromMenu copies its choice back into the hidden combo
 * boxes.
 */
#include "ui/widgets/filter_bar.h"

#include <algorithm>

#include "core/language_manager.h"
#include "ui/animation.h"
#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/text_box.h"
#include "ui/window_core.h"

namespace velmora::ui {

namespace {

// The position in each key array is the bucket number kept in FilterState, the combo box index and
// the order in the menu, so reordering changes what a stored bucket means.
constexpr const char* kSizeKeys[] = {"ui.filter.size.any", "ui.filter.size.under_1mb", "ui.filter.size.1mb_100mb",
                                     "ui.filter.size.100mb_1gb", "ui.filter.size.over_1gb"};
constexpr const char* kDateKeys[] = {"ui.filter.date.any",  "ui.filter.date.day",  "ui.filter.date.week",
                                     "ui.filter.date.month", "ui.filter.date.year", "ui.filter.date.older"};
// These must match the rows OpenMore builds: 0 is the size heading, 1 to 5 the sizes, 6 the
// separator, 7 the date heading and 8 to 13 the dates.
constexpr int kSizeRows = 5;
constexpr int kDateRows = 6;
constexpr int kFirstSizeRow = 1;
constexpr int kFirstDateRow = 8;

template <std::size_t N>
std::vector<UiText> Texts(const char* const (&keys)[N]) {
    return std::vector<UiText>(std::begin(keys), std::end(keys));
}

float NaturalWidth(Widget* w) { return w->Measure(kUnbounded).width; }

}  // namespace

FilterBar::FilterBar() {
    spacing = 8;
    search_ = Add<TextBox>(this, UiText("ui.filter.search"), std::wstring(), ChildLayout::Flex(1));
    search_->SetIcon(IconId::Search);
    search_->SetClearButton(true);
    search_->SetMinWidth(220);
    deleted_ = Add<Toggle>(this, UiText("ui.filter.deleted_only"), false);
    size_ = Add<ComboBox>(this, Texts(kSizeKeys), 0);
    date_ = Add<ComboBox>(this, Texts(kDateKeys), 0);
    more_ = Add<Button>(this, UiText(), ButtonStyle::Secondary, IconId::Filter);
    // Hidden at first to match collapsed_ being false; Fold changes visibility only when that flag
    // changes.
    more_->SetVisible(false);

    search_->onChange = [this](const std::wstring& text) { OnSearchChanged(text); };
    search_->onSubmit = [this](const std::wstring& text) {
        state_.search = text;
        Notify();
    };
    deleted_->onChange = [this](bool on) {
        state_.deletedOnly = on;
        Notify();
    };
    size_->onChange = [this](int index) {
        // An index of -1, no choice, is stored as bucket 0.
        state_.sizeBucket = static_cast<std::uint8_t>(std::max(index, 0));
        UpdateMoreButton();
        Notify();
    };
    date_->onChange = [this](int index) {
        state_.dateBucket = static_cast<std::uint8_t>(std::max(index, 0));
        UpdateMoreButton();
        Notify();
    };
    more_->onClick = [this] { OpenMore(); };
    UpdateMoreButton();
}

// The menu's callback holds this bar's pointer, so an open menu is closed before the bar goes.
FilterBar::~FilterBar() { CloseMore(); }

void FilterBar::SetState(const FilterState& state) {
    state_ = state;
    // An animation already running sees this at its next tick and ends without reporting.
    pending_ = false;
    search_->SetText(state.search);
    deleted_->SetOn(state.deletedOnly);
    size_->SetSelected(state.sizeBucket);
    date_->SetSelected(state.dateBucket);
    UpdateMoreButton();
}

void FilterBar::SetCompact(bool compact) {
    if (compact && !compact_) {
        search_->SetMinWidth(150);
        search_->SetPlaceholder(UiText("ui.filter.search_compact"));  // refreshes the cue banner
        RequestLayout();
    }
    compact_ = compact;
}

void FilterBar::UpdateMoreButton() {
    // The widest label fixes the button's width, so the count never makes it jump.
    more_->minWidth = 0;
    // Two is the highest count, one per choice. The minimum width was reset first, or the old one
    // would be measured again.
    more_->SetText(UiText(app::TrFormat("ui.filter.more_active", {L"2"})));
    const float widest = NaturalWidth(more_);
    const int active = (state_.sizeBucket != 0 ? 1 : 0) + (state_.dateBucket != 0 ? 1 : 0);
    more_->SetText(active > 0 ? UiText(app::TrFormat("ui.filter.more_active", {std::to_wstring(active)}))
                              : UiText("ui.filter.more"));
    more_->minWidth = widest;
    RequestLayout();
}

void FilterBar::Notify() {
    // state_.search is already current, so a report from another control or from Enter carries the
    // waiting text too, and clearing the flag keeps Animate from sending it twice.
    pending_ = false;
    if (!onChange) return;
    auto callback = onChange;     // the callee may replace it
    const FilterState state = state_;  // or destroy the bar
    callback(state);
}

void FilterBar::OnSearchChanged(const std::wstring& text) {
    state_.search = text;
    WidgetHost* host = Host();
    // Without a host there are no ticks to wait for, so the text is reported at once. With one,
    // keystrokes at 0, 100 and 200 ms move the due time to 250, 350 and 450, and one report
    // follows.
    if (kDebounceMs > 0 && host != nullptr) {
        pending_ = true;
        due_ = NowMs() + kDebounceMs;  // each keystroke moves it: only a typing burst's end reports
        host->StartAnimation(this);
    } else {
        Notify();
    }
}

bool FilterBar::Animate(double nowMs) {
    if (!pending_) return false;
    if (nowMs < due_) return true;
    // The callback may destroy the bar, so no member is read after this.
    Notify();
    return false;
}

// Compares the natural widths of both forms with the room. With no padding, spacing 8, search 220,
// switch, size and date 120 each and a More button of 110, the full row needs 604 and the folded
// one 466: a width of 600 folds, 400 unfolds and wraps.
void FilterBar::Fold(float width) {
    const float padding = padLeft + padRight;
    float full = padding;
    int fullCount = 0;
    for (Widget* w : {static_cast<Widget*>(search_), static_cast<Widget*>(deleted_)}) {
        if (!w->visible) continue;
        full += NaturalWidth(w);
        ++fullCount;
    }
    // Counted even while hidden, since this is the width needed to unfold again.
    full += NaturalWidth(size_) + NaturalWidth(date_);
    fullCount += 2;
    full += spacing * static_cast<float>(fullCount - 1);

    float folded = padding;
    int foldedCount = 0;
    for (auto& child : children) {
        Widget* w = child.get();
        if (w == size_ || w == date_ || w == more_ || !w->visible) continue;
        folded += NaturalWidth(w);
        ++foldedCount;
    }
    folded += NaturalWidth(more_);
    ++foldedCount;
    folded += spacing * static_cast<float>(foldedCount - 1);

    bool collapse = false;
    bool wrapping = false;
    if (full <= width + 0.5f) {
        collapse = false;
    } else if (folded <= width + 0.5f) {
        collapse = true;
    } else {
        wrapping = true;  // narrower than even the folded row: unfold and flow onto more lines
    }
    if (collapse != collapsed_) {
        // The button the menu hangs from is about to be hidden.
        if (!collapse) CloseMore();
        collapsed_ = collapse;
        size_->SetVisible(!collapse);
        date_->SetVisible(!collapse);
        more_->SetVisible(collapse);
    }
    // Fold runs during layout, so it asks for another pass only when the mode changes.
    if (wrapping != wrap) {
        wrap = wrapping;
        RequestLayout();
    }
}

SizeF FilterBar::Measure(float availableWidth) {
    // An unbounded measure says nothing about the real room, so the current form is kept.
    if (availableWidth < 1e29f) Fold(availableWidth);
    return HStack::Measure(availableWidth);
}

void FilterBar::Arrange() {
    // The final width can differ from the measured one, so the choice is made again.
    Fold(bounds.width);
    HStack::Arrange();
}

void FilterBar::OnLanguageChanged() {
    HStack::OnLanguageChanged();
    // A label with a count is formatted text rather than a key, so it is rebuilt in the new
    // language and its width measured anew.
    UpdateMoreButton();
}

bool FilterBar::MoreOpen() const { return moreMenu_.IsOpen(); }

ListPopup* FilterBar::MoreMenu() const { return moreMenu_.List(); }

void FilterBar::CloseMore() { moreMenu_.Close(); }

void FilterBar::OpenMore() {
    WindowCore* window = WindowOf(*this);
    if (window == nullptr || MoreOpen()) return;
    std::vector<ListPopupItem> rows;
    rows.push_back(ListPopupItem{app::Tr("ui.filter.size"), true, false, true});
    for (const char* key : kSizeKeys) rows.push_back(ListPopupItem{app::Tr(key), true, false, false});
    rows.push_back(ListPopupItem{L"", true, true, false});
    rows.push_back(ListPopupItem{app::Tr("ui.filter.date"), true, false, true});
    for (const char* key : kDateKeys) rows.push_back(ListPopupItem{app::Tr(key), true, false, false});
    // The popup takes one selected row, so it gets the size and the date is passed as marked: size
    // bucket 2 is row 3, date bucket 3 is row 11.
    auto popup = std::make_unique<ListPopup>(std::move(rows), kFirstSizeRow + state_.sizeBucket);
    popup->marked = {kFirstDateRow + state_.dateBucket};

    const SizeF preferred = popup->PreferredSize();
    const RectF button = more_->bounds;
    const SizeF client = window->ClientSize();
    const float width = std::max(preferred.width, button.width);
    const float below = button.Bottom() + 4;
    const float spaceBelow = client.height - 8 - below;
    const float spaceAbove = button.y - 4 - 48;
    float top = below;
    float height = std::min(preferred.height, std::max(spaceBelow, 40.0f));
    // Opens upwards only if the list does not fit below and there is more room above. With client
    // height 600 and a button from 400 to 432, there is 156 below and 348 above, so a list of 300
    // goes above with its top at 96.
    if (preferred.height > spaceBelow && spaceAbove > spaceBelow) {
        height = std::min(preferred.height, spaceAbove);
        top = button.y - 4 - height;
    }
    // Right edges line up unless that crosses the window's right margin; the left margin of 8 is
    // applied last and wins.
    float left = std::min(button.Right() - width, client.width - 8 - width);
    left = std::max(left, 8.0f);
    popup->bounds = RectF{left, top, width, height};
    popup->Arrange();

    moreMenu_.Show(*window, std::move(popup), [this](int row) { ChooseFromMenu(row); });
}

void FilterBar::ChooseFromMenu(int row) {
    CloseMore();
    if (row >= kFirstSizeRow && row < kFirstSizeRow + kSizeRows) {
        const auto bucket = static_cast<std::uint8_t>(row - kFirstSizeRow);
        // Picking the current bucket again closes the menu without a report.
        if (bucket == state_.sizeBucket) return;
        state_.sizeBucket = bucket;
        size_->SetSelected(bucket);
    } else if (row >= kFirstDateRow && row < kFirstDateRow + kDateRows) {
        const auto bucket = static_cast<std::uint8_t>(row - kFirstDateRow);
        if (bucket == state_.dateBucket) return;
        state_.dateBucket = bucket;
        date_->SetSelected(bucket);
    } else {
        // Headings and the separator change nothing.
        return;
    }
    // Comes before Notify, whose callback may destroy the bar.
    UpdateMoreButton();
    Notify();
}

}  // namespace velmora::ui
