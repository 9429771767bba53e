/*
 * Checks the display names given for numeric file system codes, including codes that have none.
 */
#include "engine/fs/fs_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::engine::io {
namespace fs_kind_test {

TEST(FsKindName, NamesCodesByTheirLowByte) {
    struct Case { std::uint32_t code; const char* name; };
    // 0x101 has the low byte 0x01, so it must give the same name as 1.
    const Case cases[] = {
        {0, "?"}, {1, "NTFS"}, {4, "FAT32"}, {5, "exFAT"}, {8, "ext4"}, {10, "HFS+"},
        {15, "Linux RAID"}, {16, "Linux swap"}, {19, "F2FS"}, {20, "?"}, {255, "?"}, {0x101, "NTFS"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(FsKindName(c.code)), c.name) << c.code;
}

}  // namespace
}  // namespace velmora::engine::io
