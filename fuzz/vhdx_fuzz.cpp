// VHDX headers, region table, metadata table and items, BAT: parsed directly, and laid into a
// file of the format's shape (checksums made right) that is opened as a chain and read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/checksums.h"
#include "engine/formats/byte_view.h"
#include "engine/io/vdisk/vhdx_format.h"
#include "vdisk_fuzz_support.h"

namespace {

constexpr std::size_t kMiB = 1048576;

// Copies a piece of the input to `at` and, for a checksummed structure, sets its CRC-32C.
void Place(std::vector<std::uint8_t>& file, std::size_t at, const std::uint8_t* data, std::size_t n,
           std::size_t structure) {
    std::memcpy(file.data() + at, data, n);
    if (structure != 0) {
        std::memset(file.data() + at + 4, 0, 4);
        velmora::engine::formats::StoreU32Le(file.data() + at + 4,
                                             velmora::core::Crc32c(file.data() + at, structure));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::io::vdisk;
    VhdxHeader header;
    (void)ParseVhdxHeader(data, size, header);
    std::vector<VhdxRegion> regions;
    (void)ParseVhdxRegionTable(data, size, regions);
    VhdxMetadata metadata;
    std::uint8_t code = 0;
    (void)ParseVhdxMetadata(data, size, metadata, code);

    // Four quarters of the input: header, region table, metadata region, BAT.
    const std::size_t q = size / 4;
    std::vector<std::uint8_t> file(4 * kMiB + kMiB / 2, 0);
    std::memcpy(file.data(), "vhdxfile", 8);
    Place(file, 0x10000, data, std::min<std::size_t>(q, 4096), 4096);
    Place(file, 0x30000, data + q, std::min<std::size_t>(q, 65536), 65536);
    Place(file, kMiB, data + 2 * q, std::min<std::size_t>(q, kMiB), 0);
    Place(file, 2 * kMiB, data + 3 * q, std::min<std::size_t>(size - 3 * q, kMiB), 0);
    // Keep the signatures the fuzzer would otherwise have to find byte by byte.
    if (q >= 4) {
        std::memcpy(file.data() + 0x10000, "head", 4);
        std::memcpy(file.data() + 0x30000, "regi", 4);
        velmora::engine::formats::StoreU32Le(file.data() + 0x10004, 0);
        velmora::engine::formats::StoreU32Le(file.data() + 0x10004, velmora::core::Crc32c(file.data() + 0x10000, 4096));
        velmora::engine::formats::StoreU32Le(file.data() + 0x30004, 0);
        velmora::engine::formats::StoreU32Le(file.data() + 0x30004, velmora::core::Crc32c(file.data() + 0x30000, 65536));
    }
    if (q >= 8) std::memcpy(file.data() + kMiB, "metadata", 8);
    velmora::fuzz::OpenAndRead(std::move(file));
    return 0;
}
