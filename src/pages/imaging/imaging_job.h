#pragma once
// One imaging run of the imaging page on a thread of its own: an image of a whole disk can take
// hours, and the worker pool serves the short tasks of every page. The page and the thread share
// only the run's state (cancel flag, running flag, its mutex and condition variable); the
// callbacks run on the job thread and must not touch the page: they post on copies of their
// arguments and what can be made of them there.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/image/create_image.h"
#include "engine/io/block_device.h"

namespace velmora::pages::imaging {

using ImageProgressFn = std::function<void(const engine::image::ImageStatus&)>;
using ImageFinishFn = std::function<void(engine::Result, std::string)>;
// The engine's entry point; tests put a stand-in here (one that ignores the cancel flag, say).
using CreateImageFn = std::function<engine::Result(std::shared_ptr<engine::io::BlockDevice>,
                                                   const engine::image::ImageOptions&, const core::CancelToken&,
                                                   const engine::image::ImageStatusCallback&, std::string&)>;

class ImagingJob {
public:
    struct State {
        core::CancelToken cancel;
        std::mutex mutex;
        std::condition_variable done;
        bool running = true;
    };

    explicit ImagingJob(CreateImageFn createImage = {}) : createImage_(std::move(createImage)) {}

    // False without a device, while a run is going, or when no thread could be made; nothing runs then.
    bool Start(std::shared_ptr<engine::io::BlockDevice> source, engine::image::ImageOptions options,
               ImageProgressFn progress, ImageFinishFn finish);
    [[nodiscard]] bool IsRunning() const;
    // Sets the cancel flag of the current run, if any.
    void Cancel();
    // Cancels and waits for the run's end, at most `limitNs` nanoseconds of the steady clock.
    // True when no run is going any more.
    bool CancelAndWait(std::uint64_t limitNs);
    [[nodiscard]] const std::shared_ptr<State>& CurrentState() const { return state_; }

private:
    struct Block;
    static void Run(std::unique_ptr<Block> block);

    CreateImageFn createImage_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::pages::imaging
