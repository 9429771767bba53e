#pragma once
// What the scan driver's tests share: the scan disk that tests/fixtures/gen/files_scan_disk.sh
// makes (a GPT disk with NTFS, FAT32, ext4 and exFAT volumes and pictures deleted from each) with
// what The Sleuth Kit and blkid read from it, scans of it kept once per executable, a device
// wrapper that watches and steers reads, and digests of index entries.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/index/file_index.h"
#include "engine/io/block_device.h"
#include "pages/files/file_scan.h"
#include "support/fs_listing.h"
#include "support/read_hold.h"

namespace velmora::test::files {

struct Picture {
    std::string where;  // "p2" ... "p5", or "gap"
    std::string state;  // "live", "deleted", or "member" (inside a live tar)
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // device offset, gap pictures only
    std::string name;
};

struct VolumeLine {
    std::uint32_t number = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string type;  // blkid's TYPE, empty when it knows none
    std::string label;
};

struct LiveFile {
    std::string sha256;
    std::uint64_t size = 0;
    std::string path;
};

struct ScanDisk {
    std::shared_ptr<engine::io::BlockDevice> device;
    std::vector<VolumeLine> volumes;
    std::vector<Picture> pictures;
    std::map<std::uint32_t, std::vector<FlsLine>> fls;        // by partition number
    std::map<std::uint32_t, std::vector<LiveFile>> icat;      // by partition number
};

// Null when the fixture is missing (the test then skips, or fails in CI).
[[nodiscard]] const ScanDisk* LoadScanDisk();

#define VELMORA_SCAN_DISK_OR_SKIP(disk)                                                          \
    const ::velmora::test::files::ScanDisk* disk = ::velmora::test::files::LoadScanDisk();      \
    if (disk == nullptr) {                                                                       \
        VELMORA_SKIP_OR_FAIL("scan disk missing (tests/fixtures/gen/files_scan_disk.sh)");       \
    }

// One finished run of a scan with every progress report it gave.
struct ScanRun {
    std::shared_ptr<engine::index::FileIndex> index;
    std::shared_ptr<pages::files::FileScan> scan;
    engine::Result result;
    std::vector<pages::files::ScanProgress> reports;
};

[[nodiscard]] ScanRun RunNewScan(std::shared_ptr<engine::io::BlockDevice> device, pages::files::FileScanOptions options,
                                 const core::CancelToken& cancel = core::CancelToken{});
// The same scan of the scan disk, made once per executable and shared by the tests that read it.
[[nodiscard]] const ScanRun& SharedScan(pages::files::ScanMode mode, bool freeSpaceOnly = false);

// A disk of `bytes` zero bytes with an MBR of one 16-byte entry per (type, first sector, sector
// count).
[[nodiscard]] std::vector<std::uint8_t> MbrDisk(std::uint64_t bytes,
                                                const std::vector<std::array<std::uint32_t, 3>>& entries);

// SHA-256 (lower-case hex) of what the entry's opener reads; empty when it does not open.
[[nodiscard]] std::string EntryDigest(const engine::index::FileIndex& index, std::uint32_t entry);
[[nodiscard]] std::string Sha256Hex(const void* data, std::uint64_t size);

// One line per entry below entry 0: "path|state|kind|size|key|opener|hints", in index order.
[[nodiscard]] std::vector<std::string> EntryLines(const engine::index::FileIndex& index);
// The entries file systems reported (carved ones left out) as "path|state|kind|size|key", sorted,
// without opener ids (a restarted import hands them out anew).
[[nodiscard]] std::vector<std::string> ImportedLines(const engine::index::FileIndex& index);
// The carved files: SHA-256 of each, by entry index.
[[nodiscard]] std::map<std::uint32_t, std::string> CarvedDigests(const engine::index::FileIndex& index);

// A device that shows another one (same size, sectors and identity) and lets a test watch or
// steer its reads: the hook runs before each read with its offset and length, and a read can be
// held still (Hold) until the test lets it go.
class WatchedDevice final : public engine::io::BlockDevice {
public:
    using Hook = std::function<void(std::uint64_t offset, std::uint64_t length)>;
    explicit WatchedDevice(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    void SetHook(Hook hook);
    [[nodiscard]] ReadHold& Hold() { return hold_; }

    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }

private:
    void Call(std::uint64_t offset, std::uint64_t length);
    std::shared_ptr<engine::io::BlockDevice> inner_;
    std::mutex mutex_;
    Hook hook_;
    std::uint64_t reads_ = 0;
    ReadHold hold_;
};

// Stops the reads of a watched device that touch [from, to) while armed, until released: a scan
// waits at such a read for as long as the test needs it to. Released (and unhooked) when it goes
// away.
class ReadHold {
public:
    explicit ReadHold(std::shared_ptr<WatchedDevice> device, std::uint64_t from = 0, std::uint64_t to = ~0ull)
        : device_(std::move(device)) {
        device_->SetHook([state = state_, from, to](std::uint64_t offset, std::uint64_t length) {
            if (offset >= to || offset + length <= from) return;
            std::unique_lock lock(state->mutex);
            if (!state->armed) return;
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&state] { return !state->armed; });
        });
    }
    ~ReadHold() {
        Release();
        device_->SetHook({});
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

    void Arm() {
        std::lock_guard guard(state_->mutex);
        state_->armed = true;
        state_->entered = false;
    }
    void Release() {
        {
            std::lock_guard guard(state_->mutex);
            state_->armed = false;
        }
        state_->changed.notify_all();
    }
    // A read waits in the hold now.
    [[nodiscard]] bool Entered() const {
        std::lock_guard guard(state_->mutex);
        return state_->entered && state_->armed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool entered = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<WatchedDevice> device_;
};

}  // namespace velmora::test::files
