// The partitions page's write road end to end on a copy of a wiped disk image and on a loop
// device over one: search, keep what was found, plan, prepare, confirm and commit through the
// gate; sgdisk and sfdisk then read the new table back, every partition's bytes are unchanged,
// and the undo of the write gives the wiped copy back byte for byte. Finding the written disk
// again: by its path when numbers moved, and not at all when another image is behind its node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/table_reader.h"
#include "engine/safety/sha256.h"
#include "engine/safety/write_gate.h"
#include "pages/partitions/table_model.h"
#include "pages/partitions/table_write.h"
#include "platform/unicode/utf.h"
#include "support/gate_support.h"
#include "support/partition_references.h"
#include "support/posix_loop.h"

namespace velmora::pages::partitions {
namespace table_write_test {

std::string RangeDigest(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    engine::safety::Sha256Hasher hasher;
    std::vector<char> buffer(4u << 20);
    while (length > 0 && in) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buffer.size()));
        in.read(buffer.data(), n);
        hasher.Update(buffer.data(), static_cast<std::uint64_t>(in.gcount()));
        length -= static_cast<std::uint64_t>(in.gcount());
        if (in.gcount() == 0) break;
    }
    engine::safety::Sha256Bytes digest{};
    EXPECT_TRUE(hasher.Finish(digest));
    return test::gate::Hex(digest);
}

std::uint64_t FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::uint64_t>(in.tellg());
}

// start and size of every line of `sfdisk -d`, in sectors.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SfdiskLayout(const std::string& target) {
    std::string dump;
    EXPECT_TRUE(test::RunCapturing({"sfdisk", "-d", target}, dump));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> layout;
    const std::regex line(R"(start=\s*(\d+),\s*size=\s*(\d+))");
    for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it) {
        layout.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
    }
    return layout;
}

engine::safety::PreparedWrite Prepared(PrepareResult result) {
    EXPECT_EQ(result.code, 0) << result.key;
    EXPECT_TRUE(result.write);
    return result.write ? std::move(*result.write) : engine::safety::PreparedWrite{};
}

CommitOutcome Commit(engine::io::BlockDevice& device, const engine::safety::PreparedWrite& write, bool undo) {
    auto guard = std::make_shared<CommitGuard>();
    guard->SetBusy();
    CommitOutcome outcome =
        CommitWork(device, write, engine::safety::WriteGate::Confirm(write.planId), undo, CommitBusyScope(guard));
    EXPECT_FALSE(guard->IsBusy());
    return outcome;
}

struct Case {
    const char* layout;
    const char* copy;
    bool loop;
};

class PartitionsWriteRoad : public ::testing::TestWithParam<Case> {};

TEST_P(PartitionsWriteRoad, FoundTableIsWrittenReadBackAndUndone) {
    const Case c = GetParam();
    test::part::LayoutReference ref;
    if (!test::part::LoadLayout(c.layout, ref)) VELMORA_SKIP_OR_FAIL("layout fixture missing");
    if (!test::HaveProgram("sgdisk") || !test::HaveProgram("sfdisk")) VELMORA_SKIP_OR_FAIL("sgdisk or sfdisk missing");
    test::gate::GateEnvironment env;
    const std::string original = platform::WideToUtf8(test::FixturePath(L"part/" + platform::Utf8ToWide(c.copy)));
    const std::string full = platform::WideToUtf8(test::FixturePath(L"part/" + platform::Utf8ToWide(c.layout) + L".img"));
    const std::string image = (env.Scratch().path() / "disk.img").string();
    ASSERT_TRUE(test::RunQuietly({"cp", "--sparse=always", original, image}));
    std::unique_ptr<test::loop::Loop> loop;
    std::string target = image;
    if (c.loop) {
        loop = std::make_unique<test::loop::Loop>(image);
        if (loop->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device");
        target = loop->device();
    }
    // A loop device is opened as the program opens a disk: by its number.
    auto device = loop ? test::loop::OpenLoopDisk(*loop) : test::gate::OpenImage(platform::Utf8ToWide(target));
    ASSERT_TRUE(device);

    TableModel model;
    model.SetDevice(device);
    model.SetTable(engine::part::ReadPartitionTable(*device));
    const bool gpt = ref.sfdisk.label == "gpt";
    model.ChangeWriteKind(gpt ? kKindGpt : kKindMbr);
    engine::part::SearchOptions options;
    options.deep = 1;
    options.scheme = model.writeKind;
    model.SetFound(engine::part::SearchPartitions(*device, options, nullptr, {}, {}), false);
    ASSERT_EQ(model.WriteIssueText().code, 0) << model.WriteIssueText().key;
    ASSERT_EQ(PlanTableWrite(device, model.writeKind, model.Entries()).code, 0);

    const auto write = Prepared(PrepareTableWriteWork(device, model.writeKind, model.Entries()));
    const CommitOutcome written = Commit(*device, write, false);
    EXPECT_TRUE(written.result.ok()) << static_cast<int>(written.result.code);
    EXPECT_EQ(platform::WideToUtf8(written.logLine),
              std::string("partitions: commit ") + (gpt ? "engine.part.write.gpt" : "engine.part.write.mbr") +
                  " -> engine.err.ok");
    ASSERT_TRUE(written.reopened.device) << written.reopened.result.detail;
    EXPECT_EQ(written.reopened.device->Info().path, device->Info().path);
    if (loop) { ASSERT_TRUE(test::RunQuietly({"blockdev", "--flushbufs", target})); }

    // The tools read the layout back: every partition with a file system sits where it was.
    if (gpt) { EXPECT_TRUE(test::RunQuietly({"sgdisk", "-v", image})); }
    const auto layout = SfdiskLayout(image);
    for (const auto& [start, length] : ref.parts) {
        const auto blkid = ref.blkid.find(start);
        if (blkid == ref.blkid.end() || test::part::KindOfBlkid(blkid->second) == 0) continue;
        const auto at = std::find_if(layout.begin(), layout.end(),
                                     [&, start = start](const auto& e) { return e.first * ref.sectorSize == start; });
        EXPECT_NE(at, layout.end()) << "sfdisk lists nothing at " << start;
        EXPECT_EQ(RangeDigest(image, start, length), RangeDigest(full, start, length)) << "bytes at " << start;
    }

    // Undo: the newest backup of this device puts the wiped copy back.
    const auto backups = BackupsForDevice(written.reopened.device->Info());
    ASSERT_FALSE(backups.empty());
    const auto undo = Prepared(PrepareUndoWork(*written.reopened.device, backups.front().path));
    const CommitOutcome undone = Commit(*written.reopened.device, undo, true);
    EXPECT_TRUE(undone.result.ok()) << static_cast<int>(undone.result.code);
    EXPECT_EQ(platform::WideToUtf8(undone.logLine), "partitions: commit engine.safety.undo -> engine.err.ok");
    if (loop) { ASSERT_TRUE(test::RunQuietly({"blockdev", "--flushbufs", target})); }
    EXPECT_EQ(RangeDigest(image, 0, FileSize(original)), RangeDigest(original, 0, FileSize(original)));
    EXPECT_TRUE(undone.reopened.device) << static_cast<int>(undone.reopened.result.code) << " "
                                        << undone.reopened.result.detail;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PartitionsWriteRoad,
                         ::testing::Values(Case{"gpt", "gpt.zap.img", false}, Case{"mbr", "mbr.s0.img", false},
                                           Case{"gpt", "gpt.zap.img", true}),
                         [](const auto& info) {
                             return std::string(info.param.layout) + (info.param.loop ? "_loop" : "_image");
                         });

// An image of 8 MiB of zeros, made in `dir`; its path.
std::string EmptyImage(const velmora::test::ScratchDir& dir, const char* name) {
    const std::string image = (dir.path() / name).string();
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 8u << 20);
    return image;
}

// Disk numbers are places in the machine's list: once a disk listed before the written one is
// gone, its old number names another disk or none, and the written disk is found by its path.
TEST(PartitionsReopen, TheWrittenDiskIsFoundByItsPathWhenNumbersMove) {
    const velmora::test::ScratchDir dir;
    const std::string first = EmptyImage(dir, "first.img");
    const std::string second = EmptyImage(dir, "second.img");
    std::optional<test::loop::Loop> a(std::in_place, first);
    std::optional<test::loop::Loop> b(std::in_place, second);
    if (a->device().empty() || b->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    auto diskA = test::loop::OpenLoopDisk(*a);
    auto diskB = test::loop::OpenLoopDisk(*b);
    ASSERT_TRUE(diskA && diskB);
    const bool aListedLater = diskA->Info().diskNumber > diskB->Info().diskNumber;
    const engine::io::SourceInfo written = aListedLater ? diskA->Info() : diskB->Info();
    diskA.reset();
    diskB.reset();
    (aListedLater ? b : a).reset();

    const engine::io::OpenResult reopened = ReopenSource(written);
    ASSERT_TRUE(reopened.device) << static_cast<int>(reopened.result.code) << " " << reopened.result.detail;
    EXPECT_EQ(reopened.device->Info().path, written.path);
}

// A disk listed before the written one leaves while the disks are walked: the listing is held
// until the test has detached it, and the written disk is still found by its path, opened as
// listed and not by the number that has moved meanwhile.
TEST(PartitionsReopen, ADiskThatLeavesDuringTheWalkCostsOnlyItself) {
    const velmora::test::ScratchDir dir;
    std::vector<std::unique_ptr<test::loop::Loop>> loops;
    for (const char* name : {"one.img", "two.img", "three.img"}) {
        loops.push_back(std::make_unique<test::loop::Loop>(EmptyImage(dir, name)));
        if (loops.back()->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    }
    // The one listed last is the written disk; of the two before it one leaves before the disk is
    // looked for (its number is stale then), the other during the walk.
    std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
        return engine::io::DiskNameLess(a->Wide(), b->Wide());
    });
    auto disk = test::loop::OpenLoopDisk(*loops[2]);
    ASSERT_TRUE(disk);
    const engine::io::SourceInfo written = disk->Info();
    disk.reset();
    loops[1].reset();

    DiskReopenCalls calls = SystemDiskReopenCalls();
    calls.listDisks = [&, list = calls.listDisks](engine::Result* error) {
        std::vector<engine::io::DiskInfo> disks = list(error);
        loops[0].reset();
        return disks;
    };
    const engine::io::OpenResult reopened = ReopenDisk(written, calls);
    ASSERT_TRUE(reopened.device) << static_cast<int>(reopened.result.code) << " " << reopened.result.detail;
    EXPECT_EQ(reopened.device->Info().path, written.path);
}

// Puts `image` behind the read-only loop device in place of its file, at the same node and without
// detaching it (so no other user of loop devices can take the node meanwhile).
bool ChangeBackingFile(const test::loop::Loop& loop, const std::string& image) {
    const int device = ::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
    const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool changed = device >= 0 && file >= 0 && ::ioctl(device, LOOP_CHANGE_FD, file) == 0;
    if (file >= 0) ::close(file);
    if (device >= 0) ::close(device);
    return changed;
}

// A loop device has no serial: over two images of one size its identity ("disk:||size") is the
// same, and only its backing file tells them apart. Another image put behind the written loop
// device's node is the written disk gone; the written image put back behind it is the written disk.
TEST(PartitionsReopen, AnotherImageBehindTheWrittenLoopDevicesNodeIsNotTheWrittenDisk) {
    const velmora::test::ScratchDir dir;
    const std::string first = EmptyImage(dir, "first.img");
    const std::string second = EmptyImage(dir, "second.img");
    test::loop::Loop loop(first, {"-r"});
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    const std::shared_ptr<engine::io::BlockDevice> disk = test::loop::OpenLoopDisk(loop);
    ASSERT_TRUE(disk);
    const struct {
        const std::string& behind;
        bool written;
    } cases[] = {{second, false}, {first, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behind);
        ASSERT_TRUE(ChangeBackingFile(loop, c.behind));
        auto guard = std::make_shared<CommitGuard>();
        guard->SetBusy();
        const CommitFn committed = [](engine::io::BlockDevice&, const engine::safety::PreparedWrite&,
                                      const engine::safety::WriteConfirmation&) { return engine::Result::Ok(); };
        const CommitOutcome outcome = CommitWork(*disk, engine::safety::PreparedWrite{},
                                                 engine::safety::WriteConfirmation{}, false, CommitBusyScope(guard),
                                                 committed);
        if (c.written) {
            ASSERT_TRUE(outcome.reopened.device) << static_cast<int>(outcome.reopened.result.code);
            EXPECT_EQ(outcome.reopened.device->Info().path, disk->Info().path);
            EXPECT_EQ(outcome.reopened.device->Info().id, disk->Info().id);
        } else {
            EXPECT_FALSE(outcome.reopened.device);
            EXPECT_EQ(outcome.reopened.result.code, engine::ErrorCode::not_found);
        }
    }
}

}  // namespace table_write_test
}  // namespace velmora::pages::partitions
