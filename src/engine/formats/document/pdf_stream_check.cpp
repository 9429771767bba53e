#include "engine/formats/document/pdf_stream_check.h"

#include "core/checksums.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::pdf {
namespace {

constexpr std::uint64_t kZlibHeader = 2;
// Bytes of a filterless stream that decide whether it is text: binary data shows a byte outside
// text at once, while a text stream that meets one later has run into foreign data.
constexpr std::uint64_t kTextProbe = 64;
// Bytes a stream searched for its end hands over one at a time are inflated in runs of this many.
constexpr std::size_t kHeldRun = 4096;

// Text of any 8-bit encoding or UTF-8 (an XMP packet begins with a byte-order mark): no control
// bytes but white space.
bool IsTextByte(std::uint8_t b) { return (b >= 0x20 && b != 0x7F) || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

// CM 8 with a window of at most 32 KiB, no preset dictionary, and the check bits right.
bool IsZlibHeader(std::uint8_t cmf, std::uint8_t flg) {
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

StreamCheck::StreamCheck(const StreamCheck& other)
    : kind_(other.kind_),
      taken_(other.taken_),
      held_(other.held_),
      adler_(other.adler_),
      trailer_(other.trailer_),
      trailerBytes_(other.trailerBytes_),
      ended_(other.ended_),
      unchecked_(other.unchecked_) {
    header_[0] = other.header_[0];
    header_[1] = other.header_[1];
    if (other.decoder_) decoder_.emplace(other.decoder_->Copy(AdlerSink()));
    if (other.jpeg_) jpeg_ = other.jpeg_->Clone();
}

core::InflateStream::Sink StreamCheck::AdlerSink() {
    return [this](const std::uint8_t* p, std::size_t n) { adler_ = core::Adler32(p, n, adler_); };
}

void StreamCheck::DropDecoder() {
    decoder_.reset();
    jpeg_.reset();
}

void StreamCheck::Begin(Filter filter, std::uint64_t length) {
    DropDecoder();
    held_.clear();
    taken_ = 0;
    adler_ = 1;
    trailer_ = 0;
    trailerBytes_ = 0;
    ended_ = false;
    kind_ = filter == Filter::flate ? Kind::flate : filter == Filter::none ? Kind::text : Kind::none;
    if (filter == Filter::dct) {
        const carve::IFormatModule* module = carve::FormatModuleById(carve::FormatIdOf("jpg"));
        if (module != nullptr) jpeg_ = module->CreateParser({});
        if (jpeg_) {
            jpeg_->ExpectForeignData();
            kind_ = Kind::jpeg;
        }
    }
    if (kind_ != Kind::flate && kind_ != Kind::text && length > 0) unchecked_ = true;
}

bool StreamCheck::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t& damage) {
    if (kind_ == Kind::jpeg) return FeedJpeg(data, count, damage);
    if (kind_ == Kind::flate) {
        if (count >= kHeldRun && held_.empty()) return FeedFlate(data, count, damage);
        held_.insert(held_.end(), data, data + count);
        return held_.size() < kHeldRun || Flush(damage);
    }
    if (kind_ == Kind::text) {
        for (std::uint64_t i = 0; i < count; ++i, ++taken_) {
            if (IsTextByte(data[i])) continue;
            if (taken_ >= kTextProbe) {
                damage = taken_;
                return false;
            }
            kind_ = Kind::none;  // binary from the start: nothing to check
            unchecked_ = true;
            taken_ += count - i;
            return true;
        }
        return true;
    }
    taken_ += count;
    return true;
}

bool StreamCheck::FeedFlate(const std::uint8_t* data, std::uint64_t count, std::uint64_t& damage) {
    std::uint64_t i = 0;
    while (i < count && taken_ < kZlibHeader) {
        header_[taken_++] = data[i++];
        if (taken_ == kZlibHeader) {
            if (!IsZlibHeader(header_[0], header_[1])) {
                // Not zlib (some writers put bare deflate data here): left unchecked.
                kind_ = Kind::none;
                unchecked_ = true;
                taken_ += count - i;
                return true;
            }
            decoder_.emplace(core::InflateStream::Create(core::kInflateNoLimit, AdlerSink()));
        }
    }
    if (i < count && decoder_ && decoder_->status == core::kInflateNeedInput) {
        const std::uint64_t fedBefore = decoder_->fed;
        const std::uint8_t status = decoder_->Feed(data + i, count - i);
        if (status == core::kInflateDone) {
            const std::uint64_t used = decoder_->consumedAtEnd - fedBefore;
            taken_ += used;
            i += used;
        } else if (status == core::kInflateNeedInput) {
            taken_ += count - i;
            return true;
        } else {
            damage = kZlibHeader + decoder_->damagedBlockStart;
            return false;
        }
    }
    // The Adler-32 behind the deflate data; what follows it inside the length is not data.
    while (i < count && trailerBytes_ < 4 && decoder_ && decoder_->status == core::kInflateDone) {
        trailer_ = trailer_ << 8 | data[i++];
        ++taken_;
        if (++trailerBytes_ == 4) {
            if (trailer_ != adler_) {
                damage = 0;
                return false;
            }
            ended_ = true;
            DropDecoder();
        }
    }
    taken_ += count - i;
    return true;
}

// Past the end-of-image marker nothing is looked at (a writer's line end before "endstream").
bool StreamCheck::FeedJpeg(const std::uint8_t* data, std::uint64_t count, std::uint64_t& damage) {
    if (ended_ || !jpeg_) {
        taken_ += count;
        return true;
    }
    std::uint64_t length = 0;
    const std::uint8_t answer = jpeg_->Feed(data, count, &length);
    if (answer == carve::FeedResult::kReject) {
        const std::uint64_t at = jpeg_->BreakOffset();
        damage = at != carve::kNoBreakOffset ? at : taken_;
        return false;
    }
    taken_ += count;
    if (answer == carve::FeedResult::kComplete) {
        ended_ = true;
        jpeg_.reset();
    }
    return true;
}

bool StreamCheck::Flush(std::uint64_t& damage) {
    std::vector<std::uint8_t> run;
    run.swap(held_);
    return FeedFlate(run.data(), run.size(), damage);
}

bool StreamCheck::End(std::uint64_t& damage) {
    if (kind_ == Kind::flate && !held_.empty() && !Flush(damage)) {
        kind_ = Kind::none;
        DropDecoder();
        return false;
    }
    if (kind_ == Kind::jpeg && !ended_ && jpeg_) {
        // The picture must have reached its end-of-image marker inside the stream.
        carve::HeaderMatch match;
        const std::uint64_t end = jpeg_->Finish(taken_, match);
        kind_ = Kind::none;
        DropDecoder();
        damage = 0;
        return end != 0;
    }
    if (kind_ != Kind::flate || ended_ || taken_ < kZlibHeader) {
        kind_ = Kind::none;
        return true;
    }
    // The declared length ended inside the deflate data or its checksum.
    damage = 0;
    kind_ = Kind::none;
    DropDecoder();
    return false;
}

}  // namespace velmora::engine::formats::pdf
