#pragma once
// One NTFS boot-sector copy as judged by the repair analysis, and the checks of the first MFT
// records it rests on ($MFT, $MFTMirr, $LogFile, $Volume and, for a rebuild, $Boot, $Bitmap and
// the root folder).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/repair/analyser.h"

namespace velmora::engine::repair {

struct MftRecordCheck {
    bool ok = false;  // in use, a base record, the expected number (when stored) and name
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> fixed;  // with the update-sequence fixups applied
    std::uint64_t firstLcn = 0;       // first run of the unnamed data attribute
    std::uint64_t firstLength = 0;
    bool hasRun = false;  // a first run was decoded and is not sparse
    std::uint64_t dataSize = 0;
};

struct NtfsBootCopy {
    std::uint64_t offset = 0;
    bool readOk = false;
    std::vector<std::uint8_t> bytes;
    bool parsed = false;
    fs::ntfs::NtfsBootParams params;
    bool mftFound = false;  // the copy is sound
    std::string reason;
};

inline constexpr std::uint32_t kMinMftRecordSize = 512;
inline constexpr std::uint32_t kMaxMftRecordSize = 65536;

// Bytes 3-10 "NTFS    " on a sector of at least 512 bytes.
[[nodiscard]] bool HasNtfsOemId(const std::vector<std::uint8_t>& sector);
// The check of a record already read (`raw`, any length; a torn record is not ok).
[[nodiscard]] MftRecordCheck CheckMftRecord(std::vector<std::uint8_t> raw, std::uint32_t number,
                                            std::wstring_view name, bool noDirectory);
// Reads and checks one record; sizes outside 512..65,536 give an empty, not-ok result.
[[nodiscard]] MftRecordCheck ReadMftRecord(Analyser& analyser, std::uint64_t offset, std::uint32_t recordSize,
                                           std::uint32_t number, std::wstring_view name, bool noDirectory);
// The value of the first resident attribute of `type` in a fixed-up record; false when none.
bool FindResidentAttribute(const std::vector<std::uint8_t>& record, std::uint32_t type, const std::uint8_t*& value,
                           std::uint32_t& length);
// Reads and judges the boot sector copy at `offset`.
[[nodiscard]] NtfsBootCopy ReadNtfsBootCopy(Analyser& analyser, std::uint64_t offset);

}  // namespace velmora::engine::repair
