// Fuzz harness of a whole carving pass with repair and partial files on a device in memory: the
// input is the device's content (the last byte picks the cluster size, or has the pass find the
// grid itself from the content). Every entry the pass makes must read back through its opener
// within the device's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/carve/carve_driver.h"
#include "engine/index/file_index.h"
#include "memory_device.h"

namespace {

using namespace velmora::engine;

using velmora::fuzz::MemoryDevice;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::vector<std::uint8_t> bytes(data, data + size - 1);
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    const std::uint32_t cluster = 512u << (data[size - 1] % 4);
    auto device = std::make_shared<MemoryDevice>(std::move(bytes));
    index::FileIndex index;
    auto context = carve::MakeCarveContext(device, index);
    carve::CarveRequest request;
    request.clusterSize = (data[size - 1] & 8) != 0 ? 0 : cluster;
    request.tryRepair = true;
    request.keepPartial = (data[size - 1] & 4) != 0;
    carve::detail::CarveTuning tuning;
    tuning.segmentLength = 8192;
    tuning.blockSize = 4096;
    tuning.pipeline.scanners = 2;
    velmora::core::CancelToken cancel;
    if (!carve::detail::RunCarveTuned(context, request, cancel, {}, tuning).ok()) std::abort();
    for (std::uint64_t i = 0; i < index.EntryCount(); ++i) {
        const index::EntryInfo e = index.Entry(static_cast<std::uint32_t>(i));
        if (e.state != index::EntryState::kCarved) continue;
        if (e.size == 0 || e.size > device->Size()) std::abort();
        std::unique_ptr<recover::ByteSource> source = index.Opener(e.openerId)->Open(e.key);
        if (!source || source->Size() != e.size) std::abort();
        std::vector<std::uint8_t> back(e.size);
        if (source->ReadAt(0, back.data(), back.size()).status != 0) std::abort();
    }
    return 0;
}
