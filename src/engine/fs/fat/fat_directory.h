#pragma once
// FAT directory slots: 32-byte short (8.3) entries in the OEM code page with their case flags,
// VFAT long names assembled from their parts and proved by the short name's checksum, the
// recovery of deleted entries' long names and first characters, and DOS timestamps.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_boot.h"

namespace velmora::engine::fs::fat {

enum class DirEntryKind : std::uint8_t { File = 0, Directory = 1, Dot = 2, DotDot = 3, VolumeLabel = 4 };

struct DirEntry {
    std::uint64_t position = 0;  // offset of the short slot within the parsed bytes
    DirEntryKind kind = DirEntryKind::File;
    std::wstring name;
    std::uint8_t deleted = 0;         // the short slot begins with 0xE5
    std::uint8_t hasLongName = 0;
    std::uint8_t firstCharKnown = 1;  // 0: a deleted short name whose first character stands as '_'
    std::uint8_t attributes = 0;
    std::uint16_t firstClusterHigh = 0;  // FAT32 only
    std::uint16_t firstClusterLow = 0;
    std::uint32_t size = 0;
    std::uint8_t createTenths = 0;
    std::uint16_t createTime = 0;
    std::uint16_t createDate = 0;
    std::uint16_t accessDate = 0;
    std::uint16_t writeTime = 0;
    std::uint16_t writeDate = 0;

    [[nodiscard]] std::uint32_t FirstCluster(bool fat32) const {
        return firstClusterLow + (fat32 ? static_cast<std::uint32_t>(firstClusterHigh) << 16 : 0u);
    }
};

inline constexpr std::uint64_t kSlotBytes = 32;
inline constexpr std::uint8_t kDeletedMark = 0xE5;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrVolume = 0x08;
inline constexpr std::uint32_t kMaxLongNameParts = 20;
inline constexpr std::uint32_t kDirectoryStartBytes = 64;  // the "." and ".." slots

// The entries of one directory's bytes (a fixed root, or a directory's clusters in order), in slot
// order; "." and ".." entries and labels are included for callers to skip. The first zero slot
// ends the directory.
[[nodiscard]] std::vector<DirEntry> ParseDirectory(const std::uint8_t* bytes, std::uint64_t length);

// The display form of 11 short-name bytes: base "." extension, OEM code page, case byte bits 3
// (base) and 4 (extension) lowering ASCII letters; a first byte 0x05 stands for 0xE5.
[[nodiscard]] std::wstring ShortName(const std::uint8_t* name11, std::uint8_t caseFlags);
[[nodiscard]] bool IsValidShortName(const std::uint8_t* name11);
// A slot that may stand in a directory cluster: a well-formed long-name slot (deleted, or with a
// sequence number of 1 to 20), or a short slot without reserved attribute bits and with a valid name.
[[nodiscard]] bool IsPlausibleSlot(const std::uint8_t* slot);
[[nodiscard]] std::uint8_t ShortNameChecksum(const std::uint8_t* name11);

struct LongName {
    std::wstring name;
    bool terminated = false;  // a 0x0000 unit ended it
};
// `slots` point at long-name slots in part order 1 .. n.
[[nodiscard]] bool AssembleLongName(const std::vector<const std::uint8_t*>& slots, LongName& out);
// `slotsOnDisk` are deleted long-name slots in disk order (last part first); `shortSlot` the short
// slot they precede. On success gives the long name and the restored first byte of the short name.
[[nodiscard]] bool MatchDeletedLongName(const std::vector<const std::uint8_t*>& slotsOnDisk, std::uint8_t checksum,
                                        const std::uint8_t* shortSlot, std::wstring& name, std::uint8_t& firstByte);

// A DOS date and time (local time) as a FILETIME; 0 for a missing or invalid date. An invalid time
// counts as midnight; tenths of 200 and above are ignored.
[[nodiscard]] std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time, std::uint8_t tenths);

// The first 64 bytes of a cluster hold "." (naming `cluster` itself) and "..", as every
// subdirectory begins. `parent` becomes the ".." cluster, or 0 for the root or a value that names
// no data cluster.
[[nodiscard]] bool LooksLikeDirectoryStart(const std::uint8_t* bytes, std::uint64_t length, std::uint32_t cluster,
                                           const FatBootParams& params, std::uint32_t& parent);

// The characters after the last '.', ASCII letters lowered; empty without a '.' or when it ends
// the name.
[[nodiscard]] std::wstring LowerExtension(const std::wstring& name);

}  // namespace velmora::engine::fs::fat
