// Stretches of coded data a parser notes as it passes them: in file order, joined across small
// gaps, at most kMaxCodedStretches of them, shared by copies until one notes more.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "engine/formats/coded_stretches.h"

namespace velmora::test {
namespace coded_stretches_test {

using engine::formats::CodedStretches;

TEST(CodedStretches, StretchesJoinAcrossSmallGapsOnly) {
    CodedStretches coded;
    EXPECT_FALSE(coded.Contains(0));
    coded.Note(100, 200);
    coded.Note(203, 300, 3);   // behind a 3-byte header: the same stretch
    coded.Note(310, 400, 3);   // 10 bytes on: a stretch of its own
    coded.Note(350, 500);      // before the end of the last: not noted
    coded.Note(600, 600);      // empty
    EXPECT_EQ(coded.Count(), 2u);
    for (const auto& [offset, inside] : {std::pair{99u, false}, std::pair{100u, true}, std::pair{201u, true},
                                         std::pair{299u, true}, std::pair{300u, false}, std::pair{305u, false},
                                         std::pair{310u, true}, std::pair{399u, true}, std::pair{400u, false},
                                         std::pair{450u, false}}) {
        EXPECT_EQ(coded.Contains(offset), inside) << offset;
    }
}

TEST(CodedStretches, CopiesShareUntilOneNotesMoreAndTheCountIsBounded) {
    CodedStretches coded;
    coded.Note(0, 10);
    const CodedStretches copy = coded;
    coded.Note(20, 30);
    EXPECT_TRUE(coded.Contains(25));
    EXPECT_FALSE(copy.Contains(25));
    EXPECT_EQ(copy.Count(), 1u);
    CodedStretches many;
    for (std::uint64_t i = 0; i < engine::formats::kMaxCodedStretches + 10; ++i) many.Note(10 * i, 10 * i + 5);
    EXPECT_EQ(many.Count(), engine::formats::kMaxCodedStretches);
    EXPECT_FALSE(many.Contains(10 * engine::formats::kMaxCodedStretches + 1));
    // Full, the last stretch still goes on across a small gap; nothing new is noted.
    const std::uint64_t end = 10 * engine::formats::kMaxCodedStretches;
    many.Note(end + 100, end + 200);
    EXPECT_FALSE(many.Contains(end + 150));
    many.Note(end + 300, end + 400, 1000);
    EXPECT_TRUE(many.Contains(end + 350));
    EXPECT_EQ(many.Count(), engine::formats::kMaxCodedStretches);
}

}  // namespace coded_stretches_test
}  // namespace velmora::test
