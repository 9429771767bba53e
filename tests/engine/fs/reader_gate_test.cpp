#include "engine/fs/reader_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::engine::fs {
namespace reader_gate_test {

using namespace std::chrono_literals;

enum class Call { kEntry, kAlone };

ReaderGate::Pass Enter(ReaderGate& gate, Call call) { return call == Call::kEntry ? gate.ForEntry() : gate.Alone(); }

// Whether a second thread gets in while the first holds the gate. One that should get in is
// waited for until it does (ten minutes at most, for a gate that wrongly keeps it out); one that
// should be kept out is given a second, which on a busy machine may only let a faulty gate pass
// unnoticed, never fail a sound one. A thread kept out gets in once the first lets go, and is
// joined then.
bool SecondGetsIn(bool concurrentReads, Call first, Call second, bool expected) {
    ReaderGate gate(concurrentReads);
    std::atomic<bool> inside{false};
    std::thread other;
    bool gotIn = false;
    {
        const ReaderGate::Pass held = Enter(gate, first);
        other = std::thread([&] {
            const ReaderGate::Pass pass = Enter(gate, second);
            inside = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + (expected ? std::chrono::seconds(600) : 1s);
        while (!inside && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        gotIn = inside;
    }
    other.join();
    EXPECT_TRUE(inside);
    return gotIn;
}

TEST(ReaderGate, EntriesShareTheGateOnlyWhereTheReaderAllowsAndWalksAlwaysRunAlone) {
    struct Case {
        bool concurrentReads;
        Call first;
        Call second;
        bool expected;
    } const cases[] = {
        {true, Call::kEntry, Call::kEntry, true},   // copying threads open files side by side
        {false, Call::kEntry, Call::kEntry, false}, // a reader that does not say so gets one call at a time
        {true, Call::kAlone, Call::kEntry, false},  // no entry is read while the volume is walked
        {true, Call::kEntry, Call::kAlone, false},  // no walk starts while an entry is read
        {false, Call::kAlone, Call::kAlone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "concurrent " << c.concurrentReads << " first " << int(c.first) << " second "
                                        << int(c.second));
        EXPECT_EQ(SecondGetsIn(c.concurrentReads, c.first, c.second, c.expected), c.expected);
    }
}

TEST(ReaderGate, CallsFromInsideACallOnTheSameThreadPassThrough) {
    for (const bool concurrentReads : {false, true}) {
        ReaderGate gate(concurrentReads);
        ReaderGate other(concurrentReads);
        {
            // The enumeration's sink asks the reader again; a wrapper's gate and the opener's nest.
            const ReaderGate::Pass walk = gate.Alone();
            const ReaderGate::Pass entry = gate.ForEntry();
            const ReaderGate::Pass again = gate.Alone();
            const ReaderGate::Pass inner = other.ForEntry();
        }
        // Every pass was let go: another thread gets in alone.
        std::atomic<bool> done{false};
        std::thread([&] {
            const ReaderGate::Pass pass = gate.Alone();
            const ReaderGate::Pass inner = other.Alone();
            done = true;
        }).join();
        EXPECT_TRUE(done);
    }
}

}  // namespace reader_gate_test
}  // namespace velmora::engine::fs
