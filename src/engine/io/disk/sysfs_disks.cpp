/*
 * Lists the disks of a Linux machine from sysfs, the mount table, udev's database and the by-label
 * links. Enumerate picks and sorts the whole-disk names, reads mounts and labels once, and has
 * ReadDisk build a DiskInfo for each name; ReadPartitions and VolumeOf supply its volumes. Only
 * the size attribute is vital to a disk: most other missing facts just leave a default or an empty
 * text. The first error goes into the caller's Result, and the listing goes on past a disk that
 * fails. While a SysfsSnapshot lives on a thread, calls with the standard roots share one listing.
 * The roots are parameters, so other folders can stand in for the system's.
 */
#include "engine/io/disk/sysfs_disks.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "core/text.h"
#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/storage_descriptors.h"
#include "platform/disk_system.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

constexpr std::uint64_t kSysfsTextLimit = 64 * 1024;
constexpr std::uint64_t kMountInfoLimit = 4 * 1024 * 1024;
constexpr std::uint64_t kSysfsUnit = 512;
constexpr std::uint32_t kSysfsInvalidData = 13;  // ERROR_INVALID_DATA  // sysfs sizes and starts are in 512-byte units

// Keeps the first failure only: once the Result holds an error, later ones are dropped. A null
// pointer means the caller does not want errors, and a success status changes nothing.
void RecordSysfsError(Result* error, std::uint32_t status) {
    if (error != nullptr && error->ok() && status != err::kSuccess) *error = ResultFromWin32(status);
}

// Adds a slash only between two parts that need one: "/sys" and "/sys/" both give "/sys/x", and an
// empty first part gives just "x". The second part is appended as it stands, so it should not
// begin with a slash.
std::wstring Join(std::wstring_view a, std::wstring_view b) {
    std::wstring path(a);
    if (!path.empty() && path.back() != L'/') path += L'/';
    path += b;
    return path;
}

// A whole small text file; nullopt when it cannot be opened or read.
std::optional<std::string> ReadText(const std::wstring& path, std::uint64_t limit, std::uint32_t* status = nullptr) {
    platform::File file;
    std::uint32_t result = platform::File::Open(path, {}, file);
    std::string text;
    // In small pieces: these files are short, and a buffer of the whole limit made (and zeroed)
    // for each of them dominated the cost of listing the disks.
    char piece[4096];
    // Reads until a read returns nothing instead of asking for the file size, since the size
    // reported for sysfs and proc files does not tell the length of their text. A longer text is
    // cut at the limit and still counts as success.
    for (std::uint64_t at = 0; result == err::kSuccess && at < limit;) {
        std::uint64_t got = 0;
        result = file.ReadAt(at, piece, std::min<std::uint64_t>(sizeof(piece), limit - at), got);
        if (result != err::kSuccess || got == 0) break;
        text.append(piece, static_cast<std::size_t>(got));
        at += got;
    }
    // Stored before the result is judged, so the caller learns why nullopt came back. An error
    // halfway through discards the pieces already read.
    if (status != nullptr) *status = result;
    if (result != err::kSuccess) return std::nullopt;
    return text;
}

std::wstring TrimmedWide(const std::string& text) {
    return std::wstring(core::TrimWide(platform::Utf8ToWide(text)));
}

// A file that exists but is empty or blank gives an empty text, not nullopt; callers that need a
// value have to test for both.
std::optional<std::wstring> ReadWide(const std::wstring& path) {
    const auto text = ReadText(path, kSysfsTextLimit);
    if (!text) return std::nullopt;
    return TrimmedWide(*text);
}

// A decimal sysfs value with its line end; nullopt for anything else.
std::optional<std::uint64_t> ParseNumber(const std::string& text) {
    const std::string ascii = platform::WideToUtf8(TrimmedWide(text));
    std::uint64_t value = 0;
    // from_chars stops at the first character that is not a digit, so the end has to be compared
    // as well: "512" passes, "512 kB" does not. A number too large for 64 bits comes back as an
    // error and gives nullopt.
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (ec != std::errc() || end != ascii.data() + ascii.size() || ascii.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ReadNumber(const std::wstring& path) {
    const auto text = ReadText(path, kSysfsTextLimit);
    if (!text) return std::nullopt;
    return ParseNumber(*text);
}

// A sysfs count of 512-byte units as bytes; nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> UnitsToBytes(std::optional<std::uint64_t> units) {
    // The largest count that fits is 2^55 - 1; one more, times 512, would wrap to 0. A count of
    // 2048 gives 1048576 bytes. An absent count passes through as nullopt, so a failed ReadNumber
    // can be handed in directly.
    if (!units || *units > ~std::uint64_t{0} / kSysfsUnit) return std::nullopt;
    return *units * kSysfsUnit;
}

// Answers 0 for a missing or implausible value, so callers have one test for both. What passes is
// at most 65536, so the cast loses nothing.
std::uint32_t SaneSectorSize(std::optional<std::uint64_t> value) {
    if (!value || !IsPlausibleSectorSize(*value)) return 0;
    return static_cast<std::uint32_t>(*value);
}

// all_of is true for an empty range, so emptiness is refused separately; otherwise "loop" without
// a number would pass as a disk name. AllLower does the same for a bare "sd".
bool AllDigits(std::wstring_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

bool AllLower(std::wstring_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'a' && c <= L'z'; });
}

// What the kernel tells of one mounted block device.
struct MountFacts {
    std::wstring mountPoint;
    std::wstring fileSystem;
};

// The lines of a text, without their line feeds.
std::vector<std::wstring_view> SplitLines(std::wstring_view text) {
    std::vector<std::wstring_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a line feed is still delivered, because the missing end is replaced
        // by the text's size. The views point into the caller's text, which must stay alive while
        // they are used.
        const std::size_t end = std::min(text.find(L'\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::map<std::wstring, MountFacts> ReadMounts(const std::wstring& path) {
    std::map<std::wstring, MountFacts> mounts;
    for (MountEntry& entry : ReadMountInfo(path)) {
        MountFacts facts{std::move(entry.mountPoint), std::move(entry.fileSystem)};
        // The mount of the file system's own root wins over bind mounts of its folders; "/" over all.
        const auto found = mounts.find(entry.majorMinor);
        // One device can be mounted in several places, but only one is kept. If a bind mount of
        // /srv is read first and the mount of the device's own root at /home follows, /home
        // replaces it. Once "/" is recorded, nothing but another "/" replaces it, and VolumeOf
        // relies on that to find the system volume.
        if (found == mounts.end() || facts.mountPoint == L"/" ||
            (entry.root == L"/" && found->second.mountPoint != L"/")) {
            mounts[entry.majorMinor] = std::move(facts);
        }
    }
    return mounts;
}

// udev's database line "E:KEY=value" of one block device; empty when absent.
std::map<std::wstring, std::wstring> ReadUdevProperties(const SysfsRoots& roots, const std::wstring& majorMinor) {
    std::map<std::wstring, std::wstring> properties;
    if (majorMinor.empty()) return properties;
    // udev names the file of a block device by "b" and its numbers, so 8:1 is looked up as b8:1.
    const auto text = ReadText(Join(roots.udevData, L"b" + majorMinor), kSysfsTextLimit);
    if (!text) return properties;
    const std::wstring all = platform::Utf8ToWide(*text);
    for (const std::wstring_view line : SplitLines(all)) {
        if (!line.starts_with(L"E:")) continue;
        // The first equals sign splits the line, so a value may contain more of them.
        // "E:ID_FS_TYPE=ext4" gives the key ID_FS_TYPE and the value ext4.
        const std::size_t equals = line.find(L'=');
        if (equals == std::wstring_view::npos) continue;
        properties[std::wstring(line.substr(2, equals - 2))] = std::wstring(line.substr(equals + 1));
    }
    return properties;
}

// /dev/disk/by-label: link name (escaped label) -> the device name the link points at.
std::map<std::wstring, std::wstring> ReadLabels(const SysfsRoots& roots) {
    // The map is keyed by device name, the reverse of the links, because VolumeOf looks up the
    // label of a known device. If two links point at the same device, the one listed last stays.
    std::map<std::wstring, std::wstring> labels;
    const std::wstring folder = Join(roots.dev, L"disk/by-label");
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(folder, entries) != err::kSuccess) return labels;
    for (const auto& entry : entries) {
        std::wstring target;
        if (platform::ReadLinkTarget(Join(folder, entry.name), target) != err::kSuccess) continue;
        const std::size_t slash = target.rfind(L'/');
        // Link targets are relative, such as "../../sda1"; only the part after the last slash is
        // the device name.
        labels[target.substr(slash == std::wstring::npos ? 0 : slash + 1)] = DecodeEscapes(entry.name);
    }
    return labels;
}

// The name settles the kinds that have a prefix of their own. The "sd" names are shared by several
// buses, so for them the class/block link is read: its target is the device's path and names the
// controllers on the way. A link that cannot be read, or a path without a known part, gives Scsi.
BusKind BusOf(const SysfsRoots& roots, const std::wstring& name, const std::wstring& base) {
    if (name.starts_with(L"nvme")) return BusKind::Nvme;
    if (name.starts_with(L"vd") || name.starts_with(L"loop")) return BusKind::Virtual;
    if (name.starts_with(L"mmcblk")) {
        const auto type = ReadWide(Join(base, L"device/type"));
        // An unreadable type counts as an SD card, as does anything other than "MMC".
        return type && *type == L"MMC" ? BusKind::Mmc : BusKind::Sd;
    }
    std::wstring target;
    if (platform::ReadLinkTarget(Join(Join(roots.sysfs, L"class/block"), name), target) == err::kSuccess) {
        if (target.find(L"/usb") != std::wstring::npos) return BusKind::Usb;
        if (target.find(L"/virtio") != std::wstring::npos) return BusKind::Virtual;
        if (target.find(L"/ata") != std::wstring::npos) return BusKind::Sata;
    }
    return BusKind::Scsi;
}

struct Partition {
    std::wstring name;
    std::wstring majorMinor;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// diskSize must be the final size of the disk, as it decides which partitions are dropped and
// where they are cut. With a size of 0, no partition is kept.
std::vector<Partition> ReadPartitions(const std::wstring& base, std::uint64_t diskSize) {
    std::vector<Partition> parts;
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(base, entries) != err::kSuccess) return parts;
    for (const auto& entry : entries) {
        const std::wstring dir = Join(base, entry.name);
        // A disk's folder also holds subfolders such as queue; only partitions have an attribute
        // named "partition", so being able to read it is the test.
        if (!ReadText(Join(dir, L"partition"), kSysfsTextLimit)) continue;
        const auto start = UnitsToBytes(ReadNumber(Join(dir, L"start")));
        const auto size = UnitsToBytes(ReadNumber(Join(dir, L"size")));
        // A partition the kernel placed past the disk end is kept only as far as the disk goes.
        if (!start || !size || *start >= diskSize) continue;
        // A start below the disk size is certain here, so the subtraction cannot wrap. On a disk
        // of 1000 bytes, a partition at 900 with length 200 is kept with length 100. A missing
        // device number becomes an empty text, for which VolumeOf makes no mount or udev match.
        Partition part{entry.name, ReadWide(Join(dir, L"dev")).value_or(L""), *start,
                       std::min(*size, diskSize - *start)};
        parts.push_back(std::move(part));
    }
    // The folder listing promises no order, while DiskInfo::volumes is to be sorted by offset.
    std::sort(parts.begin(), parts.end(), [](const Partition& a, const Partition& b) { return a.offset < b.offset; });
    return parts;
}

// Holds references only, so the roots and both maps must outlive it; Enumerate keeps them until
// all disks are read.
struct DiskContext {
    const SysfsRoots& roots;
    const std::map<std::wstring, MountFacts>& mounts;
    const std::map<std::wstring, std::wstring>& labels;
};

// Serves partitions and whole-disk file systems alike. Later sources overrule earlier ones: the
// mount table replaces udev's file system type, and a by-label link replaces udev's label. A
// volume found in none of them still gets its path, offset and length.
VolumeInfo VolumeOf(const DiskContext& context, const std::wstring& name, const std::wstring& majorMinor,
                    std::uint64_t offset, std::uint64_t length) {
    VolumeInfo volume;
    volume.volumeName = Join(context.roots.dev, name);
    volume.offset = offset;
    volume.length = length;
    const auto udev = ReadUdevProperties(context.roots, majorMinor);
    if (const auto fs = udev.find(L"ID_FS_TYPE"); fs != udev.end()) volume.fileSystem = fs->second;
    if (const auto label = udev.find(L"ID_FS_LABEL_ENC"); label != udev.end()) {
        volume.label = DecodeEscapes(label->second);
    }
    if (const auto mount = context.mounts.find(majorMinor); !majorMinor.empty() && mount != context.mounts.end()) {
        // isSystem can only be set here, so a volume that is not mounted is not marked as the
        // system's.
        volume.fileSystem = mount->second.fileSystem;
        volume.isSystem = mount->second.mountPoint == L"/" ? 1 : 0;
    }
    if (const auto label = context.labels.find(name); label != context.labels.end()) volume.label = label->second;
    return volume;
}

std::wstring BlockFolder(const SysfsRoots& roots, std::wstring_view name) {
    return Join(Join(roots.sysfs, L"class/block"), name);
}

// Attributes that are missing give empty texts, not a failure. An empty majorMinor is the sign
// that the device was not there, and ReadSysfsDiskIdentity uses it that way.
SysfsDiskIdentity ReadIdentity(const std::wstring& base, std::wstring_view name) {
    SysfsDiskIdentity identity;
    identity.majorMinor = ReadWide(Join(base, L"dev")).value_or(L"");
    const std::wstring vendor = ReadWide(Join(base, L"device/vendor")).value_or(L"");
    std::wstring product = ReadWide(Join(base, L"device/model")).value_or(L"");
    if (product.empty()) product = ReadWide(Join(base, L"device/name")).value_or(L"");  // MMC and SD cards
    identity.model = JoinModel(vendor, product);
    identity.serial = ReadWide(Join(base, L"device/serial")).value_or(L"");
    if (identity.serial.empty()) identity.serial = ReadWide(Join(base, L"serial")).value_or(L"");  // virtio
    // Asked for loop devices only; the field stays empty for other disks, as DiskInfo::backingFile
    // requires.
    if (name.starts_with(L"loop")) identity.backingFile = ReadWide(Join(base, L"loop/backing_file")).value_or(L"");
    return identity;
}

std::optional<DiskInfo> ReadDisk(const DiskContext& context, const std::wstring& name, Result* error) {
    const std::wstring base = BlockFolder(context.roots, name);
    std::uint32_t status = 0;
    const auto sizeText = ReadText(Join(base, L"size"), kSysfsTextLimit, &status);
    if (!sizeText) {
        // The disk went away between the listing and now.
        RecordSysfsError(error, status);
        return std::nullopt;
    }
    // Covers both a text that is not a number and a count too large for 64 bits. Without a size
    // the disk cannot be described, so it is dropped and the error recorded.
    const auto sysfsSize = UnitsToBytes(ParseNumber(*sizeText));
    if (!sysfsSize) {
        RecordSysfsError(error, kSysfsInvalidData);
        return std::nullopt;
    }
    DiskInfo disk;
    disk.devicePath = Join(context.roots.dev, name);
    disk.size = *sysfsSize;
    const std::uint32_t logical = SaneSectorSize(ReadNumber(Join(base, L"queue/logical_block_size")));
    const std::uint32_t physical = SaneSectorSize(ReadNumber(Join(base, L"queue/physical_block_size")));
    disk.sectorSize = logical != 0 ? logical : 512;
    // An implausible physical size arrives as 0, and the maximum then yields the logical size, so
    // physical is not below logical.
    disk.physicalSectorSize = std::max(physical, disk.sectorSize);

    platform::BlockDeviceFacts facts;
    status = platform::ProbeBlockDevice(disk.devicePath, facts);
    if (status == err::kSuccess) {
        // The probed values take precedence over those from sysfs. This has to happen before
        // ReadPartitions, which cuts the partitions to disk.size. An implausible logical size from
        // the probe is passed over, and the sysfs one stays.
        disk.size = facts.size;
        if (SaneSectorSize(facts.logicalSectorSize) != 0) disk.sectorSize = facts.logicalSectorSize;
        disk.physicalSectorSize = std::max(SaneSectorSize(facts.physicalSectorSize), disk.sectorSize);
    } else if (status != err::kNotSupported && status != err::kNotReady && status != err::kNoMediaInDrive) {
        // A card reader or drive without its medium is listed like any other disk, without error.
        RecordSysfsError(error, status);
    }

    SysfsDiskIdentity identity = ReadIdentity(base, name);
    disk.model = std::move(identity.model);
    disk.serial = std::move(identity.serial);
    disk.backingFile = std::move(identity.backingFile);
    disk.busKind = BusOf(context.roots, name, base);
    disk.isVirtual = disk.busKind == BusKind::Virtual ? 1 : 0;
    // The kernel's flag alone is not enough: USB hard disks commonly report 0 there, so the bus
    // kind counts as well.
    const bool removable = ReadNumber(Join(base, L"removable")).value_or(0) != 0;
    disk.isRemovable =
        (removable || disk.busKind == BusKind::Usb || disk.busKind == BusKind::Sd || disk.busKind == BusKind::Mmc)
            ? 1
            : 0;
    disk.isReadOnly = ReadNumber(Join(base, L"ro")).value_or(0) != 0 ? 1 : 0;
    // A limit of 0 bytes means the device takes no discards. Without the attribute, trim keeps 255
    // for unknown; noSeekPenalty below is handled alike, with the rotational flag inverted.
    if (const auto discard = ReadNumber(Join(base, L"queue/discard_max_bytes"))) disk.trim = *discard != 0 ? 1 : 0;
    if (const auto rotational = ReadNumber(Join(base, L"queue/rotational"))) {
        disk.noSeekPenalty = *rotational == 0 ? 1 : 0;
    }

    // Still intact here: only the model, serial and backing file were moved out of identity above.
    const std::wstring& majorMinor = identity.majorMinor;
    const auto udev = ReadUdevProperties(context.roots, majorMinor);
    if (const auto table = udev.find(L"ID_PART_TABLE_TYPE"); table != udev.end()) {
        // udev calls an MBR table "dos". Other table types stay 0, unknown.
        disk.layout = table->second == L"gpt" ? 3 : table->second == L"dos" ? 2 : 0;
    }
    const std::vector<Partition> parts = ReadPartitions(base, disk.size);
    for (const Partition& part : parts) {
        disk.volumes.push_back(VolumeOf(context, part.name, part.majorMinor, part.offset, part.length));
    }
    // A file system written to the whole disk, without a partition table.
    if (parts.empty() && (context.mounts.count(majorMinor) != 0 || context.labels.count(name) != 0 ||
                          udev.count(L"ID_FS_TYPE") != 0)) {
        // The single volume spans the whole disk from offset 0. Layout becomes 1, no table, only
        // if udev named no known table type.
        disk.volumes.push_back(VolumeOf(context, name, majorMinor, 0, disk.size));
        if (disk.layout == 0) disk.layout = 1;
    }
    for (const VolumeInfo& volume : disk.volumes) {
        if (volume.isSystem) disk.isSystemDisk = 1;
    }
    return disk;
}

// Loop devices without a file attached exist as names but hold no content, so they are kept off
// the list.
bool IsLoopWithBackingFile(const SysfsRoots& roots, const std::wstring& name) {
    const auto backing = ReadWide(Join(BlockFolder(roots, name), L"loop/backing_file"));
    return backing && !backing->empty();
}

}  // namespace

std::vector<MountEntry> ReadMountInfo(const std::wstring& path) {
    std::vector<MountEntry> entries;
    const auto text = ReadText(path, kMountInfoLimit);
    if (!text) return entries;
    const std::wstring all = platform::Utf8ToWide(*text);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    for (const std::wstring_view line : SplitLines(all)) {
        std::vector<std::wstring_view> fields;
        std::size_t pos = 0;
        while (pos < line.size()) {
            // Fields can be cut at plain spaces because the kernel writes a space inside a path as
            // \040; this is also why decoding waits until after the split. Runs of spaces yield no
            // empty fields.
            const std::size_t next = std::min(line.find(L' ', pos), line.size());
            if (next > pos) fields.push_back(line.substr(pos, next - pos));
            pos = next + 1;
        }
        // The number of optional fields varies, so the type is found from the lone dash and not by
        // a fixed index. In "36 35 8:1 / /home rw shared:1 - ext4 /dev/sda1 rw" the dash is field
        // 7, the type field 8 and the source field 9. Lines without a dash, or with nothing after
        // it, are skipped.
        const auto dash = std::find(fields.begin(), fields.end(), std::wstring_view(L"-"));
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        MountEntry entry;
        entry.majorMinor = std::wstring(fields[2]);
        entry.root = DecodeEscapes(fields[3]);
        entry.mountPoint = DecodeEscapes(fields[4]);
        entry.fileSystem = DecodeEscapes(*(dash + 1));
        if (dash + 2 != fields.end()) entry.source = DecodeEscapes(*(dash + 2));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::wstring> ReadSysfsValue(const std::wstring& path) { return ReadWide(path); }

std::optional<SysfsDiskIdentity> ReadSysfsDiskIdentity(const SysfsRoots& roots, std::wstring_view name) {
    // Accepted names consist of letters and digits only, so the joined path cannot leave the
    // class/block folder.
    if (!IsWholeDiskName(name)) return std::nullopt;
    SysfsDiskIdentity identity = ReadIdentity(BlockFolder(roots, name), name);
    if (identity.majorMinor.empty()) return std::nullopt;
    return identity;
}

// Tells disks from their partitions by form alone, without looking at the file system: sda,
// mmcblk0 and nvme0n1 pass, while sda1, mmcblk0p1 and nvme0n1p2 do not. Kinds of block device not
// named here are refused, which keeps them out of the listing and out of ReadSysfsDiskIdentity.
bool IsWholeDiskName(std::wstring_view name) {
    if (name.starts_with(L"sd") || name.starts_with(L"vd")) return AllLower(name.substr(2));
    if (name.starts_with(L"mmcblk")) return AllDigits(name.substr(6));
    if (name.starts_with(L"loop")) return AllDigits(name.substr(4));
    if (name.starts_with(L"nvme")) {
        const std::wstring_view rest = name.substr(4);
        const std::size_t n = rest.find(L'n');
        return n != std::wstring_view::npos && AllDigits(rest.substr(0, n)) && AllDigits(rest.substr(n + 1));
    }
    return false;
}

// Orders names by runs of digits and runs of other characters, so that nvme2n1 precedes nvme10n1
// and sdz precedes sdaa. Disk numbers follow from this order, so changing it renumbers the disks.
bool DiskNameLess(std::wstring_view a, std::wstring_view b) {
    auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digits = isDigit(a[i]);
        if (digits != isDigit(b[j])) return digits;  // numbers before letters
        std::size_t ie = i;
        std::size_t je = j;
        while (ie < a.size() && isDigit(a[ie]) == digits) ++ie;
        while (je < b.size() && isDigit(b[je]) == digits) ++je;
        std::wstring_view ra = a.substr(i, ie - i);
        std::wstring_view rb = b.substr(j, je - j);
        if (digits) {
            while (ra.size() > 1 && ra.front() == L'0') ra.remove_prefix(1);
            while (rb.size() > 1 && rb.front() == L'0') rb.remove_prefix(1);
        }
        // With leading zeros gone, a longer run of digits is a larger number, so no conversion is
        // needed and none can overflow. Letter runs are compared by length first too, which puts
        // sda before loop0.
        if (ra.size() != rb.size()) return ra.size() < rb.size();
        if (ra != rb) return ra < rb;
        i = ie;
        j = je;
    }
    if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
    // Reached when the runs are equal but zeros may differ, as in loop01 and loop1. The plain
    // comparison keeps different names from counting as equal, which gives the sort one definite
    // order.
    return a < b;
}

// Handles both forms found in the inputs: \x20 from udev and \040 from the mount table each become
// a space. A backslash that does not begin a complete escape is kept as an ordinary character.
std::wstring DecodeEscapes(std::wstring_view text) {
    auto octal = [](wchar_t c) { return c >= L'0' && c <= L'7'; };
    auto hex = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    };
    // The escapes stand for bytes of UTF-8 text: collect bytes, decode once.
    std::string bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == L'\\' && i + 3 < text.size() && text[i + 1] == L'x' && hex(text[i + 2]) >= 0 &&
            hex(text[i + 3]) >= 0) {
            bytes += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 4;
        } else if (text[i] == L'\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
                   octal(text[i + 3])) {
            // Three octal digits can reach 511, so the value is cut to one byte: \777 becomes 255.
            bytes += static_cast<char>(((text[i + 1] - L'0') * 64 + (text[i + 2] - L'0') * 8 + (text[i + 3] - L'0')) &
                                       0xFF);
            i += 4;
        } else {
            // Ordinary characters are turned into UTF-8 as well, so that they and the escaped
            // bytes form one text for the single decode at the end.
            bytes += platform::WideToUtf8(text.substr(i, 1));
            ++i;
        }
    }
    return platform::Utf8ToWide(bytes);
}

namespace {

// depth counts the SysfsSnapshot objects alive on this thread. taken is separate from the list
// because a machine without matching disks gives an empty list, which must not be read again each
// time.
struct SnapshotSlot {
    int depth = 0;
    bool taken = false;
    std::vector<DiskInfo> disks;
};

// Each thread has its own slot, so no lock is needed, but a SysfsSnapshot must be destroyed on the
// thread that created it or the counts go wrong.
thread_local SnapshotSlot tSnapshot;

bool IsDefault(const SysfsRoots& roots) {
    const SysfsRoots standard;
    return roots.sysfs == standard.sysfs && roots.mountInfo == standard.mountInfo && roots.dev == standard.dev &&
           roots.udevData == standard.udevData;
}

std::vector<DiskInfo> Enumerate(const SysfsRoots& roots, Result* error);

}  // namespace

// Reads nothing yet; the first EnumerateSysfsDisks call with the standard roots fills the slot.
SysfsSnapshot::SysfsSnapshot() { ++tSnapshot.depth; }

SysfsSnapshot::~SysfsSnapshot() {
    // Snapshots may be nested; only the end of the outermost one drops the list, and the next
    // snapshot then reads afresh.
    if (--tSnapshot.depth == 0) {
        tSnapshot.taken = false;
        tSnapshot.disks.clear();
    }
}

std::vector<DiskInfo> EnumerateSysfsDisks(const SysfsRoots& roots, Result* error) {
    // The slot does not record which roots it was filled from, so other roots must bypass it in
    // both directions.
    if (tSnapshot.depth == 0 || !IsDefault(roots)) return Enumerate(roots, error);
    if (!tSnapshot.taken) {
        tSnapshot.disks = Enumerate(roots, error);
        tSnapshot.taken = true;
    }
    // Returns a copy, so a caller may change its list without affecting later calls in the same
    // snapshot.
    return tSnapshot.disks;
}

namespace {

std::vector<DiskInfo> Enumerate(const SysfsRoots& roots, Result* error) {
    std::vector<platform::DirectoryEntry> entries;
    const std::uint32_t status = platform::ListDirectory(Join(roots.sysfs, L"class/block"), entries);
    if (status != err::kSuccess) {
        RecordSysfsError(error, status);
        return {};
    }
    std::vector<std::wstring> names;
    for (const auto& entry : entries) {
        if (!IsWholeDiskName(entry.name)) continue;
        if (entry.name.starts_with(L"loop") && !IsLoopWithBackingFile(roots, entry.name)) continue;
        names.push_back(entry.name);
    }
    // Must come before the loop below, where the place in this list becomes the disk's number.
    std::sort(names.begin(), names.end(), DiskNameLess);

    const auto mounts = ReadMounts(roots.mountInfo);
    const auto labels = ReadLabels(roots);
    const DiskContext context{roots, mounts, labels};
    std::vector<DiskInfo> disks;
    // A disk's number is its place among the names listed, so a disk that vanishes while the
    // others are read does not renumber the rest.
    for (std::size_t index = 0; index < names.size(); ++index) {
        std::optional<DiskInfo> disk = ReadDisk(context, names[index], error);
        if (!disk) continue;
        // With sda, sdb and sdc listed and sdb gone by the time it is read, sda keeps 0 and sdc
        // keeps 2. The number can therefore differ from the place in the returned vector.
        disk->number = static_cast<std::uint32_t>(index);
        disks.push_back(std::move(*disk));
    }
    return disks;
}

}  // namespace

}  // namespace velmora::engine::io
