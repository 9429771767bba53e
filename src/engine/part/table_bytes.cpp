/*
 * Encodes the pieces of a partition table into bytes in memory and picks the types and identifiers
 * that go into them. MBR slots and GPT headers are filled at fixed offsets with little-endian
 * numbers, while the type choosers map a file-system kind to a byte or a GUID. The GUIDs that must
 * be unique and the disk signatures both draw on one random generator, which keeps a process-wide
 * counter for the case that the system source fails.
 */
#include "engine/part/table_bytes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/part/gpt_header.h"
#include "platform/sha256.h"

namespace velmora::engine::part {

namespace {

constexpr std::uint64_t kSectorsPerTrack = 63;
constexpr std::uint64_t kHeads = 255;

// Writes three bytes: head, sector with the cylinder's top two bits, cylinder's low byte. Sector
// 2048 is cylinder 0, head 32, sector 33, stored as 20 21 00.
void EncodeChs(std::uint8_t* out, std::uint64_t sector) {
    const std::uint64_t cylinder = sector / kChsSectorsPerCylinder;
    // The cylinder field has ten bits, so sectors from 1024 * 16065 = 16,450,560 on cannot be
    // expressed.
    if (cylinder >= 1024) {
        out[0] = 0xFE;
        out[1] = 0xFF;
        out[2] = 0xFF;
        return;
    }
    out[0] = static_cast<std::uint8_t>((sector / kSectorsPerTrack) % kHeads);
    // CHS sectors count from 1 to 63 and fit six bits, which leaves the upper two for cylinder
    // bits 8 and 9.
    out[1] = static_cast<std::uint8_t>(((sector % kSectorsPerTrack) + 1) | ((cylinder >> 8) & 0x3) << 6);
    out[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

GuidBytes GuidOf(const wchar_t* text) {
    GuidBytes guid{};
    (void)ParseGuid(text, guid);
    return guid;
}

}  // namespace

// The LBA field is stored as given and the CHS bytes come from chsBase alone, so the two may count
// from different origins. The slot must have 16 writable bytes.
void EncodeMbrEntry(std::uint8_t* slot, bool active, std::uint8_t type, std::uint32_t lbaField, std::uint32_t count,
                    std::uint64_t chsBase) {
    slot[0] = active ? 0x80 : 0x00;
    EncodeChs(slot + 1, chsBase);
    slot[4] = type;
    // An empty entry repeats its start here, because chsBase + count - 1 would fall before it and
    // wrap at chsBase 0.
    EncodeChs(slot + 5, count == 0 ? chsBase : chsBase + count - 1);
    StoreU32Le(slot + 8, lbaField);
    StoreU32Le(slot + 12, count);
}

std::vector<std::uint8_t> BuildGptHeader(std::uint32_t sectorSize, std::uint64_t firstUsableLba,
                                         std::uint64_t lastUsableLba, const GuidBytes& diskGuid, std::uint32_t arrayCrc,
                                         std::uint64_t myLba, std::uint64_t otherLba, std::uint64_t arrayLba) {
    constexpr std::uint32_t kHeaderSize = 92;
    // The minimum of 92 keeps the field writes below inside the buffer even for a smaller sector
    // size.
    std::vector<std::uint8_t> sector(std::max<std::uint32_t>(sectorSize, kHeaderSize), 0);
    std::memcpy(sector.data(), "EFI PART", 8);
    StoreU32Le(sector.data() + 8, 0x00010000);
    StoreU32Le(sector.data() + 12, kHeaderSize);
    StoreU64Le(sector.data() + 24, myLba);
    StoreU64Le(sector.data() + 32, otherLba);
    StoreU64Le(sector.data() + 40, firstUsableLba);
    StoreU64Le(sector.data() + 48, lastUsableLba);
    std::copy(diskGuid.begin(), diskGuid.end(), sector.begin() + 56);
    StoreU64Le(sector.data() + 72, arrayLba);
    StoreU32Le(sector.data() + 80, kGptWrittenEntries);
    StoreU32Le(sector.data() + 84, kGptEntryBytes);
    StoreU32Le(sector.data() + 88, arrayCrc);
    // The checksum covers the header with its own field at offset 16 still zero, so it has to be
    // computed after all other fields are stored.
    StoreU32Le(sector.data() + 16, core::Crc32(sector.data(), kHeaderSize));
    return sector;
}

std::uint8_t MbrTypeForEntry(const PartitionEntry& entry) {
    const std::uint8_t own = entry.mbrType;
    // A usable own type wins even over a differing kind: 0x83 on a FAT32 entry stays 0x83.
    if (own != 0x00 && !IsExtendedType(own) && own != 0xEE) return own;
    switch (entry.fsKind) {
        case fs::kFsFat12: return 0x01;
        case fs::kFsFat16: return 0x0E;
        case fs::kFsFat32: return 0x0C;
        case fs::kFsExt2:
        case fs::kFsExt3:
        case fs::kFsExt4:
        case fs::kFsLuks:
        case fs::kFsXfs:
        case fs::kFsBtrfs:
        case fs::kFsF2fs: return 0x83;
        case fs::kFsHfsPlus:
        case fs::kFsApfs: return 0xAF;
        case fs::kFsLvm2: return 0x8E;
        case fs::kFsLinuxRaid: return 0xFD;
        case fs::kFsLinuxSwap: return 0x82;
        default: return 0x07;
    }
}

GuidBytes GptTypeForKind(fs::FsKind kind) {
    switch (kind) {
        case fs::kFsExt2:
        case fs::kFsExt3:
        case fs::kFsExt4:
        case fs::kFsXfs:
        case fs::kFsBtrfs:
        case fs::kFsF2fs: return GuidOf(L"0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        case fs::kFsHfsPlus: return GuidOf(L"48465300-0000-11AA-AA11-00306543ECAC");
        case fs::kFsApfs: return GuidOf(L"7C3457EF-0000-11AA-AA11-00306543ECAC");
        // LUKS has a type of its own here, while in an MBR it shares 0x83 with the Linux file
        // systems.
        case fs::kFsLuks: return GuidOf(L"CA7D7CCB-63ED-4C53-861C-1742536059CC");
        case fs::kFsLvm2: return GuidOf(L"E6D6D379-F507-44C2-A23C-238F2A3DF928");
        case fs::kFsLinuxRaid: return GuidOf(L"A19D880F-05FC-4D3B-A006-743F0F84911E");
        case fs::kFsLinuxSwap: return GuidOf(L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
        default: return GuidOf(L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    }
}

GuidBytes NewRandomGuid() {
    GuidBytes guid{};
    if (!platform::RandomBytes(guid.data(), guid.size())) {
        // The sequence also stirs the first half, so that a coarse clock cannot make a run of
        // equal disk signatures either.
        static std::atomic<std::uint64_t> sequence{0};
        const std::uint64_t n = ++sequence;
        const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        StoreU64Le(guid.data(), ticks + n * 0x9E3779B97F4A7C15ull);
        StoreU64Le(guid.data() + 8, n);
    }
    // Version 4 sits in the high half of byte 7, since the GUID's third field is stored
    // little-endian, and the variant in the top bits of byte 8. These set bits also keep the
    // result from being all zero.
    guid[7] = static_cast<std::uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
    return guid;
}

bool IsZeroGuid(const GuidBytes& guid) {
    return std::all_of(guid.begin(), guid.end(), [](std::uint8_t b) { return b == 0; });
}

// Pass the same set for all GUIDs of one table, filled beforehand with those already taken, or
// duplicates between calls go unnoticed.
GuidBytes NewUniqueGuid(std::set<GuidBytes>& used) {
    GuidBytes guid = NewRandomGuid();
    while (IsZeroGuid(guid) || used.contains(guid)) guid = NewRandomGuid();
    used.insert(guid);
    return guid;
}

std::uint32_t NewDiskSignature() {
    for (;;) {
        const GuidBytes guid = NewRandomGuid();
        // The first four bytes lie outside the version and variant bits, so they can all be zero,
        // and then another GUID is drawn.
        const std::uint32_t signature = ByteView(guid.data(), guid.size()).LoadU32Le(0);
        if (signature != 0) return signature;
    }
}

}  // namespace velmora::engine::part
