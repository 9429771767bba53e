/*
 * Holds the one configuration in a static slot behind a mutex; setting swaps a new value in.
 */
#include "engine/safety/safety_config.h"

#include <mutex>
#include <utility>

namespace velmora::engine::safety {
namespace {

std::mutex& ConfigMutex() {
    static std::mutex mutex;
    return mutex;
}

SafetyConfig& ConfigSlot() {
    static SafetyConfig config;
    return config;
}

}  // namespace

void SetSafetyConfig(SafetyConfig config) {
    {
        std::lock_guard lock(ConfigMutex());
        std::swap(ConfigSlot(), config);
    }
    // The replaced sink dies here, outside the lock.
}

SafetyConfig GetSafetyConfig() {
    // The return value is copied before the guard releases the lock, so a concurrent set cannot
    // change it midway.
    std::lock_guard lock(ConfigMutex());
    return ConfigSlot();
}

}  // namespace velmora::engine::safety
