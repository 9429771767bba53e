// The write road's shared pieces and the search job under faults: a commit task that a stopped
// pool throws away unrun still clears the busy flag shut-down waits on; an undo leaves out what the
// disk already holds; a search over a disk that stops answering ends as a failure with its reason,
// never as a finished search.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/task_runner.h"
#include "engine/fs/fs_kind.h"
#include "engine/safety/write_gate.h"
#include "pages/partitions/partition_texts.h"
#include "pages/partitions/search_job.h"
#include "pages/partitions/table_write.h"
#include "pages/write_road.h"
#include "support/fault_device.h"
#include "support/gate_support.h"

namespace velmora::pages::partitions {
namespace write_road_test {

TEST(PartitionsWriteRoadPieces, CommitTaskDroppedUnrunClearsBusy) {
    auto guard = std::make_shared<CommitGuard>();
    guard->SetBusy();
    bool ran = false;
    {
        app::TaskRunner pool(2);
        pool.Shutdown();
        pool.Post([scope = CommitBusyScope(guard), &ran] {
            ran = true;
            scope.Release();
        });
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(guard->IsBusy());
    guard->WaitIdle();  // returns at once
}

TEST(PartitionsWriteRoadPieces, BusyLastsUntilReleaseAndShutdownWaitsForIt) {
    auto guard = std::make_shared<CommitGuard>();
    guard->SetBusy();
    CommitBusyScope scope(guard);
    auto waiter = std::async(std::launch::async, [guard] { guard->WaitIdle(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    scope.Release();
    waiter.get();
    guard->SetBusy();
    scope.Release();  // a second release does nothing
    EXPECT_TRUE(guard->IsBusy());
}

TEST(PartitionsWriteRoadPieces, ImageIdsAndSectorSizeTagsDecideWhoseBackupItIs) {
    engine::io::SourceInfo disk;
    disk.kind = engine::io::SourceKind::Disk;
    disk.id = "disk:serial-1";
    engine::io::SourceInfo image;
    image.kind = engine::io::SourceKind::RawImage;
    image.id = "image:/x/disk.img|1234|99";
    struct Case {
        const engine::io::SourceInfo* source;
        const char* backupId;
        bool differs;
    };
    for (const Case c : {Case{&disk, "disk:serial-1", false}, Case{&disk, "disk:serial-1#ss4096", false},
                         Case{&disk, "disk:serial-2", true}, Case{&image, "image:/x/disk.img|5678|100", false},
                         Case{&image, "image:/x/other.img|1234|99", true}}) {
        engine::safety::BackupInfo backup;
        backup.sourceId = c.backupId;
        EXPECT_EQ(BackupDeviceDiffers(*c.source, backup), c.differs) << c.backupId;
    }
    EXPECT_EQ(TrimImageId("image:a|b|c"), "image:a|");
    EXPECT_EQ(TrimImageId("disk:a"), "disk:a");
    engine::io::SourceInfo anonymous;
    EXPECT_TRUE(BackupsForDevice(anonymous).empty());
}

TEST(PartitionsWriteRoadPieces, PlanRefusesWithoutATableKind) {
    EXPECT_EQ(PlanTableWrite(nullptr, kKindNone, {}).code, 3);
    EXPECT_EQ(PlanTableWrite(nullptr, kKindGpt, {}).code, 9);
    EXPECT_EQ(ReopenSource(engine::io::SourceInfo{}).result.code, engine::ErrorCode::unsupported);
}

// The undo of a table write whose sectors are back already: those left out, and with none left the
// page is told that the disk holds the saved content, with no write to confirm.
TEST(PartitionsWriteRoadPieces, UndoLeavesOutWhatTheDiskAlreadyHolds) {
    test::gate::GateEnvironment env;
    const std::wstring path = env.Scratch().Wide(L"disk.img");
    const std::vector<std::uint8_t> before(4 << 20, 0);
    test::gate::WriteFileBytes(path, before);
    engine::part::PartitionEntry entry;
    entry.start = 1 << 20;
    entry.length = 2 << 20;
    entry.fsKind = engine::fs::kFsNtfs;
    const PrepareResult written = PrepareTableWriteWork(test::gate::OpenImage(path), kKindGpt, {entry});
    ASSERT_EQ(written.code, 0) << written.key;
    ASSERT_GE(written.write->items.size(), 2u);
    auto guard = std::make_shared<CommitGuard>();
    guard->SetBusy();
    const CommitOutcome committed = CommitWork(*test::gate::OpenImage(path), *written.write,
                                               engine::safety::WriteGate::Confirm(written.write->planId), false,
                                               CommitBusyScope(guard));
    ASSERT_TRUE(committed.result.ok()) << committed.result.detail;
    const std::vector<std::uint8_t> after = test::gate::ReadFileBytes(path);
    const auto backups = BackupsForDevice(test::gate::OpenImage(path)->Info());
    ASSERT_EQ(backups.size(), 1u);

    // The first range put back by hand: the undo writes only the others.
    std::vector<std::uint8_t> partly = after;
    const engine::safety::WriteItem& first = written.write->items.front();
    std::fill_n(partly.begin() + static_cast<std::ptrdiff_t>(first.offset), first.bytes.size(), 0);
    test::gate::WriteFileBytes(path, partly);
    const PrepareResult rest = PrepareUndoWork(*test::gate::OpenImage(path), backups.front().path);
    ASSERT_EQ(rest.code, 0) << rest.key;
    EXPECT_EQ(rest.write->items.size(), written.write->items.size() - 1);
    for (const engine::safety::WriteItem& item : rest.write->items) EXPECT_NE(item.offset, first.offset);

    // Everything put back: nothing to restore.
    test::gate::WriteFileBytes(path, before);
    const PrepareResult nothing = PrepareUndoWork(*test::gate::OpenImage(path), backups.front().path);
    EXPECT_EQ(nothing.code, 10);
    EXPECT_EQ(nothing.key, "partitions.undo.nothing");
    EXPECT_FALSE(nothing.write);
    EXPECT_EQ(env.BackupFiles().size(), 1u);
}

// Returns once the job's current search has left the pool's worker.
void WaitUntilEnded(const SearchJob& job) {
    const auto state = job.CurrentState();
    std::unique_lock lock(state->mutex);
    state->finished.wait(lock, [&] { return !state->running; });
}

// A disk that stops answering part-way through a deep search: the finish report carries the
// failure, and the page's line says so instead of "finished".
TEST(PartitionsSearchJob, FailingDiskEndsAsAFailureNotAsFinished) {
    test::FaultDeviceGeometry geometry;
    geometry.size = 64ull << 20;
    auto device = std::make_shared<test::FaultDevice>(geometry);
    device->LoseDeviceAfter(4, 1167);  // ERROR_DEVICE_NOT_CONNECTED: the disk was pulled
    SearchJob job;
    std::promise<engine::part::SearchOutcome> ended;
    engine::part::SearchOptions options;
    options.deep = 1;
    ASSERT_TRUE(job.Start(device, options, {}, {},
                          [&](std::vector<engine::part::FoundPartition>, engine::part::SearchOutcome outcome) {
                              ended.set_value(outcome);
                          }));
    const auto outcome = ended.get_future().get();
    EXPECT_NE(outcome.end, engine::part::SearchEnd::Complete);
    EXPECT_FALSE(outcome.result.ok());
    EXPECT_NE(SearchFailedText(outcome, 0), SearchResultText(false, 0));
    WaitUntilEnded(job);
}

TEST(PartitionsSearchJob, SecondStartIsRefusedWhileTheFirstRuns) {
    test::FaultDeviceGeometry geometry;
    geometry.size = 256ull << 20;
    auto device = std::make_shared<test::FaultDevice>(geometry);
    // A read half-way through the disk is held until the first search has been cancelled: it
    // cannot end before, however long this thread waits for a core on a busy machine.
    const test::HoldGuard holdEnd(device->Hold());
    device->HoldFrom(128ull << 20);
    SearchJob job;
    std::promise<bool> cancelled;
    engine::part::SearchOptions options;
    options.deep = 1;
    ASSERT_TRUE(job.Start(device, options, {}, {},
                          [&](std::vector<engine::part::FoundPartition>, engine::part::SearchOutcome outcome) {
                              cancelled.set_value(outcome.end == engine::part::SearchEnd::Cancelled);
                          }));
    EXPECT_FALSE(job.Start(device, options, {}, {}, {}));
    job.Cancel();
    device->StopHolding();
    EXPECT_TRUE(cancelled.get_future().get());
    WaitUntilEnded(job);
    EXPECT_TRUE(job.Start(device, options, {}, {}, {}));
    job.Cancel();
    // The second search still runs on the pool: it reads what the process tears down as it ends.
    WaitUntilEnded(job);
}

}  // namespace write_road_test
}  // namespace velmora::pages::partitions
