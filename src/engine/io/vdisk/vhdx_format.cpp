/*
 * Decodes VHDX headers, region tables and metadata from byte buffers that the caller has already
 * read; nothing here touches a file. The parsers check pointer, size and signature before any
 * other field, and the header and region table must also match their stored CRC-32C. The metadata
 * is not checked against a CRC here, so its offsets, lengths and values are tested one by one
 * instead. Regions and items are recognised by comparing raw GUID bytes with a single table built
 * on first use. After a false return the output may be partly filled, so callers use it only on
 * true.
 */
#include "engine/io/vdisk/vhdx_format.h"

#include <cstring>

#include "core/checksums.h"
#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/base/guid_text.h"

namespace velmora::engine::io::vdisk {
namespace {

GuidBytes16 GuidOfText(const wchar_t* text) {
    GuidBytes16 bytes{};
    // The texts are fixed and valid; a failure would leave zeros that match no file.
    (void)ParseGuid(text, bytes);
    return bytes;
}

VhdxGuids MakeGuids() {
    VhdxGuids g;
    g.batRegion = GuidOfText(L"2DC27766-F623-4200-9D64-115E9BFD4A08");
    g.metadataRegion = GuidOfText(L"8B7CA206-4790-4B9A-B8FE-575F050F886E");
    g.fileParameters = GuidOfText(L"CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
    g.virtualDiskSize = GuidOfText(L"2FA54224-CD1B-4876-B211-5DBED83BF4B8");
    g.page83Data = GuidOfText(L"BECA12AB-B2E6-4523-93EF-C309E000C746");
    g.logicalSectorSize = GuidOfText(L"8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
    g.physicalSectorSize = GuidOfText(L"CDA348C7-445D-4471-9CC9-E9885251C556");
    g.parentLocator = GuidOfText(L"A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
    g.parentLocatorType = GuidOfText(L"B04AEFB7-D19E-4A81-B789-25B8E9445913");
    return g;
}

// Keeps the 16 bytes in file order, without swapping the leading GUID fields, so the result can be
// compared directly with KnownVhdxGuids. It makes no range check itself: the caller has to know
// that offset + 16 lies inside the view.
GuidBytes16 LoadGuid(const ByteView& view, std::uint64_t offset) {
    GuidBytes16 g{};
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = view.LoadU8(offset + i);
    return g;
}

// CRC-32C of the structure with its 4-byte checksum field at offset 4 counted as zero.
std::uint32_t StructureCrc(const std::uint8_t* bytes, std::uint64_t length) {
    static constexpr std::uint8_t kZero[4] = {};
    std::uint32_t crc = core::Crc32c(bytes, 4);
    crc = core::Crc32c(kZero, 4, crc);
    // Continues the running CRC after the four zeros, at the first byte behind the checksum field.
    // The subtraction is unsigned and would wrap for a length below 8; both callers pass a fixed
    // structure size, 4096 or 65536.
    return core::Crc32c(bytes + 8, length - 8, crc);
}

// Zero needs its own test because 0 & (0 - 1) is also 0. For example 8 & 7 is 0 and passes, while
// 12 & 11 is 8 and fails.
bool IsVhdxPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Entries may point at the same key and value bytes again and again, so the decoded text is
// capped as a whole: a real locator holds a handful of short paths.
constexpr std::uint64_t kMaxLocatorTextBytes = kVhdxMiB;

// One parent locator item: type GUID, key-value count, 12-byte entries, UTF-16 texts.
bool ParseParentLocator(const ByteView& item, VhdxMetadata& out, std::uint8_t& failureCode) {
    // The length test comes first so that the GUID at 0 and the count at 18 can be loaded. Only
    // this refusal sets code 6; the later ones keep the code 7 that ParseVhdxMetadata set
    // beforehand.
    if (item.length < 20 || LoadGuid(item, 0) != KnownVhdxGuids().parentLocatorType) {
        failureCode = 6;
        return false;
    }
    const std::uint64_t count = item.LoadU16Le(18);
    std::uint64_t textBytes = 0;
    // Starts from the pairs already collected, so several locator items in one metadata table
    // share one cap instead of getting a fresh one each.
    for (const auto& [k, v] : out.locatorPairs) textBytes += 2 * (k.size() + v.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        // Entries follow the 20-byte head directly: entry 0 is at 20, entry 1 at 32, entry 2 at
        // 44. The key and value offsets inside them count from the start of the item, not from the
        // entry.
        const std::uint64_t at = 20 + 12 * i;
        if (!item.Fits(at, 12)) return false;
        const std::uint64_t keyOffset = item.LoadU32Le(at);
        const std::uint64_t valueOffset = item.LoadU32Le(at + 4);
        const std::uint64_t keyLength = item.LoadU16Le(at + 8);
        const std::uint64_t valueLength = item.LoadU16Le(at + 10);
        if (!item.Fits(keyOffset, keyLength) || !item.Fits(valueOffset, valueLength)) return false;
        if (keyLength % 2 != 0 || valueLength % 2 != 0) return false;
        textBytes += keyLength + valueLength;
        // Tested before the pair is decoded, so the pair that would pass the cap is never
        // allocated.
        if (textBytes > kMaxLocatorTextBytes) return false;
        out.locatorPairs.emplace_back(core::Utf16LeToWide(item.data + keyOffset, keyLength / 2, false),
                                      core::Utf16LeToWide(item.data + valueOffset, valueLength / 2, false));
    }
    out.parentLocatorPresent = true;
    return true;
}

}  // namespace

const VhdxGuids& KnownVhdxGuids() {
    // A function-local static is initialised once, even when several threads arrive together, and
    // the returned reference stays valid afterwards.
    static const VhdxGuids guids = MakeGuids();
    return guids;
}

bool ParseVhdxHeader(const std::uint8_t* bytes, std::uint64_t length, VhdxHeader& out) {
    out = {};
    if (bytes == nullptr || length < kVhdxHeaderBytes || std::memcmp(bytes, "head", 4) != 0) return false;
    const ByteView view(bytes, kVhdxHeaderBytes);
    if (StructureCrc(bytes, kVhdxHeaderBytes) != view.LoadU32Le(4)) return false;
    out.sequenceNumber = view.LoadU64Le(8);
    out.fileWriteGuid = LoadGuid(view, 16);
    out.dataWriteGuid = LoadGuid(view, 32);
    out.logGuid = LoadGuid(view, 48);
    out.logVersion = view.LoadU16Le(64);
    out.version = view.LoadU16Le(66);
    out.logLength = view.LoadU32Le(68);
    out.logOffset = view.LoadU64Le(72);
    // The fields are already filled when the version is refused, so a false result can come with a
    // populated header.
    return out.version == 1;
}

bool ParseVhdxRegionTable(const std::uint8_t* bytes, std::uint64_t length, std::vector<VhdxRegion>& out) {
    out.clear();
    if (bytes == nullptr || length < kVhdxRegionTableBytes || std::memcmp(bytes, "regi", 4) != 0) return false;
    const ByteView view(bytes, kVhdxRegionTableBytes);
    if (StructureCrc(bytes, kVhdxRegionTableBytes) != view.LoadU32Le(4)) return false;
    const std::uint32_t count = view.LoadU32Le(8);
    // With 2047 entries the last one ends at 16 + 32 * 2047 = 65520, inside the 65536 bytes of the
    // view, so the loop needs no range checks.
    if (count > 2047) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = 16 + 32 * i;
        VhdxRegion region;
        region.guid = LoadGuid(view, at);
        region.fileOffset = view.LoadU64Le(at + 16);
        region.length = view.LoadU32Le(at + 24);
        region.required = (view.LoadU32Le(at + 28) & 1) != 0;
        // The lower bound keeps regions clear of the first MiB, where both headers and both region
        // tables lie.
        if (region.fileOffset < kVhdxMiB || region.fileOffset % kVhdxMiB != 0) return false;
        if (region.length == 0 || region.length % kVhdxMiB != 0) return false;
        for (const VhdxRegion& earlier : out) {
            if (earlier.guid == region.guid) return false;
        }
        out.push_back(region);
    }
    return true;
}

bool ParseVhdxMetadata(const std::uint8_t* region, std::uint64_t length, VhdxMetadata& out,
                       std::uint8_t& failureCode) {
    out = {};
    // Corrupt is the default, so a plain return false below reports 7; the unsupported cases
    // overwrite it with 6.
    failureCode = 7;
    if (region == nullptr || length < 65536 || std::memcmp(region, "metadata", 8) != 0) return false;
    const ByteView view(region, length);
    const auto count = static_cast<std::int16_t>(view.LoadU16Le(10));
    // The upper limit also bounds the loads below: 32 + 32 * 2047 is exactly 65536, the minimum
    // length tested above.
    if (count < 1 || count > 2047) return false;
    const VhdxGuids& g = KnownVhdxGuids();
    bool haveParameters = false, haveSize = false, haveLogical = false, havePhysical = false;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count); ++i) {
        const std::uint64_t at = 32 + 32 * i;
        const GuidBytes16 guid = LoadGuid(view, at);
        const std::uint64_t offset = view.LoadU32Le(at + 16);
        const std::uint64_t itemLength = view.LoadU32Le(at + 20);
        const bool required = (view.LoadU8(at + 24) & 4) != 0;
        // Items must start behind the 64 KiB table. An empty item skips the offset test, as it has
        // no bytes to locate.
        if (itemLength != 0 && (offset < 65536 || !view.Fits(offset, itemLength) || itemLength > kVhdxMiB)) {
            return false;
        }
        const ByteView item = view.Sub(offset, itemLength);
        if (guid == g.fileParameters) {
            if (itemLength != 8) return false;
            out.blockSize = item.LoadU32Le(0);
            out.leaveBlockAllocated = (item.LoadU8(4) & 1) != 0;
            out.hasParent = (item.LoadU8(4) & 2) != 0;
            haveParameters = true;
        } else if (guid == g.virtualDiskSize) {
            if (itemLength != 8) return false;
            out.virtualDiskSize = item.LoadU64Le(0);
            haveSize = true;
        } else if (guid == g.page83Data) {
            if (itemLength != 16) return false;
            out.page83Data = LoadGuid(item, 0);
        } else if (guid == g.logicalSectorSize) {
            if (itemLength != 4) return false;
            out.logicalSectorSize = item.LoadU32Le(0);
            haveLogical = true;
        } else if (guid == g.physicalSectorSize) {
            if (itemLength != 4) return false;
            out.physicalSectorSize = item.LoadU32Le(0);
            havePhysical = true;
        } else if (guid == g.parentLocator) {
            if (!ParseParentLocator(item, out, failureCode)) return false;
        } else if (required) {
            failureCode = 6;
            return false;
        }
    }
    if (!haveParameters || !haveSize || !haveLogical || !havePhysical) return false;
    if (!IsVhdxPowerOfTwo(out.blockSize) || out.blockSize < kVhdxMiB || out.blockSize > 256 * kVhdxMiB) return false;
    const auto validSector = [](std::uint32_t s) { return s == 512 || s == 4096; };
    if (!validSector(out.logicalSectorSize) || !validSector(out.physicalSectorSize)) return false;
    if (out.virtualDiskSize == 0 || out.virtualDiskSize > (std::uint64_t{1} << 46)) return false;
    // The sector check above has already ruled out a zero divisor.
    if (out.virtualDiskSize % out.logicalSectorSize != 0) return false;
    // Tested after the loop because the locator entry may come before or after the file
    // parameters.
    if (out.hasParent && !out.parentLocatorPresent) return false;
    failureCode = 0;
    return true;
}

std::wstring LocatorValue(const VhdxMetadata& metadata, std::wstring_view key) {
    for (const auto& [k, v] : metadata.locatorPairs) {
        if (k == key) return v;
    }
    return {};
}

}  // namespace velmora::engine::io::vdisk
