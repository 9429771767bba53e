// Volume names and keys through the Windows volume services (under wine: its drive C: at least).
#include <gtest/gtest.h>

#include <string>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/volume_paths.h"

namespace velmora::engine::io {
namespace volume_keys_win32_test {

TEST(VolumeKeysWin32, DriveLetterFormsGiveOneKey) {
    const std::wstring key = VolumeKeyOfPath(L"C:");
    if (key.empty()) GTEST_SKIP() << "drive C: has no volume name here";
    EXPECT_EQ(key.back(), L'\\');
    // Letter case, a trailing backslash and either device prefix must not change the key, or one
    // volume would look like several.
    for (const wchar_t* form : {L"c:", L"C:\\", L"\\\\.\\C:", L"\\\\?\\c:\\"}) {
        EXPECT_EQ(VolumeKeyOfPath(form), key) << form;
    }
    // A key is itself a valid path and maps to itself, so applying the function twice does no
    // harm.
    EXPECT_EQ(VolumeKeyOfPath(key), key);
}

TEST(VolumeKeysWin32, ListingsDoNotCrash) {
    bool complete = false;
    std::uint32_t error = 0;
    const auto names = ListVolumeNames(complete, error);
    // An incomplete listing has to carry an error code; a complete one may leave it at 0.
    EXPECT_TRUE(complete || error != 0);
    Result result;
    const auto pieces = ListDiskVolumes(SystemVolumeName(), &result);
    // An empty list passes too, since the volumes depend on the machine.
    for (const auto& [volume, disk] : pieces) {
        EXPECT_NE(volume.length, 0u);
        EXPECT_EQ(volume.volumeName.back(), L'\\');
    }
    (void)SystemDiskNumbers();
}

}  // namespace
}  // namespace velmora::engine::io
