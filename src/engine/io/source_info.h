#pragma once
// What a device is, where its bytes physically live, and the stable identity string that saved
// sessions and image maps key their data by.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::io {

enum class SourceKind : std::uint8_t {
    Disk = 0,      // a physical disk opened by number
    Volume = 1,    // a mounted volume addressed by its device path
    RawImage = 2,  // an image file read byte for byte
    Vhd = 3,
    Vhdx = 4,
    Slice = 5,  // a byte range of another device
    None = 6,
};

enum class BusKind : std::uint8_t {
    Unknown = 0,
    Ata = 1,
    Sata = 2,
    Scsi = 3,
    Sas = 4,
    Nvme = 5,
    Usb = 6,
    Sd = 7,
    Mmc = 8,
    Virtual = 9,
    Raid = 10,
    Other = 11,
};

inline constexpr std::uint32_t kNoDiskNumber = 0xFFFFFFFFu;

// The bus name shown next to a disk ("SATA", "NVMe", ...); empty for an unknown bus.
[[nodiscard]] const wchar_t* BusKindName(BusKind bus);

struct SourceInfo {
    SourceKind kind = SourceKind::None;
    // "\\.\PhysicalDriveN" for a disk, the final path of an image file, the parent's path for a slice.
    std::wstring path;
    std::wstring displayName;
    std::wstring model;
    std::wstring serial;
    std::uint32_t diskNumber = kNoDiskNumber;
    BusKind busKind = BusKind::Unknown;
    std::uint8_t isSystemDisk = 0;
    std::uint8_t isRemovable = 0;
    // Stable identity, compared as a whole: "disk:...", "image:...", parent + "@off+len" for a slice.
    std::string id;
    // The whole source (disk or image file) whose bytes this device shows; the write gate opens it.
    std::wstring parentPath;
    std::uint64_t absoluteOffset = 0;
    std::uint32_t parentKind = static_cast<std::uint32_t>(SourceKind::None);
    std::uint32_t parentDiskNumber = kNoDiskNumber;
    // The backing file of a loop device (Linux; a slice keeps its disk's), empty elsewhere: two
    // loop devices over images of one size have the same id, and only this tells them apart.
    std::wstring backingFile;
};

// "disk:" + model + "|" + serial + "|" + the size the disk reported (before rounding to sectors).
[[nodiscard]] std::string DiskIdentity(std::wstring_view model, std::wstring_view serial, std::uint64_t reportedSize);

// "image:" + lower-cased path + "|" + data size + "|" + last-write FILETIME, for raw images and
// fixed VHDs. Changing the file changes its identity.
[[nodiscard]] std::string ImageIdentity(std::wstring_view path, std::uint64_t dataSize, std::uint64_t lastWriteFileTime);

// parentId + "@" + offset + "+" + length, offset and length already clamped to the parent.
[[nodiscard]] std::string SliceIdentity(std::string_view parentId, std::uint64_t offset, std::uint64_t length);

}  // namespace velmora::engine::io
