#pragma once
// The first bytes of files cut short whose stated lengths run far past any test image: what a disk
// of deleted files holds where a file's later clusters were written over.
#include <cstdint>
#include <vector>

namespace velmora::test::carve {

// A ZIP whose one local header promises a stored ZIP64 entry of 4 GiB + 5 bytes.
[[nodiscard]] std::vector<std::uint8_t> Zip64Header();
// A WAV whose RIFF and data chunk state almost 4 GiB, with 2 KiB of samples.
[[nodiscard]] std::vector<std::uint8_t> WavHeader();
// An AVI whose RIFF and movie list state almost 4 GiB.
[[nodiscard]] std::vector<std::uint8_t> AviHeader();
// An MP4 whose media box states 8 GiB in its 64-bit size; `faststart` puts a movie box before it.
[[nodiscard]] std::vector<std::uint8_t> Mp4Header(bool faststart = false);
// A tar entry of 8 GiB.
[[nodiscard]] std::vector<std::uint8_t> TarHeader();
// A PDF whose first stream states almost 4 GiB, with 1 KiB of its data.
[[nodiscard]] std::vector<std::uint8_t> PdfHeader();

}  // namespace velmora::test::carve
