/*
 * Builds the scheduler whose two hooks move each task on to the shared worker pool or UI
 * dispatcher, looking the pool up at every post.
 */
#include "pages/files/page_scheduler.h"

#include <utility>

#include "core/task_runner.h"
#include "core/ui_dispatcher.h"

namespace velmora::pages::files {

PageScheduler PageScheduler::Default() {
    PageScheduler scheduler;
    scheduler.runTask = [](std::function<void()> task) { app::TaskRunner::Instance().Post(std::move(task)); };
    scheduler.postToUi = [](std::function<void()> task) { app::PostToUiThread(std::move(task)); };
    return scheduler;
}

}  // namespace velmora::pages::files
