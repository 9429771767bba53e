// Deleted entries that name the same clusters: only the one written last keeps them.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/fs/deleted_claims.h"

namespace velmora::engine::fs {
namespace {

struct ClaimCase {
    const char* what;
    struct Claim {
        FileId id;
        std::uint64_t age, first, count;
    };
    std::vector<Claim> claims;
    // id -> {claimed, taken} for every entry that lost clusters; others must not appear.
    std::map<FileId, std::pair<std::uint64_t, std::uint64_t>> lost;
};

TEST(DeletedClaims, OnlyTheNewestClaimKeepsASharedCluster) {
    const ClaimCase cases[] = {
        {"apart", {{1, 10, 0, 5}, {2, 20, 5, 5}}, {}},
        {"the older loses all it shares", {{1, 10, 0, 8}, {2, 20, 0, 8}}, {{1, {8, 8}}}},
        {"the older loses the overlap only", {{1, 10, 0, 8}, {2, 20, 6, 8}}, {{1, {8, 2}}}},
        {"the newer keeps what the older names later", {{2, 20, 0, 4}, {1, 10, 2, 4}}, {{1, {4, 2}}}},
        {"equal ages: neither keeps the shared part", {{1, 10, 0, 4}, {2, 10, 2, 4}}, {{1, {4, 2}}, {2, {4, 2}}}},
        {"three deep", {{1, 10, 0, 10}, {2, 20, 0, 5}, {3, 30, 3, 4}}, {{1, {10, 7}}, {2, {5, 2}}}},
        {"an entry never takes from itself", {{1, 10, 0, 4}, {1, 10, 2, 4}, {1, 10, 4, 1}}, {}},
        {"pieces of one entry add up", {{1, 10, 0, 2}, {1, 10, 10, 2}, {2, 20, 1, 10}}, {{1, {4, 2}}}},
        {"the end of the cluster line", {{1, 10, ~std::uint64_t{0} - 4, 100}, {2, 20, ~std::uint64_t{0} - 2, 1}},
         {{1, {4, 1}}}},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeletedClaims claims;
        for (const auto& claim : c.claims) claims.Claim(claim.id, claim.age, claim.first, claim.count);
        const auto outcome = claims.Judge();
        EXPECT_EQ(outcome.size(), c.lost.size());
        for (const auto& [id, expected] : c.lost) {
            ASSERT_EQ(outcome.count(id), 1u) << id;
            EXPECT_EQ(outcome.at(id).claimed, expected.first) << id;
            EXPECT_EQ(outcome.at(id).taken, expected.second) << id;
        }
        EXPECT_TRUE(claims.Empty());
    }
}

TEST(DeletedClaims, LoweredVerdicts) {
    using R = Recoverability;
    const struct {
        R verdict;
        DeletedClaims::Outcome outcome;
        R expected;
    } cases[] = {
        {R::Recoverable, {8, 0}, R::Recoverable}, {R::Recoverable, {8, 3}, R::Partial},
        {R::Recoverable, {8, 8}, R::Overwritten}, {R::Partial, {8, 8}, R::Overwritten},
        {R::Partial, {8, 1}, R::Partial},         {R::Overwritten, {8, 1}, R::Overwritten},
        {R::Unknown, {8, 8}, R::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(LowerVerdict(c.verdict, c.outcome), c.expected);
}

}  // namespace
}  // namespace velmora::engine::fs
