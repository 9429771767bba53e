#include "engine/safety/write_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::engine::safety {
namespace {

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
        WritePlan plan;
        std::uint32_t sector;
        Result expected;
    };
    std::vector<WriteItem> fullPlan(4096, WriteItem{});
    for (std::size_t i = 0; i < fullPlan.size(); ++i) fullPlan[i] = Item(i * 16384, 16384);
    std::vector<WriteItem> oneSectorMore = fullPlan;
    oneSectorMore[7].bytes.resize(16384 + 512);
    oneSectorMore[8].offset += 512;
    std::vector<WriteItem> oneItemMore = fullPlan;
    oneItemMore.push_back(Item(4096ull * 16384, 512));
    const Case cases[] = {
        {"one sector at 0", Plan({Item(0, 512)}), 512, ok},
        {"no items", Plan({}), 512, invalid},
        {"sector size 0", Plan({Item(0, 512)}), 0, invalid},
        {"misaligned offset", Plan({Item(256, 512)}), 512, invalid},
        {"length not whole sectors", Plan({Item(0, 513)}), 512, invalid},
        {"empty item", Plan({Item(0, 0)}), 512, invalid},
        {"ends at the device end", Plan({Item(disk - 512, 512)}), 512, ok},
        {"ends one sector beyond", Plan({Item(disk - 512, 1024)}), 512, invalid},
        {"starts beyond the end", Plan({Item(disk + 512, 512)}), 512, invalid},
        {"overlap in reverse order", Plan({Item(512, 1024), Item(0, 1024)}), 512, invalid},
        {"adjacent ranges", Plan({Item(512, 512), Item(0, 512)}), 512, ok},
        {"purpose of 256 bytes", Plan({Item(0, 512)}, std::string(256, 'p')), 512, ok},
        {"purpose of 257 bytes", Plan({Item(0, 512)}, std::string(257, 'p')), 512, invalid},
        {"4,096 items of 16 KiB", Plan(fullPlan), 512, ok},
        {"one sector more than 64 MiB", Plan(oneSectorMore), 512, tooLarge},
        {"a 4,097th item", Plan(oneItemMore), 512, tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t size = c.plan.items.size() >= 4096 ? (80ull << 20) : disk;
        EXPECT_EQ(ValidateWriteItems(c.plan, c.sector, size), c.expected);
    }
}

TEST(DigestPreparedWrite, EveryFieldAndTheItemOrderCount) {
    PreparedWrite base;
    base.planId = 42;
    base.purpose = "engine.part.write.gpt";
    base.items = {Item(0, 512), Item(1024, 512)};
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
             w.basePurpose = "t";
             w.purpose.pop_back();
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        PreparedWrite changed = base;
        change(changed);
        Sha256Bytes digest{};
        ASSERT_TRUE(DigestPreparedWrite(changed, digest));
        EXPECT_NE(digest, reference);
    }
    Sha256Bytes again{};
    ASSERT_TRUE(DigestPreparedWrite(base, again));
    EXPECT_EQ(again, reference);
}

}  // namespace
}  // namespace velmora::engine::safety
