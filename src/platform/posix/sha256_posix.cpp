/*
 * Computes SHA-256 through OpenSSL's EVP interface and fills buffers with random bytes from the
 * kernel. A context takes Update calls in order and then one Finish. A failed step clears ok,
 * which makes later calls return false.
 */
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/sha256.h"

namespace velmora::platform {

struct Sha256Context::State {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
    bool finished = false;
};

Sha256Context::Sha256Context() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // The constructor reports failure only through ok, so callers learn of it from Ok() or from
    // the first Update.
    state_->ok = state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256Context::~Sha256Context() {
    if (state_->context != nullptr) EVP_MD_CTX_free(state_->context);
}

bool Sha256Context::Ok() const { return state_->ok && !state_->finished; }

bool Sha256Context::Update(const void* data, std::uint64_t size) {
    if (!Ok()) return false;
    if (size == 0) return true;
    // A null pointer with a non-zero size spoils the context for good; with size zero it was
    // accepted above.
    if (data == nullptr) return state_->ok = false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Pieces of at most 1 GiB, as the Windows side feeds BCrypt.
    constexpr std::uint64_t kPiece = 1ull << 30;
    while (size > 0 && state_->ok) {
        const std::uint64_t n = size < kPiece ? size : kPiece;
        state_->ok = EVP_DigestUpdate(state_->context, bytes, static_cast<std::size_t>(n)) == 1;
        bytes += n;
        size -= n;
    }
    return state_->ok;
}

bool Sha256Context::Finish(std::uint8_t out[kSha256Bytes]) {
    if (!Ok() || out == nullptr) return false;
    // Set before the final step, so a second Finish is refused even if this one fails. A null out
    // returns earlier and leaves the context usable.
    state_->finished = true;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(state_->context, out, &length) == 1 && length == kSha256Bytes;
}

bool RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop continues with the rest. If
        // false is returned, the buffer may be partly filled and must not be used.
        const ssize_t n = ::getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velmora::platform
