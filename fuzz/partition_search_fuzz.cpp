// The partition search with merge on small disks built from fuzzer bytes. Input: flags (bit 0 the
// deep pass, bit 1 4,096-byte sectors, bits 2-3 the table style asked for: 0 decide, 2 MBR,
// 3 GPT), u8 disk size in 64 KiB units (deep: at most 1 MiB), then records placed by byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/part/partition_search.h"
#include "engine/part/table_from_found.h"
#include "engine/part/table_writer.h"
#include "partition_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::part;
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const bool deep = (flags & 1) != 0;
    const std::uint32_t ss = (flags & 2) != 0 ? 4096 : 512;
    std::uint64_t diskSize = (std::uint64_t{data[1]} + 1) * 65536;
    if (deep) diskSize = std::min<std::uint64_t>(diskSize, 1 << 20);
    velmora::fuzz::SparseDisk disk(diskSize, ss);
    disk.PlaceRecords(data + 2, size - 2, 1);
    SearchOptions options;
    options.deep = deep ? 1 : 0;
    options.scheme = static_cast<std::uint8_t>((flags >> 2) & 3);
    const std::vector<FoundPartition> found = SearchPartitions(disk, options, nullptr, {}, {});
    for (const TableScheme scheme : {TableScheme::Mbr, TableScheme::Gpt}) {
        const std::vector<PartitionEntry> entries = TableFromFound(scheme, found, disk.Size(), ss);
        std::string key;
        (void)PrepareTableWrite(disk, scheme, entries, key);
    }
    return 0;
}
