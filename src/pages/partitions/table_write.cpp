#include "pages/partitions/table_write.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/open_source.h"
#include "engine/part/table_writer.h"
#include "engine/repair/volatile_fields.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::pages::partitions {

using engine::ErrorCode;
using engine::io::SourceKind;

namespace {

// A refusal the gate left without a code still must not read as success.
PrepareResult GateRefusal(engine::Result result) {
    if (result.ok()) result = {ErrorCode::internal, 0};
    return {11, engine::safety::SafetyResultKey(result), std::nullopt};
}

bool IsImageKind(SourceKind kind) {
    return kind == SourceKind::RawImage || kind == SourceKind::Vhd || kind == SourceKind::Vhdx;
}

// The kind of the whole disk or image file whose bytes a device shows.
SourceKind WholeKindOf(const engine::io::SourceInfo& info) {
    if (info.kind != SourceKind::Slice) return info.kind;
    return info.parentKind <= static_cast<std::uint32_t>(SourceKind::None) ? static_cast<SourceKind>(info.parentKind)
                                                                          : SourceKind::None;
}

}  // namespace

PlanResult PlanTableWrite(const std::shared_ptr<engine::io::BlockDevice>& device, std::uint8_t kind,
                          const std::vector<engine::part::PartitionEntry>& entries) {
    if (kind != 2 && kind != 3) return {3, "partitions.write.kind_none", std::nullopt};
    if (!device) return {9, "engine.part.err.internal", std::nullopt};
    std::string errorKey;
    auto plan = engine::part::PrepareTableWrite(*device, static_cast<engine::part::TableScheme>(kind), entries, errorKey);
    if (!plan) return {9, errorKey.empty() ? "engine.part.err.internal" : errorKey, std::nullopt};
    // The gate refuses a plan without items; the user is told the disk already holds the table.
    if (plan->items.empty()) return {10, "partitions.write.nothing", std::nullopt};
    return {0, {}, std::move(plan)};
}

PrepareResult PrepareTableWriteWork(const std::shared_ptr<engine::io::BlockDevice>& device, std::uint8_t kind,
                                    const std::vector<engine::part::PartitionEntry>& entries) {
    PlanResult planned = PlanTableWrite(device, kind, entries);
    if (planned.code != 0) return {planned.code, std::move(planned.key), std::nullopt};
    engine::Result result = engine::Result::Ok();
    auto prepared = engine::safety::WriteGate::Prepare(*device, *planned.plan, result);
    if (!prepared) return GateRefusal(result);
    return {0, {}, std::move(prepared)};
}

DiskReopenCalls SystemDiskReopenCalls() {
    DiskReopenCalls calls;
    calls.listDisks = [](engine::Result* error) { return engine::io::EnumerateDisks(error); };
    calls.openListed = [](const engine::io::DiskInfo& disk) { return engine::io::OpenListedDisk(disk); };
    return calls;
}

// A disk's number is its place in the machine's list: on Linux it moves as other disks come and
// go, on Windows a disk removed leaves it to the next one attached. The disk is found again by its
// device path in one listing and opened as that listing's disk, never taken on its number alone;
// whether the disk found there is the one the caller had is the caller's to judge by its identity.
engine::io::OpenResult ReopenDisk(const engine::io::SourceInfo& info, const DiskReopenCalls& calls) {
    const engine::io::OpenResult gone{nullptr, engine::io::ResultFromWin32(platform::win32err::kFileNotFound)};
    if (info.path.empty()) return gone;
    // On Linux every question below is answered from one listing of the machine's disks.
    const engine::io::SysfsSnapshot oneListing;
    engine::Result listing = engine::Result::Ok();
    for (const engine::io::DiskInfo& disk : calls.listDisks(&listing)) {
        if (disk.devicePath == info.path) return calls.openListed(disk);
    }
    return gone;
}

VolumeOnDisk OpenDiskOfVolume(std::uint32_t number, const std::function<bool(const engine::io::VolumeInfo&)>& isTheVolume,
                              const DiskReopenCalls& calls) {
    VolumeOnDisk found{{nullptr, {ErrorCode::not_found, 0}}, {}};
    const engine::io::SysfsSnapshot oneListing;
    engine::Result listing = engine::Result::Ok();
    for (const engine::io::DiskInfo& disk : calls.listDisks(&listing)) {
        if (disk.number != number) continue;
        const auto volume = std::find_if(disk.volumes.begin(), disk.volumes.end(), isTheVolume);
        if (volume == disk.volumes.end()) break;
        found.volume = *volume;
        found.disk = calls.openListed(disk);
        break;
    }
    return found;
}

engine::io::OpenResult ReopenSource(const engine::io::SourceInfo& info) {
    if (info.kind == SourceKind::Disk && info.diskNumber != engine::io::kNoDiskNumber) {
        return ReopenDisk(info, SystemDiskReopenCalls());
    }
    if (IsImageKind(info.kind) && !info.path.empty()) return engine::io::OpenPath(info.path);
    return {nullptr, {ErrorCode::unsupported, 0}};
}

namespace {

// The identity of a whole source with its sector-size view tags taken out.
std::string PlainId(const engine::io::SourceInfo& info) { return engine::safety::StripSectorSizeTag(info.id); }

// An image id ("image:" path "|" size "|" time) without its time: the file's time changes with
// every write, its path and size do not.
std::string_view WithoutTime(std::string_view imageId) {
    const std::size_t bar = imageId.rfind('|');
    return bar == std::string_view::npos ? imageId : imageId.substr(0, bar);
}

bool SameImageFile(std::string_view written, std::string_view reopened) {
    const std::string_view stem = WithoutTime(reopened);
    if (stem.size() == reopened.size()) return written == reopened;
    if (written.size() <= stem.size() || !written.starts_with(stem) || written[stem.size()] != '|') return false;
    // The written id's own time, then its end or a partition's "@offset+length".
    std::size_t at = stem.size() + 1;
    while (at < written.size() && written[at] >= '0' && written[at] <= '9') ++at;
    return at > stem.size() + 1 && (at == written.size() || written[at] == '@');
}

}  // namespace

bool IsWrittenSource(const engine::io::SourceInfo& written, const engine::io::SourceInfo& reopened) {
    if (written.backingFile != reopened.backingFile) return false;
    const std::string own = PlainId(written);
    const std::string now = PlainId(reopened);
    if (IsImageKind(WholeKindOf(written))) return IsImageKind(reopened.kind) && SameImageFile(own, now);
    // A partition's id is its disk's followed by "@offset+length".
    return own == now || (written.kind == SourceKind::Slice && own.size() > now.size() && own.starts_with(now) &&
                          own[now.size()] == '@');
}

namespace {

// The written ranges are read back in pieces of at most this many bytes (a plan may hold 64 MiB).
constexpr std::uint64_t kReadBackPiece = 1ull << 20;

engine::Result OtherInPlace(const engine::io::SourceInfo& written) {
    return {ErrorCode::not_found, IsImageKind(WholeKindOf(written)) ? kDetailOtherFileInPlace : kDetailOtherDiskInPlace};
}

// Whether `now` holds `expected`. The gate read the write back byte for byte while it held the
// volumes locked; what is read here comes through the source opened afresh once it let them go (a
// locked volume answers only the handle that locked it), and by then the system may have mounted
// the volume again and rewritten what a file system keeps up to date on its own: an exFAT volume's
// flags and use, a FAT32 volume's free count and next-free hint, a FAT volume's state byte, an NTFS
// record's update and log sequence numbers (engine/repair/volatile_fields.h). Those are no sign of
// another disk; they are left aside here, as the analysis leaves a boot region's aside between its
// two copies.
bool Holds(const std::uint8_t* now, const std::uint8_t* expected, std::uint64_t length) {
    return std::memcmp(now, expected, static_cast<std::size_t>(length)) == 0 ||
           engine::repair::SameApartFromVolatileFields(expected, now, static_cast<std::size_t>(length));
}

// Whether each sector of `now` holds what `written` or `old` holds there. An NTFS FILE record that
// spans sectors (1 KiB on 512-byte sectors) may also have been written again whole by a mount since,
// and so is first taken whole, as written or as it was.
bool HoldsEitherBySector(const std::uint8_t* now, const std::uint8_t* written, const std::uint8_t* old,
                         std::uint64_t length, std::uint64_t sector) {
    for (std::uint64_t s = 0; s < length;) {
        const std::uint64_t rest = length - s;
        const auto record = static_cast<std::uint64_t>(
            std::max(engine::repair::NtfsRecordLengthAt(written + s, static_cast<std::size_t>(rest)),
                     engine::repair::NtfsRecordLengthAt(old + s, static_cast<std::size_t>(rest))));
        if (record > sector && (Holds(now + s, written + s, record) || Holds(now + s, old + s, record))) {
            s += record;
            continue;
        }
        const std::uint64_t m = std::min(sector, rest);
        if (!Holds(now + s, written + s, m) && !Holds(now + s, old + s, m)) return false;
        s += m;
    }
    return true;
}

// Whether the gate's result says it stopped before its first write: every failure from that write
// on says whether the bytes from before were put back.
bool WroteNothing(const engine::Result& commit) {
    return !commit.ok() && commit.detail != engine::safety::kDetailCommitRestored &&
           commit.detail != engine::safety::kDetailCommitPartial;
}

}  // namespace

engine::Result CheckWrittenBytes(const engine::io::SourceInfo& written, engine::io::BlockDevice& reopened,
                                 const engine::safety::PreparedWrite& write, const engine::Result& commit) {
    // A commit that wrote nothing left no mark to find: what the range holds tells nothing of which
    // disk this is (the gate may have stopped because the disk changed since the write was
    // prepared, and it holds neither the old bytes nor the new). It is known by its identity alone,
    // as when it was chosen.
    if (WroteNothing(commit)) return engine::Result::Ok();
    // A commit rolled back has put the old bytes back and read them so; one that stopped inside an
    // item may have stopped anywhere, and each sector then holds its old bytes or its new ones.
    const bool restored = !commit.ok() && commit.detail == engine::safety::kDetailCommitRestored;
    const bool eitherMayStand = !commit.ok() && !restored;
    const std::uint64_t sector = std::max<std::uint32_t>(reopened.SectorSize(), 1);
    const std::uint64_t pieceLength = std::max(sector, kReadBackPiece / sector * sector);
    const std::uint64_t base = reopened.Info().absoluteOffset;
    const std::uint64_t size = reopened.Size();
    std::vector<std::uint8_t> piece;
    for (std::size_t i = 0; i < write.items.size(); ++i) {
        const std::vector<std::uint8_t>& bytes = write.items[i].bytes;
        const bool told = i < write.oldContents.size() && write.oldContents[i].size() == bytes.size();
        const std::vector<std::uint8_t>* old = told ? &write.oldContents[i] : nullptr;
        // After a failure, what the item held before is all that tells; a write that does not say it
        // (a hand-made one) leaves the item untold.
        if (!commit.ok() && old == nullptr) continue;
        const std::vector<std::uint8_t>& expected = restored ? *old : bytes;
        // Where the item lies on the whole disk or image file, and so on the device opened again,
        // which may be a partition of it made anew.
        const std::uint64_t root = written.absoluteOffset + write.items[i].offset;
        if (root < written.absoluteOffset || root < base) return OtherInPlace(written);
        const std::uint64_t at = root - base;
        const std::uint64_t length = bytes.size();
        if (at > size || length > size - at) return OtherInPlace(written);
        for (std::uint64_t done = 0; done < length;) {
            const std::uint64_t n = std::min(pieceLength, length - done);
            piece.resize(static_cast<std::size_t>(n));
            const engine::io::ReadResult read = reopened.Read(at + done, piece.data(), n);
            const bool pastEnd = read.status == engine::io::kStatusEndOfData;
            if (read.zeroFilledSectors != 0 || (read.status != 0 && !pastEnd)) {
                if (read.status == 0) return {ErrorCode::read_error, 0};
                return engine::io::ResultFromWin32(read.status);
            }
            if (pastEnd) return OtherInPlace(written);
            if (eitherMayStand) {
                if (!HoldsEitherBySector(piece.data(), bytes.data() + done, old->data() + done, n, sector)) {
                    return OtherInPlace(written);
                }
            } else if (!Holds(piece.data(), expected.data() + done, n)) {
                return OtherInPlace(written);
            }
            done += n;
        }
    }
    return engine::Result::Ok();
}

engine::io::OpenResult KeepOnlyWrittenSource(const engine::io::SourceInfo& written, engine::io::OpenResult reopened,
                                             const engine::safety::PreparedWrite& write, const engine::Result& commit) {
    if (!reopened.device) return reopened;
    if (!IsWrittenSource(written, reopened.device->Info())) return {nullptr, OtherInPlace(written)};
    const engine::Result holds = CheckWrittenBytes(written, *reopened.device, write, commit);
    if (!holds.ok()) return {nullptr, holds};
    return reopened;
}

std::string ReopenFailureKey(const engine::Result& reopen) {
    if (reopen.code == ErrorCode::not_found && reopen.detail == kDetailOtherDiskInPlace) return "shell.write.other_disk";
    if (reopen.code == ErrorCode::not_found && reopen.detail == kDetailOtherFileInPlace) return "shell.write.other_file";
    return engine::ErrorKey(reopen.code);
}

CommitOutcome CommitWork(engine::io::BlockDevice& device, const engine::safety::PreparedWrite& write,
                         const engine::safety::WriteConfirmation& confirmation, bool undo,
                         const CommitBusyScope& busy, const CommitFn& commit, const ReopenFn& reopen) {
    CommitOutcome outcome;
    outcome.undo = undo;
    outcome.result = commit ? commit(device, write, confirmation)
                            : engine::safety::WriteGate::Commit(device, write, confirmation);
    busy.Release();
    // From here on the disk holds what the gate reported: nothing that follows may throw that
    // report away and leave the page saying the table was not written.
    try {
        outcome.logLine = L"partitions: commit " + platform::Utf8ToWide(write.purpose) + L" -> " +
                          platform::Utf8ToWide(engine::ErrorKey(outcome.result.code));
        app::Log(app::LogLevel::Info, outcome.logLine);
    } catch (...) {
        // A line the log could not take costs the line, not the reopening.
    }
    // The written disk is read through a new device, never through the one that was written.
    try {
        outcome.reopened = KeepOnlyWrittenSource(
            device.Info(), reopen ? reopen(device.Info()) : ReopenSource(device.Info()), write, outcome.result);
    } catch (const std::bad_alloc&) {
        outcome.reopened = {nullptr, {ErrorCode::too_large, 0}};
    } catch (...) {
        outcome.reopened = {nullptr, {ErrorCode::internal, 0}};
    }
    return outcome;
}

std::string TrimImageId(const std::string& id) {
    const auto bar = id.find('|');
    return bar == std::string::npos ? id : id.substr(0, bar + 1);
}

bool BackupDeviceDiffers(const engine::io::SourceInfo& info, const engine::safety::BackupInfo& backup) {
    const bool image = IsImageKind(info.kind);
    const std::string own = image ? TrimImageId(info.id) : info.id;
    std::string theirs = engine::safety::StripSectorSizeTag(backup.sourceId);
    if (image) theirs = TrimImageId(theirs);
    return theirs != own;
}

std::vector<engine::safety::BackupInfo> BackupsForDevice(const engine::io::SourceInfo& info) {
    if (info.id.empty()) return {};
    auto backups = engine::safety::ListBackups(engine::safety::GetSafetyConfig().backupsFolder, {});
    std::erase_if(backups, [&](const auto& backup) { return BackupDeviceDiffers(info, backup); });
    return backups;
}

PrepareResult PrepareUndoWork(engine::io::BlockDevice& device, const std::wstring& backupPath) {
    engine::Result result = engine::Result::Ok();
    auto prepared = engine::safety::WriteGate::PrepareUndo(device, backupPath, result);
    if (!prepared) return GateRefusal(result);
    if (prepared->items.empty()) return {10, "partitions.undo.nothing", std::nullopt};
    return {0, {}, std::move(prepared)};
}

}  // namespace velmora::pages::partitions
