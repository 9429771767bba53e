#pragma once
// Readers of the tags that name carved audio files: the ID3v2 tag that leads MP3, AAC and FLAC
// streams (and fills the "ID3 " chunk of AIFF files), the 128-byte ID3v1 tag behind MPEG audio
// and APE files, and the Vorbis comment block of FLAC and Ogg streams. Each gives one display
// text, "artist - title", the title alone, or empty without a title. Stateless; a damaged or
// truncated tag gives what was found before the damage, never an error.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::formats::audio {

struct Id3v2Header {
    std::uint8_t version = 0;    // major version 2..4
    std::uint8_t flags = 0;
    std::uint64_t totalSize = 0; // the whole tag: 10 header bytes, the body, a v2.4 footer
};

// True when a valid ID3v2 header starts the bytes.
[[nodiscard]] bool ParseId3v2Header(const std::uint8_t* bytes, std::uint64_t length, Id3v2Header& header);

// The display text of an ID3v2 tag given from its first byte; `length` may stop short of the tag.
[[nodiscard]] std::wstring Id3v2Title(const std::uint8_t* bytes, std::uint64_t length);

// A copy of the bytes with the 0x00 that follows each 0xFF (ID3v2 unsynchronisation) dropped.
[[nodiscard]] std::vector<std::uint8_t> RemoveUnsync(const std::uint8_t* bytes, std::uint64_t length);

// One 30-byte ID3v1 text field as display text.
[[nodiscard]] std::wstring Id3v1Field(const std::uint8_t* field);

// The display text of a 128-byte ID3v1 tag; empty unless it starts with "TAG".
[[nodiscard]] std::wstring Id3v1Title(const std::uint8_t* tag);

// The display text of a Vorbis comment block given from its vendor-length field.
[[nodiscard]] std::wstring VorbisCommentTitle(const std::uint8_t* bytes, std::uint64_t length);

}  // namespace velmora::engine::formats::audio
