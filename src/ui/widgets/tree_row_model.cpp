/*
 * Flattens a tree data source into a depth-first row list in which a row knows its parent's row
 * index, and keeps the selection and the check totals in step with it. Reset recounts the checks
 * and rebuilds the rows; a change of expansion rebuilds the rows alone. Group totals come from the
 * source if it can supply them, otherwise from a cache filled by walking the tree. A toggle then
 * corrects the cached ancestors by the difference instead of counting again. Node 0 is the root:
 * it has no row, and its totals are held apart from the cache.
 */
#include "ui/widgets/tree_row_model.h"

#include <algorithm>

namespace velmora::ui {

TreeRowModel::TreeRowModel() : expanded_(8) { expanded_.max_load_factor(1.0f); }

// The set of expanded nodes survives a reset, so groups the new data still contains stay open.
void TreeRowModel::Reset() {
    ClearTotals();
    if (source_ == nullptr) {
        rows_.clear();
        rowIndex_.clear();
        ClearSelection();
        return;
    }
    RecountChecks();
    Rebuild();
}

void TreeRowModel::ClearTotals() {
    totalsCache_.clear();
    rootTotals_ = {};
    sourceCounts_ = false;
}

void TreeRowModel::ClearSelection() {
    selectedNode_ = 0;
    selectedRow_ = -1;
}

// Walks depth first with its own stack, so a deep tree cannot exhaust the call stack. If A is open
// and holds A1, and B follows A, the rows are A (parent -1, depth 0), A1 (parent 0, depth 1) and B
// (parent -1, depth 0).
void TreeRowModel::Flatten() {
    struct Frame {
        std::uint64_t node;
        std::int32_t row;
        std::uint64_t count;
        std::uint64_t next;
    };
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> onPath{0};
    stack.push_back(Frame{0, -1, source_->ChildCount(0), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Once the row limit is reached this holds for every remaining frame, so the stack simply
        // unwinds.
        if (top.next >= top.count || rows_.size() >= kMaxRows) {
            onPath.erase(top.node);
            stack.pop_back();
            continue;
        }
        const std::uint64_t parentNode = top.node;
        const std::int32_t parentRow = top.row;
        // The cursor must advance before the push below, because push_back may move the stack and
        // leave `top` dangling.
        const std::uint64_t child = source_->ChildAt(parentNode, top.next++);
        const std::uint64_t grandChildren = source_->ChildCount(child);
        const auto depth = static_cast<std::uint16_t>(stack.size() - 1);
        // A node that is its own ancestor still gets a row but is not opened, which ends a cycle
        // in the data. The depth test bounds the stack in the same way.
        const bool open = grandChildren != 0 && depth < kMaxDepth && expanded_.count(child) != 0 &&
                          onPath.count(child) == 0;
        rows_.push_back(TreeRow{child, parentRow, depth, static_cast<std::uint8_t>(grandChildren != 0),
                                static_cast<std::uint8_t>(open)});
        if (open) {
            onPath.insert(child);
            stack.push_back(Frame{child, static_cast<std::int32_t>(rows_.size() - 1), grandChildren, 0});
        }
    }
}

// Keeps the selection on its node, or moves it to the nearest ancestor that still has a row. With
// G1 selected under G, closing G gives the path {G1, G}; only G is found, so G becomes selected.
void TreeRowModel::Rebuild() {
    std::vector<std::uint64_t> path;
    if (ValidRow(selectedRow_)) {
        // The path has to be gathered before the rows are cleared, since parents are indices into
        // the old rows. It runs from the selected node upwards, so a lower index means nearer.
        for (std::int64_t r = selectedRow_; r >= 0; r = rows_[static_cast<std::size_t>(r)].parent) {
            path.push_back(rows_[static_cast<std::size_t>(r)].node);
        }
    } else if (selectedNode_ != 0) {
        path.push_back(selectedNode_);
    }
    rows_.clear();  // keeps the capacity
    rowIndex_.clear();
    ClearSelection();
    if (source_ != nullptr) Flatten();
    if (path.empty()) return;
    // One pass over the rows for the selection and its ancestors: the node index would cost a
    // hash entry per row (a second under wine for a million rows, after every sort).
    // A deep selection (a damaged tree may be 100,000 levels deep) looks its path up by hash.
    constexpr std::size_t kShortPath = 16;
    std::unordered_map<std::uint64_t, std::size_t> deep;
    if (path.size() > kShortPath) {
        deep.reserve(path.size());
        // emplace keeps the first index of a repeated node, the same nearest match that std::find
        // gives for short paths.
        for (std::size_t i = 0; i < path.size(); ++i) deep.emplace(path[i], i);
    }
    std::vector<std::int64_t> found(path.size(), -1);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        std::size_t at = path.size();
        if (deep.empty()) {
            at = static_cast<std::size_t>(std::find(path.begin(), path.end(), rows_[r].node) - path.begin());
        } else if (const auto it = deep.find(rows_[r].node); it != deep.end()) {
            at = it->second;
        }
        // Where a node is listed more than once, its first row wins.
        if (at < path.size() && found[at] < 0) {
            found[at] = static_cast<std::int64_t>(r);
            if (at == 0) break;  // the selected node itself: nothing nearer
        }
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (found[i] >= 0) {
            selectedNode_ = path[i];
            selectedRow_ = found[i];
            break;
        }
    }
}

// Closing a group leaves the entries of the groups inside it, so they are open again when it is
// reopened. A call that changes nothing skips the rebuild.
void TreeRowModel::SetExpanded(std::uint64_t node, bool expand) {
    const bool changed = expand ? expanded_.insert(node).second : expanded_.erase(node) != 0;
    if (changed) Rebuild();
}

std::int64_t TreeRowModel::RowOfNode(std::uint64_t node) {
    if (node == 0) return -1;
    if (ValidRow(selectedRow_) && rows_[static_cast<std::size_t>(selectedRow_)].node == node) return selectedRow_;
    // The index is built on the first lookup after a rebuild, which empties it; asking for the
    // selected node avoids that cost.
    if (rowIndex_.empty() && !rows_.empty()) {
        rowIndex_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) rowIndex_.emplace(rows_[i].node, static_cast<std::int64_t>(i));
    }
    const auto it = rowIndex_.find(node);
    return it == rowIndex_.end() ? -1 : it->second;
}

// A negative row clears the selection and one past the end is clamped: row 9 of 5 selects row 4.
// Returns whether the selection changed.
bool TreeRowModel::SelectRow(std::int64_t row) {
    std::uint64_t node = 0;
    if (rows_.empty() || row < 0) {
        row = -1;
    } else {
        row = std::min(row, RowCount() - 1);
        node = rows_[static_cast<std::size_t>(row)].node;
    }
    if (node == selectedNode_ && row == selectedRow_) return false;
    selectedNode_ = node;
    selectedRow_ = row;
    return true;
}

// Returns false, with `out` untouched, when the source keeps no totals. Checked is capped at
// checkable.
bool TreeRowModel::SourceTotals(std::uint64_t node, TreeTotals& out) {
    std::uint64_t checkable = 0;
    std::uint64_t checked = 0;
    if (source_ == nullptr || !source_->Totals(node, checkable, checked)) return false;
    out = TreeTotals{checkable, std::min(checkable, checked)};
    return true;
}

void TreeRowModel::CacheUnlessSourceCounts(std::uint64_t node, const TreeTotals& totals) {
    TreeTotals ignored;
    if (!SourceTotals(node, ignored)) totalsCache_[node] = totals;
}

// Sums leaves bottom up and caches every group it finishes, so one count from the root also
// answers later questions about the groups below. A group with 2 checkable leaves, 1 checked, and
// a checkable subgroup of 3 of 3 totals 4 of 5.
TreeTotals TreeRowModel::CountGroup(std::uint64_t start) {
    struct Frame {
        std::uint64_t node;
        std::uint64_t count;
        std::uint64_t next;
        TreeTotals totals;
    };
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> onPath{start};
    stack.push_back(Frame{start, source_->ChildCount(start), 0, {}});
    while (true) {
        Frame& top = stack.back();
        if (top.next < top.count) {
            const std::uint64_t child = source_->ChildAt(top.node, top.next++);
            const std::uint64_t children = source_->ChildCount(child);
            if (children != 0) {
                // A child already on the current path is skipped and adds nothing, otherwise a
                // cycle would never end.
                if (onPath.insert(child).second) stack.push_back(Frame{child, children, 0, {}});
                continue;
            }
            if (source_->IsCheckable(child)) {
                ++top.totals.checkable;
                if (source_->IsChecked(child)) ++top.totals.checked;
            }
            continue;
        }
        const Frame done = top;
        onPath.erase(done.node);
        stack.pop_back();
        if (done.node != 0) totalsCache_[done.node] = done.totals;
        if (stack.empty()) return done.totals;
        // An uncheckable group keeps its own totals in the cache but adds nothing to its parent.
        if (source_->IsCheckable(done.node)) {
            stack.back().totals.checkable += done.totals.checkable;
            stack.back().totals.checked += done.totals.checked;
        }
    }
}

TreeTotals TreeRowModel::GroupTotals(std::uint64_t node) {
    if (source_ == nullptr) return {};
    TreeTotals totals;
    if (SourceTotals(node, totals)) return totals;
    if (const auto it = totalsCache_.find(node); it != totalsCache_.end()) return it->second;
    return CountGroup(node);
}

void TreeRowModel::RecountChecks() {
    if (source_ == nullptr) return;
    TreeTotals totals;
    sourceCounts_ = SourceTotals(0, totals);
    rootTotals_ = sourceCounts_ ? totals : CountGroup(0);
}

// Unlike CountGroup, this does not enter uncheckable groups, so their leaves and cached totals
// stay valid. The totals of the start node are returned without being cached; that is left to the
// caller.
TreeTotals TreeRowModel::SetCheckedRecursive(std::uint64_t start, bool checked) {
    if (source_ == nullptr) return {};
    struct Frame {
        std::uint64_t node;
        std::uint64_t count;
        std::uint64_t next;
        TreeTotals totals;
    };
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> onPath{start};
    stack.push_back(Frame{start, source_->ChildCount(start), 0, {}});
    while (true) {
        Frame& top = stack.back();
        if (top.next < top.count) {
            const std::uint64_t child = source_->ChildAt(top.node, top.next++);
            if (!source_->IsCheckable(child)) continue;  // leaves and whole groups stay as they are
            const std::uint64_t children = source_->ChildCount(child);
            if (children != 0) {
                if (onPath.insert(child).second) stack.push_back(Frame{child, children, 0, {}});
                continue;
            }
            if (source_->IsChecked(child) != checked) source_->SetChecked(child, checked);
            ++top.totals.checkable;
            if (checked) ++top.totals.checked;
            continue;
        }
        const Frame done = top;
        onPath.erase(done.node);
        stack.pop_back();
        if (stack.empty()) return done.totals;
        CacheUnlessSourceCounts(done.node, done.totals);
        stack.back().totals.checkable += done.totals.checkable;
        stack.back().totals.checked += done.totals.checked;
    }
}

// A group with nothing checked is Unchecked, even when it has nothing to check; 3 of 5 is Partial
// and 5 of 5 Checked.
CheckState TreeRowModel::CheckStateOfRow(std::int64_t row) {
    if (!ValidRow(row)) return CheckState::Unchecked;
    const TreeRow& r = rows_[static_cast<std::size_t>(row)];
    if (r.hasChildren != 0) {
        const TreeTotals totals = GroupTotals(r.node);
        if (totals.checked == 0) return CheckState::Unchecked;
        return totals.checked < totals.checkable ? CheckState::Partial : CheckState::Checked;
    }
    return source_ != nullptr && source_->IsChecked(r.node) ? CheckState::Checked : CheckState::Unchecked;
}

bool TreeRowModel::IsRowCheckable(std::int64_t row) {
    if (source_ == nullptr || !ValidRow(row)) return false;
    // An uncheckable ancestor blocks the row as well. ToggleRowCheck relies on this: every
    // ancestor's totals include the row, so all of them can take the same difference.
    for (std::int64_t r = row; r >= 0; r = rows_[static_cast<std::size_t>(r)].parent) {
        if (!source_->IsCheckable(rows_[static_cast<std::size_t>(r)].node)) return false;
    }
    const TreeRow& r = rows_[static_cast<std::size_t>(row)];
    return r.hasChildren == 0 || GroupTotals(r.node).checkable != 0;
}

bool TreeRowModel::ToggleRowCheck(std::int64_t row) {
    if (!IsRowCheckable(row)) return false;
    const TreeRow r = rows_[static_cast<std::size_t>(row)];
    // A partial group becomes fully checked. At 3 of 5 the difference is +2, and a parent at 10 of
    // 20 goes to 12 of 20.
    const bool check = CheckStateOfRow(row) != CheckState::Checked;
    std::int64_t delta = 0;
    if (r.hasChildren != 0) {
        // Must be read before the change, which replaces the totals it came from.
        const TreeTotals before = GroupTotals(r.node);
        const TreeTotals after = SetCheckedRecursive(r.node, check);
        CacheUnlessSourceCounts(r.node, after);
        delta = static_cast<std::int64_t>(after.checked) - static_cast<std::int64_t>(before.checked);
    } else if (source_->IsChecked(r.node) != check) {
        source_->SetChecked(r.node, check);
        delta = check ? 1 : -1;
    }
    if (sourceCounts_) {
        RecountChecks();
        return true;
    }
    if (delta == 0) return true;
    const auto apply = [delta](TreeTotals& totals) {
        totals.checked = static_cast<std::uint64_t>(static_cast<std::int64_t>(totals.checked) + delta);
    };
    for (std::int64_t p = r.parent; p >= 0; p = rows_[static_cast<std::size_t>(p)].parent) {
        const auto it = totalsCache_.find(rows_[static_cast<std::size_t>(p)].node);
        // An ancestor without a cached total needs no correction, as it will be counted from the
        // source when asked for.
        if (it != totalsCache_.end()) apply(it->second);
    }
    apply(rootTotals_);
    return true;
}

void TreeRowModel::SetAllChecked(bool checked) {
    if (source_ == nullptr) return;
    SetCheckedRecursive(0, checked);
    if (sourceCounts_) {
        RecountChecks();
    } else {
        // Checking does not alter how many leaves are checkable, so the root total follows without
        // another walk.
        rootTotals_.checked = checked ? rootTotals_.checkable : 0;
    }
}

}  // namespace velmora::ui
