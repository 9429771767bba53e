#pragma once
// Sorts a list's row order on the worker pool, so that sorting a million found files never
// freezes the window: the UI thread only hands over the order and, later, applies the sorted
// one. The comparison must read only data that no one changes while it runs (the owner gives it
// its own copy of the keys, or keys it shares read-only). A newer sort, Cancel or the sorter's
// destruction makes a running sort stale: it stops at its next comparison and its result is
// never delivered. The sort is stable, so rows of equal keys keep their earlier order.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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
    // Starts sorting `order` by `less`; every earlier sort becomes stale.
    void Start(Order order, Less less, Done done);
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
    bool busy_ = false;
};

}  // namespace velmora::ui
