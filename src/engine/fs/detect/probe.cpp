/*
 * Holds what the detectors have in common: the short probe calls, the percentage-style score and
 * the filling of a hit. Probe and ProbeBackup create default options, forward to the forms that a
 * detector implements, and drop the options on return. A caller that needs the evidence offset or
 * the confidence has to call the longer forms itself.
 */
#include "engine/fs/detect/probe.h"

namespace velmora::engine::fs {

std::uint8_t ScoreOf(std::uint64_t numerator, std::uint64_t scale, std::uint64_t divisor) {
    if (divisor == 0) return 0;
    // Multiplying before dividing keeps the fraction: 6 points at scale 40 over 7 give 240 / 7 =
    // 34, while 6 / 7 first would give 0.
    const std::uint64_t score = numerator * scale / divisor;
    return static_cast<std::uint8_t>(score > 100 ? 100 : score);
}

bool Detector::Probe(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                     std::uint32_t sectorSize, FsProbe& out) const {
    ProbeOptions options;
    return ProbeWithOptions(data, length, position, sectorSize, out, options);
}

bool Detector::ProbeBackup(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                           std::uint32_t sectorSize, FsProbe& out) const {
    ProbeOptions options;
    return ProbeBackupWithOptions(data, length, position, sectorSize, out, options);
}

void FillProbe(FsProbe& out, FsKind kind, std::uint64_t offset, std::uint64_t size, std::uint32_t clusterSize,
               std::uint64_t serial, bool viaBackup, std::uint8_t score, std::uint32_t sectorSize) {
    // This clears the label as well, so a detector sets out.label after the call, not before.
    out = FsProbe{};
    out.kind = kind;
    out.offset = offset;
    out.size = size;
    out.clusterSize = clusterSize;
    out.serial = serial;
    out.viaBackup = viaBackup ? 1 : 0;
    out.score = score;
    out.sectorSize = sectorSize;
}

}  // namespace velmora::engine::fs
