/*
 * Takes a recovery from the ticked entries to a finished report as a small state machine: Request
 * moves the flow from Idle to Sizing, the sized result to Asking, the dialog's answer to Running,
 * and Finish back to Idle. Sizing and writing run as scheduler tasks; their results return through
 * postToUi, and only those posted closures touch the flow's members. Each posted closure first
 * checks the shared alive_ flag, and those of a run are also matched against generation_ and the
 * Running step. The selection is kept sorted and free of duplicates, so a change made by the user
 * shows up as a plain vector comparison and leads to another sizing.
 */
#include "pages/files/recovery_flow.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/carve/format_registry.h"
#include "engine/safety/target_check.h"
#include "platform/system.h"
#include "ui/widget.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::Result;
using engine::recover::RecoverItem;
using engine::recover::RecoverOptions;
using engine::recover::RecoverReport;
using engine::recover::RecoverStatus;

// Compares against the room left above b, so the test itself cannot overflow. With a = UINT64_MAX
// - 5 and b = 10, a is greater than UINT64_MAX - 10 and the result is UINT64_MAX; with b = 5 the
// sum fits exactly.
std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Ascending entry indices, each once.
std::vector<std::uint32_t> SortedSelection(std::vector<std::uint32_t> selection) {
    // std::unique drops only neighbouring repeats, so the sort has to come first: {7, 3, 7}
    // becomes {3, 7, 7} and then {3, 7}. SizeAgainIfChanged relies on this form to compare two
    // selections with ==.
    std::sort(selection.begin(), selection.end());
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
    return selection;
}

}  // namespace

RecoveryHooks RecoveryHooks::Default() {
    RecoveryHooks hooks;
    hooks.checkTarget = [](const engine::io::SourceInfo& source, const std::wstring& folder) {
        return engine::safety::CheckTarget(source, folder);
    };
    hooks.freeSpace = [](const std::wstring& folder, std::uint64_t& bytes) {
        return engine::safety::QueryFreeSpace(folder, bytes);
    };
    hooks.carvedFormats = [](std::uint16_t formatId) -> std::optional<engine::recover::CarvedFormat> {
        const engine::carve::IFormatModule* module = engine::carve::FormatModuleById(formatId);
        // An id without a registered module gives no format instead of a null dereference below.
        if (module == nullptr) return std::nullopt;
        return engine::recover::CarvedFormat{static_cast<std::uint8_t>(module->Descriptor().category),
                                             module->Descriptor().name};
    };
    hooks.dialogChecks = DefaultRecoverChecks();
    return hooks;
}

SelectionSize SizeSelection(const engine::index::FileIndex& index, const std::vector<std::uint32_t>& selection) {
    SelectionSize size;
    std::vector<std::uint32_t> folders;
    std::vector<std::uint32_t> missing;
    // Only the files count towards the size; the expanded folders and the missing entries are
    // dropped here, while CompleteReport does use the missing ones.
    engine::recover::ExpandSelection(index, selection, size.files, folders, missing, nullptr);
    for (const std::uint32_t file : size.files) size.bytes = AddSaturating(size.bytes, index.Entry(file).size);
    return size;
}

// Expands the selection again, as SizeSelection does, and appends an item for each entry the
// writer's report does not name. For example, when a run ends ok with files 4 and 9 selected and
// only 4 reported, 9 is appended as Failed with the internal error and report.failed goes up by
// one. Existing items are left as they are.
void CompleteReport(const engine::index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                    RecoverReport& report) {
    std::vector<std::uint32_t> files;
    std::vector<std::uint32_t> folders;
    std::vector<std::uint32_t> missing;
    engine::recover::ExpandSelection(index, selection, files, folders, missing, nullptr);
    std::unordered_set<std::uint32_t> named;
    named.reserve(report.items.size());
    for (const RecoverItem& item : report.items) named.insert(item.entry);
    const bool stopped = report.result.code == ErrorCode::cancelled;
    // A run that says ok has no error to hand on, hence internal. For a stopped run this value
    // goes unused, because add then writes a Cancelled result.
    const Result reason = report.result.ok() || stopped ? Result::Error(ErrorCode::internal) : report.result;
    const auto add = [&](std::uint32_t entry, bool stop, Result why) {
        // The insert both tests and marks the entry, so one that the report already names, or that
        // turns up twice in the lists below, does not get a second item.
        if (!named.insert(entry).second) return;
        RecoverItem item;
        item.entry = entry;
        item.status = stop ? RecoverStatus::Cancelled : RecoverStatus::Failed;
        item.result = stop ? Result::Cancelled() : why;
        // Only failures change a count here; stopped entries are told apart by their status alone.
        if (!stop) ++report.failed;
        report.items.push_back(std::move(item));
    };
    // Missing entries come first and are failures even when the run was stopped: stopping is not
    // why they were left out. Should an entry be in both lists, not_found wins.
    for (const std::uint32_t entry : missing) add(entry, false, Result::Error(ErrorCode::not_found));
    for (const std::uint32_t entry : files) add(entry, stopped, reason);
}

RecoveryFlow::RecoveryFlow(Callbacks callbacks, RecoveryHooks hooks, PageScheduler scheduler)
    : callbacks_(std::move(callbacks)),
      hooks_(std::move(hooks)),
      scheduler_(std::move(scheduler)),
      alive_(std::make_shared<bool>(true)) {}

// Closures already posted hold a weak_ptr to alive_ and return once it is false or gone, so none
// of them uses the dead flow. The running task shares ownership of the token, so cancelling still
// reaches it after cancel_ is destroyed.
RecoveryFlow::~RecoveryFlow() {
    *alive_ = false;
    if (cancel_) cancel_->Cancel();
}

bool RecoveryFlow::Request(std::function<ui::WidgetHost*()> host, std::shared_ptr<engine::index::FileIndex> index,
                           std::vector<std::uint32_t> selection, engine::io::SourceInfo source,
                           std::wstring initialFolder) {
    // One request at a time: a second one during sizing, the dialog or a run is refused without
    // touching the first.
    if (step_ != Step::Idle || !index || selection.empty()) return false;
    Size(std::move(host), std::move(index), SortedSelection(std::move(selection)), std::move(source),
         std::move(initialFolder));
    return true;
}

void RecoveryFlow::Size(std::function<ui::WidgetHost*()> host, std::shared_ptr<engine::index::FileIndex> index,
                        std::vector<std::uint32_t> selection, engine::io::SourceInfo source,
                        std::wstring initialFolder) {
    // One immutable copy serves the worker, the posted closure, the dialog's callbacks and the
    // later comparison with the owner's selection.
    auto shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(selection));
    step_ = Step::Sizing;
    std::weak_ptr<bool> weak = alive_;
    RecoveryFlow* self = this;
    scheduler_.runTask([self, weak, post = scheduler_.postToUi, host = std::move(host), index, shared,
                        source = std::move(source), folder = std::move(initialFolder)]() mutable {
        // Must run before the post below, which moves index and shared out of this closure.
        const std::uint64_t bytes = SizeSelection(*index, *shared).bytes;
        post([self, weak, host = std::move(host), index = std::move(index), shared = std::move(shared),
              source = std::move(source), folder = std::move(folder), bytes]() mutable {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            // When the selection changed, a new sizing is already under way or the request has
            // ended, so the dialog must not open with the old figure.
            if (self->SizeAgainIfChanged(host, index, *shared, source, folder)) return;
            self->Ask(std::move(host), std::move(index), std::move(shared), std::move(source), std::move(folder),
                      bytes);
        });
    });
}

// Compares the owner's current selection in sorted form with the one that was sized. With {3, 7}
// sized, {7, 3} stands and gives false, {3, 7, 9} starts another sizing, and an empty one ends the
// request; the last two give true, telling the caller to go no further.
bool RecoveryFlow::SizeAgainIfChanged(const std::function<ui::WidgetHost*()>& host,
                                      const std::shared_ptr<engine::index::FileIndex>& index,
                                      const std::vector<std::uint32_t>& sized, const engine::io::SourceInfo& source,
                                      const std::wstring& initialFolder) {
    if (!callbacks_.currentSelection) return false;
    std::vector<std::uint32_t> now = SortedSelection(callbacks_.currentSelection());
    if (now == sized) return false;
    if (now.empty()) {
        // The step returns to Idle before the callback, so the owner already sees the flow as free
        // and may make a new request from inside it.
        step_ = Step::Idle;
        if (callbacks_.onCancelled) callbacks_.onCancelled();
        return true;
    }
    Size(host, index, std::move(now), source, initialFolder);
    return true;
}

void RecoveryFlow::Ask(std::function<ui::WidgetHost*()> host, std::shared_ptr<engine::index::FileIndex> index,
                       std::shared_ptr<const std::vector<std::uint32_t>> selection, engine::io::SourceInfo source,
                       std::wstring initialFolder, std::uint64_t bytes) {
    step_ = Step::Asking;
    if (callbacks_.onSized) callbacks_.onSized(bytes);
    ui::WidgetHost* window = host ? host() : nullptr;
    const auto cancelled = [this] {
        step_ = Step::Idle;
        if (callbacks_.onCancelled) callbacks_.onCancelled();
    };
    // The owner may have moved on while the selection was sized (another source, another job).
    if (window == nullptr || (callbacks_.mayStart && !callbacks_.mayStart(index))) {
        cancelled();
        return;
    }
    // The dialog judges a short free space as the writer will, so that a file that alone cannot
    // fit is named there and keeps no other file from being written.
    RecoverCheckFns checks = hooks_.dialogChecks;
    // A PlanSpace supplied through the hooks is kept. The default holds shared pointers to the
    // index and the selection, so both live as long as the dialog keeps the function.
    if (!checks.PlanSpace) {
        checks.PlanSpace = [index, selection](std::uint64_t freeBytes, const core::CancelToken* cancel) {
            return engine::recover::PlanSpace(*index, *selection, freeBytes, cancel);
        };
    }
    std::weak_ptr<bool> weak = alive_;
    RecoveryFlow* self = this;
    ShowRecoverDialog(*window, source, bytes, std::move(checks), initialFolder,
                      [self, weak, host, index, selection, source, initialFolder](
                          std::optional<RecoverOptions> options, std::uint64_t bytesToWrite) {
                          const std::shared_ptr<bool> alive = weak.lock();
                          if (!alive || !*alive) return;
                          // Start refuses any step but Idle, so the dialog's step has to end
                          // before it is called.
                          self->step_ = Step::Idle;
                          // Start for a selection other than the one the dialog sized asks again.
                          if (options && self->SizeAgainIfChanged(host, index, *selection, source, initialFolder)) {
                              return;
                          }
                          // A dismissed dialog and a refused Start both end in onCancelled, so the
                          // owner hears of an end to the request either way.
                          if (!options || !self->Start(*options, index, *selection, source, bytesToWrite)) {
                              if (self->callbacks_.onCancelled) self->callbacks_.onCancelled();
                          }
                      });
}

bool RecoveryFlow::Start(const RecoverOptions& options, std::shared_ptr<engine::index::FileIndex> index,
                         std::vector<std::uint32_t> selection, engine::io::SourceInfo source,
                         std::uint64_t bytesTotal) {
    if (step_ != Step::Idle || !index) return false;
    // A job of the owner that started meanwhile keeps its own token: a recovery on top of it
    // would leave that job beyond reach of stop and shut-down.
    if (callbacks_.mayStart && !callbacks_.mayStart(index)) return false;
    // Gives the run its own number; progress or a result posted by an earlier run no longer
    // matches and is dropped.
    const std::uint64_t generation = ++generation_;
    step_ = Step::Running;
    cancel_ = callbacks_.makeCancel ? callbacks_.makeCancel() : nullptr;
    // Also covers a makeCancel that returns null, so the run has a token for Stop and the
    // destructor to cancel.
    if (!cancel_) cancel_ = std::make_shared<core::CancelToken>();
    progress_ = RecoveryProgress{};
    progress_.bytesTotal = bytesTotal;
    // Called before the task is handed over, so the owner hears of the start and the reset
    // progress ahead of any report from the writer.
    if (callbacks_.onStarted) callbacks_.onStarted(options);
    if (callbacks_.onProgress) callbacks_.onProgress(progress_);

    auto gate = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::weak_ptr<bool> weak = alive_;
    RecoveryFlow* self = this;
    // The task owns copies of the hooks, selection, source and options and shares the index and
    // token, so it can finish even if the flow is destroyed meanwhile.
    scheduler_.runTask([self, weak, post = scheduler_.postToUi, hooks = hooks_, index = std::move(index),
                        selection = std::move(selection), source = std::move(source), options, cancel = cancel_,
                        gate, generation] {
        const core::ProgressCallback progress = [self, weak, post, gate, generation](const core::Progress& p) {
            const std::uint64_t now = platform::TickCount64();
            std::uint64_t last = gate->load();
            // The gate holds the tick of the last report let through, with 0 meaning none yet, so
            // the first passes at once. Later ones inside the interval are dropped, not queued.
            if (last != 0 && now - last < core::kProgressIntervalMs) return;
            // If two threads read the same last value, only one exchange succeeds and posts. A
            // tick of 0 is stored as 1 to keep 0 free for "none yet".
            if (!gate->compare_exchange_strong(last, now == 0 ? 1 : now)) return;
            post([self, weak, generation, fraction = p.fraction, label = p.label, bytes = p.bytesDone,
                  files = p.itemsDone, total = p.bytesTotal] {
                const std::shared_ptr<bool> alive = weak.lock();
                if (!alive || !*alive || self->generation_ != generation || self->step_ != Step::Running) return;
                self->progress_.fraction = fraction;
                self->progress_.label = label;
                self->progress_.bytesDone = bytes;
                self->progress_.filesDone = files;
                // The writer's plan is what the run writes: it may leave out files that the
                // figure before the run still counted, or find the target's room changed.
                self->progress_.bytesTotal = total;
                if (self->callbacks_.onProgress) self->callbacks_.onProgress(self->progress_);
            });
        };
        auto report = std::make_shared<RecoverReport>();
        *report = engine::recover::RecoverFiles(*index, selection, source, options, cancel.get(), progress,
                                                hooks.checkTarget, hooks.freeSpace, hooks.carvedFormats);
        try {
            CompleteReport(*index, selection, *report);
        } catch (...) {
            // Out of memory while listing what is missing: the report stays as the writer made it.
        }
        post([self, weak, generation, report = std::shared_ptr<const RecoverReport>(std::move(report)),
              target = options.targetFolder] {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            self->Finish(generation, report, target);
        });
    });
    return true;
}

void RecoveryFlow::Finish(std::uint64_t generation, std::shared_ptr<const RecoverReport> report,
                          const std::wstring& target) {
    // Accepts only the result of the current run, while it is still running.
    if (generation != generation_ || step_ != Step::Running) return;
    // Token and step are cleared before onFinished, so the owner can start the next recovery from
    // inside that callback.
    cancel_.reset();
    step_ = Step::Idle;
    if (callbacks_.onFinished) callbacks_.onFinished(std::move(report), target);
}

// Only signals the token. The step stays Running, and Busy stays true, until the task's report
// arrives in Finish.
void RecoveryFlow::Stop() {
    if (step_ == Step::Running && cancel_) cancel_->Cancel();
}

}  // namespace velmora::pages::files
