/*
 * Carves files that contain other files out of random bytes and compares the recovered entries
 * with the bytes that were laid. One check builds its own image, runs the carve and expects a
 * single entry for the holder; the other takes a session that has already run and expects both the
 * holder and a picture written over it. Both look entries up by their offset in the image and
 * finish with a scan for entries that start strictly inside the holder.
 */
#include "whole_holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {

namespace {

constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

}  // namespace

std::string Listing(const std::vector<CarvedFile>& files) {
    std::string text;
    for (const CarvedFile& f : files) {
        text += "\n  " + Narrow(f.name) + " at " + std::to_string(f.key) + ", " + std::to_string(f.size) +
                " bytes, kind " + std::to_string(f.kind) + ", hints " + std::to_string(f.hints);
    }
    return text;
}

std::vector<std::uint64_t> InnerOffsets(const std::string& fixture) {
    const std::vector<std::uint8_t> text = ReadFixture(platform::Utf8ToWide(fixture + ".inner"));
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::vector<std::uint64_t> offsets;
    // An offset is kept only when all three fields of its record parse, so reading stops at the
    // first malformed or incomplete record and the offsets gathered before it are returned.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string kind;
    while (lines >> offset >> length >> kind) offsets.push_back(offset);
    return offsets;
}

// The grid must be at least 1, as it is a divisor. Offset 0 lies on every grid, and an empty list
// gives false. With a grid of 512, 1536 counts and 1537 does not.
bool AnyOnGrid(const std::vector<std::uint64_t>& offsets, std::uint64_t grid) {
    return std::any_of(offsets.begin(), offsets.end(), [grid](std::uint64_t at) { return at % grid == 0; });
}

void ExpectOneSoundEntry(const std::string& what, const std::vector<std::uint8_t>& laid,
                         const std::vector<std::string>& formats, std::uint32_t grid, std::uint32_t seed,
                         const std::vector<std::uint8_t>* carved) {
    const std::vector<std::uint8_t>& file = carved != nullptr ? *carved : laid;
    // 12288 bytes of noise follow the file, so its end is not also the end of the image.
    std::vector<std::uint8_t> image = NoiseBytes(kHolderAt + laid.size() + 3 * 4096, seed);
    Put(image, kHolderAt, laid);
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor(formats, grid)).ok()) << what;
    const std::vector<CarvedFile> files = session.Files();
    const CarvedFile* outer = session.FileAt(kHolderAt);
    // This assertion leaves the helper, because the checks below dereference the entry; the
    // calling test itself goes on.
    ASSERT_NE(outer, nullptr) << what << Listing(files);
    EXPECT_EQ(outer->size, file.size()) << what << Listing(files);
    EXPECT_EQ(outer->kind, kSound) << what << Listing(files);
    EXPECT_EQ(outer->hints, 0) << what << Listing(files);
    EXPECT_TRUE(session.Read(*outer) == file) << what;
    // Both bounds are strict. For a file of 1000 bytes, entries at 65537 to 66535 fail, while the
    // holder's own at 65536 and one right after it at 66536 pass.
    for (const CarvedFile& f : files) {
        EXPECT_FALSE(f.key > kHolderAt && f.key < kHolderAt + file.size())
            << what << ": an entry of its own for " << Narrow(f.name) << " at +" << f.key - kHolderAt;
    }
}

void ExpectPictureOverItsHolder(const std::string& what, CarveSession& session, const std::vector<std::uint8_t>& laid,
                                std::uint64_t kept, const std::vector<std::uint8_t>& picture, std::uint64_t overAt) {
    const std::vector<CarvedFile> files = session.Files();
    const CarvedFile* over = session.FileAt(overAt);
    // Not fatal, so that a missing picture still lets the holder be checked below.
    EXPECT_NE(over, nullptr) << what << Listing(files);
    if (over != nullptr) {
        EXPECT_EQ(over->size, picture.size()) << what << Listing(files);
        EXPECT_EQ(over->kind, kSound) << what << Listing(files);
        EXPECT_TRUE(session.Read(*over) == picture) << what;
    }
    const CarvedFile* outer = session.FileAt(kHolderAt);
    EXPECT_NE(outer, nullptr) << what << Listing(files);
    if (outer != nullptr) {
        EXPECT_EQ(outer->size, kept) << what << Listing(files);
        EXPECT_EQ(outer->kind, kDoubtful) << what << Listing(files);
        // Tested as a mask: other hints may be set beside this one.
        EXPECT_NE(outer->hints & engine::index::EntryHint::kPartialStructure, 0) << what << Listing(files);
        // `kept` must not exceed the size of `laid`, or the range would run past its end.
        const std::vector<std::uint8_t> keptBytes(laid.begin(), laid.begin() + static_cast<std::ptrdiff_t>(kept));
        EXPECT_TRUE(session.Read(*outer) == keptBytes) << what;
    }
    for (const CarvedFile& f : files) {
        // The range covers all of `laid`, not just its kept bytes, so an entry in the part given
        // up fails too.
        EXPECT_FALSE(f.key > kHolderAt && f.key < kHolderAt + laid.size() && f.key != overAt)
            << what << ": an entry of its own for " << Narrow(f.name) << " at +" << f.key - kHolderAt;
    }
}

}  // namespace velmora::test::carve
