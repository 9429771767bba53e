// The prepare and confirm steps of the write gate.
#include <algorithm>
#include <cstdio>
#include <new>

#include "core/path.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/gate_io.h"
#include "engine/safety/item_reads.h"
#include "engine/safety/plan_registry.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/target_disks.h"
#include "engine/safety/write_gate.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
namespace {

namespace err = platform::win32err;
using io::SourceKind;

// DoPrepare refuses ids longer than this as unsupported, before it opens any target; an id of
// exactly 4096 bytes still passes.
constexpr std::size_t kMaxSourceId = 4096;
// Measured on the UTF-8 form of the root path, so the number of wide characters that fit depends
// on the text.
constexpr std::size_t kMaxRootPathUtf8 = 98304;

// The error code is internal in both cases, so only the detail tells a folder inside a protected
// root from one that could not be created elsewhere.
Result FolderFailure(const std::wstring& folder) {
    return Result{ErrorCode::internal, core::IsInsideProtectedRoot(folder) ? kDetailUntrustedBackup : err::kAccessDenied};
}

// Exclusive end of a range, held at UINT64_MAX where the sum would wrap. With offset UINT64_MAX -
// 10 and length 20 a plain sum gives 9, and the range would seem to end before it starts.
std::uint64_t PrepareEndOf(std::uint64_t offset, std::uint64_t length) {
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// Both ranges are half open, so touching is not overlapping: bytes 0 to 4095 against an extent
// starting at 4096 gives false. Disk numbers are not compared here; callers must match them first,
// as equal offsets on two disks are different sectors.
bool Overlaps(const ByteRange& range, const io::DiskExtent& extent) {
    return range.offset < PrepareEndOf(extent.offset, extent.length) && extent.offset < PrepareEndOf(range.offset, range.length);
}

// "Velmora-YYYYMMDD-hhmmss-<4 bytes of the source id's digest>-<low 16 bits of the plan id>.vxbak"
std::wstring BackupName(const std::string& sourceId, std::uint64_t planId) {
    const platform::LocalTime now = platform::GetLocalTime();
    Sha256Bytes digest{};
    // A failed hash does not stop the preparation: the digest part of the name becomes 00000000,
    // and the time and plan id still tell names apart.
    if (!Sha256(sourceId.data(), sourceId.size(), digest.data())) digest.fill(0);
    char name[64];
    // With a four-digit year the name takes 43 characters, well within the buffer. Only the low 16
    // bits of the plan id are shown, so plan id 0x12345 ends in 2345.
    std::snprintf(name, sizeof(name), "Velmora-%04u%02u%02u-%02u%02u%02u-%02x%02x%02x%02x-%04x.vxbak",
                  static_cast<unsigned>(now.year), static_cast<unsigned>(now.month), static_cast<unsigned>(now.day),
                  static_cast<unsigned>(now.hour), static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                  digest[0], digest[1], digest[2], digest[3], static_cast<unsigned>(planId & 0xFFFF));
    return platform::Utf8ToWide(name);
}

// Where the backups folder lies against a disk or volume target: nothing written may touch it.
Result CheckFolderAgainstTarget(GateIo& gateIo, const std::wstring& folder, const WriteTargetInfo& target,
                                const io::SourceInfo& info, PreparedWrite& prepared) {
    // Both are filled by DisksOfFolder. For a folder accepted only because it is remote they may
    // stay empty, and the place tests below then have nothing to compare.
    std::wstring folderKey;
    std::vector<io::DiskExtent> folderExtents;
    // A folder whose place cannot be told could lie on the very area being written, unless it is
    // on another machine altogether.
    if (!DisksOfFolder(gateIo, folder, folderKey, folderExtents) && !gateIo.RemoteFolderClearOf(info, folder)) {
        return Result{ErrorCode::locked, kDetailBackupOnTarget};
    }
    if (target.kind == SourceKind::Disk) {
        std::vector<ByteRange> ranges;
        // Item offsets count from the start of the source, while extents count from the start of
        // the disk, hence the added absoluteOffset. CheckItemsOnRoot has already proved that this
        // sum does not wrap. The list comes from prepared.items, so ranges dropped from an undo
        // play no part.
        for (const WriteItem& item : prepared.items) ranges.push_back({info.absoluteOffset + item.offset, item.bytes.size()});
        const std::uint32_t disk = static_cast<std::uint32_t>(target.diskNumber);
        VolumesTouched touched = VolumesTouchedByWrite(gateIo, disk, ranges);
        if (!touched.result.ok()) return touched.result;
        // Outside every volume of the system disk: not every volume of it can be locked.
        if (touched.outside && prepared.systemDisk) return Result{ErrorCode::locked, kDetailSystemDiskTable};
        for (const io::DiskExtent& extent : folderExtents) {
            if (extent.diskNumber != disk) continue;
            // A write that falls outside the volumes rules out a backups folder anywhere on the
            // same disk, without asking whether the sectors meet.
            if (touched.outside) return Result{ErrorCode::locked, kDetailBackupOnTarget};
            for (const ByteRange& range : ranges) {
                if (Overlaps(range, extent)) return Result{ErrorCode::locked, kDetailBackupOnTarget};
            }
        }
        // Kept only once every test has passed. The names become part of the digest in the plan
        // record.
        prepared.volumes = std::move(touched.names);
        return Result::Ok();
    }
    // An empty key identifies no volume and must not count as a match. Only the folder's key is
    // normalised here, so target.volumeKey has to be in that form already.
    if (!folderKey.empty() && io::NormaliseVolumeKey(folderKey) == target.volumeKey) {
        return Result{ErrorCode::locked, kDetailBackupOnTarget};
    }
    // The same test by place: a folder on a volume built over this one (a holder) has another
    // key but lies on the same sectors.
    std::vector<io::DiskExtent> targetExtents;
    if (gateIo.VolumeExtentsOf(target.volumeKey, targetExtents)) {
        for (const io::DiskExtent& mine : targetExtents) {
            for (const io::DiskExtent& theirs : folderExtents) {
                if (mine.diskNumber == theirs.diskNumber && Overlaps({mine.offset, mine.length}, theirs)) {
                    return Result{ErrorCode::locked, kDetailBackupOnTarget};
                }
            }
        }
    }
    prepared.volumes = {target.volumeKey};
    return Result::Ok();
}

// Reads the current bytes through the target itself and adds them to oldContents. Later steps pair
// oldContents[i] with items[i], so the spans are built in plan order and the callback has to see
// them in that order.
Result CaptureFromTarget(GateIo& gateIo, const WriteTargetInfo& target, const io::SourceInfo& info,
                         const WritePlan& plan, PreparedWrite& prepared) {
    WriteTargetHandle handle;
    if (const Result opened = gateIo.Open(handle, target, false); !opened.ok()) return opened;
    std::vector<RootSpan> spans;
    for (const WriteItem& item : plan.items) spans.push_back(RootSpan{info.absoluteOffset + item.offset, item.bytes.size()});
    std::vector<std::uint8_t> staging(static_cast<std::size_t>(StagingBytes(spans)));
    const Result read = ReadSpans(gateIo, handle, spans, staging, [&](std::size_t i, const std::uint8_t* bytes, const Result& r) {
        if (!r.ok()) return false;
        prepared.oldContents.emplace_back(bytes, bytes + spans[i].length);
        return true;
    });
    if (!read.ok()) return read;
    handle.Close();
    // Has to be set before CheckFolderAgainstTarget runs, which uses it to refuse writes outside
    // the volumes of the system disk.
    prepared.systemDisk = IsOnSystemDisk(gateIo, target, info);
    return Result::Ok();
}

// Used when the source has no writable root. The device is addressed by its own offsets, so
// absoluteOffset is not added.
Result CaptureFromDevice(io::BlockDevice& device, const WritePlan& plan, PreparedWrite& prepared) {
    for (const WriteItem& item : plan.items) {
        std::vector<std::uint8_t> content(item.bytes.size(), 0);
        const io::ReadResult read = device.Read(item.offset, content.data(), content.size());
        // Zero-filled sectors count as a failure even when the status is 0. Those zeros stand in
        // for data that could not be read, and would otherwise be kept as the old contents.
        if (read.zeroFilledSectors != 0 || read.status != 0) return Result{ErrorCode::read_error, read.status};
        prepared.oldContents.push_back(std::move(content));
    }
    prepared.systemDisk = false;
    return Result::Ok();
}

// ValidateWriteItems tests the items against the source; this repeats the test at their place on
// the root. A source starting at byte 1000 of a root with 512-byte sectors passes the first with
// offset 0, but fails here because 1000 % 512 is 488.
Result CheckItemsOnRoot(const WritePlan& plan, const io::SourceInfo& info, const WriteTargetInfo& target) {
    const Result invalid{ErrorCode::internal, err::kInvalidParameter};
    // A target without a sector size gets a unit of 1, which lets any alignment pass and avoids
    // dividing by zero.
    const std::uint32_t unit = target.sectorSize == 0 ? 1 : target.sectorSize;
    for (const WriteItem& item : plan.items) {
        const std::uint64_t length = item.bytes.size();
        if (item.offset > UINT64_MAX - info.absoluteOffset) return invalid;
        const std::uint64_t at = info.absoluteOffset + item.offset;
        // The size is compared by subtraction, after at > target.size has been ruled out, so
        // neither side can wrap.
        if (at % unit != 0 || length % unit != 0 || at > target.size || length > target.size - at) return invalid;
    }
    return Result::Ok();
}

// Drops the ranges of an undo that already hold the bytes it would write: confirming a write
// whose old and new bytes are equal, and backing them up again, would tell the user of a change
// that is none.
void DropRangesAlreadyHeld(PreparedWrite& prepared) {
    // Packs the three parallel lists in place, so ComputeUndoStates must have filled undoStates
    // first. If only the second of three ranges is already held, the third moves to slot 1 and the
    // lists shrink to two entries.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < prepared.items.size(); ++i) {
        if (prepared.items[i].bytes == prepared.oldContents[i]) continue;
        // While nothing has been dropped both indexes are equal, and moving a vector onto itself
        // could lose its contents.
        if (kept != i) {
            prepared.items[kept] = std::move(prepared.items[i]);
            prepared.oldContents[kept] = std::move(prepared.oldContents[i]);
            prepared.undoStates[kept] = prepared.undoStates[i];
        }
        ++kept;
    }
    prepared.items.resize(kept);
    prepared.oldContents.resize(kept);
    prepared.undoStates.resize(kept);
}

// Gives each range a state by hashing its current bytes and comparing with the digest stored at
// the same index of the undo source. A missing entry, an absent digest or a failed hash leaves it
// at cannot tell. The indexes only match before any range is dropped.
void ComputeUndoStates(const UndoSource& undo, PreparedWrite& prepared) {
    prepared.basePurpose = undo.basePurpose;
    prepared.baseCreated = undo.created;
    for (std::size_t i = 0; i < prepared.oldContents.size(); ++i) {
        std::uint8_t state = kUndoCannotTell;
        if (i < undo.items.size() && undo.items[i].digestPresent) {
            Sha256Bytes now{};
            const auto& content = prepared.oldContents[i];
            if (Sha256(content.data(), content.size(), now.data())) {
                state = now == undo.items[i].digest ? kUndoUnchangedSinceWrite : kUndoChangedSinceWrite;
            }
        }
        prepared.undoStates.push_back(state);
    }
}

}  // namespace

std::optional<PreparedWrite> WriteGate::Prepare(io::BlockDevice& device, const WritePlan& plan, Result& result) {
    return Prepare(SystemGateIo(), device, plan, result);
}

// Turns exceptions into results, so a caller gets either a prepared write or nullopt with the
// reason in result. Running out of memory is reported as too_large, apart from other failures.
std::optional<PreparedWrite> WriteGate::Prepare(GateIo& gateIo, io::BlockDevice& device, const WritePlan& plan,
                                                Result& result) {
    try {
        std::optional<PreparedWrite> prepared = DoPrepare(gateIo, device, plan, result, nullptr);
        if (!prepared) return std::nullopt;
        return prepared;
    } catch (const std::bad_alloc&) {
        result = Result{ErrorCode::too_large, 0};
    } catch (...) {
        result = Result{ErrorCode::internal, 0};
    }
    return std::nullopt;
}

// Checks the plan, captures the old bytes, compares them for an undo, tests the backups folder,
// then draws an id and registers the plan. The order matters, since each step relies on fields set
// by earlier ones. A null undo means an ordinary write.
std::optional<PreparedWrite> WriteGate::DoPrepare(GateIo& gateIo, io::BlockDevice& device, const WritePlan& plan,
                                                  Result& result, const UndoSource* undo) {
    // One listing of the disks for the whole step, so that its questions agree on numbers.
    const io::SysfsSnapshot snapshot;
    const SafetyConfig config = GetSafetyConfig();
    if (config.backupsFolder.empty()) {
        result = Result{ErrorCode::internal, 0};
        return std::nullopt;
    }
    if (!core::CreateProtectedDirectory(config.backupsFolder)) {
        result = FolderFailure(config.backupsFolder);
        return std::nullopt;
    }
    const io::SourceInfo& info = device.Info();
    const std::uint32_t sectorSize = device.SectorSize();
    const std::uint64_t deviceSize = device.Size();
    result = ValidateWriteItems(plan, sectorSize, deviceSize);
    if (!result.ok()) return std::nullopt;
    const SourceRoot root = RootOf(info);
    if (info.id.size() > kMaxSourceId || platform::WideToUtf8(root.path).size() > kMaxRootPathUtf8) {
        result = Result{ErrorCode::unsupported, 0};
        return std::nullopt;
    }
    if (IsReinterpretedView(info)) {
        result = Result{ErrorCode::unsupported, kDetailReinterpreted};
        return std::nullopt;
    }
    // Without a writable root, target keeps its defaults and the target checks are skipped, but
    // the plan is still registered, with writable false.
    const bool writable = HasWritableRoot(info);
    WriteTargetInfo target;
    if (writable) {
        result = gateIo.Describe(info, target);
        if (!result.ok()) return std::nullopt;
        const bool diskOrVolume = target.kind == SourceKind::Disk || target.kind == SourceKind::Volume;
        // Alignment was checked in the source's sectors, which only holds for the disk or volume
        // if both sizes agree: 512-byte sectors over a 4096-byte disk are refused.
        if (diskOrVolume && target.sectorSize != sectorSize) {
            result = Result{ErrorCode::unsupported, kDetailReinterpreted};
            return std::nullopt;
        }
        result = CheckItemsOnRoot(plan, info, target);
        if (!result.ok()) return std::nullopt;
    }

    PreparedWrite prepared;
    prepared.purpose = plan.purpose;
    prepared.items = plan.items;
    prepared.oldContents.reserve(plan.items.size());
    result = writable ? CaptureFromTarget(gateIo, target, info, plan, prepared) : CaptureFromDevice(device, plan, prepared);
    if (!result.ok()) return std::nullopt;
    if (undo != nullptr) {
        ComputeUndoStates(*undo, prepared);
        // Capture added one entry per item, so the second list is long enough. Empty plans were
        // refused earlier, so this cannot be true for want of items.
        const bool allHeld = std::equal(prepared.items.begin(), prepared.items.end(), prepared.oldContents.begin(),
                                        [](const WriteItem& item, const auto& now) { return item.bytes == now; });
        // Whatever device this is, it already holds every byte the undo would write.
        if (allHeld) {
            // Leaves the three lists empty and returns before an id is drawn or a record added, so
            // there is nothing to confirm.
            DropRangesAlreadyHeld(prepared);
            prepared.systemDisk = false;
            result = Result::Ok();
            return prepared;
        }
        // Asked while every range is still present with its state; after the drop below, the
        // callback would miss those already held. An unset callback skips the question.
        if (undo->showsTheWrite && !undo->showsTheWrite(prepared)) {
            result = Result{ErrorCode::unsupported, 0};
            return std::nullopt;
        }
        DropRangesAlreadyHeld(prepared);
    }
    if (writable && (target.kind == SourceKind::Disk || target.kind == SourceKind::Volume)) {
        result = CheckFolderAgainstTarget(gateIo, config.backupsFolder, target, info, prepared);
        if (!result.ok()) return std::nullopt;
    }

    // Zero marks a plan without an id, so a random zero is drawn again.
    while (prepared.planId == 0) {
        if (!platform::RandomBytes(&prepared.planId, sizeof(prepared.planId))) {
            result = Result{ErrorCode::internal, err::kGenFailure};
            return std::nullopt;
        }
    }
    // Needs the plan id for the name, and must come before the digest, which covers this path.
    prepared.backupPath = core::JoinPath(config.backupsFolder, BackupName(info.id, prepared.planId));

    PlanRecord record;
    record.planId = prepared.planId;
    record.sourceId = info.id;
    record.deviceSize = deviceSize;
    record.sectorSize = sectorSize;
    record.rootKind = root.kind;
    record.rootPath = root.path;
    record.deviceOffset = info.absoluteOffset;
    record.writable = writable;
    record.target = target;
    record.basePurpose = undo != nullptr ? undo->basePurpose : plan.purpose;
    // Taken once every hashed field is final; changing prepared after this would make it disagree
    // with its record.
    if (!DigestPreparedWrite(prepared, record.digest)) {
        result = Result{ErrorCode::internal, 0};
        return std::nullopt;
    }
    // Added last, so a preparation that failed earlier leaves no record behind.
    PlanRegistry::Add(std::move(record));
    result = Result::Ok();
    return prepared;
}

// Asks the registry for a token for this plan. No token, or any exception, yields a default
// confirmation, so callers must check what they get.
WriteConfirmation WriteGate::Confirm(std::uint64_t planId) {
    try {
        const auto token = PlanRegistry::IssueToken(planId);
        if (!token) return {};
        return WriteConfirmation{planId, *token};
    } catch (...) {
        return {};
    }
}

}  // namespace velmora::engine::safety
