// VHD footer, dynamic header, BAT and locators: parsed directly and opened as a chain.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/io/vdisk/vhd_format.h"
#include "vdisk_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::io;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 512) {
        VhdFooterCheck check;
        (void)CheckVhdFooter(bytes.data() + size - 512, 512, check);
        (void)CheckVhdFooter(bytes.data() + size - 511, 511, check);
        vdisk::VhdFooter footer;
        (void)vdisk::ParseVhdFooter(bytes.data(), footer);
    }
    vdisk::VhdDynamicHeader header;
    (void)vdisk::ParseVhdDynamicHeader(bytes.data(), size, header);
    if (size >= 4) {
        const std::uint32_t code = (size & 1) ? vdisk::kPlatformW2ru : vdisk::kPlatformW2ku;
        (void)vdisk::DecodeVhdLocatorPath(code, bytes.data() + 4, size - 4);
    }
    // As a whole file: the footer at both ends, so the fuzzer's bytes form the header and table.
    if (size >= 512) {
        std::vector<std::uint8_t> file(bytes);
        file.insert(file.end(), bytes.begin(), bytes.begin() + 512);
        velmora::fuzz::OpenAndRead(std::move(file));
    }
    velmora::fuzz::OpenAndRead(std::move(bytes));
    return 0;
}
