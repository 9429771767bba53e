#pragma once
// No repair is offered unless the repaired volume can be read: the trial mount opens the
// file-system reader on an overlay of the device with the candidate's plan laid over it and
// enumerates it, up to a few thousand entries.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/cancel_token.h"
#include "engine/io/block_device.h"
#include "engine/repair/analyser.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::repair {

inline constexpr std::uint8_t kTrialNtfs = 1;
inline constexpr std::uint8_t kTrialFat = 4;  // any of FAT12, FAT16, FAT32
inline constexpr std::uint8_t kTrialExfat = 5;
// Entries after which the enumeration of a trial stops: enough to show that the directory
// structure can be walked, without walking a large volume to its end.
inline constexpr std::uint64_t kTrialEntryLimit = 4096;

struct TrialResult {
    bool opened = false;      // the reader opened the overlay as the asked file system
    bool enumerated = false;  // the walk ran to its end or to the entry limit, not cancelled
    std::uint64_t entries = 0;
    bool usedBackupBoot = false;  // NTFS: opened only through a backup boot sector
    bool usedMftMirror = false;   // NTFS: $MFT's own record came from $MFTMirr

    [[nodiscard]] bool Passed() const { return opened && enumerated && !usedBackupBoot; }
};

// Never writes and never throws (an exception gives the all-false result).
[[nodiscard]] TrialResult TrialMount(io::BlockDevice& device, std::uint8_t kind, const safety::WritePlan& plan,
                                     const std::vector<ByteRange>& zeroed, const core::CancelToken* cancel);

// Proves a candidate and offers it: `plan` must mount, and so must `planAsIs` when it differs
// from `plan` (a user may choose either). `accept` judges a trial (default: Passed). True when
// the candidate was added.
using TrialCheck = std::function<bool(const TrialResult&)>;
bool OfferIfMounts(Analyser& analyser, RepairAction action, std::uint8_t kind, safety::WritePlan plan,
                   safety::WritePlan planAsIs, const std::vector<ByteRange>& zeroed, const TrialCheck& accept = {});

}  // namespace velmora::engine::repair
