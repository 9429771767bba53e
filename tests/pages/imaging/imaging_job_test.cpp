// The imaging job's thread: one run at a time, the running flag cleared before the finish
// callback, a shut-down wait that gives up on a run that does not stop, and the count of such
// threads that the program's exit asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/detached_work.h"
#include "pages/imaging/imaging_job.h"
#include "support/fault_device.h"

namespace velmora::pages::imaging {
namespace imaging_job_test {

std::shared_ptr<engine::io::BlockDevice> SomeDevice() {
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20, 512, 512, 1, 1});
}

// Returns once every job thread this process started has left its last statement.
void AwaitJobThreads() {
    while (app::RunningDetachedWork() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ImagingJob, OneRunAtATimeAndRunningClearsBeforeFinish) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    ImagingJob job([&](auto, const auto&, const core::CancelToken&, const auto& status, std::string& message) {
        ++runs;
        status(engine::image::ImageStatus{});
        released.wait();
        message = "digest";
        return engine::Result::Ok();
    });
    EXPECT_FALSE(job.IsRunning());
    EXPECT_FALSE(job.Start(nullptr, {}, {}, {}));
    std::promise<bool> runningAtFinish;
    std::string message;
    ASSERT_TRUE(job.Start(SomeDevice(), {}, {}, [&](engine::Result result, std::string text) {
        EXPECT_TRUE(result.ok());
        message = std::move(text);
        runningAtFinish.set_value(job.IsRunning());
    }));
    EXPECT_TRUE(job.IsRunning());
    EXPECT_FALSE(job.Start(SomeDevice(), {}, {}, {}));  // the second call starts nothing
    release.set_value();
    EXPECT_FALSE(runningAtFinish.get_future().get());
    EXPECT_EQ(message, "digest");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(job.CancelAndWait(1'000'000'000ull));
    AwaitJobThreads();
}

TEST(ImagingJob, ShutdownWaitGivesUpOnARunThatIgnoresTheFlag) {
    ImagingJob idle;
    EXPECT_TRUE(idle.CancelAndWait(0));  // no run: at once

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<engine::Result> finished;
    ImagingJob job([&](auto, const auto&, const core::CancelToken& cancel, const auto&, std::string&) {
        released.wait();
        return cancel.IsCancelled() ? engine::Result::Cancelled() : engine::Result::Ok();
    });
    ASSERT_EQ(app::RunningDetachedWork(), 0u);
    ASSERT_TRUE(job.Start(SomeDevice(), {}, {}, [&](engine::Result result, std::string) { finished.set_value(result); }));
    EXPECT_FALSE(job.CancelAndWait(20'000'000ull));  // the run still goes
    EXPECT_TRUE(job.IsRunning());
    // The program's exit sees it, and ends the process without tearing down what it reads.
    EXPECT_EQ(app::RunningDetachedWork(), 1u);
    release.set_value();
    EXPECT_EQ(finished.get_future().get(), engine::Result::Cancelled());
    EXPECT_TRUE(job.CancelAndWait(5'000'000'000ull));
    AwaitJobThreads();
    EXPECT_EQ(app::RunningDetachedWork(), 0u);
}

TEST(ImagingJob, AnEngineExceptionEndsAsAnInternalError) {
    std::promise<engine::Result> finished;
    ImagingJob job([](auto, const auto&, const core::CancelToken&, const auto&, std::string&) -> engine::Result {
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(job.Start(SomeDevice(), {}, {}, [&](engine::Result result, std::string) { finished.set_value(result); }));
    EXPECT_EQ(finished.get_future().get().code, engine::ErrorCode::internal);
    AwaitJobThreads();
}

}  // namespace imaging_job_test
}  // namespace velmora::pages::imaging
