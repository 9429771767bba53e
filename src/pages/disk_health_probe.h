#pragma once
// What a physical disk says about its own health (the NVMe health log, else ATA SMART through
// the storage driver) and the facts that decide whether deleted data may already be erased
// (TRIM support, solid state, TRIM enabled in the system). Answers come from drivers and are not
// trusted: every length and offset is checked against the bytes that came back. Nothing is read
// from the disk's data area. Runs on the home page's load worker.
#include <cstdint>
#include <functional>

#include "engine/io/disk/disk_health.h"
#include "engine/io/disk/disk_properties.h"
#include "pages/disk_loader.h"

namespace velmora::pages {

// Control codes and property ids of the probe (winioctl.h values).
inline constexpr std::uint32_t kIoctlStoragePredictFailure = 0x002D1100;
inline constexpr std::uint32_t kStorageAdapterProtocolSpecificProperty = 49;
inline constexpr std::uint32_t kStorageDeviceProtocolSpecificProperty = 50;
inline constexpr std::uint32_t kNvmeQueryBytes = 560;
inline constexpr std::uint32_t kPredictFailureBytes = 516;

// How the probe reaches a disk, replaceable by scripts in tests.
struct DiskProbeFns {
    // Opens a listed disk for control requests (`readAccess` false: no access rights), only while
    // it is the disk listed; 0 and the control, which owns the open handle, or a Win32 error.
    std::function<std::uint32_t(const engine::io::DiskInfo& disk, bool readAccess, engine::io::DeviceControlFn& control)>
        openDisk;
    // A DWORD under the file-system control key: 0 missing or 0, 1 set, 255 unreadable.
    std::function<std::uint8_t(const wchar_t* valueName)> readFileSystemDword;
};
[[nodiscard]] DiskProbeFns DefaultDiskProbe();

// The NVMe health log when the descriptor says NVMe and one of the two protocol queries answers,
// else ATA SMART; no data for a virtual device or when nothing answers.
[[nodiscard]] engine::io::DiskHealth ReadDiskHealth(const engine::io::DeviceControlFn& control);
// Each false (record untouched) when the disk gives no usable answer.
bool ReadNvmeHealth(const engine::io::DeviceControlFn& control, engine::io::DiskHealth& health);
bool ReadAtaSmart(const engine::io::DeviceControlFn& control, engine::io::DiskHealth& health);

// Fill the health level and reasons, and the TRIM, solid-state and system TRIM marks, of the
// snapshot's disk.
void ProbeDiskHealth(DiskSnapshot& snapshot, const DiskProbeFns& fns);
void ProbeTrim(DiskSnapshot& snapshot, const DiskProbeFns& fns);
// Both, for a listed physical disk only (not an image, a real number, not virtual).
void ProbeDisk(DiskSnapshot& snapshot, const DiskProbeFns& fns);

}  // namespace velmora::pages
