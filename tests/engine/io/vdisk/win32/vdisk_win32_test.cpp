// Cases that only the Windows build can run: drive-letter absolute locators.
#include <gtest/gtest.h>

#include "engine/io/open_source.h"
#include "engine/io/vdisk/vdisk_test_support.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace vdisk_win32_test {

// Opens the differencing VHD and VHDX fixtures through OpenPath and compares the whole device with
// the raw image stored beside each. The `done` marker is checked before any fixture is opened, and
// a failed open ends the test before the device is read.
TEST(VirtualDiskChainWin32, DriveLetterLocatorsFindTheParent) {
    if (!velmora::test::FixtureExists(L"vdisk_diff/done")) VELMORA_SKIP_OR_FAIL("differencing fixtures missing");
    for (const wchar_t* name : {L"vdisk_diff\\abs_win.vhd", L"vdisk_diff\\abs_win.vhdx"}) {
        const OpenResult opened = OpenPath(velmora::test::FixturePath(name));
        ASSERT_TRUE(opened.result.ok()) << static_cast<int>(opened.result.code) << "/" << opened.result.detail;
        EXPECT_EQ(test::ReadAll(*opened.device),
                  velmora::test::ReadFixture(std::wstring(name) + L".expected.raw"));
    }
}

}  // namespace
}  // namespace velmora::engine::io
