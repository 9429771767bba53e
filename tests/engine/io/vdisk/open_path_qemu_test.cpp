// Images made by qemu-img read byte for byte like qemu-img's own raw conversion of them.
#include <gtest/gtest.h>

#include "engine/io/open_source.h"
#include "engine/io/vdisk/vdisk_test_support.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace open_path_qemu_test {

struct QemuCase {
    const wchar_t* name;
    const wchar_t* extension;
    SourceKind kind;
};

class QemuImages : public ::testing::TestWithParam<QemuCase> {};

// Compares three ways: the raw conversion must equal the pattern the image was made from, and the
// opened device must equal the conversion. A bad fixture thus fails at the first comparison and is
// not mistaken for a reader error.
TEST_P(QemuImages, ReadLikeTheirRawConversion) {
    const QemuCase& c = GetParam();
    const std::wstring image = std::wstring(L"vdisk/q_") + c.name + c.extension;
    std::vector<std::uint8_t> expected = velmora::test::ReadFixture(std::wstring(L"vdisk/q_") + c.name + L".back.raw");
    const std::vector<std::uint8_t> source = velmora::test::ReadFixture(L"vdisk/pattern.raw");
    // An empty vector counts as a missing file. The image itself is only looked up, as OpenPath
    // reads it later.
    if (expected.empty() || source.empty() || !velmora::test::FixtureExists(image)) {
        VELMORA_SKIP_OR_FAIL("qemu-img fixtures missing (vdisk_qemu.sh)");
    }
    // qemu-img's raw conversion of its own fixed VHD carries the footer along as data; the disk
    // is the footer's current size, which is the source image's size.
    ASSERT_GE(expected.size(), source.size());
    // The assertion before this makes sure that resize can only shrink; growing would append
    // zeros.
    expected.resize(source.size());
    EXPECT_EQ(expected, source);
    const OpenResult opened = OpenPath(velmora::test::FixturePath(image));
    // Has to be an ASSERT, because the device is dereferenced next.
    ASSERT_TRUE(opened.result.ok()) << static_cast<int>(opened.result.code) << "/" << opened.result.detail;
    BlockDevice& device = *opened.device;
    EXPECT_EQ(device.Info().kind, c.kind);
    ASSERT_EQ(device.Size(), expected.size());
    EXPECT_EQ(test::ReadAll(device), expected);
    // Odd pieces cross block and sector boundaries.
    EXPECT_EQ(test::ReadAll(device, 3 * 65536 + 333), expected);
    // Checked after both full reads, so a block that was zero-filled along the way would show
    // here.
    EXPECT_TRUE(device.BadRanges().empty());
    // rfind with position 0 looks only at the start, which makes this a prefix test.
    EXPECT_EQ(device.Info().id.rfind("image:", 0), 0u);
}

// Narrows each character by a plain cast, which holds because the case names are ASCII. GoogleTest
// needs them unique and made of letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<QemuCase>& info) {
    std::string name;
    for (const wchar_t* p = info.param.name; *p != 0; ++p) name += static_cast<char>(*p);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Variants, QemuImages,
                         ::testing::Values(QemuCase{L"vpc_dynamic", L".vhd", SourceKind::Vhd},
                                           QemuCase{L"vpc_fixed", L".vhd", SourceKind::Vhd},
                                           QemuCase{L"vhdx_dynamic_1m", L".vhdx", SourceKind::Vhdx},
                                           QemuCase{L"vhdx_dynamic_2m", L".vhdx", SourceKind::Vhdx},
                                           QemuCase{L"vhdx_dynamic_8m", L".vhdx", SourceKind::Vhdx},
                                           QemuCase{L"vhdx_dynamic_32m", L".vhdx", SourceKind::Vhdx},
                                           QemuCase{L"vhdx_fixed_1m", L".vhdx", SourceKind::Vhdx},
                                           QemuCase{L"vhdx_fixed_4m", L".vhdx", SourceKind::Vhdx}),
                         CaseName);

TEST(OpenPath, RawImageAndIdentity) {
    const std::wstring path = velmora::test::FixturePath(L"vdisk/pattern.raw");
    if (!velmora::test::FixtureExists(L"vdisk/pattern.raw")) VELMORA_SKIP_OR_FAIL("qemu-img fixtures missing");
    // Opens the file twice with both devices alive, to show that the id depends on the file and
    // not on the act of opening.
    const OpenResult a = OpenPath(path);
    const OpenResult b = OpenPath(path);
    ASSERT_TRUE(a.result.ok());
    EXPECT_EQ(a.device->Info().kind, SourceKind::RawImage);
    EXPECT_EQ(a.device->Info().displayName, L"pattern.raw");
    EXPECT_EQ(a.device->Info().id, b.device->Info().id);
    EXPECT_EQ(a.device->SectorSize(), 512u);
}

// Both are not_found, and the detail tells them apart: 123 for the empty path, 0 for a folder that
// exists.
TEST(OpenPath, EmptyPathAndFolderAreNotFound) {
    EXPECT_EQ(OpenPath(L"").result, (Result{ErrorCode::not_found, 123}));
    velmora::test::ScratchDir dir;
    EXPECT_EQ(OpenPath(dir.Wide()).result, (Result{ErrorCode::not_found, 0}));
}

}  // namespace
}  // namespace velmora::engine::io
