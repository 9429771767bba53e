// Every detector's probes over fuzzer bytes, at positions that make the derived starts and the
// claimed starts line up or not, and the second look through a read callback over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/fs/detect/probe_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::fs;
    // An exact-size copy, so that a read past the end is caught by the address sanitizer.
    std::vector<std::uint8_t> bytes(data, data + size);
    const std::uint8_t* buffer = bytes.empty() ? nullptr : bytes.data();
    const std::uint64_t positions[] = {0, 512, 4096, size, 0x4000000, 1ull << 40, ~std::uint64_t{0} - 511};
    const ProbeReadFn read = [&bytes](std::uint64_t offset, void* out, std::uint64_t length) {
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        if (length != 0) std::memcpy(out, bytes.data() + offset, length);
        return true;
    };
    for (const std::uint64_t position : positions) {
        for (const std::uint32_t sectorSize : {512u, 4096u}) {
            (void)ProbeBuffer(buffer, bytes.size(), position, sectorSize);
            for (const IFsDetector* detector : RegisteredDetectors()) {
                FsProbe probe;
                ProbeOptions options;
                if (detector->ProbeWithOptions(buffer, bytes.size(), position, sectorSize, probe, options) &&
                    position == 0) {
                    detector->Refine(probe, options, read);
                }
                // A second look at a made-up hit over the whole input, whatever the probe said.
                if (position == 0) {
                    FsProbe made;
                    made.kind = detector->Kind();
                    made.size = bytes.size();
                    made.sectorSize = sectorSize;
                    ProbeOptions madeOptions;
                    detector->Refine(made, madeOptions, read);
                }
                FsProbe backup;
                ProbeOptions backupOptions;
                (void)detector->ProbeBackupWithOptions(buffer, bytes.size(), position, sectorSize, backup,
                                                       backupOptions);
            }
        }
    }
    return 0;
}
