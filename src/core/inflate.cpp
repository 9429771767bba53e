#include "core/inflate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora::core {
namespace {

constexpr std::uint64_t kWindowSize = 65536;
constexpr std::uint64_t kWindowKeep = 32768;  // the largest DEFLATE distance
constexpr std::uint64_t kStoredChunk = 32768;
constexpr std::uint64_t kCarryPiece = 4096;
constexpr unsigned kMaxMatch = 258;
// The fast loop copies matches eight bytes at a time and may write up to seven bytes past the
// match; it runs only while a whole match plus that overshoot fits in the window.
constexpr std::uint64_t kFastWindowMargin = kMaxMatch + 16;
constexpr unsigned kLookupBits = 9;
constexpr unsigned kMaxCodeBits = 15;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::atomic<std::uint64_t> inflatedBytes{0};

constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLastLengthSymbol = 285;

std::uint64_t LoadLe64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
}

// One entry of a decoding table: the symbol and its code length, or (kSubtable set) where the
// second-level table of a first-level prefix of longer codes begins and how many more bits index it; 0
// where no code of the table starts with those bits.
constexpr std::uint32_t kSubtable = 0x80000000u;
constexpr unsigned kEntryLengthShift = 16;

constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned k = 0; k < 8; ++k) r |= ((b >> k) & 1u) << (7 - k);
        table[b] = static_cast<std::uint8_t>(r);
    }
    return table;
}();

// The low `length` bits of `code` in reverse order.
unsigned Reversed(unsigned code, unsigned length) {
    const unsigned both = (static_cast<unsigned>(kReversedBytes[code & 0xFFu]) << 8) | kReversedBytes[(code >> 8) & 0xFFu];
    return both >> (16 - length);
}

// Canonical Huffman code: counts per length, symbols in canonical order and a table indexed by the
// next kRootBits input bits, whose prefixes of longer codes lead to second-level tables (as many
// entries as their longest code needs) within `kSubEntries`; a prefix that found no room there
// decodes bit by bit (Walk).
template <unsigned kRootBits, std::size_t kSubEntries>
struct HuffmanTable {
    std::array<std::uint16_t, kMaxCodeBits + 1> counts;
    std::array<std::uint16_t, kLitLenSymbols> symbols;
    std::array<std::uint32_t, 1u << kRootBits> lookup;
    std::array<std::uint32_t, kSubEntries> sub;
    std::uint16_t symbolCount = 0;

    // False when the lengths are over-subscribed; incomplete codes are accepted.
    bool Build(const std::uint8_t* lengths, unsigned count) {
        counts.fill(0);
        for (unsigned i = 0; i < count; ++i) ++counts[lengths[i]];
        symbolCount = static_cast<std::uint16_t>(count - counts[0]);
        counts[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            left = (left << 1) - counts[len];
            if (left < 0) return false;
        }
        // The symbols in canonical order: by length, then by value.
        std::array<std::uint16_t, kMaxCodeBits + 2> offsets{};
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + counts[len]);
        }
        for (unsigned symbol = 0; symbol < count; ++symbol) {
            if (lengths[symbol] != 0) symbols[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
        }
        // DEFLATE sends codes most significant bit first into an LSB-first bit stream, so the tables
        // are indexed by the reversed code, repeated for every value of the higher bits: the table
        // of the codes up to each length is the one of the length before, doubled, with that
        // length's codes put in.
        unsigned code = 0;
        unsigned next = 0;  // in canonical order
        std::size_t size = 1;
        lookup[0] = 0;
        for (unsigned len = 1; len <= kRootBits; ++len) {
            std::memcpy(lookup.data() + size, lookup.data(), size * sizeof lookup[0]);
            size <<= 1;
            for (unsigned n = counts[len]; n != 0; --n, ++code) {
                lookup[Reversed(code, len)] = (len << kEntryLengthShift) | symbols[next++];
            }
            code <<= 1;
        }
        if (kSubEntries == 0 || next == symbolCount) return true;
        // The longer codes, as (reversed code, length, symbol), and the longest under each prefix.
        struct Long {
            std::uint16_t reversed;
            std::uint8_t length;
            std::uint16_t symbol;
        };
        std::array<Long, kLitLenSymbols> longs;
        unsigned longCount = 0;
        std::array<std::uint8_t, 1u << kRootBits> longest;
        longest.fill(0);
        for (unsigned len = kRootBits + 1; len <= kMaxCodeBits; ++len) {
            for (unsigned n = counts[len]; n != 0; --n, ++code) {
                const unsigned reversed = Reversed(code, len);
                longs[longCount++] = {static_cast<std::uint16_t>(reversed), static_cast<std::uint8_t>(len), symbols[next++]};
                longest[reversed & ((1u << kRootBits) - 1)] = static_cast<std::uint8_t>(len);
            }
            code <<= 1;
        }
        std::size_t used = 0;
        for (unsigned i = 0; i < longCount; ++i) {
            const Long& c = longs[i];
            const unsigned prefix = c.reversed & ((1u << kRootBits) - 1);
            std::uint32_t& root = lookup[prefix];
            if (root == 0) {
                const unsigned bits = longest[prefix] - kRootBits;
                if (used + (std::size_t{1} << bits) > kSubEntries) continue;  // left to Walk
                root = kSubtable | (bits << kEntryLengthShift) | static_cast<std::uint32_t>(used);
                std::fill_n(sub.begin() + static_cast<std::ptrdiff_t>(used), std::size_t{1} << bits, 0u);
                used += std::size_t{1} << bits;
            }
            if ((root & kSubtable) == 0) continue;
            const unsigned bits = (root >> kEntryLengthShift) & 0xFFu;
            const std::size_t base = root & 0xFFFFu;
            const std::uint32_t entry = (static_cast<std::uint32_t>(c.length) << kEntryLengthShift) | c.symbol;
            for (unsigned index = c.reversed >> kRootBits; index < (1u << bits); index += 1u << (c.length - kRootBits)) {
                sub[base + index] = entry;
            }
        }
        return true;
    }

    // The entry for the code that `bits` begin with (symbol and length), 0 when the tables hold
    // none: then Walk decides. Bits past the input's end must be zero; the caller checks that the
    // length found lies within the bits it has.
    std::uint32_t Find(std::uint64_t bits) const {
        std::uint32_t entry = lookup[bits & ((1u << kRootBits) - 1)];
        if ((entry & kSubtable) != 0) {
            const unsigned more = (entry >> kEntryLengthShift) & 0xFFu;
            entry = sub[(entry & 0xFFFFu) + ((bits >> kRootBits) & ((1u << more) - 1))];
        }
        return entry;
    }

    // Bit-by-bit canonical decode of `bits` (LSB first, at least `available` valid bits).
    // Returns the symbol and its length, length 0 when more bits are needed, -1 for no code.
    struct Match { int symbol; unsigned length; };
    Match Walk(std::uint64_t bits, unsigned available) const {
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            if (len > available) return {0, 0};
            code |= static_cast<int>((bits >> (len - 1)) & 1u);
            const int count = counts[len];
            if (code - first < count) return {symbols[static_cast<unsigned>(index + code - first)], len};
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return {-1, kMaxCodeBits};
    }
};

// Room for the second-level tables of any code with 9-bit first-level tables: codes are handed out
// in order of length, one after the other, so a prefix's table has an entry per code but where the
// length changes (five times at most) and in the last prefix of an incomplete code; 286 symbols
// need fewer than 512 entries.
using LitLenTable = HuffmanTable<kLookupBits, 512>;
using DistTable = HuffmanTable<kLookupBits, 512>;
using CodeLengthTable = HuffmanTable<7, 0>;  // code-length codes are at most 7 bits long

}  // namespace

struct InflateStream::State {
    std::uint64_t outputLimit = kInflateNoLimit;
    Sink sink;
    std::uint8_t blockState = 0;  // 0 block header, 1 stored block, 2 Huffman block
    std::uint8_t finalBlock = 0;
    std::uint32_t storedLeft = 0;
    LitLenTable litLenTable;
    DistTable distTable;
    bool fixedTablesLoaded = false;  // the tables hold the fixed code, no rebuild needed
    // Left uninitialised: only bytes below windowFill are ever read (every distance is checked
    // against it). An archive of small entries makes a stream per entry, and zeroing 64 KiB for
    // each showed in its profile beside the inflating itself.
    std::array<std::uint8_t, kWindowSize> window;
    std::uint64_t windowFill = 0;
    std::uint64_t windowMark = 0;
    std::vector<std::uint8_t> carry;
    std::uint64_t carryStart = 0;
    std::uint32_t bitOffset = 0;
    std::uint64_t blockStartBits = 0;  // stream position of the last block header that decoded
    bool watchLoose = false;
    std::uint64_t watchFrom = 0;
    // Distance of the item just decoded when it was a match that could have been longer; 0 else.
    std::uint32_t lastDistance = 0;
};

namespace {

using State = InflateStream::State;

// Bits are taken least significant first. The buffer is refilled a byte at a time where the
// input may end, and eight bytes at once in the fast loop.
struct BitReader {
    const std::uint8_t* begin;
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t buffer = 0;
    unsigned count = 0;

    BitReader(const std::uint8_t* data, std::uint64_t length, std::uint32_t bitOffset)
        : begin(data), next(data), end(data + length) {
        if (bitOffset != 0 && length != 0) {
            buffer = static_cast<std::uint64_t>(*next++) >> bitOffset;
            count = 8 - bitOffset;
        }
    }
    bool Fill(unsigned bits) {
        while (count < bits) {
            if (next == end) return false;
            buffer |= static_cast<std::uint64_t>(*next++) << count;
            count += 8;
        }
        return true;
    }
    unsigned Peek(unsigned bits) const { return static_cast<unsigned>(buffer & ((std::uint64_t{1} << bits) - 1)); }
    void Drop(unsigned bits) {
        buffer >>= bits;
        count -= bits;
    }
    unsigned Take(unsigned bits) {
        const unsigned value = Peek(bits);
        Drop(bits);
        return value;
    }
    std::uint64_t ConsumedBits() const { return static_cast<std::uint64_t>(next - begin) * 8 - count; }
};

enum class Step { Continue, BlockEnd, NeedInput, Limit, Error };

class Decoder {
public:
    Decoder(InflateStream& stream, State& state, const std::uint8_t* input, std::uint64_t length,
            std::uint32_t bitOffset)
        : stream_(stream), st_(state), in_(input, length, bitOffset) {}

    std::uint8_t Run(std::uint64_t& bitsConsumed) {
        for (;;) {
            checkpoint_ = in_.ConsumedBits();
            Step step = Step::Error;
            switch (st_.blockState) {
                case 0:
                    step = Header();
                    if (step == Step::Continue) {
                        st_.blockStartBits = st_.carryStart * 8 + checkpoint_;
                        // An encoder may cut a match at a block's end and go on in the next.
                        st_.lastDistance = 0;
                    }
                    break;
                case 1: step = Stored(); break;
                default: step = Huffman(); break;
            }
            switch (step) {
                case Step::Continue:
                    break;
                case Step::BlockEnd:
                    if (st_.finalBlock != 0) {
                        bitsConsumed = in_.ConsumedBits();
                        return kInflateDone;
                    }
                    st_.blockState = 0;
                    break;
                case Step::NeedInput:
                    bitsConsumed = checkpoint_;
                    return kInflateNeedInput;
                case Step::Limit:
                    bitsConsumed = checkpoint_;
                    return kInflateOutputLimit;
                case Step::Error:
                    stream_.damagedBlockStart = st_.blockStartBits / 8;
                    bitsConsumed = in_.ConsumedBits();
                    return kInflateDataError;
            }
        }
    }

    void FlushWindow() {
        if (st_.windowFill > st_.windowMark && st_.sink) {
            st_.sink(st_.window.data() + st_.windowMark, static_cast<std::size_t>(st_.windowFill - st_.windowMark));
        }
        st_.windowMark = st_.windowFill;
    }

private:
    // ---- block header ----

    Step Header() {
        if (!in_.Fill(3)) return Step::NeedInput;
        const unsigned finalBit = in_.Take(1);
        const unsigned type = in_.Take(2);
        Step step = Step::Error;
        if (type == 0) step = StoredHeader();
        if (type == 1) step = FixedHeader();
        if (type == 2) step = DynamicHeader();
        if (step == Step::Continue) st_.finalBlock = static_cast<std::uint8_t>(finalBit);
        return step;
    }

    Step StoredHeader() {
        in_.Drop(in_.count & 7u);
        if (!in_.Fill(32)) return Step::NeedInput;
        const unsigned len = in_.Take(16);
        const unsigned nlen = in_.Take(16);
        if (len != (~nlen & 0xFFFFu)) return Step::Error;
        st_.storedLeft = len;
        st_.blockState = 1;
        return Step::Continue;
    }

    Step FixedHeader() {
        if (!st_.fixedTablesLoaded) {
            std::array<std::uint8_t, kLitLenSymbols> lengths{};
            std::fill(lengths.begin(), lengths.begin() + 144, std::uint8_t{8});
            std::fill(lengths.begin() + 144, lengths.begin() + 256, std::uint8_t{9});
            std::fill(lengths.begin() + 256, lengths.begin() + 280, std::uint8_t{7});
            std::fill(lengths.begin() + 280, lengths.end(), std::uint8_t{8});
            std::array<std::uint8_t, kDistSymbols> distLengths{};
            distLengths.fill(5);
            (void)st_.litLenTable.Build(lengths.data(), kLitLenSymbols);
            (void)st_.distTable.Build(distLengths.data(), kDistSymbols);
            st_.fixedTablesLoaded = true;
        }
        st_.blockState = 2;
        return Step::Continue;
    }

    Step DynamicHeader() {
        if (!in_.Fill(14)) return Step::NeedInput;
        const unsigned hlit = in_.Take(5);
        const unsigned hdist = in_.Take(5);
        const unsigned hclen = in_.Take(4);
        if (hlit > 29 || hdist > 29) return Step::Error;

        std::array<std::uint8_t, 19> codeLengthLengths{};
        for (unsigned i = 0; i < hclen + 4; ++i) {
            if (!in_.Fill(3)) return Step::NeedInput;
            codeLengthLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in_.Take(3));
        }
        CodeLengthTable codeLengthTable;
        if (!codeLengthTable.Build(codeLengthLengths.data(), 19) || codeLengthTable.symbolCount == 0) return Step::Error;

        const unsigned litLenCount = hlit + 257;
        const unsigned total = litLenCount + hdist + 1;
        std::array<std::uint8_t, 286 + 30> lengths{};
        unsigned filled = 0;
        while (filled < total) {
            int symbol = 0;
            const Step step = DecodeSymbol(codeLengthTable, symbol);
            if (step != Step::Continue) return step;
            if (symbol < 16) {
                lengths[filled++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (filled == 0) return Step::Error;
                value = lengths[filled - 1];
                if (!in_.Fill(2)) return Step::NeedInput;
                repeat = 3 + in_.Take(2);
            } else if (symbol == 17) {
                if (!in_.Fill(3)) return Step::NeedInput;
                repeat = 3 + in_.Take(3);
            } else {
                if (!in_.Fill(7)) return Step::NeedInput;
                repeat = 11 + in_.Take(7);
            }
            if (repeat > total - filled) return Step::Error;
            std::fill_n(lengths.begin() + filled, repeat, value);
            filled += repeat;
        }
        if (lengths[kEndOfBlock] == 0) return Step::Error;
        st_.fixedTablesLoaded = false;
        if (!st_.litLenTable.Build(lengths.data(), litLenCount)) return Step::Error;
        if (!st_.distTable.Build(lengths.data() + litLenCount, hdist + 1)) return Step::Error;
        st_.blockState = 2;
        return Step::Continue;
    }

    // Decodes one symbol where the input may end: Continue with the symbol, NeedInput, or Error.
    template <typename Table>
    Step DecodeSymbol(const Table& table, int& symbol) {
        in_.Fill(kMaxCodeBits);
        const std::uint32_t entry = table.Find(in_.buffer);
        const unsigned length = entry >> kEntryLengthShift;
        if (entry != 0 && length <= in_.count) {
            in_.Drop(length);
            symbol = static_cast<int>(entry & 0xFFFFu);
            return Step::Continue;
        }
        const auto match = table.Walk(in_.buffer, in_.count);
        if (match.length == 0) return Step::NeedInput;
        if (match.symbol < 0) return Step::Error;
        in_.Drop(match.length);
        symbol = match.symbol;
        return Step::Continue;
    }

    // ---- stored block ----

    Step Stored() {
        for (;;) {
            checkpoint_ = in_.ConsumedBits();
            if (st_.storedLeft == 0) return Step::BlockEnd;
            if (in_.count >= 8) {
                // Whole bytes that the header read pulled into the bit buffer come first.
                const auto byte = static_cast<std::uint8_t>(in_.buffer & 0xFFu);
                if (EmitBytes(&byte, 1) == 0) return Step::Limit;
                in_.Drop(8);
                --st_.storedLeft;
                continue;
            }
            const auto available = static_cast<std::uint64_t>(in_.end - in_.next);
            if (available == 0) return Step::NeedInput;
            const std::uint64_t chunk = std::min({static_cast<std::uint64_t>(st_.storedLeft), available, kStoredChunk});
            const std::uint64_t emitted = EmitBytes(in_.next, chunk);
            in_.next += emitted;
            st_.storedLeft -= static_cast<std::uint32_t>(emitted);
            if (emitted < chunk) {
                checkpoint_ = in_.ConsumedBits();
                return Step::Limit;
            }
        }
    }

    // ---- Huffman block ----

    Step Huffman() {
        for (;;) {
            if (!stream_.truncated && st_.windowFill > kWindowSize - kFastWindowMargin) Slide();
            Step step = stream_.truncated ? FastLoop<false, false>()
                        : st_.watchLoose  ? FastLoop<true, true>()
                                          : FastLoop<true, false>();
            if (step == Step::Continue) {
                checkpoint_ = in_.ConsumedBits();
                step = CarefulSymbol();
            }
            if (step != Step::Continue) return step;
        }
    }

    // One symbol (with its distance) where the input may end or a limit is near.
    Step CarefulSymbol() {
        int symbol = 0;
        Step step = DecodeSymbol(st_.litLenTable, symbol);
        if (step != Step::Continue) return step;
        if (symbol < 256) {
            if (stream_.produced >= st_.outputLimit) return Step::Limit;
            const auto byte = static_cast<std::uint8_t>(symbol);
            if (WatchItem(byte, 0, 0)) return Step::Error;
            EmitBytes(&byte, 1);
            return Step::Continue;
        }
        if (symbol == static_cast<int>(kEndOfBlock)) return Step::BlockEnd;
        if (symbol > static_cast<int>(kLastLengthSymbol)) return Step::Error;
        const unsigned lengthIndex = static_cast<unsigned>(symbol) - 257;
        if (!in_.Fill(kLengthExtra[lengthIndex])) return Step::NeedInput;
        const unsigned length = kLengthBase[lengthIndex] + in_.Take(kLengthExtra[lengthIndex]);

        int distSymbol = 0;
        step = DecodeSymbol(st_.distTable, distSymbol);
        if (step != Step::Continue) return step;
        if (distSymbol >= static_cast<int>(kDistSymbols)) return Step::Error;
        const unsigned distIndex = static_cast<unsigned>(distSymbol);
        if (!in_.Fill(kDistExtra[distIndex])) return Step::NeedInput;
        const unsigned distance = kDistBase[distIndex] + in_.Take(kDistExtra[distIndex]);
        if (distance > stream_.produced) return Step::Error;
        if (distance <= st_.windowFill && WatchItem(st_.window[st_.windowFill - distance], distance, length)) {
            return Step::Error;
        }

        const std::uint64_t allowed = std::min<std::uint64_t>(length, st_.outputLimit - stream_.produced);
        if (!EmitMatch(distance, allowed)) return Step::Error;
        if (allowed < length) {
            checkpoint_ = in_.ConsumedBits();
            return Step::Limit;
        }
        return Step::Continue;
    }

    // The symbol loop for when a whole symbol with its distance (at most 48 bits) is surely in
    // the input and the limits leave room for what it produces: three literals, or a match no
    // longer than the room (a longer one is left, undecoded, to the careful step, as everything
    // was while a longest match did not fit: near the end of each small ZIP entry, whose limit
    // is its size). kStore: output is kept in the window; otherwise (past the store limit) bytes
    // are only counted and the window is never read, since what it holds stopped at the store
    // limit.
    template <bool kStore, bool kWatch>
    Step FastLoop() {
        const std::uint8_t* next = in_.next;
        const std::uint8_t* const end = in_.end;
        std::uint64_t buffer = in_.buffer;
        unsigned count = in_.count;
        std::uint8_t* const window = st_.window.data();
        std::uint64_t fill = st_.windowFill;
        const std::uint64_t producedAtStart = stream_.produced;
        std::uint64_t produced = producedAtStart;
        std::uint64_t limit = st_.outputLimit;
        if (kStore) limit = std::min(limit, stream_.storeLimit);
        std::uint64_t room = limit > produced ? limit - produced : 0;
        const LitLenTable& litLen = st_.litLenTable;
        const DistTable& dist = st_.distTable;
        Step result = Step::Continue;
        std::uint32_t lastDistance = kWatch ? st_.lastDistance : 0;
        std::uint64_t itemBits = 0;

        while (end - next >= 8 && room >= 3 && (!kStore || fill <= kWindowSize - kFastWindowMargin)) {
            buffer |= LoadLe64(next) << count;
            next += (63 - count) >> 3;
            count |= 56;
            const std::uint64_t itemBuffer = buffer;
            const unsigned itemCount = count;
            if (kWatch) itemBits = static_cast<std::uint64_t>(next - in_.begin) * 8 - count;

            unsigned symbol = 0;
            unsigned entry = litLen.Find(buffer);
            if (entry != 0) {
                symbol = entry & 0xFFFFu;
                entry >>= kEntryLengthShift;
            } else {
                const auto match = litLen.Walk(buffer, count);
                if (match.symbol < 0) {
                    result = Step::Error;
                    break;
                }
                symbol = static_cast<unsigned>(match.symbol);
                entry = match.length;
            }
            buffer >>= entry;
            count -= entry;
            if (symbol < 256) {
                if (kWatch) {
                    if (lastDistance != 0 && window[fill - lastDistance] == symbol && StopAtLoose(itemBits)) {
                        result = Step::Error;
                        break;
                    }
                    lastDistance = 0;
                }
                if (kStore) window[fill++] = static_cast<std::uint8_t>(symbol);
                ++produced;
                --room;
                if constexpr (!kWatch) {
                    // Literals come in runs where data compresses poorly (pictures, noise): two more
                    // of them are taken from the bits already loaded (at least 41 after a code of at
                    // most 15), within the room of a longest match the loop keeps.
                    for (int more = 0; more < 2; ++more) {
                        const std::uint32_t lookahead = litLen.lookup[buffer & ((1u << kLookupBits) - 1)];
                        const unsigned literal = lookahead & 0xFFFFu;
                        if (lookahead == 0 || (lookahead & kSubtable) != 0 || literal >= 256) break;
                        buffer >>= lookahead >> kEntryLengthShift;
                        count -= lookahead >> kEntryLengthShift;
                        if (kStore) window[fill++] = static_cast<std::uint8_t>(literal);
                        ++produced;
                        --room;
                    }
                }
                continue;
            }
            if (symbol == kEndOfBlock) {
                result = Step::BlockEnd;
                break;
            }
            if (symbol > kLastLengthSymbol) {
                result = Step::Error;
                break;
            }
            const unsigned lengthIndex = symbol - 257;
            const unsigned lengthBits = kLengthExtra[lengthIndex];
            const unsigned length = kLengthBase[lengthIndex] + static_cast<unsigned>(buffer & ((1u << lengthBits) - 1));
            if (length > room) {
                buffer = itemBuffer;
                count = itemCount;
                break;
            }
            buffer >>= lengthBits;
            count -= lengthBits;

            unsigned distSymbol = 0;
            entry = dist.Find(buffer);
            if (entry != 0) {
                distSymbol = entry & 0xFFFFu;
                entry >>= kEntryLengthShift;
            } else {
                const auto match = dist.Walk(buffer, count);
                if (match.symbol < 0) {
                    result = Step::Error;
                    break;
                }
                distSymbol = static_cast<unsigned>(match.symbol);
                entry = match.length;
            }
            buffer >>= entry;
            count -= entry;
            if (distSymbol >= kDistSymbols) {
                result = Step::Error;
                break;
            }
            const unsigned distBits = kDistExtra[distSymbol];
            const unsigned distance = kDistBase[distSymbol] + static_cast<unsigned>(buffer & ((1u << distBits) - 1));
            buffer >>= distBits;
            count -= distBits;
            if (distance > produced) {
                result = Step::Error;
                break;
            }
            if (kStore) {
                // While storing, the window holds every produced byte up to 32,768 back.
                if (distance > fill) {
                    result = Step::Error;
                    break;
                }
                if (kWatch) {
                    if (lastDistance != 0 && window[fill - lastDistance] == window[fill - distance] &&
                        StopAtLoose(itemBits)) {
                        result = Step::Error;
                        break;
                    }
                    lastDistance = length < kMaxMatch ? distance : 0;
                }
                CopyMatchFast(window + fill, distance, length);
                fill += length;
            }
            produced += length;
            room -= length;
        }

        // The refill leaves bits of the next input byte above `count`; clear them so the
        // byte-wise refill and the raw stored-block copy start from a clean buffer.
        in_.next = next;
        in_.buffer = buffer & ((std::uint64_t{1} << count) - 1);
        in_.count = count;
        stream_.produced = produced;
        if (kWatch) st_.lastDistance = lastDistance;
        if (kStore) {
            st_.windowFill = fill;
            stream_.stored += produced - producedAtStart;
        }
        return result;
    }

    // The item at the checkpoint begins with `first`: true when it shows the match before it
    // one byte short and the stream stops there. `distance` and `length` are the item's own when
    // it is a match, else 0.
    bool WatchItem(std::uint8_t first, unsigned distance, unsigned length) {
        if (!st_.watchLoose || stream_.truncated) {
            st_.lastDistance = 0;
            return false;
        }
        const std::uint32_t last = st_.lastDistance;
        st_.lastDistance = distance != 0 && length < kMaxMatch ? distance : 0;
        return last != 0 && last <= st_.windowFill && st_.window[st_.windowFill - last] == first && StopAtLoose(checkpoint_);
    }

    // A loose match at `itemBits` of this input: before the watched part it ends the watch (the
    // writer makes them), within it the stream.
    bool StopAtLoose(std::uint64_t itemBits) {
        if (!st_.watchLoose) return false;
        const std::uint64_t at = (st_.carryStart * 8 + itemBits) / 8;
        if (at < st_.watchFrom) {
            st_.watchLoose = false;
            return false;
        }
        stream_.looseMatchAt = at;
        return true;
    }

    static void CopyMatchFast(std::uint8_t* out, unsigned distance, unsigned length) {
        const std::uint8_t* from = out - distance;
        if (distance >= 8) {
            // Each 8-byte step reads bytes written at least 8 positions earlier, so overlapping
            // matches repeat correctly; the last step may write up to 7 bytes past the match.
            for (unsigned done = 0; done < length; done += 8) std::memcpy(out + done, from + done, 8);
            return;
        }
        if (distance == 1) {
            std::memset(out, *from, length);
            return;
        }
        for (unsigned i = 0; i < length; ++i) out[i] = from[i];
    }

    // ---- output ----

    // Produces up to `length` bytes of `data` within the output limit, keeping those below the
    // store limit; returns how many were produced.
    std::uint64_t EmitBytes(const std::uint8_t* data, std::uint64_t length) {
        const std::uint64_t allowed = std::min(length, st_.outputLimit - stream_.produced);
        const std::uint64_t keep = KeepCount(allowed);
        if (keep != 0) {
            if (st_.windowFill + keep > kWindowSize) Slide();
            std::memcpy(st_.window.data() + st_.windowFill, data, static_cast<std::size_t>(keep));
            st_.windowFill += keep;
            stream_.stored += keep;
        }
        stream_.produced += allowed;
        return allowed;
    }

    // A match of `length` produced bytes at `distance`. Only the part below the store limit is
    // copied; once output has been cut nothing is read from the window, which no longer holds
    // the bytes a later distance points at. False only if the window lacks the source bytes.
    bool EmitMatch(unsigned distance, std::uint64_t length) {
        const std::uint64_t keep = KeepCount(length);
        if (keep != 0) {
            if (st_.windowFill + keep > kWindowSize) Slide();
            if (distance > st_.windowFill) return false;
            std::uint8_t* out = st_.window.data() + st_.windowFill;
            const std::uint8_t* from = out - distance;
            if (distance < keep || keep < 16) {
                for (std::uint64_t i = 0; i < keep; ++i) out[i] = from[i];
            } else {
                std::memcpy(out, from, static_cast<std::size_t>(keep));
            }
            st_.windowFill += keep;
            stream_.stored += keep;
        }
        stream_.produced += length;
        return true;
    }

    // How many of the next `length` produced bytes are kept; sets `truncated` when the store
    // limit cuts them.
    std::uint64_t KeepCount(std::uint64_t length) {
        if (stream_.truncated || length == 0) return 0;
        const std::uint64_t room = stream_.storeLimit > stream_.produced ? stream_.storeLimit - stream_.produced : 0;
        if (room >= length) return length;
        stream_.truncated = true;
        return room;
    }

    // Hands the unsent bytes to the sink and keeps the last 32,768 bytes for later distances.
    void Slide() {
        FlushWindow();
        const std::uint64_t keep = std::min(st_.windowFill, kWindowKeep);
        std::memmove(st_.window.data(), st_.window.data() + st_.windowFill - keep, static_cast<std::size_t>(keep));
        st_.windowFill = keep;
        st_.windowMark = keep;
    }

    InflateStream& stream_;
    State& st_;
    BitReader in_;
    std::uint64_t checkpoint_ = 0;
};

}  // namespace

InflateStream::~InflateStream() { Destroy(); }

InflateStream::InflateStream(InflateStream&& other) noexcept { *this = std::move(other); }

InflateStream& InflateStream::operator=(InflateStream&& other) noexcept {
    if (this == &other) return *this;
    status = other.status;
    produced = other.produced;
    stored = other.stored;
    truncated = other.truncated;
    fed = other.fed;
    consumedAtEnd = other.consumedAtEnd;
    damagedBlockStart = other.damagedBlockStart;
    storeLimit = other.storeLimit;
    looseMatchAt = other.looseMatchAt;
    state_ = std::move(other.state_);
    other.status = kInflateDataError;
    other.produced = 0;
    other.stored = 0;
    other.truncated = false;
    other.fed = 0;
    other.consumedAtEnd = 0;
    other.damagedBlockStart = 0;
    other.storeLimit = kInflateNoLimit;
    other.looseMatchAt = kInflateNoLimit;
    return *this;
}

InflateStream InflateStream::Create(std::uint64_t outputLimit, Sink sink) {
    InflateStream stream;
    stream.state_ = std::make_unique_for_overwrite<State>();
    stream.state_->outputLimit = outputLimit;
    stream.state_->sink = std::move(sink);
    stream.status = kInflateNeedInput;
    return stream;
}

void InflateStream::SetSink(Sink sink) {
    if (state_) state_->sink = std::move(sink);
}

InflateStream InflateStream::Copy(Sink sink) const {
    InflateStream copy;
    copy.status = status;
    copy.produced = produced;
    copy.stored = stored;
    copy.truncated = truncated;
    copy.fed = fed;
    copy.consumedAtEnd = consumedAtEnd;
    copy.storeLimit = storeLimit;
    copy.looseMatchAt = looseMatchAt;
    if (state_) {
        copy.state_ = std::make_unique<State>(*state_);
        copy.state_->sink = std::move(sink);
    }
    return copy;
}

void InflateStream::WatchLooseMatches(std::uint64_t from) {
    if (!state_) return;
    state_->watchLoose = true;
    state_->watchFrom = from;
}

void InflateStream::Destroy() {
    state_.reset();
    if (status == kInflateNeedInput) status = kInflateDataError;
}

std::uint8_t InflateStream::Decode(const std::uint8_t* input, std::uint64_t length, std::uint32_t bitOffset,
                                   std::uint64_t& bitsConsumed) {
    Decoder decoder(*this, *state_, input, length, bitOffset);
    const std::uint8_t result = decoder.Run(bitsConsumed);
    decoder.FlushWindow();
    return result;
}

std::uint8_t InflateStream::Finish(std::uint8_t result, std::uint64_t streamBits) {
    status = result;
    consumedAtEnd = streamBits / 8 + (streamBits % 8 != 0 ? 1 : 0);
    std::vector<std::uint8_t>().swap(state_->carry);
    return result;
}

std::uint64_t InflatedBytes() { return inflatedBytes.load(std::memory_order_relaxed); }

std::uint8_t InflateStream::Feed(const void* data, std::uint64_t length) {
    if (status != kInflateNeedInput) return status;
    const std::uint64_t producedBefore = produced;
    struct Count {
        const std::uint64_t& produced;
        std::uint64_t before;
        ~Count() { inflatedBytes.fetch_add(produced - before, std::memory_order_relaxed); }
    } count{produced, producedBefore};
    try {
        return FeedInput(data, length);
    } catch (...) {
        // The sink threw (an appending sink may run out of memory) with `produced`, the window
        // and the bit position already past bytes whose input position was never saved: feeding
        // again would decode that input a second time. The stream ends as damaged instead.
        status = kInflateDataError;
        consumedAtEnd = state_->carryStart;
        std::vector<std::uint8_t>().swap(state_->carry);
        throw;
    }
}

std::uint8_t InflateStream::FeedInput(const void* data, std::uint64_t length) {
    if (data == nullptr) length = 0;
    fed += length;
    State& st = *state_;
    const auto* input = static_cast<const std::uint8_t*>(data);
    std::uint64_t left = length;

    // Carried-over bytes: append the new input a piece at a time until decoding has moved past
    // everything carried before the piece; from there on the caller's buffer is used in place.
    while (!st.carry.empty()) {
        if (left == 0) return kInflateNeedInput;
        const std::uint64_t piece = std::min(left, kCarryPiece);
        const std::uint64_t carriedBefore = st.carry.size();
        st.carry.insert(st.carry.end(), input, input + piece);
        input += piece;
        left -= piece;
        std::uint64_t bits = 0;
        const std::uint8_t result = Decode(st.carry.data(), st.carry.size(), st.bitOffset, bits);
        if (result != kInflateNeedInput) return Finish(result, st.carryStart * 8 + bits);
        const std::uint64_t whole = bits / 8;
        st.bitOffset = static_cast<std::uint32_t>(bits % 8);
        st.carryStart += whole;
        if (whole >= carriedBefore) {
            const std::uint64_t unconsumed = st.carry.size() - whole;
            input -= unconsumed;
            left += unconsumed;
            st.carry.clear();
        } else {
            st.carry.erase(st.carry.begin(), st.carry.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }

    std::uint64_t bits = 0;
    const std::uint8_t result = Decode(input, left, st.bitOffset, bits);
    if (result != kInflateNeedInput) return Finish(result, st.carryStart * 8 + bits);
    const std::uint64_t whole = bits / 8;
    st.bitOffset = static_cast<std::uint32_t>(bits % 8);
    st.carryStart += whole;
    if (whole < left) st.carry.assign(input + whole, input + left);
    return kInflateNeedInput;
}

std::uint8_t InflateBudget::Feed(InflateStream& stream, const void* data, std::uint64_t length) {
    const std::uint64_t budget = std::min(allowance, remaining);
    stream.storeLimit = stream.produced > kInflateNoLimit - budget ? kInflateNoLimit : stream.produced + budget;
    const std::uint64_t storedBefore = stream.stored;
    // What was stored counts against the budget even when the sink throws part-way.
    const auto charge = [&] {
        const std::uint64_t taken = std::min(stream.stored - storedBefore, budget);
        allowance -= taken;
        remaining -= taken;
    };
    std::uint8_t result = 0;
    try {
        result = stream.Feed(data, length);
    } catch (...) {
        charge();
        throw;
    }
    charge();
    return result;
}

}  // namespace velmora::core
