// JPEG XL module: the container's box walk, the bare codestream's header check bit by bit, and
// the zero-tail end of data that has no length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/carve/segment.h"
#include "engine/formats/image/picture_probe.h"
#include "engine/formats/image/zero_tail_tracker.h"

namespace velmora::test {
namespace jxl_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::formats::image::ZeroTailTracker;

const engine::carve::IFormatModule& Jxl() { return *ModuleNamed("jxl"); }

// Bits least significant first, as JPEG XL stores them.
class Bits {
public:
    // Bit i of `value` lands at stream position `count_`, so calls pack on without regard to byte
    // borders. `Put(1, 1).Put(0, 5).Put(1, 3)` is nine bits: bits 0 and 6 are set, giving 0x41,
    // and the ninth bit opens a second byte, 0x00. Bits of `value` above `n` are dropped silently.
    Bits& Put(std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i, ++count_) {
            // A zero byte is added exactly when the position reaches a byte border, so `back()` is
            // the byte the next bit belongs to and unwritten bits stay 0.
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(1 << (count_ % 8));
        }
        return *this;
    }
    // Moves the position to the next byte border and does nothing when already on one. The skipped
    // bits are zero already, so only the place of a later `Put` changes, not the bytes written.
    Bits& Pad() {
        while (count_ % 8 != 0) Put(0, 1);
        return *this;
    }
    // The two signature bytes are put in front only here, so bit positions in `bytes_` count from
    // the byte after FF 0A.
    [[nodiscard]] Bytes Codestream() const { return Cat(Bytes{0xFF, 0x0A}, bytes_); }

private:
    Bytes bytes_;
    // Bits written so far; `bytes_` holds this number divided by 8, rounded up.
    int count_ = 0;
};

// SizeHeader of 8 x 8.
Bits Small8() { return Bits().Put(1, 1).Put(0, 5).Put(1, 3); }

// What `FullHeader` varies; the defaults give a header the module accepts. Its field widths limit
// the values: up to 17 extra channels, a name length of 0 or 48 to 1071, a white point or transfer
// function of 1 to 17. Anything outside would be cut to other bits without notice.
struct Metadata {
    std::uint32_t extraChannels = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t whitePoint = 1;
    std::uint32_t transfer = 13;
    std::uint32_t extensions = 0;
    bool wantIcc = false;
};

// Full (not all-default) ImageMetadata after an 8 x 8 SizeHeader.
Bits FullHeader(const Metadata& m) {
    // The calls below follow the order of the fields in the stream; a bit left out or added shifts
    // the meaning of everything after it.
    Bits b = Small8();
    b.Put(0, 1);            // all_default
    b.Put(0, 1);            // extra_fields
    b.Put(0, 1).Put(0, 2);  // integer samples of 8 bits
    b.Put(1, 1);            // modular 16-bit buffers
    // A two-bit selector: 0 and 1 are the count itself, 2 says that four more bits hold the count
    // less 2. Nine channels are written as selector 2, then 7.
    if (m.extraChannels < 2) {
        b.Put(m.extraChannels, 2);
    } else {
        b.Put(2, 2).Put(m.extraChannels - 2, 4);
    }
    for (std::uint32_t i = 0; i < m.extraChannels; ++i) {
        b.Put(0, 1).Put(0, 2);          // not default, alpha
        b.Put(0, 1).Put(0, 2);          // 8 bits
        b.Put(0, 2);                    // dim_shift
        if (m.nameLength == 0) {
            b.Put(0, 2);
        } else {
            // Selector 3 puts the length less 48 in ten bits: 256 is written as 208, 300 as 252.
            // The name's characters follow at once, at whatever bit position that is.
            b.Put(3, 2).Put(m.nameLength - 48, 10);
            for (std::uint32_t k = 0; k < m.nameLength; ++k) b.Put('a', 8);
        }
        b.Put(0, 1);  // alpha_associated
    }
    b.Put(1, 1);  // xyb_encoded
    b.Put(0, 1);  // colour encoding not default
    b.Put(m.wantIcc ? 1 : 0, 1).Put(0, 2);  // RGB
    // With an ICC profile wanted, the white point, primaries, transfer function and rendering
    // intent are absent from the stream, so none of them may be written.
    if (!m.wantIcc) {
        if (m.whitePoint == 1) {
            b.Put(1, 2);
        } else {
            // White point 10 becomes selector 2, then 8.
            b.Put(2, 2).Put(m.whitePoint - 2, 4);
        }
        b.Put(1, 2);  // primaries sRGB
        b.Put(0, 1);  // no gamma
        if (m.transfer == 1) {
            b.Put(1, 2);
        } else {
            // Same coding as the white point: the default 13 becomes selector 2, then 11.
            b.Put(2, 2).Put(m.transfer - 2, 4);
        }
        b.Put(0, 2);  // rendering intent
    }
    // Only the selector is written, with no extension data behind it, which is enough for the test
    // that expects a non-zero selector to be refused.
    b.Put(m.extensions, 2);
    // The bits 1, 0, 1 end the header without `Pad`, so a padding check made here by mistake would
    // meet set bits.
    if (m.wantIcc) return b.Put(0x5, 3);  // the ICC stream follows unpadded
    return b.Put(0, 1).Pad();
}

// The size field counts the 8 header bytes too: 300 bytes of payload state 308. `sizeOverride`
// changes only the stated size, never the bytes written, so a box can claim 0 or far more than it
// holds; 0xFFFFFFFF means no override.
Bytes Box(const std::string& type, const Bytes& payload, std::uint32_t sizeOverride = 0xFFFFFFFF) {
    Bytes b(4, 0);
    Be32(b, 0, sizeOverride != 0xFFFFFFFF ? sizeOverride : static_cast<std::uint32_t>(8 + payload.size()));
    return Cat(Cat(b, B(type)), payload);
}

// A whole box in itself: size 12, type "JXL ", four payload bytes. The next box therefore starts
// at offset 12.
const Bytes kSignatureBox = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// The default 20 bytes are the header, the brand, four zero bytes and the brand again. `size` must
// be at least 16, as payload byte 7 is written; below 20 the second brand is left out.
Bytes Ftyp(std::uint32_t size = 20) {
    Bytes payload = B("jxl ");
    payload.resize(size - 8, 0);
    payload[4 + 3] = 0;
    if (size - 8 >= 12) std::copy_n("jxl ", 4, payload.begin() + 8);
    return Box("ftyp", payload);
}

// The given boxes start at offset 32, after 12 bytes of signature box and 20 of ftyp; other tests
// count on that.
Bytes Container(const std::vector<Bytes>& boxes) {
    Bytes b = Cat(kSignatureBox, Ftyp());
    for (const Bytes& box : boxes) b = Cat(b, box);
    return b;
}

// The payload opens with the four-byte part number, whose top bit marks the last part: 0x80000002
// is part 2 and the end of the series.
Bytes Part(std::uint32_t index, std::size_t size = 40) {
    Bytes p(4, 0);
    Be32(p, 0, index);
    p.resize(4 + size, 0x5C);
    return Box("jxlp", p);
}

// Each refused input should fail for the one reason its label gives, so the rest of it is kept
// acceptable.
TEST(JxlHeader, ContainerAndCodestream) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
        std::uint8_t score;
    };
    const Bytes container = Container({Box("jxlc", Bytes(50, 7))});
    // Only the ftyp size field, at offset 12, is changed to 22. The bytes are then extended to 40,
    // past the box's new end at 34, so the refusal does not come from a window that is too short.
    Bytes ftyp22 = Cat(kSignatureBox, Ftyp(20));
    Be32(ftyp22, 12, 22);
    ftyp22.resize(40, 0);
    // The long form of the size: selector 3, the height less 1 in 30 bits, then ratio 1 for equal
    // width and height. The byte added after it matters, because an all-default header with
    // nothing behind it is refused anyway.
    Bytes big = Bits().Put(0, 1).Put(3, 2).Put(299999, 30).Put(1, 3).Put(1, 1).Put(0, 1).Pad().Codestream();
    big.push_back(0);
    // `Small8` takes 9 bits and the two flags make 11, padded to two bytes, 0x41 and 0x02. With
    // the signature that is four bytes, and the fifth is the first of the frame header. There 0x00
    // and 0x01 pass, while 0x05 has a bit set after the flag.
    const Bytes allDefault = Cat(Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), Bytes{0x00});
    const Bytes frameDefault = Cat(Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), Bytes{0x01});
    const Bytes frameBadPad = Cat(Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), Bytes{0x05});
    const Bytes full = FullHeader({}).Codestream();
    // Signature box and ftyp make 32 bytes, so a 31-byte window is one short and scores 80 like
    // the signature alone, not 95. The 300-byte name still fits the 512-byte window used below, so
    // its refusal comes from the name's length.
    const std::vector<Case> cases = {
        {"signature box alone", kSignatureBox, true, 80},
        {"31 bytes of container", Bytes(container.begin(), container.begin() + 31), true, 80},
        {"container", container, true, 95},
        {"ftyp of size 22", ftyp22, false, 0},
        {"300000 x 300000", big, false, 0},
        {"8 x 8, all default", allDefault, true, 30},
        {"all default without a further byte", Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), false, 0},
        {"default first frame header", frameDefault, true, 30},
        {"first frame header with bits after its flag", frameBadPad, false, 0},
        {"non-zero padding", Cat(Small8().Put(1, 1).Put(0, 1).Put(1, 1).Pad().Codestream(), Bytes{0}), false, 0},
        {"full metadata", full, true, 30},
        {"one extra channel", FullHeader({.extraChannels = 1}).Codestream(), true, 30},
        {"two extra channels", FullHeader({.extraChannels = 2}).Codestream(), true, 30},
        {"9 extra channels", FullHeader({.extraChannels = 9}).Codestream(), false, 0},
        {"extra-channel name of 300 bytes", FullHeader({.extraChannels = 1, .nameLength = 300}).Codestream(), false, 0},
        {"extra-channel name of 256 bytes", FullHeader({.extraChannels = 1, .nameLength = 256}).Codestream(), true, 30},
        {"transfer function 3", FullHeader({.transfer = 3}).Codestream(), false, 0},
        {"white point 5", FullHeader({.whitePoint = 5}).Codestream(), false, 0},
        {"white point 10", FullHeader({.whitePoint = 10}).Codestream(), true, 30},
        {"extensions", FullHeader({.extensions = 1}).Codestream(), false, 0},
        {"ICC profile wanted: no padding check", FullHeader({.wantIcc = true}).Codestream(), true, 30},
        {"window ends inside the metadata", Bytes(full.begin(), full.end() - 2), false, 0},
        {"FF 0A alone", Bytes{0xFF, 0x0A, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Jxl().CheckHeader(c.bytes.data(), std::min<std::size_t>(c.bytes.size(), 512), match), c.accepted)
            << c.what;
        // A refused case has no score to compare; its 0 in the table is a filler.
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

// Bytes that are no known box header follow most of the files, and the walk must stop in front of
// them at the last box's end.
TEST(JxlContainer, BoxWalk) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes after;
        std::uint8_t result;
        std::uint64_t length;  // 0: the file's size
    };
    const Bytes codestream = Box("jxlc", Bytes(300, 0x3D));
    // In the 64-bit case a size field of 1 sends the reader to eight more bytes after the type: 26
    // is 16 header bytes plus 10 of payload. In the last case the length is 340, 32 plus the
    // 308-byte codestream box, leaving out the oversized box's 8 header bytes.
    const std::vector<Case> cases = {
        {"jxlc then zeros", Container({codestream}), Bytes(600, 0), kComplete, 0},
        {"jxlc, Exif, xml then a foreign header", Container({codestream, Box("Exif", Bytes(20, 1)), Box("xml ", B("<x/>"))}),
         B("RIFF1234WAVE"), kComplete, 0},
        {"parts 0, 1, 2 (last)", Container({Part(0), Part(1), Part(0x80000002)}), Random(50, 2), kComplete, 0},
        {"parts 0, 2", Container({Part(0), Part(2)}), Random(50, 2), kReject, 0},
        {"a second codestream box", Container({codestream, codestream}), Bytes(600, 0), kReject, 0},
        {"no codestream", Container({Box("Exif", Bytes(20, 1))}), Bytes(600, 0), kReject, 0},
        {"a 64-bit box size", Container({Cat(Cat(Bytes{0, 0, 0, 1}, B("jxlc")), Cat(Bytes{0, 0, 0, 0, 0, 0, 0, 26}, Bytes(10, 4)))}),
         Bytes(600, 0), kComplete, 0},
        {"a box past 1 GiB ends the walk", Container({codestream, Box("free", {}, 0x7FFFFFFF)}), {}, kComplete,
         Container({codestream}).size()},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Cat(c.file, c.after);
        const ParseOutcome out = ParseWhole(Jxl(), bytes, 0);
        ASSERT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        // Length and confidence mean something only for a completed walk. The end is exact because
        // it is the sum of stated box sizes.
        if (c.result == kComplete) {
            EXPECT_EQ(out.length, c.length == 0 ? c.file.size() : c.length) << c.what;
            EXPECT_EQ(out.parser->EndConfidence(), engine::carve::EndConfidence::kExact) << c.what;
        }
        EXPECT_EQ(SplitMismatch(Jxl(), bytes), "") << c.what;
    }
}

TEST(JxlContainer, CodestreamOfSizeZeroEndsAtTheZeroTail) {
    Bytes data = Random(2000, 8);
    // The last data byte must not be zero, or it would count as part of the zero tail and the
    // expected length would be too long.
    data.back() = 0x11;
    // A stated size of 0 leaves the box without an end of its own, so the parser has to look for
    // zeros, and the end it reports is only approximate.
    const Bytes file = Container({Box("jxlc", data, 0)});
    const Bytes bytes = Cat(file, Bytes(1500, 0));
    const ParseOutcome out = ParseWhole(Jxl(), bytes, 0);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.parser->EndConfidence(), engine::carve::EndConfidence::kApproximate);
    EXPECT_EQ(SplitMismatch(Jxl(), bytes), "");

    // Followed by another file: the tail must end there rather than swallow it.
    const ParseOutcome open = ParseWhole(Jxl(), Cat(file, Random(300, 9)), 0);
    EXPECT_EQ(open.result, 0);
    EXPECT_FALSE(open.parser->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
    // Only the signature and ftyp boxes before it: a size of 0 is refused there.
    EXPECT_EQ(ParseWhole(Jxl(), Cat(Cat(kSignatureBox, Box("ftyp", B("jxl \0\0\0\0jxl "), 0)), Bytes(600, 0)), 0).result,
              kReject);
}

// A box's payload is passed over to the end its header states; the next box header of a known type
// vouches for the box before it, as not cut there. A codestream box holds coded pixels only, the
// file's samples, so a file found in it was written over the picture; a metadata box may hold one.
TEST(JxlContainer, BoxesPassedOverVouchedAndHeld) {
    using engine::carve::Holding;
    const Bytes file = Container({Box("Exif", Bytes(200, 1)), Box("jxlc", Bytes(300, 0x3D))});
    // Exif starts at 32 and, with 8 header and 200 payload bytes, ends at 240, where the
    // codestream box begins; that box runs to the file's end at 548.
    const std::uint64_t exifAt = 12 + 20;
    const std::uint64_t codestreamAt = exifAt + 208;
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Jxl().CheckHeader(file.data(), file.size(), match));
    const auto parser = Jxl().CreateParser(match);
    std::uint64_t length = 0;
    // Feeds bytes 0 to 89, which stops 50 bytes into the Exif payload. Its header has been read,
    // so the boxes before offset 32 are vouched for, but Exif itself is not yet.
    ASSERT_EQ(parser->Feed(file.data(), exifAt + 8 + 50, &length), kMore);
    EXPECT_EQ(parser->Unchecked().from, exifAt + 8);
    EXPECT_EQ(parser->Unchecked().until, codestreamAt);
    EXPECT_FALSE(parser->Unchecked().samples);
    EXPECT_EQ(parser->VouchedUntil(), exifAt);
    EXPECT_EQ(parser->Holds(exifAt + 20, 100, engine::carve::FormatCategory::image), Holding::maybe);
    // Goes on at byte 90, exactly where the first call stopped, and ends 100 bytes into the
    // codestream's payload. Reading that box's header moves the vouched point from 32 to 240.
    ASSERT_EQ(parser->Feed(file.data() + exifAt + 58, codestreamAt + 108 - (exifAt + 58), &length), kMore);
    EXPECT_EQ(parser->Unchecked().from, codestreamAt + 8);
    EXPECT_EQ(parser->Unchecked().until, file.size());
    EXPECT_TRUE(parser->Unchecked().samples);
    EXPECT_EQ(parser->VouchedUntil(), codestreamAt);
    EXPECT_EQ(parser->Holds(codestreamAt + 50, 100, engine::carve::FormatCategory::document), Holding::no);
}

TEST(JxlContainer, ExifBoxNamesTheFile) {
    // The box's first four bytes say how far the TIFF data lies behind them: 0 is directly after,
    // 6 skips an "Exif" prefix with two zero bytes. Both must give the same name.
    for (const std::uint32_t offset : {0u, 6u}) {
        Bytes payload(4, 0);
        Be32(payload, 0, offset);
        if (offset == 6) payload = Cat(payload, Bytes{'E', 'x', 'i', 'f', 0, 0});
        payload = Cat(payload, TinyExif("2017:04:05 06:07:08"));
        const Bytes file = Container({Box("jxlc", Bytes(30, 1)), Box("Exif", payload)});
        const ParseOutcome out = ParseWhole(Jxl(), Cat(file, Bytes(20, 0)), 0);
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.match.name, L"IMG_20170405_060708") << offset;
    }
}

TEST(JxlCodestream, SizeLimitAndZeroTail) {
    Bytes file = Cat(Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), Random(5000 - 4, 12));
    // Keeps the last byte non-zero, so that the data ends at exactly 5000.
    file.back() = 0x22;
    ASSERT_EQ(file.size(), 5000u);
    const Bytes bytes = Cat(file, Bytes(1000, 0));
    auto parser = Jxl().CreateParser(engine::carve::HeaderMatch{.score = 30});
    std::uint64_t length = 0;
    // Zero blocks are 512 bytes, counted from the candidate's start. Byte 4999 lies in the block
    // at 4608, so the first all-zero block is 5120 to 5631. After 5631 bytes it still lacks one;
    // the next byte completes it, and the length goes back to 5000.
    EXPECT_EQ(parser->Feed(bytes.data(), 5631, &length), kMore);
    EXPECT_EQ(parser->Feed(bytes.data() + 5631, 1, &length), kComplete);
    EXPECT_EQ(length, 5000u);
    EXPECT_EQ(parser->EndConfidence(), engine::carve::EndConfidence::kApproximate);
    EXPECT_FALSE(parser->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));

    // 8 x 8 allows 66,048 bytes without a zero block.
    const Bytes endless = Cat(Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), Random(70000, 13));
    auto limited = Jxl().CreateParser(engine::carve::HeaderMatch{.score = 30});
    // Exactly the allowed number of bytes passes, and one more is rejected.
    EXPECT_EQ(limited->Feed(endless.data(), 66048, &length), kMore);
    EXPECT_EQ(limited->Feed(endless.data() + 66048, 1, &length), kReject);

    // Cut short: the data up to its last non-zero byte; a zero block before byte 16 rejects.
    EXPECT_EQ(ParseWhole(Jxl(), Bytes(file.begin(), file.begin() + 3000), 0).length, LastNonZeroEnd(Bytes(file.begin(), file.begin() + 3000)));
    // Here the last non-zero byte is the fourth, so the zeros begin long before any picture could
    // have ended.
    EXPECT_EQ(ParseWhole(Jxl(), Cat(Small8().Put(1, 1).Put(0, 1).Pad().Codestream(), Bytes(2000, 0)), 0).result,
              kReject);
}

TEST(ZeroTail, BlocksAlignedToTheCandidate) {
    struct Case {
        const char* what;
        std::uint64_t minStart;
        std::uint64_t lastNonZero;  // offset of the last non-zero byte
        std::uint64_t total;
        bool found;
        std::uint64_t blockStart;
    };
    // A block counts only when it is whole, aligned to 512 and not before `minStart`. With byte
    // 512 set, the next candidate is 1024 to 1535: 1535 bytes are one too few, 1536 enough. With
    // `minStart` 1025 the block at 1024 starts too early and the one at 1536 lacks its last byte
    // in 2047.
    const std::vector<Case> cases = {
        {"zero block right after", 0, 511, 1024, true, 512},
        {"one byte into a block", 0, 512, 1535, false, 0},
        {"one byte into a block, next block", 0, 512, 1536, true, 1024},
        {"zero block before the minimum start", 1024, 10, 2048, true, 1024},
        {"zero block before the minimum start, too short", 1025, 10, 2047, false, 0},
    };
    for (const Case& c : cases) {
        Bytes bytes(c.total, 0);
        bytes[0] = 1;
        bytes[c.lastNonZero] = 9;
        // Steps of 1 and 100 bytes split the blocks, so the tracker has to carry a run of zeros
        // from one `Scan` to the next; the answer may not depend on the step.
        for (const std::size_t step : {std::size_t{1}, std::size_t{100}, bytes.size()}) {
            ZeroTailTracker t;
            // Has to be set before the first `Scan`, and each step size gets a fresh tracker,
            // since the result stays in its fields.
            t.minStart = c.minStart;
            for (std::size_t at = 0; at < bytes.size() && !t.found; at += step) {
                t.Scan(at, bytes.data() + at, std::min(step, bytes.size() - at));
            }
            EXPECT_EQ(t.found, c.found) << c.what << " step " << step;
            if (c.found) {
                EXPECT_EQ(t.zeroBlockStart, c.blockStart) << c.what;
            }
            EXPECT_EQ(t.lastNonZeroEnd, c.lastNonZero + 1) << c.what;
        }
    }
}

class JxlSamples : public testing::TestWithParam<const char*> {};

TEST_P(JxlSamples, EndsWithItsBoxesOrAtTheZeroTail) {
    const std::string name = GetParam();
    const Bytes file = PictureSample(name);
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    // A container begins with the signature box's size, whose first byte is 0; a bare codestream
    // begins with FF.
    const bool bare = file[0] == 0xFF;
    ParseOutcome out;
    if (bare) {
        const Bytes onZeros = Cat(file, Bytes(4096, 0));
        out = ParseWhole(Jxl(), onZeros, 5);
        EXPECT_EQ(out.result, kComplete);
        // Zeros at the file's own end cannot be told from the appended ones, so the expected
        // length leaves them out.
        EXPECT_EQ(out.length, LastNonZeroEnd(file));
        EXPECT_EQ(out.match.score, 30);
        // The comparison of split feeds is kept to the smaller bare samples.
        if (file.size() < 100000) {
            EXPECT_EQ(SplitMismatch(Jxl(), onZeros), "");
        }
    } else {
        out = ExpectExactEnd(Jxl(), file, name);
        EXPECT_EQ(out.match.score, 95);
    }
    EXPECT_EQ(out.match.name, name == "jxl_exif.jxl" ? L"IMG_20170405_060708" : L"");

    Bytes damaged = file;
    // In a container, offset 20 is the first byte of the ftyp payload, the brand, so this one
    // change must make the header fail.
    damaged[bare ? 2 : 20] ^= 0xFF;
    engine::carve::HeaderMatch match;
    if (!bare) {
        EXPECT_FALSE(Jxl().CheckHeader(damaged.data(), 512, match));
    }
    // One byte short, a container's last box never reaches its stated end, so no length is
    // reported. A bare codestream's length is not checked here.
    const ParseOutcome cut = ParseWhole(Jxl(), Bytes(file.begin(), file.end() - 1), 0);
    EXPECT_EQ(cut.result, 0);
    if (!bare) {
        EXPECT_EQ(cut.length, 0u);
    }
}

// The kind of sample is read from its first byte, so a new file needs only its name here, unless
// it carries an Exif date: the expected file name is tied to `jxl_exif.jxl`.
INSTANTIATE_TEST_SUITE_P(Tools, JxlSamples,
                         testing::Values("jxl_bare.jxl", "jxl_alpha.jxl", "jxl_container.jxl", "jxl_fromjpeg.jxl",
                                         "jxl_exif.jxl", "jxl_large.jxl"));

}  // namespace
}  // namespace velmora::test
