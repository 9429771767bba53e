// Whole frame streams made by ffmpeg (tests/fixtures/gen/small_carve.py) whose last frame is longer
// than a sector and runs over a 4 KiB boundary. Nothing in an AAC or MP2 frame checks its bytes: the
// last frame's bytes beyond the cluster of its header are the stream's only where something behind
// the frame shows it, as the zeros a written file leaves in the rest of its last sector do. So
// written, the stream is one sound entry of its whole length on either grid; with other bytes right
// behind its end it cannot be told from a piece of a stream that went on elsewhere, and ends before
// that frame, its end an estimate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace frame_stream_ends_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

TEST(FrameStreamEnds, AWholeStreamAsWrittenIsOneSoundEntry) {
    struct Stream {
        const char* fixture;
        const char* format;
    };
    for (const Stream& s : {Stream{"small_carve/adts.aac", "aac"}, Stream{"small_carve/frames.mp2", "mp3"}}) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(s.fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string(s.fixture) + " missing (tests/fixtures/make_all.sh)");
        Bytes written = file;
        written.resize((file.size() + 511) / 512 * 512, 0);
        for (const std::uint32_t grid : {512u, 4096u}) {
            const std::string what = std::string(s.fixture) + " on the " + std::to_string(grid) + "-byte grid";
            ExpectOneSoundEntry(what + ", zeros to its sector's end", written, {s.format}, grid, 79, &file);

            Bytes image = NoiseBytes(kHolderAt, 83);
            Put(image, kHolderAt, file);
            Put(image, image.size(), NoiseBytes(4 * 4096, 89));
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(RequestFor({s.format}, grid)).ok()) << what;
            const CarvedFile* f = session.FileAt(kHolderAt);
            ASSERT_NE(f, nullptr) << what;
            EXPECT_LT(f->size, file.size()) << what << ", random bytes right behind";
            EXPECT_EQ(f->kind, engine::index::EntryKind::kPartial) << what << ", random bytes right behind";
            EXPECT_NE(f->hints & Hint::kApproximateEnd, 0) << what << ", random bytes right behind";
        }
    }
}

}  // namespace frame_stream_ends_test
}  // namespace velmora::test::carve
