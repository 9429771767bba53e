#pragma once
// What the user reads when a recovery run ends: a status glyph and title, how many files came
// through and how much, the counts, the error that stopped the run, and every file that did not
// come through cleanly, grouped by outcome with a word on what each group means. Open target
// folder and Done below. A listed file opens in its folder only when its path is one the run
// itself wrote inside the target; the catalogue paths of files not written are names read off
// the scanned disk, relative to nothing, and are shown only. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/file_index.h"
#include "engine/recover/recover_files.h"
#include "ui/widget.h"
#include "ui/widgets/tree_data_source.h"
#include "ui/widgets/tree_list.h"

namespace velmora::ui {
class Button;
class Label;
class VStack;
}  // namespace velmora::ui

namespace velmora::pages::files {

struct ResultGroup {
    std::uint8_t outcome = 0;  // a RecoverStatus other than Recovered
    std::uint8_t reason = 0;   // the ErrorCode of failed items, else 0
    std::uint64_t byteTotal = 0;
    std::vector<std::uint64_t> items;  // indices into the report's items
};

struct ResultRow {
    std::wstring path;
    std::wstring detail;
    std::uint64_t size = 0;
    bool openable = false;  // a file the run wrote inside the target folder
};

// Failed groups first (one per reason, ascending), then with unreadable sectors, skipped,
// stopped; cleanly recovered items are left out.
[[nodiscard]] std::vector<ResultGroup> GroupByOutcome(const std::vector<engine::recover::RecoverItem>& items);
[[nodiscard]] std::wstring ResultGroupTitle(const ResultGroup& group);
// Whether `path` is absolute and lies below `folder`.
[[nodiscard]] bool PathInsideFolder(std::wstring_view path, std::wstring_view folder);

// Groups list at most this many rows; their counts and byte totals cover every item.
inline constexpr std::size_t kResultRowsPerGroup = 5000;

// Node ids: 0 the root; group g is (g + 1) << 32; row r of group g adds r + 1.
class ResultSource final : public ui::TreeDataSource {
public:
    void Build(const std::vector<engine::recover::RecoverItem>& items, const engine::index::FileIndex* index,
               const std::wstring& target);
    [[nodiscard]] const std::vector<ResultGroup>& Groups() const { return groups_; }
    [[nodiscard]] const ResultRow* RowOf(std::uint64_t node) const;

    std::uint64_t ChildCount(std::uint64_t node) override;
    std::uint64_t ChildAt(std::uint64_t node, std::uint64_t index) override;
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override;
    ui::IconId Icon(std::uint64_t node) override;
    ui::RiskLevel Risk(std::uint64_t) override { return ui::RiskLevel{}; }
    bool HasRisk(std::uint64_t) override { return true; }
    ui::TextStyle CellStyle(std::uint64_t node, std::uint64_t column) override;
    ui::ColorId CellColor(std::uint64_t node, std::uint64_t column) override;
    bool IsCheckable(std::uint64_t) override { return false; }
    bool IsChecked(std::uint64_t) override { return false; }
    void SetChecked(std::uint64_t, bool) override {}
    bool Totals(std::uint64_t, std::uint64_t&, std::uint64_t&) override { return false; }
    std::wstring Tooltip(std::uint64_t) override { return {}; }

private:
    [[nodiscard]] const ResultGroup* GroupOf(std::uint64_t node) const;

    std::vector<ResultGroup> groups_;
    std::vector<std::vector<ResultRow>> rows_;
};

// A status icon on a tinted disc.
class ResultGlyph : public ui::Widget {
public:
    ui::SizeF Measure(float availableWidth) override;
    void Paint(ui::RenderContext& ctx) override;
    void Set(ui::IconId icon, ui::ColorId color);
    [[nodiscard]] ui::IconId Icon() const { return icon_; }
    [[nodiscard]] ui::ColorId Color() const { return color_; }

private:
    ui::IconId icon_ = ui::IconId::CheckCircle;
    ui::ColorId color_ = ui::ColorId::Success;
};

// The list of groups, as tall as its visible rows (1 to 8) so that the panel grows and shrinks
// as groups open and close.
class ResultTree : public ui::TreeList {
public:
    ResultTree();
    ui::SizeF Measure(float availableWidth) override;
    bool OnMouseUp(const ui::MouseEvent& event) override;
    bool OnDoubleClick(const ui::MouseEvent& event) override;
    bool OnKeyDown(const ui::KeyEvent& event) override;

private:
    void RelayoutIfRowsChanged();
    std::int64_t lastRows_ = -1;
};

class RecoverResultPanel : public ui::Widget {
public:
    RecoverResultPanel();
    ~RecoverResultPanel() override;

    void Fill(const engine::recover::RecoverReport& report, std::shared_ptr<engine::index::FileIndex> index,
              std::wstring target);

    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;
    void OnLanguageChanged() override;

    // Opens the row's file in its folder; nothing for a group, a row the run did not write
    // inside the target, or a file that is gone. True when the shell was asked.
    bool OpenRow(std::uint64_t node);
    void OpenTarget();

    std::function<void()> onDone;

    [[nodiscard]] ResultGlyph* Glyph() const { return glyph_; }
    [[nodiscard]] ui::Label* Title() const { return title_; }
    [[nodiscard]] ui::Label* RecoveredLabel() const { return recovered_; }
    [[nodiscard]] ui::Label* CountsLabel() const { return counts_; }
    [[nodiscard]] ui::Label* ErrorLabel() const { return error_; }
    [[nodiscard]] ui::VStack* GroupsBox() const { return groupsBox_; }
    [[nodiscard]] ResultTree* Tree() const { return tree_; }
    [[nodiscard]] ui::Button* OpenTargetButton() const { return openTarget_; }
    [[nodiscard]] ui::Button* DoneButton() const { return done_; }
    [[nodiscard]] ResultSource& Source() { return source_; }
    [[nodiscard]] const engine::recover::RecoverReport& Report() const { return report_; }

private:
    void Build();

    engine::recover::RecoverReport report_;
    std::shared_ptr<engine::index::FileIndex> index_;
    std::wstring target_;
    ResultSource source_;
    ui::VStack* root_ = nullptr;
    ResultGlyph* glyph_ = nullptr;
    ui::Label* title_ = nullptr;
    ui::Label* recovered_ = nullptr;
    ui::Label* counts_ = nullptr;
    ui::Label* error_ = nullptr;
    ui::VStack* groupsBox_ = nullptr;
    ResultTree* tree_ = nullptr;
    ui::Button* openTarget_ = nullptr;
    ui::Button* done_ = nullptr;
};

}  // namespace velmora::pages::files
