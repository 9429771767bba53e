// Candidates that run long: a length stated past all the data ends where its evidence ends, a run
// that only passes over bytes it cannot check holds none of the files inside them back, and the
// bytes a long run was fed are not read from the disk again once it is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "carve_test_support.h"
#include "cut_headers.h"
#include "scripted_formats.h"

namespace velmora::test::carve {
namespace long_run_test {

using engine::carve::CarveRequest;
using engine::carve::detail::CarveTuning;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The first cluster of a file cut short whose stated length runs far past the image: with the rest
// of the image zeros or other bytes, the candidate is not fed the image to its end, whatever it
// ends as (the scripted parser counts what it was fed). Kept as a partial file, it keeps what there
// is of that length: up to the next file found, which is found whole, or to the image's end.
TEST(LongRun, AStatedLengthPastTheDataEndsWhereItsEvidenceEnds) {
    struct Case {
        const char* what;
        Bytes header;
        std::vector<std::string> formats;
    };
    const std::vector<Case> cases = {
        {"scripted", StatedHeader(64ull << 30), {kStatedName}},
        {"zip64", Zip64Header(), {"zip"}},
        {"wav", WavHeader(), {"wav"}},
        {"mp4", Mp4Header(), {"mp4"}},
        {"faststart mp4", Mp4Header(true), {"mp4"}},
        {"tar", TarHeader(), {"tar"}},
    };
    constexpr std::uint64_t kImage = 16 * kMiB;
    constexpr std::uint64_t kCut = 2 * kMiB;
    constexpr std::uint64_t kNext = 11 * kMiB;
    std::mutex fedMutex;
    std::uint64_t mostFed = 0;  // by the cut scripted files, on the parse workers
    ScriptHooks hooks;
    hooks.statedFed = [&](std::uint64_t stated, std::uint64_t fed) {
        std::lock_guard lock(fedMutex);
        if (stated == (64ull << 30)) mostFed = std::max(mostFed, fed);
    };
    SetScriptHooks(std::move(hooks));
    for (const Case& c : cases) {
        for (const bool noise : {false, true}) {
            for (const bool behind : {true, false}) {
                Bytes image = noise ? NoiseBytes(kImage, 5) : Bytes(kImage, 0);
                std::fill(image.begin() + kCut, image.begin() + kCut + 4096, 0);
                Put(image, kCut, c.header);
                const Bytes next = StatedFile(300000);
                if (behind) Put(image, kNext, next);
                const std::string what = std::string(c.what) + (noise ? " before noise" : " before zeros") +
                                         (behind ? ", a file behind" : ", nothing behind");
                CarveSession session(MemoryDevice(image));
                CarveRequest request = RequestFor(c.formats);
                request.formats.push_back(kStatedName);
                request.keepPartial = true;
                ASSERT_TRUE(session.Run(request).ok()) << what;
                const std::vector<CarvedFile> files = session.Files();
                ASSERT_EQ(files.size(), behind ? 2u : 1u) << what;
                EXPECT_EQ(files[0].key, kCut) << what;
                EXPECT_EQ(files[0].size, (behind ? kNext : kImage) - kCut) << what;
                EXPECT_NE(files[0].hints & engine::index::EntryHint::kPartialStructure, 0) << what;
                if (behind) {
                    EXPECT_EQ(files[1].key, kNext) << what;
                    EXPECT_EQ(files[1].size, next.size()) << what;
                }
            }
        }
    }
    SetScriptHooks({});
    EXPECT_GT(mostFed, 0u);
    EXPECT_LE(mostFed, kMiB);  // one chunk, not the 14 MiB behind it
}

// A hold that waits until `wanted` scripted files have completed, or until released.
class CompletionHold {
public:
    explicit CompletionHold(int wanted) : wanted_(wanted) {
        ScriptHooks hooks;
        hooks.scriptCompleted = [this] {
            std::lock_guard lock(mutex_);
            ++completed_;
            signal_.notify_all();
        };
        hooks.statedHold = [this] { Wait(); };
        SetScriptHooks(std::move(hooks));
    }
    ~CompletionHold() { SetScriptHooks({}); }

    // True when the hold ended because the files completed.
    [[nodiscard]] bool Met() const { return met_; }

private:
    void Wait() {
        std::unique_lock lock(mutex_);
        // Only a pass that never runs the files behind the hold would reach the bound: it stands in
        // for a hang, and the test then fails instead of hanging.
        met_ = signal_.wait_for(lock, std::chrono::minutes(5), [this] { return completed_ >= wanted_; });
    }

    std::mutex mutex_;
    std::condition_variable signal_;
    int wanted_;
    int completed_ = 0;
    bool met_ = false;
};

Bytes RunWithFilesInside(std::uint64_t imageSize, std::uint64_t statedAt, std::uint64_t stated, std::uint32_t holdAt,
                         std::uint64_t firstInside, std::uint64_t every, std::uint64_t lastInside,
                         std::vector<std::uint64_t>& inside) {
    Bytes image(imageSize, 0);
    Put(image, statedAt, StatedHeader(stated, holdAt));  // no end marker: the run is dropped at its end
    for (std::uint64_t at = firstInside; at < lastInside; at += every) {
        Script s;
        s.length = 3000;
        Put(image, at, ScriptedFile(s, s.length));
        inside.push_back(at);
    }
    return image;
}

// A run that passes over a stretch it cannot check (a stored entry of a cut ZIP) only waits for the
// stream: the files inside the stretch, beyond the window of segments ahead of the assembly, are
// run on the other workers meanwhile, not held back until it ends. Its parser holds past them until
// they have completed, which a pass that holds them back behind it never lets happen.
TEST(LongRun, ARunPassingOverAStatedLengthHoldsNoFileInsideItBack) {
    std::vector<std::uint64_t> inside;
    const Bytes image = RunWithFilesInside(48 * kMiB, kMiB, 40 * kMiB, 36 * kMiB, 16 * kMiB, kMiB, 28 * kMiB, inside);
    CompletionHold hold(static_cast<int>(inside.size()));
    CarveSession session(MemoryDevice(image));
    CarveTuning tuning;
    tuning.pipeline.parsers = 4;
    tuning.segmentLength = kMiB;
    tuning.blockSize = kMiB;
    ASSERT_TRUE(session.Run(RequestFor({kStatedName, kScriptName}), tuning).ok());
    EXPECT_TRUE(hold.Met());
    for (const std::uint64_t at : inside) EXPECT_NE(session.FileAt(at), nullptr) << at;
    EXPECT_EQ(session.FileAt(kMiB), nullptr);
}

// A run dropped after a long way past the window of segments the pass holds: the files it passed
// were run while their bytes were at hand, so that no byte of the image is read twice. That holds
// too where a worker is slow to begin the run it has taken (a busy machine): the runs that begin
// slowly here stand for that.
TEST(LongRun, BytesADroppedRunPassedAreNotReadAgain) {
    std::vector<std::uint64_t> inside;
    const Bytes image = RunWithFilesInside(64 * kMiB, kMiB, 48 * kMiB, 0, 2 * kMiB, 256 * 1024, 48 * kMiB, inside);
    for (const auto& [parsers, slowStart] : {std::pair{4u, false}, {2u, false}, {2u, true}}) {
        ScriptHooks hooks;
        if (slowStart) hooks.scriptCreated = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
        SetScriptHooks(std::move(hooks));
        const std::shared_ptr<FaultDevice> device = MemoryDevice(image);
        CarveSession session(device);
        CarveTuning tuning;
        tuning.pipeline.parsers = parsers;
        tuning.segmentLength = kMiB;
        tuning.blockSize = kMiB;
        ASSERT_TRUE(session.Run(RequestFor({kStatedName, kScriptName}), tuning).ok());
        std::uint64_t read = 0;
        for (const FaultDevice::Call& call : device->Calls()) read += call.length;
        SetScriptHooks({});
        EXPECT_LE(read, image.size()) << parsers << " parsers" << (slowStart ? ", slow to start" : "");
        for (const std::uint64_t at : inside) EXPECT_NE(session.FileAt(at), nullptr) << at;
    }
}

}  // namespace long_run_test
}  // namespace velmora::test::carve
