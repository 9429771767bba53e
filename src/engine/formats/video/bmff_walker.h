#pragma once
// The ISO base media file format as the video and audio modules carve it (MP4, QuickTime MOV,
// 3GP, F4V, M4A): the header check, the brand classification and an incremental walker over the
// top-level boxes. The walker reads the movie box for tracks, creation time and titles, and ends
// the file after the media data: by the box sizes, by the tracks' sample tables when the media
// box runs to the end of the file, or at the first header that cannot start a box once the movie
// and the media have both been seen. The still-image walker of HEIC and AVIF is a different one.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/carve/format_module.h"
#include "engine/formats/media/movie_samples.h"

namespace velmora::engine::formats::video {

inline constexpr std::uint8_t kBmffVideo = 0;
inline constexpr std::uint8_t kBmffAudio = 1;

// The limit of a carved ISO-BMFF file and of any box end in it (256 GiB).
inline constexpr std::uint64_t kBmffMaxSize = 0x4000000000ull;

struct BoxHeader {
    std::uint64_t size = 0;  // 0: the box runs to the end of the enclosing region
    std::uint32_t type = 0;
    std::uint32_t headerSize = 8;  // 16 with a 64-bit size
};

// A box header from `available` bytes (at least 8 are needed); false when the 32-bit size is
// 2..7, or 1 without 16 bytes or with a 64-bit size below 16.
[[nodiscard]] bool ParseBoxHeader(const std::uint8_t* bytes, std::uint64_t available, BoxHeader& out);

enum class BrandClass : std::uint8_t { unknown = 0, still_image = 1, audio = 2, video = 3 };
struct BrandInfo {
    BrandClass kind = BrandClass::unknown;
    const char* extension = nullptr;
};

// A brand (four bytes in file order, as a big-endian u32) from the brand table or its rules.
[[nodiscard]] BrandInfo LookupBrand(std::uint32_t brand);
// The extension when the `ftyp` payload (major brand, minor version, compatible brands) makes a
// file of the mode; null otherwise.
[[nodiscard]] const char* ClassifyBrands(const std::uint8_t* payload, std::uint64_t length, std::uint8_t mode);

// The header check of the MP4 module (video mode) and of the M4A module (audio mode).
[[nodiscard]] bool CheckBmffHeader(const std::uint8_t* data, std::uint64_t length, std::uint8_t mode,
                                   carve::HeaderMatch& match);

// What the movie box tells.
struct MovieSummary {
    std::uint64_t creationTime = 0;  // mvhd, seconds since 1904-01-01
    std::uint32_t tracks = 0;
    std::uint32_t soundTracks = 0;
    std::uint32_t videoTracks = 0;
    std::uint64_t mediaEnd = 0;  // largest end of any track's last chunk, a file offset
    std::wstring title;
    std::wstring artist;
    media::MovieSamples samples;  // where every track's samples lie
};

// Walks the payload of a movie box (after its 8- or 16-byte header) into `movie`.
void ReadMovieBox(const std::uint8_t* payload, std::uint64_t length, MovieSummary& movie);

// A walker for one candidate in the given mode.
[[nodiscard]] std::unique_ptr<carve::IFormatParser> CreateBmffParser(std::uint8_t mode);

}  // namespace velmora::engine::formats::video
