#pragma once
// The files page's result list as a tree: the file index shown by path (folders as the file
// systems reported them, with the lost-files folder among the top level, and after them one group
// of the carved files, which belong to no folder, grouped as in the type view), by type (carved
// files grouped by category, then format) or, while a filter is set, flat in path order. Every
// file found is thus reachable in the path view, and checking all of it checks them all. The source
// also keeps the user's check marks and running totals of checkable and checked entries per
// folder, per format group and for the whole tree, so that group check boxes never walk a large
// subtree, and the selection counters the page shows.
//
// UI thread only. The index may grow on a scan worker meanwhile: every call into it takes its
// shared lock by itself, and Sync classifies only the entries added since the last Sync.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/index/file_index.h"
#include "engine/index/index_filter.h"
#include "pages/files/file_texts.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace velmora::pages::files {

// Node ids. 0 the root; entry index i is i + 1 (up to 2^32); groups of the type view above 2^40;
// the group of the path view that holds the carved files, above every other.
inline constexpr std::uint64_t kNoNode = 0x100000000ull;
inline constexpr std::uint64_t kFormatGroupBase = 1ull << 40;
inline constexpr std::uint64_t kCategoryGroupBase = 1ull << 41;
inline constexpr std::uint64_t kCarvedGroupNode = kCategoryGroupBase + kFormatGroupBase;

[[nodiscard]] constexpr std::uint64_t EntryNode(std::uint32_t entry) { return std::uint64_t{entry} + 1; }
[[nodiscard]] constexpr std::uint64_t FormatGroupNode(std::uint16_t formatId, std::uint8_t categoryHint) {
    return kFormatGroupBase + (std::uint64_t{categoryHint} << 16) + formatId;
}
[[nodiscard]] constexpr std::uint64_t CategoryGroupNode(std::uint8_t category) {
    return kCategoryGroupBase + category;
}

class IndexTreeSource {
public:
    using FormatLookup = std::function<FormatInfo(std::uint16_t formatId)>;

    enum class View : std::uint8_t { Path = 0, Type = 1 };

    // Column kinds, one per list column in display order.
    enum ColumnKind : std::uint64_t { kName = 0, kSize = 1, kModified = 2, kState = 3 };

    struct CheckTotals {
        std::uint64_t checkable = 0;
        std::uint64_t checked = 0;
    };

    struct FormatGroup {
        std::uint16_t formatId = 0;
        std::uint8_t categoryHint = 0;  // as the entries store it: category + 1, 0 = the format's
        std::uint8_t known = 0;
        std::uint8_t category = 8;
        std::wstring name;
        std::wstring extension;
        std::uint64_t fileCount = 0;
        std::uint64_t byteTotal = 0;
    };

    struct CategoryGroup {
        std::uint8_t category = 8;
        std::vector<FormatGroup> formats;
        std::uint64_t fileCount = 0;
        std::uint64_t byteTotal = 0;
    };

    IndexTreeSource();
    virtual ~IndexTreeSource();

    // A fresh life over another index: no filter, no check marks, no caches.
    void SetIndex(std::shared_ptr<engine::index::FileIndex> index);
    // A query that sets nothing but files-only removes the filter.
    void SetFilter(const engine::index::FileFilter& query);
    void SetFormatInfo(FormatLookup lookup);
    // Classifies the entries added since the last call; rebuilds the top level, the type groups
    // and the filter's matches.
    void Sync();
    // Forgets the classification (kinds, links, totals); check marks and counters stay.
    void ResetCaches();

    [[nodiscard]] const std::shared_ptr<engine::index::FileIndex>& Index() const { return index_; }
    [[nodiscard]] View GetView() const { return view_; }
    void SetView(View view) { view_ = view; }
    [[nodiscard]] bool Filtered() const { return filter_ != nullptr; }
    void SetColumns(std::vector<std::uint64_t> kinds) { columns_ = std::move(kinds); }
    [[nodiscard]] const std::vector<std::uint64_t>& Columns() const { return columns_; }
    [[nodiscard]] const std::vector<CategoryGroup>& Groups() const { return groups_; }
    // Whether the path view lists anything besides the group of carved files.
    [[nodiscard]] bool HasPathEntries() const { return !top_.empty(); }

    // The selection: checked entries in index order, and its counters.
    [[nodiscard]] std::vector<std::uint32_t> CheckedEntries() const;
    [[nodiscard]] std::uint64_t CheckedFileCount() const { return checkedFiles_; }
    [[nodiscard]] std::uint64_t CheckedByteCount() const { return checkedBytes_; }
    [[nodiscard]] std::uint64_t CheckedEntryCount() const { return checkedEntries_; }

    // The tree list's questions.
    [[nodiscard]] virtual std::uint64_t ChildCount(std::uint64_t node);
    [[nodiscard]] virtual std::uint64_t ChildAt(std::uint64_t node, std::uint64_t position);
    [[nodiscard]] virtual std::wstring CellText(std::uint64_t node, std::uint64_t column);
    [[nodiscard]] virtual ui::IconId Icon(std::uint64_t node);
    [[nodiscard]] virtual std::uint8_t Risk(std::uint64_t node);
    [[nodiscard]] virtual bool HasRisk(std::uint64_t node);
    [[nodiscard]] virtual ui::TextStyle CellStyle(std::uint64_t node, std::uint64_t column);
    [[nodiscard]] virtual ui::ColorId CellColor(std::uint64_t node, std::uint64_t column);
    [[nodiscard]] virtual bool IsCheckable(std::uint64_t node);
    [[nodiscard]] virtual bool IsChecked(std::uint64_t node);
    virtual void SetChecked(std::uint64_t node, bool checked);
    [[nodiscard]] virtual bool Totals(std::uint64_t node, std::uint64_t& checkable, std::uint64_t& checked);
    [[nodiscard]] virtual std::wstring Tooltip(std::uint64_t node);

private:
    enum class Mode { Path, Type, Flat };
    [[nodiscard]] Mode CurrentMode() const;
    [[nodiscard]] const CategoryGroup* FindCategory(std::uint64_t node) const;
    [[nodiscard]] const FormatGroup* FindFormat(std::uint64_t node) const;
    [[nodiscard]] std::uint64_t ColumnKindAt(std::uint64_t column) const;
    // The carved-file group of the path view: shown while there are carved files.
    [[nodiscard]] bool IsCarvedGroup(std::uint64_t node) const;
    [[nodiscard]] CheckTotals CarvedTotals() const;
    [[nodiscard]] bool MarkOf(std::uint32_t entry) const;
    // Clears an entry's tick and takes it off the selection counters (not off the totals).
    void DropMark(std::uint32_t entry);
    [[nodiscard]] bool CheckableOf(const engine::index::EntryInfo& entry);
    void AddToAncestors(std::uint32_t entry, std::int64_t checkable, std::int64_t checked);
    void RebuildTypeGroups();
    void RebuildTop();

    std::shared_ptr<engine::index::FileIndex> index_;
    View view_ = View::Path;
    std::unique_ptr<engine::index::IndexFilter> filter_;
    FormatLookup lookup_;
    std::vector<std::uint64_t> columns_ = {kName, kSize, kModified, kState};
    std::vector<std::uint32_t> top_;
    std::vector<CategoryGroup> groups_;
    std::vector<std::uint8_t> checked_;  // 1 = checked; shorter than the index reads as unchecked
    std::uint64_t checkedFiles_ = 0;
    std::uint64_t checkedBytes_ = 0;
    std::uint64_t checkedEntries_ = 0;
    std::vector<std::uint8_t> checkable_;  // 0 not known yet, 1 checkable, 2 not
    // 0 not counted, 1 a counted leaf of the path view, 2 a folder with children, 3 a carved file.
    std::vector<std::uint8_t> kind_;
    // Kinds 0-2: the parent entry (0 for the top, an invalid parent or the entry itself); kind 3:
    // the format key (format id << 8 | category hint).
    std::vector<std::uint32_t> link_;
    std::unordered_map<std::uint32_t, CheckTotals> folderTotals_;
    std::unordered_map<std::uint32_t, CheckTotals> formatTotals_;
    CheckTotals rootTotals_;
    std::uint64_t synced_ = 0;
    std::uint64_t tableIdentity_ = 0;
};

// The icon of a file by the extension of its name (the last dot not leading the name).
[[nodiscard]] ui::IconId IconOfFileName(std::wstring_view name);

}  // namespace velmora::pages::files
