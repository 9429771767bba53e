/*
 * Checks the tree row model against a scripted source whose children, check marks and totals are
 * set by hand. A test changes the source or the expanded set, calls Reset or Rebuild, and compares
 * the flat rows, the selection and the totals with written-out answers. Node 0 is the root: it has
 * no row, and 0 is also the selected node when nothing is selected. A seeded random tree compares
 * the running totals with a fresh count, and a very deep chain and a cycle probe the limits of the
 * walk.
 */
#include "ui/widgets/tree_row_model.h"

#include <gtest/gtest.h>

#include <random>

#include "support/ui/scripted_tree_source.h"

namespace velmora::ui {
namespace {

using test::ScriptedTreeSource;

// 1 (3 (6, 7), 4, 5), 2 (8), 9
class TreeRowModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto [parent, child] : std::vector<std::pair<int, int>>{
                 {0, 1}, {0, 2}, {0, 9}, {1, 3}, {1, 4}, {1, 5}, {3, 6}, {3, 7}, {2, 8}}) {
            source.Add(parent, child);
        }
        model.SetSource(&source);
        model.Reset();
    }

    std::vector<std::uint64_t> Nodes() const {
        std::vector<std::uint64_t> nodes;
        for (const TreeRow& row : model.Rows()) nodes.push_back(row.node);
        return nodes;
    }
    // Marks the whole set first and rebuilds once, so the order of the nodes does not matter. A
    // marked node shows its children only while the groups above it are open too.
    void ExpandAll(std::initializer_list<std::uint64_t> nodes) {
        for (std::uint64_t node : nodes) model.InsertExpanded(node);
        model.Rebuild();
    }

    ScriptedTreeSource source;
    TreeRowModel model;
};

TEST_F(TreeRowModelTest, FlattensOnlyExpandedGroupsDepthFirst) {
    source.childAtCalls = 0;
    model.Rebuild();
    EXPECT_EQ(Nodes(), (std::vector<std::uint64_t>{1, 2, 9}));
    EXPECT_EQ(source.childAtCalls, 3u);  // collapsed groups cost a child count, never a walk
    ExpandAll({1, 3});
    EXPECT_EQ(Nodes(), (std::vector<std::uint64_t>{1, 3, 6, 7, 4, 5, 2, 9}));
    // A row is node, row index of the parent, depth, has children, expanded. Node 6 has parent row
    // 1 because node 3 stands at index 1; node 2 has children but was not opened.
    const std::vector<TreeRow> expected{{1, -1, 0, 1, 1}, {3, 0, 1, 1, 1}, {6, 1, 2, 0, 0}, {7, 1, 2, 0, 0},
                                        {4, 0, 1, 0, 0},  {5, 0, 1, 0, 0}, {2, -1, 0, 1, 0}, {9, -1, 0, 0, 0}};
    EXPECT_EQ(model.Rows(), expected);
    EXPECT_EQ(model.RowOfNode(7), 3);
    EXPECT_EQ(model.RowOfNode(8), -1);  // hidden
    EXPECT_EQ(model.RowOfNode(0), -1);

    ScriptedTreeSource empty;
    model.SetSource(&empty);
    model.Reset();
    EXPECT_EQ(model.RowCount(), 0);
    EXPECT_FALSE(model.SelectRow(4));
    EXPECT_EQ(model.SelectedNode(), 0u);
    EXPECT_EQ(model.SelectedRow(), -1);
}

TEST_F(TreeRowModelTest, SelectionClampsAndFallsBackToTheNearestVisibleAncestor) {
    ExpandAll({1, 3});
    struct Case {
        std::int64_t ask;
        std::uint64_t node;
        std::int64_t row;
        bool changed;
    };
    // With eight rows, 99 is cut to row 7, which is node 9, and asking again reports no change. -1
    // clears the selection instead of being cut to row 0. Each case starts from the selection the
    // one before left.
    for (const Case& c : {Case{99, 9, 7, true}, Case{99, 9, 7, false}, Case{-1, 0, -1, true}, Case{2, 6, 2, true}}) {
        EXPECT_EQ(model.SelectRow(c.ask), c.changed) << c.ask;
        EXPECT_EQ(model.SelectedNode(), c.node);
        EXPECT_EQ(model.SelectedRow(), c.row);
    }
    model.SetExpanded(3, false);  // the selected row's parent collapses
    EXPECT_EQ(model.SelectedNode(), 3u);
    EXPECT_EQ(model.SelectedRow(), 1);

    model.SetExpanded(3, true);
    model.SelectRow(model.RowOfNode(7));
    // The source no longer knows node 7, so the way up to 3, and later to 1, has to come from what
    // the model held before the Reset.
    source.Remove(3, 7);
    model.Reset();
    EXPECT_EQ(model.SelectedNode(), 3u);
    source.Remove(1, 3);
    model.Reset();
    EXPECT_EQ(model.SelectedNode(), 1u);
    EXPECT_EQ(model.SelectedRow(), 0);
    source.Remove(0, 1);
    model.Reset();
    EXPECT_EQ(model.SelectedNode(), 0u);
    EXPECT_EQ(model.SelectedRow(), -1);
}

TEST_F(TreeRowModelTest, GroupStatesTogglesAndNonCheckableGroups) {
    ExpandAll({1, 2, 3});
    const std::int64_t group = model.RowOfNode(1);
    EXPECT_EQ(model.CheckStateOfRow(group), CheckState::Unchecked);
    source.checked = {6};
    model.Reset();
    EXPECT_EQ(model.CheckStateOfRow(group), CheckState::Partial);
    EXPECT_EQ(model.RootTotals(), (TreeTotals{6, 1}));

    // Leaf 8 is the only child of group 2, so barring it leaves the group nothing to check.
    source.notCheckable = {8};
    model.Reset();
    EXPECT_FALSE(model.IsRowCheckable(model.RowOfNode(2)));  // a group without a checkable leaf
    EXPECT_FALSE(model.IsRowCheckable(model.RowOfNode(8)));
    EXPECT_EQ(model.CheckStateOfRow(99), CheckState::Unchecked);

    // A partly checked group checks all; a checked one unchecks all; the leaves under a
    // non-checkable sub-group stay as they are.
    source.notCheckable = {3};
    model.Reset();
    EXPECT_FALSE(model.IsRowCheckable(model.RowOfNode(6)));  // its parent is not checkable
    // With 3 barred, group 1 counts only 4 and 5, so the first toggle adds those two. Leaf 6 was
    // checked beforehand and neither toggle touches it.
    ASSERT_TRUE(model.ToggleRowCheck(group));
    EXPECT_EQ(source.checked, (std::set<std::uint64_t>{4, 5, 6}));
    EXPECT_EQ(model.CheckStateOfRow(group), CheckState::Checked);
    ASSERT_TRUE(model.ToggleRowCheck(group));
    EXPECT_EQ(source.checked, (std::set<std::uint64_t>{6}));
    EXPECT_EQ(model.RootTotals(), (TreeTotals{4, 0}));  // 4, 5, 8 and 9

    model.SetAllChecked(true);
    EXPECT_EQ(source.checked, (std::set<std::uint64_t>{4, 5, 6, 8, 9}));
    EXPECT_EQ(model.RootTotals().checked, model.RootTotals().checkable);
    model.SetAllChecked(false);
    EXPECT_EQ(source.checked, (std::set<std::uint64_t>{6}));
}

TEST_F(TreeRowModelTest, TotalsFromTheSourceAreCutToTheCheckableCount) {
    // The source claims 9 checked of 4 for the root and 7 of 3 for node 1. Cut to 3 of 3, node 1
    // reads as Checked, though this test checks no leaf itself.
    source.answeredTotals[0] = TreeTotals{4, 9};
    source.answeredTotals[1] = TreeTotals{3, 7};
    model.Reset();
    EXPECT_TRUE(model.SourceCounts());
    EXPECT_EQ(model.RootTotals(), (TreeTotals{4, 4}));
    EXPECT_EQ(model.GroupTotals(1), (TreeTotals{3, 3}));
    EXPECT_EQ(model.CheckStateOfRow(0), CheckState::Checked);
}

// What the totals of every group must be, counted from scratch.
TreeTotals Recount(ScriptedTreeSource& source, std::uint64_t node, std::map<std::uint64_t, TreeTotals>& out) {
    TreeTotals totals;
    for (std::uint64_t child : source.children[node]) {
        if (!source.children[child].empty()) {
            const TreeTotals sub = Recount(source, child, out);
            // The recursion runs before this test, so a barred group still gets its own entry in
            // `out` while adding nothing to its parent.
            if (!source.IsCheckable(child)) continue;
            totals.checkable += sub.checkable;
            totals.checked += sub.checked;
        } else if (source.IsCheckable(child)) {
            ++totals.checkable;
            if (source.IsChecked(child)) ++totals.checked;
        }
    }
    out[node] = totals;
    return totals;
}

TEST(TreeRowModelRandom, IncrementalTotalsEqualARecountAfterRandomToggles) {
    std::mt19937 random(37);
    ScriptedTreeSource source;
    std::vector<std::uint64_t> groups{0};
    for (std::uint64_t node = 1; node <= 400; ++node) {
        // The parent is drawn from groups added earlier, so no cycle can form. A group that never
        // gets a child counts as a leaf.
        const std::uint64_t parent = groups[random() % groups.size()];
        source.Add(parent, node);
        if (random() % 3 == 0) groups.push_back(node);
        if (random() % 9 == 0) source.notCheckable.insert(node);
        if (random() % 4 == 0) source.checked.insert(node);
    }
    TreeRowModel model;
    model.SetSource(&source);
    for (std::uint64_t group : groups) model.InsertExpanded(group);
    model.Reset();
    for (int step = 0; step < 300; ++step) {
        const auto row = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(model.RowCount()));
        model.ToggleRowCheck(row);
        std::map<std::uint64_t, TreeTotals> expected;
        ASSERT_EQ(model.RootTotals(), Recount(source, 0, expected)) << step;
        for (const TreeRow& shown : model.Rows()) {
            if (shown.hasChildren != 0 && source.IsCheckable(shown.node)) {
                ASSERT_EQ(model.GroupTotals(shown.node), expected[shown.node]) << step << " node " << shown.node;
            }
        }
    }
}

void ExpandNodes(TreeRowModel& model, std::initializer_list<std::uint64_t> nodes) {
    for (std::uint64_t node : nodes) model.InsertExpanded(node);
}

TEST(TreeRowModelDamage, DeepAndCyclicTreesNeitherOverflowNorWrap) {
    // A chain 100,000 groups deep, every one expanded, with one leaf at the bottom.
    constexpr std::uint64_t kDepth = 100000;
    ScriptedTreeSource chain;
    for (std::uint64_t node = 1; node <= kDepth; ++node) chain.Add(node - 1, node);
    TreeRowModel model;
    model.SetSource(&chain);
    for (std::uint64_t node = 1; node <= kDepth; ++node) model.InsertExpanded(node);
    model.Reset();
    ASSERT_EQ(model.RowCount(), TreeRowModel::kMaxDepth + 1);
    // A reference into the model's rows, so it is read before the calls below can rebuild them.
    const TreeRow& deepest = model.Rows().back();
    EXPECT_EQ(deepest.depth, TreeRowModel::kMaxDepth);
    EXPECT_EQ(deepest.hasChildren, 1);
    EXPECT_EQ(deepest.expanded, 0);  // shown as a group that does not open
    // Rows stop at kMaxDepth but counting does not: the one leaf, at depth 99,999, is counted, and
    // toggling row 0 reaches it.
    EXPECT_EQ(model.RootTotals(), (TreeTotals{1, 0}));
    ASSERT_TRUE(model.ToggleRowCheck(0));
    EXPECT_TRUE(chain.IsChecked(kDepth));
    EXPECT_EQ(model.CheckStateOfRow(model.RowCount() - 1), CheckState::Checked);
    model.SelectRow(model.RowCount() - 1);
    model.SetExpanded(1, false);
    EXPECT_EQ(model.SelectedNode(), 1u);

    // A directory that lists its own parent: 1 -> 2 -> (1, 3).
    ScriptedTreeSource cyclic;
    for (auto [parent, child] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 1}, {2, 3}}) cyclic.Add(parent, child);
    model.SetSource(&cyclic);
    model.ClearExpanded();
    ExpandNodes(model, {1, 2});
    model.Reset();
    // Node 1 appears again under 2 but stays closed although it is marked expanded, which ends the
    // cycle. Leaf 3 is therefore the only one counted.
    const std::vector<TreeRow> expected{{1, -1, 0, 1, 1}, {2, 0, 1, 1, 1}, {1, 1, 2, 1, 0}, {3, 1, 2, 0, 0}};
    EXPECT_EQ(model.Rows(), expected);
    EXPECT_EQ(model.GroupTotals(1), (TreeTotals{1, 0}));
    ASSERT_TRUE(model.ToggleRowCheck(0));
    EXPECT_EQ(cyclic.checked, (std::set<std::uint64_t>{3}));
    EXPECT_EQ(model.RootTotals(), (TreeTotals{1, 1}));
}

}  // namespace
}  // namespace velmora::ui
