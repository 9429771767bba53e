/*
 * Tests ParseNtfsBoot against a 512-byte boot sector built in memory. ValidBoot gives a sector
 * that parses, and the table test changes a field or two in a fresh copy for each case, so a
 * refusal can be put down to that change. Accepted cases also check the derived cluster and record
 * sizes, and refused ones check that the output was cleared.
 */
#include "engine/fs/ntfs/ntfs_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ntfs {
namespace ntfs_boot_test {

using engine::StoreU16Le;
using engine::StoreU32Le;
using engine::StoreU64Le;

// A valid boot sector: 512-byte sectors, 8 sectors per cluster, 1 GiB, 1 KiB records.
std::vector<std::uint8_t> ValidBoot() {
    std::vector<std::uint8_t> b(512, 0);
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    StoreU16Le(b.data() + 11, 512);
    b[13] = 8;
    // One sector short of 1 GiB. Divided by 8 this is 262143.875, so the expected count of 262143
    // also checks that a partial last cluster is dropped.
    StoreU64Le(b.data() + 40, 2097151);
    StoreU64Le(b.data() + 48, 4);
    StoreU64Le(b.data() + 56, 2);
    b[64] = 0xF6;  // -10: 1024-byte records
    b[68] = 1;
    StoreU64Le(b.data() + 72, 0x1122334455667788ull);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(ParseNtfsBoot, ReadsTheGeometry) {
    const auto b = ValidBoot();
    NtfsBootParams p;
    ASSERT_TRUE(ParseNtfsBoot(b.data(), b.size(), p));
    EXPECT_EQ(p.bytesPerSector, 512u);
    EXPECT_EQ(p.sectorsPerCluster, 8u);
    EXPECT_EQ(p.clusterSize, 4096u);
    EXPECT_EQ(p.totalSectors, 2097151u);
    EXPECT_EQ(p.clusterCount, 262143u);
    EXPECT_EQ(p.mftCluster, 4u);
    EXPECT_EQ(p.mftMirrCluster, 2u);
    EXPECT_EQ(p.fileRecordSize, 1024u);
    EXPECT_EQ(p.indexRecordSize, 4096u);
    EXPECT_EQ(p.serial, 0x1122334455667788ull);
}

TEST(ParseNtfsBoot, FieldRules) {
    struct Case {
        const char* what;
        std::function<void(std::uint8_t*)> change;
        bool valid;
        std::uint32_t clusterSize;  // when valid
        std::uint32_t recordSize;
    };
    // Bytes 13 and 64 hold plain counts when small and negative powers of two when high: record
    // size 0xF6 is -10, so 2^10 bytes. The limits are tried from both sides: clusters of 2 MiB
    // pass and 4 MiB fail, records of 65536 bytes pass and 2^17 fail. Three clusters of 512 bytes
    // give 1536, which is no power of two. With 262143 clusters the last valid number is 262142,
    // so $MFT at 262143 is refused.
    const Case cases[] = {
        {"no signature", [](std::uint8_t* b) { b[510] = 0; }, false, 0, 0},
        {"OEM id", [](std::uint8_t* b) { b[6] = 'X'; }, false, 0, 0},
        {"FAT reserved sectors", [](std::uint8_t* b) { b[14] = 1; }, false, 0, 0},
        {"FAT count", [](std::uint8_t* b) { b[16] = 2; }, false, 0, 0},
        {"FAT total sectors 32", [](std::uint8_t* b) { b[35] = 1; }, false, 0, 0},
        {"sector size 256", [](std::uint8_t* b) { StoreU16Le(b + 11, 256); }, false, 0, 0},
        {"sector size 4096", [](std::uint8_t* b) { StoreU16Le(b + 11, 4096); }, true, 32768, 1024},
        {"sectors per cluster 0", [](std::uint8_t* b) { b[13] = 0; }, false, 0, 0},
        {"sectors per cluster 3", [](std::uint8_t* b) { b[13] = 3; }, false, 0, 0},
        {"sectors per cluster 0x81", [](std::uint8_t* b) { b[13] = 0x81; }, false, 0, 0},
        // 0xF6: 2^10 sectors, a 512 KiB cluster; 0xF0: 2^16 sectors, 32 MiB, too large.
        {"sectors per cluster 0xF6", [](std::uint8_t* b) { b[13] = 0xF6; }, true, 524288, 1024},
        {"sectors per cluster 0xF0", [](std::uint8_t* b) { b[13] = 0xF0; }, false, 0, 0},
        {"4096 x 128 is 512 KiB", [](std::uint8_t* b) { StoreU16Le(b + 11, 4096), b[13] = 128; }, true, 524288, 1024},
        {"4096 x 0xF7 is 2 MiB", [](std::uint8_t* b) { StoreU16Le(b + 11, 4096), b[13] = 0xF7; }, true, 2097152, 1024},
        {"4096 x 0xF6 is 4 MiB", [](std::uint8_t* b) { StoreU16Le(b + 11, 4096), b[13] = 0xF6; }, false, 0, 0},
        {"no sectors", [](std::uint8_t* b) { StoreU64Le(b + 40, 0); }, false, 0, 0},
        {"2^52 sectors", [](std::uint8_t* b) { StoreU64Le(b + 40, std::uint64_t{1} << 52); }, false, 0, 0},
        {"fewer sectors than a cluster", [](std::uint8_t* b) { StoreU64Le(b + 40, 7); }, false, 0, 0},
        {"$MFT past the end", [](std::uint8_t* b) { StoreU64Le(b + 48, 262143); }, false, 0, 0},
        {"$MFTMirr past the end", [](std::uint8_t* b) { StoreU64Le(b + 56, ~std::uint64_t{0}); }, false, 0, 0},
        {"records of 256 bytes", [](std::uint8_t* b) { b[64] = 0xF8; }, false, 0, 0},
        {"records of 2^16 bytes", [](std::uint8_t* b) { b[64] = 0xF0; }, true, 4096, 65536},
        {"records of -17", [](std::uint8_t* b) { b[64] = 0xEF; }, false, 0, 0},
        {"records of -7", [](std::uint8_t* b) { b[64] = 0xF9; }, false, 0, 0},
        {"records of 0", [](std::uint8_t* b) { b[64] = 0; }, false, 0, 0},
        {"records of one cluster", [](std::uint8_t* b) { b[64] = 1; }, true, 4096, 4096},
        {"records of 17 clusters", [](std::uint8_t* b) { b[64] = 17; }, false, 0, 0},
        {"records of 3 clusters", [](std::uint8_t* b) { b[64] = 3, b[13] = 1; }, false, 0, 0},
        {"index records not checked", [](std::uint8_t* b) { b[68] = 0x80; }, true, 4096, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = ValidBoot();
        c.change(b.data());
        NtfsBootParams p;
        // A value that no case expects, so the zero checked after a refusal must have been written
        // by the parser.
        p.clusterSize = 77;
        ASSERT_EQ(ParseNtfsBoot(b.data(), b.size(), p), c.valid);
        if (c.valid) {
            EXPECT_EQ(p.clusterSize, c.clusterSize);
            EXPECT_EQ(p.fileRecordSize, c.recordSize);
        } else {
            EXPECT_EQ(p.clusterSize, 0u);  // zeroed on failure
        }
    }
}

TEST(ParseNtfsBoot, ShortOrMissingBuffer) {
    const auto b = ValidBoot();
    NtfsBootParams p;
    // With 511 bytes the last signature byte, at offset 511, lies outside the buffer, although the
    // array behind it is complete.
    EXPECT_FALSE(ParseNtfsBoot(b.data(), 511, p));
    EXPECT_FALSE(ParseNtfsBoot(nullptr, 512, p));
}

}  // namespace
}  // namespace velmora::engine::fs::ntfs
