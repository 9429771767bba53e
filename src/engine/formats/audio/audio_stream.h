#pragma once
// The one header probe and the one parser behind the MP3, AAC and FLAC modules. The kind of stream
// comes from the bytes themselves: past a leading ID3v2 tag and its zero padding, MPEG audio and
// ADTS frames are followed by the lengths their headers announce (with the ID3v1, "TAG+",
// APEv2 and Lyrics3v2 tags that may trail them), and FLAC by its metadata blocks and the frame
// scanner.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::audio {

enum class AudioKind : std::uint8_t { none = 0, mpeg = 1, adts = 2, flac = 3 };

struct AudioProbe {
    bool hasId3 = false;
    std::uint64_t id3Size = 0;
    AudioKind kind = AudioKind::none;
    std::uint32_t frames = 0;  // consecutive matching frames inside the window
    bool broken = false;       // the chain met a header that does not match inside the window
    std::uint8_t layer = 0;
    bool hasVbrHeader = false; // "Xing", "Info" or "VBRI" in the first MPEG frame
    bool streamInfoValid = false;
    std::wstring title;        // from the leading ID3v2 tag
};

// Whether the window can start an MPEG audio, ADTS or FLAC stream; fills `probe`.
[[nodiscard]] bool ProbeAudioStream(const std::uint8_t* data, std::uint64_t length, AudioProbe& probe);

// The extension of an MPEG audio layer: "mp1", "mp2" or "mp3".
[[nodiscard]] const char* MpegLayerExtension(std::uint8_t layer);

// A new parser for one candidate of any of the three kinds.
[[nodiscard]] std::unique_ptr<carve::IFormatParser> CreateAudioStreamParser();

}  // namespace velmora::engine::formats::audio
