#pragma once
// Turns a TreeDataSource into the flat rows a tree list shows: the expanded part of the tree in
// depth-first order, the expanded set, the single selection, a lazy node-to-row index and the
// check totals of groups. The tree list owns one; the files page also drives it directly when
// it restores a view. The model never notices changes in the source: after one, the owner
// calls Reset (the tree list's Refresh). UI thread only.
//
// Sources come from damaged file systems: a directory that contains itself, or a chain deeper
// than any real path, must neither overflow the stack nor wrap the depth. Every walk is
// iterative and skips a group that is already among its own ancestors; rows stop expanding at
// kMaxDepth.
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ui/render_context.h"
#include "ui/widgets/tree_data_source.h"

namespace velmora::ui {

struct TreeRow {
    std::uint64_t node = 0;
    std::int32_t parent = -1;  // row index of the parent row; -1 for a top-level row
    std::uint16_t depth = 0;
    std::uint8_t hasChildren = 0;
    std::uint8_t expanded = 0;  // in the expanded set and really shown open
    friend bool operator==(const TreeRow&, const TreeRow&) = default;
};

class TreeRowModel {
public:
    // Rows at this depth show as groups but do not open.
    static constexpr std::uint16_t kMaxDepth = std::numeric_limits<std::uint16_t>::max();
    // Parent links are 32-bit row indices.
    static constexpr std::size_t kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

    TreeRowModel();

    void SetSource(TreeDataSource* source) { source_ = source; }
    [[nodiscard]] TreeDataSource* Source() const { return source_; }

    // After a new source or a change of its data: forgets every total, recounts and rebuilds
    // (selection carried over); without a source the rows and the selection are cleared.
    void Reset();
    // Re-flattens the rows; a selection whose node is gone or hidden falls back to its nearest
    // visible ancestor.
    void Rebuild();
    // Rebuilds when the expanded set changed.
    void SetExpanded(std::uint64_t node, bool expand);
    // Only inserts (no rebuild); true when the node was not in the set yet.
    bool InsertExpanded(std::uint64_t node) { return expanded_.insert(node).second; }
    [[nodiscard]] bool IsExpanded(std::uint64_t node) const { return expanded_.count(node) != 0; }
    void ClearExpanded() { expanded_.clear(); }

    [[nodiscard]] const std::vector<TreeRow>& Rows() const { return rows_; }
    [[nodiscard]] std::int64_t RowCount() const { return static_cast<std::int64_t>(rows_.size()); }
    // -1 for node 0 and for nodes without a row.
    [[nodiscard]] std::int64_t RowOfNode(std::uint64_t node);

    // Out of range counts as the last row; negative clears. Whether node or row changed.
    bool SelectRow(std::int64_t row);
    void ClearSelection();
    [[nodiscard]] std::uint64_t SelectedNode() const { return selectedNode_; }
    [[nodiscard]] std::int64_t SelectedRow() const { return selectedRow_; }

    [[nodiscard]] CheckState CheckStateOfRow(std::int64_t row);
    [[nodiscard]] bool IsRowCheckable(std::int64_t row);
    [[nodiscard]] TreeTotals GroupTotals(std::uint64_t node);
    void RecountChecks();
    // Sets every checkable leaf below the node (non-checkable groups are skipped whole) and
    // answers the totals under it afterwards. Sub-groups' totals are cached on the way.
    TreeTotals SetCheckedRecursive(std::uint64_t node, bool checked);
    // Space or a check-box click: a checked row is unchecked, any other checked. Totals are
    // adjusted along the row's ancestors, not recounted. False when the row is not checkable.
    bool ToggleRowCheck(std::int64_t row);
    // Ctrl+A: every checkable leaf of the tree.
    void SetAllChecked(bool checked);
    // Drops the cached group totals and the root totals (a refresh recounts them).
    void ClearTotals();

    [[nodiscard]] TreeTotals RootTotals() const { return rootTotals_; }
    [[nodiscard]] bool SourceCounts() const { return sourceCounts_; }

private:
    void Flatten();
    // Counts the checkable leaves under `node` again, caching every sub-group's result (and
    // the node's own, unless it is the root).
    TreeTotals CountGroup(std::uint64_t node);
    bool SourceTotals(std::uint64_t node, TreeTotals& out);
    void CacheUnlessSourceCounts(std::uint64_t node, const TreeTotals& totals);
    [[nodiscard]] bool ValidRow(std::int64_t row) const { return row >= 0 && row < RowCount(); }

    TreeDataSource* source_ = nullptr;
    std::vector<TreeRow> rows_;
    std::unordered_set<std::uint64_t> expanded_;
    std::unordered_map<std::uint64_t, TreeTotals> totalsCache_;
    TreeTotals rootTotals_;
    bool sourceCounts_ = false;
    std::unordered_map<std::uint64_t, std::int64_t> rowIndex_;
    std::uint64_t selectedNode_ = 0;
    std::int64_t selectedRow_ = -1;
};

}  // namespace velmora::ui
