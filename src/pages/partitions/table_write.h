#pragma once
// The worker side of the partitions page's write road: planning a table from the rows, preparing
// it through the write gate, committing a confirmed write, logging it and opening the source
// afresh, and finding and preparing the undo of an earlier write. Each function keeps no state
// and touches nothing of the page; the page posts them and takes their results on the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/block_device.h"
#include "engine/io/disk/disk_info.h"
#include "engine/part/partition_table.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/write_plan.h"
#include "pages/write_road.h"

namespace velmora::pages::partitions {

// Codes 0 (a plan with items), 3 (no table kind), 9 (the planner refused) or 10 (nothing to write).
struct PlanResult {
    std::uint8_t code = 0;
    std::string key;
    std::optional<engine::safety::WritePlan> plan;
};

[[nodiscard]] PlanResult PlanTableWrite(const std::shared_ptr<engine::io::BlockDevice>& device, std::uint8_t kind,
                                        const std::vector<engine::part::PartitionEntry>& entries);
// Plans again from the rows and has the gate prepare the plan.
[[nodiscard]] PrepareResult PrepareTableWriteWork(const std::shared_ptr<engine::io::BlockDevice>& device,
                                                  std::uint8_t kind,
                                                  const std::vector<engine::part::PartitionEntry>& entries);

struct CommitOutcome {
    engine::Result result;             // the gate's
    engine::io::OpenResult reopened;   // the source opened afresh after the write
    bool undo = false;
    std::wstring logLine;  // the line written to the application log
    bool ran = true;       // false: the gate was never reached, nothing was written or reopened
};

// Opens the source a device was opened from again: a disk as ReopenDisk finds it, an image by path.
[[nodiscard]] engine::io::OpenResult ReopenSource(const engine::io::SourceInfo& info);
// What finding a disk again asks of the machine, one call per question, so that a test can script
// a machine whose disks come and go between the questions.
struct DiskReopenCalls {
    // The machine's disks as listed now; `error` receives the first failure met.
    std::function<std::vector<engine::io::DiskInfo>(engine::Result* error)> listDisks;
    // A disk of the listing, opened as listed (OpenListedDisk): that disk, or a refusal.
    std::function<engine::io::OpenResult(const engine::io::DiskInfo& disk)> openListed;
};
[[nodiscard]] DiskReopenCalls SystemDiskReopenCalls();
// ReopenSource of a disk: the disk of one listing of the machine's disks with the source's device
// path, opened as listed; not_found when none has it. A number is never opened on its own.
[[nodiscard]] engine::io::OpenResult ReopenDisk(const engine::io::SourceInfo& info, const DiskReopenCalls& calls);
// The disk a mounted volume lies on, found again in one listing of the machine's disks: the disk
// that `number` names in that listing, only when one of its volumes is the mounted one
// (`isTheVolume`; the number may name another disk by now), opened as listed, with that volume's
// piece on it. {not_found, 0} and no device when the disk of that number holds no such volume.
struct VolumeOnDisk {
    engine::io::OpenResult disk;
    engine::io::VolumeInfo volume;
};
[[nodiscard]] VolumeOnDisk OpenDiskOfVolume(std::uint32_t number,
                                            const std::function<bool(const engine::io::VolumeInfo&)>& isTheVolume,
                                            const DiskReopenCalls& calls);

// Why a source opened again is not shown as the written one (in Result::detail, beside not_found):
// another disk, or another image file, now answers where the written one was.
inline constexpr std::uint32_t kDetailOtherDiskInPlace = 0x20D60001;
inline constexpr std::uint32_t kDetailOtherFileInPlace = 0x20D60002;
// Whether `reopened`, a whole disk or image file opened afresh, is the source `written` (that
// source, or a partition of it) was read from. A disk by the identity its write's backup names it
// by (model, serial and size; a loop device also by its backing file); an image file by its path
// and data size, as a write changes the file's time that its identity also holds.
[[nodiscard]] bool IsWrittenSource(const engine::io::SourceInfo& written, const engine::io::SourceInfo& reopened);
// Whether `reopened` (a whole disk or image file opened afresh, or a partition of one) holds, where
// `write` went on the source `written`, what the commit left there: the bytes written after a
// commit that went through, the bytes from before after one that was rolled back, and in each
// sector either of them after one that stopped half-way; the fields a file system rewrites on its
// own once mounted again aside. Ok when it does, and after a commit that wrote nothing, which left
// nothing to find; {not_found, one of the details above} when it holds other bytes there or ends
// before them; the read's failure when they cannot be read. An identity alone does not tell a
// second disk of the same model and size without a serial, or another file of the same size at an
// image's path, from the written one.
[[nodiscard]] engine::Result CheckWrittenBytes(const engine::io::SourceInfo& written, engine::io::BlockDevice& reopened,
                                               const engine::safety::PreparedWrite& write,
                                               const engine::Result& commit);
// `reopened` when it is the written source (IsWrittenSource) and holds what the commit left where
// it wrote (CheckWrittenBytes); else no device and {not_found, one of the details above}, or the
// read-back's failure: what now sits at the written disk's place is not the result of the write.
[[nodiscard]] engine::io::OpenResult KeepOnlyWrittenSource(const engine::io::SourceInfo& written,
                                                           engine::io::OpenResult reopened,
                                                           const engine::safety::PreparedWrite& write,
                                                           const engine::Result& commit);
// The language key that says why the source could not be opened again.
[[nodiscard]] std::string ReopenFailureKey(const engine::Result& reopen);

using CommitFn = std::function<engine::Result(engine::io::BlockDevice&, const engine::safety::PreparedWrite&,
                                              const engine::safety::WriteConfirmation&)>;
using ReopenFn = std::function<engine::io::OpenResult(const engine::io::SourceInfo&)>;
// Commits (through `commit`, the gate's own when empty), clears the guard's busy flag as soon as
// the gate has returned, logs
// "partitions: commit <purpose> -> <result key>" and opens the source afresh (through `reopen`,
// ReopenSource when empty), keeping it only when it is the written source and holds what the
// commit left (KeepOnlyWrittenSource). Nothing after the gate throws: a reopening that throws is a
// source that could not be opened again.
[[nodiscard]] CommitOutcome CommitWork(engine::io::BlockDevice& device, const engine::safety::PreparedWrite& write,
                                       const engine::safety::WriteConfirmation& confirmation, bool undo,
                                       const CommitBusyScope& busy, const CommitFn& commit = {},
                                       const ReopenFn& reopen = {});

// The id up to and including its first "|" (an image's path part); the whole id without one.
[[nodiscard]] std::string TrimImageId(const std::string& id);
// Whether a listed backup was made of another device than the one described by `info` (sector-size
// view tags ignored; for an image only the path part of the ids counts).
[[nodiscard]] bool BackupDeviceDiffers(const engine::io::SourceInfo& info, const engine::safety::BackupInfo& backup);
// The backups of the device, newest first; nothing for a device without an id.
[[nodiscard]] std::vector<engine::safety::BackupInfo> BackupsForDevice(const engine::io::SourceInfo& info);
// Has the gate prepare writing the backup's sectors back: 0 prepared, 10 nothing to restore,
// 11 refused.
[[nodiscard]] PrepareResult PrepareUndoWork(engine::io::BlockDevice& device, const std::wstring& backupPath);

}  // namespace velmora::pages::partitions
