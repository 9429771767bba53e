// CRC-32 against zlib's crc32 on the same buffers; zlib shares our continuation convention.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "core/checksums.h"
#include "core/crc_paths.h"

namespace velmora::test {
namespace checksums_zlib_test {

// Each parameter is one CRC implementation, so every test below runs once per implementation.
class Crc32AgainstZlib : public ::testing::TestWithParam<CrcPath> {
protected:
    // A skip in SetUp keeps the test body from running, so instructions the processor lacks are
    // never executed.
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << ": this processor lacks the instructions";
    }
};

// Takes its arguments in the order of CrcPath::compute, while zlib wants the previous value first.
std::uint32_t Zlib(const std::uint8_t* data, std::size_t length, std::uint32_t previous) {
    return static_cast<std::uint32_t>(::crc32(previous, data, static_cast<uInt>(length)));
}

TEST_P(Crc32AgainstZlib, RandomBuffersOfSeveralSizesAndMisalignments) {
    std::mt19937 generator(43);
    // The spare 64 bytes cover the largest case: length 4 MiB + 3 at offset 60 ends at 4 MiB + 63,
    // so no combination is skipped.
    std::vector<std::uint8_t> bytes((1u << 22) + 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    for (std::size_t length : {1u, 7u, 8u, 15u, 63u, 64u, 65u, 255u, 4096u, 65537u, 1u << 20, (1u << 22) + 3}) {
        for (std::size_t offset : {0u, 1u, 2u, 7u, 13u, 60u}) {
            if (offset + length > bytes.size()) continue;
            // Even lengths start a new checksum from 0; odd ones continue from a random earlier
            // value.
            const std::uint32_t previous = length % 2 == 0 ? 0u : generator();
            ASSERT_EQ(GetParam().compute(bytes.data() + offset, length, previous),
                      Zlib(bytes.data() + offset, length, previous))
                << "length " << length << " offset " << offset;
        }
    }
}

TEST_P(Crc32AgainstZlib, ChainedPiecesOfRandomSizes) {
    std::mt19937 generator(47);
    std::vector<std::uint8_t> bytes(1u << 20);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    std::uint32_t ours = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A piece has 0 to 4999 bytes. An empty one must leave the running value unchanged, and
        // the loop simply draws again.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, generator() % 5000);
        ours = GetParam().compute(bytes.data() + at, piece, ours);
        at += piece;
    }
    EXPECT_EQ(ours, Zlib(bytes.data(), bytes.size(), 0));
}

// zlib's own Adler-32 is the reference: lengths around the run the sums are reduced after, and
// chained calls equal one.
TEST(Adler32AgainstZlib, OneCallAndChained) {
    std::mt19937 generator(34);
    std::vector<std::uint8_t> random(20000);
    for (auto& b : random) b = static_cast<std::uint8_t>(generator());
    const std::vector<std::uint8_t> bytes = random;
    // Bytes of 0xFF make the sums grow fastest, which would expose a reduction that comes too
    // late.
    const std::vector<std::uint8_t> ones(12000, 0xFF);
    for (const std::vector<std::uint8_t>* data : {&bytes, &ones}) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5551}, std::size_t{5552}, std::size_t{5553},
                                    std::size_t{11105}, data->size()}) {
            const auto expected = static_cast<std::uint32_t>(::adler32(1, data->data(), static_cast<uInt>(n)));
            EXPECT_EQ(core::Adler32(data->data(), n), expected) << n;
            // The split is at a third: 5553 bytes go in as 1851 and then 3702. For n = 1 the first
            // piece is empty, so chaining from an empty call is covered too.
            const std::size_t half = n / 3;
            EXPECT_EQ(core::Adler32(data->data() + half, n - half, core::Adler32(data->data(), half)), expected) << n;
        }
    }
}

// AllCrcPaths can hold other kinds, whose results zlib's crc32 could not confirm.
std::vector<CrcPath> Crc32Paths() {
    std::vector<CrcPath> paths;
    for (const CrcPath& path : AllCrcPaths()) {
        if (path.kind == CrcKind::crc32) paths.push_back(path);
    }
    return paths;
}

// Test names come from the path names, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Checksums, Crc32AgainstZlib, ::testing::ValuesIn(Crc32Paths()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::test
