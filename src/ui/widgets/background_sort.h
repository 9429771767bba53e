#pragma once
// Sorts a list's rows on the worker pool, so that sorting a million found files never freezes
// the window: the UI thread only starts the sort and, later, applies the sorted order. The order
// is made on the worker too (under wine allocating and copying a million-row order on the UI
// thread took ~100 ms). The comparison gets row indices 0..count-1 and must read only data that
// no one changes while it runs (the owner gives it its own copy of the keys, or keys it shares
// read-only). A newer sort, Cancel or the sorter's destruction makes a running sort stale: it
// stops at its next comparison and its result is never delivered. The sort is stable: rows of
// equal keys keep their index order, whichever order the list showed before. While the window
// draws a frame the sort steps aside (FramePacer), so that the list scrolls on smoothly.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ui/frame_gate.h"

namespace velmora::ui {

class BackgroundSort {
public:
    using Order = std::vector<std::size_t>;
    using Less = std::function<bool(std::size_t, std::size_t)>;
    // Receives the sorted order on the UI thread.
    using Done = std::function<void(Order order)>;
    // Posting seams; by default the worker pool and the UI dispatcher.
    using Post = std::function<void(std::function<void()>)>;

    BackgroundSort();
    ~BackgroundSort();
    BackgroundSort(const BackgroundSort&) = delete;
    BackgroundSort& operator=(const BackgroundSort&) = delete;

    void SetPosting(Post toPool, Post toUi);
    // The frames the sort steps aside for; by default the window's.
    void SetFrameGate(FrameGate& gate) { gate_ = &gate; }
    // Starts sorting the indices 0..count-1 by `less`; every earlier sort becomes stale.
    void Start(std::size_t count, Less less, Done done);
    // Makes the running sort stale, if any.
    void Cancel();
    // A sort was started and its result has not arrived yet.
    [[nodiscard]] bool Busy() const { return busy_; }

private:
    struct State {
        std::atomic<bool> alive{true};
        std::atomic<std::uint64_t> generation{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Post toPool_;
    Post toUi_;
    FrameGate* gate_ = &FrameGate::Shared();
    bool busy_ = false;
};

}  // namespace velmora::ui
