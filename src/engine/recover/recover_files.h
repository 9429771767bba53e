#pragma once
// Copies entries the user selected in a file index to a target folder that must lie on another
// disk than the source: each file's data is read through its entry's opener, written under a
// safe unique name into the recreated folder tree (or a category folder for carved files, or the
// target itself), optionally given its dates, and its outcome recorded. The only part of the
// program that writes recovered data; nothing is ever written outside the target folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "core/progress.h"
#include "engine/index/file_index.h"
#include "engine/io/source_info.h"
#include "engine/safety/target_check.h"

namespace velmora::engine::recover {

struct RecoverOptions {
    std::wstring targetFolder;  // as the user gave it
    bool keepFolderStructure = true;
    bool keepFileDates = true;
    bool skipEmptyFiles = false;
};

enum class RecoverStatus : std::uint8_t {
    Recovered = 0,          // written completely, every byte read
    RecoveredWithGaps = 1,  // written completely, some bytes could not be read and are zeros
    Skipped = 2,            // empty and skipEmptyFiles set
    Failed = 3,             // not written; a partly written file is deleted
    Cancelled = 4,          // stopped by the cancel flag; the partial file is deleted
    // Written as far as its data was found, but the file is not whole: the reader judged it so
    // (data missing, held to what is stored, or partly overwritten), its source served zeros
    // where the data could not be found (counted among the zero-filled sectors), or less was
    // served than the index lists. Its unreadable sectors, if any, are counted as for the others.
    RecoveredPartial = 5,
    // Written as stored, but it may be longer: its size reaches past its last stored data, and a
    // file ending in zeros the disk does not keep cannot be told from a damaged size.
    RecoveredMayBeShort = 6,
};

// Written, whole or not: the statuses counted as recovered.
[[nodiscard]] constexpr bool IsRecovered(RecoverStatus status) {
    return status == RecoverStatus::Recovered || status == RecoverStatus::RecoveredWithGaps ||
           status == RecoverStatus::RecoveredPartial || status == RecoverStatus::RecoveredMayBeShort;
}

struct RecoverItem {
    std::uint32_t entry = index::kNoEntry;
    std::wstring outputPath;  // only when written completely
    std::uint64_t bytes = 0;  // the source's size, only when written completely
    std::uint32_t zeroFilled = 0;  // sectors that could not be read and were written as zeros
    RecoverStatus status = RecoverStatus::Failed;
    Result result;
};

struct RecoverReport {
    std::uint32_t recovered = 0;  // every status IsRecovered counts
    std::uint32_t failed = 0;
    std::uint32_t skipped = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t zeroFilled = 0;
    Result result;  // the run as a whole: ok even when single items failed
    std::vector<RecoverItem> items;  // missing entries first, then every file handled, in order
};

using TargetCheckFn = std::function<safety::TargetCheckResult(const io::SourceInfo& source, const std::wstring& folder)>;
using FreeSpaceFn = std::function<bool(const std::wstring& folder, std::uint64_t& bytes)>;

// What carving knows of a carved format: its category (0 image ... 10 disk image) and the name
// of its module. The files page passes the format registry's answer; without it carved files
// are sorted by their category hint into an "unknown" format folder.
struct CarvedFormat {
    std::uint8_t category = 8;
    std::string name;  // UTF-8
};
using CarvedFormatFn = std::function<std::optional<CarvedFormat>(std::uint16_t formatId)>;

// Runs on one worker thread; the index may still grow meanwhile. `cancel` (may be null) is polled
// between folders and files and before every 4 MiB block. `progress` gets the bytes written so
// far in bytesDone, the total they count towards in bytesTotal and their fraction of it (-1 when
// that is 0), and the files written in itemsDone: once before the first file, at most every
// 50 ms within a file and once after each file. Where `freeSpace` tells that the target lacks
// room for every file, each file larger than all its free space gets an out_of_space outcome of
// its own and is not made, nor counted in the progress; when the others fit they are written,
// else the run is refused (out_of_space) before anything is.
[[nodiscard]] RecoverReport RecoverFiles(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                                         const io::SourceInfo& source, const RecoverOptions& options,
                                         const core::CancelToken* cancel, const core::ProgressCallback& progress,
                                         const TargetCheckFn& checkTarget, const FreeSpaceFn& freeSpace,
                                         const CarvedFormatFn& carvedFormats = {});

// How a target with `freeBytes` free meets the files of a selection, judged as RecoverFiles
// judges it, so that whoever asks for the target can tell beforehand what a run will do. While
// every file fits by the sizes the index holds, those count; else the sizes the sources deliver
// (a damaged volume's size may claim far more than the data holds), each source opened once.
// `cancel` (may be null) is read every 1,000 files; a plan cut short by it is incomplete.
struct SpacePlan {
    std::uint64_t files = 0;         // the files the selection stands for
    std::uint64_t leftOutFiles = 0;  // each larger than all the free space: out_of_space, not made
    std::uint64_t leftOutBytes = 0;  // their sizes, saturating
    std::uint64_t bytes = 0;         // what the other files take, saturating
    // Of the other files, those that give no byte: they open empty, or do not open at all.
    std::uint64_t emptyFiles = 0;
    std::uint64_t unopenedFiles = 0;
    bool refused = false;            // the others do not fit together: the run writes nothing
};
[[nodiscard]] SpacePlan PlanSpace(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                                  std::uint64_t freeBytes, const core::CancelToken* cancel);

// The files and folders a selection stands for, depth first (a folder before its contents,
// siblings in name order), each index once; indices not in the index go to `missing`. Carved
// files are found only when selected themselves. `cancel` is read every 1,000 steps.
void ExpandSelection(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                     std::vector<std::uint32_t>& files, std::vector<std::uint32_t>& folders,
                     std::vector<std::uint32_t>& missing, const core::CancelToken* cancel);

// The fixed folder name of a carved category ("Images", "Documents", ...; "Other" above 10).
[[nodiscard]] const wchar_t* CategoryFolderText(std::uint8_t category);

}  // namespace velmora::engine::recover
