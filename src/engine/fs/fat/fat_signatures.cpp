/*
 * Maps a file extension to a group of formats and compares the group's known bytes with the start
 * or end of a buffer. Each public call goes through GroupOf first, so the Has queries and the
 * checks agree on which extensions are covered. Head marks sit at fixed offsets, while tail marks
 * must either close the data or lie within a window near its end. A buffer too short for its mark
 * is a Mismatch; NoCheck is kept for a null buffer or an extension without a mark. No state is
 * kept between calls.
 */
#include "engine/fs/fat/fat_signatures.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace velmora::engine::fs::fat {
namespace {

enum class Group : std::uint8_t { None, Jpeg, Png, Gif, Pdf, Zip, Compound, Riff, IsoMedia, Gzip, SevenZip, Rar, Bmp, Tiff, Exe };

// The comparison is exact, so L"JPG" or L".jpg" falls through to Group::None and ends as NoCheck,
// not as Mismatch.
bool OneOf(const std::wstring& ext, std::initializer_list<std::wstring_view> names) {
    return std::find(names.begin(), names.end(), ext) != names.end();
}

Group GroupOf(const std::wstring& ext) {
    if (OneOf(ext, {L"jpg", L"jpeg", L"jpe", L"jfif"})) return Group::Jpeg;
    if (ext == L"png") return Group::Png;
    if (ext == L"gif") return Group::Gif;
    if (ext == L"pdf") return Group::Pdf;
    // These document and package formats are ZIP archives inside, so a match proves the container
    // and not which of them it is.
    if (OneOf(ext, {L"zip", L"docx", L"xlsx", L"pptx", L"jar", L"apk", L"odt", L"ods", L"odp", L"epub", L"xpi"})) {
        return Group::Zip;
    }
    if (OneOf(ext, {L"doc", L"xls", L"ppt", L"msg", L"msi"})) return Group::Compound;
    if (OneOf(ext, {L"avi", L"wav", L"webp"})) return Group::Riff;
    if (OneOf(ext, {L"mp4", L"m4a", L"m4v", L"mov", L"3gp", L"heic", L"heif"})) return Group::IsoMedia;
    if (OneOf(ext, {L"gz", L"tgz"})) return Group::Gzip;
    if (ext == L"7z") return Group::SevenZip;
    if (ext == L"rar") return Group::Rar;
    if (ext == L"bmp") return Group::Bmp;
    if (OneOf(ext, {L"tif", L"tiff"})) return Group::Tiff;
    if (OneOf(ext, {L"exe", L"dll", L"sys"})) return Group::Exe;
    return Group::None;
}

// The length test comes first because std::equal reads mark.size() bytes without knowing where the
// buffer ends.
bool StartsWith(const std::uint8_t* bytes, std::uint64_t length, std::initializer_list<std::uint8_t> mark) {
    return length >= mark.size() && std::equal(mark.begin(), mark.end(), bytes);
}

bool EndsWith(const std::uint8_t* bytes, std::uint64_t length, std::initializer_list<std::uint8_t> mark) {
    return length >= mark.size() && std::equal(mark.begin(), mark.end(), bytes + length - mark.size());
}

// The view over the buffer has an explicit length, so zero bytes in the data do not end the
// search. A mark given as a plain literal does end at its first zero byte.
bool Contains(const std::uint8_t* bytes, std::uint64_t length, std::string_view mark) {
    if (length < mark.size()) return false;
    const auto* first = reinterpret_cast<const char*>(bytes);
    return std::string_view(first, length).find(mark) != std::string_view::npos;
}

bool HeadMatches(Group group, const std::uint8_t* b, std::uint64_t n) {
    switch (group) {
        case Group::Jpeg: return StartsWith(b, n, {0xFF, 0xD8, 0xFF});
        case Group::Png: return StartsWith(b, n, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
        // Stops before the version digits, so both GIF87a and GIF89a match.
        case Group::Gif: return StartsWith(b, n, {'G', 'I', 'F', '8'});
        case Group::Pdf: return StartsWith(b, n, {'%', 'P', 'D', 'F'});
        case Group::Zip: return StartsWith(b, n, {0x50, 0x4B, 0x03, 0x04});
        case Group::Compound: return StartsWith(b, n, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
        // Only the outer tag is compared; the form type at offset 8 is not, so a WAV file named
        // avi still matches.
        case Group::Riff: return StartsWith(b, n, {'R', 'I', 'F', 'F'});
        // The first four bytes hold the box size, which varies, so the mark is looked for at
        // offset 4 and needs 8 bytes in all.
        case Group::IsoMedia: return n >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0;
        case Group::Gzip: return StartsWith(b, n, {0x1F, 0x8B});
        case Group::SevenZip: return StartsWith(b, n, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
        case Group::Rar: return StartsWith(b, n, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07});
        case Group::Bmp: return StartsWith(b, n, {0x42, 0x4D});
        // The two marks are the little-endian (II) and big-endian (MM) forms.
        case Group::Tiff: return StartsWith(b, n, {0x49, 0x49, 0x2A, 0x00}) || StartsWith(b, n, {0x4D, 0x4D, 0x00, 0x2A});
        case Group::Exe: return StartsWith(b, n, {0x4D, 0x5A});
        case Group::None: break;
    }
    return false;
}

// Keep in step with the switch in TailSignatureCheck: a group listed here without a case there
// would report Mismatch for all data.
bool IsTailGroup(Group group) {
    return group == Group::Jpeg || group == Group::Png || group == Group::Gif || group == Group::Pdf ||
           group == Group::Zip;
}

}  // namespace

bool HasHeadCheck(const std::wstring& extension) { return GroupOf(extension) != Group::None; }

bool HasTailCheck(const std::wstring& extension) { return IsTailGroup(GroupOf(extension)); }

SignatureResult HeadSignatureCheck(const std::wstring& extension, const std::uint8_t* bytes, std::uint64_t length) {
    const Group group = GroupOf(extension);
    if (bytes == nullptr || group == Group::None) return SignatureResult::NoCheck;
    return HeadMatches(group, bytes, length) ? SignatureResult::Match : SignatureResult::Mismatch;
}

SignatureResult TailSignatureCheck(const std::wstring& extension, const std::uint8_t* bytes, std::uint64_t length) {
    const Group group = GroupOf(extension);
    if (bytes == nullptr || !IsTailGroup(group)) return SignatureResult::NoCheck;
    // The slack after the file's end in its last cluster is zeros on most volumes.
    std::uint64_t m = length;
    while (m > 0 && bytes[m - 1] == 0) --m;
    bool match = false;
    // The JPEG, PNG and GIF marks end in a non-zero byte, so dropping trailing zeros cannot cut
    // into them. With 1,000 bytes of JPEG in a 4,096-byte buffer, m falls to 1,000 and FF D9 is
    // compared at 998. An all-zero buffer gives m = 0 and a Mismatch.
    switch (group) {
        case Group::Jpeg: match = EndsWith(bytes, m, {0xFF, 0xD9}); break;
        case Group::Png: match = EndsWith(bytes, m, {0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}); break;
        case Group::Gif: match = EndsWith(bytes, m, {';'}); break;
        case Group::Pdf: {
            // Line ends or other bytes may follow the marker, so it is searched for, not compared
            // at the end. With m = 300 the window shrinks to 300 and starts at the first byte.
            const std::uint64_t window = std::min<std::uint64_t>(m, 1024);
            match = Contains(bytes + m - window, window, "%%EOF");
            break;
        }
        case Group::Zip: {
            // The end-of-central-directory record may be followed by a comment of up to 65,535
            // bytes, which may itself end in zeros: the raw buffer is searched.
            const std::uint64_t window = std::min<std::uint64_t>(length, 65557);
            // 65,557 is the record's fixed 22 bytes plus the longest comment of 65,535.
            match = Contains(bytes + length - window, window, "PK\x05\x06");
            break;
        }
        default: break;
    }
    return match ? SignatureResult::Match : SignatureResult::Mismatch;
}

}  // namespace velmora::engine::fs::fat
