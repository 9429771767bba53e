/*
 * Checks the arguments, then leaves the hashing to the platform.
 */
#include "engine/fs/detect/probe_hash.h"

#include "platform/sha256.h"

namespace velmora::engine::fs {

bool Sha256(const std::uint8_t* data, std::uint64_t length, std::uint8_t out[32]) {
    if (out == nullptr || (data == nullptr && length != 0)) return false;
    static constexpr std::uint8_t kNothing = 0;
    // A null pointer gets here with length 0 alone, and the provider still receives a valid
    // address.
    return platform::Sha256Digest(data != nullptr ? data : &kNothing, length, out);
}

}  // namespace velmora::engine::fs
