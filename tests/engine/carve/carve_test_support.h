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

// How the mixed carving tests lay their files into one image: 64 KiB of background first, then
// each file followed by background up to `margin` bytes past the next `align` boundary (and on to
// an odd 512-byte sector with `oddSectors`). The background is zeros, or noise: the first 64 KiB
// seeded by `seed`, the background before and behind a file by the file's offset (plus
// `gapSeedDelta` behind it). With `zeroSectorTails` the rest of each file's last sector is zeros,
// as a written file leaves it.
struct ImageLayout {
    bool randomBackground = false;
    std::uint32_t seed = 21;
    std::uint64_t align = 4096;
    std::uint64_t margin = 8192;
    bool oddSectors = false;
    std::uint32_t gapSeedDelta = 0;
    bool zeroSectorTails = false;
};

class LaidImage {
public:
    explicit LaidImage(const ImageLayout& layout);

    // Lays `file` after `lead` bytes of background, with the background behind it; its offset.
    std::uint64_t Lay(const std::vector<std::uint8_t>& file, std::uint64_t lead = 0);
    // 64 KiB of zeros at the end (so the last file's background ends in an empty stretch).
    void EndWithZeros();

    std::vector<std::uint8_t> bytes;

private:
    [[nodiscard]] std::vector<std::uint8_t> Background(std::uint64_t size, std::uint32_t seed) const;

    ImageLayout layout_;
};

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
