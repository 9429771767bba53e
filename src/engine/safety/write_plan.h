#pragma once
// What a write wants (WritePlan), what the write gate made of it (PreparedWrite) and the token
// that the user's confirmation yields (WriteConfirmation). All are plain values: pages keep
// them, the confirmation dialog shows them, demo fixtures build them; none carries authority of
// its own, since the gate keeps the digest that binds a prepared write.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "engine/safety/sha256.h"

namespace velmora::engine::safety {

struct WriteItem {
    std::uint64_t offset = 0;  // on the device the plan is made for (a partition: from its start)
    std::vector<std::uint8_t> bytes;  // a whole, non-zero number of the device's sectors

    bool operator==(const WriteItem&) const = default;
};

inline constexpr std::size_t kMaxPlanPurpose = 256;
inline constexpr std::size_t kMaxPlanItems = 4096;
inline constexpr std::uint64_t kMaxPlanBytes = 64ull << 20;

struct WritePlan {
    std::string purpose;  // a language key such as "engine.part.write.mbr"; at most 256 bytes
    std::vector<WriteItem> items;  // 1 to 4,096, at most 64 MiB in all, not overlapping
};

// Undo states of the ranges an undo writes back.
inline constexpr std::uint8_t kUndoUnchangedSinceWrite = 0;
inline constexpr std::uint8_t kUndoChangedSinceWrite = 1;
inline constexpr std::uint8_t kUndoCannotTell = 2;

struct PreparedWrite {
    std::uint64_t planId = 0;  // random, never 0 once prepared
    std::string purpose;
    std::vector<WriteItem> items;
    std::vector<std::vector<std::uint8_t>> oldContents;  // one per item, captured at prepare time
    std::vector<std::wstring> volumes;                   // to lock before writing
    bool systemDisk = false;                             // the target holds the running system
    std::wstring backupPath;
    // Undo only: the write it goes back on, when its backup was made, and per item whether the
    // range still holds what that write put there.
    std::string basePurpose;
    std::uint64_t baseCreated = 0;
    std::vector<std::uint8_t> undoStates;

    bool operator==(const PreparedWrite&) const = default;
};

struct WriteConfirmation {
    std::uint64_t planId = 0;  // 0: no confirmation
    std::array<std::uint8_t, 16> token{};
};

// Plan checks against a sector size and device size: {internal, 87} for no items, a zero sector
// size, a purpose over 256 bytes, an empty, misaligned, out-of-range or overlapping item;
// {too_large, 0} for more than 4,096 items or 64 MiB.
[[nodiscard]] Result ValidateWriteItems(const WritePlan& plan, std::uint32_t sectorSize, std::uint64_t deviceSize);

// SHA-256 over every field of the prepared write in order, counts and lengths as u64 LE, texts
// as their bytes (UTF-16 code units as 2 little-endian bytes each).
[[nodiscard]] bool DigestPreparedWrite(const PreparedWrite& write, Sha256Bytes& digest);

}  // namespace velmora::engine::safety
