// Differencing chains made by vdisk_diff.py: parent data where the child has none, and every
// refusal of the chain and of parent resolution.
#include <gtest/gtest.h>

#include <cctype>

#include "engine/io/open_source.h"
#include "engine/io/vdisk/vdisk_test_support.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace vdisk_chain_test {

// The view is copied into a string first because wstring has no operator+ for a wstring_view
// before C++26.
std::wstring Diff(std::wstring_view name) { return std::wstring(L"vdisk_diff/") + std::wstring(name); }

// One marker file stands for the whole generated set; single images are not looked up.
bool HaveFixtures() { return velmora::test::FixtureExists(L"vdisk_diff/done"); }

// Opens an image and compares it with the file of the same full name plus .expected.raw, so
// child.vhd is checked against child.vhd.expected.raw. An ASSERT in here leaves just this helper,
// and the calling test goes on.
void ExpectReadsAsExpected(std::wstring_view name, SourceKind kind) {
    const std::vector<std::uint8_t> expected = velmora::test::ReadFixture(Diff(std::wstring(name) + L".expected.raw"));
    ASSERT_FALSE(expected.empty()) << "no expected content for this case";
    const OpenResult opened = OpenPath(velmora::test::FixturePath(Diff(name)));
    ASSERT_TRUE(opened.result.ok()) << static_cast<int>(opened.result.code) << "/" << opened.result.detail;
    EXPECT_EQ(opened.device->Info().kind, kind);
    ASSERT_EQ(opened.device->Size(), expected.size());
    EXPECT_EQ(test::ReadAll(*opened.device), expected);
    // Pieces of 12305 bytes are no multiple of a sector, so most of them start and end inside one
    // and the data has to be joined correctly.
    EXPECT_EQ(test::ReadAll(*opened.device, 4096 * 3 + 17), expected);
    EXPECT_TRUE(opened.device->BadRanges().empty());
}

// Makes a legal GoogleTest name by turning everything but letters and digits into an underscore:
// sub/up.vhd becomes sub_up_vhd. Two files whose names differ only in punctuation would collide.
std::string NameOf(const wchar_t* text) {
    std::string name;
    for (const wchar_t* p = text; *p != 0; ++p) name += std::isalnum(static_cast<int>(*p)) ? static_cast<char>(*p) : '_';
    return name;
}

class ChainReads : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ChainReads, MatchTheExpectedDisk) {
    if (!HaveFixtures()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    const std::wstring name = GetParam();
    // The expected kind follows from the extension alone, so a new VHDX case has to end in .vhdx
    // or it will be expected to be a VHD.
    ExpectReadsAsExpected(name, name.ends_with(L".vhdx") ? SourceKind::Vhdx : SourceKind::Vhd);
}

// The list holds images with and without a parent. d15.vhd is the deepest chain that opens;
// d16.vhd, one step on, is refused as too_large in ChainRefusals. Each entry needs its own
// .expected.raw file.
INSTANTIATE_TEST_SUITE_P(
    Generated, ChainReads,
    ::testing::Values(L"base.vhd", L"child.vhd", L"grand.vhd", L"byname.vhd", L"sub/up.vhd", L"onfixed.vhd",
                      L"depth/d15.vhd", L"base.vhdx", L"child.vhdx", L"4k_base.vhdx", L"4k_child.vhdx",
                      L"linkage2.vhdx", L"header1_bad.vhdx", L"header2_bad.vhdx", L"region1_bad.vhdx",
                      L"optional_region.vhdx"),
    [](const ::testing::TestParamInfo<const wchar_t*>& info) { return NameOf(info.param); });

TEST(VirtualDiskChain, SectorSizesComeFromTheTopFile) {
    if (!HaveFixtures()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    const OpenResult vhdx = OpenPath(velmora::test::FixturePath(Diff(L"4k_child.vhdx")));
    ASSERT_TRUE(vhdx.result.ok());
    EXPECT_EQ(vhdx.device->SectorSize(), 4096u);
    EXPECT_EQ(vhdx.device->PhysicalSectorSize(), 4096u);
    const OpenResult vhd = OpenPath(velmora::test::FixturePath(Diff(L"child.vhd")));
    ASSERT_TRUE(vhd.result.ok());
    EXPECT_EQ(vhd.device->SectorSize(), 512u);
    EXPECT_EQ(vhd.device->Info().displayName, L"child.vhd");
    // parentKind is a plain number that holds a SourceKind value, hence the cast.
    EXPECT_EQ(vhd.device->Info().parentKind, static_cast<std::uint32_t>(SourceKind::Vhd));
}

// One image that must not open. Both the code and the detail of the result are compared, so two
// refusals with the same code can still be told apart.
struct Refusal {
    const wchar_t* name;
    Result result;
    const wchar_t* warning;  // a piece of the engine log line the refusal writes; null: none
};

class ChainRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ChainRefusals, FailWithTheirVerdictAndWarning) {
    if (!HaveFixtures()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    const Refusal& r = GetParam();
    // Capturing starts before the open, as the warning is written while the chain is being
    // resolved.
    test::LogCapture log;
    const OpenResult opened = OpenPath(velmora::test::FixturePath(Diff(r.name)));
    EXPECT_FALSE(opened.device);
    EXPECT_EQ(opened.result, r.result) << static_cast<int>(opened.result.code) << "/" << opened.result.detail;
    if (r.warning != nullptr) {
        // At least one matching line is enough; the test does not fix how many a refusal writes.
        EXPECT_GE(log.Count(r.warning), 1);
    }
}

// The verdicts keep the causes apart: a chain that is too long is too_large, while one that loops
// is corrupt and is reported as a loop before the depth limit can answer for it. A parent that
// cannot be found gives not_found with 2, and a path that may not be followed gives access_denied
// with 5.
INSTANTIATE_TEST_SUITE_P(
    Generated, ChainRefusals,
    ::testing::Values(
        Refusal{L"depth/d16.vhd", {ErrorCode::too_large, 0}, nullptr},
        Refusal{L"loop_self.vhd", {ErrorCode::corrupt, 0}, L"io: virtual disk parent chain loops back to "},
        Refusal{L"loop_a.vhd", {ErrorCode::corrupt, 0}, L"io: virtual disk parent chain loops back to "},
        Refusal{L"mismatch.vhd", {ErrorCode::corrupt, 0}, L"io: parent identity does not match the child: "},
        Refusal{L"mismatch.vhdx", {ErrorCode::corrupt, 0}, L"io: parent identity does not match the child: "},
        Refusal{L"missing.vhd", {ErrorCode::not_found, 2}, nullptr},
        Refusal{L"missing.vhdx", {ErrorCode::not_found, 2}, nullptr},
        // A network path first, a missing file after it: the refusal is not hidden.
        Refusal{L"network.vhd", {ErrorCode::access_denied, 5}, L"io: parent path refused (network or device path): "},
        Refusal{L"device.vhd", {ErrorCode::access_denied, 5}, L"io: parent path refused (network or device path): "},
        Refusal{L"badlinkage.vhdx", {ErrorCode::corrupt, 0}, nullptr},
        Refusal{L"required_region.vhdx", {ErrorCode::unsupported, 0}, nullptr}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return NameOf(info.param.name); });

// A pending log does not stop the image from opening, and its content must match the expected file
// without a replay. The helper opens once and reads the disk twice, so a count of 1 also shows
// that reads do not repeat the warning.
TEST(VirtualDiskChain, PendingLogOpensWithOneWarning) {
    if (!HaveFixtures()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    test::LogCapture log;
    ExpectReadsAsExpected(L"pending_log.vhdx", SourceKind::Vhdx);
    EXPECT_EQ(log.Count(L"io: VHDX log not replayed (opened read-only as it is): "), 1);
}

TEST(VirtualDiskChain, PartiallyPresentBlockWithoutParentIsZeroFilledAndRecorded) {
    if (!HaveFixtures()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    const OpenResult opened = OpenPath(velmora::test::FixturePath(Diff(L"partial_noparent.vhdx")));
    ASSERT_TRUE(opened.result.ok());
    // The 0xAA filling proves that the zeros expected below were written by the read and were not
    // there before.
    std::vector<std::uint8_t> block(1 << 20, 0xAA);
    const ReadResult r = opened.device->ReadTolerant(1 << 20, block.data(), block.size());
    EXPECT_EQ(r.status, 1392u);
    EXPECT_EQ(block, std::vector<std::uint8_t>(block.size(), 0));
    std::vector<std::uint8_t> sector(512, 0xAA);
    // Read, unlike ReadTolerant, counts the lost sector and records it. The list then holds one
    // range of 512 bytes although the whole 1 MiB block was asked for above, so the tolerant read
    // has left nothing in it.
    const ReadResult salvaged = opened.device->Read(1 << 20, sector.data(), sector.size());
    EXPECT_EQ(salvaged.zeroFilledSectors, 1u);
    ASSERT_EQ(opened.device->BadRanges().size(), 1u);
    EXPECT_EQ(opened.device->BadRanges()[0], (ByteRange{1 << 20, 512}));
}

// Two opens of the same child must agree on the id.
TEST(VirtualDiskChain, IdentityFollowsTheTopFileOnly) {
    if (!HaveFixtures()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    const OpenResult a = OpenPath(velmora::test::FixturePath(Diff(L"child.vhd")));
    const OpenResult b = OpenPath(velmora::test::FixturePath(Diff(L"child.vhd")));
    ASSERT_TRUE(a.result.ok() && b.result.ok());
    EXPECT_EQ(a.device->Info().id, b.device->Info().id);
    EXPECT_EQ(a.device->Info().id.rfind("image:", 0), 0u);
    // Looks for the middle number of the image:path|number|number form, with both bars, so that
    // digits in the path or a longer number cannot match by chance.
    EXPECT_NE(a.device->Info().id.find("|2097152|"), std::string::npos);
}

}  // namespace
}  // namespace velmora::engine::io
