// Where samples may hold a picture: runs of samples of a coding that may, joined across what lies
// between them until samples of a coding that cannot come between; more runs than are kept answer
// as if any sample might.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/formats/media/sample_runs.h"

namespace velmora::engine::formats::media {
namespace sample_runs_test {

TEST(SampleRuns, RunsOfSamplesThatMayHoldAPicture) {
    SampleRuns runs;
    runs.Note(100, 200, SampleCoding::pictures);
    runs.Note(210, 300, SampleCoding::pictures);  // the header between joins the run
    runs.Note(310, 400, SampleCoding::other);
    runs.Note(410, 500, SampleCoding::unknown);
    runs.Note(510, 600, SampleCoding::other);
    struct Ask {
        std::uint64_t offset;
        bool mayHold;
    };
    for (const Ask& a : {Ask{99, false}, Ask{100, true}, Ask{205, true}, Ask{299, true}, Ask{300, false},
                         Ask{350, false}, Ask{450, true}, Ask{500, false}, Ask{550, false}, Ask{700, false}}) {
        EXPECT_EQ(runs.MayHoldAt(a.offset), a.mayHold) << a.offset;
    }
}

TEST(SampleRuns, MoreRunsThanAreKeptMayHoldAnywhere) {
    SampleRuns runs;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        runs.Note(20 * i, 20 * i + 10, SampleCoding::pictures);
        runs.Note(20 * i + 10, 20 * i + 20, SampleCoding::other);
    }
    EXPECT_TRUE(runs.MayHoldAt(15));
    EXPECT_TRUE(runs.MayHoldAt(99995));
}

}  // namespace sample_runs_test
}  // namespace velmora::engine::formats::media
