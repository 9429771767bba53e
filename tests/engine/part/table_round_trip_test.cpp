// Found partitions become a table that the write gate writes to a copy of a wiped disk image and
// undoes again: the table reads back with every find at its start, planning it again changes
// nothing, and the undo gives back the image bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/table_from_found.h"
#include "engine/part/table_layout.h"
#include "engine/part/table_reader.h"
#include "engine/part/table_writer.h"
#include "engine/safety/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/partition_references.h"

namespace velmora::engine::part {
namespace table_round_trip_test {

using test::gate::GateEnvironment;

// Hashes the whole device rather than the table areas, so a stray write anywhere on the image
// would change the result.
std::string DeviceDigest(io::BlockDevice& device) {
    safety::Sha256Hasher hasher;
    std::vector<std::uint8_t> chunk(4 << 20);
    for (std::uint64_t at = 0; at < device.Size(); at += chunk.size()) {
        // The last chunk is cut to what remains, so no read goes past the end.
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), device.Size() - at);
        (void)device.Read(at, chunk.data(), n);
        hasher.Update(chunk.data(), n);
    }
    safety::Sha256Bytes digest{};
    EXPECT_TRUE(hasher.Finish(digest));
    return test::gate::Sha256Hex(std::vector<std::uint8_t>(digest.begin(), digest.end()));
}

struct RoundTrip {
    const char* copy;
    TableScheme scheme;
};

TEST(TableRoundTrip, FoundPartitionsWrittenThroughTheGateAndUndoneOnAnImage) {
    for (const RoundTrip& c : {RoundTrip{"rt.s0ebr", TableScheme::Mbr}, RoundTrip{"hybrid.gptzero", TableScheme::Gpt}}) {
        SCOPED_TRACE(c.copy);
        const std::wstring fixture = L"part/" + platform::Utf8ToWide(c.copy) + L".img";
        if (!test::FixtureExists(fixture)) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
        GateEnvironment env;
        const std::wstring image = env.Scratch().Wide(L"disk.img");
        // The work is done on a scratch copy, since the commit below really writes to the file.
        test::gate::WriteFileBytes(image, test::ReadFixture(fixture));
        auto device = test::gate::OpenImage(image);
        ASSERT_NE(device, nullptr);
        // Must be taken before the first write; the undo is measured against it at the end.
        const std::string before = DeviceDigest(*device);

        SearchOptions options;
        options.deep = 1;
        const std::vector<FoundPartition> found = SearchPartitions(*device, options, nullptr, {}, {});
        ASSERT_FALSE(found.empty());
        // Finds that cannot be written stay in the list as NotWritten, which is why the comparison
        // below skips them.
        const std::vector<PartitionEntry> entries = TableFromFound(c.scheme, found, device->Size(), device->SectorSize());
        std::string key;
        const auto plan = PrepareTableWrite(*device, c.scheme, entries, key);
        ASSERT_TRUE(plan) << key;
        const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*device, *plan);
        ASSERT_EQ(forward.prepare, Result::Ok());
        ASSERT_EQ(forward.commit, Result::Ok());

        // Opened again so that the table is read from the image as it stands after the commit.
        device = test::gate::OpenImage(image);
        const PartitionTable table = ReadPartitionTable(*device);
        EXPECT_EQ(table.scheme, c.scheme);
        EXPECT_TRUE(table.issues.empty());
        for (const PartitionEntry& wanted : entries) {
            if (wanted.status == PartStatus::NotWritten) continue;
            // Status is compared along with start, so a partition that came back in another role,
            // such as primary instead of logical, does not count as found.
            const auto e = std::find_if(table.entries.begin(), table.entries.end(), [&wanted](const PartitionEntry& x) {
                return x.start == wanted.start && x.status == wanted.status;
            });
            ASSERT_NE(e, table.entries.end()) << wanted.start;
            EXPECT_EQ(e->length, wanted.length);
            EXPECT_EQ(e->fsKind, wanted.fsKind);
        }
        // Plans from the entries just read, not from those first proposed, so reading and writing
        // must agree on every byte of the table for the plan to come out empty.
        const auto again = PrepareTableWrite(*device, c.scheme, table.entries, key);
        ASSERT_TRUE(again) << key;
        EXPECT_TRUE(again->items.empty());

        // The backup that the forward write left behind is the only source of the old bytes here.
        const test::gate::Committed undo = test::gate::UndoBackup(*device, forward.write->backupPath);
        ASSERT_EQ(undo.prepare, Result::Ok());
        ASSERT_EQ(undo.commit, Result::Ok());
        // Reopened once more, so the digest covers what the undo left in the file.
        EXPECT_EQ(DeviceDigest(*test::gate::OpenImage(image)), before);
    }
}

}  // namespace
}  // namespace velmora::engine::part
