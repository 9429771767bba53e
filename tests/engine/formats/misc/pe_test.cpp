// Executable module: images from the mingw-w64 toolchain (stripped, unstripped, library, EFI,
// driver, build id, signed, self-extracting with ZIP, 7z, cabinet and installer configuration),
// and images built from the PE layout for the header, certificate, debug and symbol rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace pe_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Exe() { return *ModuleNamed("exe"); }

// The offsets build on each other: the signature (4 bytes) and file header (20) put the optional
// header at 0x98, its 112 fixed bytes put the directories at 0x108, and 16 directories of 8 bytes
// put the section table at 0x188. Two section headers of 40 bytes then end at 0x1D8, well inside
// the 0x400 bytes of headers.
constexpr std::size_t kPe = 0x80;
constexpr std::size_t kOptional = kPe + 24;
constexpr std::size_t kDirectories = kOptional + 112;
constexpr std::size_t kSections = kOptional + 240;

// What a test varies in a built image. A zero offset, size or count leaves that header field zero.
// The certificate and symbol positions are file offsets, while the debug position is an RVA.
// Callers use designated initializers, so the fields must be named in the order declared here.
struct Options {
    std::uint16_t sections = 2;
    std::uint32_t certificateOffset = 0;
    std::uint32_t certificateSize = 0;
    std::uint32_t symbolPointer = 0;
    std::uint32_t symbolCount = 0;
    std::uint32_t debugRva = 0;
};

// A PE32+ program: headers to 0x400, .text at 0x400 (0x1000 bytes), .data at 0x1400 (0x3C00
// bytes, RVA 0x2000), so the section data ends at 0x5000.
Bytes Image(const Options& o, std::size_t total = 0x5000) {
    Bytes f = Random(total, 17);
    // The random fill stands in for section data; the headers are cleared before any field is
    // written, so every field not set below reads as zero. The total must therefore be at least
    // 0x400.
    std::memset(f.data(), 0, 0x400);
    f[0] = 'M';
    f[1] = 'Z';
    U32(f, 60, kPe);
    std::memcpy(f.data() + kPe, "PE\0\0", 4);
    U16(f, kPe + 4, 0x8664);
    U16(f, kPe + 6, o.sections);
    U32(f, kPe + 12, o.symbolPointer);
    U32(f, kPe + 16, o.symbolCount);
    // The optional header's size is what places the section table, so it has to agree with
    // kSections: 0x98 + 240 = 0x188.
    U16(f, kPe + 20, 240);
    U16(f, kPe + 22, 0x22);
    U16(f, kOptional, 0x20B);
    U32(f, kOptional + 32, 0x1000);
    U32(f, kOptional + 36, 0x200);
    U32(f, kOptional + 60, 0x400);
    U16(f, kOptional + 68, 3);
    U32(f, kOptional + 108, 16);
    // Directory 4, the certificate table, is the one directory whose address is a file offset and
    // not an RVA.
    U32(f, kDirectories + 8 * 4, o.certificateOffset);
    U32(f, kDirectories + 8 * 4 + 4, o.certificateSize);
    U32(f, kDirectories + 8 * 6, o.debugRva);
    // One debug directory entry takes 28 bytes; without a debug RVA the size stays zero too, so
    // the directory is absent as a whole.
    U32(f, kDirectories + 8 * 6 + 4, o.debugRva != 0 ? 28 : 0);
    const char* names[] = {".text", ".data"};
    const std::uint32_t va[] = {0x1000, 0x2000};
    const std::uint32_t raw[] = {0x400, 0x1400};
    const std::uint32_t size[] = {0x1000, 0x3C00};
    // Both bounds matter: the arrays describe two sections, and a smaller section count writes
    // fewer headers. A larger count would leave the further headers zero.
    for (std::size_t k = 0; k < 2 && k < o.sections; ++k) {
        const std::size_t at = kSections + 40 * k;
        // The name is copied without its terminator; the cleared header already pads it with zeros
        // to its 8 bytes.
        std::memcpy(f.data() + at, names[k], std::strlen(names[k]));
        U32(f, at + 8, size[k]);
        U32(f, at + 12, va[k]);
        U32(f, at + 16, size[k]);
        U32(f, at + 20, raw[k]);
    }
    return f;
}

// Writes the 8-byte header of a certificate entry at a file offset. The file is grown with zeros
// when the entry runs past its end and is never shrunk. The length should equal the size given in
// the directory, as the callers here do with 0x200.
void Certificate(Bytes& f, std::size_t at, std::uint32_t length, std::uint16_t revision = 0x200) {
    if (f.size() < at + length) f.resize(at + length, 0);
    U32(f, at, length);
    U16(f, at + 4, revision);
    U16(f, at + 6, 2);
}

TEST(ExeLength, BuiltImages) {
    struct Case {
        const char* what;
        Bytes file;
        std::uint64_t length;  // 0: rejected
        std::uint8_t score;
    };
    Bytes signedImage = Image({.certificateOffset = 0x5000, .certificateSize = 0x200});
    Certificate(signedImage, 0x5000, 0x200);
    Bytes badCertificate = Image({.certificateOffset = 0x5000, .certificateSize = 0x200});
    Certificate(badCertificate, 0x5000, 0x200, 0x300);
    // 0x5004 leaves a remainder of 4 when divided by 8. The expected result is a lower score and a
    // length that stops at the section data, not a rejection.
    Bytes oddCertificate = Image({.certificateOffset = 0x5004, .certificateSize = 0x200});
    Certificate(oddCertificate, 0x5004, 0x200);
    // Ten symbol records of 18 bytes take 180 bytes, 0xB4, so the string table starts at 0x50B4.
    // Its size field counts its own 4 bytes, so a size of 2 cannot be real and the length ends
    // with the symbols.
    Bytes shortStrings = Image({.symbolPointer = 0x5000, .symbolCount = 10});
    shortStrings.resize(0x50B4 + 4, 0);
    U32(shortStrings, 0x50B4, 2);
    Bytes strings = Image({.symbolPointer = 0x5000, .symbolCount = 10});
    strings.resize(0x50B4 + 0x40, 0x41);
    // The size includes the size field itself, so the file ends at 0x50B4 + 0x40 = 0x50F4.
    U32(strings, 0x50B4, 0x40);
    // RVA 0x2000 is the start of .data, which lies at file offset 0x1400. In the entry there,
    // offset 16 holds the data's size and offset 24 its file pointer, so the data runs from 0x5000
    // to 0x5100.
    Bytes debugBehind = Image({.debugRva = 0x2000});  // the directory at the start of .data
    U32(debugBehind, 0x1400 + 16, 0x100);
    U32(debugBehind, 0x1400 + 24, 0x5000);
    debugBehind.resize(0x5100, 0x42);
    Bytes debugFar = Image({.debugRva = 0x2000});
    U32(debugFar, 0x1400 + 16, 0x100);
    // 0x105000 is 0x100000 past the section end and also beyond the bytes fed, so following this
    // pointer would keep the parser from completing at 0x5000.
    U32(debugFar, 0x1400 + 24, 0x105000);
    const Case cases[] = {
        {"sections only", Image({}), 0x5000, 95},
        {"certificate table last", signedImage, 0x5200, 95},
        {"implausible certificate header", badCertificate, 0, 95},
        {"certificate offset not a multiple of 8", oddCertificate, 0x5000, 85},
        {"string table size 2: no overlay", shortStrings, 0x50B4, 95},
        {"symbols and a string table", strings, 0x50B4 + 0x40, 95},
        // The symbol pointer is far behind the section data: ignored, the image is kept.
        {"stray symbol-table pointer", Image({.symbolPointer = 0x80000000u, .symbolCount = 10}), 0x5000, 95},
        {"debug data right behind the sections", debugBehind, 0x5100, 95},
        {"debug data 1 MiB further on", debugFar, 0x5000, 95},
    };
    for (const Case& c : cases) {
        // Random bytes follow every image, so a correct length has to come from the structures and
        // not from where the input stops.
        const SplitAnswer out = FeedSplit(Exe(), Cat(c.file, Random(9000, 23)), 4096);
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, c.score) << c.what;
        // The header check still accepts these images with their score; the rejection comes only
        // while feeding, once the certificate's own header is read.
        if (c.length == 0) {
            EXPECT_EQ(out.result, kReject) << c.what;
            continue;
        }
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.match.extension, "exe") << c.what;
        EXPECT_EQ(SplitMismatch(Exe(), Cat(c.file, Bytes(3000, 0))), "") << c.what;
    }
    engine::carve::HeaderMatch match;
    // Only the first 0x1000 bytes are given, yet the size comes out as 0x5000 + 0x200: it is
    // worked out from the header fields, before the certificate itself has been seen.
    EXPECT_TRUE(Exe().CheckHeader(signedImage.data(), 0x1000, match));
    EXPECT_EQ(match.size, 0x5200u);
}

// Each case spoils one field of an otherwise accepted image, so a refusal can be put down to that
// field alone. The value is written little-endian over the given width: 0x82 with width 4 becomes
// 82 00 00 00. The "not executable" case turns 0x22 into 0x20, which clears just the executable
// bit.
TEST(ExeHeader, Rules) {
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int width;
    };
    for (const Case c : {Case{"no sections", kPe + 6, 0, 2}, Case{"97 sections", kPe + 6, 97, 2},
                         Case{"not executable", kPe + 22, 0x20, 2}, Case{"e_lfanew not aligned", 60, 0x82, 4},
                         Case{"no PE signature", kPe + 1, 'X', 1}, Case{"optional magic", kOptional, 0x10C, 2},
                         Case{"file alignment 8", kOptional + 36, 8, 4}}) {
        Bytes f = Image({});
        for (int k = 0; k < c.width; ++k) f[c.at + k] = static_cast<std::uint8_t>(c.value >> (8 * k));
        engine::carve::HeaderMatch match;
        EXPECT_FALSE(Exe().CheckHeader(f.data(), f.size(), match)) << c.what;
    }
    // Odd values only lower the score.
    Bytes odd = Image({});
    U16(odd, kPe + 4, 0x1234);  // unknown machine
    U16(odd, kOptional + 68, 99);  // unknown subsystem
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Exe().CheckHeader(odd.data(), odd.size(), match));
    // The plain image scores 95, so the unknown machine and subsystem together cost 30 points
    // while the match stands.
    EXPECT_EQ(match.score, 65);
    const Bytes good = Image({});
    // 0x100 bytes end inside the optional header, which runs from 0x98 to 0x188, so even a good
    // image is refused when its headers are cut. Only the return value counts here, as the match
    // still carries the previous call's data.
    EXPECT_FALSE(Exe().CheckHeader(good.data(), 0x100, match));
}

TEST(ExeLength, CutImagesAreNotKept) {
    const Bytes image = Image({});
    // The cuts fall at 0x2800, in the middle of .data, and at 0x4FFF, where a single byte is
    // lacking. Both must report length 0, not the part that was present.
    for (const std::size_t cut : {image.size() / 2, image.size() - 1}) {
        const Bytes part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        const SplitAnswer out = FeedSplit(Exe(), part, 1000);
        EXPECT_NE(out.result, kComplete);
        EXPECT_EQ(out.length, 0u);
    }
    // Ending right at the image's end: kept.
    EXPECT_EQ(FeedSplit(Exe(), image, 1000).length, image.size());
}

// The length defaults to 0, which the tests read as "fixture not there", so a real expectation
// must have a length above 0.
struct Expected {
    std::uint64_t length = 0;
    std::wstring name;
    std::string extension;
};

// Reads three fields separated by white space: length, name, extension. A name therefore cannot
// contain spaces, and "-" stands for an image that carries no name. When the fixture cannot be
// read the text is empty, the extractions fail and the length stays 0.
Expected ReadExpected(const std::wstring& file) {
    const Bytes text = ReadFixture(file);
    std::istringstream in(std::string(text.begin(), text.end()));
    Expected e;
    std::string name;
    in >> e.length >> name >> e.extension;
    if (name != "-") e.name = platform::Utf8ToWide(name);
    return e;
}

TEST(ExeFixtures, ToolchainImages) {
    for (const char* stem : {"tool_stripped", "tool_unstripped", "lib", "loader", "driver", "buildid", "signed", "sfx_zip",
                             "sfx_7z", "sfx_cab", "sfx_config"}) {
        const std::wstring base = L"pe/" + platform::Utf8ToWide(stem);
        const Expected want = ReadExpected(base + L".expect");
        if (want.length == 0) VELMORA_SKIP_OR_FAIL("pe fixtures missing (tests/fixtures/gen/pe_files.sh)");
        // The expected extension is also the one the fixture is stored under, so the expectation
        // has to be read first.
        const Bytes file = ReadFixture(base + L"." + platform::Utf8ToWide(want.extension));
        ASSERT_EQ(file.size(), want.length) << stem;
        // Random bytes could be mistaken for more overlay and zeros for padding; neither may
        // change the length.
        for (const Bytes& after : {Random(20000, 31), Bytes(20000, 0)}) {
            const SplitAnswer out = FeedSplit(Exe(), Cat(file, after), 0, 3, 9000);
            EXPECT_TRUE(out.header) << stem;
            EXPECT_EQ(out.result, kComplete) << stem;
            EXPECT_EQ(out.length, want.length) << stem;
            EXPECT_EQ(out.match.name, want.name) << stem;
            EXPECT_EQ(out.match.extension, want.extension) << stem;
        }
        EXPECT_EQ(SplitMismatch(Exe(), file), "") << stem;
        // Cut: a cut image keeps nothing; a cut appended archive is dropped, the program kept.
        const std::uint64_t program = ReadExpected(L"pe/tool_stripped.expect").length;
        const bool appended = std::string(stem).rfind("sfx_", 0) == 0;
        const Bytes half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        // Which result applies depends on where the half falls. If the program had 40000 bytes, a
        // file of 100000 would be cut at 50000 and keep 40000, while one of 60000 would be cut at
        // 30000, inside the program, and keep nothing.
        EXPECT_EQ(FeedSplit(Exe(), half, 4096).length, appended && half.size() >= program ? program : 0u) << stem;
    }
}

// A 7z archive behind a self-extracting program is checked as the 7z module checks one: its next
// header's CRC holding proves the program and the archive its own; one that does not hold leaves
// the file its length, its end unverified. A start header right where the image ends vouches for
// the image.
TEST(ExeOverlay, A7zArchiveBehindTheImageIsChecked) {
    const std::uint64_t program = ReadExpected(L"pe/tool_stripped.expect").length;
    for (const char* stem : {"sfx_7z", "sfx_config"}) {
        SCOPED_TRACE(stem);
        const Bytes file = ReadFixture(L"pe/" + platform::Utf8ToWide(stem) + L".exe");
        if (file.empty() || program == 0) VELMORA_SKIP_OR_FAIL("pe fixtures missing (tests/fixtures/gen/pe_files.sh)");
        // In this fixture the archive starts right where the image ends; in the other one the
        // installer configuration comes in between. The difference shows only in the last
        // expectation.
        const bool direct = std::string(stem) == "sfx_7z";
        for (const bool damaged : {false, true}) {
            Bytes bytes = file;
            // The byte must be flipped before the random tail is added, since the position is
            // counted from the archive's end.
            if (damaged) bytes[bytes.size() - 2] ^= 0x10;  // inside the next header
            bytes = Cat(bytes, Random(8192, 5));
            engine::carve::HeaderMatch match;
            ASSERT_TRUE(Exe().CheckHeader(bytes.data(), bytes.size(), match));
            const std::unique_ptr<engine::carve::IFormatParser> parser = Exe().CreateParser(match);
            std::uint64_t length = 0;
            std::uint8_t result = engine::carve::FeedResult::kMore;
            // Feeding stops at the first answer other than kMore, so the parser is not fed again
            // after it completes. The last chunk is trimmed to what is left.
            for (std::uint64_t at = 0; at < bytes.size() && result == engine::carve::FeedResult::kMore; at += 3000) {
                result = parser->Feed(bytes.data() + at, std::min<std::uint64_t>(3000, bytes.size() - at), &length);
            }
            ASSERT_EQ(result, kComplete) << damaged;
            EXPECT_EQ(length, file.size()) << damaged;
            EXPECT_EQ(parser->EndConfidence(), damaged ? engine::carve::EndConfidence::kUnverified
                                                       : engine::carve::EndConfidence::kExact)
                << damaged;
            // Three outcomes: an intact archive vouches for the whole file. With a damaged next
            // header, an archive right behind the image still vouches for the program plus the 32
            // bytes of the 7z start header, and one behind a configuration vouches for nothing.
            EXPECT_EQ(parser->VouchedUntil(), damaged ? (direct ? program + 32 : 0) : file.size()) << damaged;
        }
    }
}

// A file found whole inside an image: one its resource directory places (the version resource,
// found by its key) is the image's own; anything else it may hold all the same.
TEST(ExeHolding, AResourceIsTheImagesOwn) {
    const Bytes file = ReadFixture(L"pe/tool_stripped.exe");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("pe fixtures missing (tests/fixtures/gen/pe_files.sh)");
    const std::u16string key = u"VS_VERSION_INFO";
    // The key is compared as raw UTF-16 code units in the host's byte order, which must be
    // little-endian to match the bytes in the image. The terminator is left out.
    const Bytes keyBytes(reinterpret_cast<const std::uint8_t*>(key.data()),
                         reinterpret_cast<const std::uint8_t*>(key.data() + key.size()));
    const auto found = std::search(file.begin(), file.end(), keyBytes.begin(), keyBytes.end());
    ASSERT_NE(found, file.end());
    // Three 16-bit fields come before the key, so the resource starts 6 bytes ahead of it.
    const std::uint64_t at = static_cast<std::uint64_t>(found - file.begin()) - 6;  // length, value length, type
    // The first field is the resource's total length, low byte first: bytes 34 03 would give
    // 0x334, or 820.
    const std::uint64_t length = static_cast<std::uint64_t>(file[at]) | static_cast<std::uint64_t>(file[at + 1]) << 8;
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Exe().CheckHeader(file.data(), file.size(), match));
    const std::unique_ptr<engine::carve::IFormatParser> parser = Exe().CreateParser(match);
    const Bytes fed = Cat(file, Bytes(4096, 0));
    std::uint64_t kept = 0;
    // The parser has to complete before it is asked about ranges, as the answers depend on the
    // resource directory it has read.
    ASSERT_EQ(parser->Feed(fed.data(), fed.size(), &kept), kComplete);
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    // Only the exact start and length count as the image's own. A range with the same end but a
    // start 4 bytes later, one with the same start but 4096 bytes longer, and one at the start of
    // .text all stay undecided instead of being refused.
    EXPECT_EQ(parser->Holds(at, length, FormatCategory::document), Holding::yes);
    EXPECT_EQ(parser->Holds(at + 4, length - 4, FormatCategory::document), Holding::maybe);
    EXPECT_EQ(parser->Holds(at, length + 4096, FormatCategory::document), Holding::maybe);
    EXPECT_EQ(parser->Holds(0x400, 100, FormatCategory::image), Holding::maybe);
}

}  // namespace
}  // namespace velmora::test
