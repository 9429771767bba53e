/*
 * Tests a streaming DEFLATE decoder, InflateStream, and InflateBudget, which caps what it stores.
 * Input comes from a corpus with known outputs and from small streams assembled bit by bit with
 * BitWriter and the block builders. Inflate() feeds a stream whole, byte by byte or in random
 * pieces and copies the final state into an Outcome, as the answer must not depend on where the
 * input is cut. Tests that need the handle itself, for moves, throwing sinks or budgets, drive
 * InflateStream directly.
 */
#include "core/inflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/fixtures.h"

namespace velmora::core {
namespace inflate_test {

using Bytes = std::vector<std::uint8_t>;

// ---- feeding helpers ----

enum class Split { Whole, ByteByByte, Random };

// What a run left behind, copied out so that it can be checked once the stream is gone. A
// looseMatchAt of kInflateNoLimit means that nothing was marked.
struct Outcome {
    Bytes out;
    std::uint8_t status = 0;
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    std::uint64_t stored = 0;
    bool truncated = false;
    std::size_t largestPiece = 0;
    std::uint64_t looseMatchAt = kInflateNoLimit;
};

// Half of the draws give 1 to 16 bytes, four in ten give 1 to 5000 and the rest 1 to 200000, so
// cuts fall inside codes and headers as well as between large pieces. The result is at least 1,
// without which the feeding loop could stand still.
std::uint64_t RandomChunk(std::mt19937& rng) {
    const unsigned kind = rng() % 10;
    if (kind < 5) return 1 + rng() % 16;
    if (kind < 9) return 1 + rng() % 5000;
    return 1 + rng() % 200000;
}

// Feeds until the input is used up or the status leaves kInflateNeedInput. The seed fixes the
// random cuts, so a failing run can be repeated with the same arguments.
Outcome Inflate(const Bytes& input, Split split = Split::Whole, std::uint64_t outputLimit = kInflateNoLimit,
                std::uint64_t storeLimit = kInflateNoLimit, std::uint32_t seed = 1, bool watch = false) {
    Outcome result;
    InflateStream stream = InflateStream::Create(outputLimit, [&result](const std::uint8_t* data, std::size_t size) {
        result.out.insert(result.out.end(), data, data + size);
        result.largestPiece = std::max(result.largestPiece, size);
    });
    // Set before the first Feed, since it has to be in force when the first byte is delivered.
    // Unlike outputLimit it does not end decoding; it bounds only what reaches the sink.
    stream.storeLimit = storeLimit;
    if (watch) stream.WatchLooseMatches(0);
    std::mt19937 rng(seed);
    std::uint64_t pos = 0;
    // The test comes last so that an empty input still gets one Feed, of length 0.
    do {
        std::uint64_t chunk = input.size() - pos;
        if (split == Split::ByteByByte) chunk = std::min<std::uint64_t>(chunk, 1);
        if (split == Split::Random) chunk = std::min(chunk, RandomChunk(rng));
        stream.Feed(input.data() + pos, chunk);
        pos += chunk;
    } while (pos < input.size() && stream.status == kInflateNeedInput);
    result.status = stream.status;
    // While the stream still wants input, everything fed counts as consumed. Once it has ended the
    // two can differ: bytes after the final block were fed but do not belong to the stream.
    result.consumed = stream.status == kInflateNeedInput ? stream.fed : stream.consumedAtEnd;
    result.produced = stream.produced;
    result.stored = stream.stored;
    result.truncated = stream.truncated;
    result.looseMatchAt = stream.looseMatchAt;
    return result;
}

std::string FirstDifference(const Bytes& got, const Bytes& want) {
    // This form of mismatch stops at the end of the shorter range, so an output that is a mere
    // prefix reports its own length: 10 right bytes of 20 give a first difference at 10.
    const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    std::ostringstream text;
    text << "got " << got.size() << " bytes, want " << want.size() << ", first difference at "
         << (mismatch.first - got.begin());
    return text.str();
}

// ---- hand-made streams ----

// Writes bits least significant first, as DEFLATE packs them; Huffman codes go in MSB first.
class BitWriter {
public:
    // Sends bit 0 first: Bits(6, 3) writes 0, 1, 1. A count of 0 writes nothing, which lets
    // callers pass symbols that have no extra bits. The count must not exceed 32, the width of
    // value.
    BitWriter& Bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) PutBit((value >> i) & 1u);
        return *this;
    }
    // Sends the top bit first: Code(6, 3) writes 1, 1, 0. The condition tests i before
    // decrementing it, so the body sees length - 1 down to 0 and the unsigned index causes no
    // trouble at the end.
    BitWriter& Code(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) PutBit((code >> i) & 1u);
        return *this;
    }
    // Adds nothing on a byte boundary, so aligning twice leaves no empty byte behind.
    BitWriter& AlignToByte() {
        while (bit_ != 0) PutBit(0);
        return *this;
    }
    BitWriter& Byte(std::uint8_t value) { return AlignToByte().Bits(value, 8); }
    // The fixed code has four ranges: 'a' (97) becomes 0x30 + 97 = 0x91 in 8 bits, 200 becomes
    // 0x1C8 in 9 bits, end-of-block (256) is seven zero bits and 285 becomes 0xC5 in 8 bits.
    // Symbols 286 and 287 are accepted too: they have codes but no valid meaning, and the
    // malformed rows use them.
    BitWriter& FixedSymbol(unsigned symbol) {
        if (symbol < 144) return Code(0x30 + symbol, 8);
        if (symbol < 256) return Code(0x190 + symbol - 144, 9);
        if (symbol < 280) return Code(symbol - 256, 7);
        return Code(0xC0 + symbol - 280, 8);
    }
    // A length/distance pair in the fixed code.
    BitWriter& FixedMatch(unsigned length, unsigned distance) {
        // Bases and extra-bit counts are paired by index, so a change to one table must be matched
        // in the other.
        static constexpr std::array<unsigned, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                              15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::array<unsigned, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static constexpr std::array<unsigned, 30> kDistBase = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static constexpr std::array<unsigned, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        // Looks down from the top for the largest base that does not exceed the length: 18 stops
        // at index 11 (base 17), giving symbol 268 and one extra bit of value 1. Callers must pass
        // 3 to 258; a smaller length would run the unsigned index below zero.
        unsigned li = 28;
        while (kLenBase[li] > length) --li;
        FixedSymbol(257 + li).Bits(length - kLenBase[li], kLenExtra[li]);
        // The same search for a distance of 1 to 32768. Distance 6 stops at index 4 (base 5) with
        // one extra bit of 1; 32768 stops at index 29 with 8191 in 13 extra bits.
        unsigned di = 29;
        while (kDistBase[di] > distance) --di;
        return Code(di, 5).Bits(distance - kDistBase[di], kDistExtra[di]);
    }
    BitWriter& FixedLiterals(const std::string& text) {
        for (unsigned char c : text) FixedSymbol(c);
        return *this;
    }
    // Returns a copy and leaves the writer as it was, so a test can look at the size so far and go
    // on writing. A partly filled last byte is included, its unused high bits zero.
    Bytes Take() { return bytes_; }

private:
    // A byte is opened only when a bit needs it, so bytes_.back() exists before it is written and
    // a full byte is not followed by an empty one.
    void PutBit(unsigned bit) {
        if (bit_ == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<std::uint8_t>(bit << bit_);
        bit_ = (bit_ + 1) & 7u;
    }
    Bytes bytes_;
    unsigned bit_ = 0;
};

// The header bits are padded to one byte and LEN and NLEN take four more, so a block is
// text.size() + 5 bytes long and ends on a byte boundary; further blocks can be appended as plain
// bytes. The text must stay within 65535 bytes, or the 16-bit LEN would be cut. An nlenXor of
// 0xFFFF gives the valid complement, 0 makes NLEN equal to LEN.
Bytes StoredBlock(const std::string& text, bool final = true, std::uint16_t nlenXor = 0xFFFF) {
    BitWriter w;
    w.Bits(final ? 1 : 0, 1).Bits(0, 2).AlignToByte();
    const auto len = static_cast<std::uint16_t>(text.size());
    w.Bits(len, 16).Bits(static_cast<std::uint16_t>(len ^ nlenXor), 16);
    for (unsigned char c : text) w.Byte(c);
    return w.Take();
}

// The block is marked final and may end inside a byte, so it can only come last when blocks are
// joined: "x" takes 3 + 8 + 7 = 18 bits, which is three bytes with the last partly used.
Bytes FixedBlock(const std::string& literals) {
    BitWriter w;
    w.Bits(1, 1).Bits(1, 2).FixedLiterals(literals).FixedSymbol(256);
    return w.Take();
}

// A dynamic block header: the code-length code from `clLengths` (by symbol), then the items
// (code-length symbol, extra value, extra bit count) in that code.
struct ClItem { unsigned symbol; unsigned extra = 0; unsigned extraBits = 0; };

// Writes a final block of type 2 and returns the writer, so that the caller can append the block's
// symbols. hlit and hdist are the raw header fields: 0 and 0 announce 257 literal/length lengths
// and 1 distance length, so in a valid block the items must describe exactly 258 lengths.
BitWriter DynamicHeader(unsigned hlit, unsigned hdist, const std::array<unsigned, 19>& clLengths,
                        const std::vector<ClItem>& items) {
    static constexpr std::array<unsigned, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    BitWriter w;
    w.Bits(1, 1).Bits(2, 2).Bits(hlit, 5).Bits(hdist, 5).Bits(15, 4);
    // The lengths travel in DEFLATE's own order, while clLengths is indexed by symbol. All 19 are
    // sent, as the count field of 15 above means 15 + 4.
    for (unsigned symbol : kOrder) w.Bits(clLengths[symbol], 3);
    // Canonical codes of the code-length code.
    std::array<unsigned, 8> count{};
    // Unused symbols are left out of the count; including them would shift the first code of every
    // length.
    for (unsigned len : clLengths) if (len != 0) ++count[len];
    std::array<unsigned, 8> next{};
    unsigned code = 0;
    // The first code of each length follows from the shorter ones, and codes of one length are
    // then handed out in symbol order. For kClCode this gives 1 the code 00, 9 the code 01, 16 the
    // code 10 and 18 the code 11.
    for (unsigned len = 1; len < 8; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::array<unsigned, 19> codes{};
    for (unsigned s = 0; s < 19; ++s) if (clLengths[s] != 0) codes[s] = next[clLengths[s]]++;
    for (const ClItem& item : items) w.Code(codes[item.symbol], clLengths[item.symbol]).Bits(item.extra, item.extraBits);
    return w;
}

// Code-length code: symbols 1, 9, 16 and 18 with two bits each.
constexpr std::array<unsigned, 19> kClCode = {0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 2, 0, 2};

// Lists the same item many times, each with its own code and no extra bits. The format's run
// symbols 16 to 18 are something else; callers spell those out with their extra bits.
std::vector<ClItem> Repeat(unsigned symbol, unsigned times) { return std::vector<ClItem>(times, ClItem{symbol}); }

std::vector<ClItem> Concat(std::vector<ClItem> a, const std::vector<ClItem>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- corpus ----

std::wstring CorpusName(const std::string& name) {
#ifdef _WIN32
    std::wstring path = L"deflate\\";
#else
    std::wstring path = L"deflate/";
#endif
    return path + std::wstring(name.begin(), name.end());
}

struct CorpusCase { std::string input; std::string output; std::uint64_t consumed = 0; };

// A record is an input name, an output name and a consumed count separated by whitespace, so names
// cannot contain spaces. Reading stops at the first record that does not parse.
std::vector<CorpusCase> LoadCorpusIndex() {
    const Bytes index = test::ReadFixture(CorpusName("index.txt"));
    std::istringstream lines(std::string(index.begin(), index.end()));
    std::vector<CorpusCase> cases;
    CorpusCase c;
    while (lines >> c.input >> c.output >> c.consumed) cases.push_back(c);
    return cases;
}

class InflateCorpus : public ::testing::Test {
protected:
    // Without this check the loops over cases_ would run zero times, and a test could pass having
    // decoded nothing.
    void SetUp() override {
        cases_ = LoadCorpusIndex();
        if (cases_.empty()) VELMORA_SKIP_OR_FAIL("deflate corpus missing: run tests/fixtures/make_all.sh (needs python3 zlib and gzip)");
    }
    // Keeps each output after the first read, so inputs that name the same output share it within
    // a test. Map nodes do not move, so a returned reference stays valid while later outputs are
    // added.
    const Bytes& Expected(const std::string& name) {
        auto it = outputs_.find(name);
        if (it == outputs_.end()) it = outputs_.emplace(name, test::ReadFixture(CorpusName(name))).first;
        return it->second;
    }
    std::vector<CorpusCase> cases_;
    std::map<std::string, Bytes> outputs_;
};

TEST_F(InflateCorpus, OutputAndConsumedCountEqualZlibWholeAndSplit) {
    std::uint32_t seed = 7;
    for (const CorpusCase& c : cases_) {
        SCOPED_TRACE(c.input);
        const Bytes input = test::ReadFixture(CorpusName(c.input));
        ASSERT_FALSE(input.empty());
        const Bytes& want = Expected(c.output);
        std::vector<Split> splits = {Split::Whole, Split::Random};
        // A Feed for each byte is slow, so larger inputs are run only whole and in random pieces.
        if (input.size() <= 40000) splits.push_back(Split::ByteByByte);
        for (Split split : splits) {
            // Each run gets a new seed, which varies the cuts, but the sequence starts at the same
            // number every time and so can be repeated.
            const Outcome got = Inflate(input, split, kInflateNoLimit, kInflateNoLimit, ++seed);
            EXPECT_EQ(got.status, kInflateDone) << "split " << static_cast<int>(split);
            EXPECT_EQ(got.consumed, c.consumed) << "split " << static_cast<int>(split);
            EXPECT_TRUE(got.out == want) << FirstDifference(got.out, want) << " split " << static_cast<int>(split);
            EXPECT_EQ(got.produced, want.size());
            EXPECT_FALSE(got.truncated);
            // However large the output, a single delivery to the sink holds at most 64 KiB.
            EXPECT_LE(got.largestPiece, 65536u);
        }
    }
}

TEST_F(InflateCorpus, LimitsCutAtTheRightByte) {
    std::mt19937 rng(11);
    for (const CorpusCase& c : cases_) {
        SCOPED_TRACE(c.input);
        const Bytes& want = Expected(c.output);
        if (want.empty()) continue;
        const Bytes input = test::ReadFixture(CorpusName(c.input));
        // The cut lies between 0 and size - 1, so at least one byte is withheld and truncated must
        // be true below. An empty output was skipped above because the modulo would divide by
        // zero.
        const std::uint64_t cut = rng() % want.size();
        const Bytes prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(cut));

        // Store limit: measured in full, kept only up to the limit.
        const Outcome measured = Inflate(input, Split::Random, kInflateNoLimit, cut, rng());
        EXPECT_EQ(measured.status, kInflateDone);
        EXPECT_EQ(measured.consumed, c.consumed);
        EXPECT_EQ(measured.produced, want.size());
        EXPECT_EQ(measured.stored, cut);
        EXPECT_TRUE(measured.truncated);
        EXPECT_TRUE(measured.out == prefix) << FirstDifference(measured.out, prefix);

        // Output limit: decoding stops there.
        const Outcome limited = Inflate(input, Split::Random, cut, kInflateNoLimit, rng());
        EXPECT_EQ(limited.status, kInflateOutputLimit);
        EXPECT_EQ(limited.produced, cut);
        EXPECT_TRUE(limited.out == prefix) << FirstDifference(limited.out, prefix);
    }
}

// Near a limit the items that still fit are decoded on the fast path, and the first that does not
// fit (a long match across the limit) by the careful one: every cut within a longest match of the
// end, and the size + 1 that a ZIP entry's check sets, keeps exactly the prefix.
TEST_F(InflateCorpus, LimitsWithinALongestMatchOfTheEnd) {
    // Each of the 302 cuts decodes the stream twice: a few streams of moderate size show every
    // way an end is reached (a literal, a match, a block's end) without decoding megabytes 600 times.
    int streams = 0;
    for (const CorpusCase& c : cases_) {
        const Bytes& want = Expected(c.output);
        // The lower bound also keeps want.size() - 300 in the loop below from wrapping under zero.
        if (want.size() < 1024 || want.size() > (64u << 10) || streams == 8) continue;
        ++streams;
        SCOPED_TRACE(c.input);
        const Bytes input = test::ReadFixture(CorpusName(c.input));
        for (std::uint64_t cut = want.size() - 300; cut <= want.size() + 1; ++cut) {
            SCOPED_TRACE(cut);
            // At size and size + 1 nothing is cut, so kept is the whole output and the status must
            // be kInflateDone: reaching a limit exactly with the last byte is no reason to report
            // it.
            const std::uint64_t kept = std::min<std::uint64_t>(cut, want.size());
            const Bytes prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(kept));
            const Outcome limited = Inflate(input, Split::Whole, cut, kInflateNoLimit, 1);
            EXPECT_EQ(limited.status, cut < want.size() ? kInflateOutputLimit : kInflateDone);
            EXPECT_EQ(limited.produced, kept);
            ASSERT_TRUE(limited.out == prefix) << FirstDifference(limited.out, prefix);
            const Outcome stored = Inflate(input, Split::Whole, kInflateNoLimit, cut, 1);
            EXPECT_EQ(stored.status, kInflateDone);
            EXPECT_EQ(stored.produced, want.size());
            EXPECT_EQ(stored.stored, kept);
            ASSERT_TRUE(stored.out == prefix) << FirstDifference(stored.out, prefix);
        }
    }
    // Fails when the corpus holds too few streams of this size, so the test cannot pass on little
    // or no data.
    EXPECT_EQ(streams, 8);
}

// zlib and gzip stop a match only at a differing byte, at 258 bytes or at a block's end, so no
// item of theirs begins with the byte that would have lengthened the match before it: no stream of
// the corpus is marked. Foreign bytes decoded with a stream's codes are marked, never before they
// begin, and in text coded with matches they are noticed (marked, or failing) within 1 KiB.
TEST_F(InflateCorpus, LooseMatchesMarkForeignDataOnly) {
    std::mt19937 rng(13);
    int noticed = 0;
    int texts = 0;
    for (const CorpusCase& c : cases_) {
        SCOPED_TRACE(c.input);
        const Bytes input = test::ReadFixture(CorpusName(c.input));
        const Outcome watched = Inflate(input, Split::Random, kInflateNoLimit, kInflateNoLimit, rng(), true);
        EXPECT_EQ(watched.status, kInflateDone);
        EXPECT_TRUE(watched.out == Expected(c.output));
        EXPECT_EQ(watched.looseMatchAt, kInflateNoLimit);
        // Short streams are left out of the damage part, so at least 2048 genuine bytes come
        // before the random ones.
        if (c.consumed < 4096) continue;

        const std::uint64_t cut = c.consumed / 2;
        // The first half of the stream is kept as it is, and 64 KiB of random bytes follow it. Any
        // mark must therefore lie near the cut or after it.
        Bytes damaged(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
        for (int i = 0; i < 65536; ++i) damaged.push_back(static_cast<std::uint8_t>(rng()));
        const Outcome foreign = Inflate(damaged, Split::Random, kInflateNoLimit, kInflateNoLimit, rng(), true);
        // An item cut by the boundary begins a few bytes before it.
        if (foreign.looseMatchAt != kInflateNoLimit) {
            EXPECT_GE(foreign.looseMatchAt + 8, cut);
        }

        // Only inputs whose names show text coded with matches count towards the ratio at the end.
        // The others have already served to check that no mark comes too early.
        const bool text = c.input.find("text") != std::string::npos || c.input.find("mixed") != std::string::npos;
        const bool matched = (c.input.find("_default") != std::string::npos || c.input.find("_filtered") != std::string::npos) &&
                             c.input.find("_l0_") == std::string::npos;  // level 0 stores
        if (!text || !matched) continue;
        ++texts;
        // A mark is preferred to a failure as the place of notice. A run with neither gets
        // kInflateNoLimit and so counts as unnoticed.
        const std::uint64_t noticedAt = foreign.looseMatchAt != kInflateNoLimit ? foreign.looseMatchAt
                                        : foreign.status == kInflateDataError ? foreign.consumed
                                                                               : kInflateNoLimit;
        if (noticedAt < cut + 1024) ++noticed;
    }
    ASSERT_GT(texts, 0);
    // Nine in ten without fractions: of 20 texts at least 18 must be noticed.
    EXPECT_GE(noticed * 10, texts * 9) << noticed << " of " << texts;
}

// A fixed block "xyzabcabc" (the second "abc" a match at distance 3), then an item that begins
// with 'a', which would have lengthened the match, or with another byte; once more where an
// optimising writer shows its habit early, before the watched part.
TEST(Inflate, LooseMatchStopsTheWatchedPartOnly) {
    struct Row {
        const char* what;
        std::uint32_t copyDistance;  // 0: the literal below
        char literal;
        std::uint64_t watchFrom;
        bool stops;
    };
    // The output so far is xyzabcabc, so the byte that would lengthen the match is 'a'. A copy at
    // distance 6 starts at index 3, an 'a', and one at distance 9 starts at index 0, an 'x'. In
    // the last row watching begins at 64, past the end of this short stream.
    const Row rows[] = {{"literal lengthening the match", 0, 'a', 0, true},
                        {"copy starting with the lengthening byte", 6, 0, 0, true},
                        {"literal that differs", 0, 'q', 0, false},
                        {"copy starting with another byte", 9, 0, 0, false},
                        {"loose match before the watched part", 0, 'a', 64, false}};
    for (const Row& row : rows) {
        BitWriter w;
        w.Bits(1, 1).Bits(1, 2).FixedLiterals("xyzabc").FixedMatch(3, 3);
        // The header takes 3 bits, the six literals 48 and the match 12: 63 bits in 8 bytes. The
        // next item therefore starts with the last bit of byte 7, and the checks below accept 7 or
        // 8 as its place.
        const std::size_t itemStart = w.Take().size() - 1;  // the next item begins in the last byte or just past it
        if (row.copyDistance != 0) {
            w.FixedMatch(4, row.copyDistance);
        } else {
            w.FixedLiterals(std::string(1, row.literal));
        }
        const Bytes stream = w.FixedLiterals("qrs").FixedSymbol(256).Take();
        for (Split split : {Split::Whole, Split::ByteByByte}) {
            InflateStream s = InflateStream::Create(kInflateNoLimit, {});
            s.WatchLooseMatches(row.watchFrom);
            for (std::uint64_t at = 0; at < stream.size() && s.status == kInflateNeedInput;) {
                const std::uint64_t n = split == Split::Whole ? stream.size() : 1;
                s.Feed(stream.data() + at, n);
                at += n;
            }
            EXPECT_EQ(s.status, row.stops ? kInflateDataError : kInflateDone) << row.what;
            if (row.stops) {
                EXPECT_GE(s.looseMatchAt, itemStart) << row.what;
                EXPECT_LE(s.looseMatchAt, itemStart + 1) << row.what;
                // Nine bytes are the six literals and the match of three; the item that was marked
                // adds nothing to the output.
                EXPECT_EQ(s.produced, 9u) << row.what;
            } else {
                EXPECT_EQ(s.looseMatchAt, kInflateNoLimit) << row.what;
            }
        }
    }
}

// ---- malformed streams ----

TEST(Inflate, MalformedStreamsEndWithDataError) {
    const std::array<unsigned, 19> allOnes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // 256 literals of 9 bits, end-of-block of 1 bit, one distance code of 1 bit: a complete code.
    const std::vector<ClItem> validLengths = Concat(Repeat(9, 256), Repeat(1, 2));
    // Symbols 1, 2, 9 and 18 have two bits each, so that end-of-block can be given a length of 2.
    // The 256 literals of 9 bits fill half of the code space and end-of-block a quarter, which
    // leaves a quarter that no code covers.
    const std::array<unsigned, 19> incompleteCl = {0, 2, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    struct Row { const char* what; Bytes stream; };
    // Zero bits after the fault keep the decoder supplied in many rows, so kInflateNeedInput
    // cannot take the place of the error. In the row that repeats past the total, 250 lengths are
    // followed by symbol 18 with extra value 0, a run of 11, which makes 261 where 258 were
    // announced.
    const Row rows[] = {
        {"stored NLEN not the complement of LEN", StoredBlock("hello", true, 0x0000)},
        {"block type 3", BitWriter().Bits(1, 1).Bits(3, 2).Bits(0, 13).Take()},
        {"HLIT of 30", BitWriter().Bits(1, 1).Bits(2, 2).Bits(30, 5).Bits(0, 5).Bits(0, 4).Bits(0, 16).Take()},
        {"HDIST of 30", BitWriter().Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(30, 5).Bits(0, 4).Bits(0, 16).Take()},
        {"literal/length symbol 286", BitWriter().Bits(1, 1).Bits(1, 2).FixedSymbol(286).Bits(0, 16).Take()},
        {"literal/length symbol 287", BitWriter().Bits(1, 1).Bits(1, 2).FixedSymbol(287).Bits(0, 16).Take()},
        {"distance symbol 30",
         BitWriter().Bits(1, 1).Bits(1, 2).FixedLiterals("ab").FixedSymbol(257).Code(30, 5).Bits(0, 16).Take()},
        {"distance before the first byte",
         BitWriter().Bits(1, 1).Bits(1, 2).FixedLiterals("a").FixedMatch(3, 2).FixedSymbol(256).Take()},
        {"distance in the first symbol", BitWriter().Bits(1, 1).Bits(1, 2).FixedMatch(3, 1).FixedSymbol(256).Take()},
        {"over-subscribed code-length code", DynamicHeader(0, 0, allOnes, {}).Bits(0, 32).Take()},
        {"repeat 16 with no previous length", DynamicHeader(0, 0, kClCode, {{16, 3, 2}}).Bits(0, 32).Take()},
        {"repeat past the total", DynamicHeader(0, 0, kClCode, Concat(Repeat(9, 250), {{18, 0, 7}})).Bits(0, 32).Take()},
        {"over-subscribed literal/length code",
         DynamicHeader(0, 0, kClCode, Concat(Repeat(1, 256), Repeat(1, 2))).Bits(0, 32).Take()},
        {"bit pattern matching no code",  // literals 9 bits, end-of-block 2 bits: codes 11... are free
         DynamicHeader(0, 0, incompleteCl, Concat(Repeat(9, 256), {{2}, {1}})).Code(0x7FFF, 15).Take()},
        {"error after valid output", [&] {
             // This row must stay last: the check after the loop takes the final row and expects
             // "abc" as its output. The stored block ends on a byte boundary, so the bad header
             // can be appended as bytes.
             Bytes s = StoredBlock("abc", false);
             const Bytes bad = BitWriter().Bits(1, 1).Bits(3, 2).Take();
             s.insert(s.end(), bad.begin(), bad.end());
             return s;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (Split split : {Split::Whole, Split::ByteByByte}) {
            EXPECT_EQ(Inflate(row.stream, split).status, kInflateDataError) << "split " << static_cast<int>(split);
        }
    }
    // The same dynamic code with valid lengths decodes (so the rows above fail for their reason).
    const Bytes valid = DynamicHeader(0, 0, kClCode, validLengths).Code(0, 1).Take();
    // End-of-block is the only 1-bit code among the literal/length codes, so its code is 0, and
    // the single zero bit after the header closes the block.
    EXPECT_EQ(Inflate(valid).status, kInflateDone);
    // Bytes produced before the error reached the sink.
    EXPECT_EQ(Inflate(rows[std::size(rows) - 1].stream).out, (Bytes{'a', 'b', 'c'}));
}

TEST(Inflate, DamageIsPlacedAtTheStartOfItsBlock) {
    // Two stored blocks of 8 bytes each, then damage: inside a third block, or as its header.
    const auto after = [](const Bytes& tail) {
        Bytes s = StoredBlock("abc", false);
        const Bytes second = StoredBlock("def", false);
        s.insert(s.end(), second.begin(), second.end());
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    struct Row {
        const char* what;
        Bytes stream;
        std::uint64_t blockStart;
    };
    // Each stored block is 5 header bytes and 3 of text, so the third block starts at 16. Damage
    // behind a readable header is placed at that block's start. A header of type 3 opens no block,
    // so the start expected is that of the block before it, 8.
    const Row rows[] = {
        {"symbol 286 in a fixed block", after(BitWriter().Bits(1, 1).Bits(1, 2).FixedLiterals("xyz").FixedSymbol(286).Bits(0, 16).Take()), 16},
        {"block type 3", after(BitWriter().Bits(1, 1).Bits(3, 2).Bits(0, 13).Take()), 8},
    };
    for (const Row& row : rows) {
        for (Split split : {Split::Whole, Split::ByteByByte}) {
            InflateStream stream = InflateStream::Create(kInflateNoLimit, {});
            std::uint64_t at = 0;
            while (at < row.stream.size() && stream.status == kInflateNeedInput) {
                const std::uint64_t n = split == Split::Whole ? row.stream.size() : 1;
                stream.Feed(row.stream.data() + at, n);
                at += n;
            }
            EXPECT_EQ(stream.status, kInflateDataError) << row.what;
            EXPECT_EQ(stream.damagedBlockStart, row.blockStart) << row.what << ", split " << static_cast<int>(split);
        }
    }
}

TEST(Inflate, DynamicCodesNeedAnEndOfBlockCode) {
    // Code-length code of symbols 0, 1, 9 and 16, two bits each; 256 literals of 9 bits.
    const std::array<unsigned, 19> clCode = {2, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0};
    // The two streams differ only in their last two lengths. Here both are 0, which leaves symbol
    // 256 without a code, so the block could never be closed; below both are 1, which makes
    // end-of-block a single zero bit.
    const Bytes missing = DynamicHeader(0, 0, clCode, Concat(Repeat(9, 256), Repeat(0, 2))).Bits(0, 32).Take();
    EXPECT_EQ(Inflate(missing).status, kInflateDataError);
    const Bytes present = DynamicHeader(0, 0, clCode, Concat(Repeat(9, 256), Repeat(1, 2))).Code(0, 1).Take();
    EXPECT_EQ(Inflate(present).status, kInflateDone);
}

// ---- good streams and limits ----

TEST(Inflate, EmptyFinalStoredBlockFinishesWithNoOutput) {
    const Bytes stream = StoredBlock("");
    for (Split split : {Split::Whole, Split::ByteByByte}) {
        const Outcome got = Inflate(stream, split);
        EXPECT_EQ(got.status, kInflateDone);
        EXPECT_TRUE(got.out.empty());
        // Three header bits padded to one byte, then two bytes of LEN and two of NLEN.
        EXPECT_EQ(got.consumed, 5u);
    }
}

TEST(Inflate, ConsumedCountStopsAtTheEndOfTheFinalBlock) {
    Bytes stream = FixedBlock("hello hello hello");
    const std::uint64_t length = stream.size();
    // With the whole split these bytes arrive in the same Feed as the final block, so the count
    // has to come from where that block ended and not from what was fed.
    stream.insert(stream.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF});
    for (Split split : {Split::Whole, Split::ByteByByte, Split::Random}) {
        const Outcome got = Inflate(stream, split);
        EXPECT_EQ(got.status, kInflateDone);
        EXPECT_EQ(got.consumed, length);
        EXPECT_EQ(std::string(got.out.begin(), got.out.end()), "hello hello hello");
    }
}

TEST(Inflate, StreamThatEndsEarlyWantsMoreInput) {
    const Bytes stream = FixedBlock("abcdefghijklmnopqrstuvwxyz");
    // The stream is 3 + 26 * 8 + 7 = 218 bits in 28 bytes. The 25 bytes kept hold 24 whole
    // letters, so the input runs out inside the text, well before end-of-block.
    const Bytes cut(stream.begin(), stream.end() - 3);
    const Outcome got = Inflate(cut, Split::Random);
    EXPECT_EQ(got.status, kInflateNeedInput);
    EXPECT_EQ(got.consumed, cut.size());
    EXPECT_LT(got.out.size(), 26u);
}

// Three 20-byte streams: stored, literals, and a literal followed by an overlapping match.
std::vector<std::pair<const char*, Bytes>> TwentyByteStreams() {
    // Equal sizes let one table of limits serve all three. In the last stream 16 of the 18 copied
    // bytes are read from the copy's own output, so a limit can fall in the middle of an
    // overlapping copy.
    return {
        {"stored", StoredBlock("abcdefghijklmnopqrst")},
        {"literals", FixedBlock("abcdefghijklmnopqrst")},
        {"match", BitWriter().Bits(1, 1).Bits(1, 2).FixedLiterals("ab").FixedMatch(18, 2).FixedSymbol(256).Take()},
    };
}

TEST(Inflate, OutputLimitStopsDecoding) {
    struct Row { std::uint64_t limit; std::uint8_t status; std::uint64_t size; };
    // A limit of exactly 20 must end in kInflateDone, since no byte beyond it is wanted; 19 is the
    // largest limit that cuts.
    const Row rows[] = {{0, kInflateOutputLimit, 0}, {10, kInflateOutputLimit, 10}, {19, kInflateOutputLimit, 19},
                        {20, kInflateDone, 20}, {21, kInflateDone, 20}};
    for (const auto& [name, stream] : TwentyByteStreams()) {
        const Outcome full = Inflate(stream);
        ASSERT_EQ(full.out.size(), 20u) << name;
        for (const Row& row : rows) {
            for (Split split : {Split::Whole, Split::ByteByByte}) {
                const Outcome got = Inflate(stream, split, row.limit);
                EXPECT_EQ(got.status, row.status) << name << " limit " << row.limit;
                EXPECT_EQ(got.produced, row.size) << name << " limit " << row.limit;
                EXPECT_EQ(got.out, Bytes(full.out.begin(), full.out.begin() + static_cast<std::ptrdiff_t>(row.size)))
                    << name << " limit " << row.limit;
            }
        }
    }
}

// In contrast to the output limit, the stream is decoded to its end: status, produced and consumed
// are those of an unlimited run, and only stored and the delivered bytes shrink.
TEST(Inflate, StoreLimitKeepsPrefixAndMeasuresAll) {
    for (const auto& [name, stream] : TwentyByteStreams()) {
        const Outcome full = Inflate(stream);
        for (std::uint64_t limit : {0ull, 1ull, 10ull, 19ull}) {
            for (Split split : {Split::Whole, Split::ByteByByte}) {
                const Outcome got = Inflate(stream, split, kInflateNoLimit, limit);
                EXPECT_EQ(got.status, kInflateDone) << name << " limit " << limit;
                EXPECT_EQ(got.produced, 20u) << name;
                EXPECT_EQ(got.stored, limit) << name;
                EXPECT_TRUE(got.truncated) << name;
                EXPECT_EQ(got.consumed, stream.size()) << name;
                EXPECT_EQ(got.out, Bytes(full.out.begin(), full.out.begin() + static_cast<std::ptrdiff_t>(limit))) << name;
            }
        }
        // Filling the limit exactly is no truncation; the flag means that at least one byte was
        // dropped.
        const Outcome exact = Inflate(stream, Split::Whole, kInflateNoLimit, 20);
        EXPECT_FALSE(exact.truncated) << name;
        EXPECT_EQ(exact.out, full.out) << name;
    }
}

TEST(Inflate, MatchesReachingIntoUnstoredOutputAreCountedNotRead) {
    // 30 bytes, then 130 matches at distance 30 and 150 at distances near the 32,768 limit, so
    // that once the store limit has cut the output, later matches point at bytes never kept.
    BitWriter w;
    w.Bits(1, 1).Bits(1, 2).FixedLiterals("abcdefghij").FixedMatch(20, 10);
    for (int i = 0; i < 130; ++i) w.FixedMatch(258, 30);
    // By now 30 + 130 * 258 = 33570 bytes have been produced, more than the farthest distance, so
    // all of these copies are valid. The remainder of i varies the distance from 32762 to 32768.
    for (int i = 0; i < 150; ++i) w.FixedMatch(258, 32768 - static_cast<unsigned>(i % 7));
    w.FixedSymbol(256);
    const Bytes stream = w.Take();
    const Outcome full = Inflate(stream);
    ASSERT_EQ(full.status, kInflateDone);
    ASSERT_EQ(full.out.size(), 30u + 280u * 258u);
    // Every limit is below the total of 72270 bytes, so each one cuts. Among them are cuts inside
    // the first 30 bytes, at the 32768-byte window and at 65536.
    for (std::uint64_t limit : {0ull, 15ull, 29ull, 100ull, 32768ull, 40000ull, 65536ull, 70000ull}) {
        for (Split split : {Split::Whole, Split::Random}) {
            const Outcome got = Inflate(stream, split, kInflateNoLimit, limit);
            EXPECT_EQ(got.status, kInflateDone) << limit;
            EXPECT_EQ(got.produced, full.out.size()) << limit;
            EXPECT_EQ(got.out, Bytes(full.out.begin(), full.out.begin() + static_cast<std::ptrdiff_t>(limit))) << limit;
        }
    }
    // A distance beyond everything produced stays an error whether or not output is kept.
    BitWriter far;
    // Only 10 + 20 + 258 = 288 bytes come before the copy at distance 32768. The second check
    // below stores 15 bytes, so the distance has to be judged by what was produced, not by what
    // was kept.
    far.Bits(1, 1).Bits(1, 2).FixedLiterals("abcdefghij").FixedMatch(20, 10).FixedMatch(258, 30).FixedMatch(258, 32768);
    far.FixedSymbol(256);
    const Bytes tooFar = far.Take();
    EXPECT_EQ(Inflate(tooFar).status, kInflateDataError);
    EXPECT_EQ(Inflate(tooFar, Split::Whole, kInflateNoLimit, 15).status, kInflateDataError);
}

TEST(Inflate, FeedingAfterTheEndChangesNothing) {
    // With the output limit of 8 the three streams end in three ways: "done" finishes, an NLEN
    // equal to LEN is a data error, and the sixteen letters hit the limit.
    for (const Bytes& stream : {FixedBlock("done"), StoredBlock("abc", true, 0), FixedBlock("abcdefghijklmnop")}) {
        std::size_t calls = 0;
        InflateStream s = InflateStream::Create(8, [&calls](const std::uint8_t*, std::size_t) { ++calls; });
        const std::uint8_t status = s.Feed(stream.data(), stream.size());
        ASSERT_NE(status, kInflateNeedInput);
        // The number of sink calls is part of the snapshot, so a late delivery would show even if
        // the stream's own counters stood still.
        const auto before = std::make_tuple(s.produced, s.stored, s.fed, s.consumedAtEnd, calls);
        const Bytes more = FixedBlock("more");
        EXPECT_EQ(s.Feed(more.data(), more.size()), status);
        EXPECT_EQ(s.status, status);
        EXPECT_EQ(std::make_tuple(s.produced, s.stored, s.fed, s.consumedAtEnd, calls), before);
    }
}

TEST(Inflate, NullPointerCountsAsNoInput) {
    InflateStream s = InflateStream::Create(kInflateNoLimit, nullptr);
    // With a null pointer the length is ignored: fed stays 0, and the stream remains usable, as
    // the next Feed shows.
    EXPECT_EQ(s.Feed(nullptr, 100), kInflateNeedInput);
    EXPECT_EQ(s.fed, 0u);
    const Bytes stream = FixedBlock("x");
    EXPECT_EQ(s.Feed(stream.data(), stream.size()), kInflateDone);  // also: no sink is fine
    EXPECT_EQ(s.produced, 1u);
    EXPECT_EQ(s.stored, 1u);
}

TEST(Inflate, HandleMovesAndSinkReplacement) {
    const Bytes first = StoredBlock("first-", false);
    const Bytes second = FixedBlock("second");
    std::string a;
    std::string b;
    InflateStream s = InflateStream::Create(kInflateNoLimit, [&a](const std::uint8_t* d, std::size_t n) { a.append(d, d + n); });
    // Output has reached the sink by the time Feed returns, so "first-" goes to a and none of it
    // turns up in b after the sink is replaced.
    s.Feed(first.data(), first.size());
    // The decoder's state goes with the move: the new handle continues after the first block, and
    // its consumed count at the end covers both Feeds.
    InflateStream moved = std::move(s);
    EXPECT_EQ(s.Feed(second.data(), second.size()), kInflateDataError);  // the moved-from handle is empty
    moved.SetSink([&b](const std::uint8_t* d, std::size_t n) { b.append(d, d + n); });
    EXPECT_EQ(moved.Feed(second.data(), second.size()), kInflateDone);
    EXPECT_EQ(a, "first-");
    EXPECT_EQ(b, "second");
    EXPECT_EQ(moved.consumedAtEnd, first.size() + second.size());

    // A fresh stream moved over a finished one starts over, as for the next gzip member.
    moved = InflateStream::Create(kInflateNoLimit, nullptr);
    EXPECT_EQ(moved.status, kInflateNeedInput);
    EXPECT_EQ(moved.Feed(second.data(), second.size()), kInflateDone);
    moved.Destroy();
    EXPECT_EQ(moved.Feed(second.data(), second.size()), kInflateDone);  // a finished status stays

    // The counterpart of the case above: this stream still wanted input when it was destroyed, so
    // there is no result to keep and Feed must answer with an error.
    InflateStream open = InflateStream::Create(kInflateNoLimit, nullptr);
    open.Destroy();
    EXPECT_EQ(open.Feed(second.data(), second.size()), kInflateDataError);
}

// A sink that throws (an appending sink out of memory) leaves the decoder past bytes whose input
// position was never saved: the stream must end, not decode the same input again.
TEST(Inflate, SinkThatThrowsEndsTheStream) {
    std::mt19937 rng(7);
    // Random letters make a skipped or repeated stretch visible, which a uniform text would hide.
    // The blocks of 40000 bytes stay within what a stored LEN can hold, and only the last is
    // marked final.
    std::string text(400000, '\0');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    Bytes stored;
    for (std::size_t at = 0; at < text.size(); at += 40000) {
        const Bytes block = StoredBlock(text.substr(at, 40000), at + 40000 >= text.size());
        stored.insert(stored.end(), block.begin(), block.end());
    }
    BitWriter matches;
    matches.Bits(1, 1).Bits(1, 2).FixedLiterals("abc");
    // These copies expand about 2.5 KB of input to 399903 bytes, so the whole stream, and with it
    // the throw, falls into a single Feed of 4096. The stored case instead throws after several
    // Feeds.
    for (int i = 0; i < 1550; ++i) matches.FixedMatch(258, 3);
    matches.FixedSymbol(256);
    std::string repeated;
    while (repeated.size() < 3 + 1550 * 258) repeated += "abc";
    repeated.resize(3 + 1550 * 258);

    const std::pair<Bytes, std::string> cases[] = {{stored, text}, {matches.Take(), repeated}};
    for (const auto& [input, expected] : cases) {
        Bytes out;
        int calls = 0;
        InflateStream stream = InflateStream::Create(kInflateNoLimit, [&](const std::uint8_t* data, std::size_t n) {
            // Throws before the append, so the second piece is missing from out. In the random
            // text, any piece delivered later would then land in the wrong place and fail the
            // prefix comparison below.
            if (++calls == 2) throw std::bad_alloc();
            out.insert(out.end(), data, data + n);
        });
        bool threw = false;
        for (std::size_t pos = 0; pos < input.size() && stream.status == kInflateNeedInput; pos += 4096) {
            try {
                stream.Feed(input.data() + pos, std::min<std::size_t>(4096, input.size() - pos));
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(stream.status, kInflateDataError) << "produced " << stream.produced << " of " << expected.size();
        EXPECT_EQ(stream.Feed(input.data(), input.size()), kInflateDataError);
        ASSERT_LE(out.size(), expected.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin())) << "delivered bytes are not the stream's";
    }
}

TEST(InflateBudget, ThrowingSinkStillChargesWhatWasStored) {
    Bytes stream;
    // Five blocks of 60000 bytes make 300000, less than the 1048576 that remaining starts with, so
    // the budget itself cuts nothing and the exception is the only disturbance.
    for (int i = 0; i < 5; ++i) {
        const Bytes block = StoredBlock(std::string(60000, static_cast<char>('k' + i)), i == 4);
        stream.insert(stream.end(), block.begin(), block.end());
    }
    InflateBudget budget;
    budget.allowance = kInflateNoLimit;
    budget.remaining = 1u << 20;
    int calls = 0;
    InflateStream s = InflateStream::Create(kInflateNoLimit, [&calls](const std::uint8_t*, std::size_t) {
        if (++calls == 2) throw std::bad_alloc();
    });
    EXPECT_THROW(budget.Feed(s, stream.data(), stream.size()), std::bad_alloc);
    // The charge has to be made on the way out of the exception too. Otherwise bytes already
    // counted in s.stored would stay in the budget and could be spent a second time.
    EXPECT_EQ(budget.remaining, (1u << 20) - s.stored);
    EXPECT_EQ(budget.Feed(s, stream.data(), stream.size()), kInflateDataError);
}

// ---- budget ----

TEST(InflateBudget, StoresAtMostTheSmallerAllowanceAndChargesBoth) {
    const Bytes stream = StoredBlock(std::string(100, 'z'));
    struct Row { std::uint64_t allowance; std::uint64_t remaining; std::uint64_t stored; };
    // The smaller value decides, but both are charged the same: 1000 and 40 store 40 bytes and end
    // as 960 and 0. In the last row kInflateNoLimit is reduced like any other number, so both
    // values drop by 100.
    const Row rows[] = {{1000, 40, 40}, {30, 1000, 30}, {100, 100, 100}, {0, 50, 0},
                        {kInflateNoLimit, kInflateNoLimit, 100}};
    for (const Row& row : rows) {
        InflateBudget budget;
        budget.allowance = row.allowance;
        budget.remaining = row.remaining;
        std::uint64_t sunk = 0;
        InflateStream s = InflateStream::Create(kInflateNoLimit, [&sunk](const std::uint8_t*, std::size_t n) { sunk += n; });
        EXPECT_EQ(budget.Feed(s, stream.data(), stream.size()), kInflateDone);
        EXPECT_EQ(s.stored, row.stored);
        EXPECT_EQ(sunk, row.stored);
        EXPECT_EQ(s.produced, 100u);
        EXPECT_EQ(s.truncated, row.stored < 100);
        EXPECT_EQ(budget.allowance, row.allowance - row.stored);
        EXPECT_EQ(budget.remaining, row.remaining - row.stored);
    }
}

TEST(InflateBudget, RaisedAllowanceNeverResumesCutOutput) {
    const Bytes stream = StoredBlock(std::string(100, 'q'));
    InflateStream s = InflateStream::Create(kInflateNoLimit, nullptr);
    InflateBudget budget;
    budget.allowance = 10;
    budget.remaining = 1000;
    // These 50 bytes are 5 of header and 45 of text: 10 are stored, 35 are dropped, and the
    // allowance falls to 0.
    EXPECT_EQ(budget.Feed(s, stream.data(), 50), kInflateNeedInput);
    EXPECT_EQ(s.stored, 10u);
    EXPECT_TRUE(s.truncated);
    // The new room must stay unused: storing again after the 35 dropped bytes would leave a gap,
    // and the stored output has to remain a prefix. The 500 are therefore not charged, and
    // remaining has lost only the first 10.
    budget.allowance = 500;
    EXPECT_EQ(budget.Feed(s, stream.data() + 50, stream.size() - 50), kInflateDone);
    EXPECT_EQ(s.stored, 10u);
    EXPECT_EQ(s.produced, 100u);
    EXPECT_EQ(budget.allowance, 500u);
    EXPECT_EQ(budget.remaining, 990u);
}

TEST(InflateBudget, SecondFeedStoresOnlyWhatIsLeft) {
    const Bytes stream = StoredBlock(std::string(100, 'r'));
    InflateStream s = InflateStream::Create(kInflateNoLimit, nullptr);
    InflateBudget budget;
    budget.allowance = 1000;
    budget.remaining = 70;
    EXPECT_EQ(budget.Feed(s, stream.data(), 45), kInflateNeedInput);  // 40 data bytes
    EXPECT_EQ(s.stored, 40u);
    EXPECT_EQ(budget.remaining, 30u);
    // 60 data bytes are still to come but only 30 may be stored. s.stored runs on across Feeds, so
    // each Feed has to charge its own growth and not the total: 40 and then 30 bring the allowance
    // to 1000 - 70 = 930.
    EXPECT_EQ(budget.Feed(s, stream.data() + 45, stream.size() - 45), kInflateDone);
    EXPECT_EQ(s.stored, 70u);
    EXPECT_EQ(budget.remaining, 0u);
    EXPECT_EQ(budget.allowance, 930u);
}

}  // namespace
}  // namespace velmora::core
