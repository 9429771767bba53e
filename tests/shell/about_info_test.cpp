/*
 * Checks the readers behind the About page's version and link time on bytes built by hand, so no
 * real executable is needed. VersionResource and Image build inputs that are accepted, both
 * writing their numbers through PutU32. The tests then cut, shift or damage those bytes and expect
 * an empty text or nullopt. The last test covers the display side, where a date and a version
 * become one line in the current language.
 */
#include "shell/about_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/language_manager.h"

namespace velmora::shell {
namespace about_info_test {

// Writes the value low byte first, so 0xFEEF04BD is stored as BD 04 EF FE. The vector is not
// grown: the caller must make sure that at + 4 lies within it.
void PutU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A VS_VERSIONINFO as windres writes it: a 6-byte header, the key, padding, then the fixed record.
std::vector<std::uint8_t> VersionResource(std::uint32_t ms, std::uint32_t ls) {
    // 40 bytes before the record, 52 for the record, 16 to spare. Header and key stay zero, so the
    // reader has to find the record by its signature alone.
    std::vector<std::uint8_t> bytes(40 + 52 + 16, 0);
    PutU32(bytes, 40, 0xFEEF04BD);
    PutU32(bytes, 48, ms);
    PutU32(bytes, 52, ls);
    return bytes;
}

TEST(AboutInfo, VersionFromTheFixedRecordOrNothing) {
    // Each number packs two 16-bit parts, high part first: 2 and 3, then 4 and 5. The fourth part,
    // 5, is not shown.
    EXPECT_EQ(VersionFromResource(VersionResource(0x00020003, 0x00040005)), L"2.3.4");
    EXPECT_EQ(VersionFromResource(VersionResource(0xFFFFFFFF, 0xFFFF0000)), L"65535.65535.65535");
    std::vector<std::uint8_t> bytes = VersionResource(0x00010000, 0);
    EXPECT_EQ(VersionFromResource(std::span(bytes).first(40 + 52)), L"1.0.0");  // exactly fits
    EXPECT_EQ(VersionFromResource(std::span(bytes).first(40 + 51)), L"");       // cut inside the record
    EXPECT_EQ(VersionFromResource({}), L"");
    // The signature counts only at 4-byte steps.
    std::vector<std::uint8_t> shifted(100, 0);
    // At 42 the record would still fit (42 + 52 = 94 of 100 bytes), so the position is the one
    // reason to refuse it.
    PutU32(shifted, 42, 0xFEEF04BD);
    EXPECT_EQ(VersionFromResource(shifted), L"");
}

// Builds the few header fields that the link time needs. The size must be at least 2, because the
// two letters are written without a check.
std::vector<std::uint8_t> Image(std::uint32_t peAt, std::uint32_t stamp, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    if (size >= 0x40) PutU32(bytes, 0x3C, peAt);
    // The sum is made in 64 bits: in 32 bits 0xFFFFFFFF + 12 would wrap to 11, pass the check and
    // write outside the vector.
    if (std::uint64_t{peAt} + 12 <= size) {
        PutU32(bytes, peAt, 0x00004550);
        PutU32(bytes, peAt + 8, stamp);
    }
    return bytes;
}

TEST(AboutInfo, LinkTimeOnlyFromSoundHeaders) {
    EXPECT_EQ(LinkTimeOfImage(Image(0x80, 0x65000000, 4096)), 0x65000000u);
    EXPECT_EQ(LinkTimeOfImage(Image(0x80, 0, 4096)), std::nullopt);                // no stamp
    // 4090 + 12 = 4102 is more than 4096, so Image leaves out signature and stamp here.
    EXPECT_EQ(LinkTimeOfImage(Image(4090, 1, 4096)), std::nullopt);                // header past the bytes
    EXPECT_EQ(LinkTimeOfImage(Image(0xFFFFFFFF, 1, 4096)), std::nullopt);          // offset wraps in 32 bits
    EXPECT_EQ(LinkTimeOfImage(Image(0x80, 1, 0x3F)), std::nullopt);                // no room for e_lfanew
    std::vector<std::uint8_t> noPe = Image(0x80, 1, 4096);
    noPe[0x81] = 'X';
    EXPECT_EQ(LinkTimeOfImage(noPe), std::nullopt);
    std::vector<std::uint8_t> noMz = Image(0x80, 1, 4096);
    noMz[0] = 'Z';
    EXPECT_EQ(LinkTimeOfImage(noMz), std::nullopt);
    // Garbage never reads outside the bytes (the sanitizers watch).
    std::mt19937 random(7);
    // The fixed seed gives the same inputs on each run. Sizes go from 0 to 299, so empty and very
    // short inputs can occur too.
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> garbage(random() % 300);
        for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
        // With the two letters in place the garbage gets past the first check and its random
        // header offset is put to use.
        if (garbage.size() > 1) {
            garbage[0] = 'M';
            garbage[1] = 'Z';
        }
        (void)LinkTimeOfImage(garbage);
        (void)VersionFromResource(garbage);
    }
}

TEST(AboutInfo, BuildDateAndVersionLine) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    const std::wstring date = BuildDateText(1700000000);  // 2023-11-14 22:13 UTC
    ASSERT_EQ(date.size(), 10u);
    EXPECT_TRUE(date == L"2023.11.14" || date == L"2023.11.15") << date;  // local time
    EXPECT_EQ(VersionLine(L"1.2.3", L"2026.10.04"), L"Version 1.2.3 (2026.10.04)");
    EXPECT_EQ(VersionLine(L"", L"2026.10.04"), L"Version Unknown (2026.10.04)");
}

}  // namespace about_info_test
}  // namespace velmora::shell
