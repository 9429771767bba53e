#pragma once
// Recovering the entries the user ticked: the selection is sized on a worker (folders expanded
// into their files), the recover-target dialog asks for a folder on another disk, and the
// recovery writer runs as one task with a cancel token and throttled progress. Every file of the
// selection comes back with an outcome: files the writer did not get to (the run was refused,
// stopped or ended early) are added to the report as not recovered, with the run's reason, so
// that nothing found is left out silently.
//
// The writer checks the target against the source itself, whatever the dialog saw: a folder on
// the disk or volume being recovered is refused before anything is written.
//
// UI thread, apart from the sizing and the run. Results of a flow that has been destroyed are
// dropped; its run is cancelled.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/index/file_index.h"
#include "engine/io/source_info.h"
#include "engine/recover/recover_files.h"
#include "pages/files/page_scheduler.h"
#include "pages/recover_dialog.h"

namespace velmora::ui {
class WidgetHost;
}

namespace velmora::pages::files {

struct RecoveryProgress {
    double fraction = -1;  // of the bytes written; -1 until the first report
    std::wstring label;    // the item being written
    std::uint64_t bytesDone = 0;
    std::uint64_t filesDone = 0;
    // What the run writes: the dialog's figure (the files that cannot fit left out) until the
    // writer has planned, then the writer's own.
    std::uint64_t bytesTotal = 0;
};

// The engine's target check and free-space query and the format registry's carved formats.
struct RecoveryHooks {
    engine::recover::TargetCheckFn checkTarget;
    engine::recover::FreeSpaceFn freeSpace;
    engine::recover::CarvedFormatFn carvedFormats;
    RecoverCheckFns dialogChecks;  // what the dialog runs while the user chooses

    [[nodiscard]] static RecoveryHooks Default();
};

// The files of a selection and their size, saturating at 2^64 - 1 instead of wrapping.
struct SelectionSize {
    std::vector<std::uint32_t> files;
    std::uint64_t bytes = 0;
};
[[nodiscard]] SelectionSize SizeSelection(const engine::index::FileIndex& index,
                                          const std::vector<std::uint32_t>& selection);

// Adds an item for every file of the selection that the report does not name: stopped when the
// run was cancelled, else not recovered with the run's error (internal when the run says ok).
// The counts follow.
void CompleteReport(const engine::index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                    engine::recover::RecoverReport& report);

class RecoveryFlow {
public:
    enum class Step : std::uint8_t { Idle = 0, Sizing = 1, Asking = 2, Running = 3 };

    struct Callbacks {
        // Whether the owner can take a recovery of this catalogue now: it runs no other job and
        // still shows this index. Asked before the dialog opens and again when Start is pressed;
        // a refusal ends the request like a cancel. Empty: always.
        std::function<bool(const std::shared_ptr<engine::index::FileIndex>& index)> mayStart;
        // The selection as the owner shows it now. What was sized is what the dialog offers and
        // the run writes: a selection changed while it was sized is sized again before the
        // dialog opens (and one changed under the dialog, before the run starts). Empty: the
        // selection handed to Request stands.
        std::function<std::vector<std::uint32_t>()> currentSelection;
        // The selection was sized; the dialog opens next (the page refreshes its summary).
        std::function<void(std::uint64_t bytes)> onSized;
        // The dialog was cancelled or could not be shown; nothing changed.
        std::function<void()> onCancelled;
        // The run started with these options (the page shows its progress area).
        std::function<void(const engine::recover::RecoverOptions&)> onStarted;
        // Gives the run's cancel token when the owner keeps it (the page's stop button); empty:
        // the flow makes its own.
        std::function<std::shared_ptr<core::CancelToken>()> makeCancel;
        std::function<void(const RecoveryProgress&)> onProgress;
        // The run ended (finished, stopped or failed); the report names every file selected.
        std::function<void(std::shared_ptr<const engine::recover::RecoverReport>, const std::wstring& target)>
            onFinished;
    };

    RecoveryFlow(Callbacks callbacks, RecoveryHooks hooks = RecoveryHooks::Default(),
                 PageScheduler scheduler = PageScheduler::Default());
    ~RecoveryFlow();
    RecoveryFlow(const RecoveryFlow&) = delete;
    RecoveryFlow& operator=(const RecoveryFlow&) = delete;

    // Sizes the selection and then opens the target dialog over the window of `host()` (asked
    // again when the sizing is done: the page may have left its window meanwhile). False, and
    // nothing happens, while a step is under way, without an index or with an empty selection.
    bool Request(std::function<ui::WidgetHost*()> host, std::shared_ptr<engine::index::FileIndex> index,
                 std::vector<std::uint32_t> selection, engine::io::SourceInfo source, std::wstring initialFolder);
    // Runs the recovery (the dialog's Start; tests call it directly). `bytesTotal` is what the
    // run is expected to write, shown until the writer tells its own plan before the first file.
    // False while a step is under way, without an index or when the owner refuses (mayStart).
    bool Start(const engine::recover::RecoverOptions& options, std::shared_ptr<engine::index::FileIndex> index,
               std::vector<std::uint32_t> selection, engine::io::SourceInfo source, std::uint64_t bytesTotal);
    // Asks the run to stop; the files not written come back as stopped.
    void Stop();

    [[nodiscard]] Step CurrentStep() const { return step_; }
    [[nodiscard]] bool Busy() const { return step_ != Step::Idle; }
    [[nodiscard]] const RecoveryProgress& Progress() const { return progress_; }

private:
    void Size(std::function<ui::WidgetHost*()> host, std::shared_ptr<engine::index::FileIndex> index,
              std::vector<std::uint32_t> selection, engine::io::SourceInfo source, std::wstring initialFolder);
    // The owner's selection differs from `sized`: it is sized again (true), or the request ends
    // when nothing is ticked any more (true, cancelled). False: it stands.
    bool SizeAgainIfChanged(const std::function<ui::WidgetHost*()>& host,
                            const std::shared_ptr<engine::index::FileIndex>& index,
                            const std::vector<std::uint32_t>& sized, const engine::io::SourceInfo& source,
                            const std::wstring& initialFolder);
    void Ask(std::function<ui::WidgetHost*()> host, std::shared_ptr<engine::index::FileIndex> index,
             std::shared_ptr<const std::vector<std::uint32_t>> selection, engine::io::SourceInfo source,
             std::wstring initialFolder, std::uint64_t bytes);
    void Finish(std::uint64_t generation, std::shared_ptr<const engine::recover::RecoverReport> report,
                const std::wstring& target);

    Callbacks callbacks_;
    RecoveryHooks hooks_;
    PageScheduler scheduler_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<core::CancelToken> cancel_;
    std::uint64_t generation_ = 0;
    Step step_ = Step::Idle;
    RecoveryProgress progress_;
};

}  // namespace velmora::pages::files
