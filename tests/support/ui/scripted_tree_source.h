/*
 * Answers from public maps and sets keyed by node number, which a test fills directly or through
 * Add and Remove. A node without an entry gets a default: no children, a made-up text, no risk,
 * checkable and unchecked. The queries look entries up without inserting any, so asking about a
 * node does not change the tree.
 */
#pragma once
// An in-memory TreeDataSource for tests: children lists per node, leaf check states, optional
// totals answered by the source, and call counters that show what a widget asked for.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/widgets/tree_data_source.h"

namespace velmora::test {

class ScriptedTreeSource : public ui::TreeDataSource {
public:
    // Appends `child` to `parent`'s children.
    void Add(std::uint64_t parent, std::uint64_t child) { children[parent].push_back(child); }
    // Takes out every occurrence of the child, but leaves the child's own list in place. The
    // parent keeps its entry even when the list is empty, so Icon still answers Folder for it.
    void Remove(std::uint64_t parent, std::uint64_t child) {
        auto& list = children[parent];
        std::erase(list, child);
    }

    std::uint64_t ChildCount(std::uint64_t node) override {
        ++childCountCalls;
        const auto it = children.find(node);
        return it == children.end() ? 0 : it->second.size();
    }
    // An unknown node or an index past the end throws std::out_of_range.
    std::uint64_t ChildAt(std::uint64_t node, std::uint64_t index) override {
        ++childAtCalls;
        return children.at(node).at(index);
    }
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override {
        ++cellTextCalls;
        const auto it = texts.find({node, column});
        if (it != texts.end()) return it->second;
        // Node 7 reads "Node 7" in column 0 and "72" in column 2.
        return column == 0 ? L"Node " + std::to_wstring(node) : std::to_wstring(node * 10 + column);
    }
    ui::IconId Icon(std::uint64_t node) override {
        return children.count(node) != 0 ? ui::IconId::Folder : icon;
    }
    ui::RiskLevel Risk(std::uint64_t node) override {
        const auto it = risks.find(node);
        return it == risks.end() ? ui::RiskLevel::None : it->second;
    }
    // Goes by the entry, not its level: a node stored with RiskLevel::None has a risk here.
    bool HasRisk(std::uint64_t node) override { return risks.count(node) != 0; }
    ui::TextStyle CellStyle(std::uint64_t, std::uint64_t) override { return ui::TextStyle::Body; }
    ui::ColorId CellColor(std::uint64_t, std::uint64_t column) override {
        return column == 0 ? ui::ColorId::TextPrimary : ui::ColorId::TextSecondary;
    }
    bool IsCheckable(std::uint64_t node) override { return notCheckable.count(node) == 0; }
    bool IsChecked(std::uint64_t node) override { return checked.count(node) != 0; }
    // Changes this node alone, without touching its children or consulting notCheckable.
    void SetChecked(std::uint64_t node, bool value) override {
        ++setCheckedCalls;
        if (value) {
            checked.insert(node);
        } else {
            checked.erase(node);
        }
    }
    // The numbers are the test's own, not counted from checked; on false the outputs stay
    // untouched.
    bool Totals(std::uint64_t node, std::uint64_t& checkable, std::uint64_t& checkedCount) override {
        const auto it = answeredTotals.find(node);
        if (it == answeredTotals.end()) return false;
        checkable = it->second.checkable;
        checkedCount = it->second.checked;
        return true;
    }
    std::wstring Tooltip(std::uint64_t node) override {
        const auto it = tooltips.find(node);
        return it == tooltips.end() ? std::wstring() : it->second;
    }

    std::map<std::uint64_t, std::vector<std::uint64_t>> children;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::wstring> texts;
    std::map<std::uint64_t, ui::RiskLevel> risks;
    std::map<std::uint64_t, std::wstring> tooltips;
    std::map<std::uint64_t, ui::TreeTotals> answeredTotals;
    std::set<std::uint64_t> notCheckable;
    std::set<std::uint64_t> checked;
    ui::IconId icon = ui::IconId::File;
    // The counters only go up, even for calls that change nothing, so measuring one step takes a
    // reset or a difference.
    std::uint64_t childCountCalls = 0;
    std::uint64_t childAtCalls = 0;
    std::uint64_t cellTextCalls = 0;
    std::uint64_t setCheckedCalls = 0;
};

}  // namespace velmora::test
