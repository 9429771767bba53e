// Partition tables from fuzzer bytes: MBR, extended boot records and GPT pieces placed sparsely on
// disks up to 2^32 sectors, read, checked, arranged and planned for writing again. Input: flags
// (bit 0 fixes the GPT header and array checksums of the headers at sector 1 and at the disk end,
// bit 1 gives 4,096-byte sectors), u32 LE disk size in sectors, then records placed by sector.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/part/table_layout.h"
#include "engine/part/table_reader.h"
#include "engine/part/table_writer.h"
#include "partition_fuzz_support.h"

namespace {

using namespace velmora;

// Makes a GPT header at `lba` consistent with the array it names (what a fuzzer cannot compute).
void FixGptChecksums(fuzz::SparseDisk& disk, std::uint64_t lba, std::uint32_t ss) {
    std::vector<std::uint8_t> header(ss);
    (void)disk.Read(lba * ss, header.data(), ss);
    const engine::ByteView b(header.data(), header.size());
    if (!b.Matches(0, "EFI PART")) return;
    const std::uint64_t arrayLba = b.LoadU64Le(72);
    const std::uint64_t arrayBytes = std::uint64_t{b.LoadU32Le(80)} * b.LoadU32Le(84);
    if (arrayBytes <= (4u << 20)) {
        std::vector<std::uint8_t> array(arrayBytes);
        (void)disk.Read(arrayLba * ss, array.data(), array.size());
        const std::uint32_t crc = core::Crc32(array.data(), array.size());
        std::memcpy(header.data() + 88, &crc, 4);
    }
    const std::uint32_t size = std::min<std::uint32_t>(b.LoadU32Le(12), ss);
    std::memset(header.data() + 16, 0, 4);
    const std::uint32_t crc = core::Crc32(header.data(), size);
    std::memcpy(header.data() + 16, &crc, 4);
    disk.Overwrite(lba * ss, header.data(), ss);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::part;
    if (size < 5) return 0;
    const std::uint8_t flags = data[0];
    std::uint32_t sectors = 0;
    std::memcpy(&sectors, data + 1, 4);
    const std::uint32_t ss = (flags & 2) != 0 ? 4096 : 512;
    fuzz::SparseDisk disk(std::uint64_t{sectors} * ss, ss);
    disk.PlaceRecords(data + 5, size - 5, ss);
    if ((flags & 1) != 0 && sectors > 0) {
        FixGptChecksums(disk, 1, ss);
        FixGptChecksums(disk, sectors - 1, ss);
    }
    const PartitionTable table = ReadPartitionTable(disk);
    for (const TableScheme scheme : {TableScheme::Mbr, TableScheme::Gpt}) {
        (void)CheckTableLayout(scheme, table.entries, disk.Size(), ss);
        const std::vector<PartitionEntry> arranged = ArrangeEntries(scheme, table.entries, ss);
        std::string key;
        (void)PrepareTableWrite(disk, scheme, arranged, key);
        (void)PrepareTableWrite(disk, scheme, table.entries, key);
    }
    return 0;
}
