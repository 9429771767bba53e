#pragma once
// Threads that take part in one segment's read. On a source that serves several reads at once (an
// image file in the OS cache) copying the bytes out of the cache is the costliest step of a pass and
// the one that cannot run ahead of itself: spread over a few processors, it stops holding up the
// scanners behind it.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::engine::carve::detail {

class ReadCrew {
public:
    using StartThread = std::function<std::thread(std::function<void()>)>;

    // Starts `helpers` threads; when one cannot start, those started stop and are joined before the
    // error leaves.
    ReadCrew(unsigned helpers, const StartThread& startThread);
    ~ReadCrew();
    ReadCrew(const ReadCrew&) = delete;
    ReadCrew& operator=(const ReadCrew&) = delete;

    // Runs job(0) ... job(count - 1) on the helpers and the calling thread at once and returns when
    // every one has returned; the first exception a job threw is thrown again here. One caller at
    // a time.
    void Run(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    void HelperMain() noexcept;
    void Work(std::unique_lock<std::mutex>& lock);  // runs jobs while any is left to take

    std::mutex mutex_;
    std::condition_variable workSignal_;
    std::condition_variable doneSignal_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    std::exception_ptr error_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::engine::carve::detail
