// Deleted entries that name the same clusters: only the one written last keeps them.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "engine/fs/deleted_claims.h"

namespace velmora::engine::fs {
namespace {

// One scenario: the claims in the order they are made, and the losses expected per entry.
struct ClaimCase {
    const char* what;
    struct Claim {
        FileId id;
        std::uint64_t age, first, count;
    };
    std::vector<Claim> claims;
    // id -> {claimed, taken, contested} for every entry that lost clusters or may have; others
    // must not appear.
    std::map<FileId, std::array<std::uint64_t, 3>> lost;
};

TEST(DeletedClaims, OnlyTheNewestClaimKeepsASharedCluster) {
    // In "three deep" entry 1 names clusters 0-9, entry 2 names 0-4 and entry 3 names 3-6. Entry 1
    // loses the union 0-6, so 7 and not 5 + 4, and entry 2 loses 3 and 4. In the last case the
    // count of 100 is cut at the top of the 64-bit range, which leaves 4 claimed clusters.
    const ClaimCase cases[] = {
        {"apart", {{1, 10, 0, 5}, {2, 20, 5, 5}}, {}},
        {"the older loses all it shares", {{1, 10, 0, 8}, {2, 20, 0, 8}}, {{1, {8, 8, 0}}}},
        {"the older loses the overlap only", {{1, 10, 0, 8}, {2, 20, 6, 8}}, {{1, {8, 2, 0}}}},
        {"the newer keeps what the older names later", {{2, 20, 0, 4}, {1, 10, 2, 4}}, {{1, {4, 2, 0}}}},
        {"equal ages, nothing to tell: the shared part is contested",
         {{1, 10, 0, 4}, {2, 10, 2, 4}},
         {{1, {4, 0, 2}}, {2, {4, 0, 2}}}},
        {"three deep", {{1, 10, 0, 10}, {2, 20, 0, 5}, {3, 30, 3, 4}}, {{1, {10, 7, 0}}, {2, {5, 2, 0}}}},
        {"an entry never takes from itself", {{1, 10, 0, 4}, {1, 10, 2, 4}, {1, 10, 4, 1}}, {}},
        {"pieces of one entry add up", {{1, 10, 0, 2}, {1, 10, 10, 2}, {2, 20, 1, 10}}, {{1, {4, 2, 0}}}},
        {"the end of the cluster line", {{1, 10, ~std::uint64_t{0} - 4, 100}, {2, 20, ~std::uint64_t{0} - 2, 1}},
         {{1, {4, 1, 0}}}},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeletedClaims claims;
        for (const auto& claim : c.claims) claims.Claim(claim.id, claim.age, claim.first, claim.count);
        const auto outcome = claims.Judge();
        // Equal sizes plus a hit for each expected id mean that no other entry is reported.
        EXPECT_EQ(outcome.size(), c.lost.size());
        for (const auto& [id, expected] : c.lost) {
            ASSERT_EQ(outcome.count(id), 1u) << id;
            EXPECT_EQ(outcome.at(id).claimed, expected[0]) << id;
            EXPECT_EQ(outcome.at(id).taken, expected[1]) << id;
            EXPECT_EQ(outcome.at(id).contested, expected[2]) << id;
        }
        // Judging uses up the claims, so the collector is empty afterwards.
        EXPECT_TRUE(claims.Empty());
    }
}

// Claims of one age on the same clusters: the one whose own content check alone passes holds
// them, else, within one folder, the later slot; otherwise they stay contested among those left.
TEST(DeletedClaims, TiesAreToldByContentThenBySlotOrder) {
    using Slot = DeletedClaims::Slot;
    constexpr FileId kFolder = 500, kOtherFolder = 600;
    // The content answers rank: 2 beats both 1 and 0, and slot order decides only between equal
    // answers inside one folder. In the last case entry 3 drops out with 0 and loses all 4
    // clusters, though its slot is later than entry 1's; entries 1 and 2 both answer 2 but sit in
    // different folders, so their 4 clusters stay contested.
    const struct {
        const char* what;
        std::vector<std::pair<FileId, Slot>> claims;  // each names clusters 0-3, all of age 10
        std::map<FileId, std::uint8_t> content;       // none: no check is asked
        std::map<FileId, std::array<std::uint64_t, 3>> lost;
    } cases[] = {
        {"one folder: the later slot holds them", {{1, {kFolder, 64}}, {2, {kFolder, 256}}}, {}, {{1, {4, 4, 0}}}},
        {"the order of the claims does not matter", {{2, {kFolder, 256}}, {1, {kFolder, 64}}}, {}, {{1, {4, 4, 0}}}},
        {"two folders: no order", {{1, {kFolder, 64}}, {2, {kOtherFolder, 256}}}, {}, {{1, {4, 0, 4}}, {2, {4, 0, 4}}}},
        {"no folder: no order", {{1, {}}, {2, {}}}, {}, {{1, {4, 0, 4}}, {2, {4, 0, 4}}}},
        {"its content passes, the other's fails", {{1, {kFolder, 256}}, {2, {kOtherFolder, 64}}}, {{1, 0}, {2, 2}},
         {{1, {4, 4, 0}}}},
        {"content before slot order", {{1, {kFolder, 256}}, {2, {kFolder, 64}}}, {{1, 1}, {2, 2}}, {{1, {4, 4, 0}}}},
        {"content alike: slot order", {{1, {kFolder, 256}}, {2, {kFolder, 64}}}, {{1, 2}, {2, 2}}, {{2, {4, 4, 0}}}},
        {"content alike, two folders: contested, the failing one lost",
         {{1, {kFolder, 64}}, {2, {kOtherFolder, 64}}, {3, {kFolder, 128}}},
         {{1, 2}, {2, 2}, {3, 0}},
         {{1, {4, 0, 4}}, {2, {4, 0, 4}}, {3, {4, 4, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeletedClaims claims;
        for (const auto& [id, slot] : c.claims) claims.Claim(id, 10, 0, 4, slot);
        std::map<FileId, int> asked;
        // Left empty when the case lists no content, which makes Judge settle ties by slot alone.
        DeletedClaims::ContentCheck check;
        if (!c.content.empty()) {
            check = [&](FileId id) {
                ++asked[id];
                // at() throws for an id the case does not list, so a question about an unexpected
                // entry does not get an answer.
                return c.content.at(id);
            };
        }
        const auto outcome = claims.Judge(check);
        EXPECT_EQ(outcome.size(), c.lost.size());
        for (const auto& [id, expected] : c.lost) {
            ASSERT_EQ(outcome.count(id), 1u) << id;
            EXPECT_EQ(outcome.at(id).claimed, expected[0]) << id;
            EXPECT_EQ(outcome.at(id).taken, expected[1]) << id;
            EXPECT_EQ(outcome.at(id).contested, expected[2]) << id;
        }
        // The content check may be asked at most once per entry.
        for (const auto& [id, times] : asked) EXPECT_EQ(times, 1) << "asked again: " << id;
    }
    // Claims that do not tie are never checked.
    DeletedClaims claims;
    // Entries 1 and 2 share clusters 0-3 but differ in age, and entry 3 overlaps neither, so age
    // alone settles everything and the callback must stay unused.
    claims.Claim(1, 10, 0, 4);
    claims.Claim(2, 20, 0, 4);
    claims.Claim(3, 30, 10, 4);
    bool asked = false;
    (void)claims.Judge([&](FileId) { return asked = true, std::uint8_t{1}; });
    EXPECT_FALSE(asked);
}

TEST(DeletedClaims, LoweredVerdicts) {
    using R = Recoverability;
    // Outcome lists claimed, taken and contested clusters, with contested 0 when left out. From
    // Recoverable or Partial, only the loss of every claimed cluster gives Overwritten: {8, 8}
    // does, while {8, 5, 3} has no undisputed cluster left and still ends as Partial. A verdict is
    // not raised, so Overwritten stays as it is even when nothing was taken, and Unknown stays
    // Unknown.
    const struct {
        R verdict;
        DeletedClaims::Outcome outcome;
        R expected;
    } cases[] = {
        {R::Recoverable, {8, 0}, R::Recoverable}, {R::Recoverable, {8, 3}, R::Partial},
        {R::Recoverable, {8, 8}, R::Overwritten}, {R::Partial, {8, 8}, R::Overwritten},
        {R::Partial, {8, 1}, R::Partial},         {R::Overwritten, {8, 1}, R::Overwritten},
        {R::Unknown, {8, 8}, R::Unknown},         {R::Recoverable, {8, 0, 3}, R::Partial},
        {R::Recoverable, {8, 0, 8}, R::Partial},  {R::Recoverable, {8, 5, 3}, R::Partial},
        {R::Overwritten, {8, 0, 8}, R::Overwritten},
    };
    for (const auto& c : cases) EXPECT_EQ(LowerVerdict(c.verdict, c.outcome), c.expected);
}

}  // namespace
}  // namespace velmora::engine::fs
