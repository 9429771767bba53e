#pragma once
// A detector that reports exactly the hits a test scripts, at exactly their positions, so that
// the search's grouping and merge rules can be checked number by number; it can also fail.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/fs/detect/probe.h"

namespace velmora::test::part {

struct ScriptedHit {
    std::uint64_t position = 0;  // where the structure lies
    bool backup = false;         // found by the backup probe
    std::uint64_t start = 0;     // the volume start the structure gives
    std::uint64_t size = 0;
    std::uint8_t score = 90;
    std::uint64_t serial = 0;
    std::uint64_t claimedStart = engine::fs::kNoClaimedStart;
    std::uint8_t sizeKnown = 1;
    std::uint32_t clusterSize = 4096;
    std::uint32_t fsSectorSize = 0;
};

class ScriptedDetector final : public engine::fs::Detector {
public:
    explicit ScriptedDetector(engine::fs::FsKind kind) : kind_(kind) {}

    std::vector<ScriptedHit> hits;
    engine::fs::ProbeVerdict verdict = engine::fs::ProbeVerdict::None;
    std::optional<std::uint64_t> refinedSize;  // the size the second look finds
    bool throwInProbe = false;
    bool throwInRefine = false;

    [[nodiscard]] engine::fs::FsKind Kind() const override { return kind_; }
    [[nodiscard]] std::uint32_t BytesNeeded() const override { return 512; }
    bool ProbeWithOptions(const std::uint8_t*, std::uint64_t, std::uint64_t position, std::uint32_t,
                          engine::fs::FsProbe& out, engine::fs::ProbeOptions& options) const override {
        return Match(false, position, out, options);
    }
    bool ProbeBackupWithOptions(const std::uint8_t*, std::uint64_t, std::uint64_t position, std::uint32_t,
                                engine::fs::FsProbe& out, engine::fs::ProbeOptions& options) const override {
        return Match(true, position, out, options);
    }
    void Refine(engine::fs::FsProbe& probe, engine::fs::ProbeOptions& options,
                const engine::fs::ProbeReadFn&) const override {
        if (throwInRefine) throw std::runtime_error("refine");
        options.verdict = verdict;
        if (refinedSize) {
            probe.size = *refinedSize;
            options.sizeKnown = 1;
        }
    }

private:
    bool Match(bool backup, std::uint64_t position, engine::fs::FsProbe& out,
               engine::fs::ProbeOptions& options) const {
        if (throwInProbe) throw std::runtime_error("probe");
        for (const ScriptedHit& hit : hits) {
            if (hit.backup != backup || hit.position != position) continue;
            engine::fs::FillProbe(out, kind_, hit.start, hit.size, hit.clusterSize, hit.serial, backup, hit.score,
                                  hit.fsSectorSize);
            options.evidenceOffset = position;
            options.claimedStart = hit.claimedStart;
            options.sizeKnown = hit.sizeKnown;
            return true;
        }
        return false;
    }

    engine::fs::FsKind kind_;
};

}  // namespace velmora::test::part
