#pragma once
// The run context of one analysis, shared by the analysers of the four file-system families:
// the device, the cancel token, the sector size the analysis works in, the partition-start hint,
// the state that Prepare will need and the analysis being filled.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/io/block_device.h"
#include "engine/repair/repair_analysis.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::repair {

inline constexpr std::uint64_t kNoScanLimit = ~std::uint64_t{0};
// How far the last-resort rebuilds of an unrecognised volume scan for lost metadata.
inline constexpr std::uint64_t kLastResortScanLimit = 64ull << 20;

struct Analyser {
    io::BlockDevice* device = nullptr;
    const core::CancelToken* cancel = nullptr;
    std::uint32_t sectorSize = 512;
    bool hintKnown = false;
    std::uint64_t hiddenSectorsHint = 0;  // the partition's start in sectors
    std::shared_ptr<RepairState> state;
    RepairAnalysis* out = nullptr;
    std::uint64_t scanLimit = kNoScanLimit;

    [[nodiscard]] bool Cancelled() const { return cancel != nullptr && cancel->IsCancelled(); }
    [[nodiscard]] std::uint64_t DeviceSize() const { return device->Size(); }

    // True only when [offset, offset + length) lies inside the device and reads without a
    // zero-filled sector or an error; the buffer is zeros where nothing was read.
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length);
    // `length` bytes through ReadAt, zeros where unread; its result goes to `ok` when given.
    [[nodiscard]] std::vector<std::uint8_t> ReadBytes(std::uint64_t offset, std::uint64_t length, bool* ok = nullptr);
    // Remembers bytes the offered repairs rest on (no exact repeats).
    void RecordSnapshot(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
    // Offers a proven repair: a plan without items, or a second candidate of an action, is dropped.
    void AddCandidate(RepairAction action, safety::WritePlan plan, safety::WritePlan planAsIs, std::uint64_t entries);
    void AddNote(const char* key);

    void Run(std::uint8_t kind);
    bool AnalyseNtfs(bool forced);
    bool AnalyseFat(bool forced, std::uint8_t kind);
    bool AnalyseExfat(bool forced);
    bool AnalyseExt(bool forced);
};

// True when [offset, offset + length) lies inside a device of `size` bytes, without wrap-around.
[[nodiscard]] inline bool InsideDevice(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

[[nodiscard]] bool AllZero(const std::uint8_t* bytes, std::uint64_t length);

}  // namespace velmora::engine::repair
