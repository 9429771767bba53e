// Compiled HTML help (ITSF). The header states the file's length, so the parser is a sized
// parser: it confirms the header against the bytes it receives, finds /#SYSTEM in the directory
// listing and takes the help file's title from it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/metadata_text.h"
#include "engine/formats/misc/sized_parser.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::document {
namespace {

// Recognises a compiled help file by its ITSF header, takes the total length from header section
// 0, and follows the bytes up to that length. CheckHeader puts the length in the match,
// CreateParser passes it on as the parser's known size, and Confirm compares it with the header
// again once enough bytes are buffered. Scan then walks the directory chunks inside the buffered
// head, noting where uncompressed files lie and arming a capture window on /#SYSTEM. Validate
// reads the title from that window, and Describe hands it out. Confirm has to succeed before Scan,
// because every position Scan uses comes from the confirmed header.
constexpr std::uint64_t kMaxChm = 0x80000000;
// Bounds the buffered start of the file, and with it the directory scan. With a directory at 120
// and 4096-byte chunks, the chunks start at 204 and 15 of them fit whole in the 65536 bytes, so
// this limit is reached before kMaxChunks.
constexpr std::uint64_t kHeadLimit = 0x10000;
constexpr std::uint64_t kSystemLimit = 0x4000;
constexpr std::uint32_t kMaxChunks = 64;
constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::size_t kTitleBytes = 256;
constexpr std::uint32_t kMaxRecords = 256;
constexpr std::size_t kMaxSectionFiles = 65536;
// 7C01FD10-7BAA-11D0-9E0C-00A0C922E6EC and 7C01FD11-..., as stored.
constexpr std::uint8_t kClassIds[32] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11, 0x9E, 0x0C, 0x00,
                                        0xA0, 0xC9, 0x22, 0xE6, 0xEC, 0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B,
                                        0xD0, 0x11, 0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};

struct ItsfHeader {
    std::uint32_t version = 0;
    std::uint32_t language = 0;
    std::uint64_t directoryOffset = 0;
    std::uint64_t directoryLength = 0;
    std::uint64_t contentOffset = 0;
    std::uint64_t fileLength = 0;
};

// The header table, with section 0 (which holds the file length) inside `h`.
std::optional<ItsfHeader> ParseItsf(ByteView h) {
    // 88 bytes cover every fixed field read below, up to the 8 bytes at 80; only the version 3
    // field at 88 needs its own check.
    if (h.length < 88 || !h.Matches(0, "ITSF")) return std::nullopt;
    ItsfHeader r;
    r.version = h.LoadU32Le(4);
    const std::uint32_t headerLength = h.LoadU32Le(8);
    if (!((r.version == 2 && headerLength == 88) || (r.version == 3 && headerLength == 96))) return std::nullopt;
    // The second class id is 7C01FD11 as Microsoft's compiler writes it; Free Pascal's chmcmd
    // writes 7C01FD10 twice, and its files are as valid.
    if (h.LoadU32Le(12) != 1 || std::memcmp(h.data + 24, kClassIds, 16) != 0) return std::nullopt;
    if (std::memcmp(h.data + 40, kClassIds + 16, 16) != 0 && std::memcmp(h.data + 40, kClassIds, 16) != 0) {
        return std::nullopt;
    }
    r.language = h.LoadU32Le(20);
    const std::uint64_t section0 = h.LoadU64Le(56);
    const std::uint64_t section0Length = h.LoadU64Le(64);
    r.directoryOffset = h.LoadU64Le(72);
    r.directoryLength = h.LoadU64Le(80);
    if (section0 < headerLength || section0Length < 16 || section0Length > 4096) return std::nullopt;
    if (r.directoryOffset < headerLength || r.directoryLength < 84 || r.directoryLength > kMaxChm) return std::nullopt;
    // Offsets are 64-bit fields: a sum that would pass 2 GiB is already too large.
    if (r.directoryOffset > kMaxChm) return std::nullopt;
    // Both terms are at most 2 GiB by now, so the 64-bit sum cannot wrap.
    const std::uint64_t directoryEnd = r.directoryOffset + r.directoryLength;
    // Version 2 has no content offset field: its content starts right after the directory. A
    // version 3 header cut off before byte 96 gives 0 here, which is why Confirm waits for 96
    // bytes before the offset is put to use.
    r.contentOffset = r.version == 3 ? (h.Fits(88, 8) ? h.LoadU64Le(88) : 0) : directoryEnd;
    if (!h.Fits(section0, 16) || h.LoadU32Le(section0) != 0x01FE) return std::nullopt;
    r.fileLength = h.LoadU64Le(section0 + 8);
    // The file must reach at least to the end of its directory and to the start of its content.
    // Refusing 0 also matters to CreateParser, which takes a size of 0 as no length.
    if (r.fileLength == 0 || r.fileLength < directoryEnd || r.fileLength < r.contentOffset || r.fileLength > kMaxChm) {
        return std::nullopt;
    }
    return r;
}

// A big-endian 7-bit group integer of at most 9 bytes.
bool ReadEncodedInteger(ByteView v, std::uint64_t& at, std::uint64_t end, std::uint64_t& value) {
    // Each byte adds 7 bits, highest group first, and a clear top bit ends the number: 0x81 0x00
    // gives 1 << 7 | 0 = 128. Nine groups make 63 bits, so the value cannot overflow. On failure
    // `at` has already moved and `value` is partial, so callers give up on the chunk.
    value = 0;
    for (int k = 0; k < 9; ++k) {
        if (at >= end || at >= v.length) return false;
        const std::uint8_t b = v.data[at++];
        value = value << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// Picks the ANSI code page from the low 10 bits, the primary language: 0x0419 gives 0x19 and so
// 1251. Chinese needs the whole 16-bit id, since 0x0804 (simplified, 936) and 0x0404 (traditional,
// 950) share primary language 0x04.
std::uint32_t TitleCodePage(std::uint32_t language) {
    switch (language & 0x3FF) {
        case 0x01: return 1256;
        case 0x02: case 0x19: case 0x1A: case 0x22: case 0x23: return 1251;
        case 0x04: return (language & 0xFFFF) == 0x0804 || (language & 0xFFFF) == 0x1004 ? 936 : 950;
        case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x24: return 1250;
        case 0x08: return 1253;
        case 0x0D: return 1255;
        case 0x11: return 932;
        case 0x12: return 949;
        case 0x1F: return 1254;
        default: return 1252;
    }
}

class ChmParser final : public misc::SizedParser {
public:
    explicit ChmParser(std::uint64_t knownSize) : SizedParser(knownSize) {}

    void Describe(carve::HeaderMatch& match) override {
        if (match.name.empty()) match.name = title_;
    }
    // Past the header and the directory nothing is looked at: the content sections are passed
    // over to the stated length.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (!confirmed_ || position_ >= KnownSize()) return {};
        const std::uint64_t from = std::min(header_.directoryOffset + header_.directoryLength, KnownSize());
        // The stretch starts at the directory's end once that has been passed, and before that at
        // the current position. With a directory ending at 0x3000, position 0x2000 gives a start
        // of 0x2000, and position 0x8000 gives 0x3000.
        return {std::min(from, position_), KnownSize()};
    }
    // A file stored as it is (content section 0) is framed by its directory entry; the header, the
    // directory and the compressed section hold no whole file of another kind.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        // Asked first, and only an exact match of offset and length counts: a listed file is the
        // one case where a whole inner file is known to belong here.
        for (const Extent& e : stored_) {
            if (e.offset == offset && e.length == length) return carve::Holding::yes;
        }
        const std::uint64_t end = offset + length;
        if (confirmed_ && offset < header_.directoryOffset + header_.directoryLength) return carve::Holding::no;
        if (compressed_.length != 0 && offset < compressed_.offset + compressed_.length && compressed_.offset < end) {
            return carve::Holding::no;
        }
        // Not a refusal, because the listing may be known only in part: chunks beyond the buffered
        // head are not read, and stored_ has a cap.
        return carve::Holding::maybe;
    }

protected:
    bool OnBytes(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count) override {
        if (head_.size() < kHeadLimit) {
            // Bytes are added in arrival order without a look at `offset`, so head_ matches file
            // positions only if the blocks arrive from offset 0 without gaps.
            head_.insert(head_.end(), data, data + std::min<std::uint64_t>(count, kHeadLimit - head_.size()));
            if (!confirmed_ && !Confirm()) return false;
            // Scan waits for the whole directory, or for a full head buffer when the directory is
            // longer than that. It runs once, so starting earlier would lose the chunks still to
            // come.
            if (confirmed_ && !scanned_ &&
                (head_.size() >= kHeadLimit || head_.size() >= header_.directoryOffset + header_.directoryLength)) {
                Scan();
            }
        }
        // The whole block goes to the window even when Scan has just replayed the head to it, so
        // bytes may be offered twice. The block's part beyond the head limit reaches the window
        // only here.
        system_.Append(offset, data, count);
        position_ = offset + count;
        return true;
    }

    bool Validate() override {
        // Confirm returns true while it is still waiting for bytes, so a file that ended too early
        // to be confirmed is turned down here. A missing title, by contrast, does not fail the
        // file.
        if (!confirmed_) return false;
        if (!scanned_) Scan();
        if (system_.IsComplete()) ReadTitle();
        return true;
    }

private:
    // Once 96 bytes and section 0 are in; false when the header is wrong or its length is not
    // the one the header check announced.
    bool Confirm() {
        if (head_.size() < 96) return true;
        const ByteView h(head_.data(), head_.size());
        const std::uint64_t section0 = h.LoadU64Le(56);
        // Keeps section 0 inside the head buffer, so the wait for it in the next step ends at 64
        // KiB at the latest.
        if (section0 > kHeadLimit - 16) return false;
        if (head_.size() < section0 + 16) return head_.size() < kHeadLimit;
        const std::optional<ItsfHeader> header = ParseItsf(h);
        if (!header || header->fileLength != KnownSize()) return false;
        header_ = *header;
        confirmed_ = true;
        return true;
    }

    void Scan() {
        // Set before the checks, so a directory that cannot be read is not tried again; the file
        // then merely goes without title and extents.
        scanned_ = true;
        const ByteView h(head_.data(), head_.size());
        const std::uint64_t itsp = header_.directoryOffset;
        if (!h.Fits(itsp, 84) || !h.Matches(itsp, "ITSP") || h.LoadU32Le(itsp + 8) != 84) return;
        const std::uint64_t chunkSize = h.LoadU32Le(itsp + 16);
        const std::uint64_t chunks = h.LoadU32Le(itsp + 44);
        if (chunkSize < 32 || chunkSize > 65536) return;
        for (std::uint64_t c = 0; c < kMaxChunks && c < chunks; ++c) {
            const std::uint64_t chunk = itsp + 84 + c * chunkSize;
            // Later chunks lie further on still, so the first one not wholly buffered ends the
            // scan.
            if (!h.Fits(chunk, chunkSize)) return;
            const std::uint64_t free = h.LoadU32Le(chunk + 4);
            // Entries fill a listing chunk from byte 20 up to its free space: 4096 bytes with 100
            // free give entries from 20 to 3996. Chunks of another kind are skipped. The minimum
            // chunk size of 32 keeps the subtraction from wrapping.
            if (!h.Matches(chunk, "PMGL") || free > chunkSize - 20) continue;
            ScanChunk(h, chunk, chunk + chunkSize - free);
        }
    }

    // The first /#SYSTEM found arms the window for the title. The files of content section 0 are
    // noted on the way: where each one lies whole, and the compressed section's content.
    void ScanChunk(ByteView h, std::uint64_t chunk, std::uint64_t end) {
        static constexpr char kCompressed[] = "::DataSpace/Storage/MSCompressed/Content";
        std::uint64_t at = chunk + 20;
        for (std::uint32_t n = 0; n < kMaxEntries && at < end; ++n) {
            std::uint64_t nameLength = 0;
            // Compared with the room left rather than added to `at`, so a huge length cannot wrap.
            // It also keeps the name comparisons below inside the chunk.
            if (!ReadEncodedInteger(h, at, end, nameLength) || nameLength > end - at) return;
            const std::uint64_t name = at;
            at += nameLength;
            std::uint64_t section = 0, offset = 0, length = 0;
            if (!ReadEncodedInteger(h, at, end, section) || !ReadEncodedInteger(h, at, end, offset) ||
                !ReadEncodedInteger(h, at, end, length)) {
                return;
            }
            // Offsets in other sections do not count from the content offset in the file, so they
            // give no position to note.
            if (section != 0) continue;
            const std::uint64_t file = header_.contentOffset + offset;
            // The order matters: `fileLength - file` is only meaningful once `file` is known not
            // to exceed the length.
            const bool fits =
                offset <= header_.fileLength && file <= header_.fileLength && length <= header_.fileLength - file;
            if (fits && length != 0) {
                if (nameLength == sizeof kCompressed - 1 && std::memcmp(h.data + name, kCompressed, nameLength) == 0) {
                    compressed_ = {file, length};
                } else if (stored_.size() < kMaxSectionFiles) {
                    stored_.push_back({file, length});
                }
            }
            // Only the window is tied to the first match; entries after it are still read for
            // their extents.
            if (systemFound_ || nameLength != 8 || std::memcmp(h.data + name, "/#SYSTEM", 8) != 0) continue;
            systemFound_ = true;
            // The title reader needs 8 bytes at least: 4 before the first record and 4 for that
            // record's code and length.
            if (length > 7 && offset <= header_.fileLength && file <= header_.fileLength) {
                system_.Arm(file, std::min({length, kSystemLimit, header_.fileLength - file}));
                // The file may lie partly or wholly in bytes that went by before the window was
                // armed; without this replay the window could not fill.
                system_.Append(0, head_.data(), head_.size());
            }
        }
    }

    void ReadTitle() {
        const std::vector<std::uint8_t>& s = system_.Bytes();
        const ByteView v(s.data(), s.size());
        // Records follow the first 4 bytes, each a 16-bit code, a 16-bit length and its data. The
        // bytes 03 00 05 00 and "Help" with its zero are code 3, length 5: the text stops at the
        // zero, giving 4 bytes. A record of another code and length 5 at 4 would move `at` to 13.
        std::uint64_t at = 4;
        for (std::uint32_t n = 0; n < kMaxRecords && v.Fits(at, 4); ++n) {
            const std::uint32_t code = v.LoadU16Le(at);
            const std::uint64_t length = v.LoadU16Le(at + 2);
            // A record running past the captured window ends the search without a title.
            if (!v.Fits(at + 4, length)) return;
            if (code == 3 && length > 1) {
                const std::uint8_t* text = s.data() + at + 4;
                const std::uint64_t limit = std::min<std::uint64_t>(length, kTitleBytes);
                const std::uint64_t bytes = std::find(text, text + limit, 0) - text;
                title_ = NormalizeTitle(core::CodePageToWide(text, bytes, TitleCodePage(header_.language)));
                return;
            }
            at += 4 + length;
        }
    }

    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    std::vector<std::uint8_t> head_;
    ItsfHeader header_;
    std::uint64_t position_ = 0;
    std::vector<Extent> stored_;  // files of content section 0 listed before /#SYSTEM
    Extent compressed_;
    bool confirmed_ = false;
    bool scanned_ = false;
    bool systemFound_ = false;
    WindowCapture system_;
    std::wstring title_;
};

class ChmModule final : public carve::IFormatModule {
public:
    ChmModule() : d_("chm", {"chm", "chi", "chw"}, 4096, 256, 2ull << 30) {
        d_.signatures = {{0, {'I', 'T', 'S', 'F', 3, 0, 0, 0}}, {0, {'I', 'T', 'S', 'F', 2, 0, 0, 0}}};
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        const std::optional<ItsfHeader> header = ParseItsf(h);
        if (!header) return false;
        // The directory's mark is tested only when the bytes given reach that far; a directory
        // further on does not count against the header.
        if (h.Fits(header->directoryOffset, 4) && !h.Matches(header->directoryOffset, "ITSP")) return false;
        match.size = header->fileLength;
        match.score = 98;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.size == 0) return nullptr;
        return std::make_unique<ChmParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

// Must stay above the registration: objects in one source file are constructed in order, so the
// module is complete when its address is handed over, and its static lifetime keeps that address
// valid.
const ChmModule chmModule;
const carve::FormatRegistration chmModuleRegistration(&chmModule);

}  // namespace
}  // namespace velmora::engine::formats::document
