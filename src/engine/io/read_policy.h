#pragma once
// How hard the read engine tries and how large read-ahead buffers are: one process-wide pair,
// set at start-up and by the settings page, read by every reader.
#include <cstdint>

namespace velmora::engine::io {

struct ReadPolicy {
    std::uint32_t retries = 2;            // extra attempts per unreadable sector, 0 to 5
    std::uint32_t chunkBytes = 0x400000;  // read-ahead buffer size: 1, 2, 4 or 8 MiB
};

// Stores the policy: retries capped at 5; a chunk size other than 1, 2, 4 or 8 MiB becomes 4 MiB.
void SetReadPolicy(const ReadPolicy& policy);
[[nodiscard]] ReadPolicy GetReadPolicy();

}  // namespace velmora::engine::io
