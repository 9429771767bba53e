#pragma once
// One MFT file record (a base record plus its extension records) turned into what the reader
// works with: times and attributes, names, data streams with merged run lists, reparse tag.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/file_system.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/record_header.h"

namespace velmora::engine::fs::ntfs {

inline constexpr std::size_t kMaxNames = 64;
inline constexpr std::size_t kMaxStreams = 64;
inline constexpr std::uint32_t kWofReparseTag = 0x80000017;
inline constexpr std::wstring_view kWofStreamName = L"WofCompressedData";

namespace FileNamespace {
inline constexpr std::uint8_t kPosix = 0;
inline constexpr std::uint8_t kWin32 = 1;
inline constexpr std::uint8_t kDos = 2;
inline constexpr std::uint8_t kWin32AndDos = 3;
}  // namespace FileNamespace

struct FileNameEntry {
    std::uint64_t parentReference = 0;  // record number in bits 0-47, sequence in 48-63
    std::uint8_t nameSpace = 0;
    std::wstring name;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint64_t accessed = 0;
};

struct DataStream {
    std::wstring name;  // empty for the unnamed stream
    bool resident = false;
    std::vector<std::uint8_t> residentBytes;  // only when the parse kept resident data
    std::uint16_t flags = 0;                  // AttributeFlag bits; encrypted gathered from every piece
    std::uint8_t compressionUnitExponent = 0;
    bool valid = false;  // sizes read (resident value, or the piece starting at VCN 0)
    std::uint64_t dataSize = 0;
    std::uint64_t allocatedSize = 0;
    std::uint64_t initializedSize = 0;  // never more than dataSize
    // The data size stated was more than the attribute allocates or (a stream that stores every
    // cluster) the volume holds, and is held to that: the stream cannot give all the bytes its
    // record claims.
    bool sizeHeld = false;
    std::vector<DataRun> runs;  // VCN order, no overlaps, inside the volume

    [[nodiscard]] bool Encrypted() const;
    // LZNT1 compression units (attribute flag 0x1 with a non-zero unit exponent).
    [[nodiscard]] bool Compressed() const;
};

struct MftRecord {
    std::uint32_t recordNumber = 0;
    MftRecordHeader header;
    bool torn = false;
    bool hasStandardInformation = false;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint64_t mftChanged = 0;
    std::uint64_t accessed = 0;
    std::uint32_t fileAttributes = 0;
    std::vector<FileNameEntry> names;  // in the order met
    std::vector<DataStream> streams;   // sorted by name, the unnamed one first
    std::uint32_t reparseTag = 0;
    bool hasIndexRoot = false;
    bool hasAttributeList = false;
    bool attributeListResident = false;
    std::vector<std::uint8_t> attributeListBytes;  // when resident
    std::vector<DataRun> attributeListRuns;        // when not
    std::uint64_t attributeListSize = 0;
    bool attributeListUnresolved = false;
    // Not even tried (the enumeration's budget ran out, or the list is too large): the streams
    // hold what the base record has, and may lack pieces that are not lost.
    bool attributeListSkipped = false;

    [[nodiscard]] bool InUse() const { return (header.flags & RecordFlag::kInUse) != 0; }
    [[nodiscard]] bool IsDirectory() const { return (header.flags & RecordFlag::kDirectory) != 0 || hasIndexRoot; }
};

struct RecordParseOptions {
    std::uint32_t clusterSize = 0;
    std::uint64_t clusterCount = 0;
    bool decodeRuns = false;
    bool keepResidentData = false;
    // Of the clusters, those the device holds (fewer where the volume is larger than its disk or
    // image): runs are placed on these.
    std::uint64_t storedClusters = ~std::uint64_t{0};
};

// `buffers`: the base record first, then extension records, each already fixed up. False when
// there is no buffer or the base header is unusable; damage later in a record keeps what was read
// before it.
[[nodiscard]] bool ParseMftRecord(const std::vector<ByteView>& buffers, const RecordParseOptions& options,
                                  MftRecord& record);
// A base record alone (no extension records).
[[nodiscard]] bool ParseBaseMftRecord(ByteView base, const RecordParseOptions& options, MftRecord& record);

// Stream index 0: the WOF stream of a WOF-compressed file, else the unnamed stream; index k >= 1:
// the k-th named stream. Null when there is none.
[[nodiscard]] const DataStream* SelectDataStream(const MftRecord& record, std::uint16_t index);
[[nodiscard]] bool IsWofCompressed(const MftRecord& record);
// The stream index under which SelectDataStream finds streams[position].
[[nodiscard]] std::uint16_t StreamIndexOf(const MftRecord& record, std::size_t position);

[[nodiscard]] constexpr FileId MakeFileId(std::uint32_t recordNumber, std::uint16_t sequence, std::uint16_t stream) {
    return (FileId{sequence} << 48) | (FileId{stream} << 32) | recordNumber;
}
[[nodiscard]] constexpr std::uint32_t RecordOf(FileId id) { return static_cast<std::uint32_t>(id); }
[[nodiscard]] constexpr std::uint16_t StreamOf(FileId id) { return static_cast<std::uint16_t>(id >> 32); }
[[nodiscard]] constexpr std::uint16_t SequenceOf(FileId id) { return static_cast<std::uint16_t>(id >> 48); }

// File references (parent links, base records): record number in bits 0-47, sequence in 48-63.
[[nodiscard]] constexpr std::uint64_t ReferenceRecord(std::uint64_t reference) { return reference & 0xFFFFFFFFFFFFull; }
[[nodiscard]] constexpr std::uint16_t ReferenceSequence(std::uint64_t reference) {
    return static_cast<std::uint16_t>(reference >> 48);
}
// The sequence number a record had before it was freed: freeing bumps it, skipping 0.
[[nodiscard]] constexpr std::uint16_t PreviousSequence(std::uint16_t sequence) {
    return sequence == 1 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(sequence - 1);
}

}  // namespace velmora::engine::fs::ntfs
