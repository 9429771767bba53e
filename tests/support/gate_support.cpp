/*
 * Gives the write gate's tests their surroundings, their data and their failures. An environment
 * object installs the global safety configuration for its lifetime, plans are derived from two
 * images and checked by applying or masking them, and helper sequences run prepare, confirm and
 * commit in that order, keeping both results. The faulty I/O passes each counted operation through
 * one lookup, which decides whether the call goes on to the real implementation or fails in a
 * chosen way. Its counters and its removed state last as long as the object, so call numbers run
 * on when one object serves several phases.
 */
#include "support/gate_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/path.h"
#include "engine/io/open_source.h"
#include "engine/safety/plan_registry.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/sha256.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/unicode/utf.h"

namespace velmora::test::gate {

using engine::ErrorCode;
using engine::Result;
namespace safety = engine::safety;

namespace {

// Windows error numbers that ErrorOf hands out for the injected faults.
constexpr std::uint32_t kCrcError = 23;
constexpr std::uint32_t kIoDevice = 1117;
constexpr std::uint32_t kWriteFault = 29;
constexpr std::uint32_t kDiskFull = 112;
constexpr std::uint32_t kDeviceNotConnected = 1167;

}  // namespace

// `scratch_` is declared before `backups_`, so the scratch folder exists by the time its path is
// asked for. The registry is emptied first, which keeps plans prepared by an earlier test out of
// this one.
GateEnvironment::GateEnvironment() : backups_(scratch_.Wide(L"backups")) {
    safety::PlanRegistry::ClearForTesting();
    safety::SafetyConfig config;
    config.backupsFolder = backups_;
    // The sink captures `this`, so it must not outlive the object; the destructor replaces the
    // configuration for that reason. The lock lets lines arrive from another thread while a test
    // reads them, and each line is stored as its own string because the view is only lent.
    config.auditSink = [this](std::wstring_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    };
    safety::SetSafetyConfig(std::move(config));
}

GateEnvironment::~GateEnvironment() {
    // Runs before the members are destroyed, so the installed sink goes while the mutex and the
    // line list it uses still exist.
    safety::SetSafetyConfig({});
    safety::PlanRegistry::ClearForTesting();
}

std::vector<std::wstring> GateEnvironment::AuditLines() const {
    // Returns a copy taken under the lock, so the caller can go through it while further lines are
    // added.
    std::lock_guard lock(mutex_);
    return lines_;
}

void GateEnvironment::ClearAudit() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<std::wstring> GateEnvironment::BackupFiles() const {
    std::vector<platform::DirectoryEntry> entries;
    std::vector<std::wstring> files;
    // A folder that cannot be listed looks the same as one without backups: the answer is empty
    // and no test failure is recorded.
    if (platform::ListDirectory(backups_, entries) != 0) return files;
    for (const auto& entry : entries) {
        if (!entry.directory) files.push_back(core::JoinPath(backups_, entry.name));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function, so
// the calling test goes on unless it checks for a fatal failure itself.
void WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    platform::File file;
    ASSERT_EQ(platform::File::Open(path, {platform::FileAccess::ReadWrite, platform::FileDisposition::CreateAlways}, file),
              0u);
    ASSERT_EQ(file.WriteAt(0, bytes.data(), bytes.size()), 0u);
    ASSERT_EQ(file.Flush(), 0u);
}

// Needs at least one range with at least one byte. Only two values have to be avoided, so counting
// up from 1 ends at 3 at the latest: with 1 held and 2 written, the answer is 3.
std::uint8_t ByteNeitherHeldNorWritten(const safety::PreparedWrite& write) {
    std::uint8_t other = 1;
    while (other == write.oldContents.front()[0] || other == write.items.front().bytes[0]) ++other;
    return other;
}

std::string Hex(const safety::Sha256Bytes& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : digest) {
        // High half first and in lower case, as sha256sum prints it, so the text can be compared
        // directly: 0x3A becomes "3a".
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    safety::Sha256Bytes digest{};
    // The word "failed" can never equal a digest of 64 hex digits, so a hashing error shows up as
    // a mismatch in the comparison.
    if (!safety::Sha256(bytes.data(), bytes.size(), digest.data())) return "failed";
    return Hex(digest);
}

std::string SavedDigest(const std::wstring& name) {
    const std::vector<std::uint8_t> text = ReadFixture(L"gate/" + name + L".sha256");
    // sha256sum puts the file name after the 64 digits, and the cut drops it. The minimum keeps
    // the range valid for a shorter or empty fixture.
    return std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(64, text.size())));
}

std::shared_ptr<engine::io::BlockDevice> OpenImage(const std::wstring& path) {
    engine::io::OpenResult opened = engine::io::OpenPath(path);
    // An EXPECT does not stop the test, so the device is returned even after a failed open; the
    // caller has to check it before use.
    EXPECT_TRUE(opened.result.ok()) << "image " << platform::WideToUtf8(path) << ": " << opened.result.detail;
    return opened.device;
}

safety::WritePlan DiffPlan(const std::vector<std::uint8_t>& from, const std::vector<std::uint8_t>& to,
                           std::uint32_t sectorSize, std::string purpose, std::uint64_t base, std::uint64_t length) {
    safety::WritePlan plan;
    plan.purpose = std::move(purpose);
    // The end is held to the shorter image. UINT64_MAX stands for "no limit" and is kept out of
    // the sum, since adding a base to it would wrap round.
    const std::uint64_t end = std::min<std::uint64_t>({from.size(), to.size(), length == UINT64_MAX ? UINT64_MAX : base + length});
    safety::WriteItem* run = nullptr;
    // Only whole sectors are compared; a tail shorter than one sector never enters the plan.
    for (std::uint64_t at = base; at + sectorSize <= end; at += sectorSize) {
        const auto a = from.begin() + static_cast<std::ptrdiff_t>(at);
        const auto b = to.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::equal(a, a + sectorSize, b)) {
            // An equal sector closes the run, so the next difference starts a new item. With
            // 512-byte sectors and base 0, differences in sectors 2, 3 and 5 give an item of 1024
            // bytes at 1024 and one of 512 bytes at 2560.
            run = nullptr;
            continue;
        }
        if (run == nullptr) {
            plan.items.push_back(safety::WriteItem{at - base, {}});
            // The pointer is taken again after each push_back, which may move the items; nothing
            // is pushed while a run is open, so it stays valid for the inserts below.
            run = &plan.items.back();
        }
        run->bytes.insert(run->bytes.end(), b, b + sectorSize);
    }
    return plan;
}

// Works on its own copy of the image. The copy is never grown, so each item has to end inside it,
// counted from `base`.
std::vector<std::uint8_t> Applied(std::vector<std::uint8_t> image, const safety::WritePlan& plan, std::uint64_t base) {
    for (const safety::WriteItem& item : plan.items) {
        std::copy(item.bytes.begin(), item.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(base + item.offset));
    }
    return image;
}

bool SameOutsidePlan(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                     const safety::WritePlan& plan, std::uint64_t base) {
    if (a.size() != b.size()) return false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const safety::WriteItem& item : plan.items) ranges.emplace_back(base + item.offset, item.bytes.size());
    // The scan below moves only forward, so the ranges must be in order of offset, whatever order
    // the plan has them in.
    std::sort(ranges.begin(), ranges.end());
    // The gaps between the ranges, compared in one call each (the images may be many MiB).
    std::uint64_t at = 0;
    // An empty range at the very end makes the loop compare the bytes after the last item too;
    // with an empty plan it makes the loop compare the whole image.
    ranges.emplace_back(a.size(), 0);
    for (const auto& [offset, length] : ranges) {
        const std::uint64_t end = std::min<std::uint64_t>(offset, a.size());
        if (end > at && std::memcmp(a.data() + at, b.data() + at, static_cast<std::size_t>(end - at)) != 0) return false;
        // The maximum keeps the position from going back when ranges overlap: after 0 to 1024, a
        // range from 512 to 768 leaves it at 1024.
        at = std::max(at, offset + length);
    }
    return true;
}

// Separate I/O objects and devices let a test prepare cleanly and fail only the commit, or commit
// through another device object than the one prepared on. If one FaultyIo serves both, the calls
// made by the prepare count towards the numbers in its rules.
Committed PrepareConfirmCommit(safety::GateIo& prepareIo, engine::io::BlockDevice& prepareDevice,
                               safety::GateIo& commitIo, engine::io::BlockDevice& commitDevice,
                               const safety::WritePlan& plan) {
    Committed out;
    out.write = safety::WriteGate::Prepare(prepareIo, prepareDevice, plan, out.prepare);
    // Nothing prepared is nothing committed: the commit's result is the refusal, never a default
    // success that a test would take for a write and read its missing backup from.
    if (!out.write) {
        out.commit = out.prepare.ok() ? engine::Result{engine::ErrorCode::internal, 0} : out.prepare;
        return out;
    }
    const safety::WriteConfirmation confirmation = safety::WriteGate::Confirm(out.write->planId);
    out.commit = safety::WriteGate::Commit(commitIo, commitDevice, *out.write, confirmation);
    return out;
}

Committed PrepareConfirmCommit(engine::io::BlockDevice& device, const safety::WritePlan& plan) {
    return PrepareConfirmCommit(safety::SystemGateIo(), device, safety::SystemGateIo(), device, plan);
}

// The undo is itself a prepared write that has to be confirmed and committed. As in
// PrepareConfirmCommit, a refusal is copied into the commit result, and an OK result without a
// write becomes an internal error.
Committed UndoBackup(engine::io::BlockDevice& device, const std::wstring& backupPath) {
    Committed out;
    out.write = safety::WriteGate::PrepareUndo(device, backupPath, out.prepare);
    if (!out.write) {
        out.commit = out.prepare.ok() ? engine::Result{engine::ErrorCode::internal, 0} : out.prepare;
        return out;
    }
    const safety::WriteConfirmation confirmation = safety::WriteGate::Confirm(out.write->planId);
    out.commit = safety::WriteGate::Commit(device, *out.write, confirmation);
    return out;
}

const char* OpName(Op op) {
    switch (op) {
        case Op::Describe: return "describe";
        case Op::OpenRead: return "open for reading";
        case Op::OpenWrite: return "open for writing";
        case Op::Confirm: return "confirm";
        case Op::Read: return "read";
        case Op::Write: return "write";
        case Op::Flush: return "flush";
        case Op::Refresh: return "refresh";
        case Op::LockVolume: return "lock volume";
        case Op::LockAndDismount: return "lock and dismount";
        case Op::ListVolumes: return "list volumes";
        case Op::CreateBackup: return "create backup";
        case Op::WriteBackup: return "write backup";
        case Op::FlushBackup: return "flush backup";
    }
    return "?";
}

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::IoError: return "I/O error";
        case Fault::DiskFull: return "disk full";
        case Fault::ShortWrite: return "short write";
        case Fault::LyingWrite: return "silently short write";
        case Fault::DeviceRemoved: return "device removed";
        case Fault::Mismatch: return "read-back mismatch";
        case Fault::Exception: return "exception";
    }
    return "?";
}

std::optional<Fault> FaultyIo::Next(Op op) {
    // The number is taken before the count goes up, so the first call is 0. Calls(op) already
    // includes this call when beforeEach runs.
    const int call = counts_[static_cast<int>(op)]++;
    if (beforeEach) beforeEach(op, call);
    // These five do not go through the target's handle, so they keep working after a removal
    // unless a rule of their own names them.
    const bool onTarget = op != Op::CreateBackup && op != Op::WriteBackup && op != Op::FlushBackup &&
                          op != Op::ListVolumes && op != Op::LockVolume;
    if (removed_ && onTarget) return Fault::DeviceRemoved;
    // The first rule matching both kind and number decides, and later ones for the same call are
    // not reached. An exception leaves from here, before the real operation has been started.
    for (const FaultRule& rule : rules_) {
        if (rule.op != op || rule.call != call) continue;
        if (rule.fault == Fault::Exception) throw std::runtime_error("injected");
        if (rule.fault == Fault::DeviceRemoved) removed_ = true;
        return rule.fault;
    }
    return std::nullopt;
}

// `transfer` only matters for faults without a number of their own: an IoError gives the CRC error
// on reads and writes and the device error on other calls.
std::uint32_t FaultyIo::ErrorOf(Fault fault, bool transfer) {
    switch (fault) {
        case Fault::DiskFull: return kDiskFull;
        case Fault::ShortWrite:
        case Fault::LyingWrite: return kWriteFault;
        case Fault::DeviceRemoved: return kDeviceNotConnected;
        default: return transfer ? kCrcError : kIoDevice;
    }
}

Result FaultyIo::Describe(const engine::io::SourceInfo& info, safety::WriteTargetInfo& target) {
    if (const auto fault = Next(Op::Describe)) return safety::SafetyError(ErrorOf(*fault, false), ErrorCode::read_error);
    return GateIo::Describe(info, target);
}

Result FaultyIo::Open(safety::WriteTargetHandle& handle, const safety::WriteTargetInfo& target, bool forWriting) {
    const ErrorCode fallback = forWriting ? ErrorCode::write_error : ErrorCode::read_error;
    if (const auto fault = Next(forWriting ? Op::OpenWrite : Op::OpenRead)) {
        return safety::SafetyError(ErrorOf(*fault, false), fallback);
    }
    return GateIo::Open(handle, target, forWriting);
}

Result FaultyIo::Confirm(safety::WriteTargetHandle& handle, const safety::WriteTargetInfo& target) {
    if (const auto fault = Next(Op::Confirm)) return safety::SafetyError(ErrorOf(*fault, false), ErrorCode::device_removed);
    return GateIo::Confirm(handle, target);
}

Result FaultyIo::Read(safety::WriteTargetHandle& handle, std::uint64_t offset, void* buffer, std::uint64_t length) {
    // Mismatch is the one fault that still needs the real read, because there has to be genuine
    // data to alter.
    const auto fault = Next(Op::Read);
    if (fault && *fault != Fault::Mismatch) return safety::SafetyError(ErrorOf(*fault, true), ErrorCode::read_error);
    const Result read = GateIo::Read(handle, offset, buffer, length);
    // XOR with a non-zero value always changes the byte, so the result is sure to differ. For a
    // read of 512 bytes it is byte 256; an empty read has nothing to alter and stays as it was.
    if (read.ok() && fault && length > 0) static_cast<std::uint8_t*>(buffer)[length / 2] ^= 0x5A;
    return read;
}

Result FaultyIo::Write(safety::WriteTargetHandle& handle, std::uint64_t offset, const void* bytes,
                       std::uint64_t length) {
    const auto fault = Next(Op::Write);
    if (!fault) return GateIo::Write(handle, offset, bytes, length);
    if (*fault == Fault::ShortWrite || *fault == Fault::LyingWrite) {
        // Half of it, in whole units of the handle.
        const std::uint64_t unit = handle.aligned ? handle.alignment : 1;
        // Rounded down to the alignment, so the partial write is one the handle can take. With a
        // unit of 512, 1536 bytes give 512, while 512 bytes give 0 and nothing is written at all.
        const std::uint64_t half = length / 2 / unit * unit;
        if (half > 0) {
            // A real failure of the partial write is reported as it is, ahead of the injected one.
            if (const Result partial = GateIo::Write(handle, offset, bytes, half); !partial.ok()) return partial;
        }
        if (*fault == Fault::LyingWrite) return Result::Ok();
    }
    return safety::SafetyError(ErrorOf(*fault, true), ErrorCode::write_error);
}

std::uint32_t FaultyIo::Flush(safety::WriteTargetHandle& handle) {
    if (const auto fault = Next(Op::Flush)) return ErrorOf(*fault, false);
    return GateIo::Flush(handle);
}

std::uint32_t FaultyIo::Refresh(safety::WriteTargetHandle& handle) {
    if (const auto fault = Next(Op::Refresh)) return ErrorOf(*fault, false);
    return GateIo::Refresh(handle);
}

Result FaultyIo::LockVolume(safety::VolumeLock& lock, const std::wstring& name) {
    // The code is `locked` for any injected fault; the fault only changes the system error number
    // beside it.
    if (const auto fault = Next(Op::LockVolume)) return Result{ErrorCode::locked, ErrorOf(*fault, false)};
    return GateIo::LockVolume(lock, name);
}

Result FaultyIo::LockAndDismount(safety::WriteTargetHandle& handle) {
    if (const auto fault = Next(Op::LockAndDismount)) return Result{ErrorCode::locked, ErrorOf(*fault, false)};
    return GateIo::LockAndDismount(handle);
}

safety::VolumeListing FaultyIo::ListVolumes() {
    if (const auto fault = Next(Op::ListVolumes)) {
        safety::VolumeListing failed;
        failed.error = ErrorOf(*fault, false);
        return failed;
    }
    return GateIo::ListVolumes();
}

// This and the two folder questions below do not go through Next, so they are neither counted nor
// failed by rules; a test sets the answer itself or gets the real one.
std::vector<std::uint32_t> FaultyIo::SystemDisks() {
    if (systemDisks) return *systemDisks;
    return GateIo::SystemDisks();
}

engine::io::FolderPlace FaultyIo::LocateFolder(std::wstring_view folder) {
    if (folderPlace) return *folderPlace;
    return GateIo::LocateFolder(folder);
}

bool FaultyIo::RemoteFolderClearOf(const engine::io::SourceInfo& info, const std::wstring& folder) {
    if (remoteFolderClear) return *remoteFolderClear;
    return GateIo::RemoteFolderClearOf(info, folder);
}

std::uint32_t FaultyIo::CreateBackup(const std::wstring& path, const std::wstring& folder, core::UniqueHandle& file) {
    if (const auto fault = Next(Op::CreateBackup)) return ErrorOf(*fault, false);
    return GateIo::CreateBackup(path, folder, file);
}

std::uint32_t FaultyIo::WriteBackup(const core::UniqueHandle& file, const std::uint8_t* bytes, std::uint64_t size) {
    const auto fault = Next(Op::WriteBackup);
    if (!fault) return GateIo::WriteBackup(file, bytes, size);
    if (*fault == Fault::ShortWrite || *fault == Fault::LyingWrite) {
        // Half the size with no rounding, unlike the target's Write: a backup of 1001 bytes leaves
        // 500 in the file. A LyingWrite then reports 0, so only reading the file or its size can
        // show the loss.
        if (const std::uint32_t error = GateIo::WriteBackup(file, bytes, size / 2); error != 0) return error;
        if (*fault == Fault::LyingWrite) return 0;
    }
    return ErrorOf(*fault, true);
}

std::uint32_t FaultyIo::FlushBackup(const core::UniqueHandle& file, const std::wstring& folder) {
    if (const auto fault = Next(Op::FlushBackup)) return ErrorOf(*fault, false);
    return GateIo::FlushBackup(file, folder);
}

}  // namespace velmora::test::gate
