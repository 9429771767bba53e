#pragma once
// The per-install key that signs image maps, and the map tag made with it. A map that another
// installation wrote, or whose identifying fields were changed, fails the tag check and cannot
// be continued. The key is 32 random bytes kept in "state.key" in the work folder (the parent of
// the backups folder); without such a file the process makes a key that dies with it. The key is
// a secret: it is never logged, shown or written anywhere but "state.key".
//
// The key cache is one per process under one mutex; every function may run on any thread.
#include <array>
#include <cstdint>
#include <string>

#include "engine/image/image_map.h"

namespace velmora::engine::image {

using StateKey = std::array<std::uint8_t, 32>;

inline constexpr wchar_t kStateKeyName[] = L"state.key";

// Reads the key from "state.key" in `folder`, or creates the file with a new key. False when the
// folder is no secure directory, the file cannot be opened, or it holds anything but 0 or 32
// bytes (such a file is left as it is).
[[nodiscard]] bool LoadStateKey(const std::wstring& folder, StateKey& key);

// The key of the current work folder, cached; a process-only key when no key file can be had.
// False only when no random bytes can be had either.
[[nodiscard]] bool StateKeyFor(StateKey& key);

// HMAC (RFC 2104) with SHA-256 and a 32-byte key.
[[nodiscard]] bool HmacSha256(const StateKey& key, const void* data, std::uint64_t size, Digest& out);

// The tag of a header: an HMAC over the magic, the source id (cut to 4096 bytes, with its
// length), the source size and sector size, the range and the image file's identity.
[[nodiscard]] bool ComputeMapTag(const ImageMapHeader& header, Digest& tag);
// The header carries a tag and it is the one computed now.
[[nodiscard]] bool TagMatches(const ImageMapHeader& header);

// Tests only: forgets the cached key, as a new process would.
void ForgetStateKeyForTesting();

}  // namespace velmora::engine::image
