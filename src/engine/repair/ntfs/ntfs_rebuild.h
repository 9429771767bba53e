#pragma once
// When neither NTFS boot sector is sound, a new one is computed from the MFT itself: the records
// "$MFT" and "$MFTMirr" are searched for, and where they lie gives the cluster size and the
// positions of the MFT and MFTMirr.
#include <cstdint>
#include <vector>

#include "engine/repair/analyser.h"
#include "engine/repair/ntfs/ntfs_records.h"

namespace velmora::engine::repair {

struct NtfsGuess {
    std::uint32_t clusterSize = 0;
    std::uint32_t recordSize = 0;  // 0 while nothing was found
    std::uint64_t mftLcn = 0;
    std::uint64_t mirrLcn = 0;
    bool consistent = false;  // record 0 found at both places, both naming the same MFT start
};

// The signed record-size byte of an NTFS boot sector: clusters when at least one (at most 127),
// else -n for 2^n bytes.
[[nodiscard]] std::int8_t EncodeNtfsRecordSize(std::uint32_t size, std::uint32_t clusterSize);

// Probes the place where "FILE" was seen; true when a consistent pair was found there.
bool ProbeMftAt(Analyser& analyser, std::uint64_t offset, NtfsGuess& guess, std::vector<std::uint64_t>& sources);
// Scans the first `limit` bytes, then the middle of the volume for each cluster size.
bool SearchMft(Analyser& analyser, std::uint64_t limit, NtfsGuess& guess, std::vector<std::uint64_t>& sources);

// Offers the candidate `rebuild` (with its notes) when a new boot sector can be computed and the
// volume mounts with it; nothing otherwise.
void RebuildNtfsBoot(Analyser& analyser, const NtfsBootCopy& primary, const NtfsBootCopy& backup, std::uint64_t limit);

}  // namespace velmora::engine::repair
