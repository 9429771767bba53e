/*
 * Turns the raw bytes of ID3v2, ID3v1 and Vorbis comment tags into one display title. For ID3v2
 * the path runs from the header check through the removal of unsynchronisation and the skipping of
 * an extended header to a walk over the frames; the order matters, because frame offsets count in
 * the restored bytes. The ID3v1 and Vorbis readers stand apart from that path. In the three cases
 * the text found is normalised first and then joined as artist and title.
 */
#include "engine/formats/audio/audio_tags.h"

#include <algorithm>
#include <string_view>

#include "engine/base/byte_view.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::audio {
namespace {

constexpr std::uint64_t kId3HeaderBytes = 10;
// A tag with more frames than this is read up to the limit; a title behind it is not found.
constexpr int kMaxId3Frames = 512;
constexpr std::uint32_t kMaxVorbisComments = 1024;

// 28-bit ID3v2 "syncsafe" integer: seven bits from each of four bytes.
std::uint32_t Syncsafe(ByteView view, std::uint64_t offset) {
    // The top bit of a byte is masked off, not rejected, so the result stays below 2^28. The bytes
    // 00 00 02 01 give 2 * 128 + 1 = 257.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 7) | (view.LoadU8(offset + i) & 0x7Fu);
    return value;
}

// ID3v2 text frame data: one encoding byte, then the text in that encoding.
std::wstring Id3TextFrame(ByteView data) {
    if (data.length <= 1) return {};
    const std::uint8_t* text = data.data + 1;
    const std::uint64_t size = data.length - 1;
    std::wstring decoded;
    switch (data.data[0]) {
        case 0:
            decoded = Latin1ToWide(text, size);
            break;
        case 1:
            // UTF-16 with a byte-order mark; writers that leave it out are almost all little-endian.
            if (size >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
                decoded = Utf16ToWide(text + 2, size - 2, true);
            } else if (size >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
                decoded = Utf16ToWide(text + 2, size - 2, false);
            } else {
                // Text of fewer than two bytes has no room for a mark and lands here too.
                decoded = Utf16ToWide(text, size, false);
            }
            break;
        case 2:
            decoded = Utf16ToWide(text, size, true);
            break;
        case 3:
            decoded = Utf8ZToWide(text, size);
            break;
        default:
            // An unknown encoding gives empty text, which leaves the title or artist open for a
            // later frame with the same identifier.
            return {};
    }
    return NormalizeMediaTitle(decoded);
}

// The walk over the frames of one ID3v2 body (already free of tag-wide unsynchronisation).
class Id3FrameWalk {
public:
    Id3FrameWalk(ByteView body, std::uint8_t version) : body_(body), version_(version) {}

    std::wstring Run(std::uint64_t start) {
        // Version 2.2 has three identifier and three size bytes; later versions have four of each
        // and two flag bytes.
        const std::uint64_t headerBytes = version_ == 2 ? 6 : 10;
        std::uint64_t pos = start;
        for (int frame = 0; frame < kMaxId3Frames && (title_.empty() || artist_.empty()); ++frame) {
            // A zero byte where an identifier should start is the padding behind the last frame.
            if (!body_.Fits(pos, headerBytes) || body_.LoadU8(pos) == 0) break;
            const std::uint64_t size = FrameSize(pos);
            const std::uint64_t dataStart = pos + headerBytes;
            // A frame that reaches past the body, as in a tag cut short, ends the walk, but the
            // title or artist found before it is kept.
            if (size == 0 || !body_.Fits(dataStart, size)) break;
            if (!TakeFrame(pos, body_.Sub(dataStart, size))) break;
            pos = dataStart + size;
        }
        return JoinWithDash(artist_, title_);
    }

private:
    std::uint64_t FrameSize(std::uint64_t pos) const {
        // The three size bytes start at pos + 3. The four-byte load also takes in the last
        // identifier letter, which the mask drops: "TT2" 00 00 0B loads 0x3200000B and gives 11.
        if (version_ == 2) return (body_.LoadU32Be(pos + 2)) & 0xFFFFFFu;
        if (version_ == 3) return body_.LoadU32Be(pos + 4);
        return Syncsafe(body_, pos + 4);
    }

    // False ends the walk.
    bool TakeFrame(std::uint64_t pos, ByteView data) {
        std::wstring* target = Target(pos);
        // Other frames are passed over, and so are repeats once a field has text: the first usable
        // frame wins.
        if (target == nullptr || !target->empty()) return true;
        if (version_ == 2) {
            *target = Id3TextFrame(data);
            return true;
        }
        const std::uint8_t format = body_.LoadU8(pos + 9);
        if (version_ == 3) {
            if (format >= 0x40) return true;  // compressed or encrypted
            // A grouping identity byte precedes the data; read as text it would be the encoding.
            if ((format & 0x20) != 0) data = data.Sub(1, data.length);
            *target = Id3TextFrame(data);
            return true;
        }
        if ((format & 0x0C) != 0) return true;  // compressed or encrypted
        if ((format & 0x40) != 0) data = data.Sub(1, data.length);
        // A four-byte length field precedes the data here. It follows the grouping byte, so that
        // one has to go first; the value itself is not used.
        if ((format & 0x01) != 0) {
            // Too little data for the field ends the whole walk, not just this frame.
            if (data.length < 4) return false;
            data = data.Sub(4, data.length);
        }
        if ((format & 0x02) != 0) {
            const std::vector<std::uint8_t> plain = RemoveUnsync(data.data, data.length);
            *target = Id3TextFrame(ByteView(plain.data(), plain.size()));
            return true;
        }
        *target = Id3TextFrame(data);
        return true;
    }

    std::wstring* Target(std::uint64_t pos) {
        if (version_ == 2) {
            if (body_.Matches(pos, "TT2")) return &title_;
            if (body_.Matches(pos, "TP1")) return &artist_;
            return nullptr;
        }
        if (body_.Matches(pos, "TIT2")) return &title_;
        if (body_.Matches(pos, "TPE1")) return &artist_;
        return nullptr;
    }

    ByteView body_;
    std::uint8_t version_;
    std::wstring title_;
    std::wstring artist_;
};

// Where the frames start behind an optional extended header; nullopt-like all ones when the
// extended header claims more than the body holds.
constexpr std::uint64_t kNoFrames = ~std::uint64_t{0};

// Gives an offset into the body. A version 2.2 tag yields 0, because the 0x40 flag does not
// announce an extended header there. The version 2.4 size already includes its own bytes, so a
// stored 10 means 10 there but 14 in version 2.3.
std::uint64_t FramesStart(ByteView body, const Id3v2Header& header) {
    if ((header.version != 3 && header.version != 4) || (header.flags & 0x40) == 0 || body.length < 4) return 0;
    // v2.3 counts the size without its own four bytes; the sum is taken in 64 bits so that a huge
    // field cannot wrap back into the body.
    const std::uint64_t size =
        header.version == 3 ? std::uint64_t{body.LoadU32Be(0)} + 4 : std::uint64_t{Syncsafe(body, 0)};
    return size > body.length ? kNoFrames : size;
}

// The caller must have checked that upper.size() bytes can be read, and `upper` must already be in
// capitals, since just the tag's side is folded.
bool AsciiEqualsNoCase(const std::uint8_t* bytes, std::string_view upper) {
    for (std::size_t i = 0; i < upper.size(); ++i) {
        std::uint8_t c = bytes[i];
        if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c != static_cast<std::uint8_t>(upper[i])) return false;
    }
    return true;
}

}  // namespace

// Fills `header` on success and leaves it untouched on failure, so a caller must not read it after
// a false result.
bool ParseId3v2Header(const std::uint8_t* bytes, std::uint64_t length, Id3v2Header& header) {
    const ByteView view(bytes, length);
    if (!view.Fits(0, kId3HeaderBytes) || !view.Matches(0, "ID3")) return false;
    const std::uint8_t version = view.LoadU8(3);
    const std::uint8_t flags = view.LoadU8(5);
    if (version < 2 || version > 4 || view.LoadU8(4) == 0xFF) return false;
    // Indexed by version - 2. The later the version, the more of the high flag bits have a
    // meaning; a set bit without one rejects the header.
    static constexpr std::uint8_t kUndefinedFlags[] = {0x3F, 0x1F, 0x0F};
    if ((flags & kUndefinedFlags[version - 2]) != 0) return false;
    for (int i = 6; i < 10; ++i) {
        if ((view.LoadU8(i) & 0x80) != 0) return false;
    }
    header.version = version;
    header.flags = flags;
    // The size field leaves out the ten header bytes: a field of 257 makes a tag of 267 bytes, or
    // 277 with a footer.
    header.totalSize = kId3HeaderBytes + Syncsafe(view, 6);
    if (version == 4 && (flags & 0x10) != 0) header.totalSize += kId3HeaderBytes;
    return true;
}

std::vector<std::uint8_t> RemoveUnsync(const std::uint8_t* bytes, std::uint64_t length) {
    std::vector<std::uint8_t> out;
    if (bytes == nullptr) return out;
    out.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        // The test looks at the input, not at the output, so FF 00 00 becomes FF 00: the second
        // zero follows a zero and stays.
        if (bytes[i] == 0x00 && i > 0 && bytes[i - 1] == 0xFF) continue;
        out.push_back(bytes[i]);
    }
    return out;
}

std::wstring Id3v2Title(const std::uint8_t* bytes, std::uint64_t length) {
    Id3v2Header header;
    if (!ParseId3v2Header(bytes, length, header)) return {};
    // A valid header means that both `length` and totalSize are at least 10, so the subtraction
    // cannot wrap.
    ByteView body(bytes + kId3HeaderBytes, std::min(header.totalSize, length) - kId3HeaderBytes);
    // Declared out here because `body` may point into it until the walk is done.
    std::vector<std::uint8_t> plain;
    // In version 2.4 unsynchronisation is undone frame by frame in TakeFrame, by the frame's own
    // flag. Undoing it here as well would drop genuine zero bytes and shift the frame offsets.
    if (header.version < 4 && (header.flags & 0x80) != 0) {
        plain = RemoveUnsync(body.data, body.length);
        body = ByteView(plain.data(), plain.size());
    }
    const std::uint64_t start = FramesStart(body, header);
    if (start == kNoFrames) return {};
    return Id3FrameWalk(body, header.version).Run(start);
}

std::wstring Id3v1Field(const std::uint8_t* field) { return NormalizeMediaTitle(Latin1ToWide(field, 30)); }

std::wstring Id3v1Title(const std::uint8_t* tag) {
    if (tag == nullptr || tag[0] != 'T' || tag[1] != 'A' || tag[2] != 'G') return {};
    // The title field starts at byte 3 and the 30-byte artist field right behind it at 33, so 63
    // bytes must be readable.
    return JoinWithDash(Id3v1Field(tag + 33), Id3v1Field(tag + 3));
}

std::wstring VorbisCommentTitle(const std::uint8_t* bytes, std::uint64_t length) {
    const ByteView view(bytes, length);
    if (view.length < 4) return {};
    const std::uint64_t vendor = view.LoadU32Le(0);
    // The comment count must fit behind the vendor string.
    if (vendor > view.length - 4 || view.length - 4 - vendor <= 3) return {};
    std::uint64_t pos = 4 + vendor;
    // The count comes from the tag itself; the cap and the bounds checks in the loop keep a huge
    // value from driving the loop on.
    const std::uint32_t count = std::min(view.LoadU32Le(pos), kMaxVorbisComments);
    pos += 4;
    std::wstring title;
    std::wstring artist;
    for (std::uint32_t i = 0; i < count && (title.empty() || artist.empty()); ++i) {
        if (!view.Fits(pos, 4)) break;
        const std::uint64_t size = view.LoadU32Le(pos);
        pos += 4;
        if (!view.Fits(pos, size)) break;
        const std::uint8_t* comment = view.data + pos;
        pos += size;
        // The "=" at index 5 fixes the key at five letters and is tested first, so the compare
        // stays inside the comment. "TITLE=Song" has size 10, and its value is the 4 bytes from
        // index 6.
        if (size > 5 && comment[5] == '=' && AsciiEqualsNoCase(comment, "TITLE")) {
            // An earlier empty value does not block a later comment with the same key.
            if (title.empty()) title = NormalizeMediaTitle(Utf8ZToWide(comment + 6, size - 6));
        } else if (size > 6 && comment[6] == '=' && AsciiEqualsNoCase(comment, "ARTIST")) {
            if (artist.empty()) artist = NormalizeMediaTitle(Utf8ZToWide(comment + 7, size - 7));
        }
    }
    return JoinWithDash(artist, title);
}

}  // namespace velmora::engine::formats::audio
