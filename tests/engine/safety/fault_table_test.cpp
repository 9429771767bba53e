// Every step of a commit against every kind of fault, on an image file: the result, the audit
// lines, the backup, and the image afterwards (as before, as planned, or mixed, in which case
// the backup's undo must bring back what was before). Nothing outside the plan may change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/safety/backups_list.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "platform/unicode/utf.h"
#include "support/engine_log_capture.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace fault_table_test {

using test::gate::Fault;
using test::gate::FaultRule;
using test::gate::FaultyIo;
using test::gate::Op;

// Details of a commit that failed after its first write. kRestored needs a rollback that was
// written, flushed and read back; kPartial means that at least one item could not be proven
// restored, even if the image happens to be as before.
constexpr std::uint32_t kRestored = kDetailCommitRestored;
constexpr std::uint32_t kPartial = kDetailCommitPartial;

// The state of the file is judged apart from the result: a failed restore flush ends as Before
// with kPartial, because the old bytes are in place but were never confirmed. Mixed differs from
// both other states.
enum class Image : std::uint8_t { Before, Planned, Mixed };

// One fault scenario and what must follow from it. A rule names an operation, the zero-based
// number of its call and the fault, so {Op::Read, 5, Fault::Mismatch} spoils the sixth read of the
// commit.
struct Row {
    const char* step;
    std::vector<FaultRule> prepareFaults;  // faults of the prepare step (the capture)
    std::vector<FaultRule> commitFaults;
    // The commit's result, or the prepare's when no prepared write came out of it.
    Result expected;
    Image image;
    // Whether a backup is listed afterwards. It can be there although the image was not touched,
    // because the backup is made before the source is opened for writing.
    bool backupListed;
    // The outcome of each item line, and how the summary ends; empty: no audit lines at all.
    std::vector<std::wstring> outcomes;
    std::wstring summaryEnd;
};

// Exact audit texts: the first is a whole item outcome, the next two are added to an outcome after
// a rollback, and the last four end the summary line. A change of wording in the gate has to be
// made here as well.
const std::wstring kNotWritten = L"not written";
const std::wstring kRestoredSuffix = L"; previous content restored and verified";
const std::wstring kNotRestored = L"; restoring the previous content failed";
const std::wstring kNoBackup = L"; no backup written, nothing written";
const std::wstring kNothingWritten = L"; nothing written, backup kept";
const std::wstring kAllRestored = L"; every written item was restored, the source is unchanged; backup kept";
const std::wstring kUseToUndo = L"; backup kept, use it to undo";

// The plan: one sector at 0 and two sectors at 8192, so the commit makes these calls in order:
// open for reading, confirm, read x2 (unchanged), create/write/flush backup, open for writing,
// confirm, read x2 (unchanged again), write x2, flush, read x2 (read-back), and on a rollback
// write x(written items), flush, read x(restored items).
std::vector<Row> Rows() {
    // By that order, reads 0 and 1 of the commit are the first unchanged check, 2 and 3 the
    // second, 4 and 5 the read-back, and 6 the first read of a rollback. Writes 0 and 1 are the
    // items, and write 2 begins the restoring. Restoring runs from the first item to the last, so
    // failing write 2 leaves item 1 as planned and item 2 as before, a Mixed image. A call added
    // to the gate shifts these numbers and moves the faults to other steps.
    const std::wstring unverified = L"written, not verified";
    // The read-back goes on after a failure: when read 4 fails, item 1 reports it and item 2 is
    // still verified. Both are then restored, since one bad item undoes the whole plan.
    const std::wstring verified = L"written and verified";
    // An item whose write failed is restored too, because part of it may have reached the image;
    // an item never attempted stays "not written" and gets no suffix. IoError carries 23 on reads
    // and writes, and 1117 on opens and on creating or flushing the backup.
    return {
        {"capture: I/O error", {{Op::Read, 0, Fault::IoError}}, {}, {ErrorCode::read_error, 23}, Image::Before, false, {}, {}},
        {"capture: device removed", {{Op::Read, 1, Fault::DeviceRemoved}}, {}, {ErrorCode::device_removed, 1167},
         Image::Before, false, {}, {}},
        {"open: I/O error", {}, {{Op::OpenRead, 0, Fault::IoError}}, {ErrorCode::read_error, 1117}, Image::Before, false,
         {kNotWritten, kNotWritten}, L"result=engine.err.read_error win32=1117" + kNoBackup},
        {"confirm: device removed", {}, {{Op::Confirm, 0, Fault::DeviceRemoved}}, {ErrorCode::device_removed, 1167},
         Image::Before, false, {kNotWritten, kNotWritten}, L"result=engine.err.device_removed win32=1167" + kNoBackup},
        {"unchanged check: I/O error", {}, {{Op::Read, 1, Fault::IoError}}, {ErrorCode::read_error, 23}, Image::Before,
         false, {kNotWritten, kNotWritten}, L"win32=23" + kNoBackup},
        {"unchanged check: changed", {}, {{Op::Read, 0, Fault::Mismatch}}, {ErrorCode::locked, 0}, Image::Before, false,
         {kNotWritten, kNotWritten}, L"result=engine.err.locked" + kNoBackup},
        {"backup create: I/O error", {}, {{Op::CreateBackup, 0, Fault::IoError}}, {ErrorCode::write_error, 1117},
         Image::Before, false, {kNotWritten, kNotWritten}, L"win32=1117" + kNoBackup},
        {"backup write: short write", {}, {{Op::WriteBackup, 0, Fault::ShortWrite}}, {ErrorCode::write_error, 29},
         Image::Before, false, {kNotWritten, kNotWritten}, L"win32=29" + kNoBackup},
        {"backup write: disk full", {}, {{Op::WriteBackup, 0, Fault::DiskFull}}, {ErrorCode::out_of_space, 112},
         Image::Before, false, {kNotWritten, kNotWritten}, L"win32=112" + kNoBackup},
        // The write claims success but the file is short: reading it back catches it.
        {"backup write: silently short", {}, {{Op::WriteBackup, 0, Fault::LyingWrite}}, {ErrorCode::corrupt, 0},
         Image::Before, false, {kNotWritten, kNotWritten}, L"result=engine.err.corrupt" + kNoBackup},
        {"backup flush: I/O error", {}, {{Op::FlushBackup, 0, Fault::IoError}}, {ErrorCode::write_error, 1117},
         Image::Before, true, {kNotWritten, kNotWritten}, L"win32=1117" + kNoBackup},
        {"write handle: I/O error", {}, {{Op::OpenWrite, 0, Fault::IoError}}, {ErrorCode::write_error, 1117},
         Image::Before, true, {kNotWritten, kNotWritten}, kNothingWritten},
        {"write handle confirm: device removed", {}, {{Op::Confirm, 1, Fault::DeviceRemoved}},
         {ErrorCode::device_removed, 1167}, Image::Before, true, {kNotWritten, kNotWritten}, kNothingWritten},
        {"second unchanged check: changed", {}, {{Op::Read, 2, Fault::Mismatch}}, {ErrorCode::locked, 0}, Image::Before,
         true, {kNotWritten, kNotWritten}, kNothingWritten},
        {"item 1: I/O error", {}, {{Op::Write, 0, Fault::IoError}}, {ErrorCode::write_error, kRestored}, Image::Before,
         true, {L"write failed, may be partly written (error 23)" + kRestoredSuffix, kNotWritten}, kAllRestored},
        {"item 2: short write", {}, {{Op::Write, 1, Fault::ShortWrite}}, {ErrorCode::write_error, kRestored},
         Image::Before, true,
         {unverified + kRestoredSuffix, L"write failed, may be partly written (error 29)" + kRestoredSuffix}, kAllRestored},
        {"item 2: disk full", {}, {{Op::Write, 1, Fault::DiskFull}}, {ErrorCode::out_of_space, kRestored}, Image::Before,
         true, {unverified + kRestoredSuffix, L"write failed, may be partly written (error 112)" + kRestoredSuffix},
         kAllRestored},
        {"item 2: device removed", {}, {{Op::Write, 1, Fault::DeviceRemoved}}, {ErrorCode::device_removed, kPartial},
         Image::Mixed, true,
         {unverified + kNotRestored, L"write failed, may be partly written (error 1167)" + kNotRestored}, kUseToUndo},
        {"flush: I/O error", {}, {{Op::Flush, 0, Fault::IoError}}, {ErrorCode::write_error, kRestored}, Image::Before,
         true, {unverified + kRestoredSuffix, unverified + kRestoredSuffix}, kAllRestored},
        {"flush: device removed", {}, {{Op::Flush, 0, Fault::DeviceRemoved}}, {ErrorCode::device_removed, kPartial},
         Image::Planned, true, {unverified + kNotRestored, unverified + kNotRestored}, kUseToUndo},
        {"read-back: I/O error", {}, {{Op::Read, 4, Fault::IoError}}, {ErrorCode::verify_failed, kRestored},
         Image::Before, true,
         {L"written, verification failed (error 23)" + kRestoredSuffix, verified + kRestoredSuffix}, kAllRestored},
        {"read-back: mismatch", {}, {{Op::Read, 5, Fault::Mismatch}}, {ErrorCode::verify_failed, kRestored},
         Image::Before, true,
         {verified + kRestoredSuffix, L"written, verification failed (error 0)" + kRestoredSuffix}, kAllRestored},
        {"read-back: device removed", {}, {{Op::Read, 4, Fault::DeviceRemoved}}, {ErrorCode::verify_failed, kPartial},
         Image::Planned, true,
         {L"written, verification failed (error 1167)" + kNotRestored,
          L"written, verification failed (error 1167)" + kNotRestored},
         kUseToUndo},
        {"restore write: I/O error", {}, {{Op::Read, 5, Fault::Mismatch}, {Op::Write, 2, Fault::IoError}},
         {ErrorCode::verify_failed, kPartial}, Image::Mixed, true,
         {verified + kNotRestored, L"written, verification failed (error 0)" + kRestoredSuffix}, kUseToUndo},
        {"restore flush: I/O error", {}, {{Op::Read, 5, Fault::Mismatch}, {Op::Flush, 1, Fault::IoError}},
         {ErrorCode::verify_failed, kPartial}, Image::Before, true,
         {verified + kNotRestored, L"written, verification failed (error 0)" + kNotRestored}, kUseToUndo},
        {"restore read-back: mismatch", {}, {{Op::Read, 5, Fault::Mismatch}, {Op::Read, 6, Fault::Mismatch}},
         {ErrorCode::verify_failed, kPartial}, Image::Before, true,
         {verified + kNotRestored, L"written, verification failed (error 0)" + kRestoredSuffix}, kUseToUndo},
        {"exception at item 2", {}, {{Op::Write, 1, Fault::Exception}}, {ErrorCode::internal, kRestored}, Image::Before,
         true, {unverified + kRestoredSuffix, L"write failed, may be partly written (error 0)" + kRestoredSuffix},
         kAllRestored},
        {"exception at read-back", {}, {{Op::Read, 4, Fault::Exception}}, {ErrorCode::internal, kRestored},
         Image::Before, true, {unverified + kRestoredSuffix, unverified + kRestoredSuffix}, kAllRestored},
        // Before the first write an exception ends the commit with the ERROR line alone.
        {"exception at the backup", {}, {{Op::CreateBackup, 0, Fault::Exception}}, {ErrorCode::internal, 0},
         Image::Before, false, {}, {}},
    };
}

std::vector<std::uint8_t> Pattern(std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    // As 13 is odd, 256 bytes in a row hold every value once, and i / 512 shifts each sector by
    // one: sector 0 starts with 0, sector 1 with 1, sector 16 with 16. Bytes restored to the wrong
    // place therefore show up. The sum wraps at 256, so sectors 256 apart are alike.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + i / 512) & 0xFF);
    return bytes;
}

WritePlan Plan() {
    WritePlan plan;
    plan.purpose = "engine.part.write.gpt";
    // A uniform fill cannot equal a pattern sector, so written and untouched sectors are told
    // apart.
    plan.items.push_back(WriteItem{0, std::vector<std::uint8_t>(512, 0xC3)});
    plan.items.push_back(WriteItem{8192, std::vector<std::uint8_t>(1024, 0x3C)});
    return plan;
}

// The outcome text of an item line: everything after " result=".
std::wstring OutcomeOf(const std::wstring& line) {
    // The closing quote of the backup field is part of the search, and 9 is the length of the
    // searched text. A line without it is returned whole, so the failing comparison prints it.
    const std::size_t at = line.find(L"\" result=");
    return at == std::wstring::npos ? line : line.substr(at + 9);
}

TEST(FaultTable, EveryStepAgainstEveryFault) {
    const std::vector<std::uint8_t> before = Pattern(256 * 1024);
    const WritePlan plan = Plan();
    const std::vector<std::uint8_t> planned = test::gate::Applied(before, plan);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.step);
        // Capture, folders and image are new for each row, so the backups and audit lines counted
        // below belong to that row alone.
        test::EngineLogCapture log;
        test::gate::GateEnvironment env;
        const std::wstring path = env.Scratch().Wide(L"disk.img");
        test::gate::WriteFileBytes(path, before);
        const auto device = test::gate::OpenImage(path);
        ASSERT_NE(device, nullptr);

        // Two separate fault sources, so the reads made by Prepare do not advance the call numbers
        // used for the commit.
        FaultyIo prepareIo(row.prepareFaults);
        FaultyIo commitIo(row.commitFaults);
        const test::gate::Committed done =
            test::gate::PrepareConfirmCommit(prepareIo, *device, commitIo, *device, plan);
        const Result result = done.write ? done.commit : done.prepare;
        EXPECT_EQ(result, row.expected) << "code " << static_cast<int>(result.code) << " detail " << result.detail;

        const std::vector<std::uint8_t> image = test::gate::ReadFileBytes(path);
        EXPECT_TRUE(test::gate::SameOutsidePlan(image, before, plan)) << "bytes outside the plan changed";
        switch (row.image) {
            // Comparing hashes makes a failure print two short strings in place of image bytes.
            case Image::Before: EXPECT_EQ(test::gate::Sha256Hex(image), test::gate::Sha256Hex(before)); break;
            case Image::Planned: EXPECT_EQ(test::gate::Sha256Hex(image), test::gate::Sha256Hex(planned)); break;
            case Image::Mixed:
                EXPECT_NE(image, before);
                EXPECT_NE(image, planned);
                break;
        }

        const std::vector<BackupInfo> listed = ListBackups(env.BackupsFolder(), "");
        EXPECT_EQ(listed.size(), row.backupListed ? 1u : 0u);

        const std::vector<std::wstring> lines = env.AuditLines();
        if (row.outcomes.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // One line per item and the summary. It has to be an ASSERT, since the loop and
            // lines.back() rely on the count.
            ASSERT_EQ(lines.size(), row.outcomes.size() + 1);
            for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
                EXPECT_EQ(OutcomeOf(lines[i]), row.outcomes[i]) << "item " << i + 1;
            }
            const std::wstring& summary = lines.back();
            EXPECT_TRUE(summary.ends_with(row.summaryEnd)) << platform::WideToUtf8(summary);
            const std::wstring code = L" result=" + platform::Utf8ToWide(ErrorKey(row.expected.code));
            EXPECT_NE(summary.find(code), std::wstring::npos) << platform::WideToUtf8(summary);
            // The summary repeats the result's detail, the restored and partial codes included,
            // and leaves the field out when the detail is 0. The 7 skips the searched text, and
            // stoul stops at the first character after the digits.
            const std::size_t win32 = summary.find(L" win32=");
            ASSERT_EQ(win32 != std::wstring::npos, row.expected.detail != 0);
            if (win32 != std::wstring::npos) {
                EXPECT_EQ(std::stoul(summary.substr(win32 + 7)), row.expected.detail);
            }
        }
        // Met by the row whose exception strikes while the backup is created. That row has no
        // audit lines, so the engine log has to show the failure. The leading 3 is the level put
        // in front by the capture.
        if (row.expected == Result{ErrorCode::internal, 0} && done.write) {
            ASSERT_FALSE(log.Lines().empty());
            EXPECT_EQ(log.Lines().back(), L"3 WriteGate commit aborted by an internal error.");
        }

        // A partly changed image comes back through the backup's undo.
        if (row.image != Image::Before) {
            // Needed before listed[0] is used. The undo runs on a newly opened image and goes
            // through prepare and commit itself, so it shows that the kept backup is enough to get
            // back to the old content.
            ASSERT_EQ(listed.size(), 1u);
            const auto reopened = test::gate::OpenImage(path);
            const test::gate::Committed undone = test::gate::UndoBackup(*reopened, listed[0].path);
            EXPECT_EQ(undone.prepare, Result::Ok());
            EXPECT_EQ(undone.commit, Result::Ok());
            EXPECT_EQ(test::gate::Sha256Hex(test::gate::ReadFileBytes(path)), test::gate::Sha256Hex(before));
        }
    }
}

}  // namespace
}  // namespace velmora::engine::safety
