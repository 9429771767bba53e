/*
 * Checks the text rules for volume paths and for Linux disk names, with fixed strings and no
 * device access. Paths may spell one volume in several ways, so the tests pin down which spellings
 * are accepted and the single form they are brought to. An empty string, or 0 for a drive letter,
 * reports a path that does not fit. The name tests cover filtering, ordering and unescaping.
 */
#include "engine/io/disk/volume_paths.h"

#include <gtest/gtest.h>

#include "engine/io/disk/sysfs_disks.h"

namespace velmora::engine::io {
namespace volume_paths_test {

TEST(VolumePaths, DriveLetterOfPath) {
    // The letter comes back in upper case. One trailing backslash is allowed, but two, or anything
    // else after the colon, give 0.
    const struct {
        const wchar_t* path;
        wchar_t letter;
    } rows[] = {
        {L"C:", L'C'},        {L"c:\\", L'C'},     {L"\\\\.\\d:", L'D'}, {L"\\\\?\\E:\\", L'E'},
        {L"C:\\\\", 0},        {L"C:\\x", 0},        {L"1:", 0},           {L"CC", 0},
        {L"", 0},             {L"\\\\?\\", 0},      {L"\\\\.\\PhysicalDrive0", 0},
    };
    for (const auto& row : rows) EXPECT_EQ(DriveLetterOfPath(row.path), row.letter) << row.path;
}

TEST(VolumePaths, VolumeDevicePath) {
    // A device path carries no trailing backslash, so both are removed here; the case of the text
    // is kept.
    EXPECT_EQ(VolumeDevicePath(L"\\\\?\\Volume{1234}\\\\"), L"\\\\?\\Volume{1234}");
    EXPECT_EQ(VolumeDevicePath(L"\\\\?\\volume{ab}"), L"\\\\?\\volume{ab}");
    EXPECT_EQ(VolumeDevicePath(L"d:\\"), L"\\\\.\\D:");
    EXPECT_EQ(VolumeDevicePath(L"\\\\?\\Volume"), L"");  // no brace: not a volume GUID path
    EXPECT_EQ(VolumeDevicePath(L"relative\\path"), L"");
}

TEST(VolumePaths, NormaliseVolumeKey) {
    EXPECT_EQ(NormaliseVolumeKey(L""), L"");
    // A key is lower case and ends in one backslash, whether or not the input had it, so keys can
    // be compared as plain strings.
    EXPECT_EQ(NormaliseVolumeKey(L"\\\\?\\Volume{AbCd-12}"), L"\\\\?\\volume{abcd-12}\\");
    EXPECT_EQ(NormaliseVolumeKey(L"\\\\?\\Volume{AbCd-12}\\"), L"\\\\?\\volume{abcd-12}\\");
}

TEST(VolumePaths, GuidPathKeysIgnoreTrailingBackslashes) {
    const std::wstring key = VolumeKeyOfPath(L"\\\\?\\Volume{AB-CD}");
    EXPECT_EQ(key, L"\\\\?\\volume{ab-cd}\\");
    EXPECT_EQ(VolumeKeyOfPath(L"\\\\?\\Volume{AB-CD}\\\\\\"), key);
    EXPECT_EQ(VolumeKeyOfPath(L"no letter here"), L"");
}

TEST(SysfsNames, WholeDisksOnly) {
    // Partitions, mmcblk boot areas and mapped or optical devices are refused, as are names
    // lacking a required letter or number, such as "nvmen1".
    const struct {
        const wchar_t* name;
        bool whole;
    } rows[] = {
        {L"sda", true},       {L"sdab", true},        {L"nvme0n1", true},      {L"nvme12n3", true},
        {L"vdb", true},       {L"mmcblk0", true},     {L"loop7", true},        {L"sda1", false},
        {L"nvme0n1p2", false}, {L"mmcblk0p1", false}, {L"mmcblk0boot0", false}, {L"mmcblk0rpmb", false},
        {L"dm-0", false},     {L"sr0", false},        {L"zram0", false},       {L"nvme0", false},
        {L"nvmen1", false},   {L"sd", false},         {L"loop", false},        {L"md0", false},
    };
    for (const auto& row : rows) EXPECT_EQ(IsWholeDiskName(row.name), row.whole) << row.name;
}

TEST(SysfsNames, StableNaturalOrder) {
    // Digits compare by value (2 before 10) and shorter letter runs come first (sdz before sdaa).
    // loop0 and loop00 have equal values, yet still need a fixed order.
    const struct {
        const wchar_t* a;
        const wchar_t* b;
    } ascending[] = {
        {L"sda", L"sdb"}, {L"sdz", L"sdaa"}, {L"loop2", L"loop10"}, {L"nvme0n1", L"nvme0n2"},
        {L"nvme2n1", L"nvme10n1"}, {L"sda", L"vda"}, {L"loop0", L"loop00"},
    };
    for (const auto& row : ascending) {
        EXPECT_TRUE(DiskNameLess(row.a, row.b)) << row.a << " < " << row.b;
        EXPECT_FALSE(DiskNameLess(row.b, row.a)) << row.b << " !< " << row.a;
    }
    EXPECT_FALSE(DiskNameLess(L"sda", L"sda"));
}

TEST(SysfsNames, DecodesEscapes) {
    EXPECT_EQ(DecodeEscapes(L"/mnt/my\\040disk"), L"/mnt/my disk");
    EXPECT_EQ(DecodeEscapes(L"BOOT\\x20PART"), L"BOOT PART");
    // Escapes yield bytes, which are then read as UTF-8: c3 and a9 together form one character.
    EXPECT_EQ(DecodeEscapes(L"caf\\xc3\\xa9"), L"caf\u00e9");
    EXPECT_EQ(DecodeEscapes(L"end\\x4"), L"end\\x4");  // a cut escape stays as it is
    EXPECT_EQ(DecodeEscapes(L"\\999"), L"\\999");
}

}  // namespace
}  // namespace velmora::engine::io
