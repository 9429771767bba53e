// PDF module: tool-made documents (ghostscript, qpdf, exiftool, pdfunite) end exactly after their
// last "%%EOF" line; small handmade documents cover the tokenizer's rules.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/formats/document/pdf_text.h"
#include "support/fixtures.h"
#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace pdf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;
using namespace std::string_literals;

const engine::carve::IFormatModule& Pdf() { return *ModuleNamed("pdf"); }

// A small document: `objects` between the header and a classic trailer.
std::string Doc(const std::string& objects, const std::string& eol = "\n") {
    return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + objects + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n9\n%%EOF" +
           eol;
}
const std::string kInfo = "1 0 obj\n<< /Producer (test) /Title (Plain Title) >>\nendobj\n";
// An incremental update as writers append it: new objects, xref section, trailer, marker.
std::string Update(const std::string& objects) {
    return objects + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 /Prev 9 >>\nstartxref\n200\n%%EOF\n";
}

TEST(PdfDescriptor, Row) {
    const auto& d = Pdf().Descriptor();
    EXPECT_EQ(d.key, "formats.pdf");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::document);
    EXPECT_EQ(d.extensions, (std::vector<std::string>{"pdf", "ai"}));
    ASSERT_EQ(d.signatures.size(), 1u);
    EXPECT_EQ(d.signatures[0].bytes, B("%PDF-"));
    EXPECT_EQ(d.headerWindow, 1024u);
    EXPECT_EQ(d.minSize, 64u);
    EXPECT_EQ(d.maxSize, 4ull << 30);
}

TEST(PdfSamples, EndAfterTheLastMarkerWithTheirNames) {
    struct Case {
        const char* file;
        const wchar_t* name;
        const char* extension;
        bool protectedFlag;
    };
    const Case cases[] = {
        {"gs_title.pdf", L"Quarterly Report 2026", "", false},
        {"linear.pdf", L"Quarterly Report 2026", "", false},
        {"objstm.pdf", L"Quarterly Report 2026", "", false},  // information dictionary compressed: XMP
        {"encrypted.pdf", L"", "", true},
        {"encrypted_xmp.pdf", L"Quarterly Report 2026", "", true},
        {"exif_title.pdf", L"\u00DCbersicht Gr\u00F6\u00DFe \u20AC", "", false},
        {"illustrator.pdf", L"Second Part", "ai", false},
        {"united.pdf", L"", "", false},
    };
    for (const Case& c : cases) {
        const Bytes file = ReadFixture(std::wstring(L"doc/pdf/") + std::wstring(c.file, c.file + std::strlen(c.file)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
        for (const Bytes& tail : {Random(3000, 5), Bytes(3000, 0), Bytes{}}) {
            const Bytes bytes = Cat(file, tail);
            const SplitAnswer out = FeedSplit(Pdf(), bytes, bytes.size());
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.result, tail.empty() ? 0 : kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            EXPECT_EQ((out.match.flags & engine::carve::kMatchProtected) != 0, c.protectedFlag) << c.file;
            EXPECT_EQ(SplitMismatch(Pdf(), bytes), "") << c.file;
        }
    }
}

// Just after the last "%%EOF" (and its line end) that lies wholly inside the first `cut` bytes.
std::uint64_t LastMarkerEnd(const Bytes& file, std::size_t cut) {
    std::uint64_t end = 0;
    for (std::size_t p = 0; p + 5 <= cut; ++p) {
        if (std::equal(file.begin() + static_cast<std::ptrdiff_t>(p), file.begin() + static_cast<std::ptrdiff_t>(p + 5),
                       "%%EOF")) {
            end = p + 5;
            if (end < cut && file[end] == '\r') ++end;
            if (end < cut && file[end] == '\n') ++end;
        }
    }
    return end;
}

TEST(PdfSamples, CutCopiesKeepUpToTheirLastMarker) {
    for (const char* name : {"gs_title.pdf", "linear.pdf", "exif_title.pdf", "illustrator.pdf", "objstm.pdf"}) {
        const Bytes file = ReadFixture(std::wstring(L"doc/pdf/") + std::wstring(name, name + std::strlen(name)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
        for (const std::size_t cut : {file.size() / 2, file.size() - 3, file.size() * 3 / 4}) {
            const Bytes bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
            const SplitAnswer out = FeedSplit(Pdf(), bytes, bytes.size());
            EXPECT_EQ(out.length, LastMarkerEnd(file, cut)) << name << " cut at " << cut;
            // The same cut followed by unrelated data.
            const SplitAnswer then = FeedSplit(Pdf(), Cat(bytes, Random(300000, 9)), 4096);
            EXPECT_EQ(then.length, LastMarkerEnd(file, cut)) << name << " cut at " << cut << " then random";
        }
    }
}

// Where an object header "N G obj" begins at a line start.
std::vector<std::size_t> ObjectHeaders(const Bytes& file) {
    std::vector<std::size_t> starts;
    for (std::size_t p = 1; p < file.size(); ++p) {
        if (file[p - 1] != '\n' && file[p - 1] != '\r') continue;
        std::size_t q = p;
        while (q < file.size() && std::isdigit(file[q]) != 0) ++q;
        if (q == p || q >= file.size() || file[q] != ' ') continue;
        std::size_t r = q + 1;
        while (r < file.size() && std::isdigit(file[r]) != 0) ++r;
        if (r > q + 1 && r + 4 <= file.size() && std::equal(file.begin() + static_cast<std::ptrdiff_t>(r),
                                                            file.begin() + static_cast<std::ptrdiff_t>(r + 4), " obj")) {
            starts.push_back(p);
        }
    }
    return starts;
}

// A document carved straight through 4 KiB of another file's clusters: its own offsets stand
// later than it says by exactly that run, which is a break (with the last object still in place
// as its offset, where the table tells), not an end. The same documents whole end exactly; one
// whose "startxref" is off by a byte only ends approximately.
TEST(PdfSamples, ForeignClustersInsideBreakTheCrossReference) {
    for (const char* name : {"gs_title.pdf", "linear.pdf", "objstm.pdf", "exif_title.pdf"}) {
        const Bytes file = ReadFixture(std::wstring(L"doc/pdf/") + std::wstring(name, name + std::strlen(name)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
        const ParseOutcome whole = ParseWhole(Pdf(), Cat(file, Random(3000, 4)));
        EXPECT_EQ(whole.result, kComplete) << name;
        EXPECT_EQ(whole.parser->EndConfidence(), 0) << name;

        constexpr std::size_t kCut = 1536;
        ASSERT_GT(file.size(), kCut + 512) << name;
        const Bytes carved = Cat(Cat(Bytes(file.begin(), file.begin() + kCut), Random(4096, 5)),
                                 Cat(Bytes(file.begin() + kCut, file.end()), Random(3000, 6)));
        for (const std::uint64_t seed : {0u, 1u, 2u}) {
            const ParseOutcome broken = ParseWhole(Pdf(), carved, seed);
            EXPECT_EQ(broken.result, kReject) << name;
            const std::uint64_t at = broken.parser->BreakOffset();
            if (std::string(name) == "objstm.pdf") {
                EXPECT_EQ(at, 1u) << name;  // a compressed table: only the section is known to be out of place
                continue;
            }
            std::size_t expected = 0;
            for (const std::size_t h : ObjectHeaders(file)) {
                if (h < kCut) expected = std::max(expected, h);
            }
            EXPECT_EQ(at, expected) << name;
        }
    }
    const Bytes file = ReadFixture(L"doc/pdf/gs_title.pdf");
    std::string text(file.begin(), file.end());
    const std::size_t value = text.rfind("startxref\n") + 10;
    const std::size_t valueEnd = text.find('\n', value);
    text.replace(value, valueEnd - value, std::to_string(std::stoull(text.substr(value, valueEnd - value)) + 1));
    const ParseOutcome sloppy = ParseWhole(Pdf(), Cat(B(text), Random(3000, 7)));
    EXPECT_EQ(sloppy.result, kComplete);
    EXPECT_EQ(sloppy.length, text.size());
    EXPECT_EQ(sloppy.parser->EndConfidence(), 1);
}

// Repair's parser (told to expect foreign data) fed in `step`-byte chunks: the answer, the
// length or break offset, and whether some stream data went unchecked.
struct ForeignParse {
    std::uint8_t result = 0;
    std::uint64_t length = 0;
    std::uint64_t breakOffset = 0;
    bool unchecked = false;
};
ForeignParse ParseExpectingForeignData(const Bytes& bytes, std::size_t step) {
    std::unique_ptr<engine::carve::IFormatParser> parser = Pdf().CreateParser({});
    parser->ExpectForeignData();
    ForeignParse out;
    for (std::size_t at = 0; at < bytes.size() && out.result == 0; at += step) {
        out.result = parser->Feed(bytes.data() + at, std::min(step, bytes.size() - at), &out.length);
    }
    out.breakOffset = parser->BreakOffset();
    out.unchecked = parser->UncheckedData();
    return out;
}

// Expecting foreign data, a sound document still ends exactly, while foreign bytes break it near
// where they begin instead of at the cross-reference check at its end: a byte no PDF has outside
// strings, streams and comments; deflate data that fails or whose checksum differs; a stream that
// does not end where its length says.
TEST(PdfParser, ForeignDataBreaksWhereItShows) {
    for (const char* name : {"gs_title.pdf", "objstm.pdf", "exif_title.pdf", "linear.pdf"}) {
        const Bytes file = ReadFixture(std::wstring(L"doc/pdf/") + std::wstring(name, name + std::strlen(name)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
        for (const std::size_t step : {std::size_t{1}, std::size_t{512}, file.size() + 3000}) {
            const ForeignParse whole = ParseExpectingForeignData(Cat(file, Random(3000, 4)), step);
            EXPECT_EQ(whole.result, kComplete) << name << " " << step;
            EXPECT_EQ(whole.length, file.size()) << name << " " << step;
            EXPECT_EQ(whole.breakOffset, engine::carve::kNoBreakOffset) << name << " " << step;
        }
        for (const std::size_t cut : {std::size_t{1024}, std::size_t{1536}, std::size_t{2048}}) {
            const Bytes carved = Cat(Cat(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)), Random(4096, 5)),
                                     Bytes(file.begin() + static_cast<std::ptrdiff_t>(cut), file.end()));
            const ForeignParse broken = ParseExpectingForeignData(carved, 512);
            EXPECT_EQ(broken.result, kReject) << name << " " << cut;
            // Within the foreign bytes (where they first show), not at the document's far end.
            EXPECT_LT(broken.breakOffset, cut + 4096) << name << " " << cut;
        }
    }

    std::string deflated;
    {
        // zlib of "BT /F1 12 Tf (Hello) Tj ET" at level 0 would be text: a real deflate stream
        // from the fixture's own content is taken instead, and damaged in its middle.
        const Bytes file = ReadFixture(L"doc/pdf/gs_title.pdf");
        if (file.empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
        deflated.assign(file.begin(), file.end());
    }
    const std::size_t filter = deflated.find("/FlateDecode");
    ASSERT_NE(filter, std::string::npos);
    const std::size_t data = deflated.find("stream\n", filter) + 7;
    const std::size_t end = deflated.find("endstream", data);
    ASSERT_GT(end, data + 8);
    std::string damaged = deflated;
    damaged[data + (end - data) / 2] = static_cast<char>(damaged[data + (end - data) / 2] ^ 0x5A);
    const ForeignParse flate = ParseExpectingForeignData(Cat(B(damaged), Random(3000, 8)), 512);
    EXPECT_EQ(flate.result, kReject);
    EXPECT_GE(flate.breakOffset, data);
    EXPECT_LT(flate.breakOffset, end);

    // A stream without filter that begins as text and turns binary; one binary from its start is
    // taken unchecked.
    const std::string text(200, 'q');
    std::string binary = text;
    binary[100] = '\x01';
    const auto streamDoc = [](const std::string& body) {
        return Doc("1 0 obj\n<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream\nendobj\n");
    };
    const ForeignParse turned = ParseExpectingForeignData(Cat(B(streamDoc(binary)), Random(100, 9)), 64);
    EXPECT_EQ(turned.result, kReject);
    EXPECT_EQ(turned.breakOffset, streamDoc(binary).find("qqq") + 100);
    std::string fromStart = text;
    fromStart[3] = '\x01';
    const ForeignParse unchecked = ParseExpectingForeignData(Cat(B(streamDoc(fromStart)), Random(100, 10)), 64);
    EXPECT_EQ(unchecked.result, kComplete);
    EXPECT_TRUE(unchecked.unchecked);
    const ForeignParse checked = ParseExpectingForeignData(Cat(B(streamDoc(text)), Random(100, 11)), 64);
    EXPECT_EQ(checked.result, kComplete);
    EXPECT_FALSE(checked.unchecked);

    // A stream whose data runs on past its length (a cluster of it replaced) breaks at its start.
    const std::string shifted = Doc("1 0 obj\n<< /Length 150 >>\nstream\n" + text + "\nendstream\nendobj\n");
    const ForeignParse longer = ParseExpectingForeignData(Cat(B(shifted), Random(100, 12)), 64);
    EXPECT_EQ(longer.result, kReject);
    EXPECT_EQ(longer.breakOffset, shifted.find("qqq"));
}

// A JPEG image stream (DCTDecode) goes through the JPEG parser: foreign bytes inside its coded
// data break the document where that parser finds them, while the intact document ends exactly,
// its image data taken as unchecked (a join inside it would not be verified).
TEST(PdfParser, ForeignDataInAJpegStreamBreaksWhereItShows) {
    const Bytes jpeg = CarveSample("j_base.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    const std::string head = "1 0 obj\n<< /Type /XObject /Subtype /Image /Length " + std::to_string(jpeg.size()) +
                             " /Filter /DCTDecode >>\nstream\n";
    const Bytes document = B(Doc(head + std::string(jpeg.begin(), jpeg.end()) + "\nendstream\nendobj\n"));
    const ForeignParse whole = ParseExpectingForeignData(Cat(document, Random(3000, 13)), 4096);
    EXPECT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.length, document.size());
    EXPECT_TRUE(whole.unchecked);

    const std::size_t imageAt = std::string(document.begin(), document.end()).find("stream\n") + 7;
    const std::size_t cut = imageAt + jpeg.size() / 2;
    Bytes carved(document.begin(), document.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes noise = Random(4096, 14);
    carved.insert(carved.end(), noise.begin(), noise.end());
    carved.insert(carved.end(), document.begin() + static_cast<std::ptrdiff_t>(cut), document.end());
    const ForeignParse broken = ParseExpectingForeignData(carved, 512);
    EXPECT_EQ(broken.result, kReject);
    EXPECT_GE(broken.breakOffset, cut);
    EXPECT_LT(broken.breakOffset, cut + noise.size());
}

TEST(PdfSamples, ChangedLastMarkerKeepsNothingOfASingleRevision) {
    const Bytes file = ReadFixture(L"doc/pdf/gs_title.pdf");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
    Bytes damaged = file;
    const std::size_t marker = file.size() - 2;  // "%%EOF\n": the F
    ASSERT_EQ(damaged[marker], 'F');
    damaged[marker] = 'G';
    const SplitAnswer out = FeedSplit(Pdf(), Cat(damaged, Random(300000, 3)), 65536);
    EXPECT_EQ(out.result, kReject);
    EXPECT_EQ(FeedSplit(Pdf(), damaged, 65536).length, 0u);
}

// A document whose trailers' offsets all name where their sections and objects stand is vouched
// for to its end: the pictures in its streams are its own. A stream that is exactly a picture
// (an image stream of a JPEG, its /Length an object of its own) holds it; a document whose
// cross-reference offsets do not hold is not vouched for.
TEST(PdfParser, CheckedOffsetsVouchForTheDocument) {
    const Bytes file = ReadFixture(L"carve_inner/pdf_indirect.pdf");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve_inner/pdf_indirect.pdf missing (tests/fixtures/make_all.sh)");
    // Random bytes behind, as after any file carved: the end is known once something else follows.
    const Bytes after = Random(600, 31);
    const ParseOutcome out = ParseInSteps(Pdf(), Cat(file, after), 4096);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.parser->VouchedUntil(), file.size());
    // The JPEG at 4,096 (its length in the fixture's list) fills its image stream.
    EXPECT_EQ(out.parser->Holds(4096, 36819, engine::carve::FormatCategory::image), engine::carve::Holding::yes);
    EXPECT_EQ(out.parser->Holds(4096 + 512, 30000, engine::carve::FormatCategory::image), engine::carve::Holding::maybe);

    const Bytes linear = ReadFixture(L"doc/pdf/linear.pdf");
    const Bytes gs = ReadFixture(L"doc/pdf/gs_title.pdf");
    for (const Bytes* sample : {&linear, &gs}) {
        if (sample->empty()) VELMORA_SKIP_OR_FAIL("PDF fixtures missing (tests/fixtures/gen/doc_pdf.py)");
        const ParseOutcome whole = ParseWhole(Pdf(), Cat(*sample, after));
        ASSERT_EQ(whole.result, kComplete);
        EXPECT_EQ(whole.parser->VouchedUntil(), sample->size());
    }
    // An object header moved by a byte: the table no longer names where it stands.
    std::string moved(gs.begin(), gs.end());
    const std::size_t object = moved.find(" 0 obj", moved.find(" 0 obj") + 1);
    ASSERT_NE(object, std::string::npos);
    moved.insert(moved.rfind('\n', object) + 1, " ");
    const ParseOutcome doubtful = ParseWhole(Pdf(), Cat(Bytes(moved.begin(), moved.end()), after));
    ASSERT_EQ(doubtful.result, kComplete);
    EXPECT_EQ(doubtful.parser->VouchedUntil(), 0u);
}

// A stream's first filter says what its data may hold: data it codes (compressed, or coded as
// text) holds no file as it was written, and is passed over as the document's samples, which its
// offsets vouch only as not cut; an image coded as a picture is one picture of the document's own;
// data without a filter, or with one not told apart here, may hold any file.
TEST(PdfParser, AStreamsFirstFilterSaysWhatItsDataMayHold) {
    using engine::carve::Holding;
    struct Case {
        const char* dictionary;
        bool samples;
        Holding holding;  // of a file inside its data
    };
    const std::vector<Case> cases = {
        {"/Length 64 /Filter /FlateDecode", true, Holding::no},
        {"/Filter/FlateDecode /Length 64", true, Holding::no},
        {"/Length 64 /Filter [/ASCII85Decode /FlateDecode]", true, Holding::no},
        {"/Length 64 /Filter [ /LZWDecode ]", true, Holding::no},
        {"/Length 64 /Filter /RunLengthDecode", true, Holding::no},
        {"/Length 64 /Filter /ASCIIHexDecode", true, Holding::no},
        {"/Length 64 /Filter /CCITTFaxDecode", true, Holding::no},
        {"/Length 64 /Filter /JBIG2Decode", true, Holding::no},
        {"/Length 9 0 R /Filter /FlateDecode", true, Holding::no},
        {"/Length 64 /Filter /DCTDecode", false, Holding::maybe},
        {"/Length 64 /Filter [/DCTDecode]", false, Holding::maybe},
        {"/Length 64 /Filter /JPXDecode", false, Holding::maybe},
        {"/Length 64 /Filter /Crypt", false, Holding::maybe},
        {"/Length 64", false, Holding::maybe},
        {"/Length 64 /DecodeParms << /Predictor 12 >>", false, Holding::maybe},
    };
    const std::string data(64, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        // An object before it names a filter but holds no stream: its filter is not the stream's.
        const std::string doc = Doc("1 0 obj\n<< /Filter /FlateDecode >>\nendobj\n2 0 obj\n<< " +
                                    std::string(c.dictionary) + " >>\nstream\n" + data + "\nendstream\nendobj\n");
        const Bytes bytes(doc.begin(), doc.end());
        const std::uint64_t start = doc.find("stream\n") + 7;
        const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start + 20));
        const ParseOutcome inside = ParseWhole(Pdf(), head);
        ASSERT_NE(inside.parser, nullptr);
        const engine::carve::UncheckedStretch u = inside.parser->Unchecked();
        EXPECT_EQ(u.from, start);
        EXPECT_EQ(u.samples, c.samples);
        const ParseOutcome whole = ParseWhole(Pdf(), Cat(bytes, Random(600, 5)));
        ASSERT_EQ(whole.result, kComplete);
        EXPECT_EQ(whole.parser->Holds(start + 8, 40, engine::carve::FormatCategory::image), c.holding);
        // Outside the stream's data nothing says so.
        EXPECT_EQ(whole.parser->Holds(start - 20, 10, engine::carve::FormatCategory::image), Holding::maybe);
    }
}

TEST(PdfHeader, Rules) {
    struct Case {
        const char* what;
        std::string text;
        int score;  // -1 refused
    };
    const std::string body(40, 'x');
    const Case cases[] = {
        {"version line", "%PDF-1.7\n" + body, 80},
        {"version 2.0, CR", "%PDF-2.0\r" + body, 80},
        {"blanks before the line end", "%PDF-1.4 \t \r\n" + body, 80},
        {"object header near the start", "%PDF-1.5\n%\xE2\xE3\n12 0 obj\n<<>>\nendobj\n" + body, 90},
        {"object header without a digit before", "%PDF-1.5\n x 0 obj" + body, 80},
        {"version 3", "%PDF-3.0\n" + body, -1},
        {"no dot", "%PDF-1x4\n" + body, -1},
        {"text after the version", "%PDF-1.4x\n" + body, -1},
        {"blanks up to offset 16", "%PDF-1.4        \n" + body, 80},
        {"blanks past offset 16", "%PDF-1.4         \n" + body, -1},
        {"too short", "%PDF-1.", -1},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const Bytes bytes = B(c.text);
        const bool ok = Pdf().CheckHeader(bytes.data(), bytes.size(), match);
        EXPECT_EQ(ok, c.score >= 0) << c.what;
        if (ok) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

TEST(PdfParser, EdgeCases) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0";
    struct Case {
        const char* what;
        std::string bytes;
        std::uint8_t result;
        std::size_t length;
        const wchar_t* name = L"";
        const char* extension = "";
        bool protectedFlag = false;
    };
    const std::string twoUpdates = Doc(kInfo) + Update("2 0 obj\n<< /A 1 >>\nendobj\n") +
                                   Update("3 0 obj\n<< /Producer (x) /Title (Revised) >>\nendobj\n");
    const std::string tagged = Doc(kInfo) + "%BeginToolUpdate\n" + Update("3 0 obj\n<< /Producer (x) /Title (Tagged) >>\nendobj\n");
    const std::string crlf = Doc(kInfo, "\r\n");
    const std::string spaces = Doc(kInfo);
    const std::string referenced =
        Doc("2 0 obj\n<< /Length 10 0 R >>\nstream\nendobj %%EOF startxref junk\nendstream\nendobj\n" + kInfo);
    const std::string wrongLength =
        Doc("2 0 obj\n<< /Length 5 >>\nstream\nhello\nendXX startxref\n%%EOF\nendstream\nendobj\n" + kInfo);
    const std::string hexTitle = Doc("1 0 obj\n<< /Producer (p) /Title <FEFF00410042> >>\nendobj\n");
    const std::string xmp =
        "<x:xmpmeta><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Secret Plans</rdf:li></rdf:Alt></dc:title>";
    const std::string encrypted = Doc(
        "1 0 obj\n<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp +
        "\nendstream\nendobj\n"
        "2 0 obj\n<< /Producer <0011AA> /Title <77FF00> >>\nendobj\n"
        "trailer\n<< /Encrypt 3 0 R >>\n");
    const std::string creator = Doc("1 0 obj\n<< /Creator (Adobe Illustrator 27.0) /Title (Logo) >>\nendobj\n");
    const std::string escapes = Doc("1 0 obj\n<< /Author (a) /Title (A\\(b\\) \\101\\n(nested) x\\\ny) >>\nendobj\n");
    const Case cases[] = {
        {"two incremental updates", twoUpdates + "\0\0\0"s, kComplete, twoUpdates.size(), L"Revised"},
        {"a comment line before an update", tagged + jpeg, kComplete, tagged.size(), L"Tagged"},
        {"CR LF after the marker, then a JPEG", crlf + jpeg, kComplete, crlf.size(), L"Plain Title"},
        {"40 spaces after the marker", spaces + std::string(40, ' ') + "1 0 obj", kComplete, spaces.size(),
         L"Plain Title"},
        {"length by reference: searched", referenced + jpeg, kComplete, referenced.size(), L"Plain Title"},
        {"wrong declared length: searched", wrongLength + jpeg, kComplete, wrongLength.size(), L"Plain Title"},
        {"hexadecimal UTF-16 title", hexTitle + jpeg, kComplete, hexTitle.size(), L"AB"},
        {"encrypted, clear XMP title", encrypted + jpeg, kComplete, encrypted.size(), L"Secret Plans", "", true},
        {"Illustrator creator", creator + jpeg, kComplete, creator.size(), L"Logo", "ai"},
        {"literal escapes", escapes + jpeg, kComplete, escapes.size(), L"A(b) A (nested) xy"},
        {"no marker at all", "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n" + std::string(600, '\0'), kReject, 0},
        {"marker without startxref", "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n%%EOF\n" + std::string(600, '\0'), kReject, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = B(c.bytes);
        const SplitAnswer out = FeedSplit(Pdf(), bytes, bytes.size());
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
        EXPECT_EQ((out.match.flags & engine::carve::kMatchProtected) != 0, c.protectedFlag) << c.what;
        EXPECT_EQ(SplitMismatch(Pdf(), bytes), "") << c.what;
    }
}

TEST(PdfParser, MarkerLeftByTheInputIsKeptByFinish) {
    const std::string doc = Doc(kInfo);
    const SplitAnswer out = FeedSplit(Pdf(), B(doc), 7);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.length, doc.size());
    EXPECT_EQ(out.match.name, L"Plain Title");

    // The input stops inside an update: the original revision is kept.
    const std::string cut = Doc(kInfo) + "2 0 obj\n<< /A 1 >>\n";
    EXPECT_EQ(FeedSplit(Pdf(), B(cut), 3).length, doc.size());
}

TEST(PdfParser, DeclaredSizeWhileWaitingAfterAMarker) {
    const std::string doc = Doc(kInfo);
    auto parser = Pdf().CreateParser({});
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), &length), 0);
    EXPECT_EQ(parser->DeclaredSize(), doc.size());
    const std::string more = "  2 0 obj\n";
    EXPECT_EQ(parser->Feed(reinterpret_cast<const std::uint8_t*>(more.data()), more.size(), &length), 0);
    EXPECT_EQ(parser->DeclaredSize(), 0u);
}

// A /Length that reaches past the largest PDF carved would skip whatever follows; the stream is
// searched for its end instead.
TEST(PdfParser, ImpossibleDeclaredLengthIsSearched) {
    const std::string doc =
        Doc("2 0 obj\n<< /Length 9999999999 >>\nstream\nabc\nendstream\nendobj\n" + kInfo);
    const SplitAnswer out = FeedSplit(Pdf(), Cat(B(doc), B("\xFF\xD8\xFF\xE0")), 64);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, doc.size());
}

// Bytes read ahead to match "endstream" or an update count once, whether matched or read again.
TEST(PdfParser, HeldBytesCountOnce) {
    const std::string doc =
        Doc("2 0 obj\n<< /Length 3 >>\nstream\nabc\nendst\nendstream\nendobj\n" + kInfo) +
        Update("3 0 obj\n<< /B 2 >>\nendobj\n");
    for (const std::uint64_t step : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{doc.size() + 4}}) {
        const SplitAnswer out = FeedSplit(Pdf(), Cat(B(doc), B("\xFF\xD8\xFF\xE0")), step);
        EXPECT_EQ(out.result, kComplete) << step;
        EXPECT_EQ(out.length, doc.size()) << step;
    }
}

TEST(PdfParser, TopLevelLimits) {
    // 512 NUL bytes in a row before any marker end the candidate; so do 256 KiB without a token.
    const std::string nuls = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n" + std::string(512, '\0') + Doc(kInfo);
    EXPECT_EQ(FeedSplit(Pdf(), B(nuls), 4096).result, kReject);
    const std::string filler = "%PDF-1.4\n1 0 obj\n" + std::string(0x40001, 'a') + "\nendobj\n" + Doc(kInfo);
    EXPECT_EQ(FeedSplit(Pdf(), B(filler), 65536).result, kReject);
    // Just under the limit the document is whole.
    const std::string under = "%PDF-1.4\n1 0 obj\n" + std::string(0x3FF00, 'a') + "\nendobj\n" + kInfo +
                              "xref\ntrailer\n<< >>\nstartxref\n9\n%%EOF\n";
    EXPECT_EQ(FeedSplit(Pdf(), Cat(B(under), B("\xFF")), 65536).length, under.size());
}

TEST(PdfText, StringDecoding) {
    using namespace engine::formats::pdf;
    EXPECT_EQ(DecodeHexString("48 65 6c6C 6"), std::string("Hell`"));
    EXPECT_EQ(DecodeLiteralString("a\\nb\\\\c\\)\\0\\101\\1234"), std::string("a\nb\\c)\0AS4", 10));
    EXPECT_EQ(DecodeLiteralString("x\\\r\ny\\\nz\\q"), "xyzq");
    const std::wstring pair{L'A', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(TextStringToWide("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00\x42"s), pair);
    EXPECT_EQ(TextStringToWide("\xEF\xBB\xBF\xC3\xA9"), L"\u00E9");
    EXPECT_EQ(TextStringToWide("a\x01\x80\x92\x9F\xA0\xE9"), L"a \u2022\u2122\uFFFD\u20AC\u00E9");
}

}  // namespace
}  // namespace velmora::test
