// KeePass password databases: KDB (1.x) and KDBX 2.x/3.x and 4.x. Nothing is decrypted. KDBX 4
// ends after its block stream's empty final block; the other two are one opaque cipher text, which
// ends at its last non-zero byte rounded up to the 16-byte cipher block, found by the first
// all-zero 512-byte block after the body. The cipher text is passed over unchecked and holds no
// file as it stands: a whole file found inside it was written over the database, or the database
// was cut there (nothing in it vouches for what came before).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/coded_stretches.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// The signatures are read as little-endian words, so this one stands in the file as 03 D9 A2 9A,
// as the module's descriptor lists it.
constexpr std::uint32_t kSignature1 = 0x9AA2D903;
constexpr std::uint32_t kKdb = 0xB54BFB65;
constexpr std::uint32_t kKdbx2 = 0xB54BFB66;
constexpr std::uint32_t kKdbx = 0xB54BFB67;
constexpr std::uint64_t kKdbHeader = 124;
constexpr std::uint64_t kHeaderBuffer = 0x11000;  // a KDBX header must end within 68 KiB
constexpr std::uint64_t kMaxDatabase = 0x40000000;
constexpr std::uint64_t kMaxBlock = 0x10000000;
constexpr std::uint64_t kZeroBlock = 512;
constexpr int kMaxFields = 63;

// Both roundings are applied to lengths counted from the start of the body, not to file offsets: a
// KDB body starts at 124, which is no multiple of 16.
std::uint64_t RoundUp16(std::uint64_t v) { return (v + 15) / 16 * 16; }
std::uint64_t RoundDown16(std::uint64_t v) { return v / 16 * 16; }

// Truncated means that nothing read so far is wrong but the bytes ran out, so the same header may
// still be judged complete when more arrive.
enum class Verdict : std::uint8_t { reject, truncated, complete };

struct HeaderFacts {
    Verdict verdict = Verdict::reject;
    bool kdb = false;
    std::uint16_t major = 0;
    std::uint64_t headerEnd = 0;  // KDBX: just after the end-of-header field's data
};

// KDB: the fixed 124-byte header's plain fields.
bool ValidKdb(ByteView h) {
    // At least one of the flag bits 2 and 8 must be set and no bit above 8: flags 3 pass, 5 and 16
    // do not. The version is judged by its upper half at offset 14 alone.
    const std::uint32_t flags = h.LoadU32Le(8);
    const std::uint16_t version = h.LoadU16Le(14);
    return (flags & 0x0A) != 0 && flags < 16 && (version == 2 || version == 3) && h.LoadU32Le(48) < 0x1000000 &&
           h.LoadU32Le(52) < 0x1000000 && h.LoadU32Le(120) != 0;
}

// One KDBX header field: is this id allowed under the major version with this size?
bool FieldAllowed(std::uint8_t id, std::uint64_t size, bool v4) {
    // Fields 5, 6, 8, 9 and 10 are taken only before version 4, fields 11 and 12 only in it. Field
    // 7, the initial vector, has 16 bytes or the 12 of a ChaCha20 nonce. An unknown id refuses the
    // header, so random bytes after a chance signature seldom get far.
    switch (id) {
        case 0: return size <= 64;
        case 1: return size <= 1024;
        case 2: return size == 16;
        case 3: return size == 4;
        case 4: return size == 32;
        case 5: return !v4 && size == 32;
        case 6: return !v4 && size == 8;
        case 7: return size == 12 || size == 16;
        case 8: return !v4 && size == 32;
        case 9: return !v4 && size == 32;
        case 10: return !v4 && size == 4;
        case 11: return v4 && size >= 2 && size <= 65536;
        case 12: return v4 && size <= 65536;
        default: return false;
    }
}

// Walks the KDBX header fields from offset 12 over the bytes at hand.
HeaderFacts JudgeKdbx(ByteView h) {
    // The verdict starts as reject, so each early return that does not set it refuses the header.
    HeaderFacts f;
    f.major = h.LoadU16Le(10);
    if (f.major < 2 || f.major > 4) return f;
    const bool v4 = f.major == 4;
    // Version 4 widened the size field from 2 to 4 bytes, so a field's data starts 3 or 5 bytes
    // after its id.
    const std::uint64_t sizeBytes = v4 ? 4 : 2;
    bool cipher = false, seed = false, iv = false;
    int fields = 0;
    std::uint64_t at = 12;
    for (;;) {
        // The walk steps over field data without needing it at hand, so the position may already
        // lie past the buffer; that too ends here as truncated.
        if (!h.Fits(at, 1 + sizeBytes)) {
            f.verdict = Verdict::truncated;
            return f;
        }
        const std::uint8_t id = h.LoadU8(at);
        const std::uint64_t size = v4 ? h.LoadU32Le(at + 1) : h.LoadU16Le(at + 1);
        if (!FieldAllowed(id, size, v4)) return f;
        const std::uint64_t dataAt = at + 1 + sizeBytes;
        // Field 3 is the compression, 0 for none or 1 for gzip. If its data is not at hand yet,
        // the next round reports truncated and a later call over more bytes tests it.
        if (id == 3 && h.Fits(dataAt, 4) && h.LoadU32Le(dataAt) > 1) return f;
        if (id == 0) {
            // The end field counts only after the cipher, the master seed and the initial vector
            // were seen; the body could not be decrypted without them.
            if (!cipher || !seed || !iv) return f;
            // In version 3, an end field at 200 with 4 bytes of data gives 200 + 3 + 4 = 207.
            // Those last 4 bytes need not be at hand, so this end can lie past the buffer even
            // with a complete verdict.
            f.headerEnd = dataAt + size;
            f.verdict = Verdict::complete;
            return f;
        }
        if (++fields > kMaxFields) return f;
        cipher |= id == 2;
        seed |= id == 4;
        iv |= id == 7;
        at = dataAt + size;
    }
}

// Signature and header of either kind over the bytes at hand.
HeaderFacts Judge(ByteView h) {
    HeaderFacts f;
    // Fewer than 12 bytes are a reject and not truncated, so a caller that can wait for more must
    // do so before asking.
    if (h.length < 12 || h.LoadU32Le(0) != kSignature1) return f;
    const std::uint32_t second = h.LoadU32Le(4);
    if (second == kKdb) {
        f.kdb = true;
        if (h.length < kKdbHeader) {
            f.verdict = Verdict::truncated;
            return f;
        }
        f.verdict = ValidKdb(h) ? Verdict::complete : Verdict::reject;
        return f;
    }
    if (second == kKdbx2 || second == kKdbx) return JudgeKdbx(h);
    return f;
}

// A cipher text in 16-byte blocks that ends before the first all-zero 512-byte block after its
// last non-zero byte.
class CipherParser final : public carve::IFormatParser {
public:
    // Only a 512-byte block starting at or after the body start may end the text: with a body at
    // 124, the first candidate is the block at 512.
    explicit CipherParser(std::uint64_t bodyStart) : bodyStart_(bodyStart), earliestEnd_(bodyStart) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count && !found_; ++i) {
            const std::uint64_t p = position_ + i;
            // Positions count from the start of the file, so header bytes move this mark too; it
            // says something about the body only once it passes bodyStart_.
            if (data[i] != 0) dataEnd_ = p + 1;
            // Blocks lie on multiples of 512 in the file and are judged at their last byte: one is
            // all zero when the last non-zero byte came before its start. Keeping only that mark
            // lets a block span several calls.
            if ((p + 1) % kZeroBlock == 0) {
                const std::uint64_t s = p + 1 - kZeroBlock;
                if (s >= earliestEnd_ && dataEnd_ <= s) {
                    found_ = true;
                    zeroBlock_ = s;
                }
            }
        }
        position_ += count;
        // Without a zero block the search goes on until more than kMaxDatabase bytes have passed,
        // then the database is given up.
        if (!found_) return position_ > kMaxDatabase ? kReject : kMore;
        if (dataEnd_ <= bodyStart_) return kReject;
        // With the body at 124 and the last non-zero byte at 999, 876 bytes round up to 880 and
        // the length is 1004.
        std::uint64_t length = bodyStart_ + RoundUp16(dataEnd_ - bodyStart_);
        // Rounding up can run into the zero block. With the body at 124, a last non-zero byte at
        // 1021 gives 124 + 912 = 1036, past a zero block at 1024, so the length becomes 124 + 896
        // = 1020.
        if (length > zeroBlock_) length = bodyStart_ + RoundDown16(zeroBlock_ - bodyStart_);
        // Less than one whole cipher block before the zero block leaves no body at all.
        if (length <= bodyStart_) return kReject;
        *fileLength = length;
        return kComplete;
    }

    // Serves input that ends before a zero block was met: the length is the rounded end of the
    // data, cut back to the whole cipher blocks within the bytes fed. A return of 0 means that no
    // body was found.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        if (dataEnd_ <= bodyStart_) return 0;
        std::uint64_t length = bodyStart_ + RoundUp16(dataEnd_ - bodyStart_);
        if (length > fed) length = fed > bodyStart_ ? bodyStart_ + RoundDown16(fed - bodyStart_) : 0;
        return length > bodyStart_ ? length : 0;
    }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    // The end is inferred from where the zeros begin and is stated nowhere in the file.
    [[nodiscard]] std::uint8_t EndConfidence() const override { return carve::EndConfidence::kApproximate; }
    // Searched for its end, the cipher text runs on at the latest to the largest database.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (found_ || position_ < bodyStart_) return {};
        // The end is one past kMaxDatabase because Feed gives up only when its position exceeds
        // that bound.
        return {bodyStart_, kMaxDatabase + 1, false, false, true};
    }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return offset >= bodyStart_ ? carve::Holding::no : carve::Holding::maybe;
    }

private:
    std::uint64_t bodyStart_;
    std::uint64_t position_ = 0;
    std::uint64_t earliestEnd_;
    std::uint64_t dataEnd_ = 0;
    std::uint64_t zeroBlock_ = 0;
    bool found_ = false;
};

// KDBX 4: header hash and HMAC, then blocks of a 32-byte HMAC, a u32 size and the data; the block
// of size 0 is the last.
class Kdbx4Parser final : public carve::IFormatParser {
public:
    // The first skip counts from the start of the file, since the buffered header is fed to this
    // parser again.
    explicit Kdbx4Parser(std::uint64_t firstSkip) : toSkip_(firstSkip) {}

    // Alternates between skipping toSkip_ bytes and gathering wanted_ bytes of a block header.
    // When either is done, inBlockHeader_ tells which it was: false after a skip, so a header
    // comes next; true after a header, so its size is read. All of this lives in members, so input
    // may be split at any byte.
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        std::uint64_t at = 0;
        while (at < count) {
            if (toSkip_ != 0) {
                const std::uint64_t n = std::min(count - at, toSkip_);
                toSkip_ -= n;
                at += n;
                total_ += n;
                if (toSkip_ != 0) return kMore;
            } else {
                const std::uint64_t n = std::min<std::uint64_t>(count - at, wanted_ - blockHeader_.size());
                blockHeader_.insert(blockHeader_.end(), data + at, data + at + n);
                at += n;
                total_ += n;
                if (blockHeader_.size() < wanted_) return kMore;
            }
            // A skip has just ended, either the file header with its hashes or a block's data; the
            // next 36 bytes are a block header.
            if (!inBlockHeader_) {
                inBlockHeader_ = true;
                wanted_ = 36;
                blockHeader_.clear();
                continue;
            }
            inBlockHeader_ = false;
            const std::uint64_t size = ByteView(blockHeader_.data(), blockHeader_.size()).LoadU32Le(32);
            // The total already includes the final block's own 36 bytes: a first skip of 300 and
            // one block of 1000 bytes give 300 + 36 + 1000 + 36 = 1372.
            if (size == 0) {
                fileLength_ = total_;
                *fileLength = total_;
                return kComplete;
            }
            // The size has at most 32 bits and the total is held under kMaxDatabase, so the sum
            // cannot wrap.
            if (size > kMaxBlock || total_ + size > kMaxDatabase) {
                failed_ = true;
                return kReject;
            }
            toSkip_ = size;
            blockFrom_ = total_;
            // The range is noted as soon as its header is read, so Holds can answer for a block
            // whose data is still arriving.
            blocks_.Note(total_, total_ + size, 36);
            wanted_ = 0;
            blockHeader_.clear();
        }
        return kMore;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return fileLength_; }
    // A block's cipher text, passed over on the size its header states.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        // blockFrom_ is still 0 during the first skip, which keeps the file header and its hashes
        // from being reported as block data.
        if (failed_ || toSkip_ == 0 || blockFrom_ == 0) return {};
        return {blockFrom_, total_ + toSkip_, true, false, true};
    }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return blocks_.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

private:
    std::uint64_t wanted_ = 0;
    std::uint64_t toSkip_;
    std::vector<std::uint8_t> blockHeader_;
    std::uint64_t total_ = 0;
    bool inBlockHeader_ = false;
    std::uint64_t fileLength_ = 0;
    bool failed_ = false;
    std::uint64_t blockFrom_ = 0;  // the block whose cipher text is being passed over
    CodedStretches blocks_;
};

// Buffers the start of the file until Judge knows the kind, then creates the parser for that kind
// and feeds it everything from offset 0. From then on each call is passed to that inner parser,
// and until then the queries give neutral answers.
class KeePassParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        if (inner_) return inner_->Feed(data, count, fileLength);
        const std::uint64_t n = std::min<std::uint64_t>(count, kHeaderBuffer - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + n);
        // Judge would refuse a header this short, so it is not asked before 12 bytes are there.
        if (buffer_.size() < 12) return kMore;
        const bool allBuffered = n == count;
        const HeaderFacts f = Judge(ByteView(buffer_.data(), buffer_.size()));
        if (f.verdict == Verdict::truncated) {
            // A KDB header needs only 124 bytes, far less than the buffer holds, so waiting is
            // always right. A KDBX header may wait only while the buffer has room; one that has
            // not ended by then is refused.
            if (f.kdb || (allBuffered && buffer_.size() < kHeaderBuffer)) return kMore;
            return Fail();
        }
        if (f.verdict == Verdict::reject) return Fail();
        if (f.kdb) {
            inner_ = std::make_unique<CipherParser>(kKdbHeader);
        } else if (f.major == 4) {
            // A version 4 header is followed by its 32-byte SHA-256 hash and a 32-byte HMAC; the
            // blocks start after both.
            inner_ = std::make_unique<Kdbx4Parser>(f.headerEnd + 64);
        } else {
            inner_ = std::make_unique<CipherParser>(f.headerEnd);
        }
        std::vector<std::uint8_t> buffered;
        // The swap leaves buffer_ empty, and the bytes are released when this call returns.
        buffered.swap(buffer_);
        const std::uint8_t answer = inner_->Feed(buffered.data(), buffered.size(), fileLength);
        // The inner parser may already be done or have refused within the buffered bytes; the rest
        // is passed on only if it wants more.
        if (answer != kMore || allBuffered) return answer;
        return inner_->Feed(data + n, count - n, fileLength);
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        return inner_ && !failed_ ? inner_->Finish(fed, match) : 0;
    }
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit& nested) const override {
        return inner_ ? inner_->AcceptsNestedHeader(nested) : true;
    }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return inner_ ? inner_->DeclaredSize() : 0; }
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return inner_ ? inner_->EndConfidence() : carve::EndConfidence::kExact;
    }
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        return inner_ && !failed_ ? inner_->Unchecked() : carve::UncheckedStretch{};
    }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override {
        return inner_ ? inner_->Holds(offset, length, category) : carve::Holding::maybe;
    }

private:
    std::uint8_t Fail() {
        failed_ = true;
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<std::uint8_t>().swap(buffer_);
        return kReject;
    }

    std::vector<std::uint8_t> buffer_;
    std::unique_ptr<carve::IFormatParser> inner_;
    bool failed_ = false;
};

class KeePassModule final : public carve::IFormatModule {
public:
    KeePassModule() {
        d_.name = "kdbx";
        d_.category = carve::FormatCategory::other;
        d_.key = "formats.kdbx";
        d_.extensions = {"kdbx", "kdb"};
        // The last bytes of the second word tell the kinds apart: 0x67 and 0x66 are KDBX, 0x65 is
        // KDB.
        for (const std::uint8_t v : {0x67, 0x66, 0x65}) {
            d_.signatures.push_back({0, {0x03, 0xD9, 0xA2, 0x9A, v, 0xFB, 0x4B, 0xB5}});
        }
        d_.headerWindow = 4096;
        // The 124-byte KDB header and one 16-byte cipher block make 140.
        d_.minSize = 140;
        // Equals kMaxDatabase, the bound both parsers apply; the two have to change together.
        d_.maxSize = 1ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const HeaderFacts f = Judge(ByteView(data, length));
        // A KDB header fits well within the 4096-byte window, so a partial one is refused. A KDBX
        // header may be longer than the window, so a truncated verdict passes with a lower score
        // and the parser judges it again over more bytes.
        if (f.verdict == Verdict::reject || (f.kdb && f.verdict != Verdict::complete)) return false;
        if (f.kdb) {
            match.extension = "kdb";
            match.score = 90;
        } else {
            match.score = f.verdict == Verdict::complete ? 95 : 85;
        }
        match.flags |= carve::kMatchProtected;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<KeePassParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before the registration that takes its address: objects of one source file are
// constructed in the order of their definitions.
const KeePassModule keePassModule;
const carve::FormatRegistration keePassModuleRegistration(&keePassModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
