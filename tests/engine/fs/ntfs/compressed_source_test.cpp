#include "engine/fs/ntfs/compressed_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lznt1_encoder.h"
#include "support/fault_device.h"

namespace velmora::engine::fs::ntfs {
namespace compressed_source_test {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kCluster = 4096;
constexpr std::uint64_t kUnit = 16 * kCluster;

Bytes Text(std::size_t n, char salt) {
    const std::string line = std::string("compressible text, line kind ") + salt + "\n";
    Bytes out;
    while (out.size() < n) out.insert(out.end(), line.begin(), line.end());
    out.resize(n);
    return out;
}

// A volume of 80 clusters holding a four-unit stream:
//   unit 0  stored: 16 clusters at LCN 10 (pattern bytes)
//   unit 1  compressed: 5 clusters at LCN 40, then 11 sparse
//   unit 2  sparse
//   unit 3  the last 100 bytes, stored in one cluster at LCN 60, the run list ending there
struct Stream {
    std::shared_ptr<Bytes> image = std::make_shared<Bytes>(80 * kCluster, 0);
    std::shared_ptr<velmora::test::FaultDevice> device;
    Bytes expected;
    std::vector<DataRun> runs = {{0, 16, 10, false}, {16, 5, 40, false}, {21, 11, 0, true}, {32, 16, 0, true},
                                 {48, 1, 60, false}};
    std::uint64_t dataSize = 3 * kUnit + 100;

    Stream() {
        const Bytes stored = velmora::test::PatternBytes(0, kUnit);
        std::memcpy(image->data() + 10 * kCluster, stored.data(), kUnit);
        const Bytes compressible = Text(kUnit, 'c');
        const Bytes encoded = test::EncodeLznt1(compressible);
        EXPECT_LE(encoded.size(), 5 * kCluster);
        std::memcpy(image->data() + 40 * kCluster, encoded.data(), encoded.size());
        const Bytes tail = Text(100, 't');
        std::memcpy(image->data() + 60 * kCluster, tail.data(), tail.size());
        expected = stored;
        expected.insert(expected.end(), compressible.begin(), compressible.end());
        expected.resize(3 * kUnit, 0);
        expected.insert(expected.end(), tail.begin(), tail.end());
        device = std::make_shared<velmora::test::FaultDevice>(std::shared_ptr<const Bytes>(image));
    }
    std::unique_ptr<recover::ByteSource> Source(std::uint64_t initialized = ~std::uint64_t{0}) const {
        return MakeCompressedSource(device, runs, kCluster, 16, dataSize, std::min(initialized, dataSize));
    }
};

Bytes Read(recover::ByteSource& source, std::uint64_t offset, std::uint64_t length, recover::ReadResult& result) {
    Bytes out(length, 0xAA);
    result = source.ReadAt(offset, out.data(), length);
    return out;
}

TEST(CompressedSource, StoredCompressedSparseAndShortLastUnits) {
    Stream s;
    auto source = s.Source();
    ASSERT_TRUE(source);
    ASSERT_EQ(source->Size(), s.dataSize);
    recover::ReadResult result;
    EXPECT_EQ(Read(*source, 0, s.dataSize, result), s.expected);
    EXPECT_EQ(result, (recover::ReadResult{0, 0}));

    // A sparse unit costs no device read.
    s.device->ClearCalls();
    EXPECT_EQ(Read(*source, 2 * kUnit + 5, 1000, result), Bytes(1000, 0));
    EXPECT_TRUE(s.device->Calls().empty());

    // Past the end: zeros and status 38.
    const Bytes tail = Read(*source, s.dataSize - 10, 20, result);
    EXPECT_EQ(result.status, io::kStatusEndOfData);
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 10), Bytes(s.expected.end() - 10, s.expected.end()));
    EXPECT_EQ(Bytes(tail.begin() + 10, tail.end()), Bytes(10, 0));
}

TEST(CompressedSource, ALastUnitWithoutClustersIsSparse) {
    Stream s;
    s.runs.back() = {48, 16, 0, true};
    auto source = s.Source();
    recover::ReadResult result;
    EXPECT_EQ(Read(*source, 3 * kUnit, 100, result), Bytes(100, 0));
}

TEST(CompressedSource, KeepsTheLastUnitDecoded) {
    Stream s;
    auto source = s.Source();
    recover::ReadResult result;
    s.device->ClearCalls();
    Read(*source, kUnit, 1, result);
    const auto afterFirst = s.device->Calls().size();
    EXPECT_GT(afterFirst, 0u);
    EXPECT_EQ(Read(*source, kUnit + 1, 1, result)[0], s.expected[kUnit + 1]);
    EXPECT_EQ(s.device->Calls().size(), afterFirst);
}

TEST(CompressedSource, AUnitWithUnreadableClustersSaysSoOnEveryRead) {
    Stream s;
    s.device->FailSector(40 * kCluster / 512 + 1, 23);
    auto source = s.Source();
    recover::ReadResult first, second;
    Read(*source, kUnit, 10, first);
    Read(*source, kUnit + 100, 10, second);  // served from the kept unit
    EXPECT_EQ(first.status, 23u);
    EXPECT_EQ(first.zeroFilledSectors, 1u);
    EXPECT_EQ(second, first);
    // A read across units adds up what each unit reported.
    recover::ReadResult across;
    Read(*source, kUnit - 10, 20, across);
    EXPECT_EQ(across, first);
}

TEST(CompressedSource, BytesPastTheInitialisedSizeAreZeros) {
    Stream s;
    auto source = s.Source(kUnit + 50);
    recover::ReadResult result;
    const Bytes bytes = Read(*source, kUnit, 100, result);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 50), Bytes(s.expected.begin() + kUnit, s.expected.begin() + kUnit + 50));
    EXPECT_EQ(Bytes(bytes.begin() + 50, bytes.end()), Bytes(50, 0));
}

// Clusters no run names (runs dropped for lying off the volume, a run list cut short) are not on
// the volume: a unit they touch cannot be decoded and reads as zeros made up, counted as
// zero-filled sectors. Sparse units are not touched by that.
TEST(CompressedSource, UnitsWithClustersNoRunNamesAreMadeUp) {
    Stream s;
    s.runs = {{0, 16, 10, false}, {32, 16, 0, true}};  // unit 1's runs gone, and the last unit's
    auto source = s.Source();
    EXPECT_EQ(source->MadeUpBytes(), kUnit + 100);
    recover::ReadResult result;
    Bytes expected(s.expected.begin(), s.expected.begin() + kUnit);
    expected.resize(s.dataSize, 0);
    s.device->ClearCalls();
    EXPECT_EQ(Read(*source, 0, s.dataSize, result), expected);
    EXPECT_EQ(result, (recover::ReadResult{static_cast<std::uint32_t>(kUnit / 512 + 1), 0}));
    EXPECT_EQ(s.device->Calls().size(), 1u) << "only the stored unit is read";
    Read(*source, 2 * kUnit, 1000, result);  // the sparse unit
    EXPECT_EQ(result, (recover::ReadResult{0, 0}));
    EXPECT_EQ(Stream().Source()->MadeUpBytes(), 0u);
}

TEST(CompressedSource, RefusesUnitsAboveOneMebibyte) {
    Stream s;
    EXPECT_FALSE(MakeCompressedSource(s.device, s.runs, 65536, 32, 1, 1));
    EXPECT_TRUE(MakeCompressedSource(s.device, s.runs, 65536, 16, 1, 1));
    EXPECT_FALSE(MakeCompressedSource(nullptr, s.runs, 4096, 16, 1, 1));
    EXPECT_FALSE(MakeCompressedSource(s.device, s.runs, 0, 16, 1, 1));
}

}  // namespace
}  // namespace velmora::engine::fs::ntfs
