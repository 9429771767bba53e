// Restoring a session's carved entries while the files page lists a format group: the listing
// sorts the group in place, the restore must still register every entry. Built with
// VELMORA_TSAN, ThreadSanitizer watches the pair.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/carve/carve_driver.h"
#include "engine/index/file_index.h"
#include "support/fault_device.h"

namespace velmora::engine::carve {
namespace {

constexpr std::uint32_t kEntries = 20000;
constexpr int kRounds = 10;
constexpr std::uint16_t kFormat = 3;

TEST(RestoreWhileListing, EveryCarvedEntryIsRegistered) {
    test::FaultDeviceGeometry geometry;
    geometry.size = std::uint64_t{kEntries} * 4096 + (1 << 20);
    const auto device = std::make_shared<test::FaultDevice>(geometry);
    // Keys arrive in falling order, so the group is left unsorted until someone lists it.
    std::vector<index::NewEntry> carved(kEntries);
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        carved[i].name = L"f" + std::to_wstring(i) + L".bin";
        carved[i].state = index::EntryState::kCarved;
        carved[i].formatId = kFormat;
        carved[i].key = std::uint64_t{kEntries - i} * 4096;
        carved[i].size = 1000;
    }
    int incomplete = 0;
    for (int round = 0; round < kRounds; ++round) {
        index::FileIndex index;
        const auto context = MakeCarveContext(device, index);
        ASSERT_NE(context->openerId, index::kNoOpener);
        for (auto& entry : carved) entry.openerId = context->openerId;
        index.AddEntries(carved);
        std::thread listing([&] { (void)index.GroupEntryAt(index::GroupBy::Format, kFormat, 0); });
        RestoreCarvedLayouts(*context, {}, {});
        listing.join();
        std::uint32_t registered = 0;
        for (std::uint32_t i = 1; i <= kEntries; ++i) registered += context->opener->Claims(std::uint64_t{i} * 4096) ? 1 : 0;
        if (registered != kEntries) ++incomplete;
    }
    EXPECT_EQ(incomplete, 0) << "rounds that left carved entries unregistered";
}

}  // namespace
}  // namespace velmora::engine::carve
