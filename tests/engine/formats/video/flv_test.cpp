// FLV module: ffmpeg's files end after their last PreviousTagSize and are named from onMetaData;
// copies with PreviousTagSize fields zeroed, cut or zeroed blocks; hand-built tags and AMF
// metadata cover the header limits and the name rules.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace flv_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::carve::EndConfidence::kExact;
using engine::carve::EndConfidence::kUnverified;

const engine::carve::IFormatModule& Flv() { return *ModuleNamed("flv"); }

const Bytes kZeros(4096, 0);


// Offsets of every PreviousTagSize after a tag.
std::vector<std::size_t> TagSizeFields(const Bytes& file) {
    std::vector<std::size_t> fields;
    std::size_t at = U32BeAt(file, 5) + 4;
    while (at + 11 <= file.size()) {
        const std::size_t size = (std::size_t(file[at + 1]) << 16) | (std::size_t(file[at + 2]) << 8) | file[at + 3];
        at += 11 + size;
        if (at + 4 > file.size()) break;
        fields.push_back(at);
        at += 4;
    }
    return fields;
}

TEST(FlvSamples, EndAfterTheLastTagWithTheirNames) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    const Case cases[] = {
        {"flv_titled.flv", L"Lighthouse"},
        {"flv_h264.flv", L""},
        {"flv_dated.flv", L"VID_20080310_150443"},
        {"flv_bigmeta.flv", L""},  // its metadata tag is over 64 KiB and not read
        {"flv_pipe.flv", L""},
    };
    for (const Case& c : cases) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, VideoSample("flv_h264.flv")}) {
            const Carved out = CarveEveryWay(Flv(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.confidence, kExact) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
        }
    }
}

TEST(FlvSamples, ChangedCopies) {
    const Bytes file = VideoSample("flv_titled.flv");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const std::vector<std::size_t> fields = TagSizeFields(file);
    ASSERT_GT(fields.size(), 10u);
    ASSERT_EQ(fields.back() + 4, file.size());
    Bytes lastZeroed = file;
    PutU32Be(lastZeroed, fields.back(), 0);
    Bytes allZeroed = file;
    for (std::size_t f : fields) PutU32Be(allZeroed, f, 0);
    Bytes zeroed = file;
    std::fill(zeroed.begin() + 8192, zeroed.begin() + 12288, 0);
    // The first PreviousTagSize inside the zeroed block reads 0: its tag counts and the file ends
    // right after that tag's data, an end it cannot vouch for where the sizes before were filled.
    std::size_t inBlock = 0;
    for (std::size_t f : fields) {
        if (inBlock == 0 && f >= 8192) inBlock = f;
    }
    ASSERT_LE(inBlock + 4, 12288u);
    std::size_t beforeCut = 0;
    for (std::size_t f : fields) {
        if (f + 4 <= 15000) beforeCut = f + 4;
    }
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const Bytes cut(file.begin(), file.begin() + 15000);
    const std::vector<Case> cases = {
        {"last PreviousTagSize 0, then zeros", Concat(lastZeroed, kZeros), kComplete, file.size() - 4, kUnverified},
        {"last PreviousTagSize 0, then the end", lastZeroed, kMore, file.size() - 4, kUnverified},
        {"every PreviousTagSize 0", Concat(allZeroed, kZeros), kComplete, file.size() - 4, kExact},
        {"a zeroed block", zeroed, kComplete, inBlock, kUnverified},
        // Its metadata states the whole file's size: a chain that ends short of it was cut.
        {"cut inside a tag", cut, kMore, beforeCut, kUnverified},
        {"cut inside a tag, then another file", Concat(cut, NoiseBytes(8192, 5)), kComplete, beforeCut, kUnverified},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Flv(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
        EXPECT_EQ(out.match.name, L"Lighthouse") << c.what;
    }
}

void U24(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes Tag(std::uint8_t type, const Bytes& data) {
    Bytes b = {type};
    U24(b, static_cast<std::uint32_t>(data.size()));
    b = Concat(b, Bytes(7, 0));  // timestamp, its extension and the stream id
    b = Concat(b, data);
    AppendU32Be(b, static_cast<std::uint32_t>(data.size() + 11));
    return b;
}

Bytes Header(std::uint32_t dataOffset = 9) {
    Bytes b = {'F', 'L', 'V', 1, 5};
    AppendU32Be(b, dataOffset);
    b.resize(dataOffset, 0);
    AppendU32Be(b, 0);
    return b;
}

Bytes AmfString(const std::string& s) {
    Bytes b = {static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
    AppendText(b, s);
    return b;
}

// onMetaData as an ECMA array of the given pairs (key, encoded value).
Bytes Metadata(const std::vector<std::pair<std::string, Bytes>>& pairs) {
    Bytes b = {2};
    b = Concat(b, AmfString("onMetaData"));
    b = Concat(b, {8, 0, 0, 0, static_cast<std::uint8_t>(pairs.size())});
    for (const auto& [key, value] : pairs) b = Concat(Concat(b, AmfString(key)), value);
    return Concat(b, {0, 0, 9});
}

Bytes StringValue(const std::string& s) { return Concat({2}, AmfString(s)); }

Bytes Nested(int levels) {
    Bytes b;
    for (int i = 0; i < levels; ++i) b = Concat(b, Concat({3}, AmfString("k")));
    b = Concat(b, StringValue("x"));
    for (int i = 0; i < levels; ++i) b = Concat(b, {0, 0, 9});
    return b;
}

TEST(FlvStructure, ChainsHeadersAndNames) {
    const Bytes media = Concat(Concat(Tag(9, Bytes(300, 1)), Tag(8, Bytes(50, 2))), Tag(9, Bytes(200, 3)));
    const Bytes three = Concat(Header(), media);
    const Bytes numberTitle = Concat({0}, Bytes(8, 0));
    struct Case {
        const char* what;
        Bytes file;
        bool header;
        std::uint8_t result;
        std::uint64_t length;
        const wchar_t* name;
    };
    const std::vector<Case> cases = {
        {"three tags, then zeros", three, true, kComplete, three.size(), L""},
        {"data offset 1024", Concat(Header(1024), media), true, kComplete, 1028 + media.size(), L""},
        {"data offset 1025", Concat(Header(1025), media), false, kReject, 0, L""},
        {"title as a number, creationdate as text",
         Concat(Concat(Header(), Tag(18, Metadata({{"title", numberTitle},
                                                   {"creationdate", StringValue("2008-03-10 15:04:43")}}))),
                media),
         true, kComplete, 0, L"VID_20080310_150443"},
        {"a value nested 9 deep ends the pair walk",
         Concat(Concat(Header(), Tag(18, Metadata({{"title", StringValue("Kept")}, {"deep", Nested(9)},
                                                   {"creationdate", StringValue("2008-03-10")}}))),
                media),
         true, kComplete, 0, L"Kept"},
        {"a script tag over 64 KiB is not read",
         Concat(Concat(Header(), Tag(18, Metadata({{"title", StringValue("Lost")}, {"pad", StringValue(std::string(65000, 'p'))},
                                                   {"more", StringValue(std::string(1000, 'q'))}}))),
                media),
         true, kComplete, 0, L""},
        {"a first tag of type 10", Concat(Header(), Tag(10, Bytes(20, 0))), false, kReject, 0, L""},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Flv(), Concat(c.file, kZeros), c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result != kComplete) continue;
        EXPECT_EQ(out.length, c.length == 0 ? c.file.size() : c.length) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
    }
}

// The metadata's "filesize", as the writer filled it in once the file was written: a chain that
// ends short of it, at a tag header that does not fit as at the file's end, was cut there or
// written over, and its end is not sound. A size of 0, not whole or not a number states nothing.
TEST(FlvStructure, AChainThatEndsShortOfTheStatedSizeIsNotSound) {
    const Bytes media = Concat(Concat(Tag(9, Bytes(300, 1)), Tag(8, Bytes(50, 2))), Tag(9, Bytes(200, 3)));
    const auto number = [](double value) {
        Bytes b = {0};
        AppendU64Be(b, std::bit_cast<std::uint64_t>(value));
        return b;
    };
    const auto file = [&](const Bytes& size) {
        const Bytes head = Concat(Header(), Tag(18, Metadata({{"title", StringValue("Pier")}, {"filesize", size}})));
        return Concat(head, media);
    };
    const std::uint64_t whole = file(number(0)).size();
    const std::uint64_t lastTag = whole - (11 + 200 + 4);
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t length;  // 0: all of it
        std::uint8_t confidence;
    };
    Bytes overLast = file(number(static_cast<double>(whole)));
    overLast[lastTag] = 0xFF;
    const std::vector<Case> cases = {
        {"its own size", file(number(static_cast<double>(whole))), 0, kExact},
        {"a larger size", file(number(static_cast<double>(whole + 4096))), 0, kUnverified},
        {"a smaller size", file(number(100)), 0, kExact},
        {"the last tag's header written over", overLast, lastTag, kUnverified},
        {"a size of 0", file(number(0)), 0, kExact},
        {"a size not whole", file(number(static_cast<double>(whole) + 4096.5)), 0, kExact},
        {"a size that is no number", file(StringValue("1048576")), 0, kExact},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Flv(), Concat(c.bytes, kZeros), c.what);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length == 0 ? c.bytes.size() : c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
        EXPECT_EQ(out.match.name, L"Pier") << c.what;
    }
}

// The data of an audio or video tag is samples: the size behind it vouches for it only as being
// there. A script tag's data is not.
TEST(FlvStructure, AudioAndVideoTagsDataIsSamples) {
    const Bytes file = VideoSample("flv_titled.flv");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
    std::size_t tag = 13;
    for (int i = 0; i < 8 && tag + 11 < file.size(); ++i) {
        const std::size_t size = (std::size_t{file[tag + 1]} << 16) | (std::size_t{file[tag + 2]} << 8) | file[tag + 3];
        const std::uint8_t type = file[tag] & 0x1F;
        if (size > 4 && i > 0) {
            const ParseOutcome inside = ParseWhole(Flv(), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(tag + 13)));
            ASSERT_NE(inside.parser, nullptr);
            const engine::carve::UncheckedStretch stretch = inside.parser->Unchecked();
            EXPECT_EQ(stretch.from, tag + 11) << "tag " << i;
            EXPECT_EQ(stretch.samples, type == 8 || type == 9) << "tag " << i << " of type " << int{type};
        }
        tag += 11 + size + 4;
    }
}

}  // namespace
}  // namespace velmora::test
