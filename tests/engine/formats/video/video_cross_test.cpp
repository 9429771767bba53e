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

}  // namespace
}  // namespace velmora::test
