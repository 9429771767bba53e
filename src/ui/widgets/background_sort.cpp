/*
 * Hands an index sort to the pool and brings the result back through a second posted closure. Both
 * closures share a state block with the sorter, and compare its generation with their own number
 * before doing their work. Start, Cancel and the destructor raise that generation, so at most the
 * newest sort delivers.
 */
#include "ui/widgets/background_sort.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/task_runner.h"
#include "core/ui_dispatcher.h"

namespace velmora::ui {

namespace {

// Thrown by the comparison of a stale sort to leave std::stable_sort early; the half-sorted
// order is thrown away with it.
struct SortStale {};

}  // namespace

BackgroundSort::BackgroundSort()
    : toPool_([](std::function<void()> task) { app::TaskRunner::Instance().Post(std::move(task)); }),
      toUi_([](std::function<void()> task) { app::PostToUiThread(std::move(task)); }) {}

BackgroundSort::~BackgroundSort() {
    state_->alive.store(false);
    state_->generation.fetch_add(1);
}

void BackgroundSort::SetPosting(Post toPool, Post toUi) {
    toPool_ = std::move(toPool);
    toUi_ = std::move(toUi);
}

void BackgroundSort::Cancel() {
    state_->generation.fetch_add(1);
    busy_ = false;
}

void BackgroundSort::Start(std::size_t count, Less less, Done done) {
    // fetch_add returns the old value: with the counter at 4, this sort is number 5.
    const std::uint64_t generation = state_->generation.fetch_add(1) + 1;
    busy_ = true;
    auto state = state_;
    // Copied before posting, so the worker never reads a member of a sorter that may already be
    // destroyed.
    Post toUi = toUi_;
    FrameGate* gate = gate_;
    toPool_([state, generation, count, less = std::move(less), done = std::move(done), toUi, gate, this]() mutable {
        if (state->generation.load() != generation) return;
        auto input = std::make_shared<Order>(count);
        std::iota(input->begin(), input->end(), std::size_t{0});
        bool finished = false;
        FramePacer pacer(*gate);
        try {
            std::stable_sort(input->begin(), input->end(), [&](std::size_t a, std::size_t b) {
                pacer.Step();
                // A relaxed read is enough: noticing the new number late only costs some
                // comparisons, because the UI closure checks again.
                if (state->generation.load(std::memory_order_relaxed) != generation) throw SortStale{};
                return less(a, b);
            });
            finished = true;
        } catch (const SortStale&) {
        }
        if (!finished) return;
        toUi([state, generation, input, done = std::move(done), this] {
            // The sorter (and the list it serves) may be gone, or a newer sort started.
            if (!state->alive.load() || state->generation.load() != generation) return;
            busy_ = false;
            done(std::move(*input));
        });
    });
}

}  // namespace velmora::ui
