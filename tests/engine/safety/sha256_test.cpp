/*
 * Checks SHA-256 through both of its forms, the one-call function and the incremental hasher, and
 * requires the two to agree with known digests. A hasher takes any number of updates and is then
 * finished once. An update reports nothing itself, so a bad input must surface as a failed finish.
 */
#include "engine/safety/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace sha256_test {

using test::gate::Hex;

// FIPS 180-4 example messages and their digests.
struct Vector {
    std::string message;
    // How many times the message is joined to itself before hashing, which keeps the million-byte
    // input out of the table.
    std::size_t repeat;
    const char* digest;
};

const Vector kVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, NistVectorsInOneCallAndInPieces) {
    for (const Vector& v : kVectors) {
        std::string message;
        for (std::size_t i = 0; i < v.repeat; ++i) message += v.message;
        // Cut to 40 characters so that a failure does not print a million letters.
        SCOPED_TRACE(message.substr(0, 40));
        Sha256Bytes once{};
        ASSERT_TRUE(Sha256(message.data(), message.size(), once.data()));
        EXPECT_EQ(Hex(once), v.digest);

        // Pieces of awkward sizes, crossing the 64-byte block boundaries.
        Sha256Hasher hasher;
        std::size_t at = 0;
        // Pieces grow 1, 4, 13, 40, 121, so they end at 1, 5, 18, 58 and 179 bytes, and the fifth
        // runs over the boundaries at 64 and 128. The empty message skips the loop, which tests a
        // finish without an update.
        for (std::size_t piece = 1; at < message.size(); piece = piece * 3 + 1) {
            const std::size_t n = std::min(piece, message.size() - at);
            hasher.Update(message.data() + at, n);
            at += n;
        }
        Sha256Bytes pieces{};
        ASSERT_TRUE(hasher.Finish(pieces));
        EXPECT_EQ(Hex(pieces), v.digest);
    }
}

TEST(Sha256, UpdateU64HashesEightLittleEndianBytes) {
    Sha256Hasher hasher;
    hasher.UpdateU64(0x0807060504030201ull);
    Sha256Bytes a{};
    ASSERT_TRUE(hasher.Finish(a));
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Sha256Bytes b{};
    ASSERT_TRUE(Sha256(bytes, sizeof(bytes), b.data()));
    EXPECT_EQ(a, b);
}

TEST(Sha256, FailuresShowAtTheFinish) {
    Sha256Bytes out{};
    EXPECT_FALSE(Sha256(nullptr, 1, out.data()));
    // Null is accepted only together with length 0.
    EXPECT_TRUE(Sha256(nullptr, 0, out.data()));

    Sha256Hasher bad;
    bad.Update(nullptr, 5);
    bad.Update("abc", 3);  // later pieces are still taken, the failure stays
    EXPECT_FALSE(bad.Finish(out));

    Sha256Hasher once;
    once.Update("abc", 3);
    EXPECT_TRUE(once.Finish(out));
    EXPECT_FALSE(once.Finish(out)) << "a finished hasher is spent";
}

}  // namespace
}  // namespace velmora::engine::safety
