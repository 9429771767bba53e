/*
 * Puts test formats into the carve registry whose parsers take their orders from the bytes they
 * are fed, and builds the files that carry those orders. A builder writes a header, the module's
 * CheckHeader recognises it and sets a score, and CreateParser makes a parser that reads the
 * header again in Feed, where it may arrive split over several chunks. Builders and parsers agree
 * through fixed little-endian offsets, so a field has to move in both at once. The hooks are one
 * set for the whole process and nothing here locks them, so install them before a scan starts.
 */
#include "scripted_formats.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/carve/segment.h"

namespace velmora::test::carve {
namespace {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::ByteView;

// Bits of header byte 5, written by ScriptedFile and tested by parser and module. A clonable
// script that reports its break has 2 + 8 = 10 there.
constexpr std::uint8_t kRefuseNested = 1;
constexpr std::uint8_t kClonable = 2;
constexpr std::uint8_t kSizeInHeader = 4;
constexpr std::uint8_t kReportBreak = 8;
constexpr std::uint8_t kNamed = 16;
// Magic (4 bytes), four single bytes, then six 32-bit fields: the last starts at 28 and ends at
// 32.
constexpr std::uint64_t kScriptHeader = 32;

// Zero switches an order off: with length 0 the parser never completes, with rejectAt 0 it never
// rejects, and with reported 0 it reports length itself.
struct Decoded {
    std::uint8_t score = 0;
    std::uint8_t flags = 0;
    ThrowIn throwIn = ThrowIn::nothing;
    std::uint8_t endConfidence = 0;
    std::uint32_t length = 0, reported = 0, declared = 0, salvage = 0, rejectAt = 0, finish = 0;
};

// Needs kScriptHeader readable bytes at p; both callers make sure of that first. The magic in
// bytes 0 to 3 is left to CheckHeader.
Decoded Decode(const std::uint8_t* p) {
    const ByteView v(p, kScriptHeader);
    Decoded d;
    d.score = v.LoadU8(4);
    d.flags = v.LoadU8(5);
    d.throwIn = static_cast<ThrowIn>(v.LoadU8(6));
    d.endConfidence = v.LoadU8(7);
    d.length = v.LoadU32Le(8);
    d.reported = v.LoadU32Le(12);
    d.declared = v.LoadU32Le(16);
    d.salvage = v.LoadU32Le(20);
    d.rejectAt = v.LoadU32Le(24);
    d.finish = v.LoadU32Le(28);
    return d;
}

// A function-local static is built on first use, so it does not depend on the order in which
// static objects of different files are constructed.
ScriptHooks& Hooks() {
    static ScriptHooks hooks;
    return hooks;
}

// A script holds a single ThrowIn value, so it fails in one operation and the others go on
// working. A parser that has not decoded its header yet holds ThrowIn::nothing and does not throw.
void ThrowIf(const Decoded& d, ThrowIn op) {
    if (d.throwIn == op) throw std::runtime_error("scripted failure");
}

// Learns its script from the file's first 32 bytes (the header), which count as fed.
class ScriptParser final : public engine::carve::IFormatParser {
public:
    // Acts on the running total, so an order takes effect with the chunk that reaches its offset.
    // With length 100, reported 80 and chunks of 64 bytes, the first call returns kMore; the
    // second brings fed_ to 128 and completes with a file length of 80.
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count && have_ < kScriptHeader; ++i) header_[have_++] = data[i];
        // Too few bytes to know the script: they are counted, but no order can be obeyed yet, not
        // even a throw.
        if (have_ < kScriptHeader) {
            fed_ += count;
            return kMore;
        }
        if (!known_) {
            d_ = Decode(header_);
            known_ = true;
        }
        ThrowIf(d_, ThrowIn::feed);
        fed_ += count;
        // Tested before completion, so a script whose rejectAt and length are reached by the same
        // chunk is rejected.
        if (d_.rejectAt != 0 && fed_ >= d_.rejectAt) return kReject;
        if (d_.length != 0 && fed_ >= d_.length) {
            *fileLength = d_.reported != 0 ? d_.reported : d_.length;
            if (Hooks().scriptCompleted) Hooks().scriptCompleted();
            return kComplete;
        }
        return kMore;
    }
    std::uint64_t Finish(std::uint64_t, engine::carve::HeaderMatch&) override {
        ThrowIf(d_, ThrowIn::finish);
        return d_.finish;
    }
    // Before the header is decoded the flags are 0, so nested headers are accepted until then.
    bool AcceptsNestedHeader(const engine::carve::detail::ScanHit&) const override {
        ThrowIf(d_, ThrowIn::acceptsNested);
        return (d_.flags & kRefuseNested) == 0;
    }
    std::uint64_t DeclaredSize() const override {
        ThrowIf(d_, ThrowIn::declaredSize);
        return d_.declared;
    }
    // Reports the scripted offset whether or not the rejection has happened yet. The flag alone is
    // not enough: without a rejectAt there is no break to name.
    std::uint64_t BreakOffset() const override {
        return (d_.flags & kReportBreak) != 0 && d_.rejectAt != 0 ? d_.rejectAt : engine::carve::kNoBreakOffset;
    }
    // The copy takes over the collected header and the byte count, so it goes on from the same
    // position. It does not pass through CreateParser, so scriptCreated is not called for it.
    std::unique_ptr<engine::carve::IFormatParser> Clone() const override {
        if ((d_.flags & kClonable) == 0) return nullptr;
        return std::make_unique<ScriptParser>(*this);
    }
    void Describe(engine::carve::HeaderMatch& match) override {
        ThrowIf(d_, ThrowIn::describe);
        if ((d_.flags & kNamed) != 0) match.name = L"named";
    }
    std::uint8_t EndConfidence() const override {
        ThrowIf(d_, ThrowIn::endConfidence);
        return d_.endConfidence;
    }
    std::uint64_t SalvageLength() const override {
        ThrowIf(d_, ThrowIn::salvageLength);
        return d_.salvage;
    }

private:
    std::uint8_t header_[kScriptHeader] = {};
    std::uint64_t have_ = 0;
    bool known_ = false;
    Decoded d_;
    std::uint64_t fed_ = 0;
};

// One class serves two registered formats that differ in name, magic and size limits. magic_ keeps
// only the pointer, so the text must outlive the module; string literals do.
class ScriptModule final : public engine::carve::IFormatModule {
public:
    // magic must hold at least four characters, as the signature copies exactly that many.
    ScriptModule(const char* name, const char* magic, std::uint64_t minimum, std::uint64_t maximum) : magic_(magic) {
        d_.name = name;
        d_.key = std::string("formats.") + name;
        d_.extensions = {"scr"};
        d_.signatures = {{0, {magic, magic + 4}}};
        d_.headerWindow = kScriptHeader;
        d_.minSize = minimum;
        d_.maxSize = maximum;
        d_.enabledByDefault = false;
    }
    const engine::carve::FormatDescriptor& Descriptor() const override { return d_; }
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, engine::carve::HeaderMatch& match) const override {
        if (length < kScriptHeader || std::memcmp(data, magic_, 4) != 0) return false;
        const Decoded d = Decode(data);
        // Comes after the magic test, so only a file that carries this order makes the check
        // throw.
        ThrowIf(d, ThrowIn::checkHeader);
        match.score = d.score;
        // Without the flag match.size is left as the caller passed it, and the length becomes
        // known only through the parser.
        if ((d.flags & kSizeInHeader) != 0) match.size = d.length;
        if (d.throwIn == ThrowIn::createParser) match.extension = "throw";
        return true;
    }
    std::unique_ptr<engine::carve::IFormatParser> CreateParser(const engine::carve::HeaderMatch& match) const override {
        // The scripted header travels in the match's extension field only for this throw test.
        if (match.extension == "throw") throw std::runtime_error("scripted failure");
        if (Hooks().scriptCreated) Hooks().scriptCreated();
        return std::make_unique<ScriptParser>();
    }

private:
    engine::carve::FormatDescriptor d_;
    const char* magic_;
};


// Marks lie at multiples of 512 bytes, so a file cut at a cluster size that is a multiple of 512
// breaks exactly where a mark is due.
constexpr std::uint64_t kSeqBlock = 512;

// Checks the 8-byte mark at the start of every block; names the first block that does not follow.
class SeqParser final : public engine::carve::IFormatParser {
public:
    // Collects each block's first 16 bytes, across chunks if need be, and judges the block when
    // the last of them arrives. If foreign data begins at 8192, byte 8207 completes the mark of
    // block 16 and the break is named as 16 * 512 = 8192. Bytes after the mark are not compared,
    // and a last block shorter than 16 bytes ends the file without a check.
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        // length_ is 0 until block 0 has been read; from then on the loop stops at the stated end
        // and leaves the rest of the chunk alone.
        for (std::uint64_t i = 0; i < count && (length_ == 0 || position_ < length_); ++i, ++position_) {
            const std::uint64_t into = position_ % kSeqBlock;
            if (into < 16) mark_[into] = data[i];
            if (into != 15) continue;
            const ByteView v(mark_, 16);
            const std::uint64_t block = position_ / kSeqBlock;
            // Has to precede the general test, which would reject the same block. Only a missing
            // "SQ" ends a loose file; a block with "SQ" but a wrong number or tag still falls
            // through to the rejection.
            if (block > 0 && (tag_ & kSeqLoose) != 0 && !v.Matches(0, "SQ")) {
                // A loose file ends, unverified, where its blocks stop.
                confidence_ = engine::carve::EndConfidence::kUnverified;
                *fileLength = block * kSeqBlock;
                return kComplete;
            }
            // Block 0 is exempt from the tag comparison because the tag is learned from it just
            // below.
            if (!v.Matches(0, "SQ") || v.LoadU32Le(4) != block || (block > 0 && v.LoadU16Le(2) != tag_)) {
                breakOffset_ = block * kSeqBlock;
                return kReject;
            }
            if (block == 0) {
                tag_ = v.LoadU16Le(2);
                length_ = v.LoadU64Le(8);
            }
        }
        if (length_ != 0 && position_ >= length_) {
            *fileLength = length_;
            return kComplete;
        }
        return kMore;
    }
    std::uint64_t BreakOffset() const override { return breakOffset_; }
    // All state is held by value, so the copy and the original can be fed different continuations
    // from the same byte.
    std::unique_ptr<engine::carve::IFormatParser> Clone() const override { return std::make_unique<SeqParser>(*this); }
    std::uint8_t EndConfidence() const override { return confidence_; }

private:
    std::uint8_t confidence_ = engine::carve::EndConfidence::kExact;
    std::uint8_t mark_[16] = {};
    std::uint64_t position_ = 0;
    std::uint16_t tag_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t breakOffset_ = engine::carve::kNoBreakOffset;
};

class SeqModule final : public engine::carve::IFormatModule {
public:
    SeqModule() {
        d_.name = kSeqName;
        d_.key = std::string("formats.") + kSeqName;
        d_.extensions = {"seq"};
        d_.signatures = {{0, {'S', 'Q'}}};
        d_.headerWindow = 16;
        d_.minSize = 16;
        d_.enabledByDefault = false;
    }
    const engine::carve::FormatDescriptor& Descriptor() const override { return d_; }
    // The signature "SQ" matches at every block of a file; requiring block number 0 keeps later
    // blocks from starting files of their own. The stated length must cover at least the 16-byte
    // mark, which also rules out the 0 that the parser takes for "not known yet".
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, engine::carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 16 || !v.Matches(0, "SQ") || v.LoadU32Le(4) != 0 || v.LoadU64Le(8) < 16) return false;
        match.score = 85;
        return true;
    }
    std::unique_ptr<engine::carve::IFormatParser> CreateParser(const engine::carve::HeaderMatch&) const override {
        return std::make_unique<SeqParser>();
    }

private:
    engine::carve::FormatDescriptor d_;
};

// Magic (4 bytes), file length (8), hold offset (4).
constexpr std::uint64_t kStatedHeader = 16;

// Checks only the header and the closing "SEND"; what lies between is skipped and offered through
// Unchecked. Copying is disabled because each destructor calls statedFed, and a copy would report
// the same parse again.
class StatedParser final : public engine::carve::IFormatParser {
public:
    StatedParser() = default;
    StatedParser(const StatedParser&) = delete;
    StatedParser& operator=(const StatedParser&) = delete;
    ~StatedParser() override {
        if (Hooks().statedFed) Hooks().statedFed(length_, fed_);
    }

    // Skips the unchecked stretch in jumps rather than byte by byte. With length 1000 and a hold
    // at 500, one large chunk goes from 16 to 500, calls the hook, goes on to 996 and compares the
    // last four bytes.
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count; ++i, ++fed_) {
            if (fed_ >= kStatedHeader && fed_ + 4 < length_) {
                // Inside the stretch: passed over at once, up to the hold.
                const std::uint64_t target = holdAt_ > fed_ && holdAt_ < length_ - 4 ? holdAt_ : length_ - 4;
                const std::uint64_t n = std::min(count - i, target - fed_);
                i += n;
                fed_ += n;
                Hold();
                // The chunk ended inside the stretch; going on would read data[count], one past
                // its end.
                if (i == count) break;
            }
            if (fed_ < kStatedHeader) header_[fed_] = data[i];
            if (fed_ + 1 == kStatedHeader) {
                const ByteView v(header_, kStatedHeader);
                length_ = v.LoadU64Le(4);
                holdAt_ = v.LoadU32Le(12);
                // Header and end mark together need 20 bytes. A smaller length would make them
                // overlap.
                if (length_ < kStatedHeader + 4) return kReject;
            }
            // For length 1000, offsets 996 to 999 land in end_[0] to end_[3].
            if (fed_ >= kStatedHeader && fed_ + 4 >= length_) end_[fed_ + 4 - length_] = data[i];
            Hold();
            if (length_ != 0 && fed_ + 1 == length_) {
                if (std::memcmp(end_, "SEND", 4) != 0) return kReject;
                *fileLength = length_;
                return kComplete;
            }
        }
        return kMore;
    }
    // Gives the offsets 16 and 996 for a length of 1000. The result is empty while the length is
    // unknown and again once the end mark is reached.
    engine::carve::UncheckedStretch Unchecked() const override {
        if (length_ == 0 || fed_ + 4 >= length_) return {};
        return {kStatedHeader, length_ - 4};
    }

private:
    // Runs the hook at most once per parser, at the first call with fed_ at or past the offset; 0
    // means no hold. held_ is set even when no hook is installed.
    void Hold() {
        if (holdAt_ == 0 || fed_ < holdAt_ || held_) return;
        held_ = true;
        if (Hooks().statedHold) Hooks().statedHold();
    }

    bool held_ = false;
    std::uint8_t header_[kStatedHeader] = {};
    std::uint8_t end_[4] = {};
    std::uint64_t fed_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t holdAt_ = 0;
};

class StatedModule final : public engine::carve::IFormatModule {
public:
    StatedModule() {
        d_.name = kStatedName;
        d_.key = std::string("formats.") + kStatedName;
        d_.extensions = {"sta"};
        d_.signatures = {{0, {'S', 'T', 'A', 'T'}}};
        d_.headerWindow = kStatedHeader;
        d_.enabledByDefault = false;
    }
    const engine::carve::FormatDescriptor& Descriptor() const override { return d_; }
    // Looks at the magic only; a stated length that is too small is left for the parser to reject.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, engine::carve::HeaderMatch& match) const override {
        if (length < kStatedHeader || std::memcmp(data, "STAT", 4) != 0) return false;
        match.score = 70;
        return true;
    }
    std::unique_ptr<engine::carve::IFormatParser> CreateParser(const engine::carve::HeaderMatch&) const override {
        return std::make_unique<StatedParser>();
    }

private:
    engine::carve::FormatDescriptor d_;
};

// Objects in one source file are constructed in the order they are defined, so each module must
// stand before the registration that takes its address.
const ScriptModule scriptModule(kScriptName, "SCRP", 0, 0);
const engine::carve::FormatRegistration scriptRegistration(&scriptModule);
const ScriptModule scriptMinModule(kScriptMinName, "SCRM", 100, 1024 * 1024);
const engine::carve::FormatRegistration scriptMinRegistration(&scriptMinModule);
const SeqModule seqModule;
const engine::carve::FormatRegistration seqRegistration(&seqModule);
const StatedModule statedModule;
const engine::carve::FormatRegistration statedRegistration(&statedModule);

// Lowest byte first, to match LoadU32Le: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Replaces the whole set, so hooks left empty in the argument are switched off. Hooks that capture
// a test's locals must be replaced before those locals go away.
void SetScriptHooks(ScriptHooks hooks) { Hooks() = std::move(hooks); }

std::vector<std::uint8_t> StatedHeader(std::uint64_t length, std::uint32_t holdAt) {
    std::vector<std::uint8_t> out(kStatedHeader, 0);
    std::memcpy(out.data(), "STAT", 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    PutU32(out.data() + 12, holdAt);
    return out;
}

// length must be at least 20, or the end mark would overwrite part of the header.
std::vector<std::uint8_t> StatedFile(std::uint64_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> out = StatedHeader(length);
    out.resize(length, fill);
    std::memcpy(out.data() + length - 4, "SEND", 4);
    return out;
}

// size is how many bytes are made, at least the 32 of the header; s.length is where the parser
// completes. They are independent, so a file of 100 bytes with length 4096 makes the parser read
// on into whatever follows it.
std::vector<std::uint8_t> ScriptedFile(const Script& s, std::uint64_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> out(std::max<std::uint64_t>(size, kScriptHeader), fill);
    std::memcpy(out.data(), s.minimumFormat ? "SCRM" : "SCRP", 4);
    out[4] = s.score;
    out[5] = static_cast<std::uint8_t>((s.refuseNested ? kRefuseNested : 0) | (s.clonable ? kClonable : 0) |
                                       (s.sizeInHeader ? kSizeInHeader : 0) | (s.reportBreak ? kReportBreak : 0) |
                                       (s.named ? kNamed : 0));
    out[6] = static_cast<std::uint8_t>(s.throwIn);
    out[7] = s.endConfidence;
    PutU32(out.data() + 8, s.length);
    PutU32(out.data() + 12, s.reported);
    PutU32(out.data() + 16, s.declared);
    PutU32(out.data() + 20, s.salvage);
    PutU32(out.data() + 24, s.rejectAt);
    PutU32(out.data() + 28, s.finish);
    return out;
}

// The same tag, size and seed give the same bytes. The size goes into block 0 as the length to
// parse, so it must be at least 16 for a complete header. A tag with the kSeqLoose bit makes a
// loose file.
std::vector<std::uint8_t> SeqFile(std::uint16_t tag, std::uint64_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint64_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the lowest bits of such a generator repeat after very few
        // steps.
        out[i] = static_cast<std::uint8_t>(x >> 16);
    }
    for (std::uint64_t block = 0; block * kSeqBlock < size; ++block) {
        std::uint8_t mark[16] = {'S', 'Q', static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8)};
        PutU32(mark + 4, static_cast<std::uint32_t>(block));
        if (block == 0) {
            for (int i = 0; i < 8; ++i) mark[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        } else {
            std::memcpy(mark + 8, "sequence", 8);
        }
        // The last block may be shorter than a mark: with size 1030, block 2 starts at 1024 and
        // only 6 bytes are copied.
        std::memcpy(out.data() + block * kSeqBlock, mark, std::min<std::uint64_t>(16, size - block * kSeqBlock));
    }
    return out;
}

}  // namespace velmora::test::carve
