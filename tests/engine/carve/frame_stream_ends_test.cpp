// Whole frame streams as ffmpeg and twolame write them, laid whole into random bytes, on the grid
// of their clusters: their last frame is often longer than a sector, and runs past the cluster of
// its own header (tests/fixtures/gen/small_carve.py, audio_streams.sh). A piece of a stream that
// went on elsewhere may end inside a frame as well (FrameStreamPieces), so what follows the frame
// tells nothing; the frame's own coding may: an AAC raw data block closes with its END element and
// zero bits to the byte, and a layer II frame codes its samples with the quantization steps its bit
// allocation gives, with no scale factor or code the format lacks. Where it shows the frame whole,
// the stream is one sound entry of its whole length on either grid, whether the zeros a written
// file leaves in the rest of its last sector follow it or random bytes do. So is a transport
// stream whose last packet, over a sector boundary, ends a PES packet of such sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carve_test_support.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace frame_stream_ends_test {

using Bytes = std::vector<std::uint8_t>;

TEST(FrameStreamEnds, AWholeStreamIsOneSoundEntryWhateverFollowsIt) {
    struct Stream {
        const char* fixture;
        const char* format;
    };
    const Stream streams[] = {
        {"small_carve/adts.aac", "aac"},          // last frame of 725 bytes over a 4 KiB boundary
        {"audio_streams/aac_mono.aac", "aac"},    // last frame over a sector boundary
        {"small_carve/frames.mp2", "mp3"},        // last frame of 627 bytes over a 4 KiB boundary
        {"audio_streams/mp2_layer2.mp2", "mp3"},  // twolame's, last frame over a sector boundary
        {"small_carve/l2_narrow8.mp2", "mp3"},    {"small_carve/l2_narrow12.mp2", "mp3"},
        {"small_carve/l2_wide27.mp2", "mp3"},     {"small_carve/l2_half_rate.mp2", "mp3"},
        {"small_carve/l2_joint_crc.mp2", "mp3"},
        {"small_carve/ts_mp2.ts", "ts"},  // the sector boundary in the last packet's stuffing
        {"small_carve/ts_aac.ts", "ts"},  // in its payload
    };
    for (const Stream& s : streams) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(s.fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string(s.fixture) + " missing (tests/fixtures/make_all.sh)");
        Bytes written = file;
        written.resize((file.size() + 511) / 512 * 512, 0);
        for (const std::uint32_t grid : {512u, 4096u}) {
            const std::string what = std::string(s.fixture) + " on the " + std::to_string(grid) + "-byte grid";
            ExpectOneSoundEntry(what + ", zeros to its sector's end", written, {s.format}, grid, 79, &file);
            ExpectOneSoundEntry(what + ", random bytes right behind", file, {s.format}, grid, 83);
        }
    }
}

}  // namespace frame_stream_ends_test
}  // namespace velmora::test::carve
