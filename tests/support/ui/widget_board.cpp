/*
 * Builds a page of sample widgets in three columns and looks for visible damage in a laid-out
 * widget tree. BuildWidgetBoard fills the columns through Controls, Status and Data, which store
 * plain pointers to chosen widgets in the caller's WidgetBoard; the returned tree owns those
 * widgets, so the pointers last no longer than it does. LayoutFaults is independent of the board
 * and walks the tree it is given: Collect compares stack children by their bounds and asks Cut
 * about each visible widget. Both read bounds as they stand, so the tree must be laid out first.
 */
#include "support/ui/widget_board.h"

#include <string>
#include <typeinfo>

#include "core/locale_format.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/partition_bar.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/sector_map.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/split_pane.h"
#include "ui/widgets/stack.h"

namespace velmora::test {

using namespace ui;

namespace {

// The ULL suffix keeps products in 64 bits: 500 * kGiB is 536,870,912,000, far beyond 32 bits.
constexpr std::uint64_t kGiB = 1ULL << 30;

// The colour is looked up at each paint rather than stored, so a page already built follows a
// change of the theme's colours when it is next painted.
class Page : public VStack {
public:
    void Paint(RenderContext& ctx) override { ctx.FillRect(bounds, Theme::Get().Color(ColorId::PageBackground), 0); }
};

Label* Heading(Stack* column, const wchar_t* text) {
    return Add<Label>(column, text, TextStyle::Subtitle);
}

// Items that do not fit the column's width go to a further line instead of sticking out. `spacing`
// sets the gap between neighbours only; the lines stay 8 apart whatever the caller passes.
HStack* Row(Stack* column, float spacing = 8) {
    HStack* row = Add<HStack>(column);
    row->wrap = true;
    row->spacing = spacing;
    row->lineGap = 8;
    return row;
}

// Keeps the order of the list, so the index given to a Segmented or ComboBox counts from 0 in the
// order written at the call.
std::vector<UiText> Texts(std::initializer_list<const wchar_t*> items) {
    std::vector<UiText> out;
    for (const wchar_t* item : items) out.emplace_back(item);
    return out;
}

// Only widgets a test needs to reach go into `board`; the others are there just to be laid out and
// painted.
void Controls(VStack* column, WidgetBoard& board) {
    Heading(column, L"Buttons");
    HStack* buttons = Row(column);
    board.primary = Add<Button>(buttons, L"Save", ButtonStyle::Primary, IconId::Check);
    board.secondary = Add<Button>(buttons, L"Browse", ButtonStyle::Secondary, IconId::Folder);
    Add<Button>(buttons, L"Refresh", ButtonStyle::Subtle, IconId::Refresh);
    board.danger = Add<Button>(buttons, L"Erase", ButtonStyle::Danger);
    HStack* more = Row(column);
    board.disabled = Add<Button>(more, L"Write", ButtonStyle::Primary);
    board.disabled->SetEnabled(false);
    Add<IconButton>(more, IconId::Settings, L"Settings", 32.0f);
    Add<IconButton>(more, IconId::Filter, L"Filter", 32.0f)->active = true;
    Add<IconButton>(more, IconId::Delete, L"Delete", 32.0f)->SetEnabled(false);
    Add<Button>(more, L"", ButtonStyle::Secondary, IconId::More);

    Heading(column, L"Choices");
    board.checked = Add<CheckBox>(column, L"Keep the folder structure", CheckState::Checked);
    Add<CheckBox>(column, L"Skip empty files", CheckState::Unchecked);
    Add<CheckBox>(column, L"Some files of this folder", CheckState::Partial);
    Add<CheckBox>(column, L"Not available here", CheckState::Checked)->SetEnabled(false);
    board.toggleOn = Add<Toggle>(column, L"Dark theme", true);
    Add<Toggle>(column, L"Offsets in hexadecimal", false);
    board.segmented = Add<Segmented>(column, Texts({L"Picture", L"Text", L"Hex"}), 1, ChildLayout::Aligned(CrossAlign::Start));
    HStack* combos = Row(column);
    board.combo = Add<ComboBox>(combos, Texts({L"NTFS", L"FAT32", L"exFAT", L"ext4"}), 0);
    // Index -1 chooses none of the entries, which leaves the placeholder to show.
    ComboBox* empty = Add<ComboBox>(combos, Texts({L"MBR", L"GPT"}), -1);
    empty->SetPlaceholder(L"Table kind");
    HStack* badges = Row(column, 6);
    // One badge for each value from 0 to 4. The bound is tied to the enum's numbers, so a level
    // numbered above 4 would not appear until it is raised.
    for (int level = 0; level <= 4; ++level) Add<Badge>(badges, static_cast<RiskLevel>(level));

    board.selectedCard = Add<Card>(column);
    board.selectedCard->selected = true;
    // The handler is set but does nothing, so a click leaves the page as it was.
    board.selectedCard->onClick = [] {};
    Add<Label>(board.selectedCard, L"Disk 0 · 465.76 GB", TextStyle::BodyStrong);
    Add<Label>(board.selectedCard, L"Samsung SSD 860 EVO · GPT · healthy", TextStyle::Caption, ColorId::TextSecondary);
}

void Status(VStack* column, WidgetBoard& board) {
    Heading(column, L"Status");
    Add<InfoBar>(column, InfoKind::Info, L"Scan finished", L"1,204 files found in 2 min 10 s.");
    Add<InfoBar>(column, InfoKind::Success, L"The boot sector was repaired.", L"");
    board.warning = Add<InfoBar>(column, InfoKind::Warning, L"Bad sectors",
                                 L"42 sectors could not be read; they are zero in the image.");
    board.warning->SetAction(L"Details", [] {});
    board.warning->SetClosable();
    Add<InfoBar>(column, InfoKind::Error, L"The disk is gone", L"It was removed while it was read.");

    VStack* bars = Add<VStack>(column);
    bars->spacing = 10;
    Add<ProgressBar>(bars)->SetValue(0.62f);
    ProgressBar* warning = Add<ProgressBar>(bars);
    warning->SetValue(0.35f);
    warning->tone = ProgressTone::Warning;
    ProgressBar* error = Add<ProgressBar>(bars);
    error->SetValue(0.8f);
    error->tone = ProgressTone::Error;
    Add<ProgressBar>(bars)->indeterminate = true;

    HStack* rings = Row(column, 24);
    board.ring = Add<ProgressRing>(rings, 96.0f);
    board.ring->SetValue(0.62f);
    // The text is not derived from the value: 0.62 above and 62% here have to be changed together.
    board.ring->SetText(L"62%");
    board.ring->SetSubText(L"2 min left");
    Add<ProgressRing>(rings, 40.0f)->indeterminate = true;
    ProgressRing* start = Add<ProgressRing>(rings, 72.0f);
    start->filled = true;
    start->onClick = [] {};
    start->SetText(L"Start");

    UsageBar* usage = Add<UsageBar>(column);
    // These amounts are bytes, while the partition bar below counts sectors. 320 of 500 is 64
    // percent used, and 40 of 500 is 8 percent reclaimable.
    usage->total = 500 * kGiB;
    usage->used = 320 * kGiB;
    usage->reclaimable = 40 * kGiB;
    usage->showLabels = true;

    // `start` and `length` are sectors; the detail text needs bytes, hence the factor 512. The EFI
    // part's 1,085,440 sectors become 555,745,280 bytes.
    auto part = [](std::uint64_t start, std::uint64_t length, ColorId color, const wchar_t* label) {
        PartitionSegment s;
        s.start = start;
        s.length = length;
        s.color = color;
        s.label = label;
        s.detail = app::FormatSize(length * 512);
        s.selectable = true;
        return s;
    };
    board.partitions = Add<PartitionBar>(column);
    // Times 512 this is 500,107,862,016 bytes, the 465.76 GB written on the disk card in Controls.
    const std::uint64_t disk = 976'773'168;  // sectors
    // The parts are in ascending order and do not overlap. EFI ends at 2,048 + 1,085,440 =
    // 1,087,488, exactly where C: starts. C: ends at 615,487,488, which leaves 84,512,512 free
    // sectors before D:, and D: ends at 900,000,000, which leaves 76,773,168 at the end of the
    // disk.
    board.partitions->SetSegments(PartitionBar::FillGaps(
        disk, {part(2048, 1'085'440, ColorId::Chart1, L"EFI"), part(1'087'488, 614'400'000, ColorId::Chart2, L"C: Windows"),
               part(700'000'000, 200'000'000, ColorId::Chart3, L"D: Data")},
        2048, 512));
    // The index counts in the list FillGaps returned, not in the three parts passed to it.
    board.partitions->SetSelected(2);
}

void Data(VStack* column, WidgetBoard& board) {
    Heading(column, L"Data");
    board.table = Add<CompareTable>(column);
    board.table->SetHeaders(L"Field", L"Boot sector", L"Backup");
    // The last field marks a row whose two values differ. It is written by hand, so it must be
    // kept in step with the texts: 8 against 0 is true, 512 against 512 is false.
    board.table->SetRows({
        {L"OEM name", L"NTFS", L"NTFS", false},
        {L"Sector size", L"512", L"512", false},
        {L"Cluster size", L"8", L"0", true},
        {L"Total sectors", L"614,399,999", L"614,399,999", false},
        {L"MFT cluster", L"786,432", L"12", true},
        {L"Serial", L"0x5A3C11F0", L"0x5A3C11F0", false},
    });
    // Counted from 0 this is the "Cluster size" row, one of the two that differ, so the picture
    // shows selection and difference together.
    board.table->SetSelected(2);

    board.sectors = Add<SectorMap>(column);
    // The runs below end at 1,400,003 + 189,997 = 1,590,000, so the last 410,000 sectors of the
    // extent belong to no run.
    board.sectors->SetExtent(0, 2'000'000);
    // Spans as an image map gives them, side by side, so that the legend's counts add up.
    board.sectors->SetRuns({{0, 1'200'000, SectorState::Good}, {1'200'000, 50'000, SectorState::Skipped},
                            {1'250'000, 1, SectorState::Bad}, {1'250'001, 39'999, SectorState::Skipped},
                            {1'290'000, 110'000, SectorState::Good}, {1'400'000, 3, SectorState::Bad},
                            {1'400'003, 189'997, SectorState::Good}});

    board.split = Add<SplitPane>(column, ChildLayout::Fixed(100));
    board.split->minFirst = board.split->minSecond = 80;
    Card* left = board.split->SetFirst<Card>();
    Add<Label>(left, L"Result tree", TextStyle::BodyStrong);
    Add<Label>(left, L"Pictures · 1,204 files", TextStyle::Caption, ColorId::TextSecondary);
    Add<Label>(left, L"Documents · 87 files", TextStyle::Caption, ColorId::TextSecondary);
    Card* right = board.split->SetSecond<Card>();
    Add<Label>(right, L"Preview", TextStyle::BodyStrong);
    Add<Label>(right, L"IMG_0412.jpg", TextStyle::Caption, ColorId::TextSecondary);
    Add<Label>(right, L"JPEG · 3.2 MB", TextStyle::Caption, ColorId::TextSecondary);

    // A list in a card, as pages show them: the scroll view clips to the card's inside.
    Card* list = Add<Card>(column);
    list->SetPadding(4);
    // The height is fixed below what the content needs, so there is something to scroll: twelve
    // lines have 11 gaps of 4 and the padding adds 16, which is 60 of the 88 DIPs before any text.
    board.scroller = Add<ScrollView>(list, ChildLayout::Fixed(88));
    VStack* lines = board.scroller->SetContent<VStack>();
    lines->SetPadding(8);
    lines->spacing = 4;
    for (int i = 1; i <= 12; ++i) Add<Label>(lines, L"Found file " + std::to_wstring(i) + L".jpg", TextStyle::Body);
}

}  // namespace

// Returns the page without laying it out. Each call overwrites all pointers in `board`, so a board
// describes the page built last.
std::unique_ptr<Widget> BuildWidgetBoard(WidgetBoard& board) {
    auto page = std::make_unique<Page>();
    page->SetPadding(24);
    HStack* columns = Add<HStack>(page.get(), ChildLayout::Flex(1));
    columns->spacing = 32;
    columns->crossAlign = CrossAlign::Start;
    for (int i = 0; i < 3; ++i) {
        // Equal flex shares the width evenly. At 1180 DIPs the padding takes 48 and the two gaps
        // 64, which leaves 1068, or 356 for each column.
        VStack* column = Add<VStack>(columns, ChildLayout::Flex(1));
        column->spacing = 12;
        if (i == 0) Controls(column, board);
        if (i == 1) Status(column, board);
        if (i == 2) Data(column, board);
    }
    return page;
}

namespace {

// typeid on a reference to a polymorphic class gives the actual widget type. Its spelling depends
// on the compiler, so a test should not compare the whole text.
std::string Describe(const Widget& w) {
    const RectF& b = w.bounds;
    return std::string(typeid(w).name()) + " at " + std::to_string(b.x) + "," + std::to_string(b.y) + " " +
           std::to_string(b.width) + "x" + std::to_string(b.height);
}

// The first matching type decides, and each type has its own measure of "cut". Where sizes are
// compared, half a DIP is allowed for rounding.
bool Cut(Widget& w) {
    const RectF& b = w.bounds;
    // A label is judged by its tooltip text: a non-empty one counts as cut.
    if (auto* label = dynamic_cast<Label*>(&w)) return !label->TooltipText().empty();
    if (auto* table = dynamic_cast<CompareTable*>(&w)) {
        for (int row = 0; row < static_cast<int>(table->Rows().size()); ++row) {
            if (table->RowCut(row)) return true;
        }
        return false;
    }
    // Measured at the width it was given, so a caption that needs more lines there than the height
    // allows is found; width alone would not tell.
    if (dynamic_cast<CheckBox*>(&w) != nullptr) return w.Measure(b.width).height > b.height + 0.5f;
    // Narrower than it measures, a segmented control gives up padding before its words.
    if (auto* segmented = dynamic_cast<Segmented*>(&w)) return segmented->LeastWidth() > b.width + 0.5f;
    // These are asked for their width without a limit. A button that wants 90.4 in 90 passes, one
    // that wants 91 is cut.
    if (dynamic_cast<Button*>(&w) != nullptr || dynamic_cast<IconButton*>(&w) != nullptr ||
        dynamic_cast<Toggle*>(&w) != nullptr ||
        dynamic_cast<ComboBox*>(&w) != nullptr || dynamic_cast<Badge*>(&w) != nullptr) {
        return w.Measure(kUnbounded).width > b.width + 0.5f;
    }
    return false;
}

// A hidden widget ends the walk, so nothing below it is examined. Faults of a parent come before
// those of its children.
void Collect(Widget& w, std::vector<std::string>& faults) {
    if (!w.visible) return;
    if (Cut(w)) faults.push_back("cut: " + Describe(w));
    // Only stacks are held to these two rules; under any other parent, children may overlap or
    // reach beyond its bounds without a report.
    if (dynamic_cast<Stack*>(&w) != nullptr) {
        std::vector<Widget*> shown;
        for (auto& child : w.children) {
            // Spacers are left out because they show nothing, so one lying over a neighbour is no
            // visible fault.
            if (child->visible && dynamic_cast<Spacer*>(child.get()) == nullptr) shown.push_back(child.get());
        }
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const RectF& c = shown[i]->bounds;
            if (c.x < w.bounds.x - 0.5f || c.y < w.bounds.y - 0.5f || c.Right() > w.bounds.Right() + 0.5f ||
                c.Bottom() > w.bounds.Bottom() + 0.5f) {
                faults.push_back("outside its parent: " + Describe(*shown[i]));
            }
            // Starting after `i` visits each pair once and never compares a widget with itself.
            for (std::size_t j = i + 1; j < shown.size(); ++j) {
                const RectF overlap = Intersect(c, shown[j]->bounds);
                // Both sides must exceed the tolerance: neighbours that share an edge, or overlap
                // by 0.3 along it, are not reported.
                if (overlap.width > 0.5f && overlap.height > 0.5f) {
                    faults.push_back("overlap: " + Describe(*shown[i]) + " and " + Describe(*shown[j]));
                }
            }
        }
    }
    for (auto& child : w.children) Collect(*child, faults);
}

}  // namespace

std::vector<std::string> LayoutFaults(Widget& root) {
    std::vector<std::string> faults;
    Collect(root, faults);
    return faults;
}

}  // namespace velmora::test
