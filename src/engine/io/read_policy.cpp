/*
 * Holds one policy behind a mutex and swaps it whole, so a reader never sees the retries of one
 * setting with the chunk of another.
 */
#include "engine/io/read_policy.h"

#include <mutex>

namespace velmora::engine::io {
namespace {

constexpr std::uint32_t kMaxRetries = 5;
constexpr std::uint32_t kDefaultChunk = 0x400000;

// Built on first use, so static initialisers in other source files may call in.
std::mutex& PolicyMutex() {
    static std::mutex mutex;
    return mutex;
}

ReadPolicy& StoredPolicy() {
    static ReadPolicy policy;
    return policy;
}

bool IsAllowedChunk(std::uint32_t bytes) {
    return bytes == 0x100000 || bytes == 0x200000 || bytes == 0x400000 || bytes == 0x800000;
}

}  // namespace

void SetReadPolicy(const ReadPolicy& policy) {
    ReadPolicy clamped;
    clamped.retries = policy.retries > kMaxRetries ? kMaxRetries : policy.retries;
    // For example 0x300000 is not in the list and becomes 0x400000.
    clamped.chunkBytes = IsAllowedChunk(policy.chunkBytes) ? policy.chunkBytes : kDefaultChunk;
    std::lock_guard lock(PolicyMutex());
    StoredPolicy() = clamped;
}

ReadPolicy GetReadPolicy() {
    std::lock_guard lock(PolicyMutex());
    return StoredPolicy();
}

}  // namespace velmora::engine::io
