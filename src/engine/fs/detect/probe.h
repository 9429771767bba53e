#pragma once
// What every file-system and container detector shares: the hit record and its companion
// findings, the scoring tally, the detector interface and the base class with its defaults.
// Detectors hold no state; one object of each serves every thread.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/fs/fs_kind.h"

namespace velmora::engine::fs {

// One detector hit.
struct FsProbe {
    FsKind kind = kFsUnknown;
    // Volume start on the probed device; for a hit through a backup structure the start derived
    // from it.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;         // 0 when the detector cannot tell
    std::uint32_t clusterSize = 0;  // 0 when the format has none or it is not read
    std::wstring label;             // already cleaned
    std::uint64_t serial = 0;       // serial number, first 8 bytes of a UUID, or a hash
    std::uint8_t viaBackup = 0;
    std::uint8_t score = 0;         // 0 to 100
    std::uint32_t sectorSize = 0;   // as the volume records it; 0 when none
};

enum class ProbeVerdict : std::uint8_t { None = 0, Confirmed = 1, Doubtful = 2 };

inline constexpr std::uint64_t kNoClaimedStart = ~std::uint64_t{0};

// Filled with the defaults by the caller; the detector writes its findings into it.
struct ProbeOptions {
    std::uint64_t evidenceOffset = 0;               // device offset of the structure that matched
    std::uint64_t claimedStart = kNoClaimedStart;   // the start the boot record names, if any
    std::uint8_t sizeKnown = 1;
    std::uint8_t confidence = 100;
    ProbeVerdict verdict = ProbeVerdict::None;
};

// Reads `length` bytes at `offset` of the probed device; true only when all of them were read.
using ProbeReadFn = std::function<bool(std::uint64_t offset, void* buffer, std::uint64_t length)>;

// Counters the scoring checkers keep: every check adds to `checks`, every check that holds to
// `passes`. A failed hard check ends the checker; a failed soft one only lowers the score.
struct ProbeTally {
    std::uint32_t checks = 0;
    std::uint32_t passes = 0;

    // Counts one check and returns whether it held, so hard checks read `if (!t.Check(x)) return`.
    bool Check(bool holds) {
        ++checks;
        if (holds) ++passes;
        return holds;
    }
};

// numerator × scale / divisor, 0 for a zero divisor, capped at 100 (a formula never exceeds it on
// its own; the cap only guards the narrowing).
[[nodiscard]] std::uint8_t ScoreOf(std::uint64_t numerator, std::uint64_t scale, std::uint64_t divisor);

class IFsDetector {
public:
    virtual ~IFsDetector() = default;
    [[nodiscard]] virtual FsKind Kind() const = 0;
    // Bytes, counted from the probed position, the detector wants to see.
    [[nodiscard]] virtual std::uint32_t BytesNeeded() const = 0;
    virtual bool Probe(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                       std::uint32_t sectorSize, FsProbe& out) const = 0;
    virtual bool ProbeBackup(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                             std::uint32_t sectorSize, FsProbe& out) const = 0;
    // True when a volume starts at `position`; `data` holds `length` bytes read there (null counts
    // as length 0). `sectorSize` is the device's logical sector size, a hint only.
    virtual bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                  std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const = 0;
    // True when `data` is a backup copy of the format's boot structure; `out.offset` is then the
    // derived volume start.
    virtual bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                        std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const = 0;
    // A second look through `read`: writes the verdict, may fill the label and size.
    virtual void Refine(FsProbe& probe, ProbeOptions& options, const ProbeReadFn& read) const = 0;
    [[nodiscard]] virtual bool Handles(FsKind kind) const = 0;
    [[nodiscard]] virtual int Priority() const = 0;
};

// Defaults: no backup probe, no second look, priority 0, owns its own kind only.
class Detector : public IFsDetector {
public:
    bool Probe(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t sectorSize,
               FsProbe& out) const override;
    bool ProbeBackup(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                     std::uint32_t sectorSize, FsProbe& out) const override;
    bool ProbeBackupWithOptions(const std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t, FsProbe&,
                                ProbeOptions&) const override {
        return false;
    }
    void Refine(FsProbe&, ProbeOptions&, const ProbeReadFn&) const override {}
    [[nodiscard]] bool Handles(FsKind kind) const override { return kind == Kind(); }
    [[nodiscard]] int Priority() const override { return 0; }
};

// Resets the whole record (label empty), then sets the given fields.
void FillProbe(FsProbe& out, FsKind kind, std::uint64_t offset, std::uint64_t size, std::uint32_t clusterSize,
               std::uint64_t serial, bool viaBackup, std::uint8_t score, std::uint32_t sectorSize);

}  // namespace velmora::engine::fs
