/*
 * Computes SHA-256 piece by piece and supplies random bytes, both through CNG. A Sha256Context
 * takes Update calls and then one Finish; a failure along the way sticks, so checking the result
 * of Finish is enough.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/sha256.h"

// Older SDK headers lack the algorithm pseudo-handles (Windows 10 and later).
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE ((BCRYPT_ALG_HANDLE)0x00000041)
#endif

namespace velmora::platform {

struct Sha256Context::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
    bool finished = false;
};

Sha256Context::Sha256Context() : state_(std::make_unique<State>()) {
    // The pseudo-handle needs no provider to be opened or closed. A failed creation shows only as
    // Ok() being false.
    state_->ok = BCRYPT_SUCCESS(::BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, &state_->hash, nullptr, 0, nullptr, 0, 0));
    if (!state_->ok) state_->hash = nullptr;
}

Sha256Context::~Sha256Context() {
    if (state_->hash != nullptr) ::BCryptDestroyHash(state_->hash);
}

bool Sha256Context::Ok() const { return state_->ok && !state_->finished; }

bool Sha256Context::Update(const void* data, std::uint64_t size) {
    if (!Ok()) return false;
    if (size == 0) return true;
    // A null pointer is fine with size 0, but with a size it spoils the hash for good.
    if (data == nullptr) return state_->ok = false;
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    constexpr std::uint64_t kPiece = 1ull << 30;  // BCryptHashData takes a ULONG length
    while (size > 0 && state_->ok) {
        // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const std::uint64_t n = size < kPiece ? size : kPiece;
        state_->ok = BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes, static_cast<ULONG>(n), 0));
        bytes += n;
        size -= n;
    }
    return state_->ok;
}

bool Sha256Context::Finish(std::uint8_t out[kSha256Bytes]) {
    if (!Ok() || out == nullptr) return false;
    // Set before the call, so even a failed finish cannot be repeated or added to.
    state_->finished = true;
    return BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, out, kSha256Bytes, 0));
}

// After a failure part of `out` may already be filled; size 0 succeeds without touching it.
bool RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<PUCHAR>(out);
    while (size > 0) {
        const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        bytes += n;
        size -= n;
    }
    return true;
}

}  // namespace velmora::platform
