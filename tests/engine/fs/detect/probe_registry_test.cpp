/*
 * Checks the fixed list of detectors, the collecting of hits over a buffer, the second look that
 * reads from a device, and the label and digest helpers. A minimal NTFS boot sector built here
 * feeds the probing tests; on its own it passes the NTFS detector, but no MFT stands where it
 * points, which the second look notices. One test picks its detector by position, so the order
 * fixed in the first test matters there as well.
 */
#include "engine/fs/detect/probe_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/detect/probe_hash.h"
#include "engine/fs/detect/probe_text.h"
#include "support/fault_device.h"

namespace velmora::engine::fs {
namespace probe_registry_test {

using engine::StoreU16Le;
using engine::StoreU32Le;
using engine::StoreU64Le;

TEST(ProbeRegistry, HoldsTheFifteenDetectorsInProbeOrder) {
    struct Row { FsKind kind; std::uint32_t bytes; int priority; };
    // Position matters: entries 6, 8 and 9 are addressed by index in this file. BitLocker alone
    // has priority 1.
    const Row rows[] = {
        {kFsBitLocker, 0x200, 1}, {kFsLinuxRaid, 0x2000, 0}, {kFsLuks, 0x4000, 0},   {kFsLvm2, 0x800, 0},
        {kFsLinuxSwap, 0x10000, 0}, {kFsExFat, 0xC000, 0},   {kFsNtfs, 0x200, 0},    {kFsRefs, 0x200, 0},
        {kFsFat32, 0x200, 0},     {kFsExt4, 0x800, 0},       {kFsHfsPlus, 0x600, 0}, {kFsApfs, 0x10000, 0},
        {kFsXfs, 0x2000, 0},      {kFsBtrfs, 0x11000, 0},    {kFsF2fs, 0x2000, 0},
    };
    const auto& detectors = RegisteredDetectors();
    ASSERT_EQ(detectors.size(), std::size(rows));
    for (std::size_t i = 0; i < detectors.size(); ++i) {
        EXPECT_EQ(detectors[i]->Kind(), rows[i].kind) << i;
        EXPECT_EQ(detectors[i]->BytesNeeded(), rows[i].bytes) << i;
        EXPECT_EQ(detectors[i]->Priority(), rows[i].priority) << i;
    }
    // The largest need in the table, that of Btrfs: 0x11000 = 64 KiB + 4 KiB.
    EXPECT_EQ(MaxProbeBytes(), 0x11000u);
    EXPECT_EQ(&RegisteredDetectors(), &detectors);
    // The FAT and ext detectors own their whole families.
    EXPECT_TRUE(detectors[8]->Handles(kFsFat12) && detectors[8]->Handles(kFsFat16));
    EXPECT_TRUE(detectors[9]->Handles(kFsExt2) && detectors[9]->Handles(kFsExt3));
    EXPECT_FALSE(detectors[9]->Handles(kFsNtfs));
}

// A minimal NTFS boot sector that names its own start at sector 0 and a 1 MiB volume.
std::vector<std::uint8_t> NtfsBootSector() {
    std::vector<std::uint8_t> s(512, 0);
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    std::memcpy(&s[3], "NTFS    ", 8);
    StoreU16Le(&s[11], 512);
    s[13] = 8;
    s[21] = 0xF8;
    // One less than the 2,048 sectors of the 1 MiB volume, since NTFS keeps the backup boot sector
    // in the last one and does not count it.
    StoreU64Le(&s[40], 2047);
    // Cluster 4 at 8 * 512 bytes per cluster puts the MFT at byte 16384; the mirror at cluster 8
    // lies at 32768.
    StoreU64Le(&s[48], 4);
    StoreU64Le(&s[56], 8);
    // Read as signed, 0xF6 is -10, which means 2^10 bytes; a positive value counts clusters, as
    // the 1 at byte 68 does.
    s[64] = 0xF6;  // 1,024-byte records
    s[68] = 1;     // 4,096-byte index records
    StoreU64Le(&s[72], 0x1122334455667788ull);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// {4967D63B-2E29-4AD8-8399-F6A339E3D001} in its on-disk byte order.
const std::uint8_t kBitLockerGuid[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                         0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};

TEST(CollectProbes, NothingToProbeGivesNoHits) {
    const std::vector<std::uint8_t> bytes = NtfsBootSector();
    EXPECT_TRUE(CollectProbes(nullptr, 512, 0, 512).empty());
    EXPECT_TRUE(CollectProbes(bytes.data(), 0, 0, 512).empty());
    EXPECT_TRUE(ProbeBuffer(nullptr, 0, 0, 512).empty());
}

TEST(CollectProbes, BitLockerSortsFirstWhateverItsScore) {
    auto bytes = NtfsBootSector();
    // Byte 424 lies in the boot code, so the NTFS fields stay intact and one sector satisfies both
    // detectors.
    std::memcpy(&bytes[424], kBitLockerGuid, 16);
    const auto hits = CollectProbes(bytes.data(), bytes.size(), 0, 512);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].kind, kFsBitLocker);
    EXPECT_EQ(hits[1].kind, kFsNtfs);
    // The first hit has the lower score, which shows that priority is compared before score.
    EXPECT_LT(hits[0].score, hits[1].score);
    EXPECT_EQ(hits[1].score, 95);
}

TEST(RefineProbe, UnknownKindsAreLeftAlone) {
    auto content = std::make_shared<std::vector<std::uint8_t>>(NtfsBootSector());
    test::FaultDevice device(content);
    // No registered detector handles 0 or 20, so score and label must come back unchanged.
    for (const FsKind kind : {FsKind{0}, FsKind{20}}) {
        FsProbe probe;
        probe.kind = kind;
        probe.score = 90;
        probe.label = L"x";
        EXPECT_FALSE(RefineProbe(device, probe));
        EXPECT_EQ(probe.score, 90);
        EXPECT_EQ(probe.label, L"x");
    }
}

TEST(RefineProbe, DoubtfulLosesAQuarterOfTheScore) {
    // A valid boot sector with nothing where its MFT should be.
    auto image = NtfsBootSector();
    image.resize(1 << 20, 0);
    test::FaultDevice device(std::make_shared<std::vector<std::uint8_t>>(image));
    FsProbe probe;
    ASSERT_TRUE(RegisteredDetectors()[6]->Probe(image.data(), 512, 0, 512, probe));
    // Set to 100 so the cut is exact: 100 * 3 / 4 = 75.
    probe.score = 100;
    EXPECT_FALSE(RefineProbe(device, probe));
    EXPECT_EQ(probe.score, 75);
}

TEST(RefineProbe, ReadsPastTheDeviceOrOverBadSectorsFail) {
    auto image = NtfsBootSector();
    image.resize(4096, 0);
    auto device = std::make_shared<test::FaultDevice>(std::make_shared<std::vector<std::uint8_t>>(image));
    device->FailSector(0, 23);
    const ProbeReadFn read = DeviceProbeReader(*device);
    std::uint8_t buffer[512];
    EXPECT_FALSE(read(0, buffer, 512));        // zero-filled sector
    EXPECT_TRUE(read(512, buffer, 512));
    EXPECT_FALSE(read(4096, buffer, 1));       // past the end
    // ~0 + 2 would wrap to 1 and look like an end inside the device.
    EXPECT_FALSE(read(~0ull, buffer, 2));      // no wrap-around
    EXPECT_TRUE(read(4096, buffer, 0));
}

TEST(Labels, CleanLabelTrimsTheEndAndReplacesControls) {
    // Trimming stops at the tab, which then becomes U+FFFD; only the space after it is gone.
    EXPECT_EQ(CleanLabel(L"AB\t "), std::wstring(L"AB") + wchar_t(0xFFFD));
    EXPECT_EQ(CleanLabel(std::wstring(L"  A\0 \0", 6)), L"  A");
    // The literal is split because \x7FB would be read as one hex escape.
    EXPECT_EQ(CleanLabel(std::wstring(L"A\x7F" L"B")), std::wstring(L"A") + wchar_t(0xFFFD) + L"B");
    EXPECT_EQ(CleanLabel(L""), L"");
}

TEST(Labels, FatLabelText) {
    struct Case { const char* bytes; std::wstring label; };
    // A ? or : or the control byte 1 voids the whole label, while a leading NUL is only replaced
    // by U+FFFD. NULs at the end are trimmed like spaces.
    const Case cases[] = {
        {"NO NAME    ", L""},
        {"DATA\0\0\0\0\0\0\0", L"DATA"},
        {"WHAT?      ", L""},
        {"A:B        ", L""},
        {"MY DISK    ", L"MY DISK"},
        {"\0DATA      ", std::wstring(1, wchar_t(0xFFFD)) + L"DATA"},
        {"AB\x01       ", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FatLabelText(reinterpret_cast<const std::uint8_t*>(c.bytes)), c.label) << c.bytes;
    }
    EXPECT_EQ(FatLabelText(nullptr), L"");
}

std::string Hex(const std::uint8_t* digest) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// The same known digests must come out of BCrypt (under wine) and libcrypto (natively).
TEST(Sha256, KnownDigestsAndNullRules) {
    std::uint8_t digest[32];
    // A null pointer is accepted as long as the length is 0.
    ASSERT_TRUE(Sha256(nullptr, 0, digest));
    EXPECT_EQ(Hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_TRUE(Sha256(reinterpret_cast<const std::uint8_t*>("abc"), 3, digest));
    EXPECT_EQ(Hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes leave no room for the padding and length in the first 64-byte block, so a second
    // one is needed.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    ASSERT_TRUE(Sha256(reinterpret_cast<const std::uint8_t*>(two.data()), two.size(), digest));
    EXPECT_EQ(Hex(digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::vector<std::uint8_t> million(1000000, 'a');
    ASSERT_TRUE(Sha256(million.data(), million.size(), digest));
    EXPECT_EQ(Hex(digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_FALSE(Sha256(nullptr, 1, digest));
    EXPECT_FALSE(Sha256(million.data(), 1, nullptr));
}

}  // namespace
}  // namespace velmora::engine::fs
