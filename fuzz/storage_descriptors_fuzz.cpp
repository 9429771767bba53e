// Storage and disk control-code answer decoders. Input: 4 bytes of the "returned" count (which
// may claim more than the buffer holds), then the answer buffer. Every decoder runs on it; what
// they return must stay inside the bytes that came back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/io/disk/storage_descriptors.h"

namespace {

using namespace velmora::engine::io;
using velmora::engine::ByteView;

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t returned = ByteView(data, 4).LoadU32Le(0);
    const ByteView buffer(data + 4, size - 4);
    const std::uint64_t answered = std::min<std::uint64_t>(returned, buffer.length);

    StorageDeviceFacts facts;
    if (ParseStorageDeviceDescriptor(buffer, returned, facts)) {
        Check(answered >= 32);
        Check(facts.vendor.size() <= answered && facts.product.size() <= answered && facts.serial.size() <= answered);
        (void)JoinModel(facts.vendor, facts.product);
        (void)BusKindFromStorageBus(facts.busType);
    }
    const std::uint32_t regrow = PropertyRegrowSize(buffer, returned);
    Check(regrow == 0 || (regrow > buffer.length && regrow <= 65536));

    std::uint32_t logical = 0, physical = 0, bytesPerSector = 0;
    bool flag = false;
    std::uint64_t diskSize = 0;
    (void)ParseAccessAlignment(buffer, returned, logical, physical);
    (void)ParseDescriptorFlag(buffer, returned, flag);
    (void)ParseDiskGeometryEx(buffer, returned, diskSize, bytesPerSector);
    (void)ParseLengthInfo(buffer, returned, diskSize);
    Check(ParseDriveLayoutStyle(buffer, returned) <= 3);

    const auto parts = ParseDriveLayoutPartitions(buffer, returned);
    Check(parts.empty() || kDriveLayoutHeaderBytes + parts.size() * kPartitionEntryBytes <= answered);
    const auto extents = ParseVolumeDiskExtents(buffer, returned);
    Check(extents.empty() || kExtentsHeaderBytes + extents.size() * kDiskExtentBytes <= answered);
    (void)ClaimedExtentCount(buffer, returned);

    const std::uint32_t offset = buffer.LoadU32Le(0);
    (void)DescriptorString(buffer, returned, offset);
    return 0;
}
