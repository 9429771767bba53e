#pragma once
// The boot-repair page: the user picks a partition (or a disk and one of its partitions), the page
// analyses its boot structures on a worker, shows primary and backup side by side (summary, a
// field table and, in the expert view, the raw sectors), offers the repairs the engine proved,
// writes the chosen one through the write gate after the confirmation and can undo the last
// write. Page state changes on the UI thread only; disk work runs on the worker pool and reports
// back only while the page lives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/repair/repair_analysis.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/write_plan.h"
#include "pages/disk_loader.h"
#include "pages/partitions/partitions_page.h"
#include "pages/repair/repair_helpers.h"
#include "pages/write_road.h"
#include "shell/vel_page.h"
#include "ui/widgets/hex_data_source.h"

namespace velmora::ui {
class Badge;
class Button;
class CheckBox;
class CompareTable;
class ComboBox;
class HexView;
class HStack;
class InfoBar;
class Label;
class ProgressBar;
class ScrollView;
class Segmented;
class VStack;
class Card;
}  // namespace velmora::ui

namespace velmora::pages::repair {

class TwoSideRow;

using PickSourceFn =
    std::function<void(ui::WidgetHost&, std::function<void(std::shared_ptr<engine::io::BlockDevice>)>)>;

struct RepairPageServices {
    partitions::ConfirmWriteFn confirmWrite;  // empty: the write confirmation dialog
    partitions::CommitFn commit;              // empty: the gate's commit
    partitions::ReopenFn reopen;              // empty: the written volume's parent opened afresh
    PickSourceFn pickSource;                  // empty: the source picker, over `pickerDisks`
    DiskLoaderFns pickerDisks;                // empty: the machine's disks
    app::TaskRunner* runner = nullptr;        // null: the process's worker pool
};

enum class RepairOp : std::uint8_t { Idle = 0, LoadingSource = 1, Analysing = 2, Preparing = 3, Confirming = 4, Committing = 5 };
enum class SourceClass : std::uint8_t { None = 0, Volume = 1, Disk = 2, MountedVolume = 3 };

// What a prepare worker hands back: the gate's prepared write, or the key of why there is none
// (an error, or a notice when there is nothing to write).
struct RepairPrepareResult {
    std::optional<engine::safety::PreparedWrite> write;
    std::string error;
    std::string notice;
};

// What the commit worker hands back.
struct RepairCommitOutcome {
    engine::Result result;
    engine::io::OpenResult reopened;
    bool undo = false;
    bool ran = true;  // false: the task was dropped unrun, nothing was written or reopened
};

class RepairPage : public VelPage {
public:
    explicit RepairPage(RepairPageServices services = {});
    ~RepairPage() override;

    void Arrange() override;
    void OnLanguageChanged() override;
    std::string Id() override { return "repair"; }
    void OnShow() override;
    void OnHide() override { shown_ = false; }
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;  // repair_demo.cpp
    bool IsBusy() override;
    void Shutdown() override;

    void ApplySource(std::shared_ptr<engine::io::BlockDevice> next);
    void Analyse();
    void RefreshHeader();
    void RefreshActions();
    void RefreshCompare();
    void RefreshHex();
    void SelectPartition(int index);
    void PickSource();
    void UseDiskSlice();
    void StopAnalysis();
    void Browse();
    void StartAction(engine::repair::RepairAction action);
    void OnPrepared(RepairPrepareResult result, bool undo, const std::shared_ptr<engine::io::BlockDevice>& device);
    void Commit(const std::shared_ptr<const engine::safety::PreparedWrite>& write,
                const std::shared_ptr<engine::io::BlockDevice>& device, bool undo,
                std::optional<engine::safety::WriteConfirmation> confirmation);
    void OnCommitted(RepairCommitOutcome outcome);
    // At an end of the write road: the source chosen while the page wrote, else the page as it is.
    void TakeWaitingSourceOrRefresh();
    void StartUndo();
    void OnBackupsListed(std::vector<engine::safety::BackupInfo> backups);

    // The kind handed to the analysis: the file-system box's choice, else the partition's.
    [[nodiscard]] std::uint8_t AnalysisKind() const;

    RepairPageServices services;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::shared_ptr<CommitGuard> commitGuard = std::make_shared<CommitGuard>();
    std::shared_ptr<const engine::safety::PreparedWrite> inFlight;
    std::shared_ptr<core::CancelToken> cancel;
    RepairOp op = RepairOp::Idle;
    std::shared_ptr<engine::io::BlockDevice> source;
    SourceClass sourceClass = SourceClass::None;
    SourceClass shownClass = SourceClass::Disk;
    std::shared_ptr<engine::io::BlockDevice> disk;
    std::vector<PartitionChoice> choices;
    int chosen = -1;
    std::uint64_t chosenStart = ~0ull;
    std::shared_ptr<engine::io::BlockDevice> volume;
    engine::repair::RepairAnalysis analysis;
    bool analysisShown = false;
    bool analysisStopped = false;
    // A write went through but its volume could not be opened again: the analysis shown is from
    // before it; nothing reads or writes the volume until the source is chosen again.
    bool analysisBeforeWrite = false;
    std::uint64_t generation = 0;
    int hubSubscription = 0;
    int settingsSubscription = 0;
    bool sourcePending = true;
    bool demo = false;
    bool demoExpert = false;
    bool expertView = false;
    std::vector<engine::repair::RepairAction> builtActions;
    bool builtValid = false;
    int hexSide = 0;
    bool revealHex = false;

    ui::ScrollView* scroll = nullptr;
    ui::VStack* content = nullptr;
    ui::Button* sourceButton = nullptr;
    ui::ComboBox* fsBox = nullptr;
    ui::Button* analyseButton = nullptr;
    ui::InfoBar* sourceBar = nullptr;
    ui::InfoBar* blockedBar = nullptr;
    ui::InfoBar* staleBar = nullptr;
    ui::HStack* partitionRow = nullptr;
    ui::ComboBox* partitionBox = nullptr;
    ui::HStack* progressRow = nullptr;
    ui::ProgressBar* progressBar = nullptr;
    ui::Label* statusLabel = nullptr;
    ui::Button* stopButton = nullptr;
    ui::Card* summaryCard = nullptr;
    ui::Label* fsLine = nullptr;
    ui::Label* placesLine = nullptr;
    ui::Badge* primaryBadge = nullptr;
    ui::Label* primaryReason = nullptr;
    ui::HStack* backupRow = nullptr;
    ui::Badge* backupBadge = nullptr;
    ui::Label* backupReason = nullptr;
    ui::InfoBar* adviceBar = nullptr;
    ui::Label* notesLabel = nullptr;
    ui::HStack* actionRow = nullptr;
    ui::Label* actionHelp = nullptr;
    ui::CheckBox* hiddenOption = nullptr;
    ui::Button* browseButton = nullptr;
    ui::Button* undoButton = nullptr;
    ui::VStack* compareSection = nullptr;
    ui::Label* compareSummary = nullptr;
    ui::CompareTable* compareTable = nullptr;
    ui::VStack* hexSection = nullptr;
    ui::Segmented* hexSwitch = nullptr;
    ui::Label* placeLabel = nullptr;
    ui::HexView* hexView = nullptr;
    std::vector<ui::Button*> actionButtons;

private:
    void Build();
    void BuildSummary(ui::VStack* parent);
    void OnHubChanged();
    void PostWork(std::function<void()> task);
    void ShowToast(const std::wstring& text, int kind);
    [[nodiscard]] bool Busy() const { return op != RepairOp::Idle; }
    [[nodiscard]] bool Writing() const {
        return op == RepairOp::Preparing || op == RepairOp::Confirming || op == RepairOp::Committing;
    }
    void StartAnalysisWorker();
    void OnSourceLoaded(std::uint64_t carried, std::vector<PartitionChoice> list);
    void OnAnalysed(std::uint64_t carried, engine::repair::RepairAnalysis result);
    void ShowUndoQuestion(const engine::safety::BackupInfo& backup);
    void FitCopyTitles();

    std::unique_ptr<ui::MemoryHexSource> primaryBytes_;
    std::unique_ptr<ui::MemoryHexSource> backupBytes_;
    std::vector<std::uint8_t> primaryCopy_;
    std::vector<std::uint8_t> backupCopy_;
    ui::HexDataSource* shownHex_ = nullptr;
    ui::Label* primaryTitle_ = nullptr;
    ui::Label* backupTitle_ = nullptr;
    ui::HStack* primaryRow_ = nullptr;
    float copyTitleWidth_ = 0;
    bool shown_ = false;
};

}  // namespace velmora::pages::repair
