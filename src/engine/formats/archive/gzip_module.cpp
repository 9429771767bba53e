// Gzip files (RFC 1952). Unlike most archive modules this one decompresses: the header check
// inflates what follows the header inside its window to grade the candidate, and the parser
// inflates every member to find where its DEFLATE stream ends and to check the member trailer
// (CRC-32 and size). Members written back to back are one file. The first member's stored name
// names the file; a gzip holding a tar archive is a "tgz" unless its name already ends in ".tar".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/checksums.h"
#include "core/inflate.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// Bits of the flag byte, the fourth header byte. They say which optional parts follow the ten
// fixed bytes; HeaderReader::Advance walks them in stored order.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint32_t kMaxNameBytes = 4096;
constexpr std::uint32_t kMaxCommentBytes = 65536;
// One tar header block, enough to find the "ustar" mark that NameFile looks for at offset 257.
constexpr std::uint64_t kCaptureBytes = 512;
// Limits how much decoded output may be delivered per Feed call. Each input byte earns 16 bytes of
// output, so 4096 bytes of input add 64 KiB, and unused allowance is carried over only up to 16
// MiB.
constexpr std::uint64_t kAllowanceCap = 16ull * 1024 * 1024;
constexpr std::uint64_t kAllowancePerByte = 16;
// CheckHeader stops decoding after 256 KiB of output, which bounds the cost of a candidate that
// inflates enormously.
constexpr std::uint64_t kCheckOutputLimit = 0x40000;
// A member that decodes this far before its data goes wrong is most likely a fragmented file, which
// repair can rejoin, rather than a chance signature; it is kept with the lowest grade.
constexpr std::uint64_t kDamagedAfterBytes = 2048;
// The grade before the header's penalty, which can take off up to 20.
constexpr int kDamagedGrade = 60;
// Means "no limit" as an allowance and "no break known" as an offset.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The member header, read one byte at a time so that it may straddle the engine's chunks.
class HeaderReader {
public:
    // Once the result is kDone or kInvalid, further bytes change nothing; reading another header
    // takes a new reader.
    enum Result : std::uint8_t { kReading = 0, kDone = 1, kInvalid = 2 };

    Result Put(std::uint8_t b) {
        if (result_ != kReading) return result_;
        // Steps: 0 the ten fixed bytes, 1 and 2 the extra field's length, 3 the extra field, 4 the
        // name, 5 the comment, 6 the header CRC. Steps 0 to 5 feed every byte to crc_; step 6 does
        // not, as a checksum does not cover itself.
        switch (step_) {
            case 0:
                fixed_[count_++] = b;
                crc_ = core::Crc32(&b, 1, crc_);
                if (count_ == 10) {
                    // The magic bytes, method 8 (DEFLATE), and a flag byte whose three reserved
                    // high bits are clear.
                    if (fixed_[0] != 0x1F || fixed_[1] != 0x8B || fixed_[2] != 8 || fixed_[3] >= 32) {
                        return result_ = kInvalid;
                    }
                    // Unusual values in the extra-flags and system bytes do not break decoding, so
                    // they only lower the grade, by 10 each.
                    if (fixed_[8] != 0 && fixed_[8] != 2 && fixed_[8] != 4) penalty_ += 10;
                    if (fixed_[9] > 13 && fixed_[9] != 255) penalty_ += 10;
                    Advance(0);
                }
                break;
            case 1:
            case 2:
                crc_ = core::Crc32(&b, 1, crc_);
                // Low byte first: 0x34 then 0x12 gives 0x1234. The OR relies on extraLength_
                // starting at 0 in a new reader.
                extraLength_ |= static_cast<std::uint32_t>(b) << (step_ == 1 ? 0 : 8);
                if (step_ == 1) {
                    step_ = 2;
                } else {
                    count_ = 0;
                    step_ = 3;
                    // An empty extra field has to be left at once: step 3 would take a byte of the
                    // next part, and its count would already be past 0.
                    if (extraLength_ == 0) Advance(3);
                }
                break;
            case 3:
                crc_ = core::Crc32(&b, 1, crc_);
                if (++count_ == extraLength_) Advance(3);
                break;
            case 4:
                crc_ = core::Crc32(&b, 1, crc_);
                // A name may hold the printable Latin-1 characters, 32 to 126 and from 160 up.
                // Control bytes refuse the header, which weeds out chance matches. Latin-1 codes
                // equal the Unicode ones, so each byte becomes a wide character as it is.
                if (b == 0) {
                    Advance(4);
                } else if ((b < 32 || b > 126) && b < 160) {
                    return result_ = kInvalid;
                } else if (name_.size() >= kMaxNameBytes) {
                    return result_ = kInvalid;
                } else {
                    name_ += static_cast<wchar_t>(b);
                }
                break;
            case 5:
                crc_ = core::Crc32(&b, 1, crc_);
                // The comment is only measured, not kept, and its characters are not checked.
                if (b == 0) {
                    Advance(5);
                } else if (++count_ > kMaxCommentBytes) {
                    return result_ = kInvalid;
                }
                break;
            case 6:
                stored_[count_++] = b;
                if (count_ == 2) {
                    // The stored value is the low 16 bits of the CRC-32 over all header bytes
                    // before it, low byte first.
                    if (static_cast<std::uint32_t>(stored_[0] | stored_[1] << 8) != (crc_ & 0xFFFF)) return result_ = kInvalid;
                    crcVerified_ = true;
                    result_ = kDone;
                }
                break;
            default:
                return result_ = kInvalid;
        }
        return result_;
    }

    [[nodiscard]] const std::wstring& Name() const { return name_; }
    [[nodiscard]] std::uint8_t Penalty() const { return penalty_; }
    [[nodiscard]] bool CrcVerified() const { return crcVerified_; }

private:
    // The part after `finished`: extra field, name, comment, header CRC, or the end.
    void Advance(std::uint8_t finished) {
        const std::uint8_t flags = fixed_[3];
        // Steps share this counter, so it is cleared on every change of part.
        count_ = 0;
        // Comparing with `finished` keeps a part from being entered twice: after the extra field
        // (3), only name, comment and CRC remain. The CRC branch needs no such test, since step 6
        // ends the header itself without calling Advance.
        if (finished < 1 && (flags & kFlagExtra) != 0) {
            step_ = 1;
        } else if (finished < 4 && (flags & kFlagName) != 0) {
            step_ = 4;
        } else if (finished < 5 && (flags & kFlagComment) != 0) {
            step_ = 5;
        } else if ((flags & kFlagHeaderCrc) != 0) {
            step_ = 6;
        } else {
            result_ = kDone;
        }
    }

    std::uint8_t step_ = 0;
    Result result_ = kReading;
    std::uint8_t fixed_[10] = {};
    std::uint8_t stored_[2] = {};
    std::uint32_t count_ = 0;
    std::uint32_t extraLength_ = 0;
    std::uint32_t crc_ = 0;
    std::uint8_t penalty_ = 0;
    bool crcVerified_ = false;
    std::wstring name_;
};

bool EndsWithTarNoCase(const std::wstring& name) {
    if (name.size() < 4) return false;
    const std::wstring tail = name.substr(name.size() - 4);
    // Folds ASCII letters only, so the result does not depend on the locale.
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    return lower(tail[0]) == L'.' && lower(tail[1]) == L't' && lower(tail[2]) == L'a' && lower(tail[3]) == L'r';
}

// The stored name without folders and trailing blanks or dots; "tgz" for tar content not named
// "*.tar".
void NameFile(const std::wstring& stored, const std::string& capture, carve::HeaderMatch& match) {
    // A stored "C:\old\data. " becomes "data". The colon counts as a separator so that a drive
    // letter does not stay in the name.
    const std::size_t folder = stored.find_last_of(L"/\\:");
    std::wstring name = folder == std::wstring::npos ? stored : stored.substr(folder + 1);
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.pop_back();
    match.name = name;
    // The size test must come first: compare throws when its start lies past the end of the
    // string.
    const bool tar = capture.size() >= kCaptureBytes && capture.compare(257, 5, "ustar") == 0;
    match.extension = tar && !EndsWithTarNoCase(name) ? "tgz" : "";
}

class GzipParser final : public carve::IFormatParser {
public:
    GzipParser() = default;
    // A copy decodes on from the same point with a decoder of its own: repair then tries each
    // continuation of a broken file from a clone instead of inflating its whole prefix again.
    GzipParser(const GzipParser& other)
        : state_(other.state_),
          header_(other.header_),
          allowance_(other.allowance_),
          totalAllowance_(other.totalAllowance_),
          crc_(other.crc_),
          counter_(other.counter_),
          members_(other.members_),
          consumed_(other.consumed_),
          length_(other.length_),
          breakOffset_(other.breakOffset_),
          deflateStart_(other.deflateStart_),
          expectForeign_(other.expectForeign_),
          name_(other.name_),
          capture_(other.capture_) {
        // Fields are copied by hand, so a new field must be added to this constructor too, or a
        // clone would go on with its default.
        std::memcpy(trailer_, other.trailer_, sizeof trailer_);
        std::memcpy(next_, other.next_, sizeof next_);
        // The copied decoder gets a sink bound to this object; with the other parser's sink, its
        // output would change that parser's CRC and capture.
        if (other.decoder_) decoder_.emplace(other.decoder_->Copy(OutputSink()));
    }
    GzipParser& operator=(const GzipParser&) = delete;

    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<GzipParser>(*this); }

    void ExpectForeignData() override {
        // Remembered for the members to come, as each one gets a new decoder; one already at work
        // is switched over here.
        expectForeign_ = true;
        if (decoder_) decoder_->WatchLooseMatches(core::kLooseMatchLearnBytes);
    }

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        // The inner minimum on `count` keeps the multiplication from overflowing.
        allowance_ = std::min(allowance_ + std::min(kAllowancePerByte * std::min(count, kAllowanceCap), kAllowanceCap),
                              kAllowanceCap);
        std::uint64_t i = 0;
        while (i < count) {
            if (state_ == 0) {
                const HeaderReader::Result r = header_.Put(data[i++]);
                ++consumed_;
                if (r == HeaderReader::kInvalid) return Stop(fileLength);
                if (r == HeaderReader::kDone) BeginMember();
            } else if (state_ == 1) {
                const std::uint64_t fedBefore = decoder_->fed;
                const std::uint64_t storedBefore = decoder_->stored;
                const std::uint64_t budget = std::min(totalAllowance_, allowance_);
                // The limit is a position in the member's whole output, so the budget is added to
                // what has already been produced; a sum that would wrap becomes "no limit".
                decoder_->storeLimit = decoder_->produced > kNone - budget ? kNone : decoder_->produced + budget;
                const std::uint8_t status = decoder_->Feed(data + i, count - i);
                const std::uint64_t delivered = decoder_->stored - storedBefore;
                allowance_ -= std::min(allowance_, delivered);
                if (totalAllowance_ != kNone) totalAllowance_ -= std::min(totalAllowance_, delivered);
                if (status == core::kInflateDone) {
                    // consumedAtEnd counts from the start of the DEFLATE stream, not of this
                    // chunk. If 5000 bytes were fed before and the stream ends at 5300, 300 belong
                    // to it and the trailer starts right after them.
                    const std::uint64_t used = decoder_->consumedAtEnd - fedBefore;
                    consumed_ += used;
                    i += used;
                    state_ = 2;
                    counter_ = 0;
                } else if (status == core::kInflateNeedInput) {
                    consumed_ += count - i;
                    i = count;
                } else if (decoder_->looseMatchAt != core::kInflateNoLimit) {
                    // A suspicious match noted by the decoder takes precedence over the damaged
                    // block's start. Both are relative to the stream, so deflateStart_ turns them
                    // into file offsets.
                    return Stop(fileLength, deflateStart_ + decoder_->looseMatchAt);
                } else {
                    // Foreign bytes inflate without complaint for a while: the damage lies in the
                    // block the decoder was in, not where it finally failed.
                    return Stop(fileLength, deflateStart_ + decoder_->damagedBlockStart);
                }
            } else if (state_ == 2) {
                // Collected byte by byte, because the eight bytes may be split between two chunks.
                trailer_[counter_++] = data[i++];
                ++consumed_;
                if (counter_ < 8) continue;
                // The trailer holds the CRC-32 and then the size modulo 2^32: a member of 5 GiB
                // stores 1073741824. When output was held back by the limit, crc_ does not cover
                // all of it, so only the size is compared.
                const ByteView t(trailer_, 8);
                // A trailer that does not match says the data is damaged, not where: foreign bytes
                // may well have inflated to a final block of their own.
                if (t.LoadU32Le(4) != static_cast<std::uint32_t>(decoder_->produced) ||
                    (!decoder_->truncated && t.LoadU32Le(0) != crc_)) {
                    return Stop(fileLength, deflateStart_);
                }
                ++members_;
                // Moves only here, behind a checked trailer. Whatever follows and fails, the file
                // still ends at this point.
                length_ = consumed_;
                state_ = 3;
                counter_ = 0;
            } else {
                // Another member must show the three magic bytes and a flag byte below 32.
                // Anything else ends the file, and up to three bytes already taken do not count,
                // because Complete reports length_.
                static constexpr std::uint8_t kMagic[3] = {0x1F, 0x8B, 0x08};
                const std::uint8_t b = data[i];
                const bool fits = counter_ < 3 ? b == kMagic[counter_] : b < 32;
                if (!fits) return Complete(fileLength);
                next_[counter_++] = b;
                ++consumed_;
                ++i;
                if (counter_ == 4) {
                    // Replays the four bytes into a new reader. Their results can be ignored, as
                    // the reader judges nothing before its tenth byte; consumed_ has counted them
                    // already.
                    header_ = HeaderReader();
                    for (const std::uint8_t x : next_) (void)header_.Put(x);
                    state_ = 0;
                }
            }
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        // Without one whole member there is no length to report. Otherwise an unfinished last
        // member is left out.
        if (members_ == 0) return 0;
        Describe(match);
        return length_;
    }

    std::uint64_t BreakOffset() const override { return breakOffset_; }

    void Describe(carve::HeaderMatch& match) override { NameFile(name_, capture_, match); }

private:
    void BeginMember() {
        // Must run right after the header's last byte: consumed_ is then the offset of the DEFLATE
        // stream, and the CRC starts anew for this member.
        if (members_ == 0) name_ = header_.Name();
        crc_ = 0;
        deflateStart_ = consumed_;
        decoder_.emplace(core::InflateStream::Create(core::kInflateNoLimit, OutputSink()));
        if (expectForeign_) decoder_->WatchLooseMatches(core::kLooseMatchLearnBytes);
        state_ = 1;
    }

    // The sink holds `this`, so a decoder is tied to the parser that made it. The CRC runs over
    // every byte delivered, while the capture takes only the first 512 of the first member.
    core::InflateStream::Sink OutputSink() {
        return [this](const std::uint8_t* p, std::size_t n) {
            crc_ = core::Crc32(p, n, crc_);
            if (members_ == 0 && capture_.size() < kCaptureBytes) {
                capture_.append(reinterpret_cast<const char*>(p), std::min<std::size_t>(n, kCaptureBytes - capture_.size()));
            }
        };
    }

    std::uint8_t Complete(std::uint64_t* fileLength) {
        *fileLength = length_;
        return kComplete;
    }

    std::uint8_t Stop(std::uint64_t* fileLength) { return Stop(fileLength, consumed_); }

    // Damage after a good member is no failure: if the third member breaks, the file completes at
    // the end of the second. The break offset is set only when no member came through.
    std::uint8_t Stop(std::uint64_t* fileLength, std::uint64_t breakOffset) {
        if (members_ > 0) return Complete(fileLength);
        breakOffset_ = breakOffset;
        return kReject;
    }

    std::uint8_t state_ = 0;  // 0 header, 1 inflating, 2 trailer, 3 after a member
    HeaderReader header_;
    // Engaged from the first member on (the stream type has no usable empty state here).
    std::optional<core::InflateStream> decoder_;
    std::uint64_t allowance_ = kAllowanceCap;
    std::uint64_t totalAllowance_ = kNone;
    std::uint32_t crc_ = 0;
    std::uint8_t trailer_[8] = {};
    std::uint8_t next_[4] = {};
    // Counts the bytes in trailer_ in state 2 and in next_ in state 3, and is cleared between
    // them.
    std::uint32_t counter_ = 0;
    std::uint64_t members_ = 0;
    // Bytes taken so far, including those of an unfinished member; length_ stays at the end of the
    // last good one.
    std::uint64_t consumed_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t breakOffset_ = kNone;
    std::uint64_t deflateStart_ = 0;  // file offset of the current member's DEFLATE stream
    bool expectForeign_ = false;
    std::wstring name_;
    std::string capture_;
};

class GzipModule final : public carve::IFormatModule {
public:
    GzipModule() {
        d_.name = "gz";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.gz";
        d_.extensions = {"gz", "tgz"};
        d_.signatures = {{0, {0x1F, 0x8B, 0x08}}};
        d_.headerWindow = 16384;
        // A ten-byte header and an eight-byte trailer leave two bytes for the DEFLATE stream.
        d_.minSize = 20;
        d_.maxSize = 64ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    // Reads the header, inflates the rest of the window and turns the outcome into a score. It
    // shares HeaderReader and NameFile with the parser but keeps its own CRC and capture.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        HeaderReader header;
        std::uint64_t at = 0;
        HeaderReader::Result r = HeaderReader::kReading;
        while (at < length && r == HeaderReader::kReading) r = header.Put(data[at++]);
        // The header must end inside the window with at least one byte behind it, because the next
        // test reads the first DEFLATE byte.
        if (r != HeaderReader::kDone || at >= length) return false;
        if (((data[at] >> 1) & 3) == 3) return false;  // a DEFLATE block of the reserved type 3

        std::uint32_t crc = 0;
        std::string capture;
        core::InflateStream decoder =
            core::InflateStream::Create(kCheckOutputLimit, [&crc, &capture](const std::uint8_t* p, std::size_t n) {
                crc = core::Crc32(p, n, crc);
                if (capture.size() < kCaptureBytes) {
                    capture.append(reinterpret_cast<const char*>(p), std::min<std::size_t>(n, kCaptureBytes - capture.size()));
                }
            });
        const std::uint64_t compressed = length - at;
        const std::uint8_t status = decoder.Feed(data + at, compressed);
        std::uint8_t grade = 0;
        bool damaged = false;
        if (status == core::kInflateDone) {
            grade = 90;
            const std::uint64_t trailer = at + decoder.consumedAtEnd;
            // The order matters: with unsigned numbers, length - trailer would wrap if the trailer
            // lay past the window.
            if (trailer <= length && 8 <= length - trailer) {
                const ByteView t(data + trailer, 8);
                damaged = t.LoadU32Le(0) != crc || t.LoadU32Le(4) != static_cast<std::uint32_t>(decoder.produced);
                grade = 98;
            }
        } else if (status == core::kInflateNeedInput) {
            // The window ended with no error found. The more compressed bytes decoded cleanly, the
            // less likely a chance match: 88 from 2048 bytes, 75 from 256, else 60.
            grade = compressed >= 2048 ? 88 : compressed >= 256 ? 75 : 60;
        } else if (status == core::kInflateOutputLimit) {
            grade = 90;
        } else {
            damaged = true;
        }
        // Applies to a failed decode and to a trailer that does not match alike: with less than 2
        // KiB of stream before the trouble, the candidate is dropped.
        if (damaged && decoder.consumedAtEnd < kDamagedAfterBytes) return false;
        // A verified header CRC lifts a sound candidate to 95 but does not lower a 98. A grade of
        // 88 with one odd header byte scores 78; a damaged file with two scores 40, which is also
        // the floor.
        const int base = damaged ? kDamagedGrade : grade < 95 && header.CrcVerified() ? 95 : grade;
        match.score = static_cast<std::uint8_t>(std::max(40, base - header.Penalty()));
        NameFile(header.Name(), capture, match);
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        // Nothing decoded by CheckHeader is passed on; the parser starts again at the first header
        // byte.
        return std::make_unique<GzipParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Built before the registration below, which takes its address.
const GzipModule gzipModule;
const carve::FormatRegistration gzipModuleRegistration(&gzipModule);

}  // namespace
}  // namespace velmora::engine::formats
