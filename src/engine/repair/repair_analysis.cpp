/*
 * Turns a RepairAction into the language keys for its label and its description. Both lookups use
 * the number of the action as an index into one shared constant table, so the two texts of an
 * action cannot come from different rows.
 */
#include "engine/repair/repair_analysis.h"

#include <cstddef>

namespace velmora::engine::repair {
namespace {

struct ActionKeys {
    const char* label;
    const char* description;
};

// Row order is the numeric order of RepairAction: value 3, repair_mft_from_mirror, takes the
// fourth row. A row put in the wrong place would show the user the text of another repair.
constexpr ActionKeys kActionKeys[] = {
    {"engine.repair.action.restore_from_backup", "engine.repair.action_desc.restore_from_backup"},
    {"engine.repair.action.copy_primary_to_backup", "engine.repair.action_desc.copy_primary_to_backup"},
    {"engine.repair.action.rebuild", "engine.repair.action_desc.rebuild"},
    {"engine.repair.action.repair_mft_from_mirror", "engine.repair.action_desc.repair_mft_from_mirror"},
    {"engine.repair.action.repair_mirror_from_mft", "engine.repair.action_desc.repair_mirror_from_mft"},
    {"engine.repair.action.recompute_checksum", "engine.repair.action_desc.recompute_checksum"},
};

}  // namespace

const char* ActionKey(RepairAction action) {
    const auto index = static_cast<std::size_t>(action);
    return index < std::size(kActionKeys) ? kActionKeys[index].label : "";
}

const char* ActionDescriptionKey(RepairAction action) {
    const auto index = static_cast<std::size_t>(action);
    return index < std::size(kActionKeys) ? kActionKeys[index].description : "";
}

}  // namespace velmora::engine::repair
