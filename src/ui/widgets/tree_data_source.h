#pragma once
// The interface through which a tree list reads its data. Node ids are chosen by the source and
// unique among the nodes visible at one time; id 0 is the invisible root whose children are the
// top-level rows. A node with children is a group, one without is a leaf. Check states are kept
// by the source for leaves only; a group's state is derived from the leaves below it.
#include <cstdint>
#include <string>

#include "ui/icons.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/widgets/label.h"

namespace velmora::ui {

// Checkable leaves below a node and how many of them are checked.
struct TreeTotals {
    std::uint64_t checkable = 0;
    std::uint64_t checked = 0;
    friend bool operator==(const TreeTotals&, const TreeTotals&) = default;
};

class TreeDataSource {
public:
    virtual ~TreeDataSource() = default;
    virtual std::uint64_t ChildCount(std::uint64_t node) = 0;
    virtual std::uint64_t ChildAt(std::uint64_t node, std::uint64_t index) = 0;
    virtual std::wstring CellText(std::uint64_t node, std::uint64_t column) = 0;
    virtual IconId Icon(std::uint64_t node) = 0;
    virtual RiskLevel Risk(std::uint64_t node) = 0;
    virtual bool HasRisk(std::uint64_t node) = 0;
    virtual TextStyle CellStyle(std::uint64_t node, std::uint64_t column) = 0;
    virtual ColorId CellColor(std::uint64_t node, std::uint64_t column) = 0;
    virtual bool IsCheckable(std::uint64_t node) = 0;
    virtual bool IsChecked(std::uint64_t node) = 0;
    virtual void SetChecked(std::uint64_t node, bool checked) = 0;
    // True when the source filled both counts for the leaves under the node (node 0: the whole
    // tree) from its own bookkeeping; false lets the model count. Large sources answer it so
    // that no counting walk happens.
    virtual bool Totals(std::uint64_t node, std::uint64_t& checkable, std::uint64_t& checked) = 0;
    // Extra tooltip text of the row; empty for none.
    virtual std::wstring Tooltip(std::uint64_t node) = 0;
};

}  // namespace velmora::ui
