/*
 * Obtains the key that ties image maps to this installation and uses it to turn a map header into
 * a tag. TagMatches asks ComputeMapTag for a fresh tag; that takes the key from StateKeyFor, lays
 * out the header's fields as bytes with TagMessage and runs HmacSha256 over them. StateKeyFor
 * tries the cached key, then the key file, then a random key held in memory, all under the cache's
 * mutex. A tag matches later only if both the key and the byte layout are still the same.
 */
#include "engine/image/state_key.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/path.h"
#include "core/protected_files.h"
#include "engine/base/byte_append.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/sha256.h"
#include "platform/access_rights.h"
#include "platform/image_files.h"
#include "platform/sha256.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

namespace err = platform::win32err;
namespace acc = platform::access;

// The block size of SHA-256, to which HMAC pads the key: 32 key bytes, then 32 zeros.
constexpr std::size_t kHmacBlock = 64;

struct KeyCache {
    std::mutex mutex;
    bool valid = false;
    std::wstring folder;  // empty for a process-only key
    StateKey key{};
};

KeyCache& Cache() {
    static KeyCache cache;
    return cache;
}

bool WriteNewKey(core::UniqueHandle& file, StateKey& key) {
    if (!platform::RandomBytes(key.data(), key.size())) return false;
    std::uint64_t written = 0;
    // Write and flush must both succeed before this counts as the folder's key: a map signed with
    // a key that is not on the disk could not be continued after a restart.
    const bool wrote = platform::WriteNativeHandleAt(file.Get(), 0, key.data(), key.size(), written) ==
                           err::kSuccess &&
                       written == key.size();
    if (wrote && core::FlushHandle(file) == err::kSuccess) return true;
    // A key that did not reach the disk whole must not stay half there: an empty file is made
    // anew by the next attempt, a short one would block every later run from continuing.
    (void)platform::SetNativeHandleSize(file.Get(), 0);
    return false;
}

bool ReadKey(const core::UniqueHandle& file, StateKey& key) {
    std::uint32_t error = 0;
    return ReadFully(file, 0, key.data(), key.size(), error);
}

void AppendBytes(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t size) {
    out.insert(out.end(), bytes, bytes + size);
}

std::vector<std::uint8_t> TagMessage(const ImageMapHeader& header) {
    const std::string id = MapSourceId(header.sourceId);
    std::vector<std::uint8_t> message;
    message.reserve(kMapMagicBytes + 4 + id.size() + 52);
    AppendBytes(message, reinterpret_cast<const std::uint8_t*>(kMapMagic), kMapMagicBytes);
    // The id varies in size, so its length goes ahead of it; without that, bytes could move
    // between the id and the source size and leave the message the same.
    AppendU32Le(message, static_cast<std::uint32_t>(id.size()));
    AppendBytes(message, reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
    AppendU64Le(message, header.sourceSize);
    AppendU32Le(message, header.sectorSize);
    AppendU64Le(message, header.rangeStart);
    AppendU64Le(message, header.rangeLength);
    AppendU64Le(message, header.volumeSerial);
    AppendBytes(message, header.fileId.data(), header.fileId.size());
    return message;
}

}  // namespace

bool LoadStateKey(const std::wstring& folder, StateKey& key) {
    if (folder.empty() || !core::IsSecureDirectory(folder)) return false;
    core::UniqueHandle file = core::CreateProtectedFile(core::JoinPath(folder, kStateKeyName), folder,
                                                        acc::kGenericRead | acc::kGenericWrite | acc::kDelete, 0,
                                                        acc::kOpenAlways);
    std::uint64_t size = 0;
    if (!file.IsValid() || platform::NativeHandleSize(file.Get(), size) != err::kSuccess) return false;
    // kOpenAlways creates a missing file, so size 0 means a new file or one that WriteNewKey
    // emptied after a failure; both get a new key.
    if (size == 0) return WriteNewKey(file, key);
    if (size == key.size()) return ReadKey(file, key);
    return false;
}

bool StateKeyFor(StateKey& key) {
    const std::wstring backups = safety::GetSafetyConfig().backupsFolder;
    const std::wstring folder = backups.empty() ? std::wstring() : core::ParentPath(backups);
    KeyCache& cache = Cache();
    // Held through the file work as well, so two threads that find no cached key cannot each make
    // one.
    std::lock_guard lock(cache.mutex);
    if (cache.valid && cache.folder == folder) {
        key = cache.key;
        return true;
    }
    StateKey loaded{};
    // The program's data folder exists only once something made it (the first backup of a
    // write): made here, the key outlives this process, and an image stopped today can be
    // continued after a restart. Without it every map of an earlier process reads as damaged.
    if (!folder.empty()) (void)core::CreateProtectedDirectory(folder);
    if (LoadStateKey(folder, loaded)) {
        cache.valid = true;
        cache.folder = folder;
        cache.key = loaded;
        key = loaded;
        return true;
    }
    // An earlier process-only key is used again, so tags already made with it still match. The key
    // file was tried first, and its key takes over once it can be loaded.
    if (cache.valid && cache.folder.empty()) {
        key = cache.key;
        return true;
    }
    if (!platform::RandomBytes(loaded.data(), loaded.size())) return false;
    cache.valid = true;
    cache.folder.clear();
    cache.key = loaded;
    key = loaded;
    return true;
}

bool HmacSha256(const StateKey& key, const void* data, std::uint64_t size, Digest& out) {
    std::array<std::uint8_t, kHmacBlock> innerPad{};
    std::array<std::uint8_t, kHmacBlock> outerPad{};
    std::copy(key.begin(), key.end(), innerPad.begin());
    std::copy(key.begin(), key.end(), outerPad.begin());
    for (std::size_t i = 0; i < kHmacBlock; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5C;
    }
    Digest inner{};
    safety::Sha256Hasher innerHash;
    innerHash.Update(innerPad.data(), innerPad.size());
    innerHash.Update(data, size);
    bool ok = innerHash.Finish(inner);
    safety::Sha256Hasher outerHash;
    outerHash.Update(outerPad.data(), outerPad.size());
    outerHash.Update(inner.data(), inner.size());
    // Finish stands left of && so that the outer hash is ended in either case; `out` may be
    // written even when the result is false.
    ok = outerHash.Finish(out) && ok;
    // Either pad gives the key back when XORed with its constant, so both are cleared.
    innerPad.fill(0);
    outerPad.fill(0);
    return ok;
}

bool ComputeMapTag(const ImageMapHeader& header, Digest& tag) {
    StateKey key{};
    if (!StateKeyFor(key)) return false;
    const std::vector<std::uint8_t> message = TagMessage(header);
    const bool ok = HmacSha256(key, message.data(), message.size(), tag);
    key.fill(0);
    return ok;
}

bool TagMatches(const ImageMapHeader& header) {
    if (!header.tagPresent) return false;
    Digest tag{};
    if (!ComputeMapTag(header, tag)) return false;
    // Every byte compared, so the time taken tells nothing of where a forged tag goes wrong.
    std::uint8_t difference = 0;
    // A differing bit stays set through the OR: 0x12 against 0x10 leaves 0x02, whatever the other
    // bytes do.
    for (std::size_t i = 0; i < tag.size(); ++i) difference |= static_cast<std::uint8_t>(tag[i] ^ header.tag[i]);
    return difference == 0;
}

// The next StateKeyFor tries the key file again; a process-only key is gone for good, and tags
// made with it no longer match.
void ForgetStateKeyForTesting() {
    KeyCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.valid = false;
    cache.folder.clear();
    cache.key.fill(0);
}

}  // namespace velmora::engine::image
