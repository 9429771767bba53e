/*
 * Runs the registered detectors over one buffer, ranks their hits, and lets the detector that owns
 * a hit check it against the device. A buffer of MaxProbeBytes bytes is long enough for each
 * primary probe; its hits can then go one by one to RefineProbe, which finds the detector by the
 * hit's kind. The detector list and the byte maximum are built on first use and stay constant
 * afterwards.
 */
#include "engine/fs/detect/probe_registry.h"

#include <algorithm>
#include <cstddef>

#include "engine/fs/detect/detectors.h"

namespace velmora::engine::fs {

namespace {

// The order matters twice: the index settles ties in CollectProbes, and RefineProbe takes the
// first entry that handles a kind.
std::vector<IFsDetector*> MakeDetectorList() {
    return {
        &detect::BitLockerDetector(), &detect::MdRaidDetector(), &detect::LuksDetector(),
        &detect::Lvm2Detector(),      &detect::SwapDetector(),   &detect::ExFatDetector(),
        &detect::NtfsDetector(),      &detect::RefsDetector(),   &detect::FatDetector(),
        &detect::ExtDetector(),       &detect::HfsPlusDetector(), &detect::ApfsDetector(),
        &detect::XfsDetector(),       &detect::BtrfsDetector(),  &detect::F2fsDetector(),
    };
}

struct RankedHit {
    FsProbe probe;
    int priority = 0;
    std::size_t index = 0;
};

}  // namespace

const std::vector<IFsDetector*>& RegisteredDetectors() {
    static const std::vector<IFsDetector*> detectors = MakeDetectorList();
    return detectors;
}

std::uint32_t MaxProbeBytes() {
    static const std::uint32_t most = [] {
        std::uint32_t bytes = 0;
        for (const IFsDetector* detector : MakeDetectorList()) bytes = std::max(bytes, detector->BytesNeeded());
        return bytes;
    }();
    return most;
}

std::vector<FsProbe> CollectProbes(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                   std::uint32_t sectorSize) {
    if (data == nullptr || length == 0) return {};
    const auto& detectors = RegisteredDetectors();
    std::vector<RankedHit> hits;
    for (std::size_t i = 0; i < detectors.size(); ++i) {
        // Both records are fresh for each detector, so whatever a failed probe wrote cannot leak
        // into the next one.
        FsProbe probe;
        ProbeOptions options;
        if (detectors[i]->ProbeWithOptions(data, length, position, sectorSize, probe, options)) {
            hits.push_back({std::move(probe), detectors[i]->Priority(), i});
        }
    }
    // Priority outweighs score: priority 1 with score 40 sorts ahead of priority 0 with score 95.
    // The index is unique per hit, so equal hits still have a fixed order.
    std::stable_sort(hits.begin(), hits.end(), [](const RankedHit& a, const RankedHit& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.probe.score != b.probe.score) return a.probe.score > b.probe.score;
        return a.index < b.index;
    });
    std::vector<FsProbe> result;
    result.reserve(hits.size());
    for (auto& hit : hits) result.push_back(std::move(hit.probe));
    return result;
}

std::vector<FsProbe> ProbeBuffer(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                 std::uint32_t sectorSize) noexcept {
    try {
        return CollectProbes(data, length, position, sectorSize);
    } catch (...) {
        // Hits found before the exception are lost too, so an empty list does not prove that
        // nothing matched.
        return {};
    }
}

ProbeReadFn DeviceProbeReader(io::BlockDevice& device) {
    // The size is read once and kept in the callback, while the device is held by reference and
    // must outlive it.
    const std::uint64_t size = device.Size();
    return [&device, size](std::uint64_t offset, void* buffer, std::uint64_t length) {
        // Subtracting avoids the overflow that offset + length could have. With size 1000 and
        // offset 900, a length of 200 exceeds the remaining 100 and fails.
        if (offset > size || length > size - offset) return false;
        if (length == 0) return true;
        if (buffer == nullptr) return false;
        const io::ReadResult read = device.Read(offset, buffer, length);
        return read.zeroFilledSectors == 0 && read.status == 0;
    };
}

bool RefineProbe(io::BlockDevice& device, FsProbe& probe) noexcept {
    try {
        const IFsDetector* owner = nullptr;
        for (const IFsDetector* detector : RegisteredDetectors()) {
            if (detector->Handles(probe.kind)) {
                owner = detector;
                break;
            }
        }
        if (owner == nullptr) return false;
        ProbeOptions options;
        owner->Refine(probe, options, DeviceProbeReader(device));
        if (options.verdict == ProbeVerdict::Doubtful) {
            // Whole-number arithmetic in int, so the product does not wrap at 8 bits: 95 becomes
            // 285 / 4 = 71.
            probe.score = static_cast<std::uint8_t>(probe.score * 3 / 4);
        }
        // A detector with the default empty Refine leaves the verdict at None, which returns false
        // here with the score untouched.
        return options.verdict == ProbeVerdict::Confirmed;
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::engine::fs
