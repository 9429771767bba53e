/*
 * Builds FAT boot sectors in memory and checks what ParseFatBoot accepts, refuses and reads from
 * them. Two builders lay out a consistent sector, one with a fixed root and a 16-bit FAT size, one
 * in the FAT32 form. The tests then overwrite single fields at their byte offsets and parse the
 * result. Since the builders derive the total sector count from the wanted cluster count, the
 * parser has to arrive at that same count by subtraction. No device or image file is involved.
 */
#include "engine/fs/fat/fat_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::fat {
namespace fat_boot_test {

using engine::StoreU16Le;
using engine::StoreU32Le;

// A FAT16 boot sector with `clusters` clusters of one 512-byte sector, 1 reserved sector, 2 FATs
// and 512 root entries (32 sectors).
std::vector<std::uint8_t> Fat16Sector(std::uint32_t clusters, std::uint32_t sectorsPerFat = 0) {
    std::vector<std::uint8_t> s(512, 0);
    // 0 asks for the smallest FAT with a 16-bit entry per cluster plus the two reserved entries:
    // 5,000 clusters need 10,004 bytes, so 20 sectors.
    if (sectorsPerFat == 0) sectorsPerFat = (2 * (clusters + 2) + 511) / 512;
    s[0] = 0xEB;
    StoreU16Le(&s[11], 512);
    s[13] = 1;
    StoreU16Le(&s[14], 1);
    s[16] = 2;
    StoreU16Le(&s[17], 512);
    // The total follows the FAT size, so a caller's own size moves the data area but leaves the
    // cluster count alone: 5,000 clusters give 1 + 40 + 32 + 5,000 = 5,073 sectors.
    const std::uint32_t total = 1 + 2 * sectorsPerFat + 32 + clusters;
    // A total too large for the 16-bit field goes into the 32-bit one, and the 16-bit field stays
    // 0.
    if (total < 65536) {
        StoreU16Le(&s[19], static_cast<std::uint16_t>(total));
    } else {
        StoreU32Le(&s[32], total);
    }
    s[21] = 0xF8;
    StoreU16Le(&s[22], static_cast<std::uint16_t>(sectorsPerFat));
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// A FAT32 layout: 32 reserved sectors, 2 FATs, no fixed root.
std::vector<std::uint8_t> Fat32Sector(std::uint32_t clusters) {
    std::vector<std::uint8_t> s(512, 0);
    // FAT32 entries take four bytes: 1,000 clusters need 4,008 bytes, so 8 sectors. The root entry
    // count at 17 and the 16-bit FAT size at 22 stay 0, which sets this layout apart.
    const std::uint32_t sectorsPerFat = (4 * (clusters + 2) + 511) / 512;
    s[0] = 0xEB;
    StoreU16Le(&s[11], 512);
    s[13] = 1;
    StoreU16Le(&s[14], 32);
    s[16] = 2;
    s[21] = 0xF8;
    StoreU32Le(&s[32], 32 + 2 * sectorsPerFat + clusters);
    StoreU32Le(&s[36], sectorsPerFat);
    StoreU32Le(&s[44], 2);
    StoreU16Le(&s[48], 1);
    StoreU16Le(&s[50], 6);
    s[66] = 0x29;
    StoreU32Le(&s[67], 0x12345678);
    std::memcpy(&s[71], "MY DISK    ", 11);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(ParseFatBoot, RefusesMalformedSectors) {
    struct Case {
        const char* what;
        // Takes the vector itself, so that a case can shorten the sector as well as change its
        // bytes.
        std::function<void(std::vector<std::uint8_t>&)> change;
    };
    // The unchanged sector parses, so a refusal comes from the one change. With a total of 40, for
    // example, the volume ends before its data area, which starts at sector 73.
    const Case cases[] = {
        {"511 bytes", [](auto& s) { s.resize(511); }},
        {"signature swapped", [](auto& s) { s[510] = 0xAA, s[511] = 0x55; }},
        {"no jump", [](auto& s) { s[0] = 0x90; }},
        {"3072 bytes per sector", [](auto& s) { StoreU16Le(&s[11], 3072); }},
        {"0 sectors per cluster", [](auto& s) { s[13] = 0; }},
        {"3 sectors per cluster", [](auto& s) { s[13] = 3; }},
        {"no reserved sectors", [](auto& s) { StoreU16Le(&s[14], 0); }},
        {"3 FATs", [](auto& s) { s[16] = 3; }},
        {"media 0xF1", [](auto& s) { s[21] = 0xF1; }},
        {"media 0xF7", [](auto& s) { s[21] = 0xF7; }},
        {"no total sectors", [](auto& s) { StoreU16Le(&s[19], 0), StoreU32Le(&s[32], 0); }},
        {"data area past the end", [](auto& s) { StoreU16Le(&s[19], 40); }},
        {"FAT too small", [](auto& s) { StoreU16Le(&s[22], 1); }},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> sector = Fat16Sector(5000);
        c.change(sector);
        FatBootParams params;
        params.reservedSectors = 77;  // a refusal leaves the caller's record as it was
        EXPECT_FALSE(ParseFatBoot(sector.data(), sector.size(), params)) << c.what;
        EXPECT_EQ(params.reservedSectors, 77u) << c.what;
    }
    FatBootParams params;
    // A null buffer is refused even with a full sector's length.
    EXPECT_FALSE(ParseFatBoot(nullptr, 512, params));
}

TEST(ParseFatBoot, AcceptsMediaF0AndF8) {
    for (std::uint8_t media : {std::uint8_t{0xF0}, std::uint8_t{0xF8}, std::uint8_t{0xFF}}) {
        std::vector<std::uint8_t> sector = Fat16Sector(5000);
        sector[21] = media;
        FatBootParams params;
        EXPECT_TRUE(ParseFatBoot(sector.data(), sector.size(), params)) << int(media);
        EXPECT_EQ(params.mediaDescriptor, media);
    }
}

TEST(ParseFatBoot, VariantFollowsClusterCount) {
    struct Case {
        std::uint32_t clusters;
        bool accepted;
        std::uint8_t type;
    };
    // Both sides of each limit: 4,084 clusters is the last FAT12 count and 65,524 the last FAT16
    // count. At 65,525 the FAT is still large enough (131,054 bytes in 256 sectors), so the
    // refusal comes from the count in this layout.
    for (const Case& c : {Case{4084, true, kFat12}, Case{4085, true, kFat16}, Case{65524, true, kFat16},
                          Case{65525, false, 0}}) {
        // FAT12 needs 1.5 bytes per entry; give every size enough FAT for the widest variant.
        std::vector<std::uint8_t> sector = Fat16Sector(c.clusters, (2 * (c.clusters + 2) + 511) / 512);
        FatBootParams params;
        EXPECT_EQ(ParseFatBoot(sector.data(), sector.size(), params), c.accepted) << c.clusters;
        if (c.accepted) {
            EXPECT_EQ(params.fatType, c.type) << c.clusters;
            EXPECT_EQ(params.clusterCount, c.clusters);
        }
    }
}

TEST(ParseFatBoot, Fat12NeedsOneAndAHalfBytesPerEntry) {
    // 4,084 clusters need 6,129 FAT bytes: 12 sectors are enough, 11 are not.
    std::vector<std::uint8_t> sector = Fat16Sector(4084, 12);
    FatBootParams params;
    EXPECT_TRUE(ParseFatBoot(sector.data(), sector.size(), params));
    // Still 4,084 clusters, as the total shrinks with the FATs; 11 sectors hold 5,632 bytes.
    sector = Fat16Sector(4084, 11);
    EXPECT_FALSE(ParseFatBoot(sector.data(), sector.size(), params));
}

TEST(ParseFatBoot, Fat32Layout) {
    std::vector<std::uint8_t> sector = Fat32Sector(1000);
    FatBootParams p;
    ASSERT_TRUE(ParseFatBoot(sector.data(), sector.size(), p));
    EXPECT_EQ(p.fatType, kFat32);
    // 1,000 clusters would mean FAT12 by count alone. The layout decides here, and the low count
    // is merely flagged.
    EXPECT_EQ(p.fat32FewClusters, 1);
    EXPECT_EQ(p.clusterCount, 1000u);
    EXPECT_EQ(p.rootCluster, 2u);
    EXPECT_EQ(p.fsInfoSector, 1u);
    EXPECT_EQ(p.backupBootSector, 6u);
    EXPECT_EQ(p.hasExtendedSignature, 1);
    EXPECT_EQ(p.volumeSerial, 0x12345678u);
    EXPECT_EQ(std::memcmp(p.volumeLabel.data(), "MY DISK    ", 11), 0);
    EXPECT_EQ(p.DataStartByte(), (32 + 2 * p.sectorsPerFat) * 512ull);

    // Clusters are numbered from 2, so 1,000 of them end at 1,001: the values just outside are
    // refused, and 1,001 is accepted below.
    for (std::uint32_t root : {1u, 1002u}) {
        StoreU32Le(&sector[44], root);
        EXPECT_FALSE(ParseFatBoot(sector.data(), sector.size(), p)) << root;
    }
    StoreU32Le(&sector[44], 1001);
    EXPECT_TRUE(ParseFatBoot(sector.data(), sector.size(), p));
}

TEST(ParseFatBoot, Fat32MirroringFlags) {
    struct Case {
        std::uint8_t flags;
        std::uint8_t mirrored;
        std::uint32_t active;
    };
    // Bit 7 turns mirroring off and the low bits then name the active FAT. 0x83 names FAT 3 of 2,
    // which falls back to 0; in 0x01 mirroring is on, so the number is ignored.
    for (const Case& c : {Case{0x83, 0, 0}, Case{0x81, 0, 1}, Case{0x01, 1, 0}}) {
        std::vector<std::uint8_t> sector = Fat32Sector(70000);
        sector[40] = c.flags;
        FatBootParams p;
        ASSERT_TRUE(ParseFatBoot(sector.data(), sector.size(), p));
        EXPECT_EQ(p.fat32FewClusters, 0);
        EXPECT_EQ(p.fatsMirrored, c.mirrored) << int(c.flags);
        EXPECT_EQ(p.activeFat, c.active) << int(c.flags);
    }
}

TEST(ParseFatBoot, ExtendedSignatureIsOptional) {
    std::vector<std::uint8_t> sector = Fat16Sector(5000);
    FatBootParams p;
    ASSERT_TRUE(ParseFatBoot(sector.data(), sector.size(), p));
    EXPECT_EQ(p.hasExtendedSignature, 0);
    EXPECT_EQ(p.volumeSerial, 0u);
    EXPECT_EQ(p.volumeLabel, (std::array<std::uint8_t, 11>{}));

    // Without a fixed-root sector's signature at 38, serial and label read as zeros; FAT32 keeps
    // the same three fields from 66 on.
    sector[38] = 0x29;
    StoreU32Le(&sector[39], 0xAABBCCDD);
    std::memcpy(&sector[43], "LABEL16    ", 11);
    ASSERT_TRUE(ParseFatBoot(sector.data(), sector.size(), p));
    EXPECT_EQ(p.volumeSerial, 0xAABBCCDDu);
}

TEST(ParseFatBoot, A16BitFatSizeWithoutFixedRootIsRefused) {
    std::vector<std::uint8_t> sector = Fat16Sector(5000);
    StoreU16Le(&sector[17], 0);
    FatBootParams p;
    EXPECT_FALSE(ParseFatBoot(sector.data(), sector.size(), p));
}

TEST(ParseFatBoot, OnlyTheFirst512BytesCount) {
    std::vector<std::uint8_t> sector = Fat16Sector(5000);
    // The filler leaves the signature at 510, where it must be found whatever the buffer's length.
    sector.resize(4096, 0xFF);
    FatBootParams p;
    EXPECT_TRUE(ParseFatBoot(sector.data(), sector.size(), p));
}

}  // namespace
}  // namespace velmora::engine::fs::fat
