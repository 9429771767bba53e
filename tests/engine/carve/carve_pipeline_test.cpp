// The pipeline's reader with bytes read before the pass: they are taken instead of read again,
// whether a piece is a whole segment or lies across segments and the stream's extents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/carve_pipeline.h"
#include "engine/carve/carve_plan.h"
#include "engine/carve/stream_layout.h"
#include "scripted_formats.h"

namespace velmora::test::carve {
namespace {

using engine::ByteRange;
using engine::carve::detail::CarvePipeline;
using engine::carve::detail::PipelineOptions;
using engine::carve::detail::PrereadBytes;
using engine::carve::detail::ReadBuffer;
using engine::carve::detail::StreamLayout;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kSegment = 256 * kKiB;

// The device as one that serves several reads at once, so that the reader's crew shares the reads.
class ParallelDevice final : public engine::io::BlockDevice {
public:
    explicit ParallelDevice(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return inner_->Read(offset, buffer, length);
    }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    [[nodiscard]] bool PrefersParallelReads() const override { return true; }

private:
    std::shared_ptr<engine::io::BlockDevice> inner_;
};

// Bytes read before the pass: a whole segment, pieces across segment joins, one across the join of
// the stream's two extents and one at the stream's end. Every segment the pipeline hands on holds
// the stream's bytes, look-ahead included; the device is asked for every other byte once and for
// none of those. A pass that starts off the grid of the pieces (resumed) copies the part of a
// whole one it needs.
TEST(CarvePipeline, BytesReadBeforeThePassAreTakenNotReadAgain) {
    const Bytes image = NoiseBytes(3 * 1024 * kKiB, 7);
    // The stream: [0, 1 MiB) and [1.5 MiB, 3 MiB) of the device, 2.5 MiB in all.
    const std::vector<ByteRange> extents = {{0, 1024 * kKiB}, {1536 * kKiB, 1536 * kKiB}};
    const StreamLayout layout(StreamLayout::FromRanges(extents, image.size()));
    Bytes stream;
    for (const ByteRange& e : layout.Extents()) {
        stream.insert(stream.end(), image.begin() + static_cast<std::ptrdiff_t>(e.offset),
                      image.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    }
    ASSERT_EQ(stream.size(), layout.Total());
    const engine::carve::detail::CarvePlan plan =
        engine::carve::detail::BuildCarvePlan(engine::carve::detail::SelectFormatModules({kSeqName}));
    const auto scanPlan = engine::carve::detail::BuildScanSegments(layout.Extents(), {}, 4096, 0);
    struct Piece {
        std::uint64_t start;
        std::uint64_t length;
    };
    const std::vector<Piece> pieces = {{0, kSegment},
                                       {300 * kKiB, 400 * kKiB},
                                       {1024 * kKiB - 1024, 6144},
                                       {2048 * kKiB + 512, 512 * kKiB - 512}};
    struct Case {
        unsigned helpers;
        std::uint64_t start;
    };
    for (const Case c : {Case{0, 0}, Case{3, 0}, Case{0, 100352}, Case{3, 100352}}) {
        auto memory = MemoryDevice(image);
        std::shared_ptr<engine::io::BlockDevice> device = memory;
        if (c.helpers != 0) device = std::make_shared<ParallelDevice>(memory);
        auto preread = std::make_shared<PrereadBytes>(~std::uint64_t{0});
        for (const Piece& p : pieces) {
            ReadBuffer data;
            data.reserve(kSegment + plan.maxWindow);
            data.resize(p.length);
            std::memcpy(data.data(), stream.data() + p.start, p.length);
            preread->Keep(p.start, p.length, std::move(data));
        }
        // A piece that overlaps one kept is refused.
        ReadBuffer overlapping(100, 0);
        preread->Keep(300 * kKiB + 50, 100, std::move(overlapping));

        PipelineOptions options;
        options.scanners = 2;
        options.readHelpers = c.helpers;
        options.preread = preread;
        core::CancelToken cancel;
        std::uint64_t reached = c.start;
        {
            CarvePipeline pipeline(device, layout, c.start, kSegment, 64 * kKiB, plan, scanPlan, cancel, options);
            for (auto segment = pipeline.Next(); segment; segment = pipeline.Next()) {
                ASSERT_EQ(segment->start, reached);
                ASSERT_EQ(segment->data.size(), segment->length + segment->tail);
                ASSERT_LE(segment->End() + segment->tail, stream.size());
                EXPECT_TRUE(std::equal(segment->data.begin(), segment->data.end(),
                                       stream.begin() + static_cast<std::ptrdiff_t>(segment->start)))
                    << "segment at " << segment->start << ", helpers " << c.helpers << ", start " << c.start;
                EXPECT_EQ(segment->zeroFilled, 0u);
                reached = segment->End();
            }
            EXPECT_TRUE(pipeline.Status().ok());
        }
        EXPECT_EQ(reached, stream.size());
        EXPECT_TRUE(preread->Empty());

        // What the device was asked for: the stream from the start once, less the kept bytes (all
        // on whole sectors, which the device reads whole).
        std::vector<std::uint8_t> reads(image.size(), 0);
        for (const FaultDevice::Call& call : memory->Calls()) {
            for (std::uint64_t b = call.offset; b < call.offset + call.length && b < reads.size(); ++b) ++reads[b];
        }
        std::vector<std::uint8_t> kept(stream.size(), 0);
        for (const Piece& p : pieces) std::fill_n(kept.begin() + static_cast<std::ptrdiff_t>(p.start), p.length, 1);
        std::uint64_t wrong = 0;
        std::uint64_t logical = 0;
        for (const ByteRange& e : layout.Extents()) {
            for (std::uint64_t i = 0; i < e.length; ++i, ++logical) {
                const unsigned expected = logical >= c.start && kept[logical] == 0 ? 1 : 0;
                if (reads[e.offset + i] != expected && wrong++ == 0) {
                    ADD_FAILURE() << "stream byte " << logical << " read " << unsigned{reads[e.offset + i]}
                                  << " times, helpers " << c.helpers << ", start " << c.start;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(CarvePipeline, PrereadBudget) {
    PrereadBytes preread(100);
    EXPECT_TRUE(preread.Reserve(60));
    EXPECT_FALSE(preread.Reserve(41));
    EXPECT_TRUE(preread.Reserve(40));
    EXPECT_FALSE(preread.Reserve(1));
    EXPECT_TRUE(preread.Empty());
}

}  // namespace
}  // namespace velmora::test::carve
