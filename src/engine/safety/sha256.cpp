/*
 * Hands both hash forms to the platform's SHA-256; the incremental one gathers failures in `ok_`
 * until Finish reports them.
 */
#include "engine/safety/sha256.h"

namespace velmora::engine::safety {

bool Sha256(const void* data, std::uint64_t size, std::uint8_t out[platform::kSha256Bytes]) {
    return platform::Sha256Digest(data, size, out);
}

void Sha256Hasher::Update(const void* data, std::uint64_t size) {
    if (size != 0 && data == nullptr) {
        ok_ = false;
        return;
    }
    if (!context_.Update(data, size)) ok_ = false;
}

void Sha256Hasher::UpdateU64(std::uint64_t value) {
    std::uint8_t bytes[8];
    // 0x0102 becomes 02 01 and six zero bytes, whatever the machine's byte order.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    Update(bytes, sizeof(bytes));
}

bool Sha256Hasher::Finish(std::uint8_t out[platform::kSha256Bytes]) {
    if (out == nullptr) return false;
    const bool ok = ok_;
    ok_ = false;  // spent either way
    // The context's Finish stands first so that it runs even after a failed update.
    return context_.Finish(out) && ok;
}

}  // namespace velmora::engine::safety
