#pragma once
// A rebuild writes a new boot sector at the start of the device. It must never do so where the
// start holds something else that can be read: a partition table (the device is a whole disk) or
// the boot structure of another file system or container. These checks stand before every
// rebuild, forced or last-resort.
#include <cstdint>

#include "engine/repair/analyser.h"

namespace velmora::engine::repair {

// The family a rebuild would write.
enum class RebuildFamily : std::uint8_t { Ntfs, Fat };

// An MBR (the 55 AA signature on a sector that is no volume boot sector, with plausible slots) or
// a GPT header at sector 1 ("EFI PART", a sane header size and a matching header CRC-32).
[[nodiscard]] bool PartitionTableAtStart(Analyser& analyser);

// True when the start of the device belongs to something other than `family`: a partition table,
// a boot sector the NTFS, FAT or exFAT parser accepts, the extended boot sectors of an exFAT boot
// region, an ext superblock, or a hit of any detector.
[[nodiscard]] bool OtherVolumeAtStart(Analyser& analyser, RebuildFamily family);

}  // namespace velmora::engine::repair
