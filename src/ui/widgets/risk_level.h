#pragma once
// How safe a found item is to recover, as the risk badge shows it. One byte; values past Locked
// can arrive from a source and read as None.
#include <cstdint>

namespace velmora::ui {

enum class RiskLevel : std::uint8_t { None = 0, Low = 1, Medium = 2, High = 3, Locked = 4 };

}  // namespace velmora::ui
