#pragma once
// The fifteen detectors in their fixed probe order, and the functions that run them over one
// buffer, sort the hits and take a second look at one hit through a device.
#include <cstdint>
#include <vector>

#include "engine/fs/detect/probe.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs {

// Probe order (and the last tie-break of the hit order): BitLocker, Linux RAID, LUKS, LVM2, swap,
// exFAT, NTFS, ReFS, FAT, ext, HFS+, APFS, XFS, Btrfs, F2FS. Built once; lives to process exit.
[[nodiscard]] const std::vector<IFsDetector*>& RegisteredDetectors();
// The largest BytesNeeded of all detectors (0x11000): one read per position serves them all.
[[nodiscard]] std::uint32_t MaxProbeBytes();

// Every detector's primary probe over one buffer; hits best first (priority, score, then
// registry order).
[[nodiscard]] std::vector<FsProbe> CollectProbes(const std::uint8_t* data, std::uint64_t length,
                                                 std::uint64_t position, std::uint32_t sectorSize);
// CollectProbes, with an exception anywhere inside (allocation) giving an empty list.
[[nodiscard]] std::vector<FsProbe> ProbeBuffer(const std::uint8_t* data, std::uint64_t length,
                                               std::uint64_t position, std::uint32_t sectorSize) noexcept;

// The second look at one hit through the detector that owns its kind. True when the volume's own
// metadata confirmed it; a doubtful hit loses a quarter of its score.
bool RefineProbe(io::BlockDevice& device, FsProbe& probe) noexcept;

// A read callback over `device` limited to the size it has now; reads with zero-filled sectors
// or any non-zero status count as failed.
[[nodiscard]] ProbeReadFn DeviceProbeReader(io::BlockDevice& device);

}  // namespace velmora::engine::fs
