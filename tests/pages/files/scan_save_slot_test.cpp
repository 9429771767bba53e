// The gate of a scan run's progress posts: at most one every 50 ms, but never the first report of a
// phase nor the finishing one, which a page must show however soon after the last they come.
#include "pages/files/scan_save_slot.h"

#include <gtest/gtest.h>

namespace velmora::pages::files {
namespace scan_save_slot_test {

TEST(PostGate, PassesOnePostPerIntervalAndEveryNewPhase) {
    struct Step {
        std::uint64_t now;
        ScanPhase phase;
        bool passes;
    };
    PostGate gate;
    for (const Step& step : {Step{1000, ScanPhase::Preparing, true}, Step{1010, ScanPhase::Preparing, false},
                             Step{1020, ScanPhase::Carving, true}, Step{1030, ScanPhase::Carving, false},
                             Step{1069, ScanPhase::Carving, false}, Step{1070, ScanPhase::Carving, true},
                             Step{1075, ScanPhase::Finishing, true}}) {
        EXPECT_EQ(gate.Pass(step.now, step.phase), step.passes) << step.now;
    }
}

}  // namespace scan_save_slot_test
}  // namespace velmora::pages::files
