/*
 * Answers the questions of the volume target rules from the running system, forwarding them to the
 * platform and disk layers and reshaping the results for the VolumeQueries interface. The class
 * holds no fields, so calls do not depend on one another and may come in any order; the device
 * handles it opens are locals of a single call. A failure travels in the answer itself, as an
 * empty string, -1, false or an error code, depending on the question.
 */
#include <string>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/storage_descriptors.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/volume_target_rules.h"
#include "platform/device_handle.h"
#include "platform/disk_system.h"
#include "platform/local_path.h"
#include "platform/volume_facts.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety::detail {
namespace {

constexpr std::size_t kMaxPathChars = 32767;
// Room for the fixed part of the descriptor, which holds the bus type; the texts that may follow
// it are not wanted here.
constexpr std::uint32_t kDeviceDescriptorBytes = 40;

class RealVolumeQueries final : public VolumeQueries {
public:
    std::wstring FullPath(const std::wstring& path) override {
        std::wstring full = platform::FullPathName(path);
        // A name of 32767 characters passes, while one of 32768 is dropped and comes back empty.
        return full.size() > kMaxPathChars ? std::wstring() : full;
    }

    OpenedPath Open(const std::wstring& openForm) override {
        platform::OpenedPathFacts facts;
        OpenedPath opened;
        opened.error = platform::OpenPathFacts(openForm, facts);
        // After a failed open the error is the one field filled in; the others keep their defaults
        // and say nothing about the path.
        if (opened.error != 0) return opened;
        opened.directory = facts.directory;
        opened.finalPath = facts.finalPath;
        opened.volumeKey = io::NormaliseVolumeKey(facts.volumeGuidPath);
        // Kept apart from error: the path itself did open, and this tells how finding its volume
        // went.
        opened.volumeError = facts.volumeError;
        opened.serialKnown = facts.serialKnown;
        opened.serial = facts.serial;
        return opened;
    }

    std::vector<std::wstring> ComputerNames() override { return platform::LocalComputerNames(); }

    bool VolumePathName(const std::wstring& path, std::wstring& volumePath) override {
        return platform::VolumePathOfPath(path, volumePath) == platform::win32err::kSuccess;
    }

    bool IsRemoteDrive(const std::wstring& volumePath) override { return platform::IsRemoteDrive(volumePath); }

    std::wstring VolumeNameOfMountPoint(const std::wstring& volumePath, std::uint32_t& error) override {
        std::wstring name;
        error = platform::VolumeNameOfMountPoint(volumePath, name);
        // The error is set on both outcomes, and the name is dropped unless the call succeeded.
        return error == platform::win32err::kSuccess ? name : std::wstring();
    }

    bool VolumeExtents(const std::wstring& volumeKey, std::vector<io::DiskExtent>& extents, std::uint32_t& error) override {
        return io::VolumeDiskExtents(volumeKey, extents, error);
    }

    std::int32_t DiskBusType(std::uint32_t disk) override {
        platform::DeviceHandle handle;
        // Opened without read access, which this property query does not need. A disk that cannot
        // be opened gives -1, as do a refused query and an unreadable answer.
        if (platform::DeviceHandle::OpenForQuery(L"\\\\.\\PhysicalDrive" + std::to_wstring(disk), false, handle) !=
            platform::win32err::kSuccess) {
            return -1;
        }
        const std::vector<std::uint8_t> query = io::StandardPropertyQuery(io::kStorageDeviceProperty);
        std::vector<std::uint8_t> answer(kDeviceDescriptorBytes, 0);
        std::uint32_t returned = 0;
        if (handle.Control(io::kIoctlStorageQueryProperty, query.data(), static_cast<std::uint32_t>(query.size()),
                           answer.data(), kDeviceDescriptorBytes, &returned) != platform::win32err::kSuccess) {
            return -1;
        }
        io::StorageDeviceFacts facts;
        // The parser gets the returned length beside the full 40-byte buffer, so it can tell bytes
        // that were answered from the zero filling.
        if (!io::ParseStorageDeviceDescriptor(ByteView(answer.data(), answer.size()), returned, facts)) return -1;
        return static_cast<std::int32_t>(facts.busType);
    }

    // What OpenDisk names the disk by: the descriptor's model and serial and the geometry's size
    // (read access lets the size come from the length where the geometry answer falls short).
    std::string DiskIdentityAt(std::uint32_t disk) override {
        const std::wstring path = io::PhysicalDrivePath(disk);
        platform::DeviceHandle handle;
        // Read access is tried first, and the plain query handle serves when that is refused; the
        // empty answer is left for a disk that opens neither way.
        if (platform::DeviceHandle::OpenForQuery(path, true, handle) != platform::win32err::kSuccess &&
            platform::DeviceHandle::OpenForQuery(path, false, handle) != platform::win32err::kSuccess) {
            return {};
        }
        std::uint64_t size = 0;
        std::uint32_t bytesPerSector = 0;
        // The size is part of the identity, so without it there is no answer at all rather than a
        // shortened identity that could not match.
        if (io::QueryDiskGeometry(handle, size, bytesPerSector) != platform::win32err::kSuccess) return {};
        const io::DiskProperties properties = io::QueryDiskProperties(handle);
        return io::DiskIdentity(properties.model, properties.serial, size);
    }

    bool VirtualDiskHosts(const std::wstring& volumeKey, std::vector<std::wstring>& hosts) override {
        return platform::VirtualDiskHostVolumes(volumeKey, hosts) == platform::win32err::kSuccess;
    }

    std::vector<std::wstring> VolumeNames() override {
        bool complete = false;
        std::uint32_t error = 0;
        return io::ListVolumeNames(complete, error);
    }

    bool VolumeSerial(const std::wstring& volumeRoot, std::uint32_t& serial) override {
        return platform::VolumeSerialOfRoot(volumeRoot, serial) == platform::win32err::kSuccess;
    }

    // The io:: prefix matters: the bare name would find this method again and recurse without end.
    std::wstring VolumeKeyOfPath(const std::wstring& path) override { return io::VolumeKeyOfPath(path); }
};

}  // namespace

std::unique_ptr<VolumeQueries> SystemVolumeQueries() { return std::make_unique<RealVolumeQueries>(); }

}  // namespace velmora::engine::safety::detail
