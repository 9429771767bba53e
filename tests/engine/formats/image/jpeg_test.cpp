// JPEG module: the tool-made samples end exactly at their end-of-image marker however they are
// fed, damage in the entropy-coded data is found near where it is, and metadata that announces
// more data after the picture is followed only where it is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formats/image/jpeg/jpeg_parser.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test {
namespace jpeg_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using Bytes = std::vector<std::uint8_t>;

const engine::carve::IFormatModule& Jpeg() { return *ModuleNamed("jpg"); }

Bytes Sample(const char* id) { return CarveSample(std::string(id) + ".jpg"); }

// Position of the first FF <code> marker at or after `from`.
std::size_t FindMarker(const Bytes& b, std::uint8_t code, std::size_t from = 2) {
    for (std::size_t i = from; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == code) return i;
    }
    return std::string::npos;
}

Bytes Segment(std::uint8_t code, const Bytes& payload) {
    Bytes s = {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// `file` with `segment` inserted right after its SOI.
Bytes WithSegmentAfterSoi(const Bytes& file, const Bytes& segment) {
    Bytes out(file.begin(), file.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), file.begin() + 2, file.end());
    return out;
}

class JpegSamples : public testing::TestWithParam<const char*> {};

TEST_P(JpegSamples, EndAtTheirEndOfImageMarkerWhateverTheChunks) {
    const Bytes file = Sample(GetParam());
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    for (const std::uint32_t seed : {0u, 1u, 2u, 3u}) {
        Bytes withTail = file;
        withTail.resize(file.size() + 5000, 0x37);  // another file's bytes follow
        ParseOutcome out = ParseWhole(Jpeg(), withTail, seed);
        EXPECT_TRUE(out.header);
        EXPECT_EQ(out.match.score, 90);
        EXPECT_EQ(out.result, kComplete) << "seed " << seed;
        EXPECT_EQ(out.length, file.size()) << "seed " << seed;
        EXPECT_EQ(out.parser->BreakOffset(), engine::carve::kNoBreakOffset);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, JpegSamples,
                         testing::Values("j_base", "j_prog", "j_rst", "j_opt", "j_gray", "j_exif", "j_thumb"));

TEST(JpegNames, FromTheExifDate) {
    struct Case {
        const char* id;
        const wchar_t* name;
    };
    for (const Case c : {Case{"j_exif", L"IMG_20210630_081500"}, Case{"j_thumb", L"IMG_20171112_131415"},
                         Case{"j_base", L""}}) {
        const Bytes file = Sample(c.id);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
        const ParseOutcome out = ParseWhole(Jpeg(), file, 0);
        EXPECT_EQ(out.match.name, c.name) << c.id;
    }
}

TEST(JpegDamage, BreakLiesWhereTheForeignBytesBegin) {
    for (const char* id : {"j_base", "j_rst", "j_opt", "j_gray", "j_prog"}) {
        Bytes file = Sample(id);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
        // Inside the first scan: a progressive file's later refinement scans are not checked,
        // so foreign bytes there leave no break offset.
        const std::size_t sos = FindMarker(file, 0xDA);
        const std::size_t nextScan = std::min(FindMarker(file, 0xDA, sos + 2), file.size());
        const std::size_t cut = sos + (nextScan - sos) / 2;
        Bytes damaged(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        for (int i = 0; i < 8192; ++i) damaged.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> 13));
        const ParseOutcome out = ParseWhole(Jpeg(), damaged, 0);
        EXPECT_EQ(out.result, kReject) << id;
        const std::uint64_t at = out.parser->BreakOffset();
        ASSERT_NE(at, engine::carve::kNoBreakOffset) << id;
        EXPECT_GE(at + 16, cut) << id;
        EXPECT_LT(at, cut + 2048) << id;
    }
}

// Whole entropy-coded data is checked four bytes at a time, the last few bytes of a piece one at
// a time: the break may only move by the bytes of one such step with where the pieces end.
TEST(JpegDamage, BreakDoesNotDependOnThePieces) {
    for (const char* id : {"j_base", "j_rst", "j_opt", "j_gray"}) {
        Bytes file = Sample(id);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
        const std::size_t sos = FindMarker(file, 0xDA);
        const std::size_t cut = sos + (file.size() - sos) / 3;
        Bytes damaged(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        for (int i = 0; i < 4096; ++i) damaged.push_back(static_cast<std::uint8_t>((i * 40503u) >> 7));
        const std::uint64_t whole = ParseInSteps(Jpeg(), damaged, 0).parser->BreakOffset();
        ASSERT_NE(whole, engine::carve::kNoBreakOffset) << id;
        for (const std::uint64_t step : {1u, 2u, 3u, 5u, 7u, 4099u}) {
            const ParseOutcome out = ParseInSteps(Jpeg(), damaged, step);
            EXPECT_EQ(out.result, kReject) << id << " step " << step;
            EXPECT_GE(out.parser->BreakOffset(), whole) << id << " step " << step;
            EXPECT_LE(out.parser->BreakOffset(), whole + 4) << id << " step " << step;
        }
    }
}

TEST(JpegDamage, ScanDataOneMcuShortIsRejectedAtTheMarker) {
    const Bytes file = Sample("j_base");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    const std::size_t eoi = file.size() - 2;
    // Cut a stretch out of the entropy-coded data: the scan then ends MCUs early.
    Bytes shortened(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(eoi - 200));
    shortened.insert(shortened.end(), file.begin() + static_cast<std::ptrdiff_t>(eoi), file.end());
    const ParseOutcome out = ParseWhole(Jpeg(), shortened, 0);
    EXPECT_EQ(out.result, kReject);
    EXPECT_LE(out.parser->BreakOffset(), shortened.size() - 2);
}

TEST(JpegDamage, TrailingBytesAfterTheLastMcu) {
    const Bytes file = Sample("j_base");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    for (const std::size_t extra : {std::size_t{16}, std::size_t{17}}) {
        Bytes padded(file.begin(), file.end() - 2);
        padded.insert(padded.end(), extra, 0x00);
        padded.push_back(0xFF);
        padded.push_back(0xD9);
        const ParseOutcome out = ParseWhole(Jpeg(), padded, 0);
        EXPECT_EQ(out.result, extra == 16 ? kComplete : kReject) << extra;
    }
}

TEST(JpegDamage, WrongRestartMarkerNumber) {
    Bytes file = Sample("j_rst");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    const std::size_t rst = FindMarker(file, 0xD0, FindMarker(file, 0xDA));
    ASSERT_NE(rst, std::string::npos);
    file[rst + 1] = 0xD3;
    const ParseOutcome out = ParseWhole(Jpeg(), file, 0);
    EXPECT_EQ(out.result, kReject);
    EXPECT_EQ(out.parser->BreakOffset(), rst + 2);
}

TEST(JpegDamage, RestartMarkerInAScanWithoutRestartInterval) {
    // Another file's tail with restart markers, joined to a picture written without them.
    const Bytes base = Sample("j_base");
    const Bytes rst = Sample("j_rst");
    if (base.empty() || rst.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    const std::size_t sos = FindMarker(base, 0xDA);
    const std::size_t cut = sos + (base.size() - sos) / 2;
    const std::size_t marker = FindMarker(rst, 0xD3, FindMarker(rst, 0xDA));
    ASSERT_NE(marker, std::string::npos);
    Bytes joined(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::size_t foreignMarker = joined.size() + 2;
    joined.insert(joined.end(), rst.begin() + static_cast<std::ptrdiff_t>(marker - 2), rst.end());
    const ParseOutcome out = ParseWhole(Jpeg(), joined, 0);
    EXPECT_EQ(out.result, kReject);
    const std::uint64_t at = out.parser->BreakOffset();
    ASSERT_NE(at, engine::carve::kNoBreakOffset);
    EXPECT_LE(at, foreignMarker);
}

// Bytes fed (one at a time) when the parser answered; all of them when it did not.
std::uint64_t FedUntilAnswer(const Bytes& bytes, bool expectForeignData) {
    engine::carve::HeaderMatch match;
    if (!Jpeg().CheckHeader(bytes.data(), std::min<std::size_t>(bytes.size(), 64), match)) return 0;
    auto parser = Jpeg().CreateParser(match);
    if (expectForeignData) parser->ExpectForeignData();
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
        std::uint64_t length = 0;
        if (parser->Feed(bytes.data() + i, 1, &length) != kMore) return i + 1;
    }
    return bytes.size();
}

// Markers found in another file's bytes after a cut inside a scan that is not checked (the
// last, refinement scan of a progressive file). A segment length its marker cannot have stops
// every parse at the length; the segments that may hold anything (APPn, COM) and a restart
// marker without restart interval stop repair's parse at the marker, where the plain parse
// skips up to 64 KiB of foreign bytes unchecked (a wrong join that repair would then follow).
TEST(JpegDamage, ForeignMarkerAfterAnUncheckedScanStopsAtOnce) {
    const Bytes file = Sample("j_prog");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    std::size_t lastScan = FindMarker(file, 0xDA);
    for (std::size_t next = lastScan; next != std::string::npos; next = FindMarker(file, 0xDA, next + 2)) {
        lastScan = next;
    }
    std::size_t cut = lastScan + (file.size() - lastScan) / 2;
    while (file[cut - 1] == 0xFF) ++cut;
    struct Case {
        const char* what;
        Bytes marker;
        bool plainReadsOn;
    };
    const std::vector<Case> cases = {
        {"a second frame header, 52,800 bytes long", {0xFF, 0xC9, 0xCE, 0x40}, false},
        {"Huffman tables of 38,400 bytes", {0xFF, 0xC4, 0x96, 0x00}, false},
        {"a scan header of 300 bytes", {0xFF, 0xDA, 0x01, 0x2C}, false},
        {"APP14 of 46,172 bytes", {0xFF, 0xEE, 0xB4, 0x5C}, true},
        {"a comment of 49,416 bytes", {0xFF, 0xFE, 0xC1, 0x08}, true},
        {"a restart marker", {0xFF, 0xD3, 0x12, 0x34}, true},
    };
    for (const Case& c : cases) {
        Bytes joined(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        joined.insert(joined.end(), c.marker.begin(), c.marker.end());
        joined.resize(joined.size() + 65536, 0x11);
        EXPECT_LE(FedUntilAnswer(joined, true), cut + c.marker.size()) << c.what;
        const std::uint64_t plain = FedUntilAnswer(joined, false);
        if (c.plainReadsOn) {
            EXPECT_GT(plain, cut + 40000) << c.what;
        } else {
            EXPECT_LE(plain, cut + c.marker.size()) << c.what;
        }
    }
    // The whole file parses as before in repair's parse.
    EXPECT_EQ(FedUntilAnswer(file, true), file.size());
}

// Foreign bytes after a join show an end marker by chance now and then, which a progressive
// refinement scan, whose bits go unchecked, does not catch. In repair's parse an end marker before
// the scan that codes the image's last bits ends nothing; the plain parse still takes it.
TEST(JpegDamage, EndMarkerBeforeAProgressiveImagesLastScanIsNoEndForRepair) {
    const Bytes file = Sample("j_prog");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    std::vector<std::size_t> scans;
    for (std::size_t at = FindMarker(file, 0xDA); at != std::string::npos; at = FindMarker(file, 0xDA, at + 2)) {
        scans.push_back(at);
    }
    ASSERT_GE(scans.size(), 3u);
    // A cut inside the scan before the last, a refinement whose bits are not checked.
    std::size_t cut = scans[scans.size() - 2] + (scans.back() - scans[scans.size() - 2]) / 2;
    while (file[cut - 1] == 0xFF) ++cut;
    Bytes joined(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    joined.insert(joined.end(), {0xFF, 0xD9});
    joined.resize(joined.size() + 4096, 0x11);
    for (const bool foreign : {false, true}) {
        engine::carve::HeaderMatch match;
        ASSERT_TRUE(Jpeg().CheckHeader(joined.data(), 64, match));
        auto parser = Jpeg().CreateParser(match);
        if (foreign) parser->ExpectForeignData();
        std::uint64_t length = 0;
        const std::uint8_t result = parser->Feed(joined.data(), joined.size(), &length);
        EXPECT_EQ(result, foreign ? kReject : kComplete) << foreign;
        if (!foreign) {
            EXPECT_EQ(length, cut + 2);
        }
    }
    // The whole file still ends at its own end marker in repair's parse.
    EXPECT_EQ(FedUntilAnswer(file, true), file.size());
}

TEST(JpegStructure, MarkerRules) {
    const Bytes base = Sample("j_base");
    if (base.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    // EOI before any scan.
    EXPECT_EQ(ParseWhole(Jpeg(), Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0}, 0).result, kReject);
    EXPECT_FALSE(ParseWhole(Jpeg(), Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0}, 0).header);
    // SOS before SOF: the first SOF of the sample turned into a comment.
    Bytes noFrame = base;
    noFrame[FindMarker(noFrame, 0xC0) + 1] = 0xFE;
    const ParseOutcome sosFirst = ParseWhole(Jpeg(), noFrame, 0);
    EXPECT_FALSE(sosFirst.header);
    EXPECT_EQ(sosFirst.result, kReject);
    // DNL is a segment once a scan was seen, a bad marker before.
    EXPECT_EQ(ParseWhole(Jpeg(), WithSegmentAfterSoi(base, Segment(0xDC, {0, 16})), 0).result, kReject);
    Bytes dnlAfter(base.begin(), base.end() - 2);
    const Bytes dnl = Segment(0xDC, {0, 16});
    dnlAfter.insert(dnlAfter.end(), dnl.begin(), dnl.end());
    dnlAfter.push_back(0xFF);
    dnlAfter.push_back(0xD9);
    EXPECT_EQ(ParseWhole(Jpeg(), dnlAfter, 0).result, kComplete);
    // A marker that never starts a segment.
    EXPECT_EQ(ParseWhole(Jpeg(), WithSegmentAfterSoi(base, Segment(0xC8, {0})), 0).result, kReject);
}

TEST(JpegHeader, WindowEndingInsideTheFirstSegment) {
    const Bytes comment = Segment(0xFE, Bytes(100, 'c'));
    Bytes window = {0xFF, 0xD8};
    window.insert(window.end(), comment.begin(), comment.begin() + 40);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Jpeg().CheckHeader(window.data(), window.size(), match));
    EXPECT_EQ(match.score, 55);
    const Bytes jfif = Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    Bytes flagged = {0xFF, 0xD8};
    flagged.insert(flagged.end(), jfif.begin(), jfif.end());
    flagged.insert(flagged.end(), comment.begin(), comment.begin() + 20);
    match = {};
    ASSERT_TRUE(Jpeg().CheckHeader(flagged.data(), flagged.size(), match));
    EXPECT_EQ(match.score, 75);
    Bytes badJfif = flagged;
    badJfif[2 + 4 + 5] = 2;  // major version 2
    EXPECT_FALSE(Jpeg().CheckHeader(badJfif.data(), badJfif.size(), match));
}

TEST(JpegEnd, InputEndingEarly) {
    const Bytes file = Sample("j_base");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    const Bytes half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    const ParseOutcome out = ParseWhole(Jpeg(), half, 0);
    EXPECT_EQ(out.result, kMore);
    EXPECT_EQ(out.length, 0u);
}

TEST(JpegEnd, CloneContinuesIndependently) {
    const Bytes file = Sample("j_prog");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    engine::carve::HeaderMatch match;
    auto parser = Jpeg().CreateParser(match);
    const std::size_t half = file.size() / 2;
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(file.data(), half, &length), kMore);
    auto copy = parser->Clone();
    ASSERT_NE(copy, nullptr);
    Bytes junk(file.size() - half, 0x11);
    EXPECT_EQ(parser->Feed(junk.data(), junk.size(), &length), kReject);
    EXPECT_EQ(copy->Feed(file.data() + half, file.size() - half, &length), kComplete);
    EXPECT_EQ(length, file.size());
}

// An APP2 multi-picture index announcing a second picture right after the first.
Bytes MpfSegment(std::uint32_t secondStart, std::uint32_t secondSize) {
    Bytes p = {'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0};  // TIFF header, IFD at 8
    const auto u16 = [&p](std::uint16_t v) { p.push_back(static_cast<std::uint8_t>(v)); p.push_back(static_cast<std::uint8_t>(v >> 8)); };
    const auto u32 = [&p](std::uint32_t v) { for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    u16(1);                      // one entry
    u16(0xB002);                 // MP Entry
    u16(7);                      // UNDEFINED
    u32(32);                     // two 16-byte entries
    u32(8 + 2 + 12 + 4);         // value right after the IFD
    u32(0);                      // next IFD
    for (int i = 0; i < 16; ++i) p.push_back(0);  // entry 0: the primary picture
    u32(0);
    u32(secondSize);
    u32(secondStart);
    u32(0);
    return Segment(0xE2, p);
}

TEST(JpegTrailer, MultiPictureIndexExtendsTheFile) {
    const Bytes first = Sample("j_base");
    const Bytes second = Sample("j_gray");
    if (first.empty() || second.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    const Bytes probe = MpfSegment(0, 0);
    const std::uint64_t tiffPosition = 2 + 4 + 4;  // SOI, marker and length, "MPF\0"
    const std::uint64_t firstSize = first.size() + probe.size();
    for (const bool intact : {true, false}) {
        Bytes file = WithSegmentAfterSoi(
            first, MpfSegment(static_cast<std::uint32_t>(firstSize - tiffPosition), static_cast<std::uint32_t>(second.size())));
        Bytes tail = second;
        if (!intact) tail[1] = 0x00;  // no JPEG where the index says
        file.insert(file.end(), tail.begin(), tail.end());
        file.resize(file.size() + 100, 0x42);
        const ParseOutcome out = ParseWhole(Jpeg(), file, 7);
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.length, intact ? firstSize + second.size() : firstSize) << intact;
    }
}

Bytes XmpSegment(const std::string& body) {
    Bytes p(reinterpret_cast<const std::uint8_t*>("http://ns.adobe.com/xap/1.0/"),
            reinterpret_cast<const std::uint8_t*>("http://ns.adobe.com/xap/1.0/") + 28);
    p.push_back(0);
    p.insert(p.end(), body.begin(), body.end());
    return Segment(0xE1, p);
}

Bytes Box(const char* type, std::uint32_t size) {
    Bytes b = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    b.insert(b.end(), type, type + 4);
    b.resize(size, 0x20);
    return b;
}

TEST(JpegTrailer, MotionPhotoVideoMustTileTheAnnouncedLength) {
    const Bytes picture = Sample("j_base");
    if (picture.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    struct Case {
        const char* what;
        std::vector<Bytes> boxes;
        std::uint32_t announced;
        bool extended;
    };
    const std::vector<Case> cases = {
        {"intact", {Box("ftyp", 24), Box("mdat", 1000)}, 1024, true},
        {"no ftyp", {Box("free", 24), Box("mdat", 1000)}, 1024, false},
        {"box overruns", {Box("ftyp", 24), Box("mdat", 1100)}, 1024, false},
        {"box short", {Box("ftyp", 24), Box("mdat", 900)}, 1024, false},
    };
    for (const Case& c : cases) {
        const std::string xmp = "<Container:Item Item:Mime=\"image/jpeg\" Item:Length=\"0\"/>"
                                "<Container:Item Item:Mime=\"video/mp4\" Item:Length=\"" +
                                std::to_string(c.announced) + "\"/>";
        Bytes file = WithSegmentAfterSoi(picture, XmpSegment(xmp));
        const std::uint64_t jpegSize = file.size();
        for (const Bytes& b : c.boxes) file.insert(file.end(), b.begin(), b.end());
        file.resize(std::max<std::size_t>(file.size(), jpegSize + c.announced) + 64, 0x33);
        const ParseOutcome out = ParseWhole(Jpeg(), file, 3);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.extended ? jpegSize + c.announced : jpegSize) << c.what;
    }
}

TEST(JpegTrailer, InputEndingInsideTheTrailerKeepsThePicture) {
    const Bytes picture = Sample("j_base");
    if (picture.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing");
    Bytes file = WithSegmentAfterSoi(picture, XmpSegment("<x GCamera:MicroVideoOffset=\"5000\"/>"));
    const std::uint64_t jpegSize = file.size();
    const Bytes ftyp = Box("ftyp", 24);
    file.insert(file.end(), ftyp.begin(), ftyp.end());
    engine::carve::HeaderMatch match;
    auto parser = Jpeg().CreateParser(match);
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(file.data(), file.size(), &length), kMore);
    EXPECT_EQ(parser->Finish(file.size(), match), jpegSize);
}

TEST(JpegMetadata, XmpItems) {
    using engine::formats::image::ParseJpegXmp;
    const auto parse = [](const std::string& s) {
        return ParseJpegXmp(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    auto info = parse("<Container:Item Item:Mime='video/mp4' Item:Length=\"10\">");
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].kind, '?');
    EXPECT_EQ(info.items[0].length, 10u);
    info = parse("<Container:Item Item:Mime=\"image/jpeg\" Item:Length=\"1234567890123456\" Item:Padding=\"7\">");
    EXPECT_EQ(info.items[0].kind, 'j');
    EXPECT_EQ(info.items[0].length, 0u);
    EXPECT_EQ(info.items[0].padding, 7u);
    std::string many;
    for (int i = 0; i < 17; ++i) many += "<Container:Item Item:Length=\"1\">";
    EXPECT_EQ(parse(many).items.size(), 16u);
    EXPECT_EQ(parse("GCamera:MicroVideoOffset GCamera:MicroVideoOffset=\"42\"").microVideoOffset, 42u);
    EXPECT_EQ(parse("GCamera:MicroVideoOffset=\"4x\"").microVideoOffset, 0u);
}

TEST(JpegMetadata, MultiPictureIndexNeedsTwoWholeEntries) {
    using engine::formats::image::ParseJpegMpf;
    Bytes good = MpfSegment(5000, 300);
    Bytes tiff(good.begin() + 8, good.end());
    EXPECT_EQ(ParseJpegMpf(tiff.data(), tiff.size(), 100, 1u << 30).end, 5400u);
    EXPECT_EQ(ParseJpegMpf(tiff.data(), tiff.size(), 100, 5000).end, 0u);  // past the maximum size
    Bytes count40 = tiff;
    count40[8 + 2 + 4] = 40;
    EXPECT_EQ(ParseJpegMpf(count40.data(), count40.size(), 100, 1u << 30).end, 0u);
    Bytes count16 = tiff;
    count16[8 + 2 + 4] = 16;
    EXPECT_EQ(ParseJpegMpf(count16.data(), count16.size(), 100, 1u << 30).end, 0u);
}

}  // namespace
}  // namespace velmora::test
