#pragma once
// Threads a pass lends its parsers for work they can split (format_module.h, IParseHelpers): a
// candidate that takes long on one thread (a ZIP archive of thousands of entries, each inflated to
// be checked) otherwise holds the pass up while the other processors wait for it. Any number of
// parsers may hand work over at once; each also works on its own jobs, so none waits for the
// helpers to be free.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::carve::detail {

class ParseHelpers final : public IParseHelpers {
public:
    using StartThread = std::function<std::thread(std::function<void()>)>;

    // Starts `helpers` threads; one that cannot start leaves fewer (none: the callers run their
    // jobs alone).
    ParseHelpers(unsigned helpers, const StartThread& startThread);
    ~ParseHelpers() override;
    ParseHelpers(const ParseHelpers&) = delete;
    ParseHelpers& operator=(const ParseHelpers&) = delete;

    // The first exception a job threw is thrown again once every job of the call has returned.
    void Run(std::size_t count, const std::function<void(std::size_t)>& job) override;
    [[nodiscard]] unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Batch {
        const std::function<void(std::size_t)>* job = nullptr;
        std::size_t count = 0;
        std::size_t next = 0;
        std::size_t finished = 0;
        std::exception_ptr error;
    };

    void HelperMain() noexcept;
    // Mutex held; runs one job of `batch` unlocked. False when none of its jobs is left to take.
    bool RunOne(Batch& batch, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable workSignal_;
    std::condition_variable doneSignal_;
    std::deque<Batch*> open_;  // batches with jobs not yet taken, oldest first
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::engine::carve::detail
