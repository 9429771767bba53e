// Formats no Debian tool makes (ReFS, BitLocker, HFS+) and header variants the tools never write
// (big-endian swap, APFS without a checksum), built here from the published field layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_registry.h"
#include "support/fault_device.h"

namespace velmora::engine::fs {
namespace built_headers_test {

using engine::StoreU16Le;
using engine::StoreU32Le;
using engine::StoreU64Le;

// Copies text over existing bytes without growing the buffer, so at plus the text length must lie
// inside it. A plain literal ends at its first NUL.
void Put(std::vector<std::uint8_t>& b, std::size_t at, std::string_view text) {
    std::memcpy(&b[at], text.data(), text.size());
}
// Writes the low byte last and shifts the value down as it walks back: 2047 in 4 bytes becomes 00
// 00 07 FF. Bits above the given width are dropped.
void PutBe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = bytes; i-- > 0; value >>= 8) b[at + i] = static_cast<std::uint8_t>(value);
}

// ReFS boot sector: 512-byte sectors, `spc` sectors per cluster, 2^21 sectors (1 GiB).
std::vector<std::uint8_t> RefsBoot(std::uint32_t spc, std::uint8_t major = 3) {
    std::vector<std::uint8_t> b(512, 0);
    // The explicit length 8 keeps the four NULs, which a view built from the bare literal would
    // lose.
    Put(b, 3, std::string_view("ReFS\0\0\0\0", 8));
    Put(b, 16, "FSRS");
    StoreU64Le(&b[24], 1u << 21);
    StoreU32Le(&b[32], 512);
    StoreU32Le(&b[36], spc);
    b[40] = major;
    StoreU64Le(&b[56], 0xABCDEF);
    return b;
}

TEST(RefsDetector, ChecksClusterSizeAndScoresItsSoftChecks) {
    IFsDetector& refs = detect::RefsDetector();
    FsProbe probe;
    ProbeOptions options;
    auto b = RefsBoot(8);
    ASSERT_TRUE(refs.ProbeWithOptions(b.data(), b.size(), 4096, 512, probe, options));
    EXPECT_EQ(probe.kind, kFsRefs);
    EXPECT_EQ(probe.offset, 4096u);
    EXPECT_EQ(probe.size, 1ull << 30);
    EXPECT_EQ(probe.clusterSize, 4096u);
    EXPECT_EQ(probe.serial, 0xABCDEFu);
    // With sector size and version as expected the score is 40. A caller's sector size of 4096
    // against the 512 in the header costs 6 points (34), and major version 9 costs another 6 (28).
    EXPECT_EQ(probe.score, 40);
    EXPECT_EQ(options.confidence, 40);
    ASSERT_TRUE(refs.Probe(b.data(), b.size(), 0, 4096, probe));
    EXPECT_EQ(probe.score, 34);
    b = RefsBoot(8, 9);
    ASSERT_TRUE(refs.Probe(b.data(), b.size(), 0, 4096, probe));
    EXPECT_EQ(probe.score, 28);
    // 4 sectors of 512 bytes give a 2,048-byte cluster, which is refused outright instead of
    // scored lower.
    b = RefsBoot(4);
    EXPECT_FALSE(refs.Probe(b.data(), b.size(), 0, 512, probe));
    b = RefsBoot(8);
    EXPECT_FALSE(refs.Probe(b.data(), 511, 0, 512, probe));
    // The copy in the last sector gives the start; a one-sector volume has no backup.
    const std::uint64_t last = (1ull << 30) - 512 + 8192;
    ASSERT_TRUE(refs.ProbeBackup(b.data(), b.size(), last, 512, probe));
    EXPECT_EQ(probe.offset, 8192u);
    EXPECT_EQ(probe.viaBackup, 1);
    // A copy at byte 1000 would put the start of a 1 GiB volume before byte 0.
    EXPECT_FALSE(refs.ProbeBackup(b.data(), b.size(), 1000, 512, probe));
    StoreU64Le(&b[24], 1);
    EXPECT_FALSE(refs.ProbeBackup(b.data(), b.size(), 0, 512, probe));
}

constexpr std::uint8_t kBitLockerGuid[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                             0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};

// The two flags choose the signs of identity: the OEM name at byte 3, and the GUID at 160 followed
// by three metadata offsets. The jump bytes, sector size and 55 AA mark are written either way.
std::vector<std::uint8_t> BitLockerBoot(bool oem, bool guid) {
    std::vector<std::uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    if (oem) Put(b, 3, "-FVE-FS-");
    StoreU16Le(&b[11], 512);
    if (guid) {
        std::memcpy(&b[160], kBitLockerGuid, 16);
        StoreU64Le(&b[176], 0x10000);
        StoreU64Le(&b[184], 0x20000);
        StoreU64Le(&b[192], 0x30000);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(BitLockerDetector, ScoresIdentityAndMetadataOffsets) {
    IFsDetector& bitlocker = detect::BitLockerDetector();
    FsProbe probe;
    ProbeOptions options;
    auto b = BitLockerBoot(true, true);
    ASSERT_TRUE(bitlocker.ProbeWithOptions(b.data(), b.size(), 0, 512, probe, options));
    EXPECT_EQ(probe.kind, kFsBitLocker);
    EXPECT_EQ(probe.score, 6 * 40 / 7);
    EXPECT_EQ(probe.size, 0u);
    // The three offsets are folded from last to first, doubling at each step: 0x60000 ^ 0x20000 =
    // 0x40000, doubled to 0x80000, ^ 0x10000 = 0x90000. Multiplication binds tighter than ^.
    EXPECT_EQ(probe.serial, ((0x30000ull * 2) ^ 0x20000ull) * 2 ^ 0x10000ull);
    EXPECT_EQ(options.sizeKnown, 0);
    EXPECT_EQ(options.confidence, 40);
    // The OEM name alone: three of four checks, no offsets, serial 0.
    b = BitLockerBoot(true, false);
    ASSERT_TRUE(bitlocker.Probe(b.data(), b.size(), 0, 512, probe));
    EXPECT_EQ(probe.score, 4 * 40 / 6);
    EXPECT_EQ(probe.serial, 0u);
    ASSERT_TRUE(bitlocker.Probe(b.data(), b.size(), 0, 4096, probe));
    // The caller's 4096 disagrees with the 512 stored in the sector, which costs one point: 20
    // instead of 26.
    EXPECT_EQ(probe.score, 3 * 40 / 6);
    b = BitLockerBoot(false, false);
    EXPECT_FALSE(bitlocker.Probe(b.data(), b.size(), 0, 512, probe));
    // Even a complete sector is no hit when looked at as a backup. The temporary vector lives
    // until the end of the whole expression, so data() stays valid during the call.
    EXPECT_FALSE(bitlocker.ProbeBackup(BitLockerBoot(true, true).data(), 512, 0, 512, probe));
}

TEST(BitLockerDetector, SecondLookReadsTheFveBlockAndItsVolumeSize) {
    auto image = BitLockerBoot(true, true);
    image.resize(0x30000 + 4096, 0);
    Put(image, 0x10000, "-FVE-FS-");
    StoreU16Le(&image[0x10000 + 10], 2);
    StoreU64Le(&image[0x10000 + 16], 64ull << 20);
    // make_shared copies image here, so clearing a byte of it later leaves this device intact.
    test::FaultDevice device(std::make_shared<std::vector<std::uint8_t>>(image));
    FsProbe probe;
    ASSERT_TRUE(detect::BitLockerDetector().Probe(image.data(), 512, 0, 512, probe));
    EXPECT_TRUE(RefineProbe(device, probe));
    EXPECT_EQ(probe.size, 64ull << 20);
    // No FVE block where the boot sector points: doubtful.
    image[0x10000] = 0;
    test::FaultDevice empty(std::make_shared<std::vector<std::uint8_t>>(image));
    FsProbe other;
    ASSERT_TRUE(detect::BitLockerDetector().Probe(image.data(), 512, 0, 512, other));
    // Kept first because RefineProbe changes the score in place: 34 becomes 34 * 3 / 4 = 25.
    const std::uint8_t score = other.score;
    EXPECT_FALSE(RefineProbe(empty, other));
    EXPECT_EQ(other.score, score * 3 / 4);
}

struct HfsFields {
    const char* signature = "H+";
    std::uint16_t version = 4;
    std::uint32_t blockSize = 4096;
    std::uint32_t totalBlocks = 1024;
    std::uint32_t nextCatalogId = 100;
    std::uint64_t allocationFileSize = 4096;
    std::uint64_t catalogSize = 4096;
};

// An HFS+ volume header (big-endian fields) at 1 KiB of a buffer.
std::vector<std::uint8_t> HfsVolume(const HfsFields& f) {
    std::vector<std::uint8_t> b(0x600, 0);
    std::vector<std::uint8_t> h(512, 0);
    Put(h, 0, f.signature);
    PutBe(h, 2, f.version, 2);
    PutBe(h, 40, f.blockSize, 4);
    PutBe(h, 44, f.totalBlocks, 4);
    PutBe(h, 48, 10, 4);
    PutBe(h, 64, f.nextCatalogId, 4);
    PutBe(h, 104, 0x0102030405060708ull, 8);
    PutBe(h, 112, f.allocationFileSize, 8);
    PutBe(h, 272, f.catalogSize, 8);
    PutBe(h, 288, 5, 4);
    std::memcpy(&b[1024], h.data(), 512);
    return b;
}

TEST(HfsPlusDetector, HeaderChecksAndPoints) {
    IFsDetector& hfs = detect::HfsPlusDetector();
    struct Case { HfsFields fields; bool hit; std::uint8_t score; };
    HfsFields plain;
    HfsFields hfsx;
    hfsx.signature = "HX";
    hfsx.version = 5;
    HfsFields wrongVersion;
    wrongVersion.version = 5;
    // Fails three soft checks at once. Restoring the catalog size alone lifts the score from 54 to
    // 67, so that check is worth 13 points; the other two account for the 28 left up to 95.
    HfsFields weak;
    weak.nextCatalogId = 15;
    weak.allocationFileSize = 100;
    weak.catalogSize = 0;
    HfsFields weakWithCatalog = weak;
    weakWithCatalog.catalogSize = 4096;
    HfsFields oddBlocks;
    oddBlocks.blockSize = 3000;
    const Case cases[] = {
        {plain, true, 95}, {hfsx, true, 95}, {wrongVersion, false, 0},
        {weak, true, 54},  {weakWithCatalog, true, 67}, {oddBlocks, false, 0},
    };
    for (const auto& c : cases) {
        const auto b = HfsVolume(c.fields);
        FsProbe probe;
        ProbeOptions options;
        ASSERT_EQ(hfs.ProbeWithOptions(b.data(), b.size(), 0, 512, probe, options), c.hit) << c.fields.signature;
        if (!c.hit) continue;
        EXPECT_EQ(probe.score, c.score);
        EXPECT_EQ(probe.size, std::uint64_t{c.fields.blockSize} * c.fields.totalBlocks);
        EXPECT_EQ(probe.serial, 0x0102030405060708ull);
        EXPECT_EQ(options.evidenceOffset, 1024u);
    }
}

TEST(HfsPlusDetector, AlternateHeaderAndWrapper) {
    IFsDetector& hfs = detect::HfsPlusDetector();
    const auto volume = HfsVolume(HfsFields{});
    const std::vector<std::uint8_t> alternate(volume.begin() + 1024, volume.begin() + 1536);
    FsProbe probe;
    const std::uint64_t size = 4096ull * 1024;
    // The alternate header sits 1,024 bytes before the volume's end, so the start is the found
    // position + 1024 - 4 MiB = 65536.
    ASSERT_TRUE(hfs.ProbeBackup(alternate.data(), alternate.size(), 65536 + size - 1024, 512, probe));
    EXPECT_EQ(probe.offset, 65536u);
    EXPECT_EQ(probe.viaBackup, 1);
    // The alternate header of a volume of exactly 2,048 bytes is no backup hit.
    HfsFields tiny;
    // 512 * 4 = 2,048 bytes puts the alternate header at 2048 - 1024 = 1024, the very place of the
    // primary one.
    tiny.blockSize = 512;
    tiny.totalBlocks = 4;
    const auto small = HfsVolume(tiny);
    EXPECT_FALSE(hfs.ProbeBackup(small.data() + 1024, 512, 1024, 512, probe));

    // An HFS master directory block wrapping an HFS+ volume.
    std::vector<std::uint8_t> wrapper(0x600, 0);
    // The wrapper has 2000 blocks of 4096 bytes starting at sector 16, and the embedded volume
    // takes blocks 10 to 1999, which fits exactly: 10 + 1990 = 2000. The size is 8192 + 8192000 +
    // 1024 bytes; with 1991 the last block would be number 2000, one too far.
    Put(wrapper, 1024, "BD");
    PutBe(wrapper, 1024 + 18, 2000, 2);
    PutBe(wrapper, 1024 + 20, 4096, 4);
    PutBe(wrapper, 1024 + 28, 16, 2);
    Put(wrapper, 1024 + 124, "H+");
    PutBe(wrapper, 1024 + 126, 10, 2);
    PutBe(wrapper, 1024 + 128, 1990, 2);
    ASSERT_TRUE(hfs.Probe(wrapper.data(), wrapper.size(), 0, 512, probe));
    EXPECT_EQ(probe.score, 71);
    EXPECT_EQ(probe.size, 16u * 512 + 4096ull * 2000 + 1024);
    PutBe(wrapper, 1024 + 128, 1991, 2);  // the embedded volume runs past the wrapper
    EXPECT_FALSE(hfs.Probe(wrapper.data(), wrapper.size(), 0, 512, probe));
    // A plain HFS volume is not HFS+.
    wrapper[1024 + 124] = 0;
    EXPECT_FALSE(hfs.Probe(wrapper.data(), wrapper.size(), 0, 512, probe));
}

TEST(ApfsDetector, ScoresWithoutObjectIdOrChecksum) {
    std::vector<std::uint8_t> b(4096, 0);
    StoreU32Le(&b[24], 1);
    Put(b, 32, "NXSB");
    StoreU32Le(&b[36], 4096);
    StoreU64Le(&b[40], 1000);
    FsProbe probe;
    ASSERT_TRUE(detect::ApfsDetector().Probe(b.data(), b.size(), 0, 512, probe));
    EXPECT_EQ(probe.score, 75);
    EXPECT_EQ(probe.size, 4096u * 1000);
    // The two counts may not exceed the 1000 blocks of the container: 600 + 401 is one too many,
    // 600 + 400 just fits. The top bit of the second is a flag and is left out of the sum.
    StoreU32Le(&b[104], 600);
    StoreU32Le(&b[108], 0x80000000u | 401);
    EXPECT_FALSE(detect::ApfsDetector().Probe(b.data(), b.size(), 0, 512, probe));
    StoreU32Le(&b[108], 0x80000000u | 400);
    EXPECT_TRUE(detect::ApfsDetector().Probe(b.data(), b.size(), 0, 512, probe));
    // A 16 KiB block in a 4 KiB buffer: the checksum cannot hold.
    StoreU32Le(&b[36], 16384);
    StoreU64Le(&b[8], 7);
    ASSERT_TRUE(detect::ApfsDetector().Probe(b.data(), b.size(), 0, 512, probe));
    EXPECT_EQ(probe.score, 87);
}

TEST(SwapDetector, BigEndianHeaderAndOldSignature) {
    std::vector<std::uint8_t> b(4096, 0);
    // The mark fills the last 10 bytes of a 4,096-byte page: 4086 + 10 = 4096. Its position
    // therefore tells the page size.
    Put(b, 4086, "SWAPSPACE2");
    PutBe(b, 1024, 1, 4);
    PutBe(b, 1028, 2047, 4);
    Put(b, 1052, "big");
    FsProbe probe;
    ProbeOptions options;
    ASSERT_TRUE(detect::SwapDetector().ProbeWithOptions(b.data(), b.size(), 0, 512, probe, options));
    // The header stores the last page number, so 2047 means 2,048 pages.
    EXPECT_EQ(probe.size, 4096ull * 2048);
    EXPECT_EQ(probe.label, L"big");
    EXPECT_EQ(probe.score, 40);
    EXPECT_EQ(options.evidenceOffset, 4086u);
    // A bad-page list whose first entry is 0: one point fewer.
    PutBe(b, 1032, 3, 4);
    ASSERT_TRUE(detect::SwapDetector().Probe(b.data(), b.size(), 0, 512, probe));
    EXPECT_EQ(probe.score, 26);
    // Too many bad pages for the page: no hit at this page size.
    PutBe(b, 1032, 700, 4);
    // The list starts at byte 1536 with 4 bytes per page and must end before the mark at 4086, so
    // 637 entries are the most that fit.
    EXPECT_FALSE(detect::SwapDetector().Probe(b.data(), b.size(), 0, 512, probe));
    Put(b, 4086, "SWAP-SPACE");
    ASSERT_TRUE(detect::SwapDetector().ProbeWithOptions(b.data(), b.size(), 0, 512, probe, options));
    // With the old mark the version and page fields are not used, though they are still in the
    // buffer, so the size is unknown.
    EXPECT_EQ(probe.size, 0u);
    EXPECT_EQ(options.sizeKnown, 0);
}

}  // namespace
}  // namespace velmora::engine::fs
