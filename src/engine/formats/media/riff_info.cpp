/*
 * Collects title, artist and date from the sub-chunks of an INFO list. ReadInfoChunks checks each
 * header before touching its payload and sends titles and artists through DecodeMetadataText,
 * while the date stays raw bytes. Tags found before a malformed sub-chunk are kept.
 */
#include "engine/formats/media/riff_info.h"

#include <string_view>

#include "engine/base/byte_view.h"
#include "engine/formats/metadata_text.h"
#include "platform/unicode/utf.h"
#include "platform/utf8_check.h"

namespace velmora::engine::formats::media {
namespace {

constexpr unsigned kMaxInfoSubChunks = 256;

}  // namespace

bool IsPrintableFourCc(const std::uint8_t* code) {
    for (int i = 0; i < 4; ++i) {
        if (code[i] < 0x20 || code[i] > 0x7E) return false;
    }
    return true;
}

// Latin-1 can stand in for text that is not UTF-8 because it gives every byte value a character.
std::wstring DecodeMetadataText(const std::uint8_t* bytes, std::uint64_t length) {
    if (bytes == nullptr) return {};
    std::uint64_t n = 0;
    while (n < length && bytes[n] != 0) ++n;
    if (n == 0) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    const bool utf8 = platform::IsWellFormedUtf8(bytes, static_cast<std::size_t>(n));
    const std::wstring wide = utf8 ? platform::Utf8ToWide(text) : Latin1ToWide(bytes, n);
    return NormalizeMediaTitle(wide);
}

void ReadInfoChunks(const std::uint8_t* bytes, std::uint64_t length, bool bigEndian, InfoTags& tags) {
    const ByteView view(bytes, length);
    std::uint64_t offset = 0;
    for (unsigned visited = 0; visited < kMaxInfoSubChunks; ++visited) {
        if (!view.Fits(offset, 8) || !IsPrintableFourCc(bytes + offset)) return;
        const std::uint32_t size = bigEndian ? view.LoadU32Be(offset + 4) : view.LoadU32Le(offset + 4);
        // Fits has shown that 8 bytes lie at `offset`, so the subtraction cannot wrap.
        if (size > length - offset - 8) return;
        const std::uint8_t* payload = bytes + offset + 8;
        if (view.Matches(offset, "INAM") && tags.title.empty()) {
            tags.title = DecodeMetadataText(payload, size);
        } else if (view.Matches(offset, "IART") && tags.artist.empty()) {
            tags.artist = DecodeMetadataText(payload, size);
        } else if (view.Matches(offset, "ICRD") && tags.date.empty()) {
            std::uint32_t n = 0;
            while (n < size && payload[n] != 0) ++n;
            tags.date.assign(reinterpret_cast<const char*>(payload), n);
        }
        // Sub-chunks are padded to an even length that the size leaves out: size 5 moves on 8 + 5
        // + 1 = 14 bytes.
        offset += 8 + static_cast<std::uint64_t>(size) + (size & 1u);
    }
}

}  // namespace velmora::engine::formats::media
