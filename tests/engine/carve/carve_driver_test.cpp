/*
 * Runs the carve driver over small devices held in memory and checks its edges: a context or
 * format that cannot work, ranges with gaps, resume offsets and cluster sizes it must refuse. Most
 * tests build an image, wrap it in a CarveSession, run one request, then compare the files found,
 * the last status reported and the position left in the context. The last test skips the driver
 * and calls the opener directly, adding layouts first because entries refer to them by id.
 */
#include <gtest/gtest.h>

#include <vector>

#include "carve_test_support.h"
#include "engine/carve/carve_opener.h"
#include "scripted_formats.h"

namespace velmora::test::carve {
namespace carve_driver_test {

using engine::ByteRange;
using engine::carve::CarveRequest;
using Bytes = std::vector<std::uint8_t>;

Script Completes(std::uint32_t length) {
    Script s;
    s.length = length;
    return s;
}

TEST(CarveDriver, ContextWithoutARegistryCarvesNothing) {
    engine::index::FileIndex index;
    auto device = MemoryDevice(Bytes(4096, 0));
    // Takes up opener slots until the index has none left for the context made next, which
    // therefore gets kNoOpener.
    for (int i = 0; i < 255; ++i) (void)index.AddOpener(std::make_shared<engine::carve::detail::CarveOpener>(device));
    auto context = engine::carve::MakeCarveContext(device, index);
    EXPECT_EQ(context->openerId, engine::index::kNoOpener);
    core::CancelToken cancel;
    EXPECT_EQ(engine::carve::RunCarve(context, RequestFor({kScriptName}), cancel, {}).code, engine::ErrorCode::internal);
    std::unique_ptr<engine::carve::CarveContext> none;
    EXPECT_EQ(engine::carve::RunCarve(none, {}, cancel, {}).code, engine::ErrorCode::internal);
}

TEST(CarveDriver, UnknownFormatsGiveAnEmptyPass) {
    auto device = MemoryDevice(Bytes(1024 * 1024, 0));
    CarveSession session(device);
    int reports = 0;
    engine::carve::CarveStatus last;
    CarveRequest request = RequestFor({"no such format"});
    // Ranges are offset and length, so the second ends at 65536 + 4096 = 69632. The position must
    // arrive there even though no format is searched for.
    request.ranges = {{4096, 8192}, {65536, 4096}};
    ASSERT_TRUE(session.Run(request, {}, [&](const engine::carve::CarveStatus& s) {
                    ++reports;
                    last = s;
                }).ok());
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(last.deviceOffset, 65536u + 4096);
    EXPECT_EQ(session.context->position.load(), 65536u + 4096);
}

TEST(CarveDriver, ResumeOffsets) {
    Bytes image(1024 * 1024, 0);
    // The first two files lie in the range from 0 to 256 KiB, the third in the one from 512 to 768
    // KiB.
    Put(image, 4096, ScriptedFile(Completes(1000), 1000));
    Put(image, 200 * 1024, ScriptedFile(Completes(1000), 1000));
    Put(image, 600 * 1024, ScriptedFile(Completes(1000), 1000));
    struct Case {
        std::uint64_t resume;
        std::vector<std::uint64_t> keys;
        std::uint64_t position;
    };
    for (const Case& c : std::vector<Case>{Case{0, {4096, 200 * 1024, 600 * 1024}, 1024 * 1024},
                         Case{300 * 1024, {600 * 1024}, 1024 * 1024},  // inside the gap: the next range
                         Case{900 * 1024, {}, 1024 * 1024}}) {        // past the last range
        CarveSession session(MemoryDevice(image));
        CarveRequest request = RequestFor({kScriptName});
        request.ranges = {{0, 256 * 1024}, {512 * 1024, 256 * 1024}};
        request.resumeOffset = c.resume;
        ASSERT_TRUE(session.Run(request).ok());
        std::vector<std::uint64_t> keys;
        for (const CarvedFile& f : session.Files()) keys.push_back(f.key);
        EXPECT_EQ(keys, c.keys) << c.resume;
        // A case's 1 MiB stands for the end of the last range, 512 + 256 = 768 KiB; another value
        // would be compared as it is.
        EXPECT_EQ(session.context->position.load(), c.position == 1024 * 1024 ? 768u * 1024 : c.position) << c.resume;
    }
}

TEST(CarveDriver, ClusterSizesThatAreNotPowersOfTwoAreDetectedInstead) {
    Bytes image(2 * 1024 * 1024, 0);
    // Starts are 24 KiB apart: 9216, 33792 and so on up to 476160. Modulo 16 KiB they alternate
    // between 9216 and 1024, so 8 KiB is the largest power of two that gives them all one phase.
    for (std::uint64_t i = 0; i < 20; ++i) Put(image, (i * 3 + 1) * 8192 + 1024, SeqFile(static_cast<std::uint16_t>(i), 900, 1));
    // 256 and 64 MiB are powers of two, so these two are refused for their size.
    for (const std::uint32_t wild : {3000u, 256u, 64u * 1024 * 1024}) {
        CarveSession session(MemoryDevice(image));
        CarveRequest request = RequestFor({kSeqName}, wild);
        // This region spans the first 1 MiB, where all twenty files lie, so its 1000-byte clusters
        // would apply to each of them if kept.
        request.geometry = {{0, 1024 * 1024, 1000, 0}};  // dropped too
        std::uint32_t used = 0;
        ASSERT_TRUE(session.Run(request, {}, [&](const engine::carve::CarveStatus& s) { used = s.clusterSize; }).ok());
        EXPECT_EQ(used, 8192u) << wild;  // what detection found (all hits lie 1 KiB into an 8 KiB grid)
        EXPECT_EQ(session.Files().size(), 20u) << wild;
    }
}

TEST(CarveOpener, Registry) {
    auto device = MemoryDevice(NoiseBytes(64 * 1024, 1));
    engine::carve::detail::CarveOpener opener(device);
    EXPECT_EQ(opener.Open(123), nullptr);
    EXPECT_TRUE(opener.Extents(123).empty());
    const std::uint32_t pass = opener.AddLayout(engine::carve::detail::MakeStreamLayout({{0, 64 * 1024}}), true);
    const std::uint32_t own = opener.AddLayout(engine::carve::detail::MakeStreamLayout({{4096, 100}, {9000, 50}}), false);
    // The size equals the layout's two pieces, 100 + 50.
    opener.AddEntry(4096, 150, own);
    EXPECT_TRUE(opener.Claims(4096));
    auto lists = opener.CarvedExtents();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].extents, (std::vector<ByteRange>{{4096, 100}, {9000, 50}}));
    // The same key again replaces the entry. It now reads through the layout added with true,
    // whose entries CarvedExtents leaves out, so the list becomes empty.
    opener.AddEntry(4096, 200, pass);
    EXPECT_TRUE(opener.CarvedExtents().empty());
    EXPECT_EQ(opener.Open(4096)->Size(), 200u);
    EXPECT_EQ(opener.Extents(4096), (std::vector<engine::index::EntryExtent>{{4096, 200, 0}}));
    // Adding is accepted without a check of the id; the entry only shows as unusable when Open
    // returns null.
    opener.AddEntry(8000, 10, 99);  // a layout that does not exist
    EXPECT_EQ(opener.Open(8000), nullptr);
}

}  // namespace
}  // namespace velmora::test::carve
