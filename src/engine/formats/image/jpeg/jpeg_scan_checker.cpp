/*
 * Tests whether entropy-coded data can belong to a scan by decoding its Huffman structure, without
 * computing any coefficient values. SetUp derives from the headers how many MCUs the scan holds
 * and which of four modes applies, or declines. Feed then collects bytes in a 64-bit buffer and
 * steps through symbols until the segment, a restart interval or the whole scan, is full. At a
 * marker the caller calls FinishSegment to decode the remaining bits, and StartNextInterval if
 * more intervals follow. Bad symbols, overrun blocks and surplus bytes are failures.
 */
#include "engine/formats/image/jpeg/jpeg_scan_checker.h"

#include <algorithm>

namespace velmora::engine::formats::image {
namespace {

// Counted over the whole scan, since only SetUp resets trailingBytes_.
constexpr std::uint64_t kMaxTrailingBytes = 16;

// Rounds up: 17 pixels need CeilDiv(17, 8) = 3 blocks.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Assigns canonical codes: symbols come in order of code length, and within a length the codes are
// consecutive. Returns null for an empty table, a total that does not match the counts, or more
// codes than a length has room for. Unassigned codes are allowed and fail when met in the data.
JpegHuffTablePtr BuildJpegHuffTable(const std::uint8_t counts[16], const std::uint8_t* values, std::uint32_t total) {
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += counts[i];
    if (sum == 0 || sum > 256 || sum != total || values == nullptr) return nullptr;
    auto table = std::make_shared<JpegHuffTable>();
    std::copy(values, values + sum, table->values.begin());
    std::int32_t code = 0;
    std::int32_t index = 0;
    for (int length = 1; length <= 16; ++length) {
        const std::int32_t n = counts[length - 1];
        // A code c of this length stands for values[index + c - minCode], which is how the slow
        // decoding path finds its symbol.
        table->valueIndex[length] = index;
        table->minCode[length] = code;
        if (n == 0) {
            // No code is negative, so a length without codes never matches.
            table->maxCode[length] = -1;
        } else {
            // Three codes of length 1 would need more than the two there are. The check also keeps
            // the writes to fast below within its 512 entries.
            if (code + n > (1 << length)) return nullptr;  // over-full code length
            for (std::int32_t i = 0; i < n; ++i) {
                if (length <= 9) {
                    const int spread = 9 - length;
                    // The length in the high byte is at least 1, so an entry of 0 can mean that no
                    // short code starts with these bits.
                    const std::uint16_t entry = static_cast<std::uint16_t>(length << 8 | table->values[index + i]);
                    // Every 9-bit value beginning with the code gets the entry: code 5 of length 3
                    // fills 320 to 383.
                    const int first = (code + i) << spread;
                    for (int f = 0; f < (1 << spread); ++f) table->fast[first + f] = entry;
                }
            }
            table->maxCode[length] = code + n - 1;
        }
        index += n;
        // The next length continues after the last code with a zero bit appended: after two codes
        // of length 2 (00, 01) length 3 starts at 100.
        code = (code + n) << 1;
    }
    table->maxCode[17] = 0x7FFFFFFF;
    return table;
}

// Returns false and stays inactive for a scan it cannot check, which is no verdict on the data.
// All decoding state is reset, so one checker serves scan after scan.
bool JpegScanChecker::SetUp(const JpegFrameHeader& frame, const JpegScanParams& scan,
                            const std::array<JpegHuffTablePtr, 4>& dcTables,
                            const std::array<JpegHuffTablePtr, 4>& acTables, std::uint16_t restartInterval) {
    active_ = false;
    const bool sequential = frame.marker == 0xC0 || frame.marker == 0xC1;
    const bool progressive = frame.marker == 0xC2;
    if (!sequential && !progressive) return false;
    if ((frame.precision != 8 && frame.precision != 12) || frame.width == 0 || frame.height == 0) return false;
    if (frame.components < 1 || frame.components > 4 || scan.count < 1 || scan.count > 4) return false;
    int hMax = 1;
    int vMax = 1;
    for (int i = 0; i < frame.components; ++i) {
        if (frame.h[i] < 1 || frame.h[i] > 4 || frame.v[i] < 1 || frame.v[i] > 4) return false;
        hMax = std::max<int>(hMax, frame.h[i]);
        vMax = std::max<int>(vMax, frame.v[i]);
    }
    // Mode 0 is a sequential scan, 1 the first DC scan of a progressive image, 2 its DC refinement
    // and 3 a first AC scan.
    if (sequential) {
        if (scan.ss != 0 || scan.se != 63 || scan.ah != 0 || scan.al != 0) return false;
        mode_ = 0;
    } else if (scan.ss == 0) {
        if (scan.se != 0) return false;
        mode_ = scan.ah == 0 ? 1 : 2;
    } else {
        // An AC scan may carry only one component. Refinement (ah above 0) is declined, since how
        // many bits it takes depends on coefficients from earlier scans, which are not kept here.
        if (scan.count != 1 || scan.ss > scan.se || scan.se > 63 || scan.ah != 0) return false;
        mode_ = 3;
    }
    for (int i = 0; i < scan.count; ++i) {
        if (scan.frameIndex[i] >= frame.components || scan.dcSlot[i] > 3 || scan.acSlot[i] > 3) return false;
        dc_[i] = dcTables[scan.dcSlot[i]];
        ac_[i] = acTables[scan.acSlot[i]];
        // Only the tables that the mode decodes with have to exist.
        if ((mode_ == 0 || mode_ == 1) && !dc_[i]) return false;
        if ((mode_ == 0 || mode_ == 3) && !ac_[i]) return false;
    }
    // A scan of a single component is not interleaved: each MCU is one block, and only blocks that
    // cover the component are coded. With height 17, v 1 and vMax 2 the component has 9 lines,
    // hence 2 block rows.
    if (scan.count == 1) {
        const int c = scan.frameIndex[0];
        blocksPerMcu_ = 1;
        blockComponent_[0] = 0;
        const std::uint64_t rows = CeilDiv(CeilDiv(std::uint64_t{frame.height} * frame.v[c], vMax), 8);
        const std::uint64_t columns = CeilDiv(CeilDiv(std::uint64_t{frame.width} * frame.h[c], hMax), 8);
        mcusInScan_ = rows * columns;
    } else {
        int blocks = 0;
        for (int i = 0; i < scan.count; ++i) {
            const int c = scan.frameIndex[i];
            const int n = frame.h[c] * frame.v[c];
            // JPEG allows at most 10 blocks in an MCU. Factors 2x2, 1x1 and 1x1 give 6, with
            // blockComponent_ reading 0, 0, 0, 0, 1, 2: places in the scan, not in the frame.
            if (blocks + n > 10) return false;
            for (int b = 0; b < n; ++b) blockComponent_[blocks++] = static_cast<std::uint8_t>(i);
        }
        blocksPerMcu_ = static_cast<std::uint8_t>(blocks);
        // Interleaved MCUs span 8 * hMax by 8 * vMax pixels, so 100 by 100 pixels with factors of
        // 2 make 7 * 7 = 49.
        mcusInScan_ = CeilDiv(frame.height, 8ull * vMax) * CeilDiv(frame.width, 8ull * hMax);
    }
    startIndex_ = mode_ == 3 ? scan.ss : 0;
    endIndex_ = scan.se;
    // The largest magnitude categories valid for 8-bit and 12-bit samples; a symbol above them is
    // bad data.
    dcLimit_ = frame.precision == 8 ? 11 : 15;
    acLimit_ = frame.precision == 8 ? 10 : 14;
    restartInterval_ = restartInterval;
    mcusDone_ = 0;
    mcusSinceRestart_ = 0;
    blockIndex_ = 0;
    k_ = startIndex_;
    eobRun_ = 0;
    segmentDone_ = false;
    trailingBytes_ = 0;
    bits_ = 0;
    bitCount_ = 0;
    active_ = true;
    return true;
}

// Pending bits sit at the bottom of bits_, the oldest on top, so using some means clearing them
// from above. The empty case is separate because a shift by 64 is undefined. On failure nothing
// changes.
bool JpegScanChecker::Consume(int n) {
    if (n > bitCount_) return false;
    bitCount_ -= n;
    bits_ &= bitCount_ == 0 ? 0 : (~std::uint64_t{0} >> (64 - bitCount_));
    return true;
}

// Takes the oldest bits: with 1011 pending, two bits give 10.
bool JpegScanChecker::ReadBits(int n, std::uint32_t& value) {
    if (n == 0) {
        value = 0;
        return true;
    }
    if (n > bitCount_) return false;
    value = static_cast<std::uint32_t>((bits_ >> (bitCount_ - n)) & ((std::uint64_t{1} << n) - 1));
    return Consume(n);
}

namespace {

// The next Huffman code of the `bitCount` pending bits at the bottom of `bits` (bits above them
// are ignored): its symbol, with bitCount reduced by its length, or -1 (bitCount unchanged) when
// no code of the table fits the bits there are.
inline int DecodeWithBits(const JpegHuffTable& t, std::uint64_t bits, std::int32_t& bitCount) {
    // Codes of up to nine bits are found in one lookup. Longer ones, or fewer than nine pending
    // bits, take the loop below.
    if (bitCount >= 9) {
        const std::uint16_t entry = t.fast[(bits >> (bitCount - 9)) & 0x1FF];
        if (entry != 0) {
            bitCount -= entry >> 8;
            return entry & 0xFF;
        }
    }
    std::int32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        if (length > bitCount) return -1;
        code = code << 1 | static_cast<std::int32_t>((bits >> (bitCount - length)) & 1);
        if (code <= t.maxCode[length]) {
            const std::int32_t index = code + t.valueIndex[length] - t.minCode[length];
            if (index < 0 || index > 255) return -1;
            bitCount -= length;
            return t.values[index];
        }
    }
    return -1;
}

}  // namespace

int JpegScanChecker::DecodeSymbol(const JpegHuffTable& t) {
    const int symbol = DecodeWithBits(t, bits_, bitCount_);
    // The decoder lowers only the count; the used bits are cleared here.
    if (symbol >= 0) bits_ &= bitCount_ == 0 ? 0 : (~std::uint64_t{0} >> (64 - bitCount_));
    return symbol;
}

// Moves to the next block and, after an MCU's last one, counts it. segmentDone_ stops the decoding
// once the scan or the restart interval is full.
void JpegScanChecker::NextBlock() {
    k_ = startIndex_;
    if (++blockIndex_ < blocksPerMcu_) return;
    blockIndex_ = 0;
    ++mcusDone_;
    ++mcusSinceRestart_;
    if (mcusDone_ >= mcusInScan_ || (restartInterval_ != 0 && mcusSinceRestart_ >= restartInterval_)) {
        segmentDone_ = true;
    }
}

// Decodes one symbol with its extra bits, or passes blocks that need none. False means invalid
// data or too few bits; Feed rules out the second by holding at least 32 bits, which FinishSegment
// cannot.
bool JpegScanChecker::Step() {
    const std::uint8_t component = blockComponent_[blockIndex_];
    if (mode_ == 2) {
        // A DC refinement is one plain bit per block.
        if (!Consume(1)) return false;
        NextBlock();
        return true;
    }
    if (mode_ == 3) {
        if (eobRun_ > 0) {
            if (blocksPerMcu_ == 1 && eobRun_ > 1) {
                // Blocks inside an end-of-band run take no bits, so all but one of them are
                // skipped together, no further than the scan or interval reaches. With a run of
                // 100 and 30 MCUs left in the interval, 29 are added here and the last goes
                // through NextBlock, which then sees the limit.
                std::uint64_t n = std::max<std::uint64_t>(mcusInScan_ > mcusDone_ ? mcusInScan_ - mcusDone_ : 0, 1);
                n = std::min<std::uint64_t>(n, eobRun_);
                if (restartInterval_ != 0 && mcusSinceRestart_ < restartInterval_) {
                    n = std::min<std::uint64_t>(n, restartInterval_ - mcusSinceRestart_);
                }
                mcusDone_ += n - 1;
                mcusSinceRestart_ += static_cast<std::uint32_t>(n - 1);
                eobRun_ -= static_cast<std::uint32_t>(n - 1);
            }
            --eobRun_;
            NextBlock();
            return true;
        }
        const int rs = DecodeSymbol(*ac_[component]);
        if (rs < 0) return false;
        const int r = rs >> 4;
        const int s = rs & 15;
        if (s > 0) {
            k_ += r;
            // The magnitude bits are dropped unread; only their number matters. The zero run must
            // not carry k_ beyond the band.
            if (k_ > endIndex_ || s > acLimit_ || !Consume(s)) return false;
            if (++k_ > endIndex_) NextBlock();
        } else if (r == 15) {
            // Sixteen zeros may end exactly at the band's end: from 48 to 64 is fine when
            // endIndex_ is 63.
            k_ += 16;
            if (k_ > endIndex_ + 1) return false;
            if (k_ > endIndex_) NextBlock();
        } else {
            std::uint32_t extra = 0;
            if (!ReadBits(r, extra)) return false;
            // The run counts blocks after this one: r 3 with extra bits worth 5 leaves 12, making
            // 13 in all.
            eobRun_ = (1u << r) - 1 + extra;
            NextBlock();
        }
        return true;
    }
    if (k_ == 0) {
        const int s = DecodeSymbol(*dc_[component]);
        if (s < 0 || s > dcLimit_ || !Consume(s)) return false;
        if (mode_ == 1) {
            NextBlock();
        } else {
            k_ = 1;
        }
        return true;
    }
    const int rs = DecodeSymbol(*ac_[component]);
    if (rs < 0) return false;
    const int r = rs >> 4;
    const int s = rs & 15;
    if (s > 0) {
        k_ += r;
        if (k_ > 63 || s > acLimit_ || !Consume(s)) return false;
        if (k_ == 63) {
            NextBlock();
        } else {
            ++k_;
        }
    } else if (r == 15) {
        // From 48 the sixteen zeros fill the block exactly; from any later index they would
        // overrun it.
        if (k_ + 16 > 64) return false;
        if (k_ == 48) {
            NextBlock();
        } else {
            k_ += 16;
        }
    } else if (r == 0) {
        NextBlock();
    } else {
        // Zero size with a run of 1 to 14 has no meaning in a sequential scan.
        return false;
    }
    return true;
}

// Sequential scans, nearly every carved JPEG: four bytes are added whenever fewer than 32 bits are
// pending, so every step (a code of at most 16 bits and at most 15 magnitude bits) finds its bits
// there. The steps are Step's own for this mode, with the bit buffer and the coefficient index in
// registers; bits above the pending count are left as they are, since every read masks them.
// Leaves at the segment's end or when fewer than four bytes are left; false on bad data, with the
// state as Step would have left it.
bool JpegScanChecker::FeedSequential(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t& used) {
    const JpegHuffTable* dc[4] = {dc_[0].get(), dc_[1].get(), dc_[2].get(), dc_[3].get()};
    const JpegHuffTable* ac[4] = {ac_[0].get(), ac_[1].get(), ac_[2].get(), ac_[3].get()};
    std::uint64_t bits = bits_;
    std::int32_t bitCount = bitCount_;
    std::int32_t k = k_;
    bool ok = true;
    while (!segmentDone_) {
        if (bitCount < 32) {
            // The last few bytes are left to Feed's bytewise filling.
            if (count - used < 4) break;
            bits = bits << 32 | std::uint64_t{bytes[used]} << 24 | std::uint64_t{bytes[used + 1]} << 16 |
                   std::uint64_t{bytes[used + 2]} << 8 | bytes[used + 3];
            bitCount += 32;
            used += 4;
        }
        const std::uint8_t component = blockComponent_[blockIndex_];
        if (k == 0) {
            const int s = DecodeWithBits(*dc[component], bits, bitCount);
            if (s < 0 || s > dcLimit_ || s > bitCount) {
                ok = false;
                break;
            }
            bitCount -= s;
            k = 1;
            continue;
        }
        const int rs = DecodeWithBits(*ac[component], bits, bitCount);
        if (rs < 0) {
            ok = false;
            break;
        }
        const int r = rs >> 4;
        const int s = rs & 15;
        if (s > 0) {
            k += r;
            if (k > 63 || s > acLimit_ || s > bitCount) {
                ok = false;
                break;
            }
            bitCount -= s;
            if (k == 63) {
                // NextBlock works on members, so the new block's index has to be read back into
                // the local copy.
                NextBlock();
                k = k_;
            } else {
                ++k;
            }
        } else if (r == 15) {
            if (k + 16 > 64) {
                ok = false;
                break;
            }
            if (k == 48) {
                NextBlock();
                k = k_;
            } else {
                k += 16;
            }
        } else if (r == 0) {
            NextBlock();
            k = k_;
        } else {
            ok = false;
            break;
        }
    }
    // The members get clean pending bits again, also after a failure, because Feed derives the
    // break offset from bitCount_.
    bits_ = bitCount == 0 ? 0 : bits & (~std::uint64_t{0} >> (64 - bitCount));
    bitCount_ = bitCount;
    k_ = k;
    return ok;
}

// Called once the segment's blocks are decoded: whole bytes still pending belong to no code. Fewer
// than eight leftover bits are the padding of the last coded byte and always pass.
bool JpegScanChecker::DropPendingBytes() {
    const std::uint64_t whole = static_cast<std::uint64_t>(bitCount_ / 8);
    if (whole == 0) return true;
    // Before the scan's last MCU an interval ends at its restart marker: nothing may lie between.
    // After it, a few bytes of padding are tolerated. A violation leaves the bytes pending, so
    // that the break is reported at the first of them.
    if (!ScanComplete() || trailingBytes_ + whole > kMaxTrailingBytes) return false;
    trailingBytes_ += whole;
    // A full buffer holds 8 whole bytes: shifting by all 64 bits would be undefined.
    const std::uint64_t older = whole >= 8 ? 0 : bits_ >> (8 * whole);
    // The newest bytes lie lowest: of 21 pending bits, two whole bytes go and the 5 older bits
    // stay.
    bits_ = older & ((std::uint64_t{1} << (bitCount_ % 8)) - 1);
    bitCount_ %= 8;
    return true;
}

// Returns true as long as nothing contradicts the scan, even with bits still undecoded. On failure
// failureConsumed tells how many of these bytes come before the break.
bool JpegScanChecker::Feed(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t& failureConsumed) {
    if (!active_) return true;
    std::uint64_t used = 0;
    const auto fail = [&] {
        // Whole bytes still pending were not reached: with 40 bytes taken and 20 bits pending the
        // break is at 38. They may stem from an earlier call, so the result stops at 0.
        const std::uint64_t pendingWhole = static_cast<std::uint64_t>(std::max(bitCount_, 0) / 8);
        failureConsumed = used - std::min(used, pendingWhole);
        return false;
    };
    while (true) {
        if (mode_ == 0 && !FeedSequential(bytes, count, used)) return fail();
        while (bitCount_ <= 56 && used < count) {
            bits_ = bits_ << 8 | bytes[used++];
            bitCount_ += 8;
        }
        if (!segmentDone_) {
            // A symbol and its extra bits may continue in the next call, so fewer than 32 bits
            // wait for more input or for FinishSegment.
            if (bitCount_ < 32) return true;
            if (!Step()) return fail();
            continue;
        }
        if (!DropPendingBytes()) return fail();
        if (used >= count) return true;
    }
}

// The marker proves that no more bytes come, so the remaining bits are decoded however few they
// are. Running out before the last block means the segment was cut short.
bool JpegScanChecker::FinishSegment() {
    if (!active_) return true;
    while (!segmentDone_) {
        if (!Step()) return false;
    }
    return DropPendingBytes();
}

// Starts after a restart marker on a byte boundary, so leftover padding bits are thrown away.
// mcusDone_ is kept, as it counts over the whole scan.
void JpegScanChecker::StartNextInterval() {
    mcusSinceRestart_ = 0;
    segmentDone_ = false;
    eobRun_ = 0;
    bits_ = 0;
    bitCount_ = 0;
    blockIndex_ = 0;
    k_ = startIndex_;
}

}  // namespace velmora::engine::formats::image
