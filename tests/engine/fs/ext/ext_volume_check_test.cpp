// The detectors' second look at an ext superblock found in raw bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/byte_view.h"
#include "engine/fs/ext/ext_volume_check.h"
#include "ext_test_support.h"

namespace velmora::test::ext {
namespace ext_volume_check_test {

using fs::ext::CheckVolume;
using fs::ext::SecondCheck;

// The image placed at `start` of a larger disk, read through the callback the detectors use.
fs::ext::ExtProbeReadFn DiskWith(std::shared_ptr<std::vector<std::uint8_t>> image, std::uint64_t start,
                                 std::uint64_t diskSize) {
    return [image, start, diskSize](std::uint64_t offset, void* buffer, std::uint64_t length) {
        if (offset > diskSize || length > diskSize - offset) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        for (std::uint64_t i = 0; i < length; ++i) {
            const std::uint64_t at = offset + i;
            if (at >= start && at - start < image->size()) out[i] = (*image)[at - start];
        }
        return true;
    };
}

TEST(ExtVolumeCheck, SecondLookAtSuperblocks) {
    if (!FixtureExists(L"ext/manifest.txt")) VELMORA_SKIP_OR_FAIL("ext fixtures missing (tests/fixtures/gen/ext_volumes.sh)");
    constexpr std::uint64_t kStart = 1 << 20;
    for (const char* image : {"ext2_1k.img", "ext4_4k.img", "ext4_bigalloc.img", "ext4_meta_bg.img", "ext4_inline.img"}) {
        auto bytes = ImageBytes(image);
        std::wstring label = L"unchanged";
        EXPECT_EQ(CheckVolume(DiskWith(bytes, kStart, kStart + bytes->size()), kStart, &label), SecondCheck::Confirmed)
            << image;
        EXPECT_EQ(label, L"") << image;
    }

    auto bytes = ImageBytes("ext2_1k.img");
    std::wstring label = L"unchanged";
    EXPECT_EQ(CheckVolume(DiskWith(bytes, kStart, kStart + bytes->size()), 0, &label), SecondCheck::NoSuperblock);
    EXPECT_EQ(label, L"unchanged");
    EXPECT_EQ(CheckVolume({}, 0, nullptr), SecondCheck::NoSuperblock);
    // Too short for the descriptor block: a valid superblock, nothing behind it.
    EXPECT_EQ(CheckVolume(DiskWith(bytes, kStart, kStart + 2048), kStart, nullptr), SecondCheck::Doubtful);

    // Group descriptor 0 (block 2 with 1 KiB blocks) pointing past the volume keeps the label.
    std::memcpy(bytes->data() + 1024 + 0x78, "LABEL", 5);
    engine::StoreU32Le(bytes->data() + 2048 + 8, 0x7FFFFFFF);
    EXPECT_EQ(CheckVolume(DiskWith(bytes, kStart, kStart + bytes->size()), kStart, &label), SecondCheck::Doubtful);
    EXPECT_EQ(label, L"LABEL");
}

}  // namespace
}  // namespace velmora::test::ext
