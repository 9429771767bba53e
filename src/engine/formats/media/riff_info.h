#pragma once
// Shared helpers of the chunked media containers (RIFF, its big-endian twin RIFX, IFF chunk
// lists): the printable four-character-code test, the decoding of metadata text whose encoding
// is not declared, and the walker over the sub-chunks of a RIFF "INFO" list that collects what
// names a carved WAV or AVI file. No state of their own.
#include <cstdint>
#include <string>

namespace velmora::engine::formats::media {

// Text metadata of the INFO lists of one file. Each field is set only while empty, so the first
// sub-chunk of a kind wins, across several lists too.
struct InfoTags {
    std::wstring title;   // "INAM"
    std::wstring artist;  // "IART"
    std::string date;     // "ICRD", raw bytes up to the first NUL; the caller reads the date
};

// True when each of the four bytes (the caller guarantees they are readable) lies in 0x20..0x7E.
[[nodiscard]] bool IsPrintableFourCc(const std::uint8_t* code);

// The display text of bytes up to the first NUL: UTF-8 when well-formed, else Latin-1, then
// normalised as a media title.
[[nodiscard]] std::wstring DecodeMetadataText(const std::uint8_t* bytes, std::uint64_t length);

// Walks the sub-chunks that follow the list type "INFO"; a malformed list only ends the walk.
void ReadInfoChunks(const std::uint8_t* bytes, std::uint64_t length, bool bigEndian, InfoTags& tags);

}  // namespace velmora::engine::formats::media
