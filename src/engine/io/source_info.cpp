/*
 * Builds the bus labels and the identity strings by plain concatenation; saved data is keyed by
 * these strings, so a changed separator, order or number format would orphan it.
 */
#include "engine/io/source_info.h"

#include "core/text.h"

namespace velmora::engine::io {

const wchar_t* BusKindName(BusKind bus) {
    switch (bus) {
        case BusKind::Unknown: return L"";
        case BusKind::Ata: return L"ATA";
        case BusKind::Sata: return L"SATA";
        case BusKind::Scsi: return L"SCSI";
        case BusKind::Sas: return L"SAS";
        case BusKind::Nvme: return L"NVMe";
        case BusKind::Usb: return L"USB";
        case BusKind::Sd: return L"SD";
        case BusKind::Mmc: return L"MMC";
        case BusKind::Virtual: return L"Virtual";
        case BusKind::Raid: return L"RAID";
        case BusKind::Other: return L"Other";
    }
    // Reached only by a number cast to the enum that matches no enumerator.
    return L"";
}

std::string DiskIdentity(std::wstring_view model, std::wstring_view serial, std::uint64_t reportedSize) {
    std::string id = "disk:";
    id += platform::WideToUtf8(model);
    id += '|';
    id += platform::WideToUtf8(serial);
    id += '|';
    id += std::to_string(reportedSize);
    return id;
}

std::string ImageIdentity(std::wstring_view path, std::uint64_t dataSize, std::uint64_t lastWriteFileTime) {
    std::string id = "image:";
    // Lower-cased so that the same path typed in another case gives the same id.
    id += platform::WideToUtf8(core::ToLowerInvariant(path));
    id += '|';
    id += std::to_string(dataSize);
    id += '|';
    id += std::to_string(lastWriteFileTime);
    return id;
}

// Nested slices append: "disk:M|S|1000" cut at 100 for 50 becomes "disk:M|S|1000@100+50", and a
// slice of that adds another "@" part.
std::string SliceIdentity(std::string_view parentId, std::uint64_t offset, std::uint64_t length) {
    std::string id(parentId);
    id += '@';
    id += std::to_string(offset);
    id += '+';
    id += std::to_string(length);
    return id;
}

}  // namespace velmora::engine::io
