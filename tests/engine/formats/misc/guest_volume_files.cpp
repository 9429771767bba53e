/*
 * Checks that a disk image parser, once it has taken in a complete disk, can tell which byte
 * ranges belong to the disk's contents. Each fixture comes with a small text file giving the
 * embedded file's place. A helper runs the header check, creates the parser and feeds it to
 * completion, and the finished parser is then asked about the exact range and its near misses.
 * Chunk sizes come from a seeded generator, so a failing split can be repeated.
 */
#include "guest_volume_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "support/fixtures.h"

namespace velmora::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The whole disk fed in chunks of random sizes; null unless it completes.
std::unique_ptr<engine::carve::IFormatParser> FedWhole(const engine::carve::IFormatModule& module, const Bytes& disk,
                                                       std::uint32_t seed) {
    engine::carve::HeaderMatch match;
    const std::size_t window = std::min<std::size_t>(disk.size(), module.Descriptor().headerWindow);
    // The parser is created from the match this call fills, so the header check has to come first.
    if (!module.CheckHeader(disk.data(), window, match)) return nullptr;
    std::unique_ptr<engine::carve::IFormatParser> parser = module.CreateParser(match);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 70000);
    for (std::size_t at = 0; parser && at < disk.size();) {
        const std::size_t n = std::min(size(rng), disk.size() - at);
        std::uint64_t length = 0;
        const std::uint8_t result = parser->Feed(disk.data() + at, n, &length);
        at += n;
        // Completing is not enough: a length other than the disk's full size also gives null, so
        // callers get only parsers that claimed every byte.
        if (result == engine::carve::FeedResult::kComplete) return length == disk.size() ? std::move(parser) : nullptr;
        if (result == engine::carve::FeedResult::kReject) return nullptr;
    }
    return nullptr;
}

}  // namespace

void ExpectTheGuestsFilesAreTheDisksOwn(const engine::carve::IFormatModule& module,
                                        std::initializer_list<const wchar_t*> disks, const wchar_t* plain,
                                        std::uint64_t plainAt) {
    using engine::carve::Holding;
    const auto category = engine::carve::FormatCategory::image;
    for (const std::wstring name : disks) {
        const Bytes disk = ReadFixture(name);
        const Bytes inner = ReadFixture(name + L".inner");
        if (disk.empty() || inner.empty()) {
            VELMORA_SKIP_OR_FAIL("vdisk_carve fixtures missing (tests/fixtures/make_all.sh)");
        }
        std::uint64_t at = 0;
        std::uint64_t length = 0;
        // The text is two decimal numbers, offset then length. If either fails to parse, length
        // stays 0 and the assertion below stops the check.
        std::istringstream(std::string(inner.begin(), inner.end())) >> at >> length;
        ASSERT_GT(length, 0u);
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            const auto parser = FedWhole(module, disk, seed);
            ASSERT_NE(parser, nullptr) << seed;
            EXPECT_EQ(parser->Holds(at, length, category), Holding::yes) << seed;
            EXPECT_EQ(parser->Holds(at + 512, length, category), Holding::maybe);
            // The offset is unsigned, so the embedded file must start at 4096 or later for this to
            // be an earlier place in the disk.
            EXPECT_EQ(parser->Holds(at - 4096, length, category), Holding::maybe);
            EXPECT_EQ(parser->Holds(at, length + 1, category), Holding::maybe);
            EXPECT_EQ(parser->Holds(at, length - 1, category), Holding::maybe);
        }
    }
    const Bytes other = ReadFixture(plain);
    if (other.empty()) VELMORA_SKIP_OR_FAIL("vdisk_carve fixtures missing (tests/fixtures/make_all.sh)");
    const auto parser = FedWhole(module, other, 4);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->Holds(plainAt, 15000, category), Holding::maybe);
}

}  // namespace velmora::test
