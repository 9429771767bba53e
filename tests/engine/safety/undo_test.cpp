// Undo: backups listed, damaged ones refused, the rules that tie a backup to its device and
// purpose, and exact round trips A -> B -> A -> B on disk images made by sgdisk, sfdisk and
// mkfs.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/path.h"
#include "engine/io/slice_device.h"
#include "engine/part/table_writer.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/unicode/utf.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace undo_test {

using test::gate::GateEnvironment;
using test::gate::OpenImage;
using test::gate::ReadFileBytes;
using test::gate::Sha256Hex;
using test::gate::WriteFileBytes;

// One round trip: two images of equal size and the write that turns the first into the second. The
// purpose is more than a label, since an undo is refused when the backup's ranges do not fit what
// its purpose may write.
struct Pair {
    const wchar_t* a;
    const wchar_t* b;
    const char* purpose;
    std::uint64_t partitionStart;  // 0: the whole disk
    std::uint64_t partitionLength;
};

// A -> B, undo -> A, undo of the undo -> B, each checked by digest against sha256sum's.
void RoundTrip(const Pair& pair) {
    GateEnvironment env;
    const std::vector<std::uint8_t> a = test::ReadFixture(std::wstring(L"gate/") + pair.a);
    const std::vector<std::uint8_t> b = test::ReadFixture(std::wstring(L"gate/") + pair.b);
    // A failed assertion returns from this helper only, so the calling loop still runs the
    // remaining pairs.
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    const std::string hashA = test::gate::SavedDigest(pair.a);
    const std::string hashB = test::gate::SavedDigest(pair.b);
    // Checks the starting image against its saved digest, so that a damaged fixture is not
    // mistaken for a faulty undo.
    EXPECT_EQ(Sha256Hex(a), hashA);
    const std::wstring path = env.Scratch().Wide(L"disk.img");
    WriteFileBytes(path, a);

    // Every step opens the image afresh, as a partition when the pair has a start. The digests
    // below are still taken over the whole file, so a stray write outside the partition would
    // show.
    auto open = [&]() {
        std::shared_ptr<io::BlockDevice> device = OpenImage(path);
        if (pair.partitionStart != 0) device = io::MakeSlice(device, pair.partitionStart, pair.partitionLength, L"");
        return device;
    };
    // A whole disk has length 0 in the table, so the largest value is passed in its place to leave
    // the range without an upper limit.
    const WritePlan plan = test::gate::DiffPlan(a, b, 512, pair.purpose, pair.partitionStart,
                                                pair.partitionStart == 0 ? UINT64_MAX : pair.partitionLength);
    ASSERT_FALSE(plan.items.empty());
    const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*open(), plan);
    ASSERT_EQ(forward.prepare, Result::Ok());
    ASSERT_EQ(forward.commit, Result::Ok());
    EXPECT_EQ(Sha256Hex(ReadFileBytes(path)), hashB);

    // Each commit saves the bytes it replaces in a backup of its own. Undoing the first write
    // therefore leaves a backup holding B, and undoing that one brings B back.
    const test::gate::Committed undo = test::gate::UndoBackup(*open(), forward.write->backupPath);
    ASSERT_EQ(undo.prepare, Result::Ok());
    ASSERT_EQ(undo.commit, Result::Ok());
    EXPECT_EQ(undo.write->purpose, "engine.safety.undo");
    EXPECT_EQ(undo.write->basePurpose, pair.purpose);
    // One state for each item of the plan. Nothing touched the image in between, so each range
    // still holds what the write put there.
    EXPECT_EQ(undo.write->undoStates, std::vector<std::uint8_t>(plan.items.size(), kUndoUnchangedSinceWrite));
    EXPECT_EQ(Sha256Hex(ReadFileBytes(path)), hashA);

    const test::gate::Committed redo = test::gate::UndoBackup(*open(), undo.write->backupPath);
    ASSERT_EQ(redo.prepare, Result::Ok());
    ASSERT_EQ(redo.commit, Result::Ok());
    EXPECT_EQ(redo.write->basePurpose, pair.purpose) << "an undo of an undo shows the first write's purpose";
    EXPECT_EQ(Sha256Hex(ReadFileBytes(path)), hashB);

    const std::vector<BackupInfo> listed = ListBackups(env.BackupsFolder(), "");
    // One backup each for the write, the undo and the redo. The last two carry the undo purpose
    // and keep the first write's purpose only as their base purpose.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const BackupInfo& i) { return i.purpose == "engine.safety.undo"; }),
              2);
}

TEST(UndoIsExact, GptMbrChainAndAFileSystemInAPartition) {
    if (!test::FixtureExists(L"gate/done")) VELMORA_SKIP_OR_FAIL("fixtures gate/ missing (gate_tables.sh)");
    // The file system pair is a partition that starts at 1 MiB and is 8 MiB long. The other two
    // have start 0 and are written as whole disks.
    const Pair pairs[] = {
        {L"gpt_a.img", L"gpt_b.img", "engine.part.write.gpt", 0, 0},
        {L"mbr_logical_a.img", L"mbr_logical_b.img", "engine.part.write.mbr", 0, 0},
        {L"fat_part_a.img", L"fat_part_b.img", "engine.repair.purpose.fat_rebuild", 1 << 20, 8 << 20},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(platform::WideToUtf8(pair.a));
        RoundTrip(pair);
    }
}

// Starts each test from an image that has already been written to through the gate, with that
// commit's backup as the only one in the folder. Tests may change the image file freely, since the
// contents from before and after the write are kept in memory.
class UndoOnImage : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = env_.Scratch().Wide(L"disk.img");
        before_.assign(1 << 20, 0);
        // The first term repeats every 256 bytes and the second adds one for each 4,096-byte
        // block, so all 256 blocks of the image differ. Bytes restored to the wrong block would be
        // noticed: offset 0 holds 0 and offset 4096 holds 1.
        for (std::size_t i = 0; i < before_.size(); ++i) before_[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        WriteFileBytes(path_, before_);
        plan_.purpose = "engine.part.write.mbr";
        // Two separate one-sector items. Tests depend on this order, on the offsets 0 and 4096,
        // and on the length of 512.
        plan_.items = {WriteItem{0, std::vector<std::uint8_t>(512, 0x42)}, WriteItem{4096, std::vector<std::uint8_t>(512, 0x43)}};
        const test::gate::Committed done = test::gate::PrepareConfirmCommit(*OpenImage(path_), plan_);
        // When an assertion fails during set-up, the test body is not run, so no test works with
        // an empty backup path.
        ASSERT_EQ(done.commit, Result::Ok());
        backup_ = done.write->backupPath;
        after_ = ReadFileBytes(path_);
    }

    // Returns only the result of preparing an undo, for tests that expect a refusal. It also
    // checks that a plan never comes together with a failing result.
    Result PrepareUndoOf(const std::wstring& backup, io::BlockDevice& device) {
        Result result;
        EXPECT_FALSE(WriteGate::PrepareUndo(device, backup, result).has_value() && !result.ok());
        return result;
    }

    GateEnvironment env_;
    std::wstring path_;
    std::wstring backup_;
    std::vector<std::uint8_t> before_;
    // Read back from the file after the commit. Tests of refused undos compare against it to show
    // that the image was not touched.
    std::vector<std::uint8_t> after_;
    WritePlan plan_;
};

TEST_F(UndoOnImage, DamagedBackupsAreCorruptUnlistedAndRefused) {
    const std::vector<std::uint8_t> sound = ReadFileBytes(backup_);
    // Found by counting back from the end: a 32-byte trailer, 48 + 32 bytes around each of the two
    // items, and 2 * 512 saved bytes, 1,216 in all. What remains in front is the header, whose
    // length varies, so this is also the offset of the first item.
    const std::size_t header = sound.size() - 32 - 2 * (48 + 32) - 1024;  // two one-sector items
    auto flipped = [&](std::size_t at) {
        std::vector<std::uint8_t> bytes = sound;
        // Flipping one bit always changes the byte, whatever it held.
        bytes[at] ^= 0x10;
        return bytes;
    };
    std::vector<std::uint8_t> cut(sound.begin(), sound.end() - 1);
    std::vector<std::uint8_t> longer = sound;
    longer.push_back(0x00);
    // One damage for each part of the file and one for each wrong length. The item byte lies 248
    // bytes into the first item, which takes 48 + 32 + 512 = 592, and the last flip falls in the
    // 32-byte trailer.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> damages = {
        {"cut by one byte", cut},
        {"extended by one byte", longer},
        {"a header byte", flipped(30)},
        {"an item byte", flipped(header + 48 + 200)},
        {"a trailer byte", flipped(sound.size() - 5)},
    };
    for (const auto& [what, bytes] : damages) {
        SCOPED_TRACE(what);
        const std::wstring damaged = core::JoinPath(env_.BackupsFolder(), L"damaged.vxbak");
        WriteFileBytes(damaged, bytes);
        BackupRecord record;
        EXPECT_EQ(ReadBackupFile(damaged, record), (Result{ErrorCode::corrupt, 0}));
        // The damaged file lies beside the sound one with the right extension, and the list leaves
        // it out without failing as a whole.
        const std::vector<BackupInfo> listed = ListBackups(env_.BackupsFolder(), "");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].path, backup_);
        EXPECT_EQ(PrepareUndoOf(damaged, *OpenImage(path_)), (Result{ErrorCode::corrupt, 0}));
        // Removed so that the next round again finds one sound backup and one damaged one. The
        // call returns 0 on success.
        EXPECT_EQ(platform::DeleteFilePath(damaged), 0u);
    }
    EXPECT_EQ(ReadFileBytes(path_), after_);
}

TEST_F(UndoOnImage, UndoRefusals) {
    struct Case {
        const char* what;
        // Run only when the loop reaches the case. The two cases with altered records write to the
        // same file name, so each must make its file right before using it.
        std::function<Result()> attempt;
        Result expected;
    };
    const std::wstring outside = env_.Scratch().Wide(L"copied.vxbak");
    // A byte-for-byte copy, so the refusal rests on the folder it lies in and not on its contents.
    WriteFileBytes(outside, ReadFileBytes(backup_));
    const std::wstring copyPath = env_.Scratch().Wide(L"copy.img");
    // The same bytes as the written image under another path. Equal contents do not make it the
    // backup's device.
    WriteFileBytes(copyPath, after_);
    // Takes the sound backup, alters its record and writes it out through the regular writer. The
    // file is well formed again, so the refusal must come from the undo rules and not from the
    // corruption check.
    auto recorded = [&](auto change) {
        BackupRecord record;
        EXPECT_EQ(ReadBackupFile(backup_, record), Result::Ok());
        change(record);
        // Both altered cases share this name, so a file from an earlier call is deleted first. On
        // the first call there is none, which is why the result of the deletion is ignored.
        const std::wstring path = core::JoinPath(env_.BackupsFolder(), L"made.vxbak");
        (void)platform::DeleteFilePath(path);
        EXPECT_EQ(WriteBackupFile(path, env_.BackupsFolder(), record), Result::Ok());
        return path;
    };
    // The detail separates the reasons behind one error code: 0 when the device is not the
    // backup's, the purpose detail when the ranges or the purpose itself are not allowed. For the
    // oversized item, the resize grows the second one from 512 to 4,096 bytes.
    const Case cases[] = {
        {"a backup outside the backups folder", [&] { return PrepareUndoOf(outside, *OpenImage(path_)); },
         {ErrorCode::access_denied, kDetailUntrustedBackup}},
        {"a copy of the image under another name", [&] { return PrepareUndoOf(backup_, *OpenImage(copyPath)); },
         {ErrorCode::unsupported, 0}},
        {"the image seen as a partition at 1 MiB",
         [&] { return PrepareUndoOf(backup_, *io::MakeSlice(OpenImage(path_), 1 << 20, 0, L"")); },
         {ErrorCode::unsupported, 0}},
        {"a purpose no undo may write back",
         [&] { return PrepareUndoOf(recorded([](BackupRecord& r) { r.purpose = r.basePurpose = "engine.other"; }),
                                    *OpenImage(path_)); },
         {ErrorCode::unsupported, kDetailUndoOutsidePurpose}},
        {"an MBR item of 4,096 bytes",
         [&] { return PrepareUndoOf(recorded([](BackupRecord& r) { r.items[1].oldBytes.resize(4096); }), *OpenImage(path_)); },
         {ErrorCode::unsupported, kDetailUndoOutsidePurpose}},
        {"a missing backup", [&] { return PrepareUndoOf(core::JoinPath(env_.BackupsFolder(), L"gone.vxbak"), *OpenImage(path_)); },
         {ErrorCode::not_found, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.attempt(), c.expected);
    }
    EXPECT_EQ(ReadFileBytes(path_), after_);
}

// An image known to the backup only by its path may be another image at the same place; unless
// one range still holds exactly what the write put there, the undo is refused.
TEST_F(UndoOnImage, AnImageMatchedByPathMustStillHoldSomeOfTheWrite) {
    // One changed byte in each range is enough, because a range counts as evidence only when all
    // of it matches the write.
    std::vector<std::uint8_t> changed = after_;
    changed[10] ^= 1;
    changed[4096 + 10] ^= 1;
    WriteFileBytes(path_, changed);
    Result result;
    EXPECT_FALSE(WriteGate::PrepareUndo(*OpenImage(path_), backup_, result));
    EXPECT_EQ(result, (Result{ErrorCode::unsupported, 0}));

    changed[4096 + 10] ^= 1;  // the second range holds the write again
    WriteFileBytes(path_, changed);
    const auto undo = WriteGate::PrepareUndo(*OpenImage(path_), backup_, result);
    ASSERT_TRUE(undo) << result.detail;
    // One matching range admits the whole backup. The changed range is still part of the undo and
    // is only marked, in the same order as the items.
    EXPECT_EQ(undo->undoStates, (std::vector<std::uint8_t>{kUndoChangedSinceWrite, kUndoUnchangedSinceWrite}));
}

// A commit that stops half-way through an item and cannot put it back leaves sectors of the new
// and of the old content; its backup undoes that, also on an image known only by its path, as
// long as every sector still holds one of the two.
TEST(UndoAfterAPartialCommit, AnItemPartlyWrittenIsEvidenceWhileEachSectorIsNewOrOld) {
    GateEnvironment env;
    const std::wstring path = env.Scratch().Wide(L"disk.img");
    std::vector<std::uint8_t> before(1 << 20);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 13 + i / 512);
    WriteFileBytes(path, before);
    // A single item of 2,048 bytes, which is four sectors, so that a write can stop inside it.
    const WritePlan plan{"engine.part.write.mbr", {WriteItem{0, std::vector<std::uint8_t>(2048, 0x5C)}}};
    // Half the item lands, then the write and the restore after it fail.
    test::gate::FaultyIo io({{test::gate::Op::Write, 0, test::gate::Fault::ShortWrite},
                             {test::gate::Op::Write, 1, test::gate::Fault::IoError}});
    const test::gate::Committed partial =
        test::gate::PrepareConfirmCommit(SystemGateIo(), *OpenImage(path), io, *OpenImage(path), plan);
    ASSERT_EQ(partial.commit.detail, kDetailCommitPartial);
    const std::vector<std::uint8_t> left = ReadFileBytes(path);
    // The starting point for all cases: sectors 0 and 1 hold the new bytes, and everything from
    // byte 1024 on is still old.
    ASSERT_TRUE(std::all_of(left.begin(), left.begin() + 1024, [](std::uint8_t b) { return b == 0x5C; }));
    ASSERT_TRUE(std::equal(left.begin() + 1024, left.end(), before.begin() + 1024));

    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        int items;  // what the undo writes; -1: refused
    };
    // The second case changes byte 1543, in sector 3. That sector held the old bytes and now
    // matches neither version, so the whole undo is refused. The third case copies the old bytes
    // over sectors 0 and 1.
    const Case cases[] = {
        {"as the commit left it", [](std::vector<std::uint8_t>&) {}, 1},
        {"a sector that holds neither", [](std::vector<std::uint8_t>& b) { b[3 * 512 + 7] ^= 1; }, -1},
        // Nothing to tell this image from another, but nothing left to write either.
        {"every sector back to the old bytes",
         [&](std::vector<std::uint8_t>& b) { std::copy(before.begin(), before.begin() + 1024, b.begin()); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a fresh copy of the half-written image, so cases do not build on each
        // other.
        std::vector<std::uint8_t> image = left;
        c.change(image);
        WriteFileBytes(path, image);
        Result result;
        const auto undo = WriteGate::PrepareUndo(*OpenImage(path), partial.write->backupPath, result);
        // A refusal gives no plan at all, while an undo with nothing left to do gives a plan with
        // zero items. The two must not be confused.
        EXPECT_EQ(undo.has_value(), c.items >= 0) << result.detail;
        if (c.items < 0) {
            EXPECT_EQ(result, (Result{ErrorCode::unsupported, 0}));
        } else if (undo) {
            EXPECT_EQ(undo->items.size(), static_cast<std::size_t>(c.items));
        }
    }
    // The last case left the old bytes in the file, so the half-written state is put back before a
    // real undo is committed.
    WriteFileBytes(path, left);
    const test::gate::Committed undone = test::gate::UndoBackup(*OpenImage(path), partial.write->backupPath);
    ASSERT_EQ(undone.prepare, Result::Ok());
    ASSERT_EQ(undone.commit, Result::Ok());
    EXPECT_TRUE(ReadFileBytes(path) == before);
}

// The table writer places a GPT's backup by whole sectors; an image whose size is not a whole
// number of sectors must not make its undo look like a write outside the table.
TEST(UndoOnAnOddSizedImage, AGptWriteIsUndone) {
    GateEnvironment env;
    const std::wstring path = env.Scratch().Wide(L"disk.img");
    // 1,000,000 bytes are 1,953 sectors of 512 and 64 bytes over.
    const std::vector<std::uint8_t> before(1000000, 0);
    WriteFileBytes(path, before);
    part::PartitionEntry entry;
    entry.start = 64 * 512;
    entry.length = 512 * 512;
    entry.fsKind = fs::kFsNtfs;
    std::string key;
    const auto plan = part::PrepareTableWrite(*OpenImage(path), part::TableScheme::Gpt, {entry}, key);
    ASSERT_TRUE(plan) << key;
    // The last whole sector is 1952 and holds the backup header, with 32 sectors of entries before
    // it from sector 1920, and 1920 * 512 = 983,040. Counting 33 sectors back from the end of the
    // file in bytes would give 983,104, which is 64 bytes too late and would leave the start of
    // this item outside.
    ASSERT_TRUE(std::any_of(plan->items.begin(), plan->items.end(), [](const WriteItem& i) { return i.offset == 983040; }));
    const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*OpenImage(path), *plan);
    ASSERT_EQ(forward.commit, Result::Ok());
    const test::gate::Committed undo = test::gate::UndoBackup(*OpenImage(path), forward.write->backupPath);
    ASSERT_EQ(undo.prepare, Result::Ok());
    ASSERT_EQ(undo.commit, Result::Ok());
    EXPECT_TRUE(ReadFileBytes(path) == before);
}

// Ranges that already hold what the backup saved are left out of the undo: the user confirms
// only real changes, and a commit backs up only what it changes. With none left the undo is a
// write without items, which the pages report as nothing to restore and the gate never commits.
TEST_F(UndoOnImage, RangesThatAlreadyHoldTheSavedBytesAreLeftOut) {
    struct Case {
        const char* what;
        std::vector<std::size_t> restored;  // items of the backup put back by hand first
        std::vector<std::uint64_t> offsets;  // what the undo still writes
    };
    const Case cases[] = {
        {"nothing put back", {}, {0, 4096}},
        {"the first range put back", {0}, {4096}},
        {"the second range put back", {1}, {0}},
        {"both ranges put back", {0, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> image = after_;
        // Puts the chosen ranges back from the original image, 512 bytes each, before the undo is
        // prepared.
        for (const std::size_t i : c.restored) {
            const std::uint64_t at = plan_.items[i].offset;
            const auto from = static_cast<std::ptrdiff_t>(at);
            std::copy_n(before_.begin() + from, 512, image.begin() + from);
        }
        WriteFileBytes(path_, image);
        // Counted anew for each case because each committed undo adds a backup: the first three
        // cases start with 1, 2 and 3, and the last starts with 4 and adds none.
        const std::size_t backupsBefore = ListBackups(env_.BackupsFolder(), "").size();
        Result result;
        const auto undo = WriteGate::PrepareUndo(*OpenImage(path_), backup_, result);
        ASSERT_TRUE(undo) << result.detail;
        EXPECT_EQ(result, Result::Ok());
        std::vector<std::uint64_t> offsets;
        for (const WriteItem& item : undo->items) offsets.push_back(item.offset);
        EXPECT_EQ(offsets, c.offsets);
        // Items, old contents and states run in parallel, so a range left out must be missing from
        // all three.
        ASSERT_EQ(undo->oldContents.size(), undo->items.size());
        EXPECT_EQ(undo->undoStates, std::vector<std::uint8_t>(c.offsets.size(), kUndoUnchangedSinceWrite));
        for (std::size_t i = 0; i < undo->items.size(); ++i) {
            EXPECT_NE(undo->items[i].bytes, undo->oldContents[i]) << "a range that already holds its bytes";
        }
        EXPECT_EQ(undo->basePurpose, "engine.part.write.mbr");
        if (c.offsets.empty()) {
            // Nothing to confirm and nothing the gate would commit.
            EXPECT_EQ(WriteGate::Confirm(undo->planId).planId, 0u);
            // An empty confirmation must not get a plan without items through either.
            EXPECT_NE(WriteGate::Commit(*OpenImage(path_), *undo, WriteConfirmation{}), Result::Ok());
        } else {
            // A plan id of 0 means that nothing was confirmed. The commit needs the confirmation
            // that belongs to this very plan.
            const WriteConfirmation confirmation = WriteGate::Confirm(undo->planId);
            ASSERT_NE(confirmation.planId, 0u);
            ASSERT_EQ(WriteGate::Commit(*OpenImage(path_), *undo, confirmation), Result::Ok());
            // The new backup holds only the ranges the undo changed.
            const std::vector<BackupInfo> listed = ListBackups(env_.BackupsFolder(), "");
            ASSERT_EQ(listed.size(), backupsBefore + 1);
            // The list is newest first, so its front is the backup this commit has just made.
            EXPECT_EQ(listed.front().itemCount, c.offsets.size());
        }
        // The ranges put back by hand and those written by the undo together give the original
        // image in every case.
        EXPECT_TRUE(ReadFileBytes(path_) == before_) << "the image holds the bytes from before the write";
        if (c.offsets.empty()) {
            // The refused commit must not leave a backup behind.
            EXPECT_EQ(ListBackups(env_.BackupsFolder(), "").size(), backupsBefore);
        }
    }
}

// A version 1 backup does not show what the write left in each range. That costs it the state of
// each range, and also the evidence that is needed when only the path matches.
TEST_F(UndoOnImage, AVersionOneBackupCannotTellWhatChanged) {
    BackupRecord record;
    ASSERT_EQ(ReadBackupFile(backup_, record), Result::Ok());
    record.version = 1;
    const std::wstring v1 = core::JoinPath(env_.BackupsFolder(), L"v1.vxbak");
    ASSERT_EQ(WriteBackupFile(v1, env_.BackupsFolder(), record), Result::Ok());
    // The same device (same id): the version-1 backup needs no digest to be accepted.
    std::vector<std::uint8_t> image = ReadFileBytes(path_);
    const auto device = OpenImage(path_);
    BackupRecord same = record;
    // The id is the only difference between the two version 1 files, so it alone decides that this
    // one is accepted and the other refused.
    same.sourceId = device->Info().id;
    const std::wstring sameId = core::JoinPath(env_.BackupsFolder(), L"v1same.vxbak");
    ASSERT_EQ(WriteBackupFile(sameId, env_.BackupsFolder(), same), Result::Ok());
    Result result;
    const auto undo = WriteGate::PrepareUndo(*device, sameId, result);
    ASSERT_TRUE(undo) << result.detail;
    EXPECT_EQ(undo->undoStates, (std::vector<std::uint8_t>{kUndoCannotTell, kUndoCannotTell}));
    EXPECT_EQ(undo->basePurpose, "engine.part.write.mbr");
    // Matched by path alone, with nothing to show it is the same image: refused.
    EXPECT_FALSE(WriteGate::PrepareUndo(*device, v1, result));
    EXPECT_EQ(result, (Result{ErrorCode::unsupported, 0}));
}

TEST_F(UndoOnImage, TheListIsNewestFirstFilteredAndOnlyOfSoundBackups) {
    BackupRecord record;
    ASSERT_EQ(ReadBackupFile(backup_, record), Result::Ok());
    // Writes a sound copy of the commit's backup with its own time and source, so that only the
    // name, time and source can affect the list.
    auto add = [&](const wchar_t* name, std::uint64_t created, const char* source) {
        BackupRecord r = record;
        r.created = created;
        r.sourceId = source;
        const std::wstring path = core::JoinPath(env_.BackupsFolder(), name);
        EXPECT_EQ(WriteBackupFile(path, env_.BackupsFolder(), r), Result::Ok());
        return path;
    };
    const std::wstring older = add(L"b.vxbak", 1000, "disk:x|1|2");
    // This backup and the next share the time 5000. The tie goes to the later name, so d comes
    // before c, and the upper-case extension of d counts as well.
    const std::wstring tieLow = add(L"c.vxbak", 5000, "disk:x|1|2");
    const std::wstring tieHigh = add(L"d.VXBAK", 5000, "disk:x|1|2");
    // With the time 9000 this would head the filtered list if its extension were accepted.
    add(L"e.vxbak.old", 9000, "disk:x|1|2");
    // A folder with a matching name must be passed over as well.
    ASSERT_EQ(platform::MakeDirectory(core::JoinPath(env_.BackupsFolder(), L"dir.vxbak")), 0u);
    const std::vector<BackupInfo> mine = ListBackups(env_.BackupsFolder(), "disk:x|1|2");
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].path, tieHigh);
    EXPECT_EQ(mine[1].path, tieLow);
    EXPECT_EQ(mine[2].path, older);
    EXPECT_EQ(ListBackups(env_.BackupsFolder(), "").front().path, backup_) << "the commit's own is the newest";
    EXPECT_TRUE(ListBackups(env_.BackupsFolder(), "disk:other|1|2").empty());
    // An empty or missing folder path gives an empty list and no error.
    EXPECT_TRUE(ListBackups(L"", "").empty());
    EXPECT_TRUE(ListBackups(env_.Scratch().Wide(L"missing"), "").empty());
}

}  // namespace
}  // namespace velmora::engine::safety
