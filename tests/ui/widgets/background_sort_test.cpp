#include "ui/widgets/background_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ui/counting_host.h"
#include "support/ui/flat_picture_source.h"
#include "support/ui/recording_render_context.h"
#include "ui/events.h"
#include "ui/widgets/tree_list.h"

namespace velmora::ui {
namespace background_sort_test {

// Found files shown in the order of `order`; the names are shared read-only with the sort.
class FoundFiles : public test::FlatPictureSource {
public:
    explicit FoundFiles(std::size_t count) : names(std::make_shared<std::vector<std::wstring>>()), order(count) {
        std::mt19937 random(5);
        for (std::size_t i = 0; i < count; ++i) names->push_back(L"f" + std::to_wstring(random() % 5000) + L".jpg");
        std::iota(order.begin(), order.end(), std::size_t{0});
    }
    std::uint64_t ChildCount(std::uint64_t node) override { return node == 0 ? order.size() : 0; }
    std::uint64_t ChildAt(std::uint64_t, std::uint64_t index) override { return order[index] + 1; }
    std::wstring CellText(std::uint64_t node, std::uint64_t) override { return (*names)[node - 1]; }

    std::shared_ptr<std::vector<std::wstring>> names;
    std::vector<std::size_t> order;
};

BackgroundSort::Less ByName(std::shared_ptr<const std::vector<std::wstring>> names) {
    return [names](std::size_t a, std::size_t b) { return (*names)[a] < (*names)[b]; };
}

// Tasks for the UI thread, posted from any thread.
struct UiQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    void Post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    std::size_t RunAll() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(tasks);
        }
        for (auto& task : now) task();
        return now.size();
    }
};

TEST(BackgroundSortTest, TheListTakesInputWhileItsRowsAreSortedAndShowsTheSortedOrderAfter) {
    FoundFiles files(100000);
    test::CountingHost host;
    TreeList list;
    list.host = &host;
    list.SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true}});
    list.SetSource(&files);
    list.bounds = RectF{0, 0, 500, 400};
    list.Arrange();

    // The pool is a thread of the test's own; the first comparison waits until the test has
    // used the list, so the sort is surely still running meanwhile.
    UiQueue ui;
    std::thread worker;
    std::atomic<bool> comparing{false};
    std::atomic<bool> release{false};
    BackgroundSort sorter;
    sorter.SetPosting([&](std::function<void()> task) { worker = std::thread(std::move(task)); },
                      [&](std::function<void()> task) { ui.Post(std::move(task)); });
    const auto byName = ByName(files.names);
    auto gated = [&, byName](std::size_t a, std::size_t b) {
        comparing.store(true);
        while (!release.load()) std::this_thread::yield();
        return byName(a, b);
    };
    std::vector<std::size_t> delivered;
    sorter.Start(files.order.size(), gated, [&](std::vector<std::size_t> order) {
        delivered = order;
        files.order = std::move(order);
        list.Refresh();
    });
    while (!comparing.load()) std::this_thread::yield();

    // Input and painting go on while the sort runs.
    EXPECT_TRUE(sorter.Busy());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.OnKeyDown(KeyEvent{keys::Down, false, false, false}));
    EXPECT_EQ(list.Model().SelectedRow(), 2);
    const std::uint64_t selected = list.Model().SelectedNode();
    test::RecordingRenderContext ctx;
    list.Paint(ctx);
    EXPECT_FALSE(ctx.Calls().empty());
    EXPECT_EQ(ui.RunAll(), 0u);  // nothing has arrived yet

    release.store(true);
    worker.join();
    EXPECT_EQ(ui.RunAll(), 1u);
    EXPECT_FALSE(sorter.Busy());

    // The same order as a stable sort on the spot, and the list shows it.
    std::vector<std::size_t> expected(files.names->size());
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    std::stable_sort(expected.begin(), expected.end(), byName);
    EXPECT_EQ(delivered, expected);
    ASSERT_EQ(list.Model().RowCount(), 100000);
    EXPECT_EQ(list.Model().Rows()[0].node, expected[0] + 1);
    EXPECT_EQ(list.Model().Rows()[99999].node, expected[99999] + 1);
    // The selection follows its file to the file's new row.
    EXPECT_EQ(list.Model().SelectedNode(), selected);
    const auto at = std::find(expected.begin(), expected.end(), selected - 1) - expected.begin();
    EXPECT_EQ(list.Model().SelectedRow(), at);
}

TEST(BackgroundSortTest, AStaleSortNeverDelivers) {
    FoundFiles files(1000);
    std::deque<std::function<void()>> pool;
    UiQueue ui;
    std::vector<std::string> results;
    auto sorter = std::make_unique<BackgroundSort>();
    sorter->SetPosting([&](std::function<void()> task) { pool.push_back(std::move(task)); },
                       [&](std::function<void()> task) { ui.Post(std::move(task)); });
    auto runPool = [&] {
        while (!pool.empty()) {
            auto task = std::move(pool.front());
            pool.pop_front();
            task();
        }
    };
    const auto byName = ByName(files.names);
    auto deliver = [&](std::string what) {
        return [&results, what](std::vector<std::size_t> order) { results.push_back(what + " " + std::to_string(order.size())); };
    };

    // A newer sort supersedes an older one, whether the older has run or not.
    sorter->Start(files.order.size(), byName, deliver("first"));
    sorter->Start(files.order.size(), byName, deliver("second"));
    runPool();
    ui.RunAll();
    sorter->Start(files.order.size(), byName, deliver("third"));
    runPool();
    sorter->Start(files.order.size(), byName, deliver("fourth"));
    runPool();
    ui.RunAll();
    EXPECT_EQ(results, (std::vector<std::string>{"second 1000", "fourth 1000"}));

    // Cancel, and the sorter's end (its list went with it), drop what is still running.
    sorter->Start(files.order.size(), byName, deliver("cancelled"));
    sorter->Cancel();
    EXPECT_FALSE(sorter->Busy());
    runPool();
    sorter->Start(files.order.size(), byName, deliver("orphaned"));
    runPool();
    sorter.reset();
    ui.RunAll();
    EXPECT_EQ(results.size(), 2u);
}

// While frames follow one another without a break the sort still runs its share between them:
// it ends with the order of a sort on the spot, and a Cancel meanwhile still drops it.
TEST(BackgroundSortTest, ASortSteppingAsideForFramesKeepsItsOrderAndItsCancel) {
    FoundFiles files(20000);
    UiQueue ui;
    FrameGate gate;
    std::thread worker;
    BackgroundSort sorter;
    sorter.SetFrameGate(gate);
    sorter.SetPosting([&](std::function<void()> task) { worker = std::thread(std::move(task)); },
                      [&](std::function<void()> task) { ui.Post(std::move(task)); });
    const auto byName = ByName(files.names);
    std::vector<std::size_t> delivered;
    auto deliver = [&](std::vector<std::size_t> order) { delivered = std::move(order); };

    const FrameDrawing endless(gate);
    sorter.Start(files.order.size(), byName, deliver);
    worker.join();
    EXPECT_EQ(ui.RunAll(), 1u);
    std::vector<std::size_t> expected(files.names->size());
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    std::stable_sort(expected.begin(), expected.end(), byName);
    EXPECT_EQ(delivered, expected);

    delivered.clear();
    sorter.Start(files.order.size(), byName, deliver);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // most likely amid the sort
    sorter.Cancel();
    worker.join();
    ui.RunAll();
    EXPECT_TRUE(delivered.empty());
}

}  // namespace background_sort_test
}  // namespace velmora::ui
