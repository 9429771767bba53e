#pragma once
// Where an exFAT entry's data lies: through its FAT chain when that can be trusted, else as one
// contiguous run from its first cluster (NoFatChain data, and deleted files, whose chains exFAT
// does not keep); a live file whose chain breaks keeps the chain up to the break, then goes on
// from the cluster after it.
#include <cstdint>
#include <vector>

#include "engine/fs/exfat/exfat_fat_table.h"
#include "engine/fs/exfat/exfat_layout.h"
#include "engine/fs/file_system.h"
#include "engine/io/bitmap.h"

namespace velmora::engine::fs::exfat {

// `inUse` is the volume's allocation bitmap (bit i = cluster i + 2), or null when it could not be
// read. Not ok when the data needs more clusters than the volume has or the first cluster is no
// cluster; ok with no runs for empty data.
[[nodiscard]] ClusterChain ResolveChain(const ExfatEntryInfo& info, const ExfatGeometry& geometry, FatTable& fat,
                                        const Bitmap* inUse);

// What a file whose data is `chain` serves: its data length, but no more than the run holds where
// the heap's end cut it (past it lies no data of the volume).
[[nodiscard]] std::uint64_t ServedLength(const ClusterChain& chain, const ExfatEntryInfo& info,
                                         const ExfatGeometry& geometry);

// Whether the data of a file with a FAT chain or a run could be cut at the heap's end; when not,
// its data is served whole without resolving it (a chain that is not used gives way to a run from
// the first cluster, which then fits).
[[nodiscard]] bool MayBeCutAtHeapEnd(const ExfatEntryInfo& info, const ExfatGeometry& geometry);

// The device pieces of the first validLength bytes (missing past the device's end), then a sparse
// piece up to dataLength (bytes past ValidDataLength read as zeros). When the runs end before
// validLength the list ends there too, so that no piece stands at a wrong file offset.
[[nodiscard]] std::vector<FileExtent> RunsToExtents(const ClusterChain& chain, const ExfatEntryInfo& info,
                                                    const ExfatGeometry& geometry);

// Whether the data the chain places (up to ValidDataLength) reaches past the device's end: a
// volume larger than the disk or image holding it has no bytes there.
[[nodiscard]] bool PastDevice(const ClusterChain& chain, const ExfatEntryInfo& info, const ExfatGeometry& geometry);

// A live file whose first cluster lies outside the heap: its data is nowhere on the volume.
[[nodiscard]] bool FirstClusterLost(const ExfatEntryInfo& info, const ExfatGeometry& geometry);

// What such a file serves: its length, the bytes up to ValidDataLength missing (zeros made up),
// those past it zeros as the format says.
[[nodiscard]] std::vector<FileExtent> LostDataExtents(const ExfatEntryInfo& info);

// A live file's verdict: not whole where its data is lost, cut at the heap's end, past the
// device's end, or taken on a guess past a FAT chain that cannot be used (as the FAT reader judges
// a broken chain).
[[nodiscard]] Recoverability LiveVerdict(const ExfatEntryInfo& info, const ClusterChain& chain,
                                         const ExfatGeometry& geometry);

// Whether a live file must be resolved for LiveVerdict to judge it: its run may be cut at the
// heap's end or reach past the device's, or it has a FAT chain to follow. Other files are whole
// without reading the FAT.
[[nodiscard]] bool NeedsResolving(const ExfatEntryInfo& info, const ExfatGeometry& geometry);

// Clusters of the runs that the bitmap marks in use.
[[nodiscard]] std::uint64_t CountAllocated(const std::vector<ClusterRun>& runs, const Bitmap& inUse);

}  // namespace velmora::engine::fs::exfat
