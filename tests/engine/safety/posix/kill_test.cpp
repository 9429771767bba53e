// A commit killed at each of its raw steps: a child process commits a plan to a loop device and
// stops before step n; the parent kills it with SIGKILL and looks at what is left. Every sector
// of the plan holds its old or its new bytes, nothing outside the plan changed, nothing was
// written before the backup was complete, and a complete backup is listed and undone by this
// (another) process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/safety/backups_list.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "support/posix_loop.h"
#include "platform/file.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace kill_test {

using test::gate::Op;

constexpr char kBackupPending = 'P';
constexpr char kBackupComplete = 'C';

// In the child: prepares, confirms and commits, announcing on `pipeOut` the step it stops before
// (whether the backup was complete by then) and then waiting to be killed. Never returns.
[[noreturn]] void CommitAndStopAt(int step, int pipeOut, const test::loop::Loop& loop, const WritePlan& plan) {
    int count = 0;
    bool backupFlushed = false;  // the backup's flush has been called, so it returned if we are past it
    auto stop = [&](char what) {
        (void)!::write(pipeOut, &what, 1);
        for (;;) ::pause();
    };
    test::gate::FaultyIo io;
    io.beforeEach = [&](Op op, int) {
        if (count++ == step) stop(backupFlushed ? kBackupComplete : kBackupPending);
        if (op == Op::FlushBackup) backupFlushed = true;
    };
    const std::shared_ptr<io::BlockDevice> disk = test::loop::OpenLoopDisk(loop);
    if (!disk) ::_exit(2);
    Result result;
    const auto write = WriteGate::Prepare(*disk, plan, result);
    if (!write) ::_exit(3);
    const Result committed = WriteGate::Commit(io, *disk, *write, WriteGate::Confirm(write->planId));
    if (!committed.ok()) ::_exit(4);
    if (count == step) stop(kBackupComplete);
    ::_exit(0);
}

// The byte the child sent, or 0 when it ended without sending one.
char WaitForStop(int pipeIn) {
    pollfd fd{pipeIn, POLLIN, 0};
    if (::poll(&fd, 1, 60000) <= 0) return 0;
    char what = 0;
    return ::read(pipeIn, &what, 1) == 1 ? what : 0;
}

TEST(KillAtEachStep, EverySectorIsOldOrNewAndACompleteBackupUndoesIt) {
    test::gate::GateEnvironment env;
    const std::string image = platform::WideToUtf8(env.Scratch().Wide(L"disk.img"));
    ASSERT_TRUE(test::loop::MakePartitionedImage(image, 4, {{2048, 4096}}));
    {
        // Content to overwrite, so that old and new bytes can be told apart everywhere.
        std::vector<std::uint8_t> bytes = test::gate::ReadFileBytes(platform::Utf8ToWide(image));
        for (std::size_t i = 512; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251 + 1);
        test::gate::WriteFileBytes(platform::Utf8ToWide(image), bytes);
    }
    const test::loop::Loop loop(image, {"-P"});
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    ASSERT_TRUE(loop.WaitForPartition(1));
    const std::vector<std::uint8_t> before = test::gate::ReadFileBytes(platform::Utf8ToWide(image));
    // Inside the partition, so that the commit locks its volume too.
    const WritePlan plan{"engine.repair.purpose.fat_rebuild",
                         {WriteItem{(2048 + 4) * 512ull, std::vector<std::uint8_t>(1024, 0x00)},
                          WriteItem{(2048 + 64) * 512ull, std::vector<std::uint8_t>(8192, 0xFF)}}};
    const std::vector<std::uint8_t> planned = test::gate::Applied(before, plan);

    int steps = 0;
    for (int step = 0; step < 64; ++step) {
        SCOPED_TRACE(step);
        test::gate::WriteFileBytes(platform::Utf8ToWide(image), before);
        for (const std::wstring& file : env.BackupFiles()) ASSERT_EQ(platform::DeleteFilePath(file), 0u);

        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            CommitAndStopAt(step, pipeEnds[1], loop, plan);
        }
        ::close(pipeEnds[1]);
        const char stoppedAt = WaitForStop(pipeEnds[0]);
        ::close(pipeEnds[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (stoppedAt == 0) {
            // The commit ran to its end without stopping: every step has been tried.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
            break;
        }
        ++steps;

        const std::vector<std::uint8_t> after = test::gate::ReadFileBytes(platform::Utf8ToWide(image));
        ASSERT_EQ(after.size(), before.size());
        bool anyNew = false;
        for (std::size_t at = 0; at < after.size(); at += 512) {
            const bool same = std::memcmp(after.data() + at, before.data() + at, 512) == 0;
            const bool written = std::memcmp(after.data() + at, planned.data() + at, 512) == 0;
            ASSERT_TRUE(same || written) << "sector " << at / 512 << " holds neither its old nor its new bytes";
            anyNew = anyNew || (written && !same);
        }
        EXPECT_TRUE(test::gate::SameOutsidePlan(after, before, plan));
        if (stoppedAt == kBackupPending) {
            EXPECT_FALSE(anyNew) << "written before the backup was complete";
        }

        const std::vector<BackupInfo> listed = ListBackups(env.BackupsFolder(), "");
        if (anyNew) {
            ASSERT_EQ(listed.size(), 1u) << "sectors written without a complete backup";
        }
        if (listed.empty()) continue;
        const test::gate::Committed undo = test::gate::UndoBackup(*test::loop::OpenLoopDisk(loop), listed[0].path);
        if (anyNew) {
            EXPECT_EQ(undo.prepare, Result::Ok());
            EXPECT_EQ(undo.commit, Result::Ok());
        } else {
            // Nothing of the write reached the disk: the disk holds every saved sector, so the
            // undo has nothing to write (whichever disk this is) and nothing is committed.
            EXPECT_EQ(undo.prepare, Result::Ok());
            ASSERT_TRUE(undo.write);
            EXPECT_TRUE(undo.write->items.empty());
            EXPECT_NE(undo.commit, Result::Ok());
        }
        EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(image)), before);
    }
    EXPECT_GE(steps, 15) << "the commit has fewer raw steps than expected";
}

}  // namespace
}  // namespace velmora::engine::safety
