// LVM2 physical volumes: the label sector ("LABELONE") in one of the first four sectors, with the
// physical-volume header it points to.
#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// The label CRC is the CRC-32 register started from 0xF597A6CF without the final inversion.
constexpr std::uint32_t kLabelCrcPrevious = 0x0A685930u;

class Lvm2 final : public Detector {
public:
    FsKind Kind() const override { return kFsLvm2; }
    std::uint32_t BytesNeeded() const override { return 0x800; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        const ByteView buffer(data, length);
        for (std::uint64_t sector = 0; sector < 4; ++sector) {
            const ByteView label = buffer.Sub(sector * 512, 512);
            if (label.length < 512 || !label.Matches(0, "LABELONE") || label.LoadU64Le(8) != sector ||
                !label.Matches(24, "LVM2 001")) {
                continue;
            }
            const std::uint32_t header = label.LoadU32Le(20);
            if (header < 32 || header > 472) continue;
            const std::uint64_t deviceSize = label.LoadU64Le(header + 32);
            const bool crc = label.LoadU32Le(16) == ~core::Crc32(label.data + 20, 512 - 20, kLabelCrcPrevious);
            const std::uint32_t points = 3 + (header == 32 ? 1 : 0) + (crc ? 1 : 0) - (deviceSize == 0 ? 1 : 0);
            FillProbe(out, kFsLvm2, position, deviceSize, 0, Fnv1a64Field(label, header, 32), false,
                      static_cast<std::uint8_t>(points * 8), 0);
            options.evidenceOffset = position + sector * 512;
            options.sizeKnown = deviceSize != 0 ? 1 : 0;
            options.confidence = 40;
            return true;
        }
        return false;
    }
};

}  // namespace

IFsDetector& Lvm2Detector() {
    static Lvm2 detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
