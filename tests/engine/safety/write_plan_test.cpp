/*
 * Checks the two steps a write to a disk passes through as plain data: the validation of its items
 * and the digest over the prepared write. Validation is tried at both sides of each limit, with
 * tables that pair a plan, a sector size and an expected result. The digest is taken once for a
 * base write and again after each single change, which must give another value. Nothing here
 * touches a device.
 */
#include "engine/safety/write_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::engine::safety {
namespace write_plan_test {

WriteItem Item(std::uint64_t offset, std::size_t length) { return WriteItem{offset, std::vector<std::uint8_t>(length, 1)}; }

WritePlan Plan(std::vector<WriteItem> items, std::string purpose = "engine.part.write.mbr") {
    return WritePlan{std::move(purpose), std::move(items)};
}

TEST(ValidateWriteItems, RefusesWhatCannotBeWrittenSafely) {
    const Result ok = Result::Ok();
    const Result invalid{ErrorCode::internal, 87};
    const Result tooLarge{ErrorCode::too_large, 0};
    const std::uint64_t disk = 1 << 20;
    struct Case {
        const char* what;
        const WritePlan* plan;
        std::uint32_t sector;
        Result expected;
    };
    std::vector<WriteItem> items(4096);
    // Lays 4,096 items of 16 KiB end to end, which is 64 MiB: both the item limit and the byte
    // limit are met exactly.
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = Item(i * 16384, 16384);
    const WritePlan full = Plan(std::move(items));
    WritePlan oneSectorMore = full;
    // Item 7 now also runs 512 bytes into item 8. The expected result is still too_large, so the
    // size limit has to be judged before overlaps.
    oneSectorMore.items[7].bytes.resize(16384 + 512);
    WritePlan oneItemMore = full;
    // Starts right at 64 MiB, where the last item ends, so it overlaps nothing.
    oneItemMore.items.push_back(Item(4096ull * 16384, 512));
    // The cases below refer to these plans by index, counted along each row: 0 and 1 are in the
    // first, 2 and 3 in the second. Add new ones at the end.
    const WritePlan small[] = {
        Plan({Item(0, 512)}),        Plan({}),
        Plan({Item(256, 512)}),      Plan({Item(0, 513)}),
        Plan({Item(0, 0)}),          Plan({Item(disk - 512, 512)}),
        Plan({Item(disk - 512, 1024)}), Plan({Item(disk + 512, 512)}),
        Plan({Item(512, 1024), Item(0, 1024)}), Plan({Item(512, 512), Item(0, 512)}),
        Plan({Item(0, 512)}, std::string(256, 'p')), Plan({Item(0, 512)}, std::string(257, 'p')),
    };
    const Case cases[] = {
        {"one sector at 0", &small[0], 512, ok},
        {"no items", &small[1], 512, invalid},
        {"sector size 0", &small[0], 0, invalid},
        {"misaligned offset", &small[2], 512, invalid},
        {"length not whole sectors", &small[3], 512, invalid},
        {"empty item", &small[4], 512, invalid},
        {"ends at the device end", &small[5], 512, ok},
        {"ends one sector beyond", &small[6], 512, invalid},
        {"starts beyond the end", &small[7], 512, invalid},
        {"overlap in reverse order", &small[8], 512, invalid},
        {"adjacent ranges", &small[9], 512, ok},
        {"purpose of 256 bytes", &small[10], 512, ok},
        {"purpose of 257 bytes", &small[11], 512, invalid},
        {"4,096 items of 16 KiB", &full, 512, ok},
        {"one sector more than 64 MiB", &oneSectorMore, 512, tooLarge},
        {"a 4,097th item", &oneItemMore, 512, tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The large plans need a device bigger than their 64 MiB, or they would fail for running
        // past its end and not for their limits. The others get the 1 MiB that their offsets near
        // the end are worked out from.
        const std::uint64_t size = c.plan->items.size() >= 4096 ? (80ull << 20) : disk;
        EXPECT_EQ(ValidateWriteItems(*c.plan, c.sector, size), c.expected);
    }
}

TEST(DigestPreparedWrite, EveryFieldAndTheItemOrderCount) {
    PreparedWrite base;
    base.planId = 42;
    base.purpose = "engine.part.write.gpt";
    base.items = {Item(0, 512), Item(1024, 512)};
    // One old content for each item, of the same length; the two differ so that each is told
    // apart.
    base.oldContents = {std::vector<std::uint8_t>(512, 7), std::vector<std::uint8_t>(512, 8)};
    base.volumes = {L"\\\\?\\Volume{1}\\"};
    base.backupPath = L"C:\\ProgramData\\Velmora\\backups\\x.vxbak";
    Sha256Bytes reference{};
    ASSERT_TRUE(DigestPreparedWrite(base, reference));

    const std::vector<std::pair<const char*, std::function<void(PreparedWrite&)>>> changes = {
        {"plan id", [](PreparedWrite& w) { w.planId = 43; }},
        {"purpose", [](PreparedWrite& w) { w.purpose += "x"; }},
        {"one new byte", [](PreparedWrite& w) { w.items[1].bytes[511] ^= 1; }},
        {"item offset", [](PreparedWrite& w) { w.items[0].offset = 512; }},
        {"item order", [](PreparedWrite& w) { std::swap(w.items[0], w.items[1]); }},
        {"old content", [](PreparedWrite& w) { w.oldContents[0][0] ^= 1; }},
        {"extra old content", [](PreparedWrite& w) { w.oldContents.push_back({}); }},
        {"volume", [](PreparedWrite& w) { w.volumes[0].back() = L'/'; }},
        {"no volume", [](PreparedWrite& w) { w.volumes.clear(); }},
        {"system disk", [](PreparedWrite& w) { w.systemDisk = true; }},
        {"backup path", [](PreparedWrite& w) { w.backupPath += L"x"; }},
        {"base purpose", [](PreparedWrite& w) { w.basePurpose = "engine.part.write.mbr"; }},
        {"base created", [](PreparedWrite& w) { w.baseCreated = 1; }},
        {"undo states", [](PreparedWrite& w) { w.undoStates = {0, 0}; }},
        // A byte moved from one field into the next must not give the same digest.
        {"bytes moved between purpose and base purpose",
         [](PreparedWrite& w) {
             // "t" leaves the end of the purpose and becomes the base purpose, so the two joined
             // together read the same as before. Only a digest that also marks where a field ends
             // can differ.
             w.basePurpose = "t";
             w.purpose.pop_back();
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Each change starts from a fresh copy, so that a differing digest is due to that change
        // alone.
        PreparedWrite changed = base;
        change(changed);
        Sha256Bytes digest{};
        ASSERT_TRUE(DigestPreparedWrite(changed, digest));
        EXPECT_NE(digest, reference);
    }
    // The unchanged write must digest to the same value again; otherwise the differences above
    // would prove nothing.
    Sha256Bytes again{};
    ASSERT_TRUE(DigestPreparedWrite(base, again));
    EXPECT_EQ(again, reference);
}

}  // namespace
}  // namespace velmora::engine::safety
