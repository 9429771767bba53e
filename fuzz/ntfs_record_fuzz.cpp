// NTFS on-disk parsing without a volume: boot sector, record fixups and header, attribute walk,
// run lists, the record model over one to three buffers, and attribute lists.
//   byte 0: cluster size shift (bits 0-3), run decoding (bit 4), buffer count (bits 5-6)
//   bytes 1-4: the cluster count the record is checked against
//   the rest: the record bytes (also read as a boot sector, a run list and an attribute list)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/fs/ntfs/attribute_iterator.h"
#include "engine/fs/ntfs/attribute_list.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/mft_record.h"
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/fs/ntfs/record_header.h"

namespace {

using namespace velmora::engine::fs::ntfs;
using velmora::engine::ByteView;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckRuns(const std::vector<DataRun>& runs, std::uint64_t clusterCount) {
    std::uint64_t next = 0;
    for (const DataRun& run : runs) {
        Check(run.length > 0 && run.vcn >= next);
        Check(run.sparse || (run.lcn < clusterCount && run.length <= clusterCount - run.lcn));
        next = run.vcn + run.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint32_t clusterSize = 512u << (data[0] & 0x0F);
    const bool decodeRuns = (data[0] & 0x10) != 0;
    const std::size_t bufferCount = 1 + ((data[0] >> 5) & 3) % 3;
    const std::uint64_t clusterCount = ByteView(data + 1, 4).LoadU32Le(0);
    std::vector<std::uint8_t> record(data + 5, data + size);

    NtfsBootParams boot;
    if (ParseNtfsBoot(record.data(), record.size(), boot)) {
        Check(boot.clusterSize <= 0x200000 && boot.fileRecordSize >= 512 && boot.fileRecordSize <= 65536);
        Check(boot.mftCluster < boot.clusterCount && boot.mftMirrCluster < boot.clusterCount);
    }

    std::vector<DataRun> raw;
    (void)DecodeMappingPairs(record.data(), record.size(), clusterCount, raw, 64);
    Check(raw.size() <= 64);

    const AttributeList list = ParseAttributeList(record.data(), record.size());
    bool broken = list.broken;
    Check(ListedRecords(list, 0, 8, broken).size() <= 8);

    // Fixups work on whole 512-byte strides.
    std::vector<std::uint8_t> fixed(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(record.size() / 512 * 512));
    (void)ApplyFixups(fixed.data(), fixed.size());
    MftRecordHeader header;
    if (ParseRecordHeader(fixed.data(), fixed.size(), header)) Check(header.usedSize <= fixed.size());
    AttributeIterator walk(record.data(), record.size());
    AttributeView a;
    while (walk.Next(a)) {
        if (!a.nonResident) continue;
        std::vector<DataRun> runs;
        (void)DecodeMappingPairs(a.runList, a.runListLength, a.startVcn, runs, kMaxDataPieceRuns);
    }

    // The record as base plus extension records: the bytes cut into equal parts.
    std::vector<ByteView> buffers;
    const std::size_t part = record.size() / bufferCount;
    for (std::size_t i = 0; i < bufferCount; ++i) buffers.emplace_back(record.data() + i * part, part);
    MftRecord parsed;
    if (ParseMftRecord(buffers, {clusterSize, clusterCount, decodeRuns, true}, parsed)) {
        Check(parsed.names.size() <= kMaxNames && parsed.streams.size() <= kMaxStreams);
        for (const DataStream& s : parsed.streams) {
            CheckRuns(s.runs, clusterCount);
            Check(s.initializedSize <= s.dataSize || s.resident);
        }
        for (std::uint16_t i = 0; i <= parsed.streams.size() + 1; ++i) (void)SelectDataStream(parsed, i);
        (void)IsWofCompressed(parsed);
    }
    return 0;
}
