/*
 * Expands a list of unit pairs into a full table once and then hands out that same instance.
 */
#include "engine/index/upper_case_table.h"

#include <memory>

namespace velmora::engine {
namespace {

struct Mapping {
    std::uint16_t unit;
    std::uint16_t upper;
};

constexpr Mapping kMappings[] = {
#include "engine/index/upper_case_data.inc"
};

std::unique_ptr<UpperCaseTable> MakeTable() {
    auto table = std::make_unique<UpperCaseTable>();
    // Every unit starts as itself, so units the list leaves out stay unchanged when the mappings
    // overwrite theirs.
    for (std::uint32_t unit = 0; unit < table->size(); ++unit) (*table)[unit] = static_cast<char16_t>(unit);
    for (const Mapping& m : kMappings) (*table)[m.unit] = static_cast<char16_t>(m.upper);
    return table;
}

}  // namespace

const UpperCaseTable& BuildUpperCaseTable() {
    static const std::unique_ptr<UpperCaseTable> table = MakeTable();
    return *table;
}

}  // namespace velmora::engine
