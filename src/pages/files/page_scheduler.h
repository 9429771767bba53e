#pragma once
// Where the files page's background steps run: `runTask` on a worker, `postToUi` back on the UI
// thread. The page uses the worker pool and the UI dispatcher; tests run both by hand.
#include <functional>

namespace velmora::pages::files {

struct PageScheduler {
    std::function<void(std::function<void()>)> runTask;
    std::function<void(std::function<void()>)> postToUi;

    // The worker pool (TaskRunner::Post) and PostToUiThread.
    [[nodiscard]] static PageScheduler Default();
};

}  // namespace velmora::pages::files
