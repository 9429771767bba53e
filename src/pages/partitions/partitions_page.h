#pragma once
// The partition-recovery page: reads the chosen disk's table, searches it for lost partitions,
// lets the user choose what the new table holds, writes it through the write gate after the
// confirmation, undoes such a write from its backup, and hands a partition to the files page.
// Everything here runs on the UI thread; disk work runs on the worker pool and reports back only
// while the page lives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/safety/backups_list.h"
#include "engine/safety/write_plan.h"
#include "pages/disk_loader.h"
#include "pages/partitions/results_table.h"
#include "pages/partitions/search_job.h"
#include "pages/partitions/partition_texts.h"
#include "pages/partitions/table_model.h"
#include "pages/partitions/table_write.h"
#include "pages/write_road.h"
#include "shell/vel_page.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/partition_bar.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/text_box.h"

namespace velmora::pages::partitions {

// The write confirmation: shows the prepared write and answers with the gate's confirmation, or
// with nothing when the user declined.
using ConfirmWriteFn = std::function<void(ui::WidgetHost&, std::shared_ptr<const engine::safety::PreparedWrite>,
                                          std::function<void(std::optional<engine::safety::WriteConfirmation>)>)>;

struct PartitionsPageServices {
    ConfirmWriteFn confirmWrite;  // empty: the write-confirmation dialog, which confirms through the gate
    CommitFn commit;              // empty: the gate's commit
    ReopenFn reopen;              // empty: the written source opened afresh by number or path
    app::TaskRunner* runner = nullptr;  // null: the process's worker pool
    DiskLoaderFns pickerDisks;          // what the source picker lists; empty: the machine's disks
};

class PartitionsPage : public VelPage {
public:
    // Op states of the page's one foreground operation.
    enum OpState : std::uint8_t { kIdle = 0, kLoading = 1, kPreparing = 2, kConfirming = 3, kCommitting = 4 };

    explicit PartitionsPage(PartitionsPageServices services = {});
    ~PartitionsPage() override;

    void Arrange() override;
    void OnLanguageChanged() override;
    std::string Id() override { return "partitions"; }
    void OnShow() override;
    void OnHide() override { shown = false; }
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;  // partitions_demo.cpp
    bool IsBusy() override;
    void Shutdown() override;

    void ApplySource(std::shared_ptr<engine::io::BlockDevice> source);
    void LoadTable();
    void RefreshHeader();
    void StartSearch(bool deep);
    void StopSearch();
    void ChangeWriteKind(std::uint8_t kind);
    // The kind combo's choice: 0 MBR, 1 GPT, 2 no table.
    void ChangeWriteKindIndex(int index);
    void RebuildRows();
    void RefreshPreview();
    void RefreshViewBar();
    // Reads the disk with another logical sector size (0: its own) and searches again.
    void SwitchSectorSize(std::uint32_t sectorSize);
    void PickSource();
    void UseWholeDisk();
    void RemoveSelectedRow();
    void OpenEditor(bool add);
    struct TypeItems {
        std::vector<ui::UiText> items;
        int selected = 0;
    };
    // The editor's partition types for a table of `writeKind`, the proposal's own type selected
    // (added at the end when no item names it).
    [[nodiscard]] static TypeItems EditorTypeItems(const engine::part::PartitionEntry& proposal, std::uint8_t writeKind);
    void CloseEditor();
    void ApplyEditor();
    void ChangeStatus(std::uint32_t rowId, engine::part::PartStatus status);
    void SelectRow(std::uint32_t rowId);
    [[nodiscard]] int SelectedRowIndex() const { return model.IndexOfRow(selectedRowId); }
    void BrowseSelectedRow();
    void RecoverSelectedRow();
    void RequestPlan();
    [[nodiscard]] WriteStatus CurrentWriteStatus() const;
    void RefreshWriteState();
    void StartWrite();
    void OnPrepared(PrepareResult result, bool undo, const std::shared_ptr<engine::io::BlockDevice>& device);
    void Commit(const std::shared_ptr<const engine::safety::PreparedWrite>& write,
                const std::shared_ptr<engine::io::BlockDevice>& device, bool undo,
                std::optional<engine::safety::WriteConfirmation> confirmation);
    void OnCommitted(CommitOutcome outcome);
    void StartUndo();
    void OnBackupsListed(const std::string& sourceId, std::vector<engine::safety::BackupInfo> backups);

    PartitionsPageServices services;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::shared_ptr<CommitGuard> commitGuard = std::make_shared<CommitGuard>();
    TableModel model;
    SearchJob searchJob;
    std::shared_ptr<const engine::safety::PreparedWrite> inFlight;
    std::uint8_t opState = kIdle;
    std::shared_ptr<engine::io::BlockDevice> source;
    std::uint8_t sourceMode = 0;  // 0 none, 1 a disk or image, 2 a volume or partition
    std::uint64_t tableGeneration = 0;
    std::uint64_t searchGeneration = 0;
    int sourceListener = 0;
    int settingsListener = 0;
    bool expertMode = false;
    // Set by a demo state and never cleared: the page then ignores source and settings changes
    // and plans a table write at once (its disk is in memory).
    bool demo = false;
    bool searchAfterReload = false;
    int viewBarMode = -1;  // 0 nothing, 1 another sector size is offered, 2 another one is in use
    std::uint32_t viewBarSize = 0;
    std::uint8_t shownSourceMode = 1;
    bool editorOpen = false;
    std::uint32_t editedRowId = 0;
    engine::part::PartitionEntry editorProposal;  // what the editor opened with
    bool stale = true;
    // A write or undo reached the disk but the disk could not be opened again: the table, the
    // search results and the rows shown are from before it, and nothing reads or writes the disk
    // through the device it was written with until the disk is chosen again.
    bool tableBeforeWrite = false;
    bool shown = false;
    bool searching = false;
    bool lastSearchDeep = false;
    double searchFraction = 0;
    std::uint64_t searchCount = 0;
    std::vector<engine::part::FoundPartition> foundList;
    // Makes the status line in the current language, so that it follows a language change; empty
    // for no status.
    std::function<std::wstring()> statusText;
    bool statusIsError = false;
    std::uint32_t selectedRowId = 0;
    std::uint64_t planRevision = 0;
    bool planPending = false;
    PlanResult planResult;

    ui::Button* sourceButton = nullptr;
    ui::ComboBox* kindCombo = nullptr;
    ui::InfoBar* sourceBar = nullptr;
    ui::InfoBar* beforeWriteBar = nullptr;
    ui::PartitionBar* currentBar = nullptr;
    ui::ProgressBar* progressBar = nullptr;
    ui::InfoBar* viewBar = nullptr;
    ResultsTable* resultsTable = nullptr;
    ui::Label* previewSummary = nullptr;
    ui::PartitionBar* previewBar = nullptr;
    ui::Label* previewNotes = nullptr;
    ui::HStack* editorPanel = nullptr;
    ui::TextBox* editorStart = nullptr;
    ui::TextBox* editorEnd = nullptr;
    ui::ComboBox* editorType = nullptr;
    ui::CheckBox* editorBootable = nullptr;
    ui::Label* editorError = nullptr;
    ui::Button* addButton = nullptr;
    ui::Button* editButton = nullptr;
    ui::Button* removeButton = nullptr;
    ui::Label* summaryLabel = nullptr;
    ui::Label* issuesLabel = nullptr;
    ui::Button* quickButton = nullptr;
    ui::Button* deepButton = nullptr;
    ui::Button* stopButton = nullptr;
    ui::Label* statusLabel = nullptr;
    ui::Button* browseButton = nullptr;
    ui::Button* recoverButton = nullptr;
    ui::Button* undoButton = nullptr;
    ui::Button* writeButton = nullptr;
    ui::Label* writeNote = nullptr;

    // The page's scrolling viewport.
    [[nodiscard]] ui::ScrollView* Scroller() const { return scroll_; }

private:
    void Build();
    void BuildEditor();
    void OnSettingsChanged(bool expert);
    void OnProbed(std::uint32_t rowId, std::uint64_t generation, ProbedFileSystem probed);
    void OnSourceChanged();
    void RefreshProgress();
    void ShowToast(const std::wstring& text, ui::ToastKind kind);
    void OnFound(const engine::part::FoundPartition& found);
    void OnSearchFinished(std::vector<engine::part::FoundPartition> list, const engine::part::SearchOutcome& outcome);
    void ShowUndoChooser(const engine::safety::BackupInfo& backup);
    void PostWork(std::function<void()> task);

    // The page scrolls when the window is too short for it (the results table keeps its
    // smallest height), so the actions at its foot stay reachable.
    ui::ScrollView* scroll_ = nullptr;
    ui::VStack* root_ = nullptr;
};

}  // namespace velmora::pages::partitions
