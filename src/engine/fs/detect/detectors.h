#pragma once
// The fifteen detector objects, one per format family; the registry lists them in its order.
#include "engine/fs/detect/probe.h"

namespace velmora::engine::fs::detect {

// Windows volumes.
[[nodiscard]] IFsDetector& NtfsDetector();
[[nodiscard]] IFsDetector& FatDetector();
[[nodiscard]] IFsDetector& ExFatDetector();
[[nodiscard]] IFsDetector& RefsDetector();
[[nodiscard]] IFsDetector& BitLockerDetector();
// Linux volumes and containers.
[[nodiscard]] IFsDetector& ExtDetector();
[[nodiscard]] IFsDetector& XfsDetector();
[[nodiscard]] IFsDetector& BtrfsDetector();
[[nodiscard]] IFsDetector& F2fsDetector();
[[nodiscard]] IFsDetector& SwapDetector();
[[nodiscard]] IFsDetector& MdRaidDetector();
[[nodiscard]] IFsDetector& Lvm2Detector();
[[nodiscard]] IFsDetector& LuksDetector();
// Apple volumes.
[[nodiscard]] IFsDetector& HfsPlusDetector();
[[nodiscard]] IFsDetector& ApfsDetector();

}  // namespace velmora::engine::fs::detect
