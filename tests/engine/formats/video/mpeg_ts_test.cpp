// Transport streams: ffmpeg's TS and M2TS end with their last packet, also where it runs over a
// sector boundary and ends the sound; copies that start at the PAT, carry a damaged section or a
// broken packet, and hand-made packet runs cover the scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace mpeg_ts_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Ts() { return *ModuleNamed("ts"); }

const Bytes kZeros(4096, 0);

TEST(MpegTsSamples, EndAtTheLastPacket) {
    struct Case {
        const char* file;
        const char* extension;
        std::uint8_t score;
    };
    for (const Case c : {Case{"ts_plain.ts", "ts", 40}, Case{"ts_m2ts.m2ts", "m2ts", 40}}) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, NoiseBytes(1000, 7)}) {
            const Carved out = CarveEveryWay(Ts(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, c.score) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
        }
    }
}

TEST(MpegTsSamples, ChangedCopies) {
    const Bytes file = VideoSample("ts_plain.ts");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const Bytes patFirst(file.begin() + 188, file.end());
    ASSERT_EQ(patFirst[1], 0x40);
    ASSERT_EQ(patFirst[2], 0x00);
    Bytes badSection = patFirst;
    badSection[9] ^= 0x01;  // transport_stream_id: the section CRC no longer holds
    Bytes brokenSync = file;
    brokenSync[29 * 188] = 0x46;
    Bytes zeroed = file;
    std::fill(zeroed.begin() + 8192, zeroed.begin() + 12288, 0);
    // The packet that runs into the zeroed block has its sync before it but nothing of its own in
    // its last sector: nothing shows that its bytes there are the stream's (they read as a file cut
    // at a cluster whose next clusters were freed), and the stream ends before it.
    const std::uint64_t lastBeforeZeroed = 8192 / 188;
    Bytes early = file;
    early[10 * 188] = 0;

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t score;
        std::uint8_t result;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"PAT first", Concat(patFirst, kZeros), 90, kComplete, patFirst.size()},
        {"PAT first, one section byte changed", Concat(badSection, kZeros), 70, kComplete, badSection.size()},
        {"sync broken at packet 30", brokenSync, 40, kComplete, 29 * 188},
        {"a zeroed block", zeroed, 40, kComplete, lastBeforeZeroed * 188},
        {"cut mid-packet", Bytes(file.begin(), file.begin() + 10000), 40, kMore, (10000 / 188) * 188},
        {"broken before 16 packets", early, 40, kReject, 0},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Ts(), c.bytes, c.what);
        EXPECT_EQ(out.header, c.result != kReject) << c.what;  // 10 packets are too few for the check too
        if (out.header) {
            EXPECT_EQ(out.match.score, c.score) << c.what;
        }
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
    }
}

// ffmpeg's streams whose last packet, of the sound, runs over a sector boundary (small_carve.py),
// which lies in its adaptation field's stuffing (MP2) or in its payload (AAC). The packet ends the
// PES packet of the sound, whose last frame's coding shows the packet's bytes beyond the sector to
// be the stream's: the stream is whole whatever follows it. Where those bytes or the PES packet
// are changed nothing shows them, and the stream ends before the packet, its end an estimate; a
// changed byte of AAC sound before the frame's END element is not seen.
TEST(MpegTsSamples, ALastPacketEndingItsSoundShowsItsEnd) {
    for (const char* name : {"small_carve/ts_mp2.ts", "small_carve/ts_aac.ts"}) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string(name) + " missing (tests/fixtures/make_all.sh)");
        const std::size_t last = file.size() - 188;
        const std::size_t boundary = (last / 512 + 1) * 512;
        ASSERT_LT(boundary, file.size()) << name;
        const std::size_t payload = last + 4 + ((file[last + 3] & 0x20) != 0 ? 1 + file[last + 4] : 0);
        std::size_t pesPacket = 0;  // the last packet of the sound's PID that starts a PES packet
        for (std::size_t at = 0; at < file.size(); at += 188) {
            if ((file[at + 1] & 0x5F) == 0x41 && file[at + 2] == 0x01) pesPacket = at;
        }
        const std::size_t pesStart = pesPacket + 4 + ((file[pesPacket + 3] & 0x20) != 0 ? 1 + file[pesPacket + 4] : 0);
        ASSERT_EQ(U32BeAt(file, pesStart) >> 8, 1u) << name;

        Bytes zeroed = file;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(std::max(boundary, payload)), zeroed.end(), 0);
        Bytes shorter = file;
        --shorter[pesStart + 5];  // the PES packet's stated length one less
        Bytes unstuffed = file;
        unstuffed[boundary] = 0;  // a stuffing byte (MP2), sound (AAC)
        struct Case {
            const char* what;
            Bytes bytes;
            bool whole;
        };
        const std::vector<Case> cases = {
            {"noise behind", Concat(file, NoiseBytes(1000, 7)), true},
            {"zeros behind", Concat(file, kZeros), true},
            {"the packet's payload beyond the boundary zeros", Concat(zeroed, NoiseBytes(1000, 7)), false},
            {"the PES packet's length one less", Concat(shorter, NoiseBytes(1000, 7)), false},
            {"the first byte beyond the boundary zero", Concat(unstuffed, NoiseBytes(1000, 7)), payload <= boundary},
        };
        for (const Case& c : cases) {
            const std::string what = std::string(name) + ", " + c.what;
            const Carved out = CarveEveryWay(Ts(), c.bytes, what);
            EXPECT_EQ(out.result, kComplete) << what;
            EXPECT_EQ(out.length, c.whole ? file.size() : last) << what;
            EXPECT_EQ(out.confidence, c.whole ? engine::carve::EndConfidence::kExact : engine::carve::EndConfidence::kApproximate)
                << what;
        }
    }
}

// `count` packets of 188 bytes; packet i has PID pids(i), payload only, counters running per PID.
template <typename Pid>
Bytes Packets(int count, Pid pids) {
    Bytes b;
    std::vector<int> counters(0x2000, 0);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t pid = pids(i);
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = static_cast<std::uint8_t>(pid >> 8);
        p[2] = static_cast<std::uint8_t>(pid);
        p[3] = static_cast<std::uint8_t>(0x10 | (counters[pid]++ & 0x0F));
        b = Concat(b, p);
    }
    return b;
}

TEST(MpegTsHeader, PacketRuns) {
    const auto nullPid = [](int) { return 0x1FFFu; };
    Bytes nineteen = Packets(19, nullPid);
    nineteen = Concat(nineteen, Bytes(188, 0));
    Bytes m2ts;
    const Bytes plain = Packets(21, [](int i) { return 0x100u + (i % 2); });
    for (std::size_t at = 0; at < plain.size(); at += 188) {
        m2ts = Concat(m2ts, {0, 0, 0, 0});
        m2ts.insert(m2ts.end(), plain.begin() + static_cast<std::ptrdiff_t>(at), plain.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    Bytes counterJump = Packets(21, [](int) { return 0x100u; });
    counterJump[5 * 188 + 3] = 0x1F;
    Bytes errors = Packets(21, nullPid);
    for (int i = 0; i < 6; ++i) errors[i * 188 + 1] |= 0x80;

    struct Case {
        const char* what;
        Bytes window;
        bool match;
        const char* extension;
    };
    const Case cases[] = {
        {"20 null packets", Packets(20, nullPid), true, "ts"},
        {"19 good packets", nineteen, false, ""},
        {"12 PIDs in 20 packets", Packets(20, [](int i) { return 0x100u + (i % 12); }), false, ""},
        {"10 PIDs in 20 packets", Packets(20, [](int i) { return 0x100u + (i % 10); }), true, "ts"},
        {"192-byte packets", m2ts, true, "m2ts"},
        {"a continuity counter jump at packet 6", counterJump, false, ""},
        {"6 transport errors in 20 packets", errors, false, ""},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const std::size_t window = std::min<std::size_t>(c.window.size(), 4032);
        EXPECT_EQ(Ts().CheckHeader(c.window.data(), window, match), c.match) << c.what;
        if (!c.match) continue;
        EXPECT_EQ(match.score, 40) << c.what;
        EXPECT_EQ(match.extension, c.extension) << c.what;
    }
}

TEST(MpegTsWalk, CloneContinuesAlike) {
    const Bytes file = VideoSample("ts_plain.ts");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Ts().CheckHeader(file.data(), 4032, match));
    auto parser = Ts().CreateParser(match);
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(file.data(), 5001, &length), kMore);
    auto clone = parser->Clone();
    ASSERT_NE(clone, nullptr);
    const Bytes rest = Concat(Bytes(file.begin() + 5001, file.end()), kZeros);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    EXPECT_EQ(parser->Feed(rest.data(), rest.size(), &a), kComplete);
    EXPECT_EQ(clone->Feed(rest.data(), rest.size(), &b), kComplete);
    EXPECT_EQ(a, file.size());
    EXPECT_EQ(b, file.size());
}

}  // namespace
}  // namespace velmora::test
