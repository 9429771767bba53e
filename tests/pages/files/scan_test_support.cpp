/*
 * Loads the scan disk fixture, runs scans over it and boils the resulting index down to strings
 * and digests that tests can compare. The disk is parsed once and lives as long as the process,
 * and SharedScan keeps a finished scan for each pair of mode and free-space choice, so its result
 * must be treated as read-only. The digest and line helpers only read an index. WatchedDevice
 * passes reads on to the device it wraps, after its hook and its hold have had their turn.
 */
#include "scan_test_support.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "core/text.h"
#include "engine/io/open_source.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::files {
namespace {

using pages::files::FileScanOptions;
using pages::files::ScanMode;

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Splits on each tab and keeps empty fields, so a row with no type or label still has its full
// count: "a\t\tb" gives three fields, and an empty line gives one empty field. Callers therefore
// check the row size before they index into it.
std::vector<std::vector<std::string>> Rows(const std::wstring& name) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(Text(ReadFixture(L"files_scan/" + name)));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (true) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

// Gives null if a needed file is missing, the image does not open or the listings are incomplete.
// Rows with too few fields are skipped, but a field that should be a number and is not makes
// std::stoul or std::stoull throw.
std::unique_ptr<ScanDisk> Load() {
    if (!FixtureExists(L"files_scan/pictures.txt") || !FixtureExists(L"files_scan/disk.img")) return nullptr;
    auto disk = std::make_unique<ScanDisk>();
    engine::io::OpenResult opened = engine::io::OpenPath(FixturePath(L"files_scan/disk.img"));
    if (!opened.device) return nullptr;
    disk->device = opened.device;
    for (const auto& row : Rows(L"volumes.txt")) {
        if (row.size() < 5) continue;
        disk->volumes.push_back({static_cast<std::uint32_t>(std::stoul(row[0])), std::stoull(row[1]),
                                 std::stoull(row[2]), row[3], row[4]});
    }
    for (const auto& row : Rows(L"pictures.txt")) {
        if (row.size() < 6) continue;
        disk->pictures.push_back({row[0], row[1], row[2], std::stoull(row[3]), std::stoull(row[4]), row[5]});
    }
    for (const VolumeLine& volume : disk->volumes) {
        const std::wstring stem = L"p" + std::to_wstring(volume.number);
        // A volume without a listing gets no key in fls or icat, so look it up with find or at
        // rather than expect an empty list.
        if (!FixtureExists(L"files_scan/" + stem + L".fls")) continue;
        disk->fls[volume.number] = ParseFlsListing(Text(ReadFixture(L"files_scan/" + stem + L".fls")));
        for (const auto& row : Rows(stem + L".icat")) {
            if (row.size() < 4) continue;
            disk->icat[volume.number].push_back({row[1], std::stoull(row[2]), row[3]});
        }
    }
    // The tests count on all five volumes, so a short volumes.txt is treated like a missing
    // fixture.
    if (disk->volumes.size() != 5 || disk->pictures.empty()) return nullptr;
    return disk;
}

std::string Hex(const std::uint8_t* digest) {
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char byte[3];
    for (std::size_t i = 0; i < platform::kSha256Bytes; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

}  // namespace

// The static is initialised once even when threads race for it, and a null result is kept too: a
// failed load is not tried again.
const ScanDisk* LoadScanDisk() {
    static const std::unique_ptr<ScanDisk> disk = Load();
    return disk.get();
}

ScanRun RunNewScan(std::shared_ptr<engine::io::BlockDevice> device, FileScanOptions options,
                   const core::CancelToken& cancel) {
    ScanRun run;
    run.index = std::make_shared<engine::index::FileIndex>();
    run.scan = pages::files::MakeFileScan(std::move(device), run.index, std::move(options));
    std::mutex mutex;
    // The callback holds references to the local mutex and run, so it must not be called after Run
    // returns. The lock keeps the reports whole if they come from several threads.
    run.result = run.scan->Run(cancel, [&](const pages::files::ScanProgress& p) {
        std::lock_guard guard(mutex);
        run.reports.push_back(p);
    });
    return run;
}

// Needs a loaded scan disk, since the device is taken without a null check. The lock is held
// during the scan, so a second caller waits for the result instead of scanning again. Map nodes do
// not move, so returned references stay valid as more runs are added.
const ScanRun& SharedScan(ScanMode mode, bool freeSpaceOnly) {
    static std::mutex mutex;
    static std::map<std::pair<int, bool>, ScanRun> runs;
    std::lock_guard guard(mutex);
    const auto key = std::make_pair(static_cast<int>(mode), freeSpaceOnly);
    auto found = runs.find(key);
    if (found == runs.end()) {
        FileScanOptions options;
        options.mode = mode;
        options.freeSpaceOnly = freeSpaceOnly;
        found = runs.emplace(key, RunNewScan(LoadScanDisk()->device, options)).first;
    }
    return found->second;
}

// Needs at least 512 bytes and at most four entries: the table starts at 446 and 446 + 4 * 16 =
// 510, where the signature begins.
std::vector<std::uint8_t> MbrDisk(std::uint64_t bytes, const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::vector<std::uint8_t> disk(static_cast<std::size_t>(bytes), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* e = disk.data() + 446 + 16 * i;
        e[4] = static_cast<std::uint8_t>(entries[i][0]);
        for (int b = 0; b < 4; ++b) {
            // Little-endian whatever the host: first sector 2048 (0x800) is stored as 00 08 00 00.
            e[8 + b] = static_cast<std::uint8_t>(entries[i][1] >> (8 * b));
            e[12 + b] = static_cast<std::uint8_t>(entries[i][2] >> (8 * b));
        }
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    return disk;
}

std::string Sha256Hex(const void* data, std::uint64_t size) {
    std::uint8_t digest[platform::kSha256Bytes];
    return platform::Sha256Digest(data, size, digest) ? Hex(digest) : std::string();
}

// Reads in pieces of 1 MiB, the last one cut to what is left: 2.5 MiB takes three reads. An empty
// file gives the digest of no bytes, not an empty string.
std::string EntryDigest(const engine::index::FileIndex& index, std::uint32_t entry) {
    const engine::index::EntryInfo info = index.Entry(entry);
    engine::index::IEntryOpener* opener = index.Opener(info.openerId);
    if (!info.Exists() || opener == nullptr) return {};
    const std::unique_ptr<engine::recover::ByteSource> source = opener->Open(info.key);
    if (!source) return {};
    platform::Sha256Context context;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t at = 0; at < source->Size(); at += buffer.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), source->Size() - at);
        static_cast<void>(source->ReadAt(at, buffer.data(), n));
        context.Update(buffer.data(), n);
    }
    std::uint8_t digest[platform::kSha256Bytes];
    return context.Finish(digest) ? Hex(digest) : std::string();
}

std::vector<std::string> EntryLines(const engine::index::FileIndex& index) {
    std::vector<std::string> lines;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const engine::index::EntryInfo e = index.Entry(i);
        lines.push_back(platform::WideToUtf8(index.PathOf(i)) + "|" + std::to_string(e.state) + "|" +
                        std::to_string(e.kind) + "|" + std::to_string(e.size) + "|" + std::to_string(e.key) + "|" +
                        std::to_string(e.openerId) + "|" + std::to_string(e.hintFlags));
    }
    return lines;
}

// Sorting makes two indexes comparable even if their entries were added in a different order.
std::vector<std::string> ImportedLines(const engine::index::FileIndex& index) {
    std::vector<std::string> lines;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const engine::index::EntryInfo e = index.Entry(i);
        if (e.state == engine::index::EntryState::kCarved) continue;
        lines.push_back(platform::WideToUtf8(index.PathOf(i)) + "|" + std::to_string(e.state) + "|" +
                        std::to_string(e.kind) + "|" + std::to_string(e.size) + "|" + std::to_string(e.key));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::map<std::uint32_t, std::string> CarvedDigests(const engine::index::FileIndex& index) {
    std::map<std::uint32_t, std::string> carved;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const engine::index::EntryInfo e = index.Entry(i);
        // Only carved entries directly in folder 0 count. One that cannot be opened stays in the
        // map with an empty digest, so the number of entries is still right.
        if (e.state == engine::index::EntryState::kCarved && e.folder == 0) carved[i] = EntryDigest(index, i);
    }
    return carved;
}

void WatchedDevice::SetHook(Hook hook) {
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
}

// The hook is copied under the lock and run outside it, so a hook that blocks holds up neither
// other reads nor SetHook. A read that has already taken its copy still runs the old hook after
// SetHook returns. Reads are numbered from 1.
void WatchedDevice::Call(std::uint64_t offset, std::uint64_t length) {
    Hook hook;
    std::uint64_t number = 0;
    {
        std::lock_guard guard(mutex_);
        hook = hook_;
        number = ++reads_;
    }
    if (hook) hook(offset, length);
    hold_.Before(offset, length, number);
}

engine::io::ReadResult WatchedDevice::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    Call(offset, length);
    return inner_->Read(offset, buffer, length);
}

engine::io::ReadResult WatchedDevice::ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) {
    Call(offset, length);
    return inner_->ReadTolerant(offset, buffer, length);
}

}  // namespace velmora::test::files
