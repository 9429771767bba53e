#pragma once
// The process-wide registry of prepared plans: oldest first, at most 256 records (the oldest
// dropped), guarded by its own mutex. A plan can be committed only while its record is here.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/io/source_info.h"
#include "engine/safety/sha256.h"
#include "engine/safety/target_access.h"

namespace velmora::engine::safety {

inline constexpr std::size_t kMaxPlanRecords = 256;

struct PlanRecord {
    std::uint64_t planId = 0;
    std::string sourceId;
    std::uint64_t deviceSize = 0;
    std::uint32_t sectorSize = 0;
    io::SourceKind rootKind = io::SourceKind::None;
    std::wstring rootPath;
    std::uint64_t deviceOffset = 0;
    bool writable = false;
    WriteTargetInfo target;
    Sha256Bytes digest{};
    bool committed = false;
    std::string basePurpose;
    bool confirmed = false;
    std::array<std::uint8_t, 16> token{};
};

class PlanRegistry {
public:
    static void Add(PlanRecord record);
    // A copy of the record, if registered.
    [[nodiscard]] static std::optional<PlanRecord> Find(std::uint64_t planId);
    // Issues a fresh token for a registered, writable, uncommitted plan; nullopt otherwise (also
    // when the random source fails, leaving the record as it was).
    [[nodiscard]] static std::optional<std::array<std::uint8_t, 16>> IssueToken(std::uint64_t planId);
    // Looks the plan up and, when `check` accepts the record (null when none is registered) by
    // returning an empty reason, marks it committed and returns its copy: from then on it cannot
    // be committed again. `check` runs under the registry's mutex and must not touch the disk.
    [[nodiscard]] static std::optional<PlanRecord> TakeForCommit(
        std::uint64_t planId, const std::function<std::string(const PlanRecord*)>& check, std::string& refusal);
    // Drops every record (tests).
    static void ClearForTesting();
};

}  // namespace velmora::engine::safety
