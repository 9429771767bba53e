#include "shell/source_hub.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::app {
namespace source_hub_test {

TEST(SourceHub, ListenersAreCalledFromTheRoundAsItBegan) {
    SourceHub hub;  // a hub of the test's own, not the process-wide one
    std::string calls;
    int idC = 0;
    const int idA = hub.Subscribe([&] { calls += 'A'; });
    EXPECT_EQ(idA, 1);
    hub.Subscribe([&] {
        calls += 'B';
        hub.Unsubscribe(idC);  // C is still called in this round
        hub.Subscribe([&] { calls += 'D'; });  // D waits for the next change
    });
    idC = hub.Subscribe([&] { calls += 'C'; });
    hub.SetSource(nullptr);
    EXPECT_EQ(calls, "ABC");
    calls.clear();
    hub.Unsubscribe(idA);
    hub.SetSource(nullptr);  // the same (empty) source notifies again
    EXPECT_EQ(calls, "BD");
    EXPECT_FALSE(hub.source);
    hub.Unsubscribe(99);  // unknown ids change nothing
    EXPECT_EQ(hub.listeners.size(), 3u);
    EXPECT_EQ(hub.Subscribe([] {}), 6);  // ids are never reused
}

TEST(SourceHub, UnsubscribeRemovesOnlyTheGivenIdOfTwinListeners) {
    SourceHub hub;
    int count = 0;
    const auto same = [&] { ++count; };
    const int first = hub.Subscribe(same);
    hub.Subscribe(same);
    hub.Unsubscribe(first);
    hub.SetSource(nullptr);
    EXPECT_EQ(count, 1);
}

}  // namespace source_hub_test
}  // namespace velmora::app
