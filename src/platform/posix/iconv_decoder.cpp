/*
 * Decodes bytes to UTF-16 through an iconv descriptor that exactly one object owns at a time. Both
 * decoding methods reset the descriptor first, so a call does not depend on what an earlier one
 * left behind. They then convert into a small stack buffer and finish with a flush call, which
 * brings out characters the converter was still holding. A moved-from object holds kNoDescriptor
 * and may only be destroyed or assigned to.
 */
#include "platform/posix/iconv_decoder.h"

#include <cerrno>
#include <utility>

namespace velmora::platform::posix {
namespace {

// iconv_open reports failure with this value, not with null, so it also serves as the mark for
// "owns nothing".
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kIconvFailed = static_cast<std::size_t>(-1);
constexpr char16_t kReplacement = 0xFFFD;

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// iconv writes whole characters, so the produced byte count is always even.
void AppendUtf16Le(const char* begin, const char* end, std::u16string& out) {
    for (const char* p = begin; p + 1 < end; p += 2) {
        // Going through unsigned char prevents sign extension: bytes AC 20 give 0x20AC, where a
        // signed AC would set all the upper bits.
        const auto lo = static_cast<unsigned char>(p[0]);
        const auto hi = static_cast<unsigned char>(p[1]);
        out.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
}

}  // namespace

std::optional<IconvDecoder> IconvDecoder::Open(const std::string& encoding) {
    // UTF-16LE, not UTF-16: no byte-order mark in front of the output.
    const iconv_t descriptor = ::iconv_open("UTF-16LE", encoding.c_str());
    if (descriptor == kNoDescriptor) return std::nullopt;
    return IconvDecoder(descriptor);
}

IconvDecoder::IconvDecoder(IconvDecoder&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, kNoDescriptor)) {}

IconvDecoder& IconvDecoder::operator=(IconvDecoder&& other) noexcept {
    if (this != &other) {
        // The old descriptor has to be closed before it is overwritten, or it would leak; the
        // self-check above keeps this from closing the one being moved.
        Close();
        descriptor_ = std::exchange(other.descriptor_, kNoDescriptor);
    }
    return *this;
}

IconvDecoder::~IconvDecoder() { Close(); }

void IconvDecoder::Close() {
    if (descriptor_ != kNoDescriptor) ::iconv_close(descriptor_);
    descriptor_ = kNoDescriptor;
}

// Null input and output put the converter back in its initial shift state and discard anything
// pending.
void IconvDecoder::Reset() { ::iconv(descriptor_, nullptr, nullptr, nullptr, nullptr); }

IconvDecoder::Decoded IconvDecoder::DecodeSequence(const std::uint8_t* bytes, std::size_t length) {
    Reset();
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    std::size_t inLeft = length;
    char buffer[16];
    char* outPos = buffer;
    std::size_t outLeft = sizeof buffer;
    if (::iconv(descriptor_, &in, &inLeft, &outPos, &outLeft) == kIconvFailed) {
        // Saved first because Reset calls iconv again and may change errno.
        const int error = errno;
        Reset();
        return {error == EILSEQ ? Outcome::Undefined : Outcome::Other, 0};
    }
    // Converters that combine a letter with following marks (1255, 1258) hold the letter back
    // until they see the next byte or are flushed.
    if (::iconv(descriptor_, nullptr, nullptr, &outPos, &outLeft) == kIconvFailed) return {Outcome::Other, 0};
    // Two bytes are one UTF-16 unit. No output (a bare shift sequence) and four bytes (a surrogate
    // pair or two characters) both end as Other.
    if (outPos - buffer != 2) return {Outcome::Other, 0};
    std::u16string unit;
    AppendUtf16Le(buffer, outPos, unit);
    if (IsSurrogate(unit[0])) return {Outcome::Other, 0};
    return {Outcome::Unit, unit[0]};
}

bool IconvDecoder::DecodeText(const std::uint8_t* bytes, std::size_t length, std::u16string& out) {
    out.clear();
    Reset();
    // iconv's interface takes char** for the input although it never writes through it.
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    std::size_t inLeft = length;
    bool flushed = false;
    char buffer[1024];
    while (!flushed) {
        char* outPos = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t result;
        if (inLeft > 0) {
            result = ::iconv(descriptor_, &in, &inLeft, &outPos, &outLeft);
        } else {
            // All input is consumed, so this call flushes held-back characters. Empty text comes
            // straight here. The loop ends only once the flush succeeds.
            result = ::iconv(descriptor_, nullptr, nullptr, &outPos, &outLeft);
            flushed = result != kIconvFailed;
        }
        const int error = errno;
        // Output written before an error is valid and must be kept, so it is appended before the
        // result is examined.
        AppendUtf16Le(buffer, outPos, out);
        if (result != kIconvFailed) continue;
        // A full buffer has just been drained, so try again. Requiring some output prevents an
        // endless loop when iconv can't make progress.
        if (error == E2BIG && outPos != buffer) {
            flushed = false;
            continue;
        }
        // iconv stops with `in` at the offending byte, so skipping one byte resumes right after
        // it: UTF-8 bytes 41 FF 42 become "A", U+FFFD, "B".
        if (error == EILSEQ && inLeft > 0) {
            out.push_back(kReplacement);
            ++in;
            --inLeft;
            continue;
        }
        if (error == EINVAL && inLeft > 0) {  // the text ends inside a sequence
            out.push_back(kReplacement);
            inLeft = 0;
            continue;
        }
        out.clear();
        return false;
    }
    return true;
}

}  // namespace velmora::platform::posix
