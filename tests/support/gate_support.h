#pragma once
// Helpers for the write gate's tests: a backups folder with an audit collector installed as the
// safety configuration, image files and their digests, plans made from the sectors where two
// images differ, and a GateIo double that fails chosen steps.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/safety/gate_io.h"
#include "engine/safety/write_gate.h"
#include "support/fixtures.h"

namespace velmora::test::gate {

// Installs a fresh backups folder (in a scratch folder) and an audit collector as the safety
// configuration; clears both, and the plan registry, when it goes.
class GateEnvironment {
public:
    GateEnvironment();
    ~GateEnvironment();
    GateEnvironment(const GateEnvironment&) = delete;
    GateEnvironment& operator=(const GateEnvironment&) = delete;

    [[nodiscard]] const ScratchDir& Scratch() const { return scratch_; }
    [[nodiscard]] const std::wstring& BackupsFolder() const { return backups_; }
    [[nodiscard]] std::vector<std::wstring> AuditLines() const;
    void ClearAudit();
    // The backup files in the folder (any name), sorted.
    [[nodiscard]] std::vector<std::wstring> BackupFiles() const;

private:
    ScratchDir scratch_;
    std::wstring backups_;
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

using test::ReadFileBytes;
void WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::string Hex(const engine::safety::Sha256Bytes& digest);
[[nodiscard]] std::string Sha256Hex(const std::vector<std::uint8_t>& bytes);
// The digest sha256sum gave a fixture of gate/ when it was made ("gate/<name>.sha256").
[[nodiscard]] std::string SavedDigest(const std::wstring& name);

// A byte for the first range's first offset that is neither what it held when the write was
// prepared nor what the write puts there: another program's change made before the commit.
[[nodiscard]] std::uint8_t ByteNeitherHeldNorWritten(const engine::safety::PreparedWrite& write);

// Opens an image file as a source (the image opener); fails the test when it cannot.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> OpenImage(const std::wstring& path);

// The runs of `sectorSize` sectors in [base, base + length) where `from` and `to` differ, as a
// plan writing `to`'s bytes, offsets relative to `base`.
[[nodiscard]] engine::safety::WritePlan DiffPlan(const std::vector<std::uint8_t>& from,
                                                 const std::vector<std::uint8_t>& to, std::uint32_t sectorSize,
                                                 std::string purpose, std::uint64_t base = 0,
                                                 std::uint64_t length = UINT64_MAX);
// The image with the plan's items written at base + offset.
[[nodiscard]] std::vector<std::uint8_t> Applied(std::vector<std::uint8_t> image, const engine::safety::WritePlan& plan,
                                                std::uint64_t base = 0);
// Whether `a` and `b` hold the same bytes everywhere outside the plan's ranges.
[[nodiscard]] bool SameOutsidePlan(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                   const engine::safety::WritePlan& plan, std::uint64_t base = 0);

struct Committed {
    engine::Result prepare;
    engine::Result commit;
    std::optional<engine::safety::PreparedWrite> write;
};
// Prepare (through `prepareIo`), Confirm, then Commit (through `commitIo`) on `commitDevice`.
[[nodiscard]] Committed PrepareConfirmCommit(engine::safety::GateIo& prepareIo, engine::io::BlockDevice& prepareDevice,
                                             engine::safety::GateIo& commitIo, engine::io::BlockDevice& commitDevice,
                                             const engine::safety::WritePlan& plan);
// The same with the real I/O on one device.
[[nodiscard]] Committed PrepareConfirmCommit(engine::io::BlockDevice& device, const engine::safety::WritePlan& plan);
// PrepareUndo, Confirm and Commit of a backup.
[[nodiscard]] Committed UndoBackup(engine::io::BlockDevice& device, const std::wstring& backupPath);

// The operations of a GateIo, counted separately; a fault names one by its kind and the number
// of the call (0 for the first).
enum class Op : std::uint8_t {
    Describe,
    OpenRead,
    OpenWrite,
    Confirm,
    Read,
    Write,
    Flush,
    Refresh,
    LockVolume,
    LockAndDismount,
    ListVolumes,
    CreateBackup,
    WriteBackup,
    FlushBackup,
};
[[nodiscard]] const char* OpName(Op op);

enum class Fault : std::uint8_t {
    IoError,        // the call fails (ERROR_CRC for transfers, ERROR_IO_DEVICE otherwise)
    DiskFull,       // the call fails with ERROR_DISK_FULL
    ShortWrite,     // half the bytes are written, then the call fails with ERROR_WRITE_FAULT
    LyingWrite,     // half the bytes are written and the call reports success
    DeviceRemoved,  // this and every later call on the target fail with ERROR_DEVICE_NOT_CONNECTED
    Mismatch,       // a read succeeds but one byte of what it returns differs
    Exception,      // the call throws
};
[[nodiscard]] const char* FaultName(Fault fault);

struct FaultRule {
    Op op;
    int call;
    Fault fault;
};

class FaultyIo : public engine::safety::GateIo {
public:
    explicit FaultyIo(std::vector<FaultRule> rules = {}) : rules_(std::move(rules)) {}

    // Called before every operation with its kind and number (the kill test pauses here).
    std::function<void(Op, int)> beforeEach;
    // When set, stand in for the machine's answers.
    std::optional<std::vector<std::uint32_t>> systemDisks;
    std::optional<engine::io::FolderPlace> folderPlace;
    std::optional<bool> remoteFolderClear;  // the backups folder on another machine's share
    [[nodiscard]] int Calls(Op op) const { return counts_[static_cast<int>(op)]; }

    engine::Result Describe(const engine::io::SourceInfo& info, engine::safety::WriteTargetInfo& target) override;
    engine::Result Open(engine::safety::WriteTargetHandle& handle, const engine::safety::WriteTargetInfo& target,
                        bool forWriting) override;
    engine::Result Confirm(engine::safety::WriteTargetHandle& handle,
                           const engine::safety::WriteTargetInfo& target) override;
    engine::Result Read(engine::safety::WriteTargetHandle& handle, std::uint64_t offset, void* buffer,
                        std::uint64_t length) override;
    engine::Result Write(engine::safety::WriteTargetHandle& handle, std::uint64_t offset, const void* bytes,
                         std::uint64_t length) override;
    std::uint32_t Flush(engine::safety::WriteTargetHandle& handle) override;
    std::uint32_t Refresh(engine::safety::WriteTargetHandle& handle) override;
    engine::Result LockVolume(engine::safety::VolumeLock& lock, const std::wstring& name) override;
    engine::Result LockAndDismount(engine::safety::WriteTargetHandle& handle) override;
    engine::safety::VolumeListing ListVolumes() override;
    std::vector<std::uint32_t> SystemDisks() override;
    engine::io::FolderPlace LocateFolder(std::wstring_view folder) override;
    bool RemoteFolderClearOf(const engine::io::SourceInfo& info, const std::wstring& folder) override;
    std::uint32_t CreateBackup(const std::wstring& path, const std::wstring& folder, core::UniqueHandle& file) override;
    std::uint32_t WriteBackup(const core::UniqueHandle& file, const std::uint8_t* bytes, std::uint64_t size) override;
    std::uint32_t FlushBackup(const core::UniqueHandle& file, const std::wstring& folder) override;

private:
    // The fault for this call, if any; counts the call and runs beforeEach.
    std::optional<Fault> Next(Op op);
    [[nodiscard]] static std::uint32_t ErrorOf(Fault fault, bool transfer);

    std::vector<FaultRule> rules_;
    int counts_[16] = {};
    bool removed_ = false;
};

// A commit that says when it has begun and then waits for the test to release it before it
// commits as the gate does: a page's write held under way.
class HeldCommit {
public:
    [[nodiscard]] auto Service() const {
        return [entered = entered_, released = released_](engine::io::BlockDevice& device,
                                                          const engine::safety::PreparedWrite& write,
                                                          const engine::safety::WriteConfirmation& confirmation) {
            entered->set_value();
            released.wait();
            return engine::safety::WriteGate::Commit(device, write, confirmation);
        };
    }
    void WaitUntilEntered() { enteredFuture_.wait(); }
    void Release() { release_->set_value(); }

private:
    std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
    std::future<void> enteredFuture_ = entered_->get_future();
    std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
    std::shared_future<void> released_ = release_->get_future().share();
};

}  // namespace velmora::test::gate
