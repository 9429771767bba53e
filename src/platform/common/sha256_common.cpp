/*
 * Hashes one whole buffer in a single call; null data is accepted only with size zero.
 */
#include "platform/sha256.h"

namespace velmora::platform {

bool Sha256Digest(const void* data, std::uint64_t size, std::uint8_t out[kSha256Bytes]) {
    if (out == nullptr || (data == nullptr && size != 0)) return false;
    Sha256Context context;
    context.Update(data, size);
    return context.Finish(out);
}

}  // namespace velmora::platform
