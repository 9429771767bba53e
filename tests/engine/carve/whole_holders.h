#pragma once
// Whole files that hold files of their own (a recording's cover, a video's frames, a document's
// pictures), laid whole in random bytes and carved: what the tests of such files share.
#include <cstdint>
#include <string>
#include <vector>

#include "carve_test_support.h"

namespace velmora::test::carve {

// Where such a file is laid in its image.
inline constexpr std::uint64_t kHolderAt = 64 * 1024;

// Offsets from a fixture file's start of the whole files its generator found inside it, one
// "offset length kind" line each in NAME.inner beside it; none where that list is missing.
[[nodiscard]] std::vector<std::uint64_t> InnerOffsets(const std::string& fixture);

// The entries, a line each, for a failure's message.
[[nodiscard]] std::string Listing(const std::vector<CarvedFile>& files);

[[nodiscard]] bool AnyOnGrid(const std::vector<std::uint64_t>& offsets, std::uint64_t grid);

// `laid` at kHolderAt in random bytes of `seed`, carved with `formats` on `grid`: one entry there,
// sound and without hints, holding `carved` byte for byte (`laid` where null: a file padded past
// its end holds less than was laid), and no entry starting inside it.
void ExpectOneSoundEntry(const std::string& what, const std::vector<std::uint8_t>& laid,
                         const std::vector<std::string>& formats, std::uint32_t grid, std::uint32_t seed,
                         const std::vector<std::uint8_t>* carved = nullptr);

// After a run over `laid` at kHolderAt with `picture` written over it at `overAt` (from the
// image's start): the picture whole and sound with its entry there, `laid` kept as its first
// `kept` bytes, not sound and with a partial structure, and no other entry starting inside it.
void ExpectPictureOverItsHolder(const std::string& what, CarveSession& session, const std::vector<std::uint8_t>& laid,
                                std::uint64_t kept, const std::vector<std::uint8_t>& picture, std::uint64_t overAt);

}  // namespace velmora::test::carve
