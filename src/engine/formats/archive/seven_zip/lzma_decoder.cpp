/*
 * Decodes one LZMA stream from memory into a vector, for a caller who already knows the unpacked
 * size. Decode reads the property byte, primes the range decoder, then takes one symbol per turn:
 * a literal, a new match or a repeat of one of the last four distances. Every modelled bit passes
 * through RangeDecoder::Bit, which also adapts the probability it was given, so tables must be
 * consulted in exactly the order the encoder used. The growing output buffer serves as the
 * dictionary, and the caller's vector receives it only once the whole size has been made.
 */
#include "engine/formats/archive/seven_zip/lzma_decoder.h"

#include <algorithm>
#include <memory>

namespace velmora::engine::formats {
namespace lzma {
namespace {

using Prob = std::uint16_t;

constexpr unsigned kModelBits = 11;
// Probabilities are the chance of a 0 bit in units of 1/2048, so 1024 means even odds, the start
// value of each model.
constexpr Prob kProbHalf = 1u << (kModelBits - 1);
constexpr unsigned kMoveBits = 5;
constexpr std::uint32_t kTop = 1u << 24;
constexpr unsigned kStates = 12;
constexpr unsigned kFirstMatchState = 7;  // states from here follow a match or a repeat
constexpr unsigned kPosStates = 16;
constexpr unsigned kLenToPosStates = 4;
constexpr unsigned kEndPosModelIndex = 14;
constexpr unsigned kFullDistances = 128;
constexpr unsigned kAlignBits = 4;
constexpr unsigned kMatchMinLen = 2;
// Three tables of 256 per literal context: the plain bit tree, then one each for a match bit of 0
// and of 1.
constexpr unsigned kLiteralCoderSize = 0x300;
constexpr unsigned kMaxLiteralBits = 8;  // lc + lp
constexpr unsigned kPropertiesLimit = 9 * 5 * 5;
constexpr std::uint32_t kEndMarker = 0xFFFFFFFF;

// The range decoder over the packed bytes. Reading past them counts as damage: a whole stream's
// coder never needs a byte it did not write.
class RangeDecoder {
public:
    explicit RangeDecoder(ByteView in) : in_(in) {}

    // The first byte is always 0; the code must lie below the full range.
    bool Init() {
        if (in_.length < 5 || in_.LoadU8(0) != 0) return false;
        code_ = in_.LoadU32Be(1);
        at_ = 5;
        // The starting range is 0xFFFFFFFF too, so this refuses a code not below it; the later
        // steps rely on code_ < range_.
        return code_ != kEndMarker;
    }

    // Splits the range in proportion to p; a code below the split is a 0. With the full range and
    // p = 1024 the bound is 0x1FFFFF * 1024 = 0x7FFFFC00. A 0 then moves p to 1056, a 1 to 992, a
    // 32nd of the way. The rounding shift keeps p within 31 to 2017, so neither half is ever
    // empty.
    unsigned Bit(Prob& p) {
        const std::uint32_t bound = (range_ >> kModelBits) * p;
        unsigned bit = 0;
        if (code_ < bound) {
            range_ = bound;
            p = static_cast<Prob>(p + (((1u << kModelBits) - p) >> kMoveBits));
        } else {
            range_ -= bound;
            code_ -= bound;
            p = static_cast<Prob>(p - (p >> kMoveBits));
            bit = 1;
        }
        Normalize();
        return bit;
    }

    // Bits without a model: each halves the range, and the result is built most significant bit
    // first.
    std::uint32_t Direct(unsigned count) {
        std::uint32_t value = 0;
        for (; count > 0; --count) {
            range_ >>= 1;
            unsigned bit = 0;
            if (code_ >= range_) {
                code_ -= range_;
                bit = 1;
            }
            value = (value << 1) | bit;
            Normalize();
        }
        return value;
    }

    // A bit tree of `bits` levels, most significant bit first.
    unsigned Tree(Prob* probs, unsigned bits) {
        // m is the tree node, with a leading 1 marking the depth, so probs[0] is unused. Bits 1,
        // 0, 1 over three levels take m through 3 and 6 to 13, and 13 - 8 gives 5.
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i) m = (m << 1) | Bit(probs[m]);
        return m - (1u << bits);
    }

    // The same, least significant bit first.
    unsigned Reverse(Prob* probs, unsigned bits) {
        unsigned m = 1;
        unsigned symbol = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned bit = Bit(probs[m]);
            m = (m << 1) | bit;
            symbol |= bit << i;
        }
        return symbol;
    }

    [[nodiscard]] bool Overrun() const { return overrun_; }

private:
    // One byte is enough: from a range of at least 2^24, Bit leaves no less than 8192 * 31 and
    // Direct no less than 2^23, and either is back above 2^24 after one shift by 8.
    void Normalize() {
        if (range_ >= kTop) return;
        range_ <<= 8;
        std::uint8_t next = 0;
        if (at_ < in_.length) {
            next = in_.data[at_++];
        } else {
            // Zeros are fed from here on and the flag stays set; Decode looks at it between
            // symbols rather than after each bit.
            overrun_ = true;
        }
        code_ = (code_ << 8) | next;
    }

    ByteView in_;
    std::uint64_t at_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
    bool overrun_ = false;
};

// Lengths in three classes: 0-7 and 8-15, modelled per position state, and 16-271, sharing one
// tree. With kMatchMinLen added, matches run from 2 to 273 bytes.
struct LengthModel {
    Prob choice = kProbHalf;
    Prob choice2 = kProbHalf;
    Prob low[kPosStates][1u << 3];
    Prob mid[kPosStates][1u << 3];
    Prob high[1u << 8];

    LengthModel() {
        std::fill(&low[0][0], &low[0][0] + sizeof low / sizeof(Prob), kProbHalf);
        std::fill(&mid[0][0], &mid[0][0] + sizeof mid / sizeof(Prob), kProbHalf);
        std::fill(high, high + sizeof high / sizeof(Prob), kProbHalf);
    }

    // 0-based: a match is this plus kMatchMinLen bytes long.
    unsigned Decode(RangeDecoder& rc, unsigned posState) {
        if (rc.Bit(choice) == 0) return rc.Tree(low[posState], 3);
        if (rc.Bit(choice2) == 0) return 8 + rc.Tree(mid[posState], 3);
        return 16 + rc.Tree(high, 8);
    }
};

struct Models {
    Prob isMatch[kStates][kPosStates];
    Prob isRep[kStates];
    Prob isRepG0[kStates];
    Prob isRepG1[kStates];
    Prob isRepG2[kStates];
    Prob isRep0Long[kStates][kPosStates];
    Prob posSlot[kLenToPosStates][1u << 6];
    // Slots 4 to 13 share this table, their trees packed end to end. Slot 13 starts at 96 - 13 =
    // 83 and its five-level tree reaches node 31, index 114, the last entry.
    Prob posSpecial[1 + kFullDistances - kEndPosModelIndex];
    Prob align[1u << kAlignBits];
    LengthModel length;
    LengthModel repLength;
    std::vector<Prob> literal;

    explicit Models(unsigned literalBits) : literal(std::size_t{kLiteralCoderSize} << literalBits, kProbHalf) {
        for (Prob* table : {&isMatch[0][0], &isRep0Long[0][0]}) {
            std::fill(table, table + kStates * kPosStates, kProbHalf);
        }
        for (Prob* table : {isRep, isRepG0, isRepG1, isRepG2}) std::fill(table, table + kStates, kProbHalf);
        std::fill(&posSlot[0][0], &posSlot[0][0] + sizeof posSlot / sizeof(Prob), kProbHalf);
        std::fill(posSpecial, posSpecial + sizeof posSpecial / sizeof(Prob), kProbHalf);
        std::fill(align, align + sizeof align / sizeof(Prob), kProbHalf);
    }

    // Gives a 0-based distance: 0 is the byte just written. Slots below 4 are the distance itself;
    // higher ones give its top two bits and the number of bits below. Slot 10 means 32 plus four
    // modelled bits, 32 to 47. From slot 14 only the lowest four bits are modelled and the middle
    // ones come raw; slot 63 with all ones yields kEndMarker.
    std::uint32_t Distance(RangeDecoder& rc, unsigned length0) {
        const unsigned slot = rc.Tree(posSlot[std::min(length0, kLenToPosStates - 1)], 6);
        if (slot < 4) return slot;
        const unsigned direct = (slot >> 1) - 1;
        std::uint32_t distance = (2u | (slot & 1u)) << direct;
        if (slot < kEndPosModelIndex) return distance + rc.Reverse(posSpecial + distance - slot, direct);
        distance += rc.Direct(direct - kAlignBits) << kAlignBits;
        return distance + rc.Reverse(align, kAlignBits);
    }
};

// Literals lead back to state 0 by steps, such as 7, 4, 1, 0, and always land below
// kFirstMatchState, which is how the decoder knows whether the last symbol was a literal.
unsigned AfterLiteral(unsigned state) { return state < 4 ? 0 : state < 10 ? state - 3 : state - 6; }
unsigned AfterMatch(unsigned state) { return state < kFirstMatchState ? 7 : 10; }
unsigned AfterRep(unsigned state) { return state < kFirstMatchState ? 8 : 11; }
unsigned AfterShortRep(unsigned state) { return state < kFirstMatchState ? 9 : 11; }

bool Decode(ByteView properties, ByteView packed, std::uint64_t size, std::uint64_t limit,
            std::vector<std::uint8_t>& out) {
    out.clear();
    if (properties.length < kLzmaPropertiesSize || size > limit) return false;
    // The byte packs (pb * 5 + lp) * 9 + lc: 0x5D is 93, giving lc 3, lp 0, pb 2. The limit keeps
    // pb at 4 or less, so a position state stays below kPosStates.
    unsigned d = properties.LoadU8(0);
    if (d >= kPropertiesLimit) return false;
    const unsigned lc = d % 9;
    d /= 9;
    const unsigned lp = d % 5;
    const unsigned pb = d / 5;
    if (lc + lp > kMaxLiteralBits) return false;
    RangeDecoder rc(packed);
    if (!rc.Init()) return false;
    const auto models = std::make_unique<Models>(lc + lp);
    const std::uint64_t posMask = (std::uint64_t{1} << pb) - 1;
    const std::uint64_t literalPosMask = (std::uint64_t{1} << lp) - 1;
    std::vector<std::uint8_t> buffer;
    // A stated size is not yet a promise of that much output: the buffer grows as bytes come.
    buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, packed.length * 4)));
    unsigned state = 0;
    std::uint32_t rep[4] = {0, 0, 0, 0};
    while (buffer.size() < size) {
        if (rc.Overrun()) return false;
        const std::uint64_t pos = buffer.size();
        const auto posState = static_cast<unsigned>(pos & posMask);
        if (rc.Bit(models->isMatch[state][posState]) == 0) {
            const unsigned previous = pos == 0 ? 0 : buffer.back();
            // The context joins the low lp bits of the position with the top lc bits of the
            // previous byte: with lc 3 and lp 0, a previous 0x61 selects coder 3.
            const std::uint64_t coder = ((pos & literalPosMask) << lc) + (previous >> (8 - lc));
            Prob* probs = models->literal.data() + coder * kLiteralCoderSize;
            unsigned symbol = 1;
            // After a match or repeat, the byte at the last distance steers the choice of table,
            // bit by bit. At the first bit that differs it stops being a guide, and the plain tree
            // finishes the symbol from where it stands.
            if (state >= kFirstMatchState) {
                if (rep[0] >= pos) return false;
                unsigned match = buffer[pos - rep[0] - 1];
                do {
                    const unsigned matchBit = (match >> 7) & 1u;
                    match <<= 1;
                    const unsigned bit = rc.Bit(probs[((1u + matchBit) << 8) + symbol]);
                    symbol = (symbol << 1) | bit;
                    if (matchBit != bit) break;
                } while (symbol < 0x100);
            }
            while (symbol < 0x100) symbol = (symbol << 1) | rc.Bit(probs[symbol]);
            buffer.push_back(static_cast<std::uint8_t>(symbol - 0x100));
            state = AfterLiteral(state);
            continue;
        }
        unsigned length0 = 0;
        if (rc.Bit(models->isRep[state]) != 0) {
            if (pos == 0) return false;
            if (rc.Bit(models->isRepG0[state]) == 0) {
                if (rc.Bit(models->isRep0Long[state][posState]) == 0) {
                    // A one-byte repeat of the latest distance; the order of rep stays as it is.
                    if (rep[0] >= pos) return false;
                    const std::uint8_t repeated = buffer[pos - rep[0] - 1];
                    buffer.push_back(repeated);
                    state = AfterShortRep(state);
                    continue;
                }
            } else {
                // Moves the chosen distance to the front and shifts down those ahead of it: {5, 9,
                // 2, 7} with the third chosen becomes {2, 5, 9, 7}. The older entries must be
                // moved before rep[1] and rep[0] are overwritten.
                std::uint32_t distance = 0;
                if (rc.Bit(models->isRepG1[state]) == 0) {
                    distance = rep[1];
                } else {
                    if (rc.Bit(models->isRepG2[state]) == 0) {
                        distance = rep[2];
                    } else {
                        distance = rep[3];
                        rep[3] = rep[2];
                    }
                    rep[2] = rep[1];
                }
                rep[1] = rep[0];
                rep[0] = distance;
            }
            length0 = models->repLength.Decode(rc, posState);
            state = AfterRep(state);
        } else {
            rep[3] = rep[2];
            rep[2] = rep[1];
            rep[1] = rep[0];
            length0 = models->length.Decode(rc, posState);
            state = AfterMatch(state);
            rep[0] = models->Distance(rc, length0);
            if (rep[0] == kEndMarker) return false;  // the stream ended short of its stated size
        }
        // A match may run past the size wanted: what lies beyond it is not asked for.
        const std::uint64_t length = std::min<std::uint64_t>(length0 + kMatchMinLen, size - pos);
        // Distances are 0-based, so rep[0] equal to pos would already point before the first byte.
        if (rep[0] >= pos) return false;
        const std::uint64_t from = pos - rep[0] - 1;
        // Source and target may overlap, so the copy must go forward one byte at a time: distance
        // 0 with length 5 writes the last byte five more times.
        for (std::uint64_t i = 0; i < length; ++i) {
            const std::uint8_t copied = buffer[from + i];
            buffer.push_back(copied);
        }
    }
    // The last symbol may itself have run past the input, after the check at the top of the loop.
    if (rc.Overrun()) return false;
    out = std::move(buffer);
    return true;
}

}  // namespace
}  // namespace lzma

bool DecodeLzma(ByteView properties, ByteView packed, std::uint64_t size, std::uint64_t limit,
                std::vector<std::uint8_t>& out) {
    return lzma::Decode(properties, packed, size, limit, out);
}

}  // namespace velmora::engine::formats
