#pragma once
// SHA-256 and cryptographic random bytes: the one hash of the program (plan and backup digests,
// image hashes, the LUKS2 header check) and the one random source (plan ids, new disk
// identifiers, the per-install key). Windows takes both from BCrypt, Linux from libcrypto and
// getrandom, so the two sides give identical digests.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::platform {

inline constexpr std::size_t kSha256Bytes = 32;

// Incremental SHA-256. A context whose set-up or any update failed finishes with false.
class Sha256Context {
public:
    Sha256Context();
    ~Sha256Context();
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;

    // False once anything failed; later updates are then ignored.
    [[nodiscard]] bool Ok() const;
    // Feeds bytes; any size (fed to the system in pieces it accepts). Returns Ok().
    bool Update(const void* data, std::uint64_t size);
    // Writes the 32-byte digest; true only when every step succeeded. The context is then spent:
    // a second Finish fails.
    [[nodiscard]] bool Finish(std::uint8_t out[kSha256Bytes]);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `size` bytes in one call; false when a null pointer comes with a non-zero size.
[[nodiscard]] bool Sha256Digest(const void* data, std::uint64_t size, std::uint8_t out[kSha256Bytes]);

// Fills `size` bytes from the system's cryptographic random source; false when it fails.
[[nodiscard]] bool RandomBytes(void* out, std::size_t size);

}  // namespace velmora::platform
