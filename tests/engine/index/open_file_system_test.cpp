/*
 * Runs the opener chain over a table of four scripted openers and checks which ones ran, in what
 * order, and what came back. Each case loads the shared answers, clears the shared trail and calls
 * detail::OpenWithOpeners, so both globals must be reset before a call or one case leaks into the
 * next. A reader is expected exactly when the result code is ok.
 */
#include "engine/index/open_file_system.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/recover/byte_source.h"
#include "support/fault_device.h"

namespace velmora::engine::index {
namespace open_file_system_test {

// Records which openers ran; each answers what the test set for it.
std::string g_trail;
Result g_answers[4];

class NullReader final : public fs::IFileSystem {
public:
    fs::FsKind Kind() const override { return 1; }
    fs::FsInfo Info() const override { return {}; }
    fs::FileId RootId() const override { return 0; }
    Result Enumerate(fs::IFsEntrySink&, const core::CancelToken&, const fs::FsProgressCallback&) override { return {}; }
    void SetDeepPass(bool) override {}
    std::unique_ptr<recover::ByteSource> Open(fs::FileId) override { return nullptr; }
    std::vector<fs::FileExtent> Extents(fs::FileId) override { return {}; }
    fs::Recoverability Assess(fs::FileId) override { return fs::Recoverability::Unknown; }
    bool AllocationBitmap(Bitmap&) override { return false; }
    bool ForEachFreeRun(const fs::FreeRunCallback&, const core::CancelToken&) override { return false; }
};

template <int N>
std::unique_ptr<fs::IFileSystem> Scripted(std::shared_ptr<io::BlockDevice>, Result& result) {
    // The digit is added before the answer is looked up, so an opener that fails still shows in
    // the trail. One character per opener holds only while N stays below 10.
    g_trail += static_cast<char>('0' + N);
    result = g_answers[N];
    return result.ok() ? std::make_unique<NullReader>() : nullptr;
}

// The two numbers bound the kinds an opener takes: kind 3 lies in 2 to 4, so only opener 2 runs.
// Kinds 0 and 17 lie in no range and are expected to walk the table in its order.
const std::vector<fs::FsOpenerEntry> kOpeners = {
    {1, 1, &Scripted<0>}, {5, 5, &Scripted<1>}, {2, 4, &Scripted<2>}, {6, 8, &Scripted<3>},
};

TEST(OpenFileSystemOfKind, KindChainAndStopCodes) {
    using E = ErrorCode;
    const Result no = Result::Error(E::unsupported), ok = Result::Ok();
    struct Case {
        fs::FsKind kind;
        Result answers[4];
        const char* trail;
        E expected;
    };
    // A corrupt answer is final when the kind names its opener, as with kind 3, but in the walk
    // for kind 0 the later openers still get their turn.
    const Case cases[] = {
        {1, {ok, no, no, no}, "0", E::ok},
        {3, {no, no, Result::Error(E::corrupt), no}, "2", E::corrupt},
        {7, {no, no, no, ok}, "3", E::ok},
        {0, {no, no, no, no}, "0123", E::unsupported},
        {0, {no, no, ok, no}, "012", E::ok},
        {0, {Result::Error(E::corrupt), no, no, ok}, "0123", E::ok},
        // A read error from an opener that recognised its format, or a lost device, stops the chain.
        {0, {no, Result::Error(E::read_error, 23), no, ok}, "01", E::read_error},
        {17, {Result::Error(E::device_removed, 1167), no, no, ok}, "0", E::device_removed},
    };
    for (const auto& c : cases) {
        g_trail.clear();
        for (int i = 0; i < 4; ++i) g_answers[i] = c.answers[i];
        Result result;
        auto reader = detail::OpenWithOpeners(std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{4096}),
                                              c.kind, kOpeners, result);
        EXPECT_EQ(g_trail, c.trail) << int(c.kind);
        EXPECT_EQ(result.code, c.expected) << int(c.kind) << " " << c.trail;
        EXPECT_EQ(reader != nullptr, c.expected == E::ok);
    }
}

TEST(OpenFileSystemOfKind, NoDeviceIsInternal) {
    Result result;
    EXPECT_EQ(OpenFileSystemOfKind(nullptr, 1, result), nullptr);
    EXPECT_EQ(result.code, ErrorCode::internal);
}

}  // namespace
}  // namespace velmora::engine::index
