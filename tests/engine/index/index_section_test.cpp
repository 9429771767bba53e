#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/index/file_index.h"

namespace velmora::engine::index {
namespace index_section_test {

using Bytes = std::vector<std::uint8_t>;

Bytes Section(const FileIndex& index) {
    Bytes out;
    EXPECT_TRUE(index.WriteSection([&](const void* data, std::uint64_t length) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + length);
        return true;
    }));
    return out;
}

bool Load(FileIndex& index, const Bytes& bytes) {
    std::size_t at = 0;
    return index.ReadSection([&](void* buffer, std::uint64_t length) {
        if (length > bytes.size() - at) return false;
        std::memcpy(buffer, bytes.data() + at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        return true;
    });
}

NewEntry Make(std::uint32_t parent, std::wstring name, bool folder, std::uint8_t state = EntryState::kLive) {
    NewEntry e;
    e.parent = parent;
    e.name = std::move(name);
    e.folder = folder ? 1 : 0;
    e.state = state;
    return e;
}

// Section bytes built by hand: entries as (parent, flags, name) with version 2 or 3 records.
struct RawEntry {
    std::uint32_t parent;
    std::uint8_t flags;
    std::u16string name;
};
Bytes RawSection(const std::vector<RawEntry>& entries, std::uint32_t version = 3, std::int64_t endCount = -1) {
    Bytes out = {'V', 'X', 'I', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t count = entries.size() + 2;
    engine::StoreU32Le(out.data() + 4, version);
    engine::StoreU64Le(out.data() + 8, count);
    for (const RawEntry& e : entries) {
        Bytes record(version == 3 ? 49 : 48, 0);
        engine::StoreU32Le(record.data(), e.parent);
        record[4] = e.flags;
        engine::StoreU64Le(record.data() + 8, 77);
        engine::StoreU16Le(record.data() + 46, static_cast<std::uint16_t>(e.name.size()));
        if (version == 3) record[48] = 9;
        out.insert(out.end(), record.begin(), record.end());
        for (char16_t c : e.name) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
    }
    Bytes tail = {'X', 'I', 'X', 'V', 0, 0, 0, 0, 0, 0, 0, 0};
    engine::StoreU64Le(tail.data() + 4, endCount < 0 ? count : static_cast<std::uint64_t>(endCount));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(IndexSection, EmptyIndexIsTwentyEightBytes) {
    FileIndex index;
    const Bytes expected = {'V', 'X', 'I', 'X', 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                            'X', 'I', 'X', 'V', 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Section(index), expected);
    EXPECT_FALSE(index.WriteSection({}));
    EXPECT_FALSE(index.ReadSection({}));
}

TEST(IndexSection, RoundTripKeepsEntriesTreeGroupsAndTotals) {
    FileIndex index;
    index.SetRootName(L"Scan");
    NewEntry carved = Make(kRootEntry, L"carved.jpg", false, EntryState::kCarved);
    carved.formatId = 12;
    carved.key = 4096;
    carved.size = 300;
    carved.categoryHint = 1;
    carved.kind = 2;
    carved.hintFlags = EntryHint::kApproximateEnd;
    NewEntry file = Make(2, L"r\u00E9sum\u00E9 \xD83D\xDE00.txt", false, EntryState::kDeleted);
    file.size = 123456789012;
    file.modified = 0x01D9000011112222;
    file.created = 0x01D8000033334444;
    file.attributes = 0x21;
    file.openerId = 1;
    file.key = 0xABCDEF;
    file.kind = 3;
    index.AddEntries({Make(kRootEntry, L"docs", true), file, carved, Make(kTopEntry, L"Volume", true), Make(5, L"", false)});
    const Bytes bytes = Section(index);

    FileIndex loaded;
    ASSERT_TRUE(Load(loaded, bytes));
    EXPECT_EQ(loaded.Generation(), 2u);
    EXPECT_EQ(loaded.EntryCount(), index.EntryCount());
    EXPECT_EQ(loaded.Entry(kRootEntry).name, L"Lost files");  // the root name is not part of the section
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const EntryInfo a = index.Entry(i);
        const EntryInfo b = loaded.Entry(i);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.parent, b.parent);
        EXPECT_EQ(std::tie(a.folder, a.state, a.kind, a.size, a.modified, a.created, a.formatId, a.openerId, a.key,
                           a.attributes, a.hintFlags, a.categoryHint),
                  std::tie(b.folder, b.state, b.kind, b.size, b.modified, b.created, b.formatId, b.openerId, b.key,
                           b.attributes, b.hintFlags, b.categoryHint));
    }
    EXPECT_EQ(loaded.Totals(), index.Totals());
    EXPECT_EQ(loaded.Groups(GroupBy::FormatAndHint), index.Groups(GroupBy::FormatAndHint));
    EXPECT_EQ(loaded.ChildCount(kTopEntry), 2u);
    EXPECT_EQ(loaded.PathOf(3), L"Lost files\\docs\\r\u00E9sum\u00E9 \xD83D\xDE00.txt");
    EXPECT_EQ(Section(loaded), bytes);
}

TEST(IndexSection, DamagedSectionsAreRefusedAndLeaveTheIndexAlone) {
    constexpr std::uint8_t kFolder = 1;
    constexpr std::uint8_t kFile = 0;
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes badMagic = RawSection({});
    badMagic[0] = 'W';
    Bytes truncated = RawSection({{1, kFile, u"abc"}});
    truncated.resize(truncated.size() - 13);
    Bytes oneEntry = RawSection({});
    engine::StoreU64Le(oneEntry.data() + 8, 1);
    const Case cases[] = {
        {"end count differs", RawSection({{1, kFile, u"a"}}, 3, 4)},
        {"own index as parent", RawSection({{2, kFolder, u"a"}})},
        {"parent is a file", RawSection({{1, kFile, u"a"}, {2, kFile, u"b"}})},
        {"parent not below the count", RawSection({{4, kFile, u"a"}})},
        {"parents in a loop", RawSection({{3, kFolder, u"a"}, {2, kFolder, u"b"}})},
        {"flag bits 5 to 7", RawSection({{1, 0x20, u"a"}})},
        {"version 4", RawSection({}, 4)},
        {"bad magic", badMagic},
        {"truncated", truncated},
        {"count below 2", oneEntry},
    };
    FileIndex index;
    index.AddEntries({Make(kRootEntry, L"kept", false)});
    for (const Case& c : cases) {
        EXPECT_FALSE(Load(index, c.bytes)) << c.what;
        EXPECT_EQ(index.EntryCount(), 3u) << c.what;
        EXPECT_EQ(index.Generation(), 1u) << c.what;
    }
    EXPECT_EQ(index.Entry(2).name, L"kept");
}

TEST(IndexSection, VersionTwoRecordsHaveNoCategoryHint) {
    FileIndex index;
    ASSERT_TRUE(Load(index, RawSection({{1, 1, u"dir"}, {2, 0, u"f"}, {1, 6, u"carved"}}, 2)));
    EXPECT_EQ(index.PathOf(3), L"Lost files\\dir\\f");
    EXPECT_EQ(index.Entry(3).categoryHint, 0);
    EXPECT_EQ(index.Entry(3).size, 77u);
    EXPECT_EQ(index.GroupSize(GroupBy::Format, 0), 1u);
    ASSERT_TRUE(Load(index, RawSection({{1, 0, u"f"}}, 3)));
    EXPECT_EQ(index.Entry(2).categoryHint, 9);
}

}  // namespace
}  // namespace velmora::engine::index
