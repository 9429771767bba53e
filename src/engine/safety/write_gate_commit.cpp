// The commit step of the write gate: refusal tests, execution with backup, locks, write, flush,
// read-back and rollback, and the audit of what happened.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "core/engine_log.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/audit.h"
#include "engine/safety/gate_io.h"
#include "engine/safety/item_reads.h"
#include "engine/safety/plan_registry.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/target_disks.h"
#include "engine/safety/write_gate.h"
#include "engine/safety/written_sources.h"
#include "platform/folders.h"
#include "platform/win32_errors.h"
#include "platform/write_target.h"

namespace velmora::engine::safety {
namespace {

namespace err = platform::win32err;
using io::SourceKind;

// Stages of one item, normally kNotWritten, kWriteFailed while the call runs, kWritten, then
// kVerified or kVerifyFailed. Anything but kNotWritten means the disk may have changed, which is
// what AnyWritten and the rollback go by.
enum WriteState : std::uint8_t { kNotWritten = 0, kWritten = 1, kWriteFailed = 2, kVerified = 3, kVerifyFailed = 4 };
// kRestored is provisional until the flush and the read-back have passed; until then
// RestorePreviousContent may still turn it into kRestoreFailed.
enum RestoreState : std::uint8_t { kNotRestored = 0, kRestored = 1, kRestoreFailed = 2 };

// A function-local static is created once, on first use, even when two threads arrive together.
// DoCommit holds this mutex from its first line to its last.
std::mutex& CommitMutex() {
    static std::mutex mutex;
    return mutex;
}

// The working state of one commit. The vectors of states, errors and spans run parallel to
// write.items, so an index means the same item in them all. The write and the configuration are
// held by reference and must outlive this object.
struct CommitState {
    const PreparedWrite& write;
    PlanRecord record;
    const SafetyConfig& config;
    std::vector<std::uint8_t> writeStates;
    std::vector<std::uint32_t> errors;
    std::vector<std::uint8_t> restoreStates;
    // Set only after the file has been read back and compared, so the audit does not name a backup
    // that was not proven.
    bool backupWritten = false;
    // Goes into the audit summary only; a failed refresh does not turn a good write into a
    // failure.
    std::uint32_t refreshError = 0;
    // The items' ranges on the root, and one staging buffer for reading them, made before the
    // first write: reading a range back or checking it unchanged never allocates once the disk
    // is being changed.
    std::vector<RootSpan> spans;
    std::vector<std::uint8_t> scratch;
};

// Item offsets count from the start of the device, which may itself begin inside the root. With a
// device offset of 1,048,576 and an item offset of 512 the write goes to 1,049,088.
std::uint64_t RootOffset(const CommitState& state, std::size_t item) {
    return state.record.deviceOffset + state.write.items[item].offset;
}

// {locked, 0} when a range holds other bytes than were captured; a failed read's result.
Result CheckUnchanged(GateIo& gateIo, CommitState& state, WriteTargetHandle& handle) {
    // A difference is kept apart from the read's own result, so that a failed read is reported as
    // such and not as a change.
    Result verdict = Result::Ok();
    const Result read = ReadSpans(gateIo, handle, state.spans, state.scratch,
                                  [&](std::size_t i, const std::uint8_t* bytes, const Result& result) {
                                      if (!result.ok()) return false;
                                      const auto& old = state.write.oldContents[i];
                                      if (std::equal(old.begin(), old.end(), bytes)) return true;
                                      verdict = Result{ErrorCode::locked, 0};
                                      return false;
                                  });
    return read.ok() ? verdict : read;
}

bool SameVolumeName(const std::wstring& a, const std::wstring& b) {
    return core::ToLowerInvariant(a) == core::ToLowerInvariant(b);
}

// The backup's header fields: items follow by reference, with the digests of each item's new
// bytes, whole and per sector, that an undo compares the range with to tell whether it changed
// since or holds what a write that stopped half-way left.
BackupRecord BackupHeader(const CommitState& state) {
    // Identity, sizes and root path come from the registered record, so the file describes the
    // device the plan was checked against.
    BackupRecord header;
    header.version = 3;
    header.rootKind = static_cast<std::uint8_t>(state.record.rootKind);
    header.sectorSize = state.record.sectorSize;
    header.deviceOffset = state.record.deviceOffset;
    header.deviceSize = state.record.deviceSize;
    header.sourceId = state.record.sourceId;
    header.rootPath = state.record.rootPath;
    header.created = platform::CurrentFileTime();
    header.purpose = state.write.purpose;
    header.basePurpose = state.record.basePurpose;
    return header;
}

// The backup file first, then proof that it reads back as written: a file that could not undo
// this write must not let the write happen.
Result WriteAndCheckBackup(GateIo& gateIo, CommitState& state) {
    const std::uint32_t sector = state.record.sectorSize;
    // Sized once, before the loop, because the items refer to these digests until SerialiseBackup
    // has run.
    std::vector<std::vector<Sha256Bytes>> sectorDigests(state.write.items.size());
    std::vector<BackupItemRef> items;
    items.reserve(state.write.items.size());
    for (std::size_t i = 0; i < state.write.items.size(); ++i) {
        BackupItemRef item;
        item.offset = state.write.items[i].offset;
        item.oldBytes = state.write.oldContents[i];
        const auto& bytes = state.write.items[i].bytes;
        item.digestPresent = Sha256(bytes.data(), bytes.size(), item.digest.data());
        // The zeros are only filler: digestPresent is what tells a later reader that there is no
        // digest.
        if (!item.digestPresent) item.digest.fill(0);
        // Without every sector's digest the file is written as version 2.
        if (sector >= kMinDigestSector && bytes.size() % sector == 0) {
            std::vector<Sha256Bytes>& digests = sectorDigests[i];
            // An item of 12,288 bytes with sectors of 4,096 gets three digests, over the bytes
            // from 0, 4,096 and 8,192.
            digests.resize(bytes.size() / sector);
            for (std::size_t k = 0; k < digests.size(); ++k) {
                if (!Sha256(bytes.data() + k * sector, sector, digests[k].data())) {
                    // A partial list would not line up with the sectors, so one failed digest
                    // drops the list of the whole item.
                    digests.clear();
                    break;
                }
            }
            item.sectorDigests = digests;
        }
        items.push_back(item);
    }
    const std::vector<std::uint8_t> bytes = SerialiseBackup(BackupHeader(state), items);
    if (const Result written = WriteBackupBytes(gateIo, state.write.backupPath, state.config.backupsFolder, bytes);
        !written.ok()) {
        return written;
    }
    // Compares the file with the bytes still in memory. A failure here ends the commit before a
    // volume is locked or the target is opened for writing.
    if (const Result held = CheckBackupFileHolds(state.write.backupPath, bytes); !held.ok()) return held;
    state.backupWritten = true;
    return Result::Ok();
}

Result LockTouchedVolumes(GateIo& gateIo, const CommitState& state, const std::vector<std::wstring>& volumes,
                          VolumeLocks& locks) {
    const bool volumeTarget = state.record.target.kind == SourceKind::Volume;
    for (const std::wstring& name : volumes) {
        // The target volume is left out because ExecuteSteps locks it through the write handle
        // itself; a lock held by another handle would shut that one out.
        if (volumeTarget && io::NormaliseVolumeKey(name) == state.record.target.volumeKey) continue;
        // The entry is added before the attempt, so the caller's list owns whatever the attempt
        // opened, and releases it together with the earlier locks when this one fails.
        const Result locked = gateIo.LockVolume(locks.Add(), name);
        if (!locked.ok()) return Result{ErrorCode::locked, locked.detail};
    }
    return Result::Ok();
}

// Goes over the items three times: write the old bytes, flush, then read them back. A failed item
// does not stop the others, since each range put back is worth having. True means that no item
// ended as kRestoreFailed.
bool RestorePreviousContent(GateIo& gateIo, CommitState& state, WriteTargetHandle& writeHandle,
                            WriteTargetHandle& readBack) {
    const std::size_t count = state.write.items.size();
    for (std::size_t i = 0; i < count; ++i) {
        // An item marked kWriteFailed is restored too, because part of its range may already hold
        // new bytes.
        if (state.writeStates[i] == kNotWritten) continue;
        const auto& old = state.write.oldContents[i];
        bool restored = false;
        try {
            restored = gateIo.Write(writeHandle, RootOffset(state, i), old.data(), old.size()).ok();
        } catch (...) {
        }
        state.restoreStates[i] = restored ? kRestored : kRestoreFailed;
    }
    bool flushed = false;
    try {
        flushed = writeHandle.IsOpen() && gateIo.Flush(writeHandle) == err::kSuccess;
    } catch (...) {
    }
    // Without a flush nothing shows that the old bytes reached the disk, so the writes that seemed
    // to succeed count as failed.
    if (!flushed) {
        for (std::uint8_t& restore : state.restoreStates) {
            if (restore == kRestored) restore = kRestoreFailed;
        }
    }
    try {
        (void)ReadSpans(gateIo, readBack, state.spans, state.scratch,
                        [&](std::size_t i, const std::uint8_t* bytes, const Result&) {
                            const auto& old = state.write.oldContents[i];
                            // The spans cover untouched items as well; the state test leaves those
                            // alone. Null bytes stand for a range that could not be read.
                            if (state.restoreStates[i] == kRestored &&
                                (bytes == nullptr || !std::equal(old.begin(), old.end(), bytes))) {
                                state.restoreStates[i] = kRestoreFailed;
                            }
                            return true;
                        });
    } catch (...) {
        // If reading back throws, the items still marked as restored are unproven and must not be
        // reported as good.
        for (std::uint8_t& restore : state.restoreStates) {
            if (restore == kRestored) restore = kRestoreFailed;
        }
    }
    // Items that were never touched stay kNotRestored and do not count against the result.
    return std::none_of(state.restoreStates.begin(), state.restoreStates.end(),
                        [](std::uint8_t s) { return s == kRestoreFailed; });
}

// Steps 10 to 12: write every item, flush, read every item back.
Result WriteFlushVerify(GateIo& gateIo, CommitState& state, WriteTargetHandle& writeHandle,
                        WriteTargetHandle& readBack) {
    // The first failed write ends the loop without a flush or a read-back. If the second of three
    // items fails, the states are kWritten, kWriteFailed and kNotWritten, and the rollback
    // rewrites the first two.
    const std::size_t count = state.write.items.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& bytes = state.write.items[i].bytes;
        // Marked before the call: an exception inside it may leave the range partly written.
        state.writeStates[i] = kWriteFailed;
        const Result written = gateIo.Write(writeHandle, RootOffset(state, i), bytes.data(), bytes.size());
        if (!written.ok()) {
            state.errors[i] = written.detail;
            return written;
        }
        state.writeStates[i] = kWritten;
    }
    // After a failed flush the items stay kWritten, which the audit words as written but not
    // verified.
    if (const std::uint32_t error = gateIo.Flush(writeHandle); error != err::kSuccess) {
        return SafetyError(error, ErrorCode::write_error);
    }
    Result result = Result::Ok();
    (void)ReadSpans(gateIo, readBack, state.spans, state.scratch,
                    [&](std::size_t i, const std::uint8_t* bytes, const Result& read) {
                        const auto& wanted = state.write.items[i].bytes;
                        if (bytes != nullptr && std::equal(wanted.begin(), wanted.end(), bytes)) {
                            state.writeStates[i] = kVerified;
                        } else {
                            state.writeStates[i] = kVerifyFailed;
                            // Error 0 means the range was readable but held other bytes; otherwise
                            // the error of the read is kept.
                            state.errors[i] = read.ok() ? 0 : read.detail;
                            // The first failure decides the result, but reading goes on so that
                            // the audit has a state for the later items as well.
                            if (result.ok()) result = Result{ErrorCode::verify_failed, state.errors[i]};
                        }
                        return true;
                    });
    return result;
}

bool AnyWritten(const CommitState& state) {
    return std::any_of(state.writeStates.begin(), state.writeStates.end(), [](std::uint8_t s) { return s != kNotWritten; });
}

// Tests come first, then the backup, the locks, the second comparison and the write. Up to the
// first write a failure may simply return; afterwards control must reach the rollback, the refresh
// and the release at the end.
Result ExecuteSteps(GateIo& gateIo, CommitState& state) {
    const WriteTargetInfo& target = state.record.target;
    WriteTargetHandle readHandle;
    WriteTargetHandle writeHandle;
    // Released explicitly on the normal path and by the destructor on an early return.
    VolumeLocks locks;

    // Opened for reading only, so a plan that no longer fits is turned down before anything is
    // opened for writing.
    if (Result r = gateIo.Open(readHandle, target, false); !r.ok()) return r;
    if (Result r = gateIo.Confirm(readHandle, target); !r.ok()) return r;
    // This first comparison spares a stale plan the backup and the locks. It proves nothing about
    // later changes, which is why it is repeated once the locks are held.
    if (Result r = CheckUnchanged(gateIo, state, readHandle); !r.ok()) return r;

    // Starts from the volumes chosen at Prepare and grows by those found now, since the volumes on
    // the disk may have changed in between.
    std::vector<std::wstring> volumes = state.write.volumes;
    if (target.kind == SourceKind::Disk) {
        const std::uint32_t disk = gateIo.DiskNumberOf(target);
        if (disk == io::kNoDiskNumber) return Result{ErrorCode::device_removed, 0};
        std::vector<ByteRange> ranges;
        for (std::size_t i = 0; i < state.write.items.size(); ++i) {
            // VolumesToLock expects absolute positions on the disk, so the device's own offset has
            // to be included.
            ranges.push_back({RootOffset(state, i), state.write.items[i].bytes.size()});
        }
        VolumesTouched touched = VolumesTouchedByWrite(gateIo, disk, ranges);
        if (!touched.result.ok()) return touched.result;
        // Part of the write lies outside the volumes' extents. On a system disk that is refused,
        // whether Prepare marked the disk or the present listing does.
        if (touched.outside) {
            const std::vector<std::uint32_t> system = gateIo.SystemDisks();
            if (state.write.systemDisk || std::find(system.begin(), system.end(), disk) != system.end()) {
                return Result{ErrorCode::locked, kDetailSystemDiskTable};
            }
        }
        for (const std::wstring& name : touched.names) {
            const bool known = std::any_of(volumes.begin(), volumes.end(),
                                           [&](const std::wstring& v) { return SameVolumeName(v, name); });
            // Added only if no listed name matches without regard to case, because locking one
            // volume twice would meet the commit's own first lock.
            if (!known) volumes.push_back(name);
        }
    }

    // Done before the locks and before the write handle exists, so a backup that fails leaves the
    // target untouched.
    if (Result r = WriteAndCheckBackup(gateIo, state); !r.ok()) return r;
    // Another open handle on the volume could keep LockAndDismount from getting its lock.
    if (target.kind == SourceKind::Volume) readHandle.Close();
    if (Result r = LockTouchedVolumes(gateIo, state, volumes, locks); !r.ok()) return r;

    if (Result r = gateIo.Open(writeHandle, target, true); !r.ok()) return r;
    // Opening again could reach a different device than the read handle did, so the new handle is
    // confirmed on its own.
    if (Result r = gateIo.Confirm(writeHandle, target); !r.ok()) return r;
    if (target.kind == SourceKind::Volume) {
        if (Result r = gateIo.LockAndDismount(writeHandle); !r.ok()) return r;
        writeHandle.locked = true;
    }
    // A locked volume can be read only through the handle that holds the lock; a disk is read back
    // through its separate read handle.
    WriteTargetHandle& readBack = target.kind == SourceKind::Volume ? writeHandle : readHandle;
    // Repeated under the locks, when other programs can no longer change the locked volumes. The
    // backup holds the captured bytes, so a range that changed since would be restored wrongly.
    if (Result r = CheckUnchanged(gateIo, state, readBack); !r.ok()) return r;

    // From the first write on, nothing may end the commit without the rollback and the audit.
    Result result;
    try {
        result = WriteFlushVerify(gateIo, state, writeHandle, readBack);
    } catch (...) {
        result = Result{ErrorCode::internal, 0};
    }
    // A failure before the first write call needs no rollback and keeps its own detail.
    if (!result.ok() && AnyWritten(state)) {
        bool restored = false;
        try {
            restored = RestorePreviousContent(gateIo, state, writeHandle, readBack);
        } catch (...) {
        }
        // The error code stays that of the failed step, while the detail now tells whether the old
        // content is back. The error number of a failed item remains in state.errors for its audit
        // line.
        result.detail = restored ? kDetailCommitRestored : kDetailCommitPartial;
    }
    if (target.kind == SourceKind::Disk && AnyWritten(state)) {
        // The volume locks have nothing more to guard once the write and any rollback are done.
        if (platform::TargetHandle::RefreshNeedsPartitionsReleased()) locks.Release();
        try {
            // Runs after a rollback as well as after a successful write. A failure is only noted,
            // because the bytes on the disk are already settled.
            state.refreshError = writeHandle.IsOpen() ? gateIo.Refresh(writeHandle) : 1;
        } catch (...) {
            state.refreshError = err::kGenFailure;
        }
    }
    // The write handle goes first, so the volumes still locked are not given back while the disk
    // is open for writing.
    writeHandle.Close();
    locks.Release();
    readHandle.Close();
    return result;
}

std::wstring Number(std::uint64_t value) { return std::to_wstring(value); }

std::wstring Quoted(std::wstring_view text) { return L"\"" + EscapeAuditField(text) + L"\""; }

// Joins the write state and the restore state. An item that read back differently and was put back
// reads "written, verification failed (error 0); previous content restored and verified".
std::wstring Outcome(const CommitState& state, std::size_t i) {
    std::wstring text;
    switch (state.writeStates[i]) {
        case kNotWritten: text = L"not written"; break;
        case kWritten: text = L"written, not verified"; break;
        case kWriteFailed: text = L"write failed, may be partly written (error " + Number(state.errors[i]) + L")"; break;
        case kVerified: text = L"written and verified"; break;
        default: text = L"written, verification failed (error " + Number(state.errors[i]) + L")"; break;
    }
    if (state.restoreStates[i] == kRestored) text += L"; previous content restored and verified";
    if (state.restoreStates[i] == kRestoreFailed) text += L"; restoring the previous content failed";
    return text;
}

void Emit(const SafetyConfig& config, const std::wstring& line) {
    // An empty sink means that no audit is wanted, and calling it would throw.
    if (!config.auditSink) return;
    try {
        config.auditSink(line);
    } catch (...) {
        // The audit never changes what happened to the disk.
    }
}

// Hands back the result it was given, even when building the text fails, so that Execute can end
// with it. Emits one line for each item and then a summary.
Result Audit(const CommitState& state, const Result& result) {
    try {
        const std::size_t count = state.write.items.size();
        const std::wstring root = Quoted(state.record.rootPath);
        const std::wstring source = Quoted(platform::Utf8ToWide(state.record.sourceId));
        const std::wstring backup = state.backupWritten ? Quoted(state.write.backupPath) : L"\"none\"";
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t length = state.write.items[i].bytes.size();
            // Adds up the planned lengths, including items that were never written.
            total += length;
            Emit(state.config, L"disk write " + Number(i + 1) + L"/" + Number(count) + L": target=" + root +
                                   L" source=" + source + L" offset=" + Number(RootOffset(state, i)) +
                                   L" (device offset " + Number(state.write.items[i].offset) + L") length=" +
                                   Number(length) + L" backup=" + backup + L" result=" + Outcome(state, i));
        }
        std::wstring summary = L"disk write summary: purpose=" + EscapeAuditField(platform::Utf8ToWide(state.write.purpose)) +
                               L" target=" + root + L" items=" + Number(count) + L" bytes=" + Number(total) +
                               L" result=" + (result.ok() ? std::wstring(L"ok") : platform::Utf8ToWide(ErrorKey(result.code)));
        // The number may also be one of the gate's own details, such as kDetailCommitRestored, and
        // not only a system error.
        if (result.detail != 0) summary += L" win32=" + Number(result.detail);
        if (state.refreshError != 0) summary += L" refresh-error=" + Number(state.refreshError);
        if (state.backupWritten) {
            summary += L" backup=" + Quoted(state.write.backupPath);
            if (!result.ok()) {
                // This detail is set only when the rollback proved all touched items, so it allows
                // the statement that the source is unchanged.
                if (result.detail == kDetailCommitRestored) {
                    summary += L"; every written item was restored, the source is unchanged; backup kept";
                } else if (AnyWritten(state)) {
                    summary += L"; backup kept, use it to undo";
                } else {
                    summary += L"; nothing written, backup kept";
                }
            }
        } else {
            // ExecuteSteps returns before its first write when the backup fails, so a missing
            // backup also means an untouched target.
            summary += L"; no backup written, nothing written";
        }
        Emit(state.config, summary);
    } catch (...) {
    }
    return result;
}

// The audit also runs when ExecuteSteps stopped before writing; refusals made earlier in DoCommit
// go through ReportCommitRefusal instead.
Result Execute(GateIo& gateIo, CommitState& state) {
    const Result result = ExecuteSteps(gateIo, state);
    return Audit(state, result);
}

Result Refuse(std::string_view reason, ErrorCode code) {
    ReportCommitRefusal(reason);
    return Result{code, 0};
}

}  // namespace

Result WriteGate::Commit(io::BlockDevice& device, const PreparedWrite& write, const WriteConfirmation& confirmation) {
    return Commit(SystemGateIo(), device, write, confirmation);
}

// Turns an exception into an internal error, as callers are promised that nothing is thrown.
// Failures during the write itself are caught further down, where the rollback can still run.
Result WriteGate::Commit(GateIo& gateIo, io::BlockDevice& device, const PreparedWrite& write,
                         const WriteConfirmation& confirmation) {
    try {
        return DoCommit(gateIo, device, write, confirmation.planId, &confirmation);
    } catch (...) {
        EngineLog(EngineLogLevel::Error, L"WriteGate commit aborted by an internal error.");
        return Result{ErrorCode::internal, 0};
    }
}

// Turns down a commit in stages: the arguments alone, the registered plan, then the backups
// folder. The state and its buffers are set up last, just before Execute.
Result WriteGate::DoCommit(GateIo& gateIo, io::BlockDevice& device, const PreparedWrite& write,
                           std::uint64_t confirmedPlanId, const WriteConfirmation* confirmation) {
    // Taken before anything is looked at, so a second commit sees the registry and the disks as
    // the first one left them.
    std::lock_guard commitLock(CommitMutex());
    // One listing of the disks for the whole commit, so that its questions agree on numbers.
    const io::SysfsSnapshot snapshot;
    const io::SourceInfo& info = device.Info();
    if (!HasWritableRoot(info)) return Refuse("the device has no writable root (memory device)", ErrorCode::unsupported);
    // Plan id 0 is what Confirm returns when it could issue nothing, so it must not match a write
    // that also carries 0.
    if (confirmedPlanId == 0 || confirmedPlanId != write.planId) {
        return Refuse("the confirmed plan id does not match", ErrorCode::internal);
    }
    // The later steps use one index for both lists, so a missing old content would be read past
    // the end.
    if (write.oldContents.size() != write.items.size()) {
        return Refuse("the prepared write is inconsistent", ErrorCode::internal);
    }
    Sha256Bytes digest{};
    // Computed from the write as it is handed in now, for comparison with the digest registered at
    // Prepare.
    if (!DigestPreparedWrite(write, digest)) return Result{ErrorCode::internal, 0};
    const SourceRoot root = RootOf(info);
    const std::uint64_t size = device.Size();
    const std::uint32_t sectorSize = device.SectorSize();

    std::string refusal;
    ErrorCode refusalCode = ErrorCode::internal;
    // The callback returns the reason for a refusal, and an empty text accepts the plan. It sets
    // refusalCode only where the code differs from the internal default.
    const std::optional<PlanRecord> record = PlanRegistry::TakeForCommit(
        write.planId,
        [&](const PlanRecord* found) -> std::string {
            if (found == nullptr) return "the plan was not issued by Prepare (or has expired)";
            // A plan serves for one commit, so writing the same bytes again needs a new Prepare
            // and a new confirmation.
            if (found->committed) return "the plan was already committed";
            if (!found->writable) {
                refusalCode = ErrorCode::unsupported;
                return "the plan targets a device without a writable root";
            }
            // Source id, size, sector size, root kind, root path and offset must all agree: the
            // same offsets on another device would overwrite unrelated data.
            if (found->sourceId != info.id || found->deviceSize != size || found->sectorSize != sectorSize ||
                found->rootKind != root.kind || found->rootPath != root.path ||
                found->deviceOffset != info.absoluteOffset) {
                return "the device is not the one the plan was prepared for";
            }
            // Catches a change to the write since Prepare, so what is written is what was checked
            // and shown for confirmation.
            if (found->digest != digest) return "the prepared write was modified after Prepare";
            // Without a confirmation there is nothing that shows the user agreed.
            if (confirmation == nullptr || !found->confirmed || found->token != confirmation->token) {
                return "the write was not confirmed in the confirm dialog";
            }
            return {};
        },
        refusal);
    if (!record) return Refuse(refusal, refusalCode);

    // One copy serves the whole commit, so a change of settings meanwhile cannot move the folder.
    // The state refers to it until Execute returns.
    const SafetyConfig config = GetSafetyConfig();
    // The backup path was chosen at Prepare, so it must still lie in the folder configured now.
    if (config.backupsFolder.empty() || !IsInBackupsFolder(write.backupPath, config.backupsFolder)) {
        return Refuse("the backups folder changed since Prepare", ErrorCode::internal);
    }
    if (!core::CreateProtectedDirectory(config.backupsFolder)) {
        ReportCommitRefusal("the backups folder is not available");
        return Result{ErrorCode::internal,
                      core::IsInsideProtectedRoot(config.backupsFolder) ? kDetailUntrustedBackup : err::kAccessDenied};
    }

    // The values follow the order of the members, so a member added to CommitState needs its place
    // here too.
    CommitState state{write, *record, config, {}, {}, {}, false, 0, {}, {}};
    const std::size_t count = write.items.size();
    state.writeStates.assign(count, kNotWritten);
    state.errors.assign(count, 0);
    state.restoreStates.assign(count, kNotRestored);
    for (const WriteItem& item : write.items) {
        // The same sum as RootOffset, so reading back covers exactly the ranges that are written.
        state.spans.push_back(RootSpan{record->deviceOffset + item.offset, item.bytes.size()});
    }
    state.scratch.assign(static_cast<std::size_t>(StagingBytes(state.spans)), 0);
    const Result result = Execute(gateIo, state);
    // Whatever was read from this source before now may be from before the write, even where the
    // write was rolled back: a reader may have read while it stood.
    if (AnyWritten(state)) NoteSourceWritten(info);
    return result;
}

}  // namespace velmora::engine::safety
