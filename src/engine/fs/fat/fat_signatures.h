#pragma once
// The leading and trailing marks that a file's extension promises, used to place a deleted
// file's data: a head check proves a guessed first cluster, a tail check proves a guessed end.
#include <cstdint>
#include <string>

namespace velmora::engine::fs::fat {

enum class SignatureResult : std::uint8_t { NoCheck = 0, Match = 1, Mismatch = 2 };

// `extension` in lower case, without the dot. NoCheck for an unknown extension or no bytes.
[[nodiscard]] SignatureResult HeadSignatureCheck(const std::wstring& extension, const std::uint8_t* bytes,
                                                 std::uint64_t length);
// `bytes` are the last bytes of the data (up to 67,584), the slack of the last cluster included.
[[nodiscard]] SignatureResult TailSignatureCheck(const std::wstring& extension, const std::uint8_t* bytes,
                                                 std::uint64_t length);
[[nodiscard]] bool HasHeadCheck(const std::wstring& extension);
[[nodiscard]] bool HasTailCheck(const std::wstring& extension);

}  // namespace velmora::engine::fs::fat
