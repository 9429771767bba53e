#pragma once
// The file-recovery page: the current source, the scan toolbar, the session and error notices,
// the progress of the running job, the result list with its view switch, filter, preview and
// selection, and the place of the recovery result. One state byte decides what is visible and
// enabled; the flows (scan, saved sessions, recovery, preview) change it.
//
// Runs on the UI thread. Work on the worker pool reports back through PostIfAlive: a result for
// a destroyed page is dropped by the liveness token, one for a superseded job by the generation.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/index/file_index.h"
#include "engine/io/block_device.h"
#include "engine/session/session_header.h"
#include "engine/session/session_store.h"
#include "pages/disk_loader.h"
#include "pages/files/file_scan.h"
#include "pages/files/files_account.h"
#include "pages/files/files_widgets.h"
#include "pages/files/format_selection.h"
#include "pages/files/index_tree_source.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/write_road.h"
#include "shell/vel_page.h"
#include "ui/widgets/button.h"
#include "ui/widgets/filter_bar.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/split_pane.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/tree_list.h"

namespace velmora::pages::files {

enum class PageState : std::uint8_t {
    Idle = 0,
    Resuming = 1,   // a saved session is being loaded
    Scanning = 2,
    Stopped = 3,    // paused with work left
    Recovering = 4,
    RecoveryFinished = 5,  // the result panel is shown
};

// The formats a deep or full scan carves, as the format chooser leaves them. `ids` empty with
// `chosenNone` false stands for the default set.
struct FormatChoice {
    std::vector<std::string> ids;
    bool anyListed = true;    // the registry lists formats at all
    bool chosenNone = false;  // the user unticked every format
    std::wstring summary;     // the format button's label; empty: the generic label
};

struct RecoverProgress {
    double fraction = -1;
    std::wstring currentFile;
    std::uint64_t bytesWritten = 0;
    std::uint64_t filesDone = 0;  // every file the writer has handled, written or failed
    std::uint64_t totalBytes = 0;
};

class FilesPage;

// A made-up state the page shows for screenshots and demonstrations: it then refuses every
// action and writes nothing.
struct FilesDemoState {
    std::shared_ptr<engine::index::FileIndex> index;
    IndexTreeSource::FormatLookup formatLookup;
    // The formats the chooser lists in place of the registry's (their default marks chosen);
    // empty: the page's own list stays.
    std::vector<FormatOption> formatChoices;
    std::wstring sourceName;
    std::uint8_t mode = 0;
    std::uint8_t view = 0;  // 0 path, 1 type, 2 keep
    bool scanning = false;
    ScanProgress progress;
    std::uint64_t elapsedSeconds = 0;
    std::vector<std::uint32_t> expandedEntries;
    std::vector<std::uint8_t> expandedCategories;
    std::vector<std::uint16_t> expandedFormats;
    bool expandCarvedGroup = false;  // the path view's group of the files found by signature
    std::vector<std::uint32_t> checkedEntries;
    std::uint32_t selectedEntry = 0xFFFFFFFF;
    // The note on a scan the partitions page asked for: one waiting for the scan under way, or one
    // refused for the kept scan it would replace; none when both are empty.
    std::optional<FilesScanRequest> waitingScan;
    std::optional<AskedScanRefusal> refusedScan;
};

// What the page needs from outside, replaceable in tests.
struct FilesPageServices {
    app::TaskRunner* runner = nullptr;  // null: the process's worker pool
    std::wstring sessionsFolder;        // empty: "sessions" below the work root
    // How "Choose a source" asks for one; empty: the source picker, over `pickerDisks`.
    std::function<void(FilesPage&)> pickSource;
    DiskLoaderFns pickerDisks;  // empty: the machine's disks
    std::uint64_t sessionSavePeriodMs = 30000;  // how often a running scan is saved
    // Where a scan's session may be written; empty: the engine's target check.
    PlaceCheckFn checkSessionPlace;
    // Where recovered files may go and how much room they have there, as the recover dialog and
    // the recovery both judge it; empty: the engine's target check, the folder's volume.
    PlaceCheckFn checkRecoverTarget;
    std::function<bool(const std::wstring& folder, std::uint64_t& bytes)> recoverFreeSpace;
};

// The places where the preview, the format chooser and the recovery flow plug into the page.
// Each may be empty; the page then does nothing there.
struct FilesPageParts {
    // The selected entry changed (0xFFFFFFFF: none). The detail line is updated before.
    std::function<void(FilesPage&, std::uint32_t entry)> selectEntry;
    // A new catalogue replaces the old one: any preview of the old one ends.
    std::function<void(FilesPage&)> dropPreview;
    // The format button was pressed: open or close the chooser inside `formatSlot`.
    std::function<void(FilesPage&)> toggleFormats;
    // The language changed: the chooser's names and `formatChoice.summary` are made anew.
    std::function<void(FilesPage&)> formatsLanguageChanged;
    // `formatChoice` was set outside the chooser (a loaded session's formats): the chooser takes
    // it over and `formatChoice.summary` is made anew.
    std::function<void(FilesPage&)> formatsApplied;
    // A demo state lists its own formats in the chooser (and names them on the format button).
    std::function<void(FilesPage&, std::vector<FormatOption>)> replaceFormats;
    // The recover button was pressed (checked entries exist, the page is not busy).
    std::function<void(FilesPage&)> recover;
    // A recovery is being sized, asked for or run: no scan or session load may start meanwhile.
    std::function<bool(const FilesPage&)> recoveryUnderWay;
    // The page goes away or shuts down: cancel the parts' own work.
    std::function<void(FilesPage&)> shutdown;
};

// Fills the parts of the page that live in their own files (preview, formats, recovery);
// called once at the end of the constructor.
void InstallFilesPageParts(FilesPage& page);

class FilesPage : public VelPage {
public:
    enum class SessionOffer : std::uint8_t { None = 0, Saved = 1, Stopped = 2 };
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
    // The split's least pane widths; the preview needs less while nothing is selected (it shows
    // its message only). At the program's first window size the list's rows in the longer
    // languages take the preview down to about these.
    static constexpr float kListMinimum = 480;
    static constexpr float kPreviewMinimum = 160;
    static constexpr float kEmptyPreviewMinimum = 130;

    explicit FilesPage(FilesPageServices services = {});
    ~FilesPage() override;

    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;
    void OnLanguageChanged() override;
    std::string Id() override { return "files"; }
    void OnShow() override;
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;
    bool IsBusy() override;
    // The state is one of a job under way (a demo state may show one that does not run).
    [[nodiscard]] bool RunsAJob() const;
    // The state lets a job start (idle, stopped with work left, or a recovery's result shown).
    [[nodiscard]] bool IdleForJob() const;
    // A recovery is under way in any of its steps, the dialog included.
    [[nodiscard]] bool RecoveryUnderWay() const;
    // A scan, resume or session load may start now (given what it starts from).
    [[nodiscard]] bool MayStartJob() const;
    // Also a paused scan that cannot be continued from its session (PausedScanWouldBeLost).
    bool WouldLoseWorkOnClose() override;
    std::wstring BusyCloseMessage() override;
    // The page holds a paused scan (also under a recovery from it) whose session could not be saved:
    // it exists nowhere else, and letting it go loses it for good.
    [[nodiscard]] bool PausedScanWouldBeLost() const;
    void Shutdown() override;

    // Frame.
    void UpdateToolbar();
    void UpdateSourceButton();
    void PickSource();
    // The page's SourceHub listener: the app-wide source waits in the account, asked for by the
    // user or handed over with a scan asked for (ComesWithARequest), and is taken when it may be
    // (TakeWaitingSource).
    void PeekCurrentSource();
    // A paused scan (also under a recovery from it), a recovery's result, or a recovery being sized
    // or asked for: work the page holds without being busy.
    [[nodiscard]] bool HoldsWork() const;
    // The partitions page asked for a scan of this very device (in the hand-off slot or taken).
    [[nodiscard]] bool ComesWithARequest(const std::shared_ptr<engine::io::BlockDevice>& device) const;
    // `device` is the disk (or partition) the scan on the page reads, by its identity: the same one
    // opened afresh, after another page wrote to it, say.
    [[nodiscard]] bool ShowsScanOf(const std::shared_ptr<engine::io::BlockDevice>& device) const;
    // Takes the source that waits, unless a job runs, or it was handed over and the page holds
    // work. `justChosen`: the source was chosen this moment (the listener), and is taken as the
    // user's choice, also from a paused scan; from a paused scan that would be lost
    // (PausedScanWouldBeLost) only once the user lets it go in a question. Otherwise it has waited
    // for work that has ended now: what that end said stays in sight (the error bar), and a run that
    // ended paused holds the source back until the user's word, as it does one handed over.
    void TakeWaitingSource(bool justChosen = false);
    // At the end of work the page held: the source that waited is taken when it may be, then a
    // scan asked for is answered.
    void AnswerWhatWaits();
    // Takes the scan the partitions page asked for out of its slot and answers it (AnswerAskedScan).
    void TakePendingScan();
    // A scan asked for waits, shown in `requestBar`, while a job runs, a recovery is being sized or
    // asked for, its result is shown or a scan is paused; once that work is over it is answered:
    // dropped when the page shows another device by now, refused with a note when it would
    // replace a deep or full scan of its source that is on the page or saved (the user's choice,
    // never a request's), noted as done when that very scan has run on the page to its end with no
    // write to its disk since it began, else started. The saved session and the writes to the disk
    // are looked up on a worker first (the record of writes reads the gate's backups).
    void AnswerAskedScan();
    // The scan asked for is dropped (answered elsewhere).
    void DropAskedScan();
    // The notice of the scan asked for is closed: the user turns the whole request down, the source
    // handed over with it included (FilesAccount::DismissRequest).
    void DismissAskedScan();
    // The user starts work of their own (a scan started, continued or loaded): what was asked
    // before it goes (FilesAccount::OwnWork).
    void BeginOwnWork();
    void SaveScanChoices(const std::function<void(app::SettingsData&)>& change);
    // `titleKey` names what went wrong; the bar's own "files.error.title" when not given.
    void ShowError(const std::wstring& text, const char* titleKey = "files.error.title");
    void ApplyDemoState(const FilesDemoState& demoState);
    void UpdateFormatsButton();
    [[nodiscard]] ScanMode SelectedMode() const;
    [[nodiscard]] bool HasEntries() const;

    // Result list, filter and selection.
    void InstallScan(std::shared_ptr<engine::index::FileIndex> newIndex, std::shared_ptr<FileScan> newScan);
    void RefreshList(bool force);
    void SetupColumns();
    void SetViewMode(int view);
    void ApplyFilter(const ui::FilterState& state);
    void UpdateDetailLine();
    void UpdateSelectionSummary();
    void SelectAll(bool checked);
    void ShowNoFileSystemNotice();
    void RepairFailedVolume();
    void SelectEntry(std::uint32_t entry);
    void FollowListSelection();

    // Scan flow.
    void StartScan();
    // Runs the installed scan as the user asks it to ("Continue scan"): a scan asked for that waits
    // is dropped. The pause button's Resume and a loaded session go on with the same work instead.
    void RunScan();
    void PauseScan();
    void StopJob();
    // Whether the results of a scan in this mode are best shown by type.
    [[nodiscard]] bool ResultsByType(ScanMode mode) const;

    // Saved sessions. With `keepError` the error bar stays (TakeWaitingSource). The disk of the
    // scan on the page opened afresh (ShowsScanOf) changes nothing but the device the page follows.
    void PeekSession(std::shared_ptr<engine::io::BlockDevice> newSource, bool keepError = false);
    void ShowSessionOffer(SessionOffer value);
    void ResumeSession();

    // Progress area.
    void UpdateProgressTexts();

    // The result panel's done button: back to the idle page, offering to continue a stopped scan.
    void CloseResult();

    // For the flows in other files: begins a job of the given busy state (new generation, new
    // cancel token, start tick) and answers its generation.
    std::uint64_t BeginJob(PageState jobState);
    void PostWork(std::function<void()> task);

    // The pages' one road for workers' reports, named here for the page's parts.
    template <class F>
    static void PostIfAlive(const std::weak_ptr<int>& token, F inner) {
        pages::PostIfAlive(token, std::move(inner));
    }

    FilesPageServices services;
    FilesPageParts parts;

    std::shared_ptr<int> alive = std::make_shared<int>(0);
    int sourceListenerId = 0;
    std::shared_ptr<engine::io::BlockDevice> source;
    FilesAccount account;  // what the page holds and what waits on it
    std::shared_ptr<engine::session::SessionStore> sessions;
    std::shared_ptr<engine::index::FileIndex> index;
    std::shared_ptr<FileScan> scan;
    std::shared_ptr<core::CancelToken> cancel;
    std::shared_ptr<core::CancelToken> previewCancel;
    PageState state = PageState::Idle;
    SessionOffer offer = SessionOffer::None;
    std::optional<engine::session::SessionHeader> savedSession;
    std::uint64_t generation = 0;
    std::uint64_t previewGeneration = 0;
    bool pauseRequested = false;
    bool scanFinishedOnce = false;
    // The installed scan will not be kept (its place was refused, or its last save failed), so it
    // cannot be continued after closing; cleared with each new scan and by a save that succeeds.
    bool sessionUnsaved = false;
    std::wstring sessionSaveError;  // why, as the error bar says it
    bool demo = false;
    std::wstring demoSourceName;
    std::uint64_t demoElapsedSeconds = 0;
    ScanProgress progress;
    RecoverProgress recoverProgress;
    std::uint64_t jobStartTick = 0;
    std::uint64_t listedChangeCount = 0;
    std::uint64_t nextListRefresh = 0;
    FormatChoice formatChoice;
    IndexTreeSource tree;
    IndexTreeAdapter treeAdapter{tree};
    std::uint32_t selectedEntry = kNoEntry;
    std::wstring previewNote;
    std::wstring lastError;  // the error bar's message

    ui::VStack* root = nullptr;
    ui::Button* sourceButton = nullptr;
    ui::InfoBar* sessionBar = nullptr;
    NoticeRow* noticeRow = nullptr;
    ui::InfoBar* errorBar = nullptr;
    ui::InfoBar* requestBar = nullptr;  // the scan asked for that waits, or why it did not start
    ScanToolbar* toolbar = nullptr;
    ui::Segmented* modeSwitch = nullptr;
    ui::Button* formatsButton = nullptr;
    ui::CheckBox* freeSpaceOnlyBox = nullptr;
    ui::Button* startButton = nullptr;
    ui::VStack* formatSlot = nullptr;  // the format chooser goes here; hidden until opened
    ui::VStack* progressArea = nullptr;
    ui::ProgressRing* progressRing = nullptr;
    ui::Label* progressText = nullptr;
    ui::Label* progressDetail = nullptr;
    ui::Button* pauseButton = nullptr;
    ui::Button* stopButton = nullptr;
    ui::ProgressBar* progressBar = nullptr;
    ui::HStack* viewRow = nullptr;
    ui::Segmented* viewSwitch = nullptr;
    ui::FilterBar* filterBar = nullptr;
    FilesEmptyState* emptyState = nullptr;
    ui::SplitPane* split = nullptr;
    ui::TreeList* list = nullptr;
    ui::PreviewPane* previewPane = nullptr;
    ui::VStack* resultSlot = nullptr;  // the recovery result panel goes here; shown in state 5
    ui::Label* detailLine = nullptr;
    ui::HStack* selectionRow = nullptr;
    ui::CheckBox* selectAllBox = nullptr;
    ui::Label* selectionSummary = nullptr;
    ui::Button* recoverButton = nullptr;

private:
    void Build();
    void BuildProgress(ui::VStack* parent);
    void ApplySavedChoices();
    // A new scan of the source in the mode chosen; `asked`: the scan asked for by another page,
    // which is no work of the user's and leaves the error bar as it is.
    void StartNewScan(bool asked);
    // Runs the installed scan from where it stands (start, resume, a loaded session going on);
    // with `keepError` the error bar stays.
    void RunInstalledScan(bool keepError = false);
    void OnScanDone(std::uint64_t runGeneration, engine::Result result, engine::Result saved);
    // What a worker looked up for a scan asked for: the saved session of its source, and for the
    // very scan asked for that has run on the page (`ran`), whether its disk was written since.
    struct AskedScanLookup {
        std::optional<engine::session::SessionHeader> header;
        std::shared_ptr<FileScan> ran;
        bool writtenSince = false;
    };
    void OnAskedScanChecked(std::uint64_t number, std::uint64_t runGeneration, AskedScanLookup lookup);
    void StartAskedScan(const FilesScanRequest& request);
    void RefuseAskedScan(const FilesScanRequest& request, std::uint8_t keptMode, bool alreadyRun = false);
    // Shows what `requestBar` has to say now: the scan that waits, a refusal, or nothing.
    void ShowRequestNote();
    // A save of the installed scan went through or failed (or its place was refused).
    void NoteSessionSave(const engine::Result& saved);
    void OnProgress(std::uint64_t runGeneration, const ScanProgress& record);
    void OnPeeked(const std::string& id, std::optional<engine::session::SessionHeader> header);
    void OnSessionLoaded(std::uint64_t runGeneration, engine::Result result,
                         std::shared_ptr<engine::index::FileIndex> loadedIndex, std::shared_ptr<FileScan> loadedScan);
    void ShowToast(const std::wstring& text, ui::ToastKind kind);
    // Asks whether to let the paused scan go for `chosen`, the source that waits; a question
    // already open answers for the source that waits by then.
    void AskToLetPauseGo(const std::shared_ptr<engine::io::BlockDevice>& chosen);
    // The answer: `asked` taken (the pause let go), or set aside (the scan kept).
    void OnLetPauseGoAnswered(const std::shared_ptr<engine::io::BlockDevice>& asked, bool letGo);

    // The room the list's first rows need for their names (at least the fixed minimum) and for
    // their state pills (at least the header), each with the cell's padding.
    struct RowsNeed {
        float name = 0;   // of the files and folders
        float label = 0;  // of the groups the page makes (the carved files, their types)
        float state = 0;
    };
    [[nodiscard]] RowsNeed MeasureRows() const;

    bool askingToLetGo_ = false;  // the question of AskToLetPauseGo is open
    bool columnsSet_ = false;
    std::array<float, 5> lastColumnWidths_{0, 0, 0, 0, 0};  // size, modified, state, state minimum, name
    // What the list's rows need whole in all columns: the split gives the list that much of the
    // preview's room.
    float listWant_ = 0;
};

// A new catalogue whose root is named "Lost files" until the flows rename it.
[[nodiscard]] std::shared_ptr<engine::index::FileIndex> MakeFileIndex();
// The query of a filter-bar state at the system time `now` (FILETIME).
[[nodiscard]] engine::index::FileFilter MakeFileFilter(const ui::FilterState& state, std::uint64_t now);
// The display name of a scanned volume.
[[nodiscard]] std::wstring VolumeName(const ScanVolume& volume);
// A source's name: its display name, else its file's name, else "files.source.unnamed".
[[nodiscard]] std::wstring SourceName(const engine::io::SourceInfo& info);
// "files.mode.quick", "files.mode.deep" (1) or "files.mode.full" (2), translated.
[[nodiscard]] std::wstring ScanModeText(std::uint8_t mode);

}  // namespace velmora::pages::files
