/*
 * Runs one imaging call on a detached thread and lets its owner cancel it or wait for it. Start
 * packs what the thread needs into a Block that Run then owns, so the ImagingJob may go away while
 * the thread still works. The two sides meet in State: its mutex guards running, done announces
 * the change, and cancel asks for an early end.
 */
#include "pages/imaging/imaging_job.h"

#include "core/detached_work.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::pages::imaging {

struct ImagingJob::Block {
    std::shared_ptr<State> state;
    std::shared_ptr<engine::io::BlockDevice> source;
    engine::image::ImageOptions options;
    ImageProgressFn progress;
    ImageFinishFn finish;
    CreateImageFn createImage;
};

bool ImagingJob::Start(std::shared_ptr<engine::io::BlockDevice> source, engine::image::ImageOptions options,
                       ImageProgressFn progress, ImageFinishFn finish) {
    if (!source || IsRunning()) return false;
    auto state = std::make_shared<State>();
    auto block = std::make_unique<Block>();
    block->state = state;
    block->source = std::move(source);
    block->options = std::move(options);
    block->progress = std::move(progress);
    block->finish = std::move(finish);
    block->createImage = createImage_;
    // Counted before the thread exists, so that the matching DetachedWorkEnded cannot come first;
    // the catch below takes the count back.
    app::DetachedWorkStarted();
    try {
        std::thread thread(&ImagingJob::Run, std::move(block));
        thread.detach();
    } catch (const std::system_error&) {
        app::DetachedWorkEnded();
        return false;
    }
    state_ = std::move(state);
    return true;
}

void ImagingJob::Run(std::unique_ptr<Block> block) {
    std::string message;
    const engine::image::ImageStatusCallback status = [&block](const engine::image::ImageStatus& report) {
        if (block->progress) block->progress(report);
    };
    engine::Result result;
    try {
        result = block->createImage
                     ? block->createImage(std::move(block->source), block->options, block->state->cancel, status, message)
                     : engine::image::CreateImage(std::move(block->source), block->options, block->state->cancel, status,
                                                  message);
    } catch (...) {
        // The run never reports success it did not have; the page shows the internal error.
        result = engine::Result::Error(engine::ErrorCode::internal);
    }
    {
        std::lock_guard lock(block->state->mutex);
        // Cleared before finish is called, since that callback may lead to a new Start, which
        // refuses while this is true. CancelAndWait can therefore return before finish has run.
        block->state->running = false;
    }
    block->state->done.notify_all();
    if (block->finish) {
        try {
            block->finish(result, std::move(message));
        } catch (...) {
        }
    }
    // The block goes first, so its callbacks are destroyed while the thread still counts as work.
    block.reset();
    app::DetachedWorkEnded();
}

bool ImagingJob::IsRunning() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

void ImagingJob::Cancel() {
    if (state_) state_->cancel.Cancel();
}

bool ImagingJob::CancelAndWait(std::uint64_t limitNs) {
    if (!state_) return true;
    state_->cancel.Cancel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limitNs);
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and a run that ended before the wait; at the deadline
    // its value is the answer.
    return state_->done.wait_until(lock, deadline, [this] { return !state_->running; });
}

}  // namespace velmora::pages::imaging
