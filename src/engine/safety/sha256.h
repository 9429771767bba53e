#pragma once
// SHA-256 for the write-safety layer and the disk-imaging job: backup trailers, per-item digests,
// plan digests and image hashes. Both forms sit on the platform's one SHA-256 (BCrypt on
// Windows, libcrypto on Linux).
#include <array>
#include <cstdint>

#include "platform/sha256.h"

namespace velmora::engine::safety {

using Sha256Bytes = std::array<std::uint8_t, platform::kSha256Bytes>;

// The digest of `size` bytes; an empty input is valid. False when the hash cannot be made (or a
// null pointer comes with a non-zero size).
[[nodiscard]] bool Sha256(const void* data, std::uint64_t size, std::uint8_t out[platform::kSha256Bytes]);

// Incremental SHA-256. A failed update is remembered and the remaining pieces are still fed; the
// finish step then reports the failure, so a caller checks once, at the end.
class Sha256Hasher {
public:
    Sha256Hasher() = default;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void Update(const void* data, std::uint64_t size);
    // The value's 8 little-endian bytes: how the plan digest hashes every count and length.
    void UpdateU64(std::uint64_t value);
    // Writes the digest; false when the hash object could not be made, any update failed, or the
    // hasher was already finished.
    [[nodiscard]] bool Finish(std::uint8_t out[platform::kSha256Bytes]);
    [[nodiscard]] bool Finish(Sha256Bytes& out) { return Finish(out.data()); }
    [[nodiscard]] bool Ok() const { return ok_ && context_.Ok(); }

private:
    platform::Sha256Context context_;
    bool ok_ = true;
};

}  // namespace velmora::engine::safety
