// Parent path rules, format parsers at their limits, and OpenPath's fixed-VHD classification.
#include <gtest/gtest.h>

#include <cstring>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/io/open_source.h"
#include "engine/io/vdisk/layer.h"
#include "engine/io/vdisk/vdisk_test_support.h"
#include "engine/io/vdisk/vhd_format.h"
#include "engine/io/vdisk/vhdx_format.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace vdisk_rules_test {

// Exercises the virtual-disk code at three levels. Parent paths are normalised or refused as text,
// VHDX and VHD structures built in byte buffers go straight to their parsers, and whole files in a
// scratch folder go through ResolveParent or OpenPath. The builders write their fields first and
// the checksum last, so a test can break one property at a time and leave the others valid. The
// fixed-VHD cases are a parameter table that ties footer contents to the kind, size and warning
// count of the opened device.
TEST(ParentCandidates, NetworkAndDevicePathsAreRefusedWithoutAccess) {
    for (const wchar_t* c : {L"\\\\server\\share\\base.vhd", L"\\\\?\\UNC\\server\\share\\base.vhd",
                             L"\\\\.\\PhysicalDrive0", L"//server/share/base.vhd", L"relative\\base.vhd"}) {
        // Refusal shows as an empty string, so a caller has to test the result for emptiness
        // before opening it.
        EXPECT_EQ(vdisk::NormaliseParentCandidate(c), L"") << c;
    }
}

#ifdef _WIN32
TEST(ParentCandidates, VolumeGuidPathsPassWithEitherSeparator) {
    // The `\\?\` prefix stays on volume GUID paths, whereas the drive-letter test below expects it
    // to be stripped.
    const std::wstring want = L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\images\\base.vhd";
    for (const wchar_t* c : {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\images\\base.vhd",
                             L"//?/Volume{01234567-89ab-cdef-0123-456789abcdef}/images/base.vhd",
                             L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}/images/base.vhd"}) {
        EXPECT_EQ(vdisk::NormaliseParentCandidate(c), want) << c;
    }
    EXPECT_TRUE(vdisk::IsLocalParentPath(want, L"C:\\child.vhd"));
}

TEST(ParentCandidates, DriveLetterPathsPassWithBackslashes) {
    EXPECT_EQ(vdisk::NormaliseParentCandidate(L"C:/images/base.vhd"), L"C:\\images\\base.vhd");
    EXPECT_EQ(vdisk::NormaliseParentCandidate(L"\\\\?\\C:\\images\\base.vhd"), L"C:\\images\\base.vhd");
    // The drive letters differ in case, D: against d:, and must still count as the same local
    // drive.
    EXPECT_TRUE(vdisk::IsLocalParentPath(L"D:\\x.vhd", L"d:\\child.vhd"));
}
#else
TEST(ParentCandidates, PosixAbsolutePathsPass) {
    // The `.` segment disappears and `sub/..` cancels out, which leaves /images/base.vhd.
    EXPECT_EQ(vdisk::NormaliseParentCandidate(L"/images/./sub/../base.vhd"), L"/images/base.vhd");
    // Without a leading slash a drive-letter path is not absolute here, so it is refused like a
    // relative one.
    EXPECT_EQ(vdisk::NormaliseParentCandidate(L"C:/images/base.vhd"), L"");
}
#endif

// A path named twice is opened and judged twice: the file may answer differently the second time,
// and the verdict that stands is the later attempt's.
TEST(ParentCandidates, ARepeatedCandidateIsOpenedAndJudgedAgain) {
    velmora::test::ScratchDir dir;
    dir.WriteFile("parent.bin", std::vector<std::uint8_t>(4096, 0));
    const std::wstring parent = vdisk::FullPathOf(dir.Wide(L"parent.bin"));
    int opens = 0;
    // Counts the opens and answers `locked` to the first; later calls reach the real file, so the
    // two attempts fail for different reasons.
    const detail::FileOpenHook hook = [&](const std::wstring& path) {
        ++opens;
        if (opens == 1) {
            detail::VirtualDiskFileOpen busy;
            busy.result = {ErrorCode::locked, 32};  // a sharing violation the first time
            return busy;
        }
        return detail::OpenVirtualDiskFile(path);
    };
    vdisk::ChainState state;
    // The state stores pointers to the hook, which must therefore outlive the ResolveParent call.
    state.topHook = &hook;
    state.parentHook = &hook;
    vdisk::Opened out;
    vdisk::OpenFailure failure;
    // The callback accepts whatever it is given, so a rejection can come from opening or parsing
    // the candidate but not from the callback.
    const bool accepted = vdisk::ResolveParent({parent, parent}, dir.Wide(L"child.vhd"), 1, state,
                                               [](const vdisk::Opened&) { return true; }, out, failure);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(failure.code, ErrorCode::corrupt);  // a file of zeros is no virtual disk
}

TEST(ParentCandidates, RelativeLocatorsResolveAgainstTheChildFolder) {
    velmora::test::ScratchDir dir;
    const std::wstring folder = dir.Wide();
    // Both spellings name base.vhd in the scratch folder: one through repeated `.` segments, the
    // other by climbing out of `sub`, a folder this test does not create.
    const std::wstring a = vdisk::ResolveRelativeLocator(folder, L".\\.\\base.vhd");
    const std::wstring b = vdisk::ResolveRelativeLocator(folder + L"/sub", L"..\\base.vhd");
    EXPECT_EQ(a, b);
    EXPECT_NE(a.find(L"base.vhd"), std::wstring::npos);
    EXPECT_EQ(a.find(L".."), std::wstring::npos);
}

// Builds a header whose CRC-32C covers all 4,096 bytes with the checksum field at offset 4 still
// zero. Storing the sum has to stay the last step, since a field written afterwards would
// invalidate it.
std::vector<std::uint8_t> VhdxHeader(std::uint64_t sequence, std::uint16_t version) {
    std::vector<std::uint8_t> h(4096, 0);
    std::memcpy(h.data(), "head", 4);
    engine::StoreU64Le(h.data() + 8, sequence);
    engine::StoreU16Le(h.data() + 66, version);
    engine::StoreU32Le(h.data() + 4, core::Crc32c(h.data(), h.size()));
    return h;
}

TEST(VhdxHeaders, ChecksumAndVersionDecideValidity) {
    vdisk::VhdxHeader out;
    auto good = VhdxHeader(6, 1);
    EXPECT_TRUE(vdisk::ParseVhdxHeader(good.data(), good.size(), out));
    EXPECT_EQ(out.sequenceNumber, 6u);
    // One byte less than a full header is refused although the contents are intact.
    EXPECT_FALSE(vdisk::ParseVhdxHeader(good.data(), 4095, out));
    // The builder gives version 2 a correct checksum too, so the version alone causes this
    // refusal.
    auto v2 = VhdxHeader(6, 2);
    EXPECT_FALSE(vdisk::ParseVhdxHeader(v2.data(), v2.size(), out));
    // Byte 100 belongs to none of the fields set by the builder; the checksum still covers it, so
    // one flipped bit is enough.
    good[100] ^= 1;
    EXPECT_FALSE(vdisk::ParseVhdxHeader(good.data(), good.size(), out));
}

TEST(VhdxMetadata, LocatorTextIsCappedWhenEntriesRepeatTheSameBytes) {
    // One parent locator item of 1 MiB whose 87,000 entries all name the same 64 KiB key.
    const std::size_t itemLength = 1 << 20;
    // The item starts at 65,536 and ends exactly where the buffer ends, so its stated range is
    // valid and cannot be the reason for the refusal.
    std::vector<std::uint8_t> region(65536 + itemLength, 0);
    std::memcpy(region.data(), "metadata", 8);
    engine::StoreU16Le(region.data() + 10, 1);
    std::memcpy(region.data() + 32, vdisk::KnownVhdxGuids().parentLocator.data(), 16);
    engine::StoreU32Le(region.data() + 48, 65536);
    engine::StoreU32Le(region.data() + 52, static_cast<std::uint32_t>(itemLength));
    std::uint8_t* item = region.data() + 65536;
    std::memcpy(item, vdisk::KnownVhdxGuids().parentLocatorType.data(), 16);
    const std::uint16_t count = 65535;
    engine::StoreU16Le(item + 18, count);
    // The table takes 20 + 12 × 65,535 = 786,440 bytes and fits the item. Key and value of each
    // entry both claim 65,534 bytes at offset 0, so copying them all would need about 8.6 GB from
    // a 1 MiB item.
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* e = item + 20 + 12 * i;
        engine::StoreU32Le(e, 0);
        engine::StoreU32Le(e + 4, 0);
        engine::StoreU16Le(e + 8, 65534);
        engine::StoreU16Le(e + 10, 65534);
    }
    vdisk::VhdxMetadata out;
    std::uint8_t code = 0;
    EXPECT_FALSE(vdisk::ParseVhdxMetadata(region.data(), region.size(), out, code));
    EXPECT_EQ(code, 7);
}

TEST(VhdFooters, OneByteShortFooterIsRecognised) {
    std::vector<std::uint8_t> footer(512, 0);
    std::memcpy(footer.data(), "conectix", 8);
    footer[63] = 2;
    // The sum runs over 511 bytes, the same length that is handed to the check; the buffer's last
    // byte plays no part.
    const std::uint32_t sum = vdisk::VhdChecksum(footer.data(), 511, 64);
    // VHD fields are big-endian: the top byte goes to offset 64 and the lowest to 67.
    for (int i = 0; i < 4; ++i) footer[64 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
    VhdFooterCheck check;
    ASSERT_TRUE(CheckVhdFooter(footer.data(), 511, check));
    EXPECT_TRUE(check.checksumMatches);
    EXPECT_EQ(check.diskType, 2u);
}

// A fixed VHD: data then a footer whose checksum, current size and disk type are chosen.
std::vector<std::uint8_t> FixedVhd(std::uint64_t dataBytes, std::uint64_t currentSize, bool goodChecksum) {
    std::vector<std::uint8_t> file(dataBytes + 512, 0x5A);
    std::uint8_t* f = file.data() + dataBytes;
    std::memset(f, 0, 512);
    std::memcpy(f, "conectix", 8);
    // Big-endian again: a size of 65,536 puts a 1 into byte 53 and leaves the other seven at zero.
    for (int i = 0; i < 8; ++i) f[48 + i] = static_cast<std::uint8_t>(currentSize >> (56 - 8 * i));
    f[63] = 2;
    // Adding one spoils the stored sum while every other footer field stays as asked.
    std::uint32_t sum = vdisk::VhdChecksum(f, 512, 64) + (goodChecksum ? 0 : 1);
    for (int i = 0; i < 4; ++i) f[64 + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
    return file;
}

// The current size and checksum flag shape the footer; kind, size and warning count are what the
// opened device must show.
struct FixedCase {
    const char* name;
    std::uint64_t currentSize;
    bool goodChecksum;
    SourceKind kind;
    std::uint64_t size;
    int warnings;
};

class FixedVhds : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedVhds, OpenAsTheFooterSays) {
    const FixedCase& c = GetParam();
    velmora::test::ScratchDir dir;
    dir.WriteFile("f.vhd", FixedVhd(65536, c.currentSize, c.goodChecksum));
    // The capture has to exist before OpenPath runs, because it keeps just the lines logged during
    // its lifetime.
    test::LogCapture log;
    const OpenResult opened = OpenPath(dir.Wide(L"f.vhd"));
    ASSERT_TRUE(opened.result.ok());
    EXPECT_EQ(opened.device->Info().kind, c.kind);
    EXPECT_EQ(opened.device->Size(), c.size);
    EXPECT_EQ(log.Count(L"io: fixed VHD footer checksum mismatch, opened anyway: "), c.warnings);
}

// All files hold 65,536 data bytes. A bad checksum is forgiven with a warning if the recorded size
// matches them; with 4,096 recorded, the file becomes a raw image of 66,048 bytes, footer
// included. Under a good checksum a size of 0 falls back to the data length, and 4,096 is taken at
// its word.
INSTANTIATE_TEST_SUITE_P(Footers, FixedVhds,
                         ::testing::Values(FixedCase{"Valid", 65536, true, SourceKind::Vhd, 65536, 0},
                                           FixedCase{"BadSumRightSize", 65536, false, SourceKind::Vhd, 65536, 1},
                                           FixedCase{"BadSumWrongSize", 4096, false, SourceKind::RawImage, 65536 + 512, 0},
                                           FixedCase{"SizeZero", 0, true, SourceKind::Vhd, 65536, 0},
                                           FixedCase{"SmallerSize", 4096, true, SourceKind::Vhd, 4096, 0}),
                         [](const ::testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

TEST(OpenPathShortFiles, OpenAsRawImagesOfTheirSize) {
    velmora::test::ScratchDir dir;
    dir.WriteFile("zeros.img", std::vector<std::uint8_t>(512, 0));
    dir.WriteFile("empty.img", {});
    // The signature alone, eight bytes long, is too short for a footer, so the extension and the
    // magic do not make it a VHD.
    dir.WriteFile("small.vhd", std::vector<std::uint8_t>{'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'});
    EXPECT_EQ(OpenPath(dir.Wide(L"zeros.img")).device->Size(), 512u);
    EXPECT_EQ(OpenPath(dir.Wide(L"empty.img")).device->Size(), 0u);
    EXPECT_EQ(OpenPath(dir.Wide(L"small.vhd")).device->Info().kind, SourceKind::RawImage);
    // A "vhdxfile" that the chain refuses is never shown as a raw image.
    std::vector<std::uint8_t> vhdx(4096, 0);
    std::memcpy(vhdx.data(), "vhdxfile", 8);
    dir.WriteFile("bad.vhdx", vhdx);
    const OpenResult bad = OpenPath(dir.Wide(L"bad.vhdx"));
    EXPECT_FALSE(bad.device);
    EXPECT_EQ(bad.result, (Result{ErrorCode::corrupt, 0}));
}

}  // namespace
}  // namespace velmora::engine::io
