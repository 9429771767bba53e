#include "ui/widgets/partition_bar.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/recording_render_context.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

using test::DrawCall;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

PartitionSegment Part(std::uint64_t start, std::uint64_t length, std::wstring label = L"P") {
    PartitionSegment s;
    s.start = start;
    s.length = length;
    s.label = std::move(label);
    s.selectable = true;
    return s;
}

struct Block {
    std::uint64_t start;
    std::uint64_t length;
    bool hatched;
    bool operator==(const Block&) const = default;
};

std::vector<Block> Blocks(const std::vector<PartitionSegment>& segments) {
    std::vector<Block> out;
    for (const auto& s : segments) out.push_back({s.start, s.length, s.hatched});
    return out;
}

TEST(PartitionBarTest, FillGapsTable) {
    struct Case {
        const char* name;
        std::uint64_t total;
        std::vector<PartitionSegment> in;
        std::uint64_t minGap;
        std::vector<Block> expected;
    };
    const Case cases[] = {
        {"empty disk", 1000, {}, 100, {{0, 1000, true}}},
        {"empty disk below the minimum", 50, {}, 100, {}},
        {"gaps around, a small one left out", 1000, {Part(100, 100), Part(250, 700)}, 60,
         {{0, 100, true}, {100, 100, false}, {250, 700, false}}},
        {"unsorted and overlapping", 1000, {Part(500, 100), Part(0, 600)}, 1, {{0, 600, false}, {500, 100, false}, {600, 400, true}}},
        // A damaged table: an entry running past the disk ends at it, one starting past it is
        // empty at the end, a wrapping start + length saturates; no gap runs past the disk.
        {"corrupt entries", 1000, {Part(900, 500), Part(kMax - 5, 100), Part(2000, 10)}, 1,
         {{0, 900, true}, {900, 100, false}, {1000, 0, false}, {1000, 0, false}}},
    };
    for (const Case& c : cases) {
        auto out = PartitionBar::FillGaps(c.total, c.in, c.minGap, 512);
        EXPECT_EQ(Blocks(out), c.expected) << c.name;
    }
    // Two equal starts keep their order; a gap's texts name its size in bytes.
    auto same = PartitionBar::FillGaps(100, {Part(0, 10, L"first"), Part(0, 10, L"second")}, 1, 512);
    ASSERT_EQ(same.size(), 3u);
    EXPECT_EQ(same[0].label, L"first");
    EXPECT_EQ(same[2].detail, app::FormatSize(90 * 512));
    EXPECT_EQ(same[2].label, app::Tr("ui.partbar.unallocated"));
    // (b - a) x bytes per unit saturates instead of wrapping to a small size.
    auto huge = PartitionBar::FillGaps(kMax, {}, 1, 4096);
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge[0].detail, app::FormatSize(kMax));
}

TEST(PartitionBarTest, BlockWidthsFromProportions) {
    PartitionBar bar;
    bar.bounds = RectF{0, 0, 404, 48};
    // Two gaps of 2: a room of 400; the tiny one keeps 14 DIPs, the others share the rest.
    bar.SetSegments({Part(0, 1), Part(1, 3'000'000'000ULL), Part(0, 1'000'000'000ULL)});
    const auto& blocks = bar.Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], (RectF{0, 0, 14, 48}));
    EXPECT_EQ(blocks[1].x, 16);
    EXPECT_NEAR(blocks[1].width, 386 * 0.75, 1);
    EXPECT_EQ(blocks[2].Right(), 404);
    // Lengths whose sum passes 2^64 are still drawn in proportion.
    bar.SetSegments({Part(0, kMax), Part(0, kMax / 3)});
    EXPECT_NEAR(bar.Blocks()[0].width, 402 * 0.75, 1);
    // Too many blocks for 14 DIPs each: equal widths.
    std::vector<PartitionSegment> many(40, Part(0, 5));
    bar.SetSegments(std::move(many));
    EXPECT_NEAR(bar.Blocks()[0].width, (404 - 78) / 40.0f, 1);
}

TEST(PartitionBarTest, SelectionByMouseAndKeys) {
    test::FixedTextEngine text;
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    PartitionBar* bar = Add<PartitionBar>(root.get());
    window.SetRoot(std::move(root));
    auto segments = PartitionBar::FillGaps(1000, {Part(100, 400), Part(500, 500)}, 1, 512);
    bar->SetSegments(std::move(segments));  // gap, P, P
    std::vector<int> selected;
    bar->onSelect = [&](int i) { selected.push_back(i); };
    const RectF gap = bar->Blocks()[0];
    const RectF one = bar->Blocks()[1];
    const RectF two = bar->Blocks()[2];
    window.Click({gap.x + 3, gap.y + 3});  // hatched: not selectable
    window.Press({one.x + 3, one.y + 3});
    window.Release({two.x + 3, two.y + 3});  // pressed on one, released on another
    EXPECT_TRUE(selected.empty());
    window.Click({one.x + 3, one.y + 3});
    window.Key(keys::Right);
    window.Key(keys::Right);  // the last selectable: taken, nothing changes
    window.Key(keys::Home);   // skips the gap
    EXPECT_EQ(selected, (std::vector<int>{1, 2, 1}));

    window.Move({gap.x + 3, gap.y + 3});
    EXPECT_EQ(bar->TooltipText(), bar->Segments()[0].tooltip);
    bar->SetSegments({Part(0, 1)});  // the selection (index 1) no longer exists
    EXPECT_EQ(bar->Selected(), -1);
    EXPECT_EQ(selected.size(), 3u);
}

TEST(UsageBarTest, UsedBeyondTheTotalIsClamped) {
    test::FixedTextEngine text;
    UsageBar bar;
    bar.bounds = RectF{0, 0, 400, 40};
    bar.showLabels = true;
    bar.total = 1000;
    bar.used = 5000;  // a damaged volume's figures
    bar.reclaimable = 9000;
    EXPECT_EQ(bar.FreeText(), app::TrFormat("ui.usage.free", {app::FormatSize(0)}));
    test::RecordingRenderContext ctx;
    bar.Paint(ctx);
    const auto clips = ctx.Find(DrawCall::Op::PushClip);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].rect.width, 400);
    const auto medium = ctx.Find([&](const DrawCall& c) {
        return c.op == DrawCall::Op::FillRect && c.color == Theme::Get().Color(ColorId::RiskMedium) && c.rect.height == 12;
    });
    ASSERT_EQ(medium.size(), 1u);
    EXPECT_EQ(medium[0].rect.x, 0);  // never left of the track

    UsageBar none;
    none.bounds = RectF{0, 0, 100, 12};
    test::RecordingRenderContext empty;
    none.Paint(empty);
    EXPECT_EQ(empty.Find(DrawCall::Op::FillRect).size(), 1u);  // the track alone
    EXPECT_EQ(none.TooltipText(), L"");
}

}  // namespace
}  // namespace velmora::ui
