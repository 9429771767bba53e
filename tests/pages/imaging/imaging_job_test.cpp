// The imaging job's thread: one run at a time, the running flag cleared before the finish
// callback, and a shut-down wait that gives up on a run that does not stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pages/imaging/imaging_job.h"
#include "support/fault_device.h"

namespace velmora::pages::imaging {
namespace imaging_job_test {

std::shared_ptr<engine::io::BlockDevice> SomeDevice() {
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20, 512, 512, 1, 1});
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
    ASSERT_TRUE(job.Start(SomeDevice(), {}, {}, [&](engine::Result result, std::string) { finished.set_value(result); }));
    EXPECT_FALSE(job.CancelAndWait(20'000'000ull));  // the run still goes
    EXPECT_TRUE(job.IsRunning());
    release.set_value();
    EXPECT_EQ(finished.get_future().get(), engine::Result::Cancelled());
    EXPECT_TRUE(job.CancelAndWait(5'000'000'000ull));
}

TEST(ImagingJob, AnEngineExceptionEndsAsAnInternalError) {
    std::promise<engine::Result> finished;
    ImagingJob job([](auto, const auto&, const core::CancelToken&, const auto&, std::string&) -> engine::Result {
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(job.Start(SomeDevice(), {}, {}, [&](engine::Result result, std::string) { finished.set_value(result); }));
    EXPECT_EQ(finished.get_future().get().code, engine::ErrorCode::internal);
}

}  // namespace imaging_job_test
}  // namespace velmora::pages::imaging
