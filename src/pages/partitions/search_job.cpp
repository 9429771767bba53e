#include "pages/partitions/search_job.h"

#include <utility>

#include "core/task_runner.h"

namespace velmora::pages::partitions {

bool SearchJob::Start(std::shared_ptr<engine::io::BlockDevice> device, engine::part::SearchOptions options,
                      FoundFn found, ProgressFn progress, FinishFn finish) {
    if (!device) return false;
    if (state_ && state_->IsRunning()) return false;
    auto state = std::make_shared<State>();
    state_ = state;
    // Whatever happens to the task (run, or dropped by a pool that stopped), the running flag is
    // cleared when it goes, so a later search is never refused for ever.
    struct Finisher {
        std::shared_ptr<State> state;
        ~Finisher() {
            if (state) state->MarkFinished();
        }
    };
    auto finisher = std::make_shared<Finisher>();
    finisher->state = state;
    auto task = [finisher, device = std::move(device), options = std::move(options), found = std::move(found),
                 progress = std::move(progress), finish = std::move(finish)]() {
        Run(finisher->state, *device, options, found, progress, finish);
    };
    (runner_ ? *runner_ : app::TaskRunner::Instance()).Post(std::move(task));
    return true;
}

void SearchJob::Cancel() {
    if (state_) state_->cancel.Cancel();
}

void SearchJob::Run(const std::shared_ptr<State>& state, engine::io::BlockDevice& device,
                    const engine::part::SearchOptions& options, const FoundFn& found, const ProgressFn& progress,
                    const FinishFn& finish) {
    engine::part::SearchOutcome outcome;
    auto list = engine::part::SearchPartitions(device, options, &state->cancel, found, progress, &outcome);
    // A search stopped by the user counts as cancelled even when the engine saw the end first.
    if (outcome.end == engine::part::SearchEnd::Complete && state->cancel.IsCancelled()) {
        outcome.end = engine::part::SearchEnd::Cancelled;
        outcome.result = engine::Result::Cancelled();
    }
    if (finish) finish(std::move(list), outcome);
    state->MarkFinished();
}

}  // namespace velmora::pages::partitions
