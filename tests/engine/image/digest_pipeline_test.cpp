// The digest of the imaging run's hashing thread equals the SHA-256 of the bytes fed, however
// they come: sector by sector (as a damaged area is written), in pieces larger than its buffers,
// and after a restart.
#include "engine/image/digest_pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/safety/sha256.h"

namespace velmora::engine::image {
namespace digest_pipeline_test {

Digest Expected(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    Digest digest{};
    EXPECT_TRUE(safety::Sha256(bytes.data() + from, bytes.size() - from, digest.data()));
    return digest;
}

TEST(DigestPipeline, AnyFeedingGivesTheDigestOfTheBytes) {
    constexpr std::uint64_t kPiece = 4096;
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(200000);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // fed in turn, over and over, until the bytes run out
    };
    const std::vector<Case> cases = {
        {"sector by sector", {512}},
        {"odd sizes", {1, 511, 513, 4095, 4097, 3}},
        {"larger than a buffer", {3 * kPiece + 17, 5}},
        {"whole buffers", {kPiece}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t restartAt : {std::size_t{0}, std::size_t{70001}}) {
            DigestPipeline pipeline(kPiece);
            std::size_t at = 0;
            std::size_t from = 0;
            for (std::size_t i = 0; at < bytes.size(); ++i) {
                const std::size_t n = std::min(c.sizes[i % c.sizes.size()], bytes.size() - at);
                pipeline.Feed(bytes.data() + at, n);
                at += n;
                // What was fed before a restart, also what still waits in a buffer, is dropped.
                if (restartAt != 0 && from == 0 && at >= restartAt) {
                    pipeline.Restart();
                    from = at;
                }
            }
            Digest digest{};
            ASSERT_TRUE(pipeline.Finish(digest));
            EXPECT_EQ(digest, Expected(bytes, from));
        }
    }
}

}  // namespace digest_pipeline_test
}  // namespace velmora::engine::image
