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

class PstParser final : public carve::IFormatParser {
public:
    explicit PstParser(std::uint64_t knownSize) : knownSize_(knownSize) {}

    std::uint8_t Feed(const std::uint8_t*, std::uint64_t count, std::uint64_t* fileLength) override {
        fed_ += count;
        if (knownSize_ == 0 || fed_ < knownSize_) return kMore;
        *fileLength = knownSize_;
        return kComplete;
    }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<PstParser>(*this);
    }

private:
    std::uint64_t knownSize_;
    std::uint64_t fed_ = 0;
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
