#pragma once
// A machine as a page test describes it, behind the disk loader: listed disks (each opening as a
// device the test supplies, or failing with the reason it gives), image files by path, the
// listing's own result, and one partition table every device holds. Listing can be held back
// to show what a page does while disks load.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "pages/disk_loader.h"

namespace velmora::test {

struct FakeMachine {
    struct Disk {
        engine::io::DiskInfo info;
        // Called at each open; null when the disk does not open (with `failure`).
        std::function<std::shared_ptr<engine::io::BlockDevice>()> open;
        engine::ErrorCode failure = engine::ErrorCode::ok;
    };

    std::mutex mutex;
    std::condition_variable released;
    bool holdListing = false;
    std::vector<Disk> disks;
    engine::Result listing;
    std::map<std::wstring, std::shared_ptr<engine::io::BlockDevice>> images;
    engine::part::PartitionTable table;
    std::atomic<int> loads{0};

    void Release() {
        {
            std::lock_guard lock(mutex);
            holdListing = false;
        }
        released.notify_all();
    }

    pages::DiskLoaderFns Loader() {
        pages::DiskLoaderFns fns;
        fns.ListDisks = [this](engine::Result* status) {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return !holdListing; });
            ++loads;
            *status = listing;
            std::vector<engine::io::DiskInfo> infos;
            for (const Disk& disk : disks) infos.push_back(disk.info);
            return infos;
        };
        fns.OpenDisk = [this](const engine::io::DiskInfo& listed) {
            std::lock_guard lock(mutex);
            engine::io::OpenResult opened;
            for (const Disk& disk : disks) {
                if (disk.info.number != listed.number) continue;
                if (disk.open) {
                    opened.device = disk.open();
                } else {
                    opened.result = engine::Result::Error(disk.failure, 5);
                }
            }
            return opened;
        };
        fns.OpenImage = [this](const std::wstring& path) {
            std::lock_guard lock(mutex);
            engine::io::OpenResult opened;
            const auto found = images.find(path);
            if (found == images.end()) {
                opened.result = engine::Result::Error(engine::ErrorCode::not_found, 2);
            } else {
                opened.device = found->second;
            }
            return opened;
        };
        fns.ReadPartitionTable = [this](engine::io::BlockDevice&) { return table; };
        return fns;
    }
};

}  // namespace velmora::test
