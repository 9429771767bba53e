// Pass 2 of bad-disk mode on a map made by hand, at the program's own compaction bounds: spans
// that compaction turns back into Skipped behind the steps are read again.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/image/imaging_run.h"
#include "image_test_support.h"

namespace velmora::engine::image {
namespace {

constexpr std::uint64_t kHandSector = 512;

std::uint8_t HandState(SpanState state) { return static_cast<std::uint8_t>(state); }

// An imaging run over a hand-made span map: a new, empty image file beside its map.
class HandMadeRun {
public:
    HandMadeRun(const test::ScratchDir& folder, std::shared_ptr<io::BlockDevice> source,
                const std::vector<SpanBounds>& spans) {
        std::uint32_t error = 0;
        ready_ = ResolveImagePaths(folder.Wide(L"hand.img"), paths_, error) == ResolveCode::kResolved &&
                 output_.Create(paths_).ok();
        const std::uint64_t extent = spans.back().end;
        spans_.Assign(spans, extent);
        header_.sourceSize = source->Size();
        header_.sectorSize = source->SectorSize();
        header_.rangeLength = extent;
        header_.pass = 2;
        run_ = std::make_unique<ImagingRun>(std::move(source), output_, spans_, header_, paths_, cancel_,
                                            ImageStatusCallback{}, false);
    }

    [[nodiscard]] bool ready() const { return ready_; }
    ImagingRun& run() { return *run_; }
    SpanMap& spans() { return spans_; }
    // Closes the run's handle first: on Windows it lets no one else open the image while held.
    [[nodiscard]] std::vector<std::uint8_t> ImageBytes(std::uint64_t offset, std::uint64_t length) {
        output_.handle.Reset();
        const std::vector<std::uint8_t> image = test::ReadFileBytes(paths_.imagePath);
        std::vector<std::uint8_t> bytes(length, 0);
        for (std::uint64_t i = 0; i < length && offset + i < image.size(); ++i) bytes[i] = image[offset + i];
        return bytes;
    }

private:
    ImagePaths paths_;
    OutputFile output_;
    SpanMap spans_;
    ImageMapHeader header_;
    core::CancelToken cancel_;
    std::unique_ptr<ImagingRun> run_;
    bool ready_ = false;
};

TEST(BadDiskPasses, PassTwoReadsWhatCompactionReopensBehindItAtTheRealBounds) {
    ASSERT_EQ(ActiveCompactionBounds().high, CompactionBounds{}.high);
    const test::ScopedReadPolicy policy(1 << 20);
    // A map of exactly the span count compaction allows: a skipped area of three sectors (bad,
    // weak, bad) and then copied sectors between sectors a pass has not reached. Salvaging the
    // area splits it into three spans, so compaction runs at once and reopens copied sectors
    // between open ones as Skipped, long after the salvage took its list.
    const std::uint64_t pairs = (CompactionBounds{}.high - 2) / 2;
    std::vector<SpanBounds> spans = {{0, 3 * kHandSector, HandState(SpanState::Skipped)}};
    for (std::uint64_t i = 0; i < pairs; ++i) {
        const std::uint64_t at = (3 + 2 * i) * kHandSector;
        spans.push_back({at, at + kHandSector, HandState(SpanState::Copied)});
        spans.push_back({at + kHandSector, at + 2 * kHandSector, HandState(SpanState::Pending)});
    }
    const std::uint64_t last = spans.back().end;
    spans.push_back({last, last + kHandSector, HandState(SpanState::Copied)});
    ASSERT_EQ(spans.size(), CompactionBounds{}.high);

    const auto source = test::PatternSource(spans.back().end);
    source->FailSector(0, 23);
    source->FailSector(2, 23);
    // Fails the quick reads of trimming (two) and retrying (one); the salvage's retry reads it.
    source->FailSector(1, 23, 3);
    const test::ScratchDir folder;
    HandMadeRun hand(folder, source, spans);
    ASSERT_TRUE(hand.ready());
    const std::uint64_t pendingBefore = hand.spans().BytesIn(SpanState::Pending);

    ASSERT_EQ(hand.run().RunPass2(), Result::Ok());
    EXPECT_EQ(hand.spans().BytesIn(SpanState::Skipped), 0u);
    // Compaction really reopened sectors: pending ones beside them went to pass 2 as well.
    EXPECT_LT(hand.spans().BytesIn(SpanState::Pending), pendingBefore);
    EXPECT_EQ(hand.spans().StateAt(0), SpanState::Unreadable);
    EXPECT_EQ(hand.spans().StateAt(2 * kHandSector), SpanState::Unreadable);
    // The weak sector was read (compaction may call it unreadable beside its bad neighbours).
    EXPECT_TRUE(hand.ImageBytes(kHandSector, kHandSector) == test::PatternBytes(kHandSector, kHandSector));
    // A copied sector between two open ones was read again: the image now holds its bytes.
    EXPECT_EQ(hand.spans().StateAt(5 * kHandSector), SpanState::Copied);
    EXPECT_TRUE(hand.ImageBytes(5 * kHandSector, kHandSector) == test::PatternBytes(5 * kHandSector, kHandSector));
}

}  // namespace
}  // namespace velmora::engine::image
