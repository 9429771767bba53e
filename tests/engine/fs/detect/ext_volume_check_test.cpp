// The ext detector's second look over mke2fs-made volumes (tests/fixtures/gen/fs_detect_volumes.sh)
// and over copies of them with one structure damaged.
#include "engine/fs/detect/probe.h"
#include "engine/fs/ext/ext_volume_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::engine::fs::detect {
namespace ext_volume_check_test {

std::wstring DetectPath(const std::string& name) {
#ifdef _WIN32
    return L"detect\\" + platform::Utf8ToWide(name);
#else
    return L"detect/" + platform::Utf8ToWide(name);
#endif
}

struct Volume {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

std::map<std::string, Volume> GptVolumes() {
    const auto text = test::ReadFixture(DetectPath("layout.txt"));
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::map<std::string, Volume> volumes;
    std::string image, name;
    std::uint64_t start = 0, size = 0;
    // Each row is image, name, start, size. Reading stops at the first row that does not fit, and
    // an empty text gives an empty map, which SetUp takes as missing fixtures.
    while (lines >> image >> name >> start >> size) {
        if (image == "gpt.img") volumes[name] = {start, size};
    }
    return volumes;
}

ProbeReadFn MemoryReader(const std::vector<std::uint8_t>& bytes) {
    // The lambda holds a reference, so the vector must outlive the reader.
    return [&bytes](std::uint64_t offset, void* out, std::uint64_t length) {
        // Compares against what is left after offset, since offset + length could wrap round for
        // offsets near 2^64.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, length);
        return true;
    };
}

class ExtVolumeCheck : public ::testing::Test {
protected:
    void SetUp() override {
        volumes_ = GptVolumes();
        if (volumes_.empty()) VELMORA_SKIP_OR_FAIL("detector fixtures missing (tests/fixtures/gen/fs_detect_volumes.sh)");
        std::uint32_t error = 0;
        device_ = test::OpenRawImage(test::FixturePath(DetectPath("gpt.img")), false, 512, error);
        ASSERT_TRUE(device_) << error;
    }

    // The volume's bytes, read whole into memory (the ext test volumes are small).
    std::vector<std::uint8_t> Copy(const std::string& name) {
        const Volume v = volumes_.at(name);
        std::vector<std::uint8_t> bytes(v.size);
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(device_->Read(v.start, bytes.data(), v.size).status, 0u);
        return bytes;
    }

    std::map<std::string, Volume> volumes_;
    std::shared_ptr<io::BlockDevice> device_;
};

TEST_F(ExtVolumeCheck, ConfirmsFreshVolumesOfEveryLayout) {
    const struct { const char* name; const wchar_t* label; } cases[] = {
        {"ext2", L"vel_ext2"},               // indirect block pointers
        {"ext4", L"vel_ext4"},               // extents, 64bit, metadata_csum, 1 KiB blocks
        {"ext4_4k", L"vel_ext4_4k"},         // 4 KiB blocks
        {"ext4_gdt", L"vel_gdt"},            // descriptors with the uninit_bg CRC-16
        {"ext4_inline", L"vel_inline"},      // inline_data on, root directory in blocks
        {"ext4_inline_root", L"vel_inline_root"},  // root directory stored inline
    };
    // Offsets reach the device unchanged, so CheckVolume gets the volume's start; the in-memory
    // copies of the other tests begin at 0.
    const auto read = [this](std::uint64_t offset, void* out, std::uint64_t length) {
        return device_->Read(offset, out, length).status == 0;
    };
    for (const auto& c : cases) {
        // Checked first because operator[] below would add an empty volume starting at 0 for an
        // unknown name.
        ASSERT_TRUE(volumes_.count(c.name)) << c.name;
        std::wstring label;
        EXPECT_EQ(ext::CheckVolume(read, volumes_[c.name].start, &label), ext::SecondCheck::Confirmed) << c.name;
        EXPECT_EQ(label, c.label);
    }
}

TEST_F(ExtVolumeCheck, DamageBehindAValidSuperblockIsDoubtful) {
    // ext2 with 1 KiB blocks and no checksums: descriptor block 2, root inode in group 0's table.
    const std::vector<std::uint8_t> clean = Copy("ext2");
    const engine::ByteView sb(clean.data() + 1024, 1024);
    const std::uint32_t inodeSize = sb.LoadU16Le(88);
    const std::uint32_t blocks = sb.LoadU32Le(4);
    const std::uint32_t inodeTable = engine::ByteView(clean.data() + 2048, 32).LoadU32Le(8);
    // Inodes count from 1 and the root is inode 2, so it is the second record of group 0's table.
    const std::uint64_t rootInode = std::uint64_t{inodeTable} * 1024 + inodeSize;
    const std::uint32_t rootBlock = engine::ByteView(clean.data() + rootInode, inodeSize).LoadU32Le(0x28);

    struct Damage {
        const char* what;
        std::uint64_t at;
        std::uint32_t value;
        int width;  // bytes, little-endian
    };
    // The values break one rule each: block numbers run from 0 to blocks - 1, so blocks is the
    // first one outside, and block 0 lies before the first data block, 1. 0x81A4 is the mode of a
    // regular file with rights 0644. A root directory has at least two links, and byte 8 of a
    // directory entry is where its name starts.
    const Damage damages[] = {
        {"inode table past the volume", 2048 + 8, blocks, 4},
        {"inode bitmap before the first data block", 2048 + 4, 0, 4},
        {"root is a regular file", rootInode, 0x81A4, 2},
        {"root has one link", rootInode + 0x1A, 1, 2},
        {"root's first block is the superblock's", rootInode + 0x28, 1, 4},
        {"root's first entry is not \".\"", std::uint64_t{rootBlock} * 1024 + 8, 'x', 1},
    };
    for (const Damage& d : damages) {
        // Each damage goes into a fresh copy and leaves the superblock alone, so the label must
        // still be read.
        std::vector<std::uint8_t> bytes = clean;
        for (int i = 0; i < d.width; ++i) bytes[d.at + i] = static_cast<std::uint8_t>(d.value >> (8 * i));
        std::wstring label;
        EXPECT_EQ(ext::CheckVolume(MemoryReader(bytes), 0, &label), ext::SecondCheck::Doubtful) << d.what;
        EXPECT_EQ(label, L"vel_ext2") << d.what;
    }

    // A valid superblock on a device too short for the descriptor block.
    const std::vector<std::uint8_t> head(clean.begin(), clean.begin() + 2048);
    // The copy ends at byte 2048, exactly where the descriptor block begins. A null label pointer
    // is allowed.
    EXPECT_EQ(ext::CheckVolume(MemoryReader(head), 0, nullptr), ext::SecondCheck::Doubtful);
}

TEST_F(ExtVolumeCheck, ChecksumsOfGroupDescriptorZeroCount) {
    for (const char* name : {"ext4", "ext4_gdt"}) {
        std::vector<std::uint8_t> bytes = Copy(name);
        // Shows the copy is good before the damage, so the later Doubtful can only come from the
        // changed byte.
        ASSERT_EQ(ext::CheckVolume(MemoryReader(bytes), 0, nullptr), ext::SecondCheck::Confirmed) << name;
        // Byte 0x1E belongs to the descriptor's checksum; XOR with 0xFF changes it whatever it
        // held.
        bytes[2048 + 0x1E] ^= 0xFF;
        EXPECT_EQ(ext::CheckVolume(MemoryReader(bytes), 0, nullptr), ext::SecondCheck::Doubtful) << name;
    }
}

TEST(ExtVolumeCheckWithoutSuperblock, KeepsTheDetectorsOpinionAndTheLabel) {
    std::vector<std::uint8_t> garbage(8192, 0xA5);
    std::wstring label = L"kept";
    EXPECT_EQ(ext::CheckVolume(MemoryReader(garbage), 0, &label), ext::SecondCheck::NoSuperblock);
    EXPECT_EQ(label, L"kept");
    // Calling an empty std::function would throw, yet the answer must be the same as for
    // unreadable data.
    EXPECT_EQ(ext::CheckVolume(ProbeReadFn{}, 0, &label), ext::SecondCheck::NoSuperblock);
    // 1,024 bytes past this start wraps round to 923, which is inside the buffer.
    EXPECT_EQ(ext::CheckVolume(MemoryReader(garbage), ~0ull - 100, &label), ext::SecondCheck::NoSuperblock);
    // An exception from the reader must not leave CheckVolume; it counts as no superblock found.
    const ProbeReadFn throwing = [](std::uint64_t, void*, std::uint64_t) -> bool { throw std::bad_alloc(); };
    EXPECT_EQ(ext::CheckVolume(throwing, 0, &label), ext::SecondCheck::NoSuperblock);
}

}  // namespace
}  // namespace velmora::engine::fs::detect
