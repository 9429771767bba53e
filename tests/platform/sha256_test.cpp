/*
 * Checks the SHA-256 functions and the random byte source. Known digests pin the one-call
 * function, which then serves as the reference for the incremental context fed in pieces. The
 * remaining cases fix how null pointers, empty input and a context that has already finished are
 * answered. Digests are compared as lowercase hex so that a failure prints readable text.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace sha256_test {

// The high half of each byte comes first, so 0xE3 becomes "e3". The caller must supply
// kSha256Bytes bytes.
std::string Hex(const std::uint8_t* bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < kSha256Bytes; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string DigestOf(const std::string& message) {
    std::uint8_t out[kSha256Bytes]{};
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Sha256Digest(message.data(), message.size(), out));
    return Hex(out);
}

// FIPS 180-4 examples and the NIST byte-oriented vectors; both sides must give these exactly.
TEST(Sha256, KnownVectors) {
    struct Case { std::string message; const char* digest; };
    // The 56-byte message no longer fits one 64-byte block once the padding byte and the 8-byte
    // length are added, so it exercises the extra block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(DigestOf(c.message), c.digest) << c.message.size();
}

TEST(Sha256, IncrementalEqualsOneCallAndFinishesOnce) {
    std::vector<std::uint8_t> bytes(100003);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::uint8_t whole[kSha256Bytes]{}, pieces[kSha256Bytes]{};
    ASSERT_TRUE(Sha256Digest(bytes.data(), bytes.size(), whole));
    Sha256Context context;
    // 4097 is one more than 64 blocks of 64 bytes, so each piece starts one byte further into a
    // block. The 25th and last piece holds the remaining 1675 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += 4097)
        context.Update(bytes.data() + at, std::min<std::size_t>(4097, bytes.size() - at));
    ASSERT_TRUE(context.Finish(pieces));
    EXPECT_EQ(Hex(whole), Hex(pieces));
    // A finished context refuses both another Finish and more data.
    EXPECT_FALSE(context.Finish(pieces));
    EXPECT_FALSE(context.Update(bytes.data(), 1));
}

TEST(Sha256, NullInputOnlyWithZeroSize) {
    std::uint8_t out[kSha256Bytes]{};
    EXPECT_TRUE(Sha256Digest(nullptr, 0, out));
    EXPECT_EQ(Hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(Sha256Digest(nullptr, 1, out));
    EXPECT_FALSE(Sha256Digest("a", 1, nullptr));
    Sha256Context context;
    EXPECT_FALSE(context.Update(nullptr, 5));
    // The refused Update spoils the context, so no digest of incomplete input can come out.
    EXPECT_FALSE(context.Finish(out));
}

TEST(RandomBytes, FillsAndDiffers) {
    std::uint8_t a[64]{}, b[64]{};
    ASSERT_TRUE(RandomBytes(a, sizeof a));
    ASSERT_TRUE(RandomBytes(b, sizeof b));
    // Two equal runs of 64 random bytes are too unlikely to matter, so equality would mean the
    // buffers were not really filled.
    EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
    EXPECT_TRUE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace velmora::platform
