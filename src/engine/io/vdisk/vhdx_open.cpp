// Opening one VHDX file as a layer: the current header, the region table, the metadata, the BAT
// and, for a differencing disk, the parent named by its locator.
#include <algorithm>
#include <array>
#include <vector>

#include "core/engine_log.h"
#include "core/path.h"
#include "engine/base/byte_view.h"
#include "engine/base/guid_text.h"
#include "engine/io/vdisk/layer.h"
#include "engine/io/vdisk/vhdx_format.h"
#include "engine/io/vdisk/vhdx_layer.h"

namespace velmora::engine::io::vdisk {
namespace {

// The second field stays 0 because this verdict comes from the file's contents, not from a failed
// system call.
const OpenFailure kVhdxCorrupt{ErrorCode::corrupt, 0};

// The valid header with the larger sequence number; the first copy on a tie.
bool ChooseHeader(const FileRef& file, VhdxHeader& current) {
    std::array<VhdxHeader, 2> headers;
    std::array<bool, 2> valid{};
    const std::uint64_t offsets[2] = {kVhdxHeader1Offset, kVhdxHeader2Offset};
    for (int i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> bytes(kVhdxHeaderBytes, 0);
        if (!file.Holds(offsets[i], kVhdxHeaderBytes) || file.ReadAt(offsets[i], bytes.data(), bytes.size()) != 0) {
            // A copy that cannot be read is zeroed, including whatever a failed read left behind.
            // It then fails the signature test and counts as invalid, so the other copy can still
            // be used.
            std::fill(bytes.begin(), bytes.end(), 0);
        }
        valid[i] = ParseVhdxHeader(bytes.data(), bytes.size(), headers[i]);
    }
    if (valid[0] && valid[1]) {
        current = headers[1].sequenceNumber > headers[0].sequenceNumber ? headers[1] : headers[0];
    } else if (valid[0] || valid[1]) {
        current = valid[0] ? headers[0] : headers[1];
    } else {
        return false;
    }
    return true;
}

// Takes the first copy that parses; the second is tried when the first is outside the file,
// unreadable or refused. The parser empties the list on each call, so entries of the two copies
// never mix.
bool ReadRegionTable(const FileRef& file, std::vector<VhdxRegion>& regions) {
    for (const std::uint64_t offset : {kVhdxRegionTable1Offset, kVhdxRegionTable2Offset}) {
        if (!file.Holds(offset, kVhdxRegionTableBytes)) continue;
        std::vector<std::uint8_t> bytes(kVhdxRegionTableBytes);
        if (file.ReadAt(offset, bytes.data(), bytes.size()) != 0) continue;
        if (ParseVhdxRegionTable(bytes.data(), bytes.size(), regions)) return true;
    }
    return false;
}

// Reads a region wholly inside the file: {2, 38} when it is not, the read error otherwise.
bool ReadRegion(const FileRef& file, std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out,
                OpenFailure& failure) {
    // Checked before the buffer is sized, so a length taken from the file cannot cause an
    // allocation larger than the file.
    if (!file.Holds(offset, length)) {
        failure = ResultFromWin32(kStatusEof);
        return false;
    }
    out.assign(length, 0);
    if (const std::uint32_t e = file.ReadAt(offset, out.data(), length); e != 0) {
        failure = ResultFromWin32(e);
        return false;
    }
    return true;
}

constexpr std::uint64_t kVhdxMetadataTableBytes = 65536;

// The bytes of the metadata region up to the end of its last item: the table, then as far as an
// entry reaches (the region's own length at most). The region is a MiB or more and mostly empty,
// and a chain opens it once per layer, so only what the items use is read; an item that passes
// the region's end still makes the whole region the answer, and the parser refuses it as before.
// Like any region, the whole of it must lie inside the file.
bool ReadMetadataRegion(const FileRef& file, const VhdxRegion& region, std::vector<std::uint8_t>& out,
                        OpenFailure& failure) {
    if (!file.Holds(region.fileOffset, region.length)) {
        failure = ResultFromWin32(kStatusEof);
        return false;
    }
    const std::uint64_t tableBytes = std::min<std::uint64_t>(region.length, kVhdxMetadataTableBytes);
    if (!ReadRegion(file, region.fileOffset, tableBytes, out, failure)) return false;
    const ByteView table(out.data(), out.size());
    // The signature and count have not been validated yet; that is left to ParseVhdxMetadata. The
    // cap keeps the loads below inside the 64 KiB table whatever the count says.
    const std::uint64_t entries = std::min<std::uint64_t>(table.LoadU16Le(10), 2047);
    std::uint64_t needed = tableBytes;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t itemLength = table.LoadU32Le(32 + 32 * i + 20);
        // The sum is formed in 64 bits, so a large offset plus length cannot wrap. An item at
        // 65536 with 8 bytes gives 65544, and then only 8 bytes are read beyond the table.
        if (itemLength != 0) needed = std::max(needed, table.LoadU32Le(32 + 32 * i + 16) + itemLength);
    }
    needed = std::min<std::uint64_t>(needed, region.length);
    if (needed == tableBytes) return true;
    std::vector<std::uint8_t> rest;
    if (!ReadRegion(file, region.fileOffset + tableBytes, needed - tableBytes, rest, failure)) return false;
    // Appending directly behind the table keeps item offsets, which count from the region's start,
    // valid as indexes into the buffer.
    out.insert(out.end(), rest.begin(), rest.end());
    return true;
}

struct Geometry {
    std::uint64_t chunkRatio = 0;
    std::uint64_t totalEntries = 0;
};

// Works out how many payload blocks share one sector bitmap and how many BAT entries the disk
// needs. With 512-byte sectors a chunk covers 512 * 2^23 bytes, or 4 GiB, so 32 MiB blocks give a
// ratio of 128. The metadata must have passed ParseVhdxMetadata, which rules out a zero block
// size.
bool ComputeGeometry(const VhdxMetadata& metadata, Geometry& geometry, OpenFailure& failure) {
    const std::uint64_t sectorsTimesChunk = std::uint64_t{metadata.logicalSectorSize} * kVhdxSectorsPerChunk;
    if (sectorsTimesChunk % metadata.blockSize != 0) {
        failure = kVhdxCorrupt;
        return false;
    }
    geometry.chunkRatio = sectorsTimesChunk / metadata.blockSize;
    const std::uint64_t dataBlocks =
        metadata.virtualDiskSize / metadata.blockSize + (metadata.virtualDiskSize % metadata.blockSize != 0 ? 1 : 0);
    if (dataBlocks == 0 || geometry.chunkRatio == 0) {
        failure = kVhdxCorrupt;
        return false;
    }
    const std::uint64_t bitmapBlocks = (dataBlocks + geometry.chunkRatio - 1) / geometry.chunkRatio;
    // With a parent, the last chunk counts in full, because its bitmap entry comes after all its
    // payload entries. Without one, the table may end at the last data block. For 320 blocks and a
    // ratio of 128 that is 3 * 129 = 387 entries against 320 + 319 / 128 = 322.
    geometry.totalEntries = metadata.hasParent ? bitmapBlocks * (geometry.chunkRatio + 1)
                                               : dataBlocks + (dataBlocks - 1) / geometry.chunkRatio;
    // The limit bounds the table read into memory to 0x800000 * 8 bytes, or 64 MiB.
    if (geometry.totalEntries > kVhdxMaxBatEntries) {
        failure = {ErrorCode::too_large, 0};
        return false;
    }
    return true;
}

// Lists the relative path first, resolved against the child's own folder, then the two full paths.
// Those two are added even when the locator lacks the key, so the list can hold empty strings.
std::vector<std::wstring> ParentCandidates(const FileRef& file, const VhdxMetadata& metadata) {
    const std::wstring childFolder = core::ParentPath(file.path);
    std::vector<std::wstring> candidates;
    if (std::wstring relative = LocatorValue(metadata, L"relative_path"); !relative.empty()) {
        candidates.push_back(ResolveRelativeLocator(childFolder, std::move(relative)));
    }
    candidates.push_back(LocatorValue(metadata, L"volume_path"));
    candidates.push_back(LocatorValue(metadata, L"absolute_win32_path"));
    return candidates;
}

}  // namespace

// Each stage relies on the one before: the regions locate the metadata, the metadata gives the BAT
// size, and the locator leads to the parent. Depth 0 is the disk at the top of the chain, and
// parents are resolved with depth + 1. The output is written only at the end, so a failure leaves
// it untouched.
bool OpenVhdx(FileRef file, std::uint32_t depth, ChainState& state, Opened& out, OpenFailure& failure) {
    VhdxHeader header;
    if (!ChooseHeader(file, header)) {
        failure = kVhdxCorrupt;
        return false;
    }
    // A log GUID that is not all zeros means the log may hold changes not yet written to their
    // final place. This is only a warning; the tables are used as they stand in the file.
    if (std::any_of(header.logGuid.begin(), header.logGuid.end(), [](std::uint8_t b) { return b != 0; })) {
        EngineLog(EngineLogLevel::Warn, L"io: VHDX log not replayed (opened read-only as it is): " + file.path);
    }

    std::vector<VhdxRegion> regions;
    if (!ReadRegionTable(file, regions) || regions.empty()) {
        failure = kVhdxCorrupt;
        return false;
    }
    const VhdxGuids& guids = KnownVhdxGuids();
    const VhdxRegion* batRegion = nullptr;
    const VhdxRegion* metadataRegion = nullptr;
    // The parser refuses repeated GUIDs, so each pointer is set at most once. Both point into the
    // regions vector, which must not change while they are in use.
    for (const VhdxRegion& region : regions) {
        if (region.guid == guids.batRegion) {
            batRegion = &region;
        } else if (region.guid == guids.metadataRegion) {
            metadataRegion = &region;
        } else if (region.required) {
            failure = {ErrorCode::unsupported, 0};
            return false;
        }
    }
    if (batRegion == nullptr || metadataRegion == nullptr || metadataRegion->length > kVhdxMaxMetadataRegion) {
        failure = kVhdxCorrupt;
        return false;
    }

    VhdxMetadata metadata;
    {
        std::vector<std::uint8_t> bytes;
        if (!ReadMetadataRegion(file, *metadataRegion, bytes, failure)) return false;
        std::uint8_t code = 7;
        if (!ParseVhdxMetadata(bytes.data(), bytes.size(), metadata, code)) {
            // The parser's numbers are cast straight to ErrorCode, so its 6 and 7 must keep
            // matching that enum's values.
            failure = {static_cast<ErrorCode>(code), 0};
            return false;
        }
    }
    Geometry geometry;
    if (!ComputeGeometry(metadata, geometry, failure)) return false;
    // A region longer than needed is accepted and its tail is not read. The entry limit in
    // ComputeGeometry keeps the product small.
    if (batRegion->length < geometry.totalEntries * 8) {
        failure = kVhdxCorrupt;
        return false;
    }
    std::vector<std::uint64_t> bat;
    {
        std::vector<std::uint8_t> bytes;
        if (!ReadRegion(file, batRegion->fileOffset, geometry.totalEntries * 8, bytes, failure)) return false;
        bat.resize(geometry.totalEntries);
        for (std::size_t i = 0; i < bat.size(); ++i) {
            std::uint64_t v = 0;
            // Builds the little-endian value from its highest byte down. The bytes 06 00 10 00 00
            // 00 00 00 become 0x100006: state 6, file offset 1 MiB.
            for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[8 * i + static_cast<std::size_t>(b)];
            bat[i] = v;
        }
    }

    std::unique_ptr<Layer> parent;
    if (metadata.hasParent) {
        const std::vector<std::wstring> candidates = ParentCandidates(file, metadata);
        Guid linkage{}, linkage2{};
        if (!ParseGuid(LocatorValue(metadata, L"parent_linkage"), linkage)) {
            failure = kVhdxCorrupt;
            return false;
        }
        // The second linkage is optional. The flag matters because an unparsed value must not
        // match a parent by accident.
        const bool haveLinkage2 = ParseGuid(LocatorValue(metadata, L"parent_linkage2"), linkage2);
        // A file found at the right path is not enough: it must also be of the kind this function
        // reports and carry a data write GUID that the child recorded.
        const ParentAccept accept = [&](const Opened& opened) {
            return opened.kind == 4 &&
                   (opened.dataWriteGuid == linkage || (haveLinkage2 && opened.dataWriteGuid == linkage2));
        };
        Opened opened;
        if (!ResolveParent(candidates, file.path, depth + 1, state, accept, opened, failure)) return false;
        parent = std::move(opened.layer);
    }
    // Only the top disk describes the chain, so a parent's sizes never replace it. The larger
    // sector size wins: 512 physical with 4096 logical is reported as 4096 physical.
    if (depth == 0) {
        state.kind = 4;
        state.blockSize = metadata.blockSize;
        state.logicalSectorSize = metadata.logicalSectorSize;
        state.physicalSectorSize = std::max(metadata.physicalSectorSize, metadata.logicalSectorSize);
    }
    out.kind = 4;
    // Passed on so that a child opening this file as its parent can compare it with its linkage.
    std::copy(header.dataWriteGuid.begin(), header.dataWriteGuid.end(), out.dataWriteGuid.begin());
    out.layer = std::make_unique<VhdxLayer>(std::move(file), metadata, geometry.chunkRatio, std::move(bat),
                                            std::move(parent));
    return true;
}

}  // namespace velmora::engine::io::vdisk
