#pragma once
// Real block devices for tests on Linux (only tests under posix/ include it): loop devices over
// image files (attached with `losetup -f --show`, detached when the owner goes, also when a check
// fails half-way), mounts in folders of their own, and sources opened the way the program opens
// disks and volumes. Nothing stays attached or mounted: the owner waits for the kernel to let go,
// and fails the test where something holds on past the limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/sysfs_disks.h"
#include "engine/io/open_source.h"
#include "engine/io/slice_device.h"
#include "platform/device_handle.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/scratch_mounts.h"

namespace velmora::test::loop {

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class Loop {
public:
    // `options`: extra losetup options ({"-P"}, {"-r"}, {"--sector-size", "4096"}).
    explicit Loop(const std::string& image, const Argv& options = {}) {
        Argv argv = {"losetup", "-f", "--show"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(image);
        Attach(argv);
    }
    // Attaches at the loop device `node`, one the test itself has just let go (as another program
    // attaching the first free device would take it); none when another program took it first.
    struct AtNode {
        std::string node;
    };
    Loop(const AtNode& at, const std::string& image) {
        if (RunQuietly({"losetup", at.node, image})) device_ = at.node;
    }
    ~Loop() {
        if (device_.empty()) return;
        // Partitions added with partx outlive the loop device and would greet its next user
        // with this image's layout.
        (void)RunQuietly({"partx", "-d", device_});
        (void)DetachLoop(device_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    [[nodiscard]] const std::string& device() const { return device_; }
    [[nodiscard]] std::wstring Wide() const { return platform::Utf8ToWide(device_); }
    [[nodiscard]] std::string Partition(int n) const { return device_ + "p" + std::to_string(n); }
    // Waits for the kernel (or partx) to make the partition's node; the limit, a minute, is only
    // for a kernel that never makes it.
    [[nodiscard]] bool WaitForPartition(int n) const {
        for (int attempt = 0; attempt < 1200; ++attempt) {
            if (Exists(Partition(n))) return true;
            if (attempt == 5) (void)RunQuietly({"partx", "-a", device_});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void Attach(const Argv& argv) {
        std::string out;
        if (!RunCapturing(argv, out)) return;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        device_ = out;
    }

    std::string device_;
};

class Mount {
public:
    // `options`: mount's own ({"-t", "tmpfs", "-o", "size=8m"}).
    explicit Mount(const std::string& source, const Argv& options = {}) : dir_(std::make_unique<ScratchDir>()) {
        const std::string point = dir_->path().string();
        Argv argv = {"mount"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source);
        argv.push_back(point);
        if (RunQuietly(argv)) point_ = point;
    }
    ~Mount() {
        if (!point_.empty()) (void)UnmountWhenFree(point_);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    [[nodiscard]] bool ok() const { return !point_.empty(); }
    [[nodiscard]] const std::string& point() const { return point_; }

private:
    std::unique_ptr<ScratchDir> dir_;
    std::string point_;
};

// An ext4 file system of 16 MiB on a loop device, mounted.
struct MountedExt4 {
    std::unique_ptr<Loop> loop;
    std::unique_ptr<Mount> mount;
};

// Makes the image "source.img" in `folder` with mkfs.ext4, attaches it and mounts it into `out`.
// Where a step cannot be done the test skips (mkfs.ext4 missing: fails in CI; no loop device or
// no mount: needs root) or fails; the caller returns when IsSkipped() or HasFatalFailure().
inline void MountExt4Image(const std::filesystem::path& folder, MountedExt4& out) {
    if (!HaveProgram("mkfs.ext4")) VELMORA_SKIP_OR_FAIL("mkfs.ext4 missing (e2fsprogs)");
    const std::filesystem::path image = folder / "source.img";
    ASSERT_TRUE(RunQuietly({"truncate", "-s", "16M", image.string()}));
    ASSERT_TRUE(RunQuietly({"mkfs.ext4", "-q", "-F", image.string()}));
    out.loop = std::make_unique<Loop>(image.string());
    if (out.loop->device().empty()) GTEST_SKIP() << "no loop device could be attached (needs root)";
    out.mount = std::make_unique<Mount>(out.loop->device());
    if (!out.mount->ok()) GTEST_SKIP() << "mounting needs root";
}

// The disk number the enumeration gives a device path; kNoDiskNumber when it is not listed.
inline std::uint32_t DiskNumberOf(const std::string& device) {
    const std::wstring path = platform::Utf8ToWide(device);
    for (const engine::io::DiskInfo& disk : engine::io::EnumerateDisks(nullptr)) {
        if (disk.devicePath == path) return disk.number;
    }
    return engine::io::kNoDiskNumber;
}

// The loop device as the program opens a disk: the disk of the machine's listing with its path,
// opened as listed. Other programs attach and detach devices all the while, which moves the
// numbers of later disks between two listings, never within one.
inline std::shared_ptr<engine::io::BlockDevice> OpenLoopDisk(const Loop& loop) {
    for (const engine::io::DiskInfo& disk : engine::io::EnumerateDisks(nullptr)) {
        if (disk.devicePath != loop.Wide()) continue;
        engine::io::OpenResult opened = engine::io::OpenListedDisk(disk);
        if (!opened.device) ADD_FAILURE() << loop.device() << " could not be opened: " << int(opened.result.code);
        return opened.device;
    }
    ADD_FAILURE() << loop.device() << " is not among the listed disks";
    return nullptr;
}

// A mounted-volume source: a partition's /dev node read directly, with the identity of a volume.
class VolumeSource final : public engine::io::BlockDevice {
public:
    VolumeSource(const std::string& node, std::uint64_t size, std::uint32_t sectorSize) : size_(size), sector_(sectorSize) {
        info_.kind = engine::io::SourceKind::Volume;
        info_.path = platform::Utf8ToWide(node);
        info_.id = "volume:" + node;
        info_.parentPath = info_.path;
        info_.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::Volume);
        (void)platform::DeviceHandle::Open(info_.path, false, handle_);
    }
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return sector_; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return sector_; }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return info_; }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        const std::uint32_t status = handle_.ReadAt(offset, buffer, length);
        return {status == 0 ? 0u : 1u, status};
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return {}; }

private:
    std::uint64_t size_;
    std::uint32_t sector_;
    engine::io::SourceInfo info_;
    platform::DeviceHandle handle_;
};

// A disk image of `megabytes` with one MBR partition per (start, size) in sectors, by sfdisk.
inline bool MakePartitionedImage(const std::string& path, int megabytes,
                                 const std::vector<std::pair<int, int>>& partitions) {
    std::string script = "label: dos\n";
    for (const auto& [start, size] : partitions) {
        script += "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=83\n";
    }
    return RunQuietly({"truncate", "-s", std::to_string(megabytes) + "M", path}) &&
           RunQuietly({"sfdisk", "-q", path}, {.inputText = script});
}

}  // namespace velmora::test::loop
