#pragma once
// What the test and benchmark sources of many found files share: a flat list of checkable,
// unchecked, low-risk pictures in body text. A subclass gives the rows (ChildCount, ChildAt) and
// their texts; the totals count the root's children, as a large source keeps its own counts.
#include <cstdint>
#include <string>

#include "ui/widgets/tree_data_source.h"

namespace velmora::test {

class FlatPictureSource : public ui::TreeDataSource {
public:
    ui::IconId Icon(std::uint64_t) override { return ui::IconId::Image; }
    ui::RiskLevel Risk(std::uint64_t) override { return ui::RiskLevel::Low; }
    bool HasRisk(std::uint64_t) override { return false; }
    ui::TextStyle CellStyle(std::uint64_t, std::uint64_t) override { return ui::TextStyle::Body; }
    ui::ColorId CellColor(std::uint64_t, std::uint64_t) override { return ui::ColorId::TextPrimary; }
    bool IsCheckable(std::uint64_t) override { return true; }
    bool IsChecked(std::uint64_t) override { return false; }
    void SetChecked(std::uint64_t, bool) override {}
    bool Totals(std::uint64_t, std::uint64_t& checkable, std::uint64_t& checked) override {
        checkable = ChildCount(0);
        checked = 0;
        return true;
    }
    std::wstring Tooltip(std::uint64_t) override { return {}; }
};

}  // namespace velmora::test
