// Reading a stream through its runs into a buffer that held other bytes before: stored runs
// come from the device, sparse runs and gaps between runs read as zeros.
#include <gtest/gtest.h>

#include <vector>

#include "engine/fs/ntfs/run_reader.h"
#include "support/fault_device.h"

namespace velmora::engine::fs::ntfs::test {
namespace run_reader_test {

TEST(RunReader, GapsAndSparseRunsReadAsZerosIntoAUsedBuffer) {
    velmora::test::FaultDeviceGeometry geometry;
    geometry.size = 1 << 20;
    velmora::test::FaultDevice device(geometry);
    constexpr std::uint32_t kCluster = 512;
    // Clusters 0-1 at 10, 2 sparse, 3 missing (a gap), 4 at 40.
    const std::vector<DataRun> runs = {{0, 2, 10, false}, {2, 1, 0, true}, {4, 1, 40, false}};
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
    };
    for (const Case c : {Case{0, 5 * kCluster}, Case{700, 3000}, Case{2 * kCluster + 7, 100}, Case{0, 6 * kCluster}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> expected(c.length, 0);
        for (std::uint64_t i = 0; i < c.length; ++i) {
            const std::uint64_t at = c.offset + i;
            const std::uint64_t cluster = at / kCluster;
            const std::uint64_t lcn = cluster < 2 ? 10 + cluster : cluster == 4 ? 40 : 0;
            if (lcn != 0) expected[i] = velmora::test::PatternBytes(lcn * kCluster + at % kCluster, 1)[0];
        }
        std::vector<std::uint8_t> out(c.length, 0xAA);
        const io::ReadResult read = ReadThroughRuns(device, runs, kCluster, c.offset, out.data(), c.length);
        EXPECT_EQ(read.status, 0u);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace run_reader_test
}  // namespace velmora::engine::fs::ntfs::test
