#pragma once
// SHA-256 in the form the LUKS2 header check calls it; computed by the platform's provider
// (BCrypt on Windows, libcrypto on Linux), so both builds give the same digest.
#include <cstdint>

namespace velmora::engine::fs {

// False when `out` is null, or when `data` is null with a non-zero length; 0 bytes from a null
// pointer give the digest of the empty message.
[[nodiscard]] bool Sha256(const std::uint8_t* data, std::uint64_t length, std::uint8_t out[32]);

}  // namespace velmora::engine::fs
