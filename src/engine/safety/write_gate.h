#pragma once
// The one road of every disk write. A writer builds a WritePlan; Prepare checks it against the
// device, captures what its ranges hold, decides what a commit must lock, names the backup file
// and registers a digest of the result under a random plan id; Confirm, called when the user
// accepts, issues a one-time token; Commit refuses anything that is not exactly a registered,
// unchanged, confirmed plan for the same device, then writes and verifies the backup file,
// locks, writes, flushes, reads back, restores on failure and records each range in the audit.
// PrepareUndo turns a backup file into a plan that writes its sectors back, leaving out the
// ranges that already hold them; with none left it returns a write without items, which is never
// registered and so can never be committed.
//
// Prepare, PrepareUndo and Commit run on pool workers; Confirm on the UI thread. Commits are
// serialised for the whole process. None of these throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/block_device.h"
#include "engine/safety/backup_file.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::safety {

class GateIo;

// What an undo passes to the prepare step: the write it goes back on, and, for a device that its
// identity alone cannot tell from another, the test that the captured ranges still show that
// write (null when the identity is enough).
struct UndoSource {
    std::string basePurpose;
    std::uint64_t created = 0;
    const std::vector<BackupItem>& items;
    std::function<bool(const PreparedWrite&)> showsTheWrite;
};

class WriteGate {
public:
    [[nodiscard]] static std::optional<PreparedWrite> Prepare(io::BlockDevice& device, const WritePlan& plan,
                                                              Result& result);
    // An empty confirmation (plan id 0) when none can be issued.
    [[nodiscard]] static WriteConfirmation Confirm(std::uint64_t planId);
    [[nodiscard]] static Result Commit(io::BlockDevice& device, const PreparedWrite& write,
                                       const WriteConfirmation& confirmation);
    [[nodiscard]] static std::optional<PreparedWrite> PrepareUndo(io::BlockDevice& device, const std::wstring& backupPath,
                                                                  Result& result);

    // The same steps through a GateIo of the caller's (tests fail single steps through one).
    [[nodiscard]] static std::optional<PreparedWrite> Prepare(GateIo& gateIo, io::BlockDevice& device,
                                                              const WritePlan& plan, Result& result);
    [[nodiscard]] static Result Commit(GateIo& gateIo, io::BlockDevice& device, const PreparedWrite& write,
                                       const WriteConfirmation& confirmation);
    [[nodiscard]] static std::optional<PreparedWrite> PrepareUndo(GateIo& gateIo, io::BlockDevice& device,
                                                                  const std::wstring& backupPath, Result& result);

    // The prepare step itself; `undo` is null except for an undo.
    [[nodiscard]] static std::optional<PreparedWrite> DoPrepare(GateIo& gateIo, io::BlockDevice& device,
                                                                const WritePlan& plan, Result& result,
                                                                const UndoSource* undo);
    // The commit itself; a null confirmation is refused as not confirmed.
    [[nodiscard]] static Result DoCommit(GateIo& gateIo, io::BlockDevice& device, const PreparedWrite& write,
                                         std::uint64_t confirmedPlanId, const WriteConfirmation* confirmation);
};

}  // namespace velmora::engine::safety
