// What a disk driver and the program's own image hand back, as untrusted bytes: the health probe
// (NVMe health log, ATA SMART data and thresholds, failure prediction) answered from the input,
// and the version resource and image headers the about page reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/io/disk/disk_health.h"
#include "engine/io/disk/disk_properties.h"
#include "pages/disk_health_probe.h"
#include "shell/about_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)velmora::shell::VersionFromResource(bytes);
    if (const auto stamp = velmora::shell::LinkTimeOfImage(bytes)) (void)velmora::shell::BuildDateText(*stamp);

    // Each control request takes the next piece of the input: a length byte, then that many bytes.
    std::size_t offset = 0;
    const velmora::engine::io::DeviceControlFn control = [&](std::uint32_t, const void*, std::uint32_t, void* out,
                                                             std::uint32_t outBytes, std::uint32_t* returned) {
        if (offset >= size) return std::uint32_t{50};  // ERROR_NOT_SUPPORTED
        std::size_t piece = std::size_t{data[offset++]} * 4;
        if (piece > size - offset) piece = size - offset;
        if (piece > outBytes) piece = outBytes;
        if (out != nullptr && piece > 0) std::memcpy(out, data + offset, piece);
        offset += piece;
        if (returned != nullptr) *returned = static_cast<std::uint32_t>(piece);
        return std::uint32_t{0};
    };
    velmora::engine::io::DiskHealth health;
    (void)velmora::pages::ReadNvmeHealth(control, health);
    offset = 0;
    velmora::engine::io::DiskHealth smart;
    (void)velmora::pages::ReadAtaSmart(control, smart);
    offset = 0;
    (void)velmora::pages::ReadDiskHealth(control);
    return 0;
}
