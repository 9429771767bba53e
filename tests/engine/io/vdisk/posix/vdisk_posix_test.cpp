// Cases that only a native run can make: POSIX absolute locators and symbolic links.
#include <gtest/gtest.h>

#include "engine/io/open_source.h"
#include "engine/io/vdisk/vdisk_test_support.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace vdisk_posix_test {

// Runs the same check for a VHD and a VHDX child. The expected content is named after the full
// file name, as in abs_posix.vhd.expected.raw. A failed open ends the test, so the VHDX is not
// tried after a failing VHD.
TEST(VirtualDiskChainPosix, AbsoluteLocatorsFindTheParent) {
    if (!velmora::test::FixtureExists(L"vdisk_diff/done")) VELMORA_SKIP_OR_FAIL("differencing fixtures missing");
    for (const wchar_t* name : {L"vdisk_diff/abs_posix.vhd", L"vdisk_diff/abs_posix.vhdx"}) {
        const OpenResult opened = OpenPath(velmora::test::FixturePath(name));
        ASSERT_TRUE(opened.result.ok()) << static_cast<int>(opened.result.code);
        EXPECT_EQ(test::ReadAll(*opened.device),
                  velmora::test::ReadFixture(std::wstring(name) + L".expected.raw"));
    }
}

TEST(VirtualDiskChainPosix, ParentThroughASymbolicLinkIsRefused) {
    if (!velmora::test::FixtureExists(L"vdisk_diff/base_link.vhd")) VELMORA_SKIP_OR_FAIL("link fixture missing");
    // Must exist before OpenPath runs, since the refusal is logged during the open. Exactly one
    // line is expected.
    test::LogCapture log;
    const OpenResult opened = OpenPath(velmora::test::FixturePath(L"vdisk_diff/vialink.vhd"));
    EXPECT_EQ(opened.result, (Result{ErrorCode::access_denied, 5}));
    EXPECT_EQ(log.Count(L"io: parent path refused (link on the way): "), 1);
}

}  // namespace
}  // namespace velmora::engine::io
