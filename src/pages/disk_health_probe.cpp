/*
 * Asks a disk's driver for health and TRIM facts and stores them in the loaded snapshot. ProbeDisk
 * sorts out images and virtual disks, then runs the health and the TRIM probe, each of which opens
 * the disk for itself through DiskProbeFns. ReadDiskHealth tries the NVMe log first on an NVMe bus
 * and falls back to ATA SMART. Requests go through a DeviceControlFn, so scripted answers can take
 * the place of a disk. A mark of 255 means unknown.
 */
#include "pages/disk_health_probe.h"

#include <array>
#include <utility>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/storage_descriptors.h"
#include "platform/error_mode.h"
#include "platform/win32_errors.h"

namespace velmora::pages {
namespace {

using engine::io::DeviceControlFn;
using engine::io::DiskHealth;

constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kDescriptorBytes = 48;  // version, size, the 40-byte protocol part
// The version and size fields take 8 bytes; with the 40 after them they make up the 48 of
// kDescriptorBytes.
constexpr std::uint32_t kProtocolPartOffset = 8;
// Size of both the NVMe log and the ATA data block: 48 + 512 = 560 is kNvmeQueryBytes, 4 + 512 =
// 516 is kPredictFailureBytes.
constexpr std::uint32_t kLogBytes = 512;

// Reads little-endian on any host; each byte is widened before its shift, so the top one cannot
// run into a sign bit.
std::uint32_t U32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void PutU32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Builds the 48-bit little-endian raw value from bytes 5 to 10 of an attribute entry, highest byte
// first. Bytes 02 01 00 00 00 00 give 0x0102 = 258.
std::uint64_t RawValue(const std::uint8_t* entry) {
    std::uint64_t value = 0;
    for (int i = 5; i >= 0; --i) value = value << 8 | entry[5 + i];
    return value;
}

// One protocol-specific query for the health log page; the log's 512 bytes when the answer holds
// them where its descriptor says.
bool QueryHealthLog(const DeviceControlFn& control, std::uint32_t propertyId, std::array<std::uint8_t, 512>& log) {
    std::vector<std::uint8_t> buffer(kNvmeQueryBytes, 0);
    PutU32(&buffer[0], propertyId);
    PutU32(&buffer[4], 0);   // standard query
    PutU32(&buffer[8], 3);   // protocol: NVMe
    PutU32(&buffer[12], 2);  // data type: log page
    PutU32(&buffer[16], 2);  // log page 2: SMART / health information
    PutU32(&buffer[20], 0);
    PutU32(&buffer[24], 40);  // the data follows the 40-byte protocol part
    PutU32(&buffer[28], kLogBytes);
    std::uint32_t returned = 0;
    // One buffer carries the request in and the answer out.
    const std::uint32_t status = control(engine::io::kIoctlStorageQueryProperty, buffer.data(), kNvmeQueryBytes,
                                         buffer.data(), kNvmeQueryBytes, &returned);
    if (status != kSuccess || returned < kDescriptorBytes) return false;
    // The count is capped to the buffer, so a driver that reports more than it was given cannot
    // widen the check below.
    const std::uint64_t got = std::min<std::uint64_t>(returned, kNvmeQueryBytes);
    // Also catches a driver that reports success but writes nothing: the request still stands
    // there, with a property id of 49 or 50 and a 0 instead of 48 and 48.
    if (U32(&buffer[0]) != kDescriptorBytes || U32(&buffer[4]) != kDescriptorBytes) return false;
    const std::uint64_t dataOffset = U32(&buffer[kProtocolPartOffset + 16]);
    const std::uint64_t dataLength = U32(&buffer[kProtocolPartOffset + 20]);
    if (dataLength < kLogBytes) return false;
    // The offset counts from the protocol part, not from the buffer's start: 40 gives 8 + 40 = 48,
    // and 48 + 512 = 560 just fits a full answer. The 64-bit sum cannot wrap for any 32-bit
    // offset.
    const std::uint64_t start = kProtocolPartOffset + dataOffset;
    if (start + kLogBytes > got) return false;
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(start), kLogBytes, log.begin());
    return true;
}

}  // namespace

// Asks the device first and the adapter second. health is written only after one of them answered,
// so ReadDiskHealth can hand the same record on to ReadAtaSmart after a failure.
bool ReadNvmeHealth(const DeviceControlFn& control, DiskHealth& health) {
    std::array<std::uint8_t, 512> log{};
    if (!QueryHealthLog(control, kStorageDeviceProtocolSpecificProperty, log) &&
        !QueryHealthLog(control, kStorageAdapterProtocolSpecificProperty, log)) {
        return false;
    }
    health.source = 2;
    // Level 1 is what a disk that answered keeps when no reason follows.
    health.level = 1;
    health.criticalWarning = log[0];
    health.availableSpare = log[3];
    health.spareThreshold = log[4];
    health.percentageUsed = log[5];
    health.mediaErrors = engine::io::SaturateU128(&log[160]);
    const std::uint8_t warning = health.criticalWarning;
    if (warning & 0x04) health.AddReason(3, "engine.smart.reason.reliability");
    if (warning & 0x08) health.AddReason(3, "engine.smart.reason.read_only");
    if (warning & 0x10) health.AddReason(3, "engine.smart.reason.backup_failed");
    // The drive's own warning bit or the figures are enough: spare 5 under threshold 10 gives the
    // reason. A threshold of 0 sets no limit.
    if ((warning & 0x01) || (health.spareThreshold != 0 && health.availableSpare < health.spareThreshold)) {
        health.AddReason(3, "engine.smart.reason.spare");
    }
    if (health.mediaErrors != 0) health.AddReason(2, "engine.smart.reason.media_errors");
    // This is wear against the rated life and may pass 100, so it is not an exact match.
    if (health.percentageUsed >= 100) health.AddReason(2, "engine.smart.reason.worn");
    if (warning & 0x02) health.AddReason(2, "engine.smart.reason.temperature");
    return true;
}

bool ReadAtaSmart(const DeviceControlFn& control, DiskHealth& health) {
    std::vector<std::uint8_t> answer(kPredictFailureBytes, 0);
    std::uint32_t returned = 0;
    if (control(kIoctlStoragePredictFailure, nullptr, 0, answer.data(), kPredictFailureBytes, &returned) != kSuccess) {
        return false;
    }
    // A driver that returns less than the flag has said nothing; without all 512 data bytes the
    // attribute table cannot be checked and is not read.
    if (returned < 4) return false;
    health.source = 1;
    health.level = 1;
    health.predictFailure = U32(answer.data()) != 0 ? 1 : 0;
    if (returned >= kPredictFailureBytes) {
        const std::uint8_t* data = answer.data() + 4;
        std::uint8_t sum = 0;
        // The block's bytes, checksum included, must add up to 0 modulo 256: if the first 511 give
        // 0xF0, the last must be 0x10. On a mismatch the attributes are skipped, but the failure
        // flag still counts.
        for (std::uint32_t i = 0; i < kLogBytes; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
        if (sum == 0) {
            for (int i = 0; i < 30; ++i) {
                // Entries of 12 bytes follow a 2-byte header; the last starts at 2 + 12 * 29 = 350
                // and ends before 362, inside the 512.
                const std::uint8_t* entry = data + 2 + 12 * i;
                const std::uint8_t id = entry[0];
                // An id of 0 marks an empty slot; later slots may still be used, so the loop goes
                // on.
                if (id == 0) continue;
                std::array<std::uint8_t, 16> kept{};
                std::copy_n(entry, 12, kept.begin());
                health.attributes.push_back(kept);
                const std::uint64_t raw = RawValue(entry);
                if (id == 5) health.reallocated = raw;
                if (id == 197) health.pending = raw;
                // Two attributes report uncorrectable errors; the larger is kept, as a sum could
                // count the same error twice.
                if (id == 187 || id == 198) health.uncorrectable = std::max(health.uncorrectable, raw);
            }
        }
    }
    if (health.predictFailure) health.AddReason(3, "engine.smart.reason.predict_failure");
    if (health.pending != 0) health.AddReason(2, "engine.smart.reason.pending");
    if (health.uncorrectable != 0) health.AddReason(2, "engine.smart.reason.uncorrectable");
    if (health.reallocated != 0) health.AddReason(2, "engine.smart.reason.reallocated");
    return true;
}

// A record without data comes back for an empty control, a virtual device or a disk that does not
// answer; callers get no separate error.
DiskHealth ReadDiskHealth(const DeviceControlFn& control) {
    DiskHealth health;
    if (!control) return health;
    const engine::io::DiskProperties properties = engine::io::QueryDiskProperties(control);
    if (properties.isVirtual != 0) return health;
    if (properties.busKind == engine::io::BusKind::Nvme && ReadNvmeHealth(control, health)) return health;
    ReadAtaSmart(control, health);
    return health;
}

DiskProbeFns DefaultDiskProbe() {
    DiskProbeFns fns;
    fns.openDisk = [](const engine::io::DiskInfo& disk, bool readAccess, DeviceControlFn& control) {
        DeviceControlFn opened;
        const std::uint32_t status =
            engine::io::SystemDiskCalls().openForQuery(engine::io::PhysicalDrivePath(disk.number), readAccess, opened);
        if (status != kSuccess) return status;
        // A disk removed since the listing leaves its number to the next one attached, whose
        // health would then be shown as the listed disk's.
        std::uint64_t size = 0;
        std::uint32_t bytesPerSector = 0;
        // A failed geometry query leaves size 0 for the comparison, not a half-written value.
        if (engine::io::QueryDiskGeometry(opened, size, bytesPerSector) != kSuccess) size = 0;
        if (!engine::io::AnswersAsListed(disk, engine::io::QueryDiskProperties(opened), size)) {
            return platform::win32err::kMediaChanged;
        }
        // Handed over only after the identity check, so on an error the caller's control stays as
        // it was.
        control = std::move(opened);
        return kSuccess;
    };
    fns.readFileSystemDword = [](const wchar_t* name) { return engine::io::ReadFileSystemControlDword(name); };
    return fns;
}

void ProbeDiskHealth(DiskSnapshot& snapshot, const DiskProbeFns& fns) {
    if (!fns.openDisk) return;
    DeviceControlFn control;
    {
        // The error mode is changed for the two opens alone; the scope ends before the health
        // requests.
        const platform::ThreadErrorModeScope quiet;
        // Read access is tried first, then an open without access rights, which may work where the
        // first is refused.
        if (fns.openDisk(snapshot.info, true, control) != kSuccess &&
            fns.openDisk(snapshot.info, false, control) != kSuccess) {
            return;
        }
    }
    DiskHealth health = ReadDiskHealth(control);
    snapshot.info.healthLevel = health.level;
    snapshot.info.healthReasons = std::move(health.reasons);
}

void ProbeTrim(DiskSnapshot& snapshot, const DiskProbeFns& fns) {
    std::uint8_t systemTrim = 255;
    if (fns.readFileSystemDword) {
        const std::uint8_t disabled = fns.readFileSystemDword(L"DisableDeleteNotification");
        // The registry value switches TRIM off, so it is inverted: 0 gives 1, a set value gives 0,
        // and 255 stays unknown.
        systemTrim = disabled == 255 ? 255 : disabled == 0 ? 1 : 0;
    }
    std::uint8_t trim = 255;
    std::uint8_t solidState = 255;
    DeviceControlFn control;
    bool opened = false;
    if (fns.openDisk) {
        const platform::ThreadErrorModeScope quiet;
        opened = fns.openDisk(snapshot.info, false, control) == kSuccess;
    }
    if (opened) {
        std::uint8_t answer[12] = {};
        // Byte 8 is the flag after the version and size fields. A failed query keeps 255, so "no"
        // and "not known" stay apart.
        if (engine::io::QueryStorageFlag(control, engine::io::kStorageTrimProperty, answer)) trim = answer[8] != 0 ? 1 : 0;
        std::uint8_t penalty[12] = {};
        if (engine::io::QueryStorageFlag(control, engine::io::kStorageSeekPenaltyProperty, penalty)) {
            solidState = penalty[8] != 0 ? 0 : 1;
        }
    }
    // A TRIM mark the listing already holds is kept, while the two marks below are overwritten on
    // every call, with 255 if nothing answered.
    if (snapshot.info.trim == 255) snapshot.info.trim = trim;
    snapshot.info.noSeekPenalty = solidState;
    snapshot.info.deleteNotifications = systemTrim;
}

void ProbeDisk(DiskSnapshot& snapshot, const DiskProbeFns& fns) {
    if (snapshot.isImage || snapshot.info.number == engine::io::kNoDiskNumber || snapshot.info.isVirtual != 0) return;
    ProbeDiskHealth(snapshot, fns);
    ProbeTrim(snapshot, fns);
}

}  // namespace velmora::pages
