/*
 * Collects reason keys and raises the level, keeping the key that last raised it at the front.
 */
#include "engine/io/disk/disk_health.h"

namespace velmora::engine::io {

void DiskHealth::AddReason(std::uint8_t severity, const char* key) {
    std::string text = key != nullptr ? key : "";
    if (severity > level) {
        level = severity;
        reasons.insert(reasons.begin(), std::move(text));
    } else {
        reasons.push_back(std::move(text));
    }
}

}  // namespace velmora::engine::io
