#pragma once
// What the carving tests share: devices over bytes in memory, a pass over them with the file index
// and registry it fills, and reading carved entries back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/carve/carve_driver.h"
#include "engine/index/file_index.h"
#include "support/fault_device.h"

namespace velmora::test::carve {

// A device holding `bytes` (512-byte sectors unless said).
[[nodiscard]] std::shared_ptr<FaultDevice> MemoryDevice(std::vector<std::uint8_t> bytes, std::uint32_t sector = 512);

// Writes `file` into `image` at `offset`, growing the image when needed.
void Put(std::vector<std::uint8_t>& image, std::uint64_t offset, const std::vector<std::uint8_t>& file);

// Seeded pseudo-random bytes (a background that holds no header by chance of the test formats).
[[nodiscard]] std::vector<std::uint8_t> NoiseBytes(std::uint64_t size, std::uint32_t seed);

struct CarvedFile {
    std::uint32_t index = 0;
    std::wstring name;
    std::uint64_t key = 0;  // first device offset
    std::uint64_t size = 0;
    std::uint8_t kind = 0;
    std::uint16_t hints = 0;
    std::uint16_t formatId = 0;
    std::uint8_t categoryHint = 0;
};

// A file index with one carving context over a device.
class CarveSession {
public:
    explicit CarveSession(std::shared_ptr<engine::io::BlockDevice> device);

    engine::Result Run(const engine::carve::CarveRequest& request,
                       const engine::carve::detail::CarveTuning& tuning = {},
                       const engine::carve::CarveProgressCallback& progress = {},
                       const core::CancelToken* cancel = nullptr);

    // Carved entries in key order.
    [[nodiscard]] std::vector<CarvedFile> Files() const;
    // The entry's bytes as its opener reads them; empty when it cannot be opened.
    [[nodiscard]] std::vector<std::uint8_t> Read(const CarvedFile& file) const;
    [[nodiscard]] const CarvedFile* FileAt(std::uint64_t key) const;

    engine::index::FileIndex index;
    std::shared_ptr<engine::io::BlockDevice> device;
    std::unique_ptr<engine::carve::CarveContext> context;

private:
    mutable std::vector<CarvedFile> cache_;
};

// A request for the named formats only.
[[nodiscard]] engine::carve::CarveRequest RequestFor(std::vector<std::string> formats, std::uint32_t clusterSize = 512);

[[nodiscard]] std::string Sha256Hex(const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::string Narrow(const std::wstring& text);

}  // namespace velmora::test::carve
