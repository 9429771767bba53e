/*
 * Turns a source description into something that can be written (a disk, a volume or an image
 * file) and moves bytes to and from it. DescribeWriteTarget finds the root below the source and
 * records its identity, size and sector size; OpenWriteTarget opens that record;
 * ConfirmWriteTarget compares it with what is there now; the range functions then transfer. The
 * record is the link between these steps, so confirming has to gather its facts the same way
 * describing did. The kind, alignment, aligned flag and buffer that opening leaves in the handle
 * decide how later transfers run. Device facts come from sysfs or from Windows control codes, as
 * UsesSysfsDisks tells.
 */
#include "engine/safety/target_access.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/storage_descriptors.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/io/disk/volume_location.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/safety_errors.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
namespace {

namespace err = platform::win32err;
using io::SourceKind;

constexpr std::uint32_t kIoctlDiskGetDriveGeometry = 0x00070000;
constexpr std::uint32_t kGeometryExBytes = 552;
// That is a 48-byte header and 128 entries of 144 bytes: 48 + 18432 = 18480.
constexpr std::uint32_t kLayoutBytes = 18480;  // room for 128 partition entries
constexpr std::uint32_t kDescriptorBytes = 4096;
constexpr std::uint32_t kVhdFooterBytes = 512;
constexpr std::uint32_t kVhdFixedDisk = 2;
// The alignment of unbuffered image reads starts at this value and may be raised by the sector
// sizes reported, up to the limit below; beyond that the file is read through the cache.
constexpr std::uint32_t kFileAlignment = 4096;
constexpr std::uint32_t kMaxFileAlignment = 524288;

// Taking one away clears the lowest set bit and sets those below it, so a power of two shares no
// bit with the result: 4096 & 4095 is 0, but 4608 & 4607 is 4096. Zero would pass that test and is
// excluded first.
bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool IsDiskOrVolume(SourceKind kind) { return kind == SourceKind::Disk || kind == SourceKind::Volume; }
bool IsImageFile(SourceKind kind) { return kind == SourceKind::RawImage || kind == SourceKind::Vhd; }

platform::TargetAccess FileAccessFor(bool forWriting, bool direct) {
    // Writing ignores the direct flag: image files are written through the cache, which takes any
    // offset and length.
    if (forWriting) return platform::TargetAccess::FileWrite;
    return direct ? platform::TargetAccess::FileReadDirect : platform::TargetAccess::FileRead;
}

// Whole positioned reads of a query handle; false unless every byte arrived.
bool ReadExactly(const platform::TargetHandle& handle, std::uint64_t offset, std::uint8_t* buffer,
                 std::uint64_t length) {
    // A short read is continued from where it stopped. A successful read of no bytes counts as
    // failure, or the loop would spin at the end of the file. After false the buffer may be partly
    // filled.
    while (length > 0) {
        std::uint64_t done = 0;
        if (handle.ReadAt(offset, buffer, std::min(length, kTransferBytes), done) != err::kSuccess || done == 0) {
            return false;
        }
        offset += done;
        buffer += done;
        length -= done;
    }
    return true;
}

// ---- Windows: the disk and storage control codes -------------------------------------------

io::DeviceControlFn ControlOf(const platform::TargetHandle& handle) {
    // The handle is captured by reference, so the function returned must not outlive it.
    return [&handle](std::uint32_t code, const void* in, std::uint32_t inBytes, void* out, std::uint32_t outBytes,
                     std::uint32_t* returned) { return handle.Control(code, in, inBytes, out, outBytes, returned); };
}

// The descriptor's texts and bus, and the drive layout's style and disk signature or GUID.
bool QueryWindowsIdentity(const io::DeviceControlFn& control, WriteTargetInfo& target, std::uint32_t& error) {
    // The descriptor is required and its failure fails the query. The layout is optional: if it
    // cannot be had, layoutKnown stays false and the result is still true.
    const std::vector<std::uint8_t> query = io::StandardPropertyQuery(io::kStorageDeviceProperty);
    std::vector<std::uint8_t> descriptor(kDescriptorBytes, 0);
    std::uint32_t returned = 0;
    error = control(io::kIoctlStorageQueryProperty, query.data(), static_cast<std::uint32_t>(query.size()),
                    descriptor.data(), kDescriptorBytes, &returned);
    io::StorageDeviceFacts facts;
    // A successful call with a short or unreadable answer is given an error code of its own, so
    // that false does not reach the caller together with a success code.
    if (error != err::kSuccess || returned < 40 || !io::ParseStorageDeviceDescriptor(ByteView(descriptor), returned, facts)) {
        if (error == err::kSuccess) error = err::kInvalidParameter;
        return false;
    }
    // Describing and confirming both cut the texts here at 256 characters, so a long text still
    // compares equal to itself.
    auto cut = [](const std::wstring& text) { return platform::WideToUtf8(text.substr(0, 256)); };
    target.vendor = cut(facts.vendor);
    target.product = cut(facts.product);
    target.serial = cut(facts.serial);
    target.busType = facts.busType;

    std::uint32_t size = kLayoutBytes;
    // The buffer grows fourfold while the system calls it too small: 18480, 73920, 295680 and
    // 1182720 bytes. After a fourth refusal the layout stays unknown.
    for (int call = 0; call < 4; ++call) {
        std::vector<std::uint8_t> layout(size, 0);
        const std::uint32_t status =
            control(io::kIoctlDiskGetDriveLayoutEx, nullptr, 0, layout.data(), size, &returned);
        if (status == err::kInsufficientBuffer) {
            size *= 4;
            continue;
        }
        // The first 8 bytes are the partition style and the entry count; the part that depends on
        // the style starts at byte 8.
        if (status == err::kSuccess && returned >= 8) {
            const ByteView view(layout.data(), std::min<std::uint32_t>(returned, size));
            target.layoutKnown = true;
            target.partitionStyle = view.LoadU32Le(0);
            if (target.partitionStyle == 0) target.mbrSignature = view.LoadU32Le(8);
            // Style 1 is GPT, whose disk GUID takes the 16 bytes from offset 8. An answer too
            // short to hold it leaves the id at its default.
            if (target.partitionStyle == 1 && view.Fits(8, 16)) std::memcpy(target.gptDiskId.data(), layout.data() + 8, 16);
        }
        // Reached on success and on errors other than a small buffer, since a bigger buffer would
        // not help with those.
        break;
    }
    return true;
}

// What names the disk a disk target is, as opening it as a source names it: its identity, and
// on Linux its loop backing file.
struct DiskNames {
    std::string identity;
    // Stays empty on the Windows path. For volumes neither field is filled, which is why
    // DescribeWriteTarget compares the names for disks alone.
    std::wstring backingFile;
};

// Fills the target through control codes, with one branch for disks and one for volumes. The
// sector size goes out as a candidate, which DescribeWriteTarget checks before storing it. Of the
// outcomes of the writability query, only write protection refuses the target; other errors are
// passed over and left to the queries that follow.
Result DescribeWindowsDevice(const platform::TargetHandle& handle, WriteTargetInfo& target,
                             std::uint32_t& sectorCandidate, DiskNames& names) {
    const io::DeviceControlFn control = ControlOf(handle);
    std::uint32_t returned = 0;
    // A write-protected medium is refused before the user is asked to confirm anything.
    if (control(io::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &returned) == err::kWriteProtect) {
        return Result{ErrorCode::write_error, err::kWriteProtect};
    }
    if (target.kind == SourceKind::Disk) {
        std::vector<std::uint8_t> geometry(kGeometryExBytes, 0);
        std::uint32_t error = control(io::kIoctlDiskGetDriveGeometryEx, nullptr, 0, geometry.data(), kGeometryExBytes,
                                      &returned);
        std::uint64_t size = 0;
        if (error == err::kSuccess && !io::ParseDiskGeometryEx(ByteView(geometry), returned, size, sectorCandidate)) {
            error = err::kInvalidParameter;
        }
        if (error != err::kSuccess) return SafetyError(error, ErrorCode::read_error);
        target.size = size;
        std::uint8_t number[12] = {};
        error = control(io::kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof(number), &returned);
        // The answer is three 32-bit fields: device type, device number and partition number. The
        // first 8 bytes are enough, as the number is read at offset 4.
        if (error != err::kSuccess || returned < 8) {
            return Result{ErrorCode::unsupported, error != err::kSuccess ? error : err::kInvalidParameter};
        }
        target.diskNumber = static_cast<std::int32_t>(ByteView(number, sizeof(number)).LoadU32Le(4));
        // An all-ones number turns into -1 in the cast and stands for a device that has no disk
        // number.
        if (target.diskNumber == -1) return Result{ErrorCode::unsupported, 0};
        if (!QueryWindowsIdentity(control, target, error)) return SafetyError(error, ErrorCode::unsupported);
        const io::DiskProperties properties = io::QueryDiskProperties(control);
        // Built by the same function and from the same three parts as a source's id, since the two
        // are compared as text afterwards.
        names.identity = io::DiskIdentity(properties.model, properties.serial, size);
        return Result::Ok();
    }
    // For a volume the geometry supplies just the sector size; the size in bytes comes from the
    // length query below.
    std::uint8_t geometry[24] = {};
    std::uint32_t error = control(kIoctlDiskGetDriveGeometry, nullptr, 0, geometry, sizeof(geometry), &returned);
    if (error == err::kSuccess && returned < sizeof(geometry)) error = err::kInvalidParameter;
    if (error != err::kSuccess) return SafetyError(error, ErrorCode::unsupported);
    sectorCandidate = ByteView(geometry, sizeof(geometry)).LoadU32Le(20);  // DISK_GEOMETRY.BytesPerSector
    std::uint8_t length[8] = {};
    error = control(io::kIoctlDiskGetLengthInfo, nullptr, 0, length, sizeof(length), &returned);
    if (error == err::kSuccess && !io::ParseLengthInfo(ByteView(length, sizeof(length)), returned, target.size)) {
        error = err::kInvalidParameter;
    }
    if (error != err::kSuccess) return SafetyError(error, ErrorCode::unsupported);
    target.volumeKey = io::VolumeKeyOfPath(target.path);
    // An empty key cannot identify the volume, and two empty keys would compare equal when the
    // target is confirmed.
    if (target.volumeKey.empty()) return Result{ErrorCode::unsupported, 0};
    return Result::Ok();
}

// ---- Linux: block devices through sysfs and the partition table on the disk -----------------

std::uint64_t DeviceId(std::uint32_t major, std::uint32_t minor) {
    // The major number fills the high half: 8:16 becomes 0x0000000800000010. Widening comes before
    // the shift, because shifting a 32-bit value by 32 is undefined. CurrentDiskNumber takes the
    // halves apart again.
    return (static_cast<std::uint64_t>(major) << 32) | minor;
}

// The disk of the enumeration whose /dev node has these numbers.
const io::DiskInfo* SysfsDiskOf(const std::vector<io::DiskInfo>& disks, std::uint32_t major, std::uint32_t minor) {
    for (const io::DiskInfo& disk : disks) {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        // Matching goes by device numbers, not by path text, and a node that cannot be queried is
        // skipped. The pointer returned leads into the caller's list and is valid only as long as
        // that list is.
        if (platform::QueryBlockNodeNumbers(disk.devicePath, a, b) == err::kSuccess && a == major && b == minor) {
            return &disk;
        }
    }
    return nullptr;
}

// The partition layout as the disk holds it: GPT header at sector 1 ("EFI PART", disk GUID at
// byte 56), else an MBR boot signature (disk signature at byte 440), else raw.
void ReadLayoutIdentity(const platform::TargetHandle& handle, std::uint32_t sectorSize, WriteTargetInfo& target) {
    // Two sectors reach the GPT header whatever the sector size: 1024 bytes for 512-byte sectors,
    // 8192 for 4096-byte ones. The memory is aligned to at least 4096 bytes.
    platform::AlignedBuffer sectors(2u * sectorSize, std::max<std::uint32_t>(sectorSize, 4096));
    if (sectors.data() == nullptr) return;
    std::uint64_t done = 0;
    if (handle.ReadAt(0, sectors.data(), sectors.size(), done) != err::kSuccess || done != sectors.size()) return;
    const std::uint8_t* mbr = sectors.data();
    const std::uint8_t* header = sectors.data() + sectorSize;
    // Set once both sectors have arrived, so a disk without a partition table is a known answer
    // and differs from one that could not be read.
    target.layoutKnown = true;
    // GPT has to be tested first: such a disk normally carries a protective MBR in sector 0 with
    // the same 55 AA signature and would otherwise be taken for MBR.
    if (std::memcmp(header, "EFI PART", 8) == 0) {
        target.partitionStyle = 1;
        std::memcpy(target.gptDiskId.data(), header + 56, 16);
    } else if (mbr[510] == 0x55 && mbr[511] == 0xAA) {
        target.partitionStyle = 0;
        target.mbrSignature = ByteView(mbr, sectorSize).LoadU32Le(440);
    } else {
        target.partitionStyle = 2;
    }
}

// Number and identity of the disk behind an open Linux handle; false when sysfs does not list it.
bool QuerySysfsDisk(const platform::TargetHandle& handle, const platform::TargetBlockFacts& facts,
                    WriteTargetInfo& target, DiskNames* names = nullptr) {
    const std::vector<io::DiskInfo> disks = io::EnumerateSysfsDisks(io::SysfsRoots{}, nullptr);
    const io::DiskInfo* disk = SysfsDiskOf(disks, facts.major, facts.minor);
    // The sector size is bounded before ReadLayoutIdentity, which sizes its buffer by it and finds
    // the GPT header with it.
    if (disk == nullptr || facts.sectorSize == 0 || facts.sectorSize > kMaxTargetSectorSize) return false;
    target.diskNumber = static_cast<std::int32_t>(disk->number);
    target.product = platform::WideToUtf8(disk->model);
    target.serial = platform::WideToUtf8(disk->serial);
    target.busType = static_cast<std::uint32_t>(disk->busKind);
    // No result is checked here: sectors that cannot be read leave layoutKnown false, and
    // SameIdentity compares that flag too.
    ReadLayoutIdentity(handle, facts.sectorSize, target);
    // ConfirmDevice passes no names, as it compares the target's recorded fields instead.
    if (names != nullptr) {
        // The size comes from the open handle, not from the listing entry.
        names->identity = io::DiskIdentity(disk->model, disk->serial, facts.size);
        names->backingFile = disk->backingFile;
    }
    return true;
}

// Fills the target from the open handle's block facts. A disk must also be found in the sysfs
// listing, while a volume is identified by the key of its device node. The sector size is again a
// candidate for the caller to check.
Result DescribeLinuxDevice(const platform::TargetHandle& handle, WriteTargetInfo& target,
                           std::uint32_t& sectorCandidate, DiskNames& names) {
    platform::TargetBlockFacts facts;
    if (const std::uint32_t error = handle.BlockFacts(facts); error != err::kSuccess) {
        return SafetyError(error, ErrorCode::read_error);
    }
    // A write-protected device (a read-only loop device, a locked card) is refused before the
    // user is asked to confirm anything.
    if (facts.readOnly) return Result{ErrorCode::write_error, err::kWriteProtect};
    target.size = facts.size;
    target.deviceId = DeviceId(facts.major, facts.minor);
    sectorCandidate = facts.sectorSize;
    if (target.kind == SourceKind::Disk) {
        if (!QuerySysfsDisk(handle, facts, target, &names)) return Result{ErrorCode::unsupported, 0};
        return Result::Ok();
    }
    target.volumeKey = io::NormaliseVolumeKey(io::CanonicalBlockNode(target.path, io::SysfsRoots{}));
    if (target.volumeKey.empty()) return Result{ErrorCode::unsupported, 0};
    return Result::Ok();
}

// Whether the disk described is the one `info` reads or lies on: the same identity (model, serial
// and size; partitions aside) and loop backing file, which alone tells apart loop devices over
// images of one size.
bool NamesSourceDisk(const io::SourceInfo& info, const DiskNames& names) {
    const std::string own = WholeDiskId(info.id);
    // An empty id is no match, or a source without one would agree with a device whose identity is
    // empty as well.
    return !own.empty() && own == names.identity && info.backingFile == names.backingFile;
}

// ---- image files -----------------------------------------------------------------------------

Result DescribeImageFile(WriteTargetInfo& target) {
    platform::TargetHandle handle;
    if (const std::uint32_t error =
            platform::TargetHandle::Open(target.path, platform::TargetAccess::FileQuery, handle);
        error != err::kSuccess) {
        return SafetyError(error, ErrorCode::read_error);
    }
    platform::TargetFileFacts facts;
    if (const std::uint32_t error = handle.FileFacts(facts); error != err::kSuccess) {
        return Result{ErrorCode::read_error, error};
    }
    if (facts.directory) return Result{ErrorCode::unsupported, 0};
    // The serial and file index name the file itself rather than its path, so ConfirmFile can tell
    // whether the later open reached the same file.
    target.volumeSerial = facts.volumeSerial;
    target.fileIndex = facts.fileIndex;
    // Image files have no sector rule for the writer; a size of 1 lets any offset and length
    // through.
    target.sectorSize = 1;
    if (target.kind == SourceKind::RawImage) {
        target.size = facts.size;
        return Result::Ok();
    }
    // Only a fixed VHD is written in place: its data is the file less the 512-byte footer.
    if (facts.size < kVhdFooterBytes) return Result{ErrorCode::unsupported, 0};
    std::uint8_t footer[kVhdFooterBytes];
    // The footer starts with the text "conectix" and holds the disk type at byte 60, most
    // significant byte first. Dynamic and differencing disks have other types and are refused,
    // because their blocks do not lie in the file at their own offsets.
    if (!ReadExactly(handle, facts.size - kVhdFooterBytes, footer, kVhdFooterBytes) ||
        std::memcmp(footer, "conectix", 8) != 0 || ByteView(footer, sizeof(footer)).LoadU32Be(60) != kVhdFixedDisk) {
        return Result{ErrorCode::unsupported, 0};
    }
    // A file of 1049088 bytes gives 1048576 bytes of data. The size test above keeps the
    // subtraction from wrapping below zero.
    target.size = facts.size - kVhdFooterBytes;
    return Result::Ok();
}

// ---- confirming ------------------------------------------------------------------------------

bool SameIdentity(const WriteTargetInfo& a, const WriteTargetInfo& b) {
    // Size, path and device id are not compared here. A layout that could be read at one time but
    // not at the other counts as a difference through layoutKnown.
    return a.diskNumber == b.diskNumber && a.vendor == b.vendor && a.product == b.product && a.serial == b.serial &&
           a.busType == b.busType && a.layoutKnown == b.layoutKnown && a.partitionStyle == b.partitionStyle &&
           a.mbrSignature == b.mbrSignature && a.gptDiskId == b.gptDiskId;
}

Result ConfirmDevice(WriteTargetHandle& handle, const WriteTargetInfo& target) {
    // A second description is gathered in this record, with the kind and path copied and the rest
    // asked anew, so that disks can be compared field by field.
    WriteTargetInfo now;
    now.kind = target.kind;
    now.path = target.path;
    if (platform::UsesSysfsDisks()) {
        platform::TargetBlockFacts facts;
        if (const std::uint32_t error = handle.handle.BlockFacts(facts); error != err::kSuccess) {
            return SafetyError(error, ErrorCode::device_removed);
        }
        // The size and device numbers come from the open handle and are cheap to compare, so they
        // go before the listing of disks.
        if (facts.size != target.size || DeviceId(facts.major, facts.minor) != target.deviceId) {
            return Result{ErrorCode::device_removed, 0};
        }
        if (target.kind == SourceKind::Volume) {
            now.volumeKey = io::NormaliseVolumeKey(io::CanonicalBlockNode(target.path, io::SysfsRoots{}));
            // A volume has no recorded disk identity; its key, derived once more from the path,
            // takes that place.
            return now.volumeKey == target.volumeKey ? Result::Ok() : Result{ErrorCode::device_removed, 0};
        }
        // A failed identity query counts as a difference. The disk number is not compared: the
        // device numbers above say which device this is, while its place in the listing moves
        // whenever another device is attached or detached.
        if (!QuerySysfsDisk(handle.handle, facts, now)) return Result{ErrorCode::device_removed, 0};
        now.diskNumber = target.diskNumber;
        return SameIdentity(now, target) ? Result::Ok() : Result{ErrorCode::device_removed, 0};
    }
    const io::DeviceControlFn control = ControlOf(handle.handle);
    std::uint8_t length[8] = {};
    std::uint32_t returned = 0;
    std::uint32_t error = control(io::kIoctlDiskGetLengthInfo, nullptr, 0, length, sizeof(length), &returned);
    std::uint64_t size = 0;
    if (error == err::kSuccess && !io::ParseLengthInfo(ByteView(length, sizeof(length)), returned, size)) {
        error = err::kInvalidParameter;
    }
    if (error != err::kSuccess) return SafetyError(error, ErrorCode::device_removed);
    // The size must match exactly, so a volume that was resized since it was described is refused
    // as well.
    if (size != target.size) return Result{ErrorCode::device_removed, 0};
    if (target.kind == SourceKind::Volume) {
        return io::VolumeKeyOfPath(target.path) == target.volumeKey ? Result::Ok()
                                                                    : Result{ErrorCode::device_removed, 0};
    }
    std::uint8_t number[12] = {};
    if (control(io::kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof(number), &returned) != err::kSuccess ||
        returned < 8) {
        return Result{ErrorCode::device_removed, 0};
    }
    now.diskNumber = static_cast<std::int32_t>(ByteView(number, sizeof(number)).LoadU32Le(4));
    // The same query as in DescribeWindowsDevice, so both sides have their texts cut and their
    // layout read alike.
    if (!QueryWindowsIdentity(control, now, error)) return Result{ErrorCode::device_removed, 0};
    return SameIdentity(now, target) ? Result::Ok() : Result{ErrorCode::device_removed, 0};
}

Result ConfirmFile(WriteTargetHandle& handle, const WriteTargetInfo& target) {
    platform::TargetFileFacts facts;
    if (const std::uint32_t error = handle.handle.FileFacts(facts); error != err::kSuccess) {
        return Result{ErrorCode::not_found, error};
    }
    std::uint64_t size = facts.size;
    // The recorded size of a VHD leaves out its footer, so the footer comes off here too. A file
    // shorter than the footer counts as 0 instead of wrapping to a huge size.
    if (target.kind == SourceKind::Vhd) size = size < kVhdFooterBytes ? 0 : size - kVhdFooterBytes;
    if (facts.volumeSerial != target.volumeSerial || facts.fileIndex != target.fileIndex || size != target.size) {
        return Result{ErrorCode::not_found, 0};
    }
    return Result::Ok();
}

// ---- transfers -------------------------------------------------------------------------------

bool Aligned(std::uint64_t value, std::uint32_t alignment) { return value % alignment == 0; }

Result ReadFailure(std::uint32_t error) { return SafetyError(error, ErrorCode::read_error); }
// For reads that report success but bring fewer bytes than asked; the end-of-file code gives the
// caller a cause.
Result ShortRead() { return Result{ErrorCode::read_error, err::kHandleEof}; }

}  // namespace

// The parent's path and kind win. A source that is neither a slice nor None falls back on its own:
// a disk with no parent recorded yields its own path and kind. A slice in that state keeps an
// empty path and kind None, which HasWritableRoot refuses.
SourceRoot RootOf(const io::SourceInfo& info) {
    SourceRoot root;
    const bool whole = info.kind != SourceKind::Slice && info.kind != SourceKind::None;
    root.path = info.parentPath;
    if (whole && root.path.empty()) root.path = info.path;
    // The parent kind is stored as a plain number, so it is checked before the cast; values above
    // None are treated as None.
    root.kind = info.parentKind <= static_cast<std::uint32_t>(SourceKind::None) ? static_cast<SourceKind>(info.parentKind)
                                                                                : SourceKind::None;
    if (whole && root.kind == SourceKind::None) root.kind = info.kind;
    return root;
}

bool HasWritableRoot(const io::SourceInfo& info) {
    const SourceRoot root = RootOf(info);
    // Passing here is not the last word: DescribeWriteTarget still refuses a root that is neither
    // a disk, a volume nor an image file.
    return !root.path.empty() && root.kind != SourceKind::Slice && root.kind != SourceKind::None;
}

bool IsReinterpretedView(const io::SourceInfo& info) {
    const std::string& id = info.id;
    if (id.size() <= 2) return false;
    // Looks for "#ss" directly followed by a digit. "a#ss4096" matches and "a#ssd" does not; the
    // search goes on after a miss, so "a#ssd#ss512" matches too.
    for (std::size_t at = id.find("#ss"); at != std::string::npos; at = id.find("#ss", at + 1)) {
        if (at + 3 < id.size() && id[at + 3] >= '0' && id[at + 3] <= '9') return true;
    }
    return false;
}

void WriteTargetHandle::Close() {
    // The unlock goes through the handle and so must come before it is closed. Its result is
    // ignored, since closing goes ahead either way. Replacing the buffer releases its memory.
    if (locked) {
        (void)handle.UnlockVolume();
        locked = false;
    }
    handle.Close();
    buffer = platform::AlignedBuffer();
}

Result DescribeWriteTarget(const io::SourceInfo& info, WriteTargetInfo& target) {
    // Cleared first, so nothing from an earlier description survives. A failure can still leave
    // the record partly filled, so it is usable only when the result is ok.
    target = WriteTargetInfo{};
    const SourceRoot root = RootOf(info);
    target.kind = root.kind;
    target.path = root.path;
    if (!HasWritableRoot(info)) return Result{ErrorCode::unsupported, 0};
    if (IsImageFile(target.kind)) return DescribeImageFile(target);
    if (!IsDiskOrVolume(target.kind)) return Result{ErrorCode::unsupported, 0};

    platform::TargetHandle handle;
    if (const std::uint32_t error = platform::TargetHandle::Open(target.path, platform::TargetAccess::DeviceQuery, handle);
        error != err::kSuccess) {
        return SafetyError(error, ErrorCode::read_error);
    }
    std::uint32_t sectorCandidate = 0;
    DiskNames names;
    const Result described = platform::UsesSysfsDisks() ? DescribeLinuxDevice(handle, target, sectorCandidate, names)
                                                        : DescribeWindowsDevice(handle, target, sectorCandidate, names);
    if (!described.ok()) return described;
    // A disk's path is a place (a number on Windows, a node on Linux) that another disk takes once
    // the source's has gone: what is written there must be the disk the plan was made from.
    if (target.kind == SourceKind::Disk && !NamesSourceDisk(info, names)) {
        return Result{ErrorCode::device_removed, err::kMediaChanged};
    }
    // The sector size later serves as divisor and as buffer alignment, so zero, values that are
    // not a power of two and values above the limit are refused before it is stored.
    if (!IsPowerOfTwo(sectorCandidate) || sectorCandidate > kMaxTargetSectorSize) return Result{ErrorCode::unsupported, 0};
    target.sectorSize = sectorCandidate;
    return Result::Ok();
}

Result OpenWriteTarget(WriteTargetHandle& handle, const WriteTargetInfo& target, bool forWriting) {
    // Unlocks and closes whatever the handle held before, and empties the buffer that is allocated
    // again below.
    handle.Close();
    handle.kind = target.kind;
    // A zero sector size would mean dividing by zero in the alignment checks, so it becomes 1.
    handle.alignment = target.sectorSize == 0 ? 1 : target.sectorSize;
    handle.aligned = false;
    const ErrorCode fallback = forWriting ? ErrorCode::write_error : ErrorCode::read_error;
    std::uint32_t error = err::kSuccess;
    if (IsDiskOrVolume(target.kind)) {
        handle.aligned = true;
        const platform::TargetAccess access = !forWriting ? platform::TargetAccess::DeviceRead
                                              : target.kind == SourceKind::Volume ? platform::TargetAccess::VolumeWrite
                                                                                  : platform::TargetAccess::DeviceWrite;
        error = platform::TargetHandle::Open(target.path, access, handle.handle);
        if (error == err::kSuccess && handle.buffer.data() == nullptr) {
            // With 512-byte sectors the memory is still aligned to 4096, while offsets and lengths
            // need only follow handle.alignment.
            handle.buffer = platform::AlignedBuffer(kTransferBytes, std::max<std::uint32_t>(handle.alignment, 4096));
            if (handle.buffer.data() == nullptr) {
                handle.Close();
                return Result{ErrorCode::internal, err::kNotEnoughMemory};
            }
        }
    } else if (IsImageFile(target.kind)) {
        // The platform gives image paths their long form itself.
        const std::wstring& path = target.path;
        if (forWriting) {
            // The write handle keeps aligned false and gets no buffer, so WriteTargetRange passes
            // the caller's bytes straight on.
            error = platform::TargetHandle::Open(path, FileAccessFor(true, false), handle.handle);
        } else {
            error = platform::TargetHandle::Open(path, FileAccessFor(false, true), handle.handle);
            std::uint32_t alignment = kFileAlignment;
            std::uint32_t logical = 0;
            std::uint32_t physical = 0;
            if (error == err::kSuccess && handle.handle.FileSectorSizes(logical, physical) == err::kSuccess) {
                // Sector sizes of 512 and 4096 leave the alignment at 4096; a larger one raises
                // it. If they cannot be queried, 4096 stands.
                alignment = std::max({alignment, logical, physical});
            }
            if (error == err::kSuccess && IsPowerOfTwo(alignment) && alignment <= kMaxFileAlignment) {
                handle.buffer = platform::AlignedBuffer(kTransferBytes, alignment);
            }
            // Unbuffered reading needs both the open and the buffer to have worked; if either
            // failed, the fallback below applies.
            if (error == err::kSuccess && handle.buffer.data() != nullptr) {
                handle.aligned = true;
                handle.alignment = alignment;
            } else {
                // Unbuffered reading is a speed-up only: the same bytes come through the cache.
                handle.buffer = platform::AlignedBuffer();
                handle.alignment = 1;
                // The second open replaces the first error, so a failed unbuffered open is
                // reported only through the outcome of this one.
                error = platform::TargetHandle::Open(path, FileAccessFor(false, false), handle.handle);
            }
        }
    } else {
        return Result{ErrorCode::unsupported, 0};
    }
    // Success without an open handle is reported as an invalid handle, so the caller does not get
    // a failure carrying a success code. The handle is closed before returning in either case.
    if (error != err::kSuccess || !handle.IsOpen()) {
        handle.Close();
        return SafetyError(error == err::kSuccess ? err::kInvalidHandle : error, fallback);
    }
    return Result::Ok();
}

Result ConfirmWriteTarget(WriteTargetHandle& handle, const WriteTargetInfo& target) {
    // Opening goes by path, and a path may lead elsewhere by then. Confirming therefore comes
    // after the open and checks size and identity through the handle that the transfers will use.
    if (!handle.IsOpen()) return Result{ErrorCode::internal, 0};
    if (IsDiskOrVolume(target.kind)) return ConfirmDevice(handle, target);
    if (IsImageFile(target.kind)) return ConfirmFile(handle, target);
    return Result{ErrorCode::internal, 0};
}

std::uint32_t CurrentDiskNumber(const WriteTargetInfo& target) {
    if (!platform::UsesSysfsDisks()) return static_cast<std::uint32_t>(target.diskNumber);
    const std::vector<io::DiskInfo> disks = io::EnumerateSysfsDisks(io::SysfsRoots{}, nullptr);
    // On Linux the number is looked up anew, because places in the listing shift as disks come and
    // go. The stored id splits back into major and minor: 0x0000000800000010 gives 8 and 16. A
    // disk no longer listed gives kNoDiskNumber.
    const io::DiskInfo* disk =
        SysfsDiskOf(disks, static_cast<std::uint32_t>(target.deviceId >> 32), static_cast<std::uint32_t>(target.deviceId));
    return disk == nullptr ? io::kNoDiskNumber : disk->number;
}

// Reads in one of three ways: straight into the caller's memory, in whole sectors for devices, or
// in widened units for an unbuffered image. A length of zero succeeds on an open handle. On
// failure, pieces already copied stay in the caller's buffer.
Result ReadTargetRange(WriteTargetHandle& handle, std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (!handle.IsOpen()) return Result{ErrorCode::internal, 0};
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (!handle.aligned) {
        while (length > 0) {
            const std::uint64_t piece = std::min(length, kTransferBytes);
            std::uint64_t done = 0;
            if (const std::uint32_t error = handle.handle.ReadAt(offset, out, piece, done); error != err::kSuccess) {
                return ReadFailure(error);
            }
            if (done != piece) return ShortRead();
            offset += piece;
            out += piece;
            length -= piece;
        }
        return Result::Ok();
    }
    const std::uint32_t alignment = handle.alignment;
    if (IsDiskOrVolume(handle.kind)) {
        // Device ranges are not widened to sector bounds: a misaligned one is treated as an
        // internal error of the caller.
        if (!Aligned(offset, alignment) || !Aligned(length, alignment)) return Result{ErrorCode::internal, err::kInvalidParameter};
        while (length > 0) {
            const std::uint64_t piece = std::min(length, kTransferBytes);
            std::uint64_t done = 0;
            if (const std::uint32_t error = handle.handle.ReadAt(offset, handle.buffer.data(), piece, done);
                error != err::kSuccess) {
                return ReadFailure(error);
            }
            if (done != piece) return ShortRead();
            // Read into the handle's buffer first, since the caller's memory need not be aligned
            // as unbuffered access requires.
            std::memcpy(out, handle.buffer.data(), static_cast<std::size_t>(piece));
            offset += piece;
            out += piece;
            length -= piece;
        }
        return Result::Ok();
    }
    // An unbuffered image file: any offset and length, read in whole units around them.
    while (length > 0) {
        // With alignment 4096, offset 5000 and length 100, r is 904, useful is 100 and span rounds
        // 1004 up to 4096. The read starts at 4096 and the copy at byte 904 of the buffer. Taking
        // r off the transfer size keeps the skipped head and the useful bytes together within the
        // buffer.
        const std::uint64_t r = offset % alignment;
        const std::uint64_t useful = std::min(kTransferBytes - r, length);
        const std::uint64_t span = (r + useful + alignment - 1) / alignment * alignment;
        std::uint64_t done = 0;
        if (const std::uint32_t error = handle.handle.ReadAt(offset - r, handle.buffer.data(), span, done);
            error != err::kSuccess) {
            return ReadFailure(error);
        }
        // The rounded span may reach past the end of the file, so fewer bytes are accepted if the
        // wanted ones came. In a file of 5100 bytes the read above brings 1004, which is just
        // enough.
        if (done < r + useful) return ShortRead();
        std::memcpy(out, handle.buffer.data() + r, static_cast<std::size_t>(useful));
        offset += useful;
        out += useful;
        length -= useful;
    }
    return Result::Ok();
}

Result WriteTargetRange(WriteTargetHandle& handle, std::uint64_t offset, const void* bytes, std::uint64_t length) {
    if (!handle.IsOpen()) return Result{ErrorCode::internal, 0};
    if (handle.aligned) {
        // Image files are written only through their buffered write handle.
        if (!IsDiskOrVolume(handle.kind)) return Result{ErrorCode::internal, err::kAccessDenied};
        // Part of a sector cannot be written alone, and nothing here reads the rest of it to fill
        // it up, so such ranges are refused before a byte is written.
        if (!Aligned(offset, handle.alignment) || !Aligned(length, handle.alignment)) {
            return Result{ErrorCode::internal, err::kInvalidParameter};
        }
    }
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    while (length > 0) {
        const std::uint64_t piece = std::min(length, kTransferBytes);
        const std::uint8_t* from = in;
        if (handle.aligned) {
            // As in reading, the bytes pass through the aligned buffer, because the caller's
            // memory may lie at any address.
            std::memcpy(handle.buffer.data(), in, static_cast<std::size_t>(piece));
            from = handle.buffer.data();
        }
        std::uint64_t done = 0;
        if (const std::uint32_t error = handle.handle.WriteAt(offset, from, piece, done); error != err::kSuccess) {
            return SafetyError(error, ErrorCode::write_error);
        }
        // A write that reports success but falls short is an error too. Pieces written before a
        // failure stay on the target; nothing is rolled back.
        if (done != piece) return Result{ErrorCode::write_error, err::kWriteFault};
        offset += piece;
        in += piece;
        length -= piece;
    }
    return Result::Ok();
}

std::uint32_t FlushWriteTarget(WriteTargetHandle& handle) {
    if (!handle.IsOpen()) return err::kInvalidHandle;
    const std::uint32_t error = handle.handle.Flush();
    // An aligned handle that does not know the flush request counts as flushed, while for buffered
    // image files the same code is returned as an error.
    if (error == err::kInvalidFunction && handle.aligned) return err::kSuccess;
    return error;
}

std::uint32_t RefreshWriteTarget(WriteTargetHandle& handle) {
    // A handle that is not open gives 1, where FlushWriteTarget gives the invalid-handle code;
    // otherwise the platform's result is passed on unchanged.
    if (!handle.IsOpen()) return 1;
    return handle.handle.RefreshPartitions();
}

}  // namespace velmora::engine::safety
