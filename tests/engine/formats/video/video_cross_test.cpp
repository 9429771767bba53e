// No video module makes an entry of noise, zero fill or another module's files: noise carries each
// signature at its offset, so that the header checks and parsers, not the scan, must refuse it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace video_cross_test {

struct Family {
    const char* module;
    std::vector<const char*> samples;
};

const std::vector<Family> kFamilies = {
    {"mp4", {"mp4_plain.mp4", "mov_titled.mov", "mp4_fragmented.mp4"}},
    {"avi", {"avi_titled.avi", "avi_pipe.avi"}},
    {"mkv", {"mkv_titled.mkv", "mkv_webm.webm", "mkv_pipe.mkv", "mkvmerge_webm.webm"}},
    {"mpg", {"mpg_mpeg1.mpg", "mpg_dvd.vob", "mpg_raw.m2v"}},
    {"ts", {"ts_plain.ts", "ts_m2ts.m2ts"}},
    {"flv", {"flv_titled.flv", "flv_h264.flv"}},
    {"asf", {"asf_video.wmv", "asf_pipe.wmv"}},
    {"mxf", {"mxf_op1a.mxf", "mxf_d10.mxf"}},
    {"rm", {"rm_titled.rm"}},
};

// The engine makes a parser only for a candidate whose header check passed.
bool MadeEntry(const Carved& c) {
    return c.header && (c.result == engine::carve::FeedResult::kComplete || c.length != 0);
}

// The engine asks a module about a position only when one of its signatures stands there, or
// everywhere for a module scanned without signature.
bool IsCandidate(const engine::carve::IFormatModule& module, const Bytes& bytes) {
    const engine::carve::FormatDescriptor& d = module.Descriptor();
    if (d.scanWithoutSignature) return true;
    for (const engine::carve::FormatSignature& s : d.signatures) {
        if (s.offset + s.bytes.size() <= bytes.size() &&
            std::equal(s.bytes.begin(), s.bytes.end(), bytes.begin() + s.offset)) {
            return true;
        }
    }
    return false;
}

TEST(VideoCross, NoEntryOnOtherFamiliesFiles) {
    for (const Family& owner : kFamilies) {
        const engine::carve::IFormatModule* module = ModuleNamed(owner.module);
        ASSERT_NE(module, nullptr) << owner.module;
        for (const Family& other : kFamilies) {
            if (&other == &owner) continue;
            for (const char* name : other.samples) {
                const Bytes file = VideoSample(name);
                if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
                if (!IsCandidate(*module, file)) continue;
                const Carved out = Carve(*module, file, Split::whole);
                EXPECT_FALSE(MadeEntry(out)) << owner.module << " on " << name;
            }
        }
    }
}

TEST(VideoCross, NoEntryOnNoiseOrZerosBehindASignature) {
    for (const Family& family : kFamilies) {
        const engine::carve::IFormatModule& module = *ModuleNamed(family.module);
        for (const engine::carve::FormatSignature& signature : module.Descriptor().signatures) {
            for (std::uint32_t seed = 1; seed <= 40; ++seed) {
                for (bool zeros : {false, true}) {
                    Bytes bytes = zeros ? Bytes(256 * 1024, 0) : NoiseBytes(256 * 1024, seed);
                    std::copy(signature.bytes.begin(), signature.bytes.end(), bytes.begin() + signature.offset);
                    const Carved out = Carve(module, bytes, Split::whole);
                    EXPECT_FALSE(MadeEntry(out)) << family.module << " seed " << seed << (zeros ? " zeros" : " noise");
                }
            }
        }
    }
}

// A whole file's own structure vouches for what its parser passes over: each tag's size repeated
// after it (FLV), each key found where the value before it ended and the random index pack's own
// length (MXF), each chunk or packet header where the one before ended (RealMedia), each pack and
// stream start code (MPEG program streams). Only what follows the last such check is left to be
// judged by what it is: a RealMedia file's closing index, an MPEG stream's last unit.
TEST(VideoCross, WholeFilesAreVouchedForByTheirOwnStructure) {
    struct Case {
        const char* module;
        const char* sample;
        bool whole;  // vouched for to its end; else to its last unit, within its last 2 KiB
    };
    const std::vector<Case> cases = {
        {"flv", "flv_titled.flv", true},  {"flv", "flv_h264.flv", true},  {"mxf", "mxf_op1a.mxf", true},
        {"mxf", "mxf_d10.mxf", true},     {"rm", "rm_titled.rm", false},  {"rm", "rm_rv20.rm", false},
        {"mpg", "mpg_mpeg1.mpg", false}, {"mpg", "mpg_dvd.vob", false},
    };
    for (const Case& c : cases) {
        const Bytes file = VideoSample(c.sample);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        const ParseOutcome out = ParseWhole(*ModuleNamed(c.module), Concat(file, Bytes(4096, 0)));
        ASSERT_EQ(out.result, engine::carve::FeedResult::kComplete) << c.sample;
        ASSERT_EQ(out.length, file.size()) << c.sample;
        const std::uint64_t vouched = out.parser->VouchedUntil();
        if (c.whole) {
            EXPECT_EQ(vouched, file.size()) << c.sample;
        } else {
            EXPECT_LT(vouched, file.size()) << c.sample;
            EXPECT_GE(vouched + 2048, file.size()) << c.sample;
        }
    }
}

}  // namespace
}  // namespace velmora::test
