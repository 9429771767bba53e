#pragma once
// The boot-sector repair engine as the repair page calls it, on a pool worker: Analyse reads the
// boot structures of one volume (NTFS, FAT12/16/32, exFAT; ext for advice only), judges primary
// and backup copies and offers only repairs that a trial mount of the repaired volume proved;
// Prepare turns the action the user picked into the WritePlan for the write gate, after checking
// that nothing the analysis rested on has changed. Nothing here writes to a disk.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/io/block_device.h"
#include "engine/repair/repair_analysis.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::repair {

// `kind`: the file-system kind the user chose (1 NTFS, 2-4 FAT12/16/32, 5 exFAT, 6-8 ext), or 0
// to detect it. `cancel` may be null. Failures and damage are reported inside the result; it
// never throws.
[[nodiscard]] RepairAnalysis Analyse(io::BlockDevice& device, std::uint8_t kind, const core::CancelToken* cancel);

// The plan of the chosen action, or nothing with `errorKey` set (engine.repair.err.*): changed
// when the analysis holds no state for this very device (another id, size or sector size) or the
// device no longer holds the bytes the analysis read, read when they cannot be read again,
// not_available when the analysis did not offer the action, internal on an exception.
// `setHiddenSectors`: the plan that records where the partition starts.
[[nodiscard]] std::optional<safety::WritePlan> Prepare(io::BlockDevice& device, const RepairAnalysis& analysis,
                                                       RepairAction action, bool setHiddenSectors,
                                                       std::string& errorKey);

// The field rows of an NTFS boot sector, primary beside backup; either may be empty.
[[nodiscard]] std::vector<FieldRow> NtfsBootFields(const std::vector<std::uint8_t>& primary,
                                                   const std::vector<std::uint8_t>& backup);

}  // namespace velmora::engine::repair
