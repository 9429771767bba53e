/*
 * Finds where a FLAC stream ends by following its frames in bytes that are pushed in piece by
 * piece. Bytes pass through a ring window, and a position is judged when it leaves the window, so
 * that a following header can be seen in full. The CRC-16 register runs over a frame and its
 * stored checksum; where it is zero, a matching next header confirms the frame, or a walk over the
 * subframes marks a possible last frame. A nonzero finalEnd is the result and stops the scan.
 * After the last push, Drain judges what the window still holds, and InProgressEndsHere tests an
 * end at the very last byte.
 */
#include "engine/formats/audio/flac_frame_scanner.h"

#include <algorithm>
#include <bit>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::audio {
namespace {

// FLAC frame-header CRC-8 (polynomial 0x07) and frame CRC-16 (polynomial 0x8005), both most
// significant bit first with initial value 0.
struct FlacCrcTables {
    std::array<std::uint8_t, 256> crc8{};
    std::array<std::uint16_t, 256> crc16{};
    // Entry i is the register after the single byte i. For i = 1 the bit reaches the top after
    // seven shifts and the eighth folds in the polynomial, giving 0x07 and 0x8005.
    constexpr FlacCrcTables() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c8 = i;
            unsigned c16 = i << 8;
            for (int bit = 0; bit < 8; ++bit) {
                c8 = (c8 & 0x80) != 0 ? ((c8 << 1) ^ 0x07) & 0xFF : (c8 << 1) & 0xFF;
                c16 = (c16 & 0x8000) != 0 ? ((c16 << 1) ^ 0x8005) & 0xFFFF : (c16 << 1) & 0xFFFF;
            }
            crc8[i] = static_cast<std::uint8_t>(c8);
            crc16[i] = static_cast<std::uint16_t>(c16);
        }
    }
};
constexpr FlacCrcTables kCrc;

// Running the register over data and then over its own big-endian CRC leaves zero, which is how
// the scanner spots frame ends: the byte 01 gives 0x8005, then 80 gives 0x0500 and 05 gives 0.
std::uint16_t Crc16Byte(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ kCrc.crc16[((crc >> 8) ^ byte) & 0xFF]);
}

// The CRC-16 register moved on by 2, 4 and 8 bytes at once. Entry i of shifted[k] is the byte i
// followed by 8 * (k + 1) zero bits, reduced: the register after the bytes is the sum of such
// terms, one per register byte and input byte, with no chain of lookups between them.
struct FlacCrc16Strides {
    std::array<std::array<std::uint16_t, 256>, 8> shifted{};
    constexpr FlacCrc16Strides() {
        for (unsigned i = 0; i < 256; ++i) {
            // `c` is carried from one k to the next, so that a row is the row before it moved on
            // by eight more zero bits.
            unsigned c = i << 8;
            for (unsigned k = 0; k < 8; ++k) {
                for (int bit = 0; bit < 8; ++bit) {
                    c = (c & 0x8000) != 0 ? ((c << 1) ^ 0x8005) & 0xFFFF : (c << 1) & 0xFFFF;
                }
                shifted[k][i] = static_cast<std::uint16_t>(c);
            }
        }
    }
};
constexpr FlacCrc16Strides kStrides;

// The register's high byte lines up with the first input byte and its low byte with the second.
// From the third byte on, the longer strides look the input up alone, as the old register has no
// share left there.
std::uint16_t Crc16Two(std::uint16_t crc, std::uint8_t b0, std::uint8_t b1) {
    return static_cast<std::uint16_t>(kStrides.shifted[1][(crc >> 8) ^ b0] ^ kStrides.shifted[0][(crc & 0xFF) ^ b1]);
}

std::uint16_t Crc16Four(std::uint16_t crc, const std::uint8_t* b) {
    const auto& t = kStrides.shifted;
    return static_cast<std::uint16_t>(t[3][(crc >> 8) ^ b[0]] ^ t[2][(crc & 0xFF) ^ b[1]] ^ t[1][b[2]] ^ t[0][b[3]]);
}

std::uint16_t Crc16Eight(std::uint16_t crc, const std::uint8_t* b) {
    const auto& t = kStrides.shifted;
    return static_cast<std::uint16_t>(t[7][(crc >> 8) ^ b[0]] ^ t[6][(crc & 0xFF) ^ b[1]] ^ t[5][b[2]] ^ t[4][b[3]] ^
                                      t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
}

// Whether a register r reaches zero within the next two bytes.
bool ZeroWithinTwo(std::uint16_t r, std::uint8_t b0, std::uint8_t b1) {
    const auto first = static_cast<std::uint16_t>(b0 << 8);
    return r == first || r == static_cast<std::uint16_t>(first | b1);
}

// Indexed by the rate code of a frame header. The 0 at code 0 means that the header names no rate
// and the stream info holds it.
constexpr std::uint32_t kStandardRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                              22050, 24000, 32000,  44100,  48000, 96000};
// Indexed by the sample size code. Code 0 defers to the stream info and code 3 is rejected before
// the lookup.
constexpr std::uint8_t kSampleSizes[8] = {0, 8, 12, 0, 16, 20, 24, 32};
constexpr std::uint64_t kWorkAllowanceBase = 4ull * 1024 * 1024;

// `truncated` means that the bits ran out before the subframe did, `invalid` that a field cannot
// be followed. FrameFitsLength treats them in opposite ways.
enum class Walk { fits, truncated, invalid };

std::uint32_t ChannelCount(std::uint8_t assignment) { return assignment < 8 ? assignment + 1u : 2u; }

// The side channel of the stereo decorrelation modes carries one bit more.
bool IsSideChannel(std::uint8_t assignment, std::uint32_t channel) {
    // Assignment 8 is left and side, 9 is side and right, 10 is mid and side. In a 16-bit stream
    // the side samples take 17 bits.
    return (assignment == 8 && channel == 1) || (assignment == 9 && channel == 0) ||
           (assignment == 10 && channel == 1);
}

// Moves the reader past one subframe by computing its length from the coded fields; no sample is
// decoded.
Walk WalkSubframe(FlacBitReader& r, const FlacFrameHeader& h, std::uint32_t width) {
    if (r.ReadBits(1) != 0) return r.exhausted ? Walk::truncated : Walk::invalid;
    const auto type = static_cast<std::uint32_t>(r.ReadBits(6));
    const bool wastedFlag = r.ReadBits(1) != 0;
    // Exhausted reads give 0, which would pass for a constant subframe, so the fields mean nothing
    // before this check.
    if (r.exhausted) return Walk::truncated;
    if (wastedFlag) {
        const std::uint64_t wasted = r.ReadUnary() + 1;
        if (r.exhausted) return Walk::truncated;
        // The count is the zeros plus one: the bits 001 mean 3 wasted bits and narrow 16 to 13. A
        // count that leaves no width is refused, as the subtraction would reach zero or wrap.
        if (wasted >= width) return Walk::invalid;
        width -= static_cast<std::uint32_t>(wasted);
    }
    std::uint32_t order = 0;
    if (type == 0) {
        // A constant subframe stores one sample for the whole block, a verbatim one (type 1)
        // stores them all.
        r.SkipBits(width);
    } else if (type == 1) {
        r.SkipBits(std::uint64_t{h.blockSize} * width);
    } else if (type >= 8 && type <= 12) {
        // Fixed predictors of order 0 to 4: `order` plain warm-up samples, then the residual for
        // the rest of the block.
        order = type - 8;
        r.SkipBits(std::uint64_t{order} * width);
        if (!r.exhausted && !r.SkipResidual(h.blockSize, order)) return r.exhausted ? Walk::truncated : Walk::invalid;
    } else if (type >= 32) {
        // Linear prediction of order 1 to 32. Type 39 gives order 8; a precision field of 13 then
        // means 14-bit coefficients, so 14 * 8 bits and the 5-bit shift make 117 bits to skip.
        order = type - 31;
        r.SkipBits(std::uint64_t{order} * width);
        const auto precision = static_cast<std::uint32_t>(r.ReadBits(4));
        if (r.exhausted) return Walk::truncated;
        if (precision == 15) return Walk::invalid;
        r.SkipBits(std::uint64_t{precision + 1} * order + 5);
        if (!r.exhausted && !r.SkipResidual(h.blockSize, order)) return r.exhausted ? Walk::truncated : Walk::invalid;
    } else {
        return Walk::invalid;
    }
    return r.exhausted ? Walk::truncated : Walk::fits;
}

}  // namespace

std::uint8_t FlacCrc8(const std::uint8_t* bytes, std::uint64_t length) {
    std::uint8_t crc = 0;
    for (std::uint64_t i = 0; i < length; ++i) crc = kCrc.crc8[crc ^ bytes[i]];
    return crc;
}

std::uint16_t FlacCrc16(const std::uint8_t* bytes, std::uint64_t length) {
    std::uint16_t crc = 0;
    for (std::uint64_t i = 0; i < length; ++i) crc = Crc16Byte(crc, bytes[i]);
    return crc;
}

// Returns the number of bytes taken, including the one that brought the register to zero. A result
// equal to `length` is ambiguous, so callers tell a hit by `crc` being zero.
std::uint64_t FlacCrc16UntilZero(std::uint16_t& crc, const std::uint8_t* bytes, std::uint64_t length) {
    // The register r reaches zero one byte later exactly when r is that byte followed by eight
    // zero bits, and two bytes later exactly when r equals those two bytes (the polynomial has
    // no factor x): every position is tested with a compare while the register itself moves on
    // eight bytes per lookup round.
    std::uint16_t c = crc;
    std::uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint8_t* b = bytes + i;
        // The registers after 2, 4 and 6 bytes: with two positions tested from each of the four
        // starting points, the eight positions of the block are covered.
        const std::uint16_t c2 = Crc16Two(c, b[0], b[1]);
        const std::uint16_t c4 = Crc16Four(c, b);
        const std::uint16_t c6 = Crc16Two(c4, b[4], b[5]);
        if (ZeroWithinTwo(c, b[0], b[1]) || ZeroWithinTwo(c2, b[2], b[3]) || ZeroWithinTwo(c4, b[4], b[5]) ||
            ZeroWithinTwo(c6, b[6], b[7])) {
            break;  // the bytes from here on go one at a time, up to that zero
        }
        c = Crc16Eight(c, b);
    }
    // Takes the block in which a zero was announced, with `c` still at its start, or the last
    // bytes that do not fill a block.
    for (; i < length; ++i) {
        c = Crc16Byte(c, bytes[i]);
        if (c == 0) {
            crc = 0;
            return i + 1;
        }
    }
    crc = c;
    return length;
}

bool ParseFlacFrameHeader(const std::uint8_t* bytes, std::uint64_t length, const FlacStreamInfo& info,
                          FlacFrameHeader& header) {
    const ByteView v(bytes, length);
    if (!v.Fits(0, 6) || v.data[0] != 0xFF || (v.data[1] & 0xFE) != 0xF8) return false;
    FlacFrameHeader h;
    h.variableBlocking = v.data[1] & 1;
    const unsigned blockCode = v.data[2] >> 4;
    const unsigned rateCode = v.data[2] & 0xF;
    // Block size code 0 and rate code 15 are not valid in a frame header.
    if (blockCode == 0 || rateCode == 15) return false;
    h.channelAssignment = static_cast<std::uint8_t>(v.data[3] >> 4);
    const unsigned sizeCode = (v.data[3] >> 1) & 7;
    if (h.channelAssignment > 10 || sizeCode == 3 || (v.data[3] & 1) != 0) return false;
    // The checks against the stream info weed out bytes inside a frame that merely look like a
    // header.
    if (ChannelCount(h.channelAssignment) != info.channels) return false;
    h.bitsPerSample = static_cast<std::uint8_t>(info.bitsPerSample);
    if (sizeCode != 0 && kSampleSizes[sizeCode] != info.bitsPerSample) return false;

    // The frame or sample number in the UTF-8-like coding of FLAC.
    const std::uint8_t lead = v.data[4];
    std::uint64_t extra = 0;
    std::uint64_t value = 0;
    if (lead < 0x80) {
        value = lead;
    } else if (lead < 0xC0 || lead == 0xFF) {
        return false;
    } else if (lead == 0xFE) {
        // The seven-byte form carries 36 bits, which sample numbers can need; frame numbers in
        // fixed blocking stay within six bytes.
        if (h.variableBlocking == 0) return false;
        extra = 6;
    } else {
        extra = lead >= 0xFC ? 5 : lead >= 0xF8 ? 4 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        // The mask keeps the payload bits of the lead byte. For C4 80, extra is 1 and the mask
        // 0x1F, so the value starts at 4 and ends as 4 * 64 + 0 = 256.
        value = lead & (0x3Fu >> extra);
    }
    std::uint64_t at = 5;
    // The number's bytes and one more must be there.
    if (!v.Fits(at, extra + 1)) return false;
    for (std::uint64_t i = 0; i < extra; ++i, ++at) {
        if ((v.data[at] & 0xC0) != 0x80) return false;
        value = (value << 6) | (v.data[at] & 0x3F);
    }
    h.number = value;

    if (blockCode == 1) {
        h.blockSize = 192;
    } else if (blockCode <= 5) {
        // Codes 2 to 5 give 576 to 4608 samples and codes 8 to 15 give 256 to 32768; code 12, for
        // example, is 256 << 4 = 4096.
        h.blockSize = 576u << (blockCode - 2);
    } else if (blockCode == 6) {
        if (!v.Fits(at, 1)) return false;
        // Explicit sizes are stored less one. They come before an explicit rate in the header, so
        // `at` has to move past them first.
        h.blockSize = v.data[at] + 1u;
        at += 1;
    } else if (blockCode == 7) {
        if (!v.Fits(at, 2)) return false;
        h.blockSize = v.LoadU16Be(at) + 1u;
        at += 2;
    } else {
        h.blockSize = 256u << (blockCode - 8);
    }

    std::uint32_t rate = 0;
    if (rateCode <= 11) {
        rate = kStandardRates[rateCode];
    } else if (rateCode == 12) {
        if (!v.Fits(at, 1)) return false;
        rate = v.data[at] * 1000u;
        at += 1;
    } else {
        if (!v.Fits(at, 2)) return false;
        // Code 13 counts in Hz and code 14 in tens of Hz, so 4410 under code 14 means 44100.
        rate = v.LoadU16Be(at) * (rateCode == 14 ? 10u : 1u);
        at += 2;
    }
    if (rate != 0 && rate != info.sampleRate) return false;
    // Just the upper limit is tested, because the last block of a stream may be shorter than the
    // others.
    if (h.blockSize > info.maxBlockSize) return false;

    // The CRC-8 covers the header from its sync code up to, but not including, the CRC byte;
    // headerLength counts that byte too.
    if (!v.Fits(at, 1) || FlacCrc8(v.data, at) != v.data[at]) return false;
    h.headerLength = at + 1;
    header = h;
    return true;
}

std::uint64_t FlacBitReader::ReadBits(unsigned n) {
    // `position` must not exceed bitLength, or the subtraction wraps. Running out is sticky: the
    // position is pinned to the end and later reads give 0, so a caller may check `exhausted`
    // after several reads.
    if (exhausted || n > bitLength - position) {
        exhausted = true;
        position = bitLength;
        return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i, ++position) {
        value = (value << 1) | ((bytes[position >> 3] >> (7 - (position & 7))) & 1u);
    }
    return value;
}

void FlacBitReader::SkipBits(std::uint64_t n) {
    if (exhausted || n > bitLength - position) {
        exhausted = true;
        position = bitLength;
        return;
    }
    position += n;
}

std::uint64_t FlacBitReader::ReadUnary() {
    // The zeros up to the next one bit, the rest of a byte at a time.
    std::uint64_t zeros = 0;
    while (!exhausted) {
        if (position >= bitLength) {
            exhausted = true;
            position = bitLength;
            break;
        }
        const auto used = static_cast<unsigned>(position & 7);
        const std::uint64_t available = std::min<std::uint64_t>(8 - used, bitLength - position);
        // The shift drops the bits already read and fills up with zeros, which the compare with
        // `available` keeps from being counted. At bit 5 of the byte 04, `rest` is 80 and the run
        // is empty; of the byte 00, three zeros are added.
        const auto rest = static_cast<std::uint8_t>(bytes[position >> 3] << used);
        const auto lead = static_cast<std::uint64_t>(std::countl_zero(rest));
        if (lead < available) {
            position += lead + 1;
            return zeros + lead;
        }
        zeros += available;
        position += available;
    }
    return zeros;
}

bool FlacBitReader::SkipResidual(std::uint32_t blockSize, std::uint32_t order) {
    const auto method = static_cast<std::uint32_t>(ReadBits(2));
    const auto partitionOrder = static_cast<std::uint32_t>(ReadBits(4));
    if (exhausted) return false;
    if (method > 1) return false;
    const std::uint32_t partitions = 1u << partitionOrder;
    // The block must split evenly, and the first partition must hold the warm-up samples, or `n`
    // below would wrap. A block of 4096 with partition order 3 has 8 partitions of 512; with
    // predictor order 8 the first one codes 504 values.
    if ((blockSize & (partitions - 1)) != 0 || (blockSize >> partitionOrder) < order) return false;
    const unsigned parameterBits = method == 0 ? 4 : 5;
    const std::uint32_t escape = method == 0 ? 15 : 31;
    for (std::uint32_t p = 0; p < partitions && !exhausted; ++p) {
        const auto parameter = static_cast<std::uint32_t>(ReadBits(parameterBits));
        const std::uint64_t n = (blockSize >> partitionOrder) - (p == 0 ? order : 0);
        if (parameter == escape) {
            // The escape value replaces Rice coding by plain values of a 5-bit width; a width of 0
            // stores no bits at all.
            const std::uint64_t raw = ReadBits(5);
            SkipBits(n * raw);
            continue;
        }
        // A Rice code is a unary quotient followed by `parameter` low bits, so its length is known
        // only after the unary part.
        for (std::uint64_t i = 0; i < n && !exhausted; ++i) {
            (void)ReadUnary();
            SkipBits(parameter);
        }
    }
    return !exhausted;
}

bool FlacFrameScanner::TotalReachedWithCurrent() const {
    // A total of 0 means unknown and counts as reached. `samples` holds confirmed frames, so the
    // frame in progress is added here.
    return streamInfo.totalSamples == 0 || samples + current.blockSize >= streamInfo.totalSamples;
}

std::uint64_t FlacFrameScanner::TrailingTagLength(const std::uint8_t* w, std::uint64_t length) const {
    const ByteView v(w, length);
    // ID3v1, with the 227-byte "TAG+" block before it when there is one.
    if (v.Fits(0, 4) && v.Matches(0, "TAG")) return v.LoadU8(3) == '+' ? 355 : 128;
    if (v.Fits(0, 16) && v.Matches(0, "APETAGEX")) {
        const std::uint32_t version = v.LoadU32Le(8);
        const std::uint32_t size = v.LoadU32Le(12);
        // The size field leaves out the 32-byte tag header, which is added. An implausible version
        // or size counts as no tag.
        if ((version == 1000 || version == 2000) && size >= 32 && size <= 16777216) return std::uint64_t{size} + 32;
    }
    return 0;
}

inline void FlacFrameScanner::TakeByte(std::uint8_t byte) {
    crc = Crc16Byte(crc, byte);
    // Storing stops at maxFrameBytes + 1 bytes while the CRC goes on; FrameFitsLength sees the
    // difference in length and skips its walk.
    if (frameBytes.size() <= maxFrameBytes) frameBytes.push_back(byte);
}

// Judges the byte at `offset`, the oldest in the window, with up to `length` bytes of lookahead.
// Offsets must come in order without gaps. False means that the scan has failed.
bool FlacFrameScanner::Step(std::uint64_t offset, std::uint64_t length, bool flush) {
    const std::uint64_t len = offset - frameStart;
    // A frame needs its header, at least one byte of subframes and the two CRC bytes. A zero
    // register before that is chance.
    const bool atPossibleEnd = started && crc == 0 && len >= current.headerLength + 3;
    if (started && !atPossibleEnd) {
        // The common case, every byte inside a frame: only the CRC moves on.
        if (flush && len > maxFrameBytes) return FrameOutgrown();
        TakeByte(window[offset % kWindow]);
        return true;
    }
    std::uint8_t w[kWindow];
    for (std::uint64_t i = 0; i < length; ++i) w[i] = window[(offset + i) % kWindow];
    if (!started) {
        FlacFrameHeader h;
        // The stream has to begin at the first byte judged, with frame or sample number 0.
        if (!ParseFlacFrameHeader(w, length, streamInfo, h) || h.number != 0) return false;
        started = true;
        firstHeader = current = h;
        frameStart = offset;
        crc = 0;
        workUsed = 0;
        frameBytes.clear();
        TakeByte(w[0]);
        return true;
    }
    FlacFrameHeader next;
    // The next number is one higher in fixed blocking and higher by the block size in variable
    // blocking: after number 8192 with 4096 samples comes 12288.
    const bool successor = length >= 2 && w[0] == 0xFF && (w[1] & 0xFE) == 0xF8 &&
                           ParseFlacFrameHeader(w, length, streamInfo, next) &&
                           next.variableBlocking == firstHeader.variableBlocking &&
                           next.number == current.number + (next.variableBlocking != 0 ? current.blockSize : 1);
    if (successor) {
        samples += current.blockSize;
        ++frames;
        if (streamInfo.totalSamples != 0 && samples >= streamInfo.totalSamples) {
            // With the announced total reached, the stream ends here even though a matching header
            // follows.
            finalEnd = offset;
            return true;
        }
        current = next;
        frameStart = offset;
        crc = 0;
        workUsed = 0;
        // A candidate noted inside the frame just confirmed was a chance hit and must not survive
        // it.
        lastFrameEnd = 0;
        endCandidate = 0;
        frameBytes.clear();
    } else if (endCandidate == 0 && FrameFitsLength(frameBytes.data(), frameBytes.size(), len)) {
        // No header follows, so this may be the last frame. The scan still goes on if the total is
        // unknown or not yet reached, and a later successor can overrule the candidate.
        lastFrameEnd = offset;
        endCandidate = offset + TrailingTagLength(w, length);
        if (streamInfo.totalSamples != 0 && TotalReachedWithCurrent()) {
            finalEnd = endCandidate;
            return true;
        }
    }
    TakeByte(w[0]);
    return true;
}

// The frame in progress has outgrown every plausible frame of this stream: the stream ended at
// the last confirmed end, or before this frame.
bool FlacFrameScanner::FrameOutgrown() {
    // A noted candidate goes first. Without one, a stream of unknown length ends after its last
    // confirmed frame; a known total that was not reached makes the scan fail.
    if (endCandidate != 0 && TotalReachedWithCurrent()) {
        finalEnd = endCandidate;
        return true;
    }
    if (streamInfo.totalSamples == 0 && frames > 0) {
        finalEnd = frameStart;
        return true;
    }
    return false;
}

bool FlacFrameScanner::FrameFitsLength(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t length) {
    // The stored bytes were cut at the limit, so there is nothing complete to walk and the CRC
    // match alone decides.
    if (count != length) return true;
    // Repeated CRC hits inside one large frame must not make the scan quadratic.
    const std::uint64_t allowance = 16 * (position - frameStart) + kWorkAllowanceBase;
    // A hit beyond the allowance is ignored. Some 1 MiB into a frame the allowance is about 16 + 4
    // = 20 MiB, enough for around twenty walks of that length.
    if (workUsed > allowance || length > allowance - workUsed) return false;
    workUsed += length;
    if (length < current.headerLength) return false;

    FlacBitReader r;
    r.bytes = bytes;
    r.bitLength = length * 8;
    r.position = current.headerLength * 8;
    const std::uint32_t channels = ChannelCount(current.channelAssignment);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const std::uint32_t width = current.bitsPerSample + (IsSideChannel(current.channelAssignment, c) ? 1u : 0u);
        const Walk walk = WalkSubframe(r, current, width);
        // Subframes that run past this point prove the CRC hit premature. An invalid field proves
        // nothing about the length, so the CRC match stands.
        if (walk == Walk::truncated) return false;
        if (walk == Walk::invalid) return true;
    }
    // The subframes are padded to a whole byte and followed by the two CRC bytes: 8001 bits take
    // 1001 bytes, so the frame needs 1003.
    return (r.position + 7) / 8 + 2 <= length;
}

bool FlacFrameScanner::Push(std::uint8_t byte) {
    if (windowCount == kWindow) {
        // The oldest byte must be judged before the new one is stored, because both use the same
        // slot of the ring. The result is also true when this step has set finalEnd.
        if (!Step(position - kWindow, kWindow, true)) return false;
        --windowCount;
    }
    window[position % kWindow] = byte;
    ++position;
    ++windowCount;
    return true;
}

// Gives the same results as Push byte by byte, but returns how many bytes were taken and stops
// early on failure or once finalEnd is set.
std::uint64_t FlacFrameScanner::PushRun(const std::uint8_t* bytes, std::uint64_t count, bool& failed) {
    failed = false;
    std::uint64_t i = 0;
    while (i < count && finalEnd == 0) {
        if (windowCount == kWindow) {
            const std::uint64_t offset = position - kWindow;
            const std::uint64_t len = offset - frameStart;
            // Inside a frame only the CRC moves on; every other position takes the full step.
            if (started && crc != 0 && len >= current.headerLength + 3 && len <= maxFrameBytes && i >= kWindow) {
                // Deep inside a frame the byte leaving the window is bytes[i - kWindow]: the CRC runs
                // over the caller's bytes straight up to the next position where it is zero (which
                // takes the full step), the frame's length limit or the end of the caller's bytes.
                const std::uint64_t room = std::min(count - i, maxFrameBytes - len + 1);
                const std::uint8_t* from = bytes + (i - kWindow);
                // The limit in `room` lets the frame grow to one byte past maxFrameBytes; the next
                // round then takes the full step, which deals with the outgrown frame.
                const std::uint64_t ran = FlacCrc16UntilZero(crc, from, room);
                if (frameBytes.size() <= maxFrameBytes) {
                    // The same cap as in TakeByte, applied to a whole run.
                    const std::uint64_t keep = std::min<std::uint64_t>(ran, maxFrameBytes + 1 - frameBytes.size());
                    frameBytes.insert(frameBytes.end(), from, from + keep);
                }
                position += ran;
                i += ran;
                // The run went past the ring, so its contents are rebuilt from the last kWindow
                // bytes of the caller. windowCount stays at kWindow.
                for (std::uint64_t k = position - kWindow; k < position; ++k) {
                    window[k % kWindow] = bytes[i - (position - k)];
                }
                continue;
            }
            // The common case of Step without the call. It also serves the first kWindow bytes of
            // a run, when the byte leaving the window came from an earlier call.
            if (started && (crc != 0 || len < current.headerLength + 3) && len <= maxFrameBytes) {
                TakeByte(window[offset % kWindow]);
            } else if (!Step(offset, kWindow, true)) {
                failed = true;
                return i;
            }
            --windowCount;
        }
        window[position % kWindow] = bytes[i];
        ++position;
        ++windowCount;
        ++i;
    }
    return i;
}

bool FlacFrameScanner::Drain() {
    while (windowCount > 0 && finalEnd == 0) {
        // The lookahead shrinks with each round, and the length limit is not applied inside a
        // frame. An end is noticed when a byte follows it, so one right behind the last byte is
        // left to InProgressEndsHere.
        if (!Step(position - windowCount, windowCount, false)) return false;
        --windowCount;
    }
    windowCount = 0;
    return true;
}

bool FlacFrameScanner::InProgressEndsHere() const {
    if (!started) return false;
    // Works on a copy, because feeding the window's bytes and the subframe walk change the CRC,
    // the stored bytes and the work count.
    FlacFrameScanner probe = *this;
    // Oldest byte first, as the CRC depends on the order. After a Drain the window is empty and
    // the register is already complete.
    for (std::uint64_t i = windowCount; i > 0; --i) probe.TakeByte(window[(position - i) % kWindow]);
    const std::uint64_t len = position - frameStart;
    return probe.crc == 0 && len >= current.headerLength + 3 &&
           probe.FrameFitsLength(probe.frameBytes.data(), probe.frameBytes.size(), len);
}

}  // namespace velmora::engine::formats::audio
