#pragma once
// A page holding one of each widget in its main states, for the pictures of the window tests
// and the paint benchmark. Portable: it only builds widgets; the caller puts it in a window.
#include <memory>
#include <string>
#include <vector>

#include "ui/widget.h"

namespace velmora::ui {
class Button;
class CheckBox;
class ComboBox;
class CompareTable;
class Card;
class InfoBar;
class PartitionBar;
class ProgressRing;
class ScrollView;
class SectorMap;
class Segmented;
class SplitPane;
class Toggle;
}  // namespace velmora::ui

namespace velmora::test {

// The widgets a picture test looks at.
struct WidgetBoard {
    ui::Button* primary = nullptr;
    ui::Button* secondary = nullptr;
    ui::Button* danger = nullptr;
    ui::Button* disabled = nullptr;
    ui::CheckBox* checked = nullptr;
    ui::Toggle* toggleOn = nullptr;
    ui::Segmented* segmented = nullptr;
    ui::ComboBox* combo = nullptr;
    ui::Card* selectedCard = nullptr;
    ui::InfoBar* warning = nullptr;
    ui::ProgressRing* ring = nullptr;
    ui::PartitionBar* partitions = nullptr;
    ui::CompareTable* table = nullptr;
    ui::SectorMap* sectors = nullptr;
    ui::SplitPane* split = nullptr;
    ui::ScrollView* scroller = nullptr;
};

// About 1180 x 760 DIPs of content.
[[nodiscard]] std::unique_ptr<ui::Widget> BuildWidgetBoard(WidgetBoard& board);

// What a person would see as broken in a laid-out tree: a control or label cut short, stack
// children overlapping or sticking out of their stack. Empty when all is well.
[[nodiscard]] std::vector<std::string> LayoutFaults(ui::Widget& root);

}  // namespace velmora::test
