#pragma once
// One lost-partition search at a time on the worker pool. Each run gets a state of its own that
// the worker shares; a new run is refused until the previous worker has delivered its results,
// even when the page has long stopped showing it.
#include <functional>
#include <memory>
#include <vector>

#include "core/progress.h"
#include "engine/io/block_device.h"
#include "engine/part/partition_search.h"
#include "pages/write_road.h"

namespace velmora::app {
class TaskRunner;
}

namespace velmora::pages::partitions {

class SearchJob {
public:
    using State = JobState;
    using FoundFn = std::function<void(const engine::part::FoundPartition&)>;
    using ProgressFn = std::function<void(const core::Progress&)>;
    // The engine's final list and how the search ended (complete, cancelled, device lost, failed).
    using FinishFn = std::function<void(std::vector<engine::part::FoundPartition>, engine::part::SearchOutcome)>;

    // `runner` null: the process's pool.
    explicit SearchJob(app::TaskRunner* runner = nullptr) : runner_(runner) {}

    bool Start(std::shared_ptr<engine::io::BlockDevice> device, engine::part::SearchOptions options, FoundFn found,
               ProgressFn progress, FinishFn finish);
    // Asks the running search to stop; returns at once.
    void Cancel();
    [[nodiscard]] const std::shared_ptr<State>& CurrentState() const { return state_; }

    static void Run(const std::shared_ptr<State>& state, engine::io::BlockDevice& device,
                    const engine::part::SearchOptions& options, const FoundFn& found, const ProgressFn& progress,
                    const FinishFn& finish);

private:
    app::TaskRunner* runner_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::pages::partitions
