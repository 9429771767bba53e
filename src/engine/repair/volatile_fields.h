#pragma once
// The fields of a boot region or of the first MFT records that a file system rewrites on its own
// while its volume is mounted: exFAT's VolumeFlags and PercentInUse (left out of its boot checksum
// for that reason), FAT32's FSInfo free-cluster count and next-free hint (hints that any driver
// updates as it goes), a FAT boot sector's state byte (its dirty bit, set by a mount and cleared
// by a clean unmount), and an NTFS FILE record's update sequence number with its copies at the end
// of each 512-byte stride and its log sequence number (moved by every write of the record, whatever
// it holds). Two copies of a region that differ only there hold the same volume, and so does a
// region read back after a write that a mount touched since: the analysis compares copies so, and
// the pages compare what they wrote with what they read back so.
#include <cstddef>
#include <cstdint>

namespace velmora::engine::repair {

// In an exFAT boot sector, main or backup: VolumeFlags at 106 (two bytes), PercentInUse at 112.
[[nodiscard]] constexpr bool ExfatBootVolatile(std::size_t at) { return at == 106 || at == 107 || at == 112; }
// In an FSInfo sector: the free-cluster count at 488 and the next-free hint at 492.
inline constexpr std::size_t kFsInfoCounts = 488;
inline constexpr std::size_t kFsInfoCountsLength = 8;
// In a FAT boot sector: the state byte of the FAT12/16 extended parameter block at 37 and of the
// FAT32 one at 65. The drivers keep their flags there (bit 0 dirty; Windows' also sets bit 1 to ask
// the checker for a surface scan): the byte is theirs, whole.
inline constexpr std::size_t kFat16StateByte = 37;
inline constexpr std::size_t kFat32StateByte = 65;

// Whether `now` holds what `written` held, `length` bytes each from the start of a sector, apart
// from the fields above: where `written` shows an NTFS FILE record starting on a 512-byte stride
// from the start (its update sequence sound and applied, its allocated size that of its strides,
// all of it inside `length`), `now` must hold a sound record too, the same once both are fixed up,
// apart from the update sequence number and the log sequence number; in each other 512 bytes that
// `written` shows to be an exFAT boot sector ("EXFAT   " at 3, 55 AA at 510), an FSInfo sector
// (its three signatures) or a FAT boot sector (one the FAT parser accepts), the fields of its kind
// may differ; everything else must match byte for byte.
[[nodiscard]] bool SameApartFromVolatileFields(const std::uint8_t* written, const std::uint8_t* now,
                                               std::size_t length);

// The length of the NTFS FILE record that `bytes` starts with, as the comparison above takes it:
// 0 when `bytes` starts none, or one that does not end inside `length`.
[[nodiscard]] std::size_t NtfsRecordLengthAt(const std::uint8_t* bytes, std::size_t length);

}  // namespace velmora::engine::repair
