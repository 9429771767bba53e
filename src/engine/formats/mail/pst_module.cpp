// Outlook personal folders (.pst) and offline folders (.ost), ANSI and Unicode layouts. The
// header's root structure states the end-of-file offset, so the parser only counts bytes; the
// header CRCs, when they match, raise the score.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;

constexpr std::uint64_t kMinEnd = 0x4400;
constexpr std::uint64_t kMaxEnd = 0x2000000000;

struct Layout {
    std::uint64_t minimum;    // header bytes needed
    std::uint64_t endOffset;  // root: ibFileEof
    bool wideEnd;
    std::uint64_t amapValid;  // root: fAMapValid
    std::uint64_t sentinel;   // bSentinel, then bCryptMethod
};
constexpr Layout kAnsi{464, 168, false, 200, 460};
constexpr Layout kUnicode{528, 184, true, 248, 512};

// The header CRC as the PST format defines it (initial 0, no final inversion), or the plain
// CRC-32 some writers store instead.
bool CrcMatches(ByteView h, std::uint64_t stored, std::uint64_t from, std::uint64_t count) {
    const std::uint32_t want = h.LoadU32Le(stored);
    const std::uint32_t pst = ~core::Crc32(h.data + from, count, 0xFFFFFFFFu);
    const std::uint32_t plain = core::Crc32(h.data + from, count, 0);
    return want == pst || want == plain;
}

// The allocation-map pages stand at 0x4400 and every 0x3E000 bytes after it, 512 bytes each, their
// trailer closing them: page type 0x84 twice, a signature, the CRC-32 of the page's data and a block
// id (ANSI files: the id before the CRC).
constexpr std::uint64_t kFirstMap = 0x4400;
constexpr std::uint64_t kMapInterval = 0x3E000;
constexpr std::uint64_t kPage = 512;
// The largest data block: a whole file of another kind that is longer lies in no PST.
constexpr std::uint64_t kMaxBlockData = 8176;

class PstParser final : public carve::IFormatParser {
public:
    explicit PstParser(std::uint64_t knownSize) : knownSize_(knownSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t at = 0;
        // The header (checked by the module) tells the layout and how the data blocks are encoded.
        for (; at < count && fed_ < kUnicode.sentinel + 2; ++at, ++fed_) {
            if (fed_ == 10) unicode_ = data[at] >= 23;
            if (fed_ == (unicode_ ? kUnicode.sentinel + 1 : kAnsi.sentinel + 1)) crypt_ = data[at];
        }
        while (at < count && fed_ < knownSize_) {
            const std::uint64_t map = NextMap(fed_);
            if (fed_ < map) {
                const std::uint64_t skip = std::min(count - at, map - fed_);
                at += skip;
                fed_ += skip;
                continue;
            }
            const std::uint64_t take = std::min(count - at, kPage - page_.size());
            page_.insert(page_.end(), data + at, data + at + take);
            at += take;
            fed_ += take;
            if (page_.size() == kPage) {
                JudgeMap(fed_ - kPage);
                page_.clear();
            }
        }
        fed_ += count - at;
        if (knownSize_ == 0 || fed_ < knownSize_) return kMore;
        *fileLength = knownSize_;
        return kComplete;
    }
    // The bytes between allocation-map pages, up to the next (or the end); a map page until it is
    // whole and checked.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (fed_ >= knownSize_ || fed_ < kHeaderBytes) return {};
        const std::uint64_t map = NextMap(fed_);
        if (fed_ >= map) return {map, std::min(map + kPage, knownSize_)};
        const std::uint64_t from = map == kFirstMap ? kHeaderBytes : map - kMapInterval + kPage;
        return {from, std::min(map, knownSize_)};
    }
    // Up to the last allocation map whose trailer and CRC hold, every one before it holding too.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // Attachments lie in data blocks of at most 8,176 bytes, encoded unless the file says not: a
    // larger file, or any where the data is encoded, is none of the PST's; nor one in a stretch
    // that a map page failing its check closes.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        if (failed_ && offset + length > vouched_) return carve::Holding::no;
        if (crypt_ != 0 || length > kMaxBlockData) return carve::Holding::no;
        return carve::Holding::maybe;
    }
    // A map page failing after ones that held (a store cut short, another file's bytes or freed
    // zeros where it goes on): the store is not whole from the last map that held. A store whose
    // maps never held was written without them and tells nothing.
    [[nodiscard]] bool SuspectsForeignData() const override { return failed_ && vouched_ != 0; }
    [[nodiscard]] std::uint64_t BreakOffset() const override {
        return SuspectsForeignData() ? vouched_ : carve::kNoBreakOffset;
    }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<PstParser>(*this);
    }

private:
    static constexpr std::uint64_t kHeaderBytes = 512;

    // The first allocation map whose page ends after `at`.
    [[nodiscard]] static std::uint64_t NextMap(std::uint64_t at) {
        if (at < kFirstMap + kPage) return kFirstMap;
        return kFirstMap + (at - kFirstMap - kPage) / kMapInterval * kMapInterval + kMapInterval;
    }

    void JudgeMap(std::uint64_t start) {
        if (failed_) return;
        const ByteView v(page_.data(), kPage);
        const std::uint64_t trailer = unicode_ ? 496 : 500;
        const std::uint64_t crc = unicode_ ? trailer + 4 : trailer + 8;
        const bool ok = v.LoadU8(trailer) == 0x84 && v.LoadU8(trailer + 1) == 0x84 && CrcMatches(v, crc, 0, trailer);
        if (!ok) {
            failed_ = true;
            return;
        }
        vouched_ = start + kPage;
    }

    std::uint64_t knownSize_;
    bool unicode_ = false;
    std::uint8_t crypt_ = 0;  // bCryptMethod: 0 none, else the data blocks are encoded
    std::uint64_t fed_ = 0;
    std::vector<std::uint8_t> page_;  // the map page being gathered
    std::uint64_t vouched_ = 0;
    bool failed_ = false;
};

class PstModule final : public carve::IFormatModule {
public:
    PstModule() {
        d_.name = "pst";
        d_.category = carve::FormatCategory::mail;
        d_.key = "formats.pst";
        d_.extensions = {"pst", "ost"};
        d_.signatures.push_back({0, {0x21, 0x42, 0x44, 0x4E}});
        d_.headerWindow = 1024;
        d_.minSize = 17408;
        d_.maxSize = 128ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.length < 16 || !h.Matches(0, "!BDN") || h.LoadU8(8) != 'S') return false;
        const std::uint8_t client = h.LoadU8(9);
        if (client != 'M' && client != 'O') return false;
        if (h.LoadU16Le(12) != 19 || h.LoadU8(14) != 1 || h.LoadU8(15) != 1) return false;
        const std::uint16_t version = h.LoadU16Le(10);
        const bool ansi = version == 14 || version == 15;
        const bool unicode = version >= 23 && version <= 40;
        if (!ansi && !unicode) return false;
        const Layout& l = ansi ? kAnsi : kUnicode;
        if (h.length < l.minimum) return false;
        const std::uint8_t crypt = h.LoadU8(l.sentinel + 1);
        if (h.LoadU8(l.sentinel) != 0x80 || (crypt > 2 && crypt != 0x10)) return false;
        if (h.LoadU8(l.amapValid) > 2) return false;
        const std::uint64_t end = l.wideEnd ? h.LoadU64Le(l.endOffset) : h.LoadU32Le(l.endOffset);
        if (end < kMinEnd || end > kMaxEnd) return false;
        bool crcGood = false;
        if (h.length >= 479) {
            crcGood = CrcMatches(h, 4, 8, 471) && (ansi || CrcMatches(h, 524, 8, 516));
        }
        match.size = end;
        match.score = crcGood ? 98 : 75;
        if (client == 'O') match.extension = "ost";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        return std::make_unique<PstParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const PstModule pstModule;
const carve::FormatRegistration pstModuleRegistration(&pstModule);

}  // namespace
}  // namespace velmora::engine::formats
