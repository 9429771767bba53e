// Volumes made by each format's own tool (tests/fixtures/gen/fs_detect_volumes.sh), placed at
// partition offsets: every detector must hit its own volumes at their start and, where the format
// keeps one, at their backup structure, with the expected score and label, and miss everything
// else; kinds, labels and identities must agree with what blkid saw at the same offsets.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_registry.h"
#include "engine/fs/fs_kind.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::engine::fs {
namespace tool_volumes_test {

std::wstring DetectFixture(const std::string& name) {
#ifdef _WIN32
    return test::FixturePath(L"detect\\" + platform::Utf8ToWide(name));
#else
    return test::FixturePath(L"detect/" + platform::Utf8ToWide(name));
#endif
}

std::string ReadText(const std::string& name) {
#ifdef _WIN32
    const auto bytes = test::ReadFixture(L"detect\\" + platform::Utf8ToWide(name));
#else
    const auto bytes = test::ReadFixture(L"detect/" + platform::Utf8ToWide(name));
#endif
    return std::string(bytes.begin(), bytes.end());
}

struct Volume {
    std::string image;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// layout.txt: "image name start size" per volume.
std::map<std::string, Volume> ReadLayout() {
    std::map<std::string, Volume> volumes;
    std::istringstream lines(ReadText("layout.txt"));
    std::string image, name;
    std::uint64_t start = 0, size = 0;
    while (lines >> image >> name >> start >> size) volumes[name] = {image, start, size};
    return volumes;
}

// blkid -p -o export: KEY=VALUE lines; values with blanks come escaped with a backslash.
std::map<std::string, std::string> ReadBlkid(const Volume& volume) {
    std::map<std::string, std::string> values;
    std::istringstream lines(ReadText(volume.image + "@" + std::to_string(volume.start) + ".blkid"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value;
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        values[line.substr(0, eq)] = value;
    }
    return values;
}

std::string BlkidType(FsKind kind) {
    switch (kind) {
        case kFsNtfs: return "ntfs";
        case kFsFat12: case kFsFat16: case kFsFat32: return "vfat";
        case kFsExFat: return "exfat";
        case kFsExt2: return "ext2";
        case kFsExt3: return "ext3";
        case kFsExt4: return "ext4";
        case kFsXfs: return "xfs";
        case kFsBtrfs: return "btrfs";
        case kFsF2fs: return "f2fs";
        case kFsLinuxSwap: return "swap";
        case kFsLuks: return "crypto_LUKS";
        case kFsApfs: return "apfs";
        case kFsLvm2: return "LVM2_member";
        case kFsLinuxRaid: return "linux_raid_member";
        default: return "?";
    }
}

std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

std::vector<std::uint8_t> HexBytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::uint64_t LeU64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes.at(at + i);
    return value;
}

// The identity value each detector derives, computed from blkid's UUID text instead.
std::optional<std::uint64_t> SerialFromBlkid(FsKind kind, const std::string& uuid, bool md090) {
    if (uuid.empty()) return std::nullopt;
    const auto bytes = HexBytes(uuid);
    switch (kind) {
        case kFsNtfs: return std::stoull(uuid, nullptr, 16);
        case kFsFat12: case kFsFat16: case kFsFat32: case kFsExFat:
            return std::stoull(uuid.substr(0, 4) + uuid.substr(5, 4), nullptr, 16);
        case kFsLuks: return Fnv1a(uuid);
        case kFsLvm2: {
            std::string plain;
            for (const char c : uuid) {
                if (c != '-') plain += c;
            }
            return Fnv1a(plain);
        }
        case kFsLinuxRaid:
            // blkid prints a 0.90 set UUID as its words' values, which the serial holds in order.
            if (md090) return std::stoull(uuid.substr(0, 8) + uuid.substr(9, 4) + uuid.substr(14, 4), nullptr, 16);
            return LeU64(bytes, 0);
        default: return LeU64(bytes, 0);
    }
}

struct Expected {
    const char* volume;  // name in layout.txt
    bool backup;
    // Probe position relative to the volume start; negative counts from the volume's end.
    std::int64_t at;
    FsKind kind;
    std::uint8_t score;
    const wchar_t* label;  // as the probe reports it, before any second look
};

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

const Expected kExpected[] = {
    {"ntfs", false, 0, kFsNtfs, 95, L""},
    {"ntfs", true, -512, kFsNtfs, 95, L""},
    {"fat12", false, 0, kFsFat12, 95, L"VELFAT12"},
    {"fat16", false, 0, kFsFat16, 95, L"VELFAT16"},
    {"fat32", false, 0, kFsFat32, 95, L"VELFAT32"},
    {"fat32", true, 6 * 512, kFsFat32, 95, L"VELFAT32"},
    {"exfat", false, 0, kFsExFat, 100, L""},
    {"exfat", true, 12 * 512, kFsExFat, 100, L""},
    {"ext2", false, 0, kFsExt2, 100, L"vel_ext2"},
    {"ext2", true, 8193 * kKiB, kFsExt2, 100, L"vel_ext2"},
    {"ext3", false, 0, kFsExt3, 100, L"vel_ext3"},
    {"ext4", false, 0, kFsExt4, 100, L"vel_ext4"},
    {"ext4", true, 8193 * kKiB, kFsExt4, 100, L"vel_ext4"},
    {"ext4_4k", false, 0, kFsExt4, 100, L"vel_ext4_4k"},
    {"ext4_4k", true, 128 * kMiB, kFsExt4, 100, L"vel_ext4_4k"},
    {"ext4_inline", false, 0, kFsExt4, 100, L"vel_inline"},
    {"ext4_inline_root", false, 0, kFsExt4, 100, L"vel_inline_root"},
    {"ext4_gdt", false, 0, kFsExt4, 100, L"vel_gdt"},
    {"xfs", false, 0, kFsXfs, 95, L"vel_xfs"},
    {"xfs", true, 80 * kMiB, kFsXfs, 95, L"vel_xfs"},
    {"btrfs", false, 0, kFsBtrfs, 100, L"vel_btrfs"},
    {"btrfs", true, 64 * kMiB, kFsBtrfs, 100, L"vel_btrfs"},
    {"f2fs", false, 0, kFsF2fs, 40, L"vel_f2fs"},
    {"f2fs", true, 4 * kKiB, kFsF2fs, 40, L"vel_f2fs"},
    {"swap", false, 0, kFsLinuxSwap, 40, L"vel_swap"},
    {"luks1", false, 0, kFsLuks, 83, L""},
    {"luks2", false, 0, kFsLuks, 79, L"vel_luks2"},
    {"luks2", true, 16 * kKiB, kFsLuks, 81, L"vel_luks2"},
    {"apfs", false, 0, kFsApfs, 100, L""},
    {"lvm2", false, 0, kFsLvm2, 40, L""},
    {"md12", false, 0, kFsLinuxRaid, 100, L"vel_md12"},
    {"md11", false, 0, kFsLinuxRaid, 100, L"vel_md11"},
    {"md10", true, -16 * 512, kFsLinuxRaid, 100, L"vel_md10"},
    {"md090", true, -64 * kKiB, kFsLinuxRaid, 95, L""},
};

class ToolVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        volumes_ = ReadLayout();
        if (volumes_.empty()) VELMORA_SKIP_OR_FAIL("detector fixtures missing (tests/fixtures/gen/fs_detect_volumes.sh)");
    }

    std::shared_ptr<io::BlockDevice> Open(const std::string& image) {
        auto& device = devices_[image];
        if (!device) {
            std::uint32_t error = 0;
            device = test::OpenRawImage(DetectFixture(image), false, 512, error);
            EXPECT_TRUE(device) << image << ": error " << error;
        }
        return device;
    }

    std::vector<std::uint8_t> ReadAt(io::BlockDevice& device, std::uint64_t position) {
        const std::uint64_t length = std::min<std::uint64_t>(MaxProbeBytes(), device.Size() - position);
        std::vector<std::uint8_t> bytes(length);
        const io::ReadResult read = device.Read(position, bytes.data(), length);
        EXPECT_EQ(read.status, 0u);
        return bytes;
    }

    std::map<std::string, Volume> volumes_;
    std::map<std::string, std::shared_ptr<io::BlockDevice>> devices_;
};

TEST_F(ToolVolumes, EachDetectorHitsItsOwnVolumesAndNoOtherDetectorDoes) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(std::string(e.volume) + (e.backup ? " backup" : " primary"));
        ASSERT_TRUE(volumes_.count(e.volume)) << "not in layout.txt";
        const Volume& volume = volumes_[e.volume];
        auto device = Open(volume.image);
        ASSERT_TRUE(device);
        const std::uint64_t position = e.at >= 0 ? volume.start + e.at : volume.start + volume.size + e.at;
        const auto bytes = ReadAt(*device, position);
        int hits = 0;
        for (const IFsDetector* detector : RegisteredDetectors()) {
            FsProbe probe;
            ProbeOptions options;
            const bool own = detector->Handles(e.kind);
            const bool hit = e.backup ? detector->ProbeBackupWithOptions(bytes.data(), bytes.size(), position, 512,
                                                                          probe, options)
                                      : detector->ProbeWithOptions(bytes.data(), bytes.size(), position, 512, probe,
                                                                   options);
            if (!own) {
                EXPECT_FALSE(hit) << io::FsKindName(detector->Kind()) << " claims it";
                FsProbe other;
                EXPECT_FALSE(e.backup ? detector->Probe(bytes.data(), bytes.size(), position, 512, other)
                                      : detector->ProbeBackup(bytes.data(), bytes.size(), position, 512, other))
                    << io::FsKindName(detector->Kind()) << " claims it the other way";
                continue;
            }
            ++hits;
            ASSERT_TRUE(hit);
            EXPECT_EQ(probe.kind, e.kind);
            EXPECT_EQ(probe.offset, volume.start);
            EXPECT_EQ(probe.viaBackup, e.backup ? 1 : 0);
            EXPECT_EQ(probe.score, e.score);
            EXPECT_EQ(probe.label, e.label);
            EXPECT_GE(options.evidenceOffset, position);
            if (options.sizeKnown != 0) {
                EXPECT_GT(probe.size, 0u);
                EXPECT_LE(probe.size, volume.size);
            }
        }
        EXPECT_EQ(hits, 1);
    }
}

TEST_F(ToolVolumes, KindsLabelsAndIdentitiesAgreeWithBlkid) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.volume);
        const Volume& volume = volumes_[e.volume];
        const auto blkid = ReadBlkid(volume);
        ASSERT_FALSE(blkid.empty()) << "no blkid output saved";
        auto device = Open(volume.image);
        ASSERT_TRUE(device);
        const std::uint64_t position = e.at >= 0 ? volume.start + e.at : volume.start + volume.size + e.at;
        const auto bytes = ReadAt(*device, position);
        FsProbe probe;
        bool found = false;
        if (e.backup) {
            for (const IFsDetector* detector : RegisteredDetectors()) {
                if (detector->ProbeBackup(bytes.data(), bytes.size(), position, 512, probe)) {
                    found = true;
                    break;
                }
            }
        } else {
            const auto hits = ProbeBuffer(bytes.data(), bytes.size(), position, 512);
            found = !hits.empty();
            if (found) probe = hits.front();
        }
        ASSERT_TRUE(found);
        // The second look confirms every kind that has one on these healthy volumes, and fills
        // the labels that live in metadata (NTFS $Volume, FAT and exFAT root directories).
        const bool confirmed = RefineProbe(*device, probe);
        if (probe.kind <= kFsExt4) {
            EXPECT_TRUE(confirmed) << io::FsKindName(probe.kind);
        }
        EXPECT_EQ(BlkidType(probe.kind), blkid.at("TYPE"));
        if (blkid.at("TYPE") == "vfat") {
            EXPECT_EQ(io::FsKindName(probe.kind), blkid.at("VERSION"));
        }
        const auto label = blkid.find("LABEL");
        // blkid reports a LUKS1 header and an LVM2 or MD 0.90 member without a label.
        EXPECT_EQ(platform::WideToUtf8(probe.label), label == blkid.end() ? "" : label->second);
        const auto uuid = blkid.find("UUID");
        if (uuid != blkid.end()) {
            const auto serial = SerialFromBlkid(probe.kind, uuid->second, std::string(e.volume) == "md090");
            ASSERT_TRUE(serial);
            EXPECT_EQ(probe.serial, *serial) << uuid->second;
        }
    }
}

TEST(Detectors, RandomDataIsNoVolume) {
    std::mt19937_64 random(12);
    std::vector<std::uint8_t> bytes(MaxProbeBytes());
    for (int round = 0; round < 64; ++round) {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::uint64_t position = (random() % 4096) * 512;
        for (const IFsDetector* detector : RegisteredDetectors()) {
            FsProbe probe;
            EXPECT_FALSE(detector->Probe(bytes.data(), bytes.size(), position, 512, probe));
            EXPECT_FALSE(detector->ProbeBackup(bytes.data(), bytes.size(), position, 512, probe));
        }
    }
}

}  // namespace
}  // namespace velmora::engine::fs

namespace velmora::engine::fs {
namespace tool_volumes_test {

// Variations of the tool-made volumes: one field or one position changed.
TEST_F(ToolVolumes, ScoresFollowTheFieldsThatDoNotHold) {
    const auto& detectors = RegisteredDetectors();
    const auto own = [&](FsKind kind) {
        for (const IFsDetector* d : detectors) {
            if (d->Handles(kind)) return d;
        }
        return static_cast<const IFsDetector*>(nullptr);
    };
    FsProbe probe;

    // NTFS whose hidden-sectors field does not name the probed position: one check fewer.
    const Volume ntfs = volumes_["ntfs"];
    auto bytes = ReadAt(*Open(ntfs.image), ntfs.start);
    ASSERT_TRUE(own(kFsNtfs)->Probe(bytes.data(), bytes.size(), ntfs.start + 4096, 512, probe));
    EXPECT_EQ(probe.score, 17 * 95 / 18);
    // Its backup boot sector at the end of the volume it names is no volume start.
    bytes = ReadAt(*Open(ntfs.image), ntfs.start + ntfs.size - 512);
    EXPECT_FALSE(own(kFsNtfs)->Probe(bytes.data(), bytes.size(), ntfs.start + ntfs.size - 512, 512, probe));

    // The FAT32 backup boot sector six sectors in is no primary hit.
    const Volume fat32 = volumes_["fat32"];
    bytes = ReadAt(*Open(fat32.image), fat32.start + 6 * 512);
    EXPECT_FALSE(own(kFsFat32)->Probe(bytes.data(), bytes.size(), fat32.start + 6 * 512, 512, probe));

    // An exFAT boot sector alone: the checksum and the extended signatures count as failed.
    const Volume exfat = volumes_["exfat"];
    bytes = ReadAt(*Open(exfat.image), exfat.start);
    ASSERT_TRUE(own(kFsExFat)->Probe(bytes.data(), 512, exfat.start, 512, probe));
    EXPECT_EQ(probe.score, 18 * 100 / 20);
    // A full boot region with a wrong checksum is no hit at all.
    bytes[11 * 512] ^= 1;
    EXPECT_FALSE(own(kFsExFat)->Probe(bytes.data(), bytes.size(), exfat.start, 512, probe));

    // ext2 (sparse_super, three groups): a backup superblock of group 1 is where one belongs, one of
    // group 2 is not.
    const Volume ext2 = volumes_["ext2"];
    const auto backup = ReadAt(*Open(ext2.image), ext2.start + 8193 * 1024);
    std::uint8_t scores[4] = {};
    for (const std::uint16_t group : {1, 2}) {
        auto copy = backup;
        copy[90] = static_cast<std::uint8_t>(group);
        const std::uint64_t position = ext2.start + (group * 8192ull + 1) * 1024;
        ASSERT_TRUE(own(kFsExt2)->ProbeBackup(copy.data(), copy.size(), position, 512, probe)) << group;
        EXPECT_EQ(probe.offset, ext2.start);
        scores[group] = probe.score;
        // A superblock that names a group other than 0 is no primary superblock.
        std::vector<std::uint8_t> primary(1024, 0);
        primary.insert(primary.end(), copy.begin(), copy.begin() + 1024);
        EXPECT_FALSE(own(kFsExt2)->Probe(primary.data(), primary.size(), ext2.start, 512, probe));
    }
    EXPECT_EQ(scores[1], 100);
    EXPECT_LT(scores[2], scores[1]);

    // An ext volume with 1 KiB blocks whose first data block is 0 is no ext volume.
    auto primary = ReadAt(*Open(ext2.image), ext2.start);
    primary[1024 + 20] = 0;
    EXPECT_FALSE(own(kFsExt2)->Probe(primary.data(), primary.size(), ext2.start, 512, probe));

    // A LUKS1 header with no key bytes is no LUKS header.
    const Volume luks1 = volumes_["luks1"];
    bytes = ReadAt(*Open(luks1.image), luks1.start);
    bytes[108] = bytes[109] = bytes[110] = bytes[111] = 0;
    EXPECT_FALSE(own(kFsLuks)->Probe(bytes.data(), bytes.size(), luks1.start, 512, probe));

    // A LUKS2 header area larger than the buffer still hits, its checksum counted as failed.
    const Volume luks2 = volumes_["luks2"];
    bytes = ReadAt(*Open(luks2.image), luks2.start);
    bytes[8 + 6] = 0x80;  // hdr_size 32 KiB, big-endian
    bytes[8 + 7] = 0x00;
    ASSERT_TRUE(own(kFsLuks)->Probe(bytes.data(), bytes.size(), luks2.start, 512, probe));
    EXPECT_EQ(probe.score, 4 * 95 / 6);

    // An LVM2 label whose sector-number field names another sector is ignored.
    const Volume lvm2 = volumes_["lvm2"];
    bytes = ReadAt(*Open(lvm2.image), lvm2.start);
    ASSERT_TRUE(bytes[512] == 'L' && bytes[520] == 1) << "pvcreate puts the label in sector 1";
    bytes[520] = 2;
    EXPECT_FALSE(own(kFsLvm2)->Probe(bytes.data(), bytes.size(), lvm2.start, 512, probe));
}

}  // namespace
}  // namespace velmora::engine::fs
