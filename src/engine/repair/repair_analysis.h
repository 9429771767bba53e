#pragma once
// What one boot-structure analysis produces for the repair page (RepairAnalysis with its field
// rows, reasons, advice and offered actions) and what stays behind for the write (RepairState:
// the proven candidates and the sectors they rest on). All keys are language keys; the engine
// never holds translated text.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/safety/write_plan.h"

namespace velmora::engine::repair {

enum class RepairAction : std::uint8_t {
    restore_from_backup = 0,
    copy_primary_to_backup = 1,
    rebuild = 2,
    repair_mft_from_mirror = 3,
    repair_mirror_from_mft = 4,
    recompute_checksum = 5,
};

// "engine.repair.action.<name>" and "engine.repair.action_desc.<name>"; "" for a value beyond 5.
[[nodiscard]] const char* ActionKey(RepairAction action);
[[nodiscard]] const char* ActionDescriptionKey(RepairAction action);

// FieldRow::valueKind
inline constexpr std::uint8_t kValueText = 0;
inline constexpr std::uint8_t kValueCount = 1;
inline constexpr std::uint8_t kValueByteSize = 2;

// One row of the compare table: a field of the primary copy beside the same field of the backup.
struct FieldRow {
    std::string key;         // engine.repair.field.*
    std::wstring primary;    // empty when the primary copy does not cover the field
    std::wstring backup;
    std::uint8_t differs = 0;
    std::wstring labelArg;   // fills {0} of the label when not empty
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t valueKind = kValueText;
    std::uint64_t primaryValue = 0;
    std::uint64_t backupValue = 0;

    bool operator==(const FieldRow&) const = default;
};

// Device bytes an offered repair rests on; Prepare refuses when any of them changed.
struct SectorSnapshot {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// One repair whose trial mount passed. `plan` sets the hidden-sectors field (or the exFAT
// partition offset) to where the partition starts; `planAsIs` keeps it as the source copy has
// it. Repairs that do not touch that field carry the same plan twice.
struct RepairCandidate {
    RepairAction action = RepairAction::restore_from_backup;
    safety::WritePlan plan;
    safety::WritePlan planAsIs;
    std::uint64_t entries = 0;  // entries the trial mount enumerated
};

struct RepairState {
    std::string sourceId;
    std::uint64_t deviceSize = 0;
    std::uint32_t sectorSize = 0;
    std::vector<RepairCandidate> candidates;  // at most one per action, in the order offered
    std::vector<SectorSnapshot> snapshots;    // in the order read
};

struct RepairAnalysis {
    std::uint8_t kind = 0;  // file-system kind analysed (0 none recognised)
    std::uint8_t primaryOk = 0;
    std::uint8_t backupOk = 0;
    std::vector<FieldRow> rows;
    std::vector<RepairAction> actions;  // proven repairs; the first is the recommended one
    std::string advice;                 // engine.repair.advice.*
    std::uint64_t primaryOffset = 0;
    std::uint64_t backupOffset = 0;
    std::vector<std::wstring> adviceArgs;
    std::string primaryReason;  // engine.repair.reason.*, empty for a sound copy
    std::string backupReason;
    std::uint8_t hasBackup = 0;
    std::vector<std::string> notes;  // engine.repair.note.*, each once
    std::vector<std::uint8_t> primaryBytes;
    std::vector<std::uint8_t> backupBytes;
    std::uint32_t sectorSize = 0;
    std::uint8_t cancelled = 0;
    std::shared_ptr<RepairState> state;
};

}  // namespace velmora::engine::repair
