// RealMedia module: the packets inside a DATA chunk are walked, so its end is sound only where
// they fill it. ffmpeg's files state it 10 bytes past what they write (all their packets, then
// 8 zero bytes): they end after those zeros, approximately. Named by the content description;
// copies with RealVideo 4 media properties, a TAG trailer, index chunks and damaged chunk
// headers and data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace real_media_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Rm() { return *ModuleNamed("rm"); }

const Bytes kZeros(4096, 0);


std::size_t Find(const Bytes& b, const std::string& text) {
    return static_cast<std::size_t>(std::search(b.begin(), b.end(), text.begin(), text.end()) - b.begin());
}

Bytes Chunk(const char* id, std::uint16_t version, const Bytes& body) {
    Bytes b;
    AppendText(b, id);
    AppendU32Be(b, static_cast<std::uint32_t>(body.size() + 10));
    b.push_back(static_cast<std::uint8_t>(version >> 8));
    b.push_back(static_cast<std::uint8_t>(version));
    return Concat(b, body);
}

TEST(RealMediaSamples, FfmpegsFilesEndAfterTheirPacketsApproximately) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    for (const Case c : {Case{"rm_titled.rm", L"Jo - Canal"}, Case{"rm_rv20.rm", L""}, Case{"rm_audio.rm", L""}}) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        const std::size_t data = Find(file, "DATA");
        const std::uint64_t stated = data + U32BeAt(file, data + 4);
        ASSERT_EQ(stated, file.size() + 10) << c.file;
        struct Tail {
            const char* what;
            Bytes bytes;
            std::uint8_t result;
        };
        for (const Tail& t : {Tail{"alone", {}, kMore}, Tail{"zeros", kZeros, kComplete},
                              Tail{"noise", NoiseBytes(4096, 5), kComplete}}) {
            const std::string what = std::string(c.file) + ", then " + t.what;
            const Carved out = CarveEveryWay(Rm(), Concat(file, t.bytes), what);
            EXPECT_TRUE(out.header) << what;
            EXPECT_EQ(out.match.score, 90) << what;
            EXPECT_EQ(out.result, t.result) << what;
            EXPECT_EQ(out.length, file.size()) << what;
            EXPECT_EQ(out.confidence, 1) << what;
            EXPECT_EQ(out.match.extension, "rm") << what;
            EXPECT_EQ(out.match.name, c.name) << what;
        }
    }
}

// A packet's data is samples, with its header past the version (the length, bounded by the chunk
// alone, the stream, time stamp and flags). While packets are still missing, a header behind it
// that does not fit has the rest of the chunk passed over, from that header's start: the packet
// runs on to the chunk's end; the last one stated ends where it says.
TEST(RealMediaStructure, PacketsAreSamplesThatRunOnWhilePacketsAreMissing) {
    const Bytes file = VideoSample("rm_rv20.rm");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
    const std::size_t data = Find(file, "DATA");
    const std::uint64_t chunkEnd = data + U32BeAt(file, data + 4);
    const std::uint32_t stated = U32BeAt(file, data + 10);
    std::size_t packet = data + 18;
    for (std::uint32_t n = 1; n <= stated; ++n) {
        const std::size_t size = (std::size_t{file[packet + 2]} << 8) | file[packet + 3];
        if (n == 1 || n == stated) {
            const ParseOutcome inside = ParseWhole(Rm(), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(packet + 6)));
            ASSERT_NE(inside.parser, nullptr);
            const engine::carve::UncheckedStretch stretch = inside.parser->Unchecked();
            EXPECT_EQ(stretch.from, packet + 2) << "packet " << n;
            EXPECT_TRUE(stretch.samples) << "packet " << n;
            EXPECT_EQ(stretch.until, n < stated ? chunkEnd : packet + size) << "packet " << n;
            EXPECT_EQ(stretch.exact, n == stated) << "packet " << n;
        }
        if (n == 2) {
            // A picture's first bytes written over the second packet's header, or over its length
            // (a packet's length, as long as it fits the chunk, goes with its data): the Feed that
            // begins there begins in the samples passed over, joined with the first packet's data
            // where the second's header did not fit.
            const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
            for (const std::size_t at : {packet, packet + 1, packet + 2}) {
                Bytes over = file;
                std::copy(jpeg.begin(), jpeg.end(), over.begin() + static_cast<std::ptrdiff_t>(at));
                const ParseOutcome cut = ParseCutAt(Rm(), over, at);
                ASSERT_NE(cut.parser, nullptr);
                const engine::carve::UncheckedStretch began = cut.parser->SamplesAtFeedStart();
                const bool lengthFits = at == packet + 2 && packet + 0xFFD8 <= chunkEnd;
                EXPECT_EQ(began.from, lengthFits ? packet + 2 : data + 18 + 2) << at;
                const ParseOutcome past =
                    ParseWhole(Rm(), Bytes(over.begin(), over.begin() + static_cast<std::ptrdiff_t>(at + 20)));
                EXPECT_EQ(past.parser->Unchecked().from, lengthFits ? packet + 2 : packet) << at;
                EXPECT_GT(began.until, at) << at;
                EXPECT_TRUE(began.samples) << at;
            }
        }
        packet += size;
    }
}

// Written to a pipe, ffmpeg cannot come back to fill in the DATA chunk: it stays 18 bytes long
// with no packet count, and the packets follow it, then the 8-byte end marker. They are walked
// to where they stop, an end that nothing states.
TEST(RealMediaSamples, PacketsBehindAnEmptyDataChunkAreWalkedToTheirEnd) {
    const Bytes seekable = VideoSample("rm_audio.rm");
    if (seekable.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const std::size_t data = Find(seekable, "DATA");
    Bytes piped = seekable;  // as ffmpeg writes the same recording to a pipe
    PutU32Be(piped, data + 4, 18);
    PutU32Be(piped, data + 10, 0);
    Bytes corrected = seekable;
    PutU32Be(corrected, data + 4, static_cast<std::uint32_t>(seekable.size() - data));
    const Bytes emptyData = Chunk("DATA", 0, Bytes(8, 0));
    const Bytes emptyThenData = Concat(Concat(Bytes(corrected.begin(), corrected.begin() + static_cast<std::ptrdiff_t>(data)),
                                              emptyData),
                                       Bytes(corrected.begin() + static_cast<std::ptrdiff_t>(data), corrected.end()));
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"written to a pipe, then zeros", Concat(piped, kZeros), kComplete, piped.size(), 2},
        {"written to a pipe, then noise", Concat(piped, NoiseBytes(500, 9)), kComplete, piped.size(), 2},
        {"written to a pipe, alone", piped, kMore, piped.size(), 2},
        {"an empty DATA chunk, then one with the packets", Concat(emptyThenData, kZeros), kComplete, emptyThenData.size(),
         0},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Rm(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
    }
}

TEST(RealMediaSamples, ChangedCopies) {
    const Bytes original = VideoSample("rm_titled.rm");
    if (original.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    Bytes file = original;  // the DATA size corrected to what was written
    const std::size_t data = Find(file, "DATA");
    PutU32Be(file, data + 4, static_cast<std::uint32_t>(file.size() - data));
    Bytes rv40 = file;
    const std::size_t codec = Find(rv40, "RV10");
    ASSERT_LT(codec, rv40.size());
    std::copy_n("RV40", 4, rv40.begin() + static_cast<std::ptrdiff_t>(codec));
    Bytes trailer(128, 0x20);
    std::copy_n("TAG", 3, trailer.begin());
    const Bytes index = Concat(Chunk("INDX", 0, Bytes(20, 1)), Chunk("INDX", 0, Bytes(8, 2)));
    Bytes shortData = file;
    PutU32Be(shortData, data + 4, 17);
    Bytes version3 = Concat(file, Chunk("INDX", 3, Bytes(20, 1)));
    Bytes bigCont = file;
    const std::size_t cont = Find(bigCont, "CONT");
    const std::size_t contEnd = cont + U32BeAt(bigCont, cont + 4);
    Bytes padded(bigCont.begin(), bigCont.begin() + static_cast<std::ptrdiff_t>(contEnd));
    padded.resize(cont + 2 * 1024 * 1024, 0);
    PutU32Be(padded, cont + 4, 2 * 1024 * 1024);
    bigCont = Concat(padded, Bytes(bigCont.begin() + static_cast<std::ptrdiff_t>(contEnd), bigCont.end()));

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        const char* extension;
        const wchar_t* name;
    };
    const std::vector<Case> cases = {
        {"RealVideo 4 media properties", Concat(rv40, kZeros), kComplete, rv40.size(), "rmvb", L"Jo - Canal"},
        {"a TAG trailer after the data", Concat(Concat(file, trailer), kZeros), kComplete, file.size() + 128, "rm",
         L"Jo - Canal"},
        {"index chunks, then garbage", Concat(Concat(file, index), NoiseBytes(64, 3)), kComplete, file.size() + index.size(),
         "rm", L"Jo - Canal"},
        {"a chunk of object version 3", version3, kComplete, file.size(), "rm", L"Jo - Canal"},
        {"a content description of 2 MiB is not read", Concat(bigCont, kZeros), kComplete, bigCont.size(), "rm", L""},
        {"a DATA chunk of size 17", shortData, kReject, 0, "", L""},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Rm(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        if (c.result != kComplete) continue;
        EXPECT_EQ(out.confidence, 0) << c.what;
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
    }
    // The DATA chunk's size stands where its packets break off (a zeroed block inside it, other
    // bytes in place of some), but the file holds bytes that are not its own: it is damaged.
    Bytes zeroedBlock = file;
    ASSERT_GT(zeroedBlock.size(), data + 12288);
    std::fill(zeroedBlock.begin() + static_cast<std::ptrdiff_t>(data + 8192),
              zeroedBlock.begin() + static_cast<std::ptrdiff_t>(data + 12288), 0);
    Bytes foreignBlock = file;
    const Bytes noise = NoiseBytes(4096, 6);
    std::copy(noise.begin(), noise.end(), foreignBlock.begin() + static_cast<std::ptrdiff_t>(data + 8192));
    for (const auto& [what, bytes] : {std::pair{"a zeroed block inside the data", zeroedBlock},
                                      std::pair{"a foreign block inside the data", foreignBlock}}) {
        const Carved damaged = CarveEveryWay(Rm(), Concat(bytes, kZeros), what);
        EXPECT_EQ(damaged.result, kComplete) << what;
        EXPECT_EQ(damaged.length, file.size()) << what;
        EXPECT_EQ(damaged.confidence, 0) << what;
        EXPECT_TRUE(ParseWhole(Rm(), Concat(bytes, kZeros)).parser->SuspectsForeignData()) << what;
    }
    EXPECT_FALSE(ParseWhole(Rm(), Concat(file, kZeros)).parser->SuspectsForeignData());
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(data + (file.size() - data) / 2));
    const Carved cutCopy = CarveEveryWay(Rm(), cut, "cut inside the data");
    EXPECT_EQ(cutCopy.result, kMore);
    EXPECT_EQ(cutCopy.length, file.size());
    EXPECT_EQ(cutCopy.confidence, 1);
    EXPECT_EQ(cutCopy.match.name, L"Jo - Canal");

    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Rm().CheckHeader(rv40.data(), 4096, match));
    EXPECT_EQ(match.extension, "rmvb");
}

}  // namespace
}  // namespace velmora::test
