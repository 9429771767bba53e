/*
 * Tests the exFAT boot sector parser and the boot region checksum. Most tests take the first
 * twelve sectors of a freshly built image, patch bytes in that private copy and look at the status
 * that comes back. The parser is handed one sector, while the checksum needs the whole region, so
 * a patched field can be judged without repairing the checksum. The last test runs both functions
 * over regions read from fixture files, with 512-byte and 4096-byte sectors.
 */
#include "engine/fs/exfat/exfat_boot.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "support/exfat_test_volume.h"
#include "support/fixtures.h"

namespace velmora::engine::fs::exfat {
namespace exfat_boot_test {

using engine::StoreU32Le;
using engine::StoreU64Le;

std::vector<std::uint8_t> BootRegion() {
    const auto image = velmora::test::ExfatTestVolume().Build();
    // Eleven sectors go into the checksum and the twelfth stores it, so 12 * 512 = 6144 bytes are
    // needed; the image must be at least that long. The braces select the vector's iterator-pair
    // constructor.
    return {image.begin(), image.begin() + 12 * 512};
}

// The shifts are powers of two: 9 gives 512-byte sectors and 3 gives 8 sectors per cluster, so
// clusters are 4096 bytes and the 256 of them fill 2048 sectors. Other tests here lean on these
// values.
TEST(ExfatBoot, AcceptsAWellFormedSector) {
    const auto region = BootRegion();
    ExfatBootParams p;
    ASSERT_EQ(ParseExfatBoot(region.data(), 512, p), ExfatBootStatus::Ok);
    EXPECT_EQ(p.FatOffset, 24u);
    EXPECT_EQ(p.ClusterCount, 256u);
    EXPECT_EQ(p.BytesPerSectorShift, 9);
    EXPECT_EQ(p.SectorsPerClusterShift, 3);
    EXPECT_EQ(p.NumberOfFats, 1);
    EXPECT_EQ(p.VolumeSerialNumber, 0x1234ABCDu);
    EXPECT_EQ(p.FileSystemRevision, 0x0100);
    EXPECT_TRUE(ExfatBootChecksumOk(region.data(), region.size(), 512));
}

TEST(ExfatBoot, EachFieldOutOfRangeIsRefused) {
    // One patch to a good sector and the status it must give. NotExfat means the name in bytes 3
    // to 10 is missing; Invalid means the name is there but another field does not hold.
    struct Case {
        const char* what;
        std::function<void(std::uint8_t*)> change;
        ExfatBootStatus expected;
    };
    // Limits sit next to the last good value where possible. Cluster shift 17 with sector shift 9
    // makes 2^26 bytes, over the 2^25 limit. 2047 sectors are 512 bytes short of 1 MiB. Cluster
    // numbers start at 2, so 256 clusters run from 2 to 257: root 257 is accepted and 258 is
    // refused.
    const Case cases[] = {
        {"no exFAT name", [](std::uint8_t* s) { s[3] = 'N'; }, ExfatBootStatus::NotExfat},
        {"name but MustBeZero byte 11", [](std::uint8_t* s) { s[11] = 1; }, ExfatBootStatus::Invalid},
        {"no name, MustBeZero clean", [](std::uint8_t* s) { s[10] = 'x'; }, ExfatBootStatus::NotExfat},
        {"jump boot", [](std::uint8_t* s) { s[0] = 0xE9; }, ExfatBootStatus::Invalid},
        {"MustBeZero byte 63", [](std::uint8_t* s) { s[63] = 1; }, ExfatBootStatus::Invalid},
        {"boot signature", [](std::uint8_t* s) { s[511] = 0; }, ExfatBootStatus::Invalid},
        {"sector shift 8", [](std::uint8_t* s) { s[108] = 8; }, ExfatBootStatus::Invalid},
        {"sector shift 13", [](std::uint8_t* s) { s[108] = 13; }, ExfatBootStatus::Invalid},
        {"cluster shift above 25 - 9", [](std::uint8_t* s) { s[109] = 17; }, ExfatBootStatus::Invalid},
        {"three FATs", [](std::uint8_t* s) { s[110] = 3; }, ExfatBootStatus::Invalid},
        {"major revision 2", [](std::uint8_t* s) { s[105] = 2; }, ExfatBootStatus::Invalid},
        {"volume below 1 MiB", [](std::uint8_t* s) { StoreU64Le(s + 72, 2047); }, ExfatBootStatus::Invalid},
        {"volume bytes past 2^64", [](std::uint8_t* s) { StoreU64Le(s + 72, ~0ull >> 8); }, ExfatBootStatus::Invalid},
        {"FAT offset 23", [](std::uint8_t* s) { StoreU32Le(s + 80, 23); }, ExfatBootStatus::Invalid},
        {"FAT length 0", [](std::uint8_t* s) { StoreU32Le(s + 84, 0); }, ExfatBootStatus::Invalid},
        {"heap inside the FAT", [](std::uint8_t* s) { StoreU32Le(s + 88, 25); }, ExfatBootStatus::Invalid},
        {"heap past the volume", [](std::uint8_t* s) { StoreU32Le(s + 88, 4096); }, ExfatBootStatus::Invalid},
        {"no clusters", [](std::uint8_t* s) { StoreU32Le(s + 92, 0); }, ExfatBootStatus::Invalid},
        {"cluster count 0xFFFFFFF6", [](std::uint8_t* s) { StoreU32Le(s + 92, 0xFFFFFFF6u); }, ExfatBootStatus::Invalid},
        {"more clusters than the volume holds", [](std::uint8_t* s) { StoreU32Le(s + 92, 300); },
         ExfatBootStatus::Invalid},
        {"root cluster 1", [](std::uint8_t* s) { StoreU32Le(s + 96, 1); }, ExfatBootStatus::Invalid},
        {"root cluster past the heap", [](std::uint8_t* s) { StoreU32Le(s + 96, 258); }, ExfatBootStatus::Invalid},
        {"root on the last cluster", [](std::uint8_t* s) { StoreU32Le(s + 96, 257); }, ExfatBootStatus::Ok},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one patch cannot carry over into the next.
        auto region = BootRegion();
        c.change(region.data());
        ExfatBootParams p;
        EXPECT_EQ(ParseExfatBoot(region.data(), 512, p), c.expected) << c.what;
        if (c.expected != ExfatBootStatus::Ok) {
            // A refused sector must leave the output at its initial zero, so a caller never sees
            // half-parsed geometry.
            EXPECT_EQ(p.ClusterCount, 0u) << c.what;
        }
    }
}

TEST(ExfatBoot, ClusterCountLimitIsInclusive) {
    // A volume big enough on paper for 0xFFFFFFF5 clusters of one sector each, with a FAT to match.
    auto region = BootRegion();
    // The fields depend on each other and have to grow together. A 512-byte FAT sector holds 128
    // four-byte entries, so 0x2000000 sectors hold 2^32. The volume length is the heap offset plus
    // 0xFFFFFFF5 sectors, which is exact only because the cluster shift is set to 0.
    std::uint8_t* s = region.data();
    StoreU32Le(s + 84, 0x2000000);                  // FatLength: room for 2^32 entries
    StoreU32Le(s + 88, 24 + 0x2000000);             // ClusterHeapOffset right after it
    StoreU64Le(s + 72, 24ull + 0x2000000 + 0xFFFFFFF5ull);
    s[109] = 0;
    StoreU32Le(s + 92, 0xFFFFFFF5u);
    ExfatBootParams p;
    EXPECT_EQ(ParseExfatBoot(s, 512, p), ExfatBootStatus::Ok);
    StoreU32Le(s + 92, 0xFFFFFFF6u);
    EXPECT_EQ(ParseExfatBoot(s, 512, p), ExfatBootStatus::Invalid);
}

// A null pointer or a buffer one byte under 512 is answered before there is a signature to judge,
// hence NotExfat and not Invalid.
TEST(ExfatBoot, ShortOrMissingSectorIsNotExfat) {
    const auto region = BootRegion();
    ExfatBootParams p;
    EXPECT_EQ(ParseExfatBoot(nullptr, 512, p), ExfatBootStatus::NotExfat);
    EXPECT_EQ(ParseExfatBoot(region.data(), 511, p), ExfatBootStatus::NotExfat);
}

TEST(ExfatBoot, ChecksumCoversElevenSectorsButNotFlagsOrPercentInUse) {
    auto region = BootRegion();
    // Eleven sectors lack the one that stores the checksum, and 256 is below the smallest exFAT
    // sector size; both give false, as does a null pointer.
    EXPECT_FALSE(ExfatBootChecksumOk(region.data(), 11 * 512, 512));
    EXPECT_FALSE(ExfatBootChecksumOk(region.data(), region.size(), 256));
    EXPECT_FALSE(ExfatBootChecksumOk(nullptr, region.size(), 512));
    // These two fields change while a volume is in use, so the checksum leaves them out and still
    // holds after both edits.
    region[106] ^= 0x02;  // VolumeFlags: VolumeDirty
    region[112] = 57;     // PercentInUse
    EXPECT_TRUE(ExfatBootChecksumOk(region.data(), region.size(), 512));
    region[9 * 512 + 7] ^= 1;  // OEM parameters sector
    EXPECT_FALSE(ExfatBootChecksumOk(region.data(), region.size(), 512));
    // Flipping the same bit again restores the sector, so the next failure can only come from the
    // checksum sector.
    region[9 * 512 + 7] ^= 1;
    // The checksum sector repeats one 32-bit value 128 times; offset 508 is copy 127, which shows
    // that the comparison runs to the end of the sector.
    region[11 * 512 + 508] ^= 1;  // the last copy in the checksum sector
    EXPECT_FALSE(ExfatBootChecksumOk(region.data(), region.size(), 512));
}

TEST(ExfatBoot, RegionsMadeByMkfsPass) {
    struct Fixture {
        const wchar_t* name;
        std::uint32_t sectorBytes;
    };
    for (const Fixture f : {Fixture{L"exfat_boot_512.bin", 512}, Fixture{L"exfat_boot_512_c32k.bin", 512},
                            Fixture{L"exfat_boot_4096.bin", 4096}}) {
        const auto region = velmora::test::ReadFixture(f.name);
        if (region.empty()) {
            VELMORA_SKIP_OR_FAIL("fixture missing (tests/fixtures/gen/exfat_boot.sh)");
        }
        ExfatBootParams p;
        EXPECT_EQ(ParseExfatBoot(region.data(), region.size(), p), ExfatBootStatus::Ok);
        // The sector size comes from the parsed shift and must match the fixture's, since the
        // checksum call below uses it to find the twelfth sector: at byte 5632 for 512-byte
        // sectors, at 45056 for 4096.
        EXPECT_EQ(1u << p.BytesPerSectorShift, f.sectorBytes);
        EXPECT_TRUE(ExfatBootChecksumOk(region.data(), region.size(), f.sectorBytes));
    }
}

}  // namespace
}  // namespace velmora::engine::fs::exfat
