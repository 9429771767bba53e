#pragma once
// How the preview pane judges a found file: which view suits it (picture, text or hex), from its
// name and first bytes, and how its first 64 KiB become text (byte-order marks, UTF-16 without
// a mark, strict UTF-8, else the system's ANSI code page). Pure functions over bytes that come
// from damaged disks; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::ui {

enum class PreviewMode : std::uint8_t { Image = 0, Text = 1, Hex = 2 };

enum class TextEncodingKind : std::uint8_t { Utf8 = 0, Utf8Bom = 1, Utf16Le = 2, Utf16Be = 3, CodePage = 4 };

inline constexpr std::uint64_t kPreviewGuessBytes = 4096;
inline constexpr std::uint64_t kPreviewTextBytes = 65536;

// ".jpg" for "photo.JPG"; empty when the file name has no dot after its first character.
[[nodiscard]] std::wstring PreviewExtension(std::wstring_view name);

[[nodiscard]] PreviewMode GuessPreviewMode(std::wstring_view name, const std::uint8_t* bytes, std::size_t count);

// The length without a UTF-8 sequence that the end cuts short.
[[nodiscard]] std::size_t DropIncompleteUtf8Tail(const std::uint8_t* bytes, std::size_t length);

enum class Utf16Order : std::uint8_t { None, LittleEndian, BigEndian };
// Zero bytes at odd (little-endian) or even (big-endian) offsets of at least four bytes.
[[nodiscard]] Utf16Order DetectUtf16(const std::uint8_t* bytes, std::size_t count);

struct PreviewText {
    std::wstring text;
    TextEncodingKind kind = TextEncodingKind::Utf8;
    std::uint32_t codePage = 65001;
    // Fewer bytes were decoded than the file holds.
    bool truncated = false;
};

// Decodes the `delivered` bytes read from the start of a file of `fileSize` bytes. A delivery
// that stopped short of the file's end may have cut a character: its tail is dropped before
// the strict UTF-8 test. Control characters other than tab and line breaks show as U+FFFD.
[[nodiscard]] PreviewText DecodePreviewText(const std::uint8_t* bytes, std::size_t delivered, std::uint64_t fileSize);

// The code page that stands in for the system's ANSI code page `system`: 1252 where that is none
// or UTF-8, which would reject the very bytes that failed the UTF-8 test.
[[nodiscard]] std::uint32_t PreviewCodePageFor(std::uint32_t system);
[[nodiscard]] std::uint32_t PreviewAnsiCodePage();

}  // namespace velmora::ui
