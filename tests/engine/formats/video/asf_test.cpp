// ASF module: ffmpeg's WMV and WMA files end at their announced size with names from the
// Content Description or the creation date; a file written to a pipe (broadcast, Data Object
// without a size) is walked packet by packet; changed copies cover the Data Object and File
// Properties rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace asf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Asf() { return *ModuleNamed("asf"); }

const Bytes kZeros(4096, 0);

std::uint64_t U64Le(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

void SetLe(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::size_t FilePropertiesAt(const Bytes& b) {
    const Bytes guid = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    return static_cast<std::size_t>(std::search(b.begin(), b.end(), guid.begin(), guid.end()) - b.begin());
}

TEST(AsfSamples, EndAtTheirSizeWithTheirNames) {
    struct Case {
        const char* file;
        const char* extension;
        const wchar_t* name;
        std::uint8_t confidence;
        std::uint64_t trailer;  // bytes after the last object that are not part of the file
    };
    const Case cases[] = {
        {"asf_video.wmv", "wmv", L"Meadow", 0, 0},
        {"asf_audio.wma", "wma", L"Band - Song", 0, 0},
        {"asf_dated.wmv", "wmv", L"VID_20210304_050607", 0, 0},
        // ffmpeg ends a streamed file with a 12-byte "$E" streaming marker after the index.
        {"asf_pipe.wmv", "wmv", L"", 2, 12},
    };
    for (const Case& c : cases) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, VideoSample("asf_video.wmv")}) {
            const Carved out = CarveEveryWay(Asf(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 95) << c.file;
            EXPECT_EQ(out.length, file.size() - c.trailer) << c.file;
            EXPECT_EQ(out.confidence, c.confidence) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
        }
    }
}

TEST(AsfSamples, ChangedCopies) {
    const Bytes video = VideoSample("asf_video.wmv");
    const Bytes pipe = VideoSample("asf_pipe.wmv");
    if (video.empty() || pipe.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const std::size_t properties = FilePropertiesAt(video);
    const std::size_t header = U64Le(video, 16);
    const std::uint64_t packet = video[properties + 92] | (video[properties + 93] << 8);
    ASSERT_EQ(packet, 3200u);

    Bytes broadcast = video;
    broadcast[properties + 88] |= 1;
    Bytes sizeZero = video;
    SetLe(sizeZero, header + 16, 0, 8);
    Bytes sizeZeroVariable = sizeZero;
    SetLe(sizeZeroVariable, properties + 96, 3300, 4);
    Bytes smallFileSize = video;
    SetLe(smallFileSize, properties + 40, header + 49, 8);
    Bytes wrapping = video;
    SetLe(wrapping, header + 16, ~std::uint64_t{0} - 100, 8);
    Bytes pastDeclared = video;
    SetLe(pastDeclared, properties + 40, video.size() - 200, 8);
    Bytes pastDeclaredUncounted = pastDeclared;
    SetLe(pastDeclaredUncounted, header + 16, U64Le(video, header + 16) + 100, 8);
    Bytes zeroed = video;
    std::fill(zeroed.begin() + 8192, zeroed.begin() + 12288, 0);
    const std::size_t pipeData = U64Le(pipe, 16) + 50;

    struct Case {
        const char* what;
        Bytes bytes;
        bool header;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"broadcast: ends after the data and its index", Concat(broadcast, kZeros), true, kComplete, video.size(), 0},
        {"Data Object size 0, fixed packets", Concat(sizeZero, kZeros), true, kComplete, video.size(), 0},
        {"Data Object size 0, packet sizes differ", sizeZeroVariable, true, kReject, 0, 0},
        {"file size below header + 50", Concat(smallFileSize, kZeros), false, kComplete, video.size(), 0},
        {"a Data Object size that wraps", wrapping, true, kReject, 0, 0},
        // As a tagger leaves the announced size after growing the header: the Data Object's own
        // size, which its packet count confirms, decides.
        {"a Data Object its packets fill, past the announced size", Concat(pastDeclared, kZeros), true, kComplete,
         video.size(), 0},
        {"a Data Object past the announced size, more than its packets", pastDeclaredUncounted, true, kReject, 0, 0},
        {"a zeroed block inside the data", zeroed, true, kComplete, video.size(), 0},
        {"cut inside the data", Bytes(video.begin(), video.begin() + 9000), true, kMore, 0, 0},
        {"pipe, cut inside a packet", Bytes(pipe.begin(), pipe.begin() + static_cast<std::ptrdiff_t>(pipeData + 3 * 3200 + 100)),
         true, kMore, pipeData + 3 * 3200, 2},
        {"pipe, a broken packet", Concat(Bytes(pipe.begin(), pipe.begin() + static_cast<std::ptrdiff_t>(pipeData + 2 * 3200)),
                                         kZeros),
         true, kComplete, pipeData + 2 * 3200, 2},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Asf(), c.bytes, c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
    }
    const Carved declared = Carve(Asf(), video, Split::whole);
    EXPECT_EQ(declared.match.size, video.size());
    EXPECT_EQ(Carve(Asf(), broadcast, Split::whole).match.size, 0u);
    EXPECT_EQ(Carve(Asf(), pastDeclared, Split::whole).match.size, 0u);
}

// mutagen adds a cover to a WMA's header and leaves the announced file size as it was: the file
// still ends after its data, and its size is not taken from the header check.
TEST(AsfSamples, ATaggedWmaEndsAfterItsData) {
    const Bytes file = ReadFixture(L"media_pictures/wma_picture.wma");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("media_pictures/wma_picture.wma missing (tests/fixtures/make_all.sh)");
    ASSERT_LT(U64Le(file, FilePropertiesAt(file) + 40), file.size());
    const Carved out = CarveEveryWay(Asf(), Concat(file, kZeros), "wma_picture.wma");
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.match.size, 0u);
    EXPECT_EQ(out.match.name, L"The Quay Players - Harbour at dawn");
}

// Each packet that starts as the writer's (82 00 00) vouches for the packets before it, and the
// index object after the data for all of it. A packet that does not passes over the rest of the
// data as its size says, from that packet's start on (a file written over the packets may begin
// there, or in it); the file still ends at its announced size.
TEST(AsfSamples, PacketsAndTheIndexVouchForTheData) {
    const Bytes video = VideoSample("asf_video.wmv");
    if (video.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const std::size_t header = U64Le(video, 16);
    const std::uint64_t dataEnd = header + U64Le(video, header + 16);
    ASSERT_LT(dataEnd, video.size());
    const ParseOutcome whole = ParseWhole(Asf(), Concat(video, kZeros));
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), dataEnd);

    Bytes foreign = video;
    const std::size_t third = header + 50 + 2 * 3200;
    ASSERT_EQ(foreign[third], 0x82);
    std::fill(foreign.begin() + third, foreign.begin() + dataEnd + 24, 0x5A);
    const ParseOutcome cut = ParseWhole(Asf(), Concat(foreign, kZeros));
    EXPECT_EQ(cut.result, kComplete);
    EXPECT_EQ(cut.length, video.size());
    EXPECT_EQ(cut.parser->VouchedUntil(), third - 3200);
    const engine::carve::UncheckedStretch rest = ParseWhole(Asf(), Bytes(foreign.begin(), foreign.begin() + third + 500))
                                                     .parser->Unchecked();
    EXPECT_EQ(rest.from, third);
    EXPECT_EQ(rest.until, dataEnd);
    // A Feed begun at any byte of that start began in those samples, joined with the packet before,
    // which nothing vouched for.
    for (const std::size_t at : {third, third + 1, third + 2}) {
        const engine::carve::UncheckedStretch began = ParseCutAt(Asf(), Concat(foreign, kZeros), at).parser->SamplesAtFeedStart();
        EXPECT_EQ(began.from, third - 3200 + 3) << at;
        EXPECT_EQ(began.until, dataEnd) << at;
        EXPECT_TRUE(began.samples) << at;
    }
}

// The packets carry each stream's coded content. Where every stream is sound or video coded as
// frames that are no pictures (Windows Media Video here) they hold no file, even where the index
// behind vouches for them, and each packet runs on to the data's end (one that does not start as
// the writer's has the rest passed over). Video coded as pictures (Motion JPEG) and a JPEG stream
// may hold a picture; a stream of a kind not known anything.
TEST(AsfStructure, TheStreamsCodingsTellWhatThePacketsHold) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes video = VideoSample("asf_video.wmv");
    if (video.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const Bytes properties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    const Bytes videoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
    const Bytes jfifMedia = {0x00, 0xE1, 0x1B, 0xB6, 0x4E, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
    const Bytes fileTransfer = {0x2C, 0x22, 0xBD, 0x91, 0x1C, 0xF2, 0x7A, 0x49, 0x8B, 0x6D, 0x5A, 0xA8, 0x6B, 0xFC, 0x01, 0x85};
    std::size_t stream = 0;
    for (auto it = video.begin(); (it = std::search(it, video.end(), properties.begin(), properties.end())) != video.end(); ++it) {
        const auto at = static_cast<std::size_t>(it - video.begin());
        if (std::equal(videoMedia.begin(), videoMedia.end(), video.begin() + static_cast<std::ptrdiff_t>(at + 24))) stream = at;
    }
    ASSERT_NE(stream, 0u);
    const std::size_t header = U64Le(video, 16);
    const std::uint64_t dataEnd = header + U64Le(video, header + 16);
    const std::uint64_t second = header + 50 + 3200;  // the second packet

    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        Holding picture;
        Holding document;
    };
    const auto type = [stream](const Bytes& guid) {
        return [stream, guid](Bytes& b) { std::copy(guid.begin(), guid.end(), b.begin() + static_cast<std::ptrdiff_t>(stream + 24)); };
    };
    const std::vector<Case> cases = {
        {"as written", [](Bytes&) {}, Holding::no, Holding::no},
        {"coded as Motion JPEG",
         [stream](Bytes& b) {
             const char* mjpg = "MJPG";
             // The BITMAPINFOHEADER's compression, after the image's fields and the header's own.
             std::copy(mjpg, mjpg + 4, b.begin() + static_cast<std::ptrdiff_t>(stream + 78 + 11 + 16));
         },
         Holding::maybe, Holding::no},
        {"a JPEG stream", type(jfifMedia), Holding::maybe, Holding::no},
        {"a file transfer stream", type(fileTransfer), Holding::maybe, Holding::maybe},
    };
    for (const Case& c : cases) {
        Bytes file = video;
        c.change(file);
        const ParseOutcome whole = ParseWhole(Asf(), Concat(file, kZeros));
        ASSERT_EQ(whole.result, kComplete) << c.what;
        ASSERT_EQ(whole.parser->VouchedUntil(), dataEnd) << c.what;
        EXPECT_EQ(whole.parser->Holds(second + 500, 900, FormatCategory::image), c.picture) << c.what;
        EXPECT_EQ(whole.parser->Holds(second + 500, 900, FormatCategory::document), c.document) << c.what;

        const ParseOutcome inPacket = ParseWhole(Asf(), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(second + 500)));
        ASSERT_NE(inPacket.parser, nullptr) << c.what;
        const engine::carve::UncheckedStretch stretch = inPacket.parser->Unchecked();
        EXPECT_EQ(stretch.from, second + 3) << c.what;
        EXPECT_TRUE(stretch.samples) << c.what;
        const bool holdsNone = c.picture == Holding::no;
        EXPECT_EQ(stretch.until, holdsNone ? dataEnd : second + 3200) << c.what;
        EXPECT_EQ(stretch.exact, !holdsNone) << c.what;
    }
}

}  // namespace
}  // namespace velmora::test
