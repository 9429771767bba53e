// A run killed outright: a child process images a slow source whose last MiB never answers, the
// parent kills it with SIGKILL once its map shows copied spans, then continues the image itself
// (another process, the same work folder and so the same key). The image and its digest come out
// as from an uninterrupted run, and only what the map left open is read again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../image_test_support.h"

namespace velmora::engine::image {
namespace kill_posix_test {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(KilledRun, ContinuesToTheSameImageAndDigest) {
    const test::ScratchDir scratch;
    const test::ScratchDir work;
    const test::ScopedWorkFolder workFolder(test::ToWide(work.path()));
    const test::ScopedReadPolicy policy(static_cast<std::uint32_t>(kMiB));
    const std::uint64_t size = 10 * kMiB;
    for (const bool badDisk : {false, true}) {
        SCOPED_TRACE(badDisk ? "bad-disk mode" : "single pass");
        ImageOptions options;
        options.target = scratch.Wide(badDisk ? L"bad-disk.img" : L"single.img");
        options.badDisk = badDisk;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Reads of at least 700 ms: the periodic map save (every 5 s) comes after the eighth
            // piece at the latest. The last MiB is never read, so the child is still copying when
            // it is killed, however slowly either process runs.
            const auto source = test::PatternSource(size);
            source->SetDelay(std::chrono::milliseconds(700));
            source->HoldFrom(size - kMiB);
            std::string message;
            (void)CreateImage(source, options, {}, {}, message);
            ::_exit(0);
        }
        SpanMap before;
        bool copied = false;
        // Ten minutes at most: only a child that never saves its map is given up on.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
             !copied && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ImageMapHeader header;
            SpanMap spans;
            if (ReadImageMap(options.target + kMapSuffix, header, spans) == MapReadResult::Loaded &&
                spans.BytesIn(SpanState::Copied) > 0) {
                copied = true;
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(copied) << "the child saved no map with copied spans";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
        ImageMapHeader header;
        ASSERT_EQ(ReadImageMap(options.target + kMapSuffix, header, before), MapReadResult::Loaded);
        ASSERT_FALSE(header.complete);

        const auto source = test::PatternSource(size);
        options.resume = true;
        const test::ImagingOutcome continued = test::RunImage(source, options);
        ASSERT_EQ(continued.result, Result::Ok());
        const std::vector<std::uint8_t> expected = test::PatternBytes(0, size);
        EXPECT_TRUE(test::ReadFileBytes(options.target) == expected);
        EXPECT_EQ(continued.message, test::DigestHexOf(expected));
        test::ExpectOnlyOpenSpansRead(source->Calls(), before);
        VELMORA_EXPECT_SHA256SUM("pattern-10MiB", continued.message);
    }
}

}  // namespace
}  // namespace velmora::engine::image
