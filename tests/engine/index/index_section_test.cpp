/*
 * Tests the saved form of the index: a header, the entries one after another and a closing mark.
 * Two helpers connect WriteSection and ReadSection to a byte vector, and a third builds sections
 * by hand, so that reading can be tried on older records and on damaged ones. The later tests stop
 * a save inside its sink while another thread adds to the index or clears it. That shows what a
 * save may hold while its bytes are written, and which state of the table ends up in the section.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/index/file_index.h"

namespace velmora::engine::index {
namespace index_section_test {

using Bytes = std::vector<std::uint8_t>;

// Joins the pieces the index hands over, however many there are; each must be copied during the
// call.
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
        // Compares with what is left instead of adding to the position, so a huge length from a
        // damaged section cannot overflow past the check.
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
    // The two built-in entries count here but have no record, so an empty list still gives 2 and
    // the first record is entry 2.
    const std::uint64_t count = entries.size() + 2;
    engine::StoreU32Le(out.data() + 4, version);
    engine::StoreU64Le(out.data() + 8, count);
    for (const RawEntry& e : entries) {
        // A version 3 record is one byte longer, for the category hint. The other bytes set are
        // the parent at 0, the flags at 4, the size at 8 and the name's length in units at 46; the
        // name follows the record, low byte first.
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
    // The count is repeated at the end, where the reader compares it with the one in the header. A
    // caller passes endCount to make the two disagree; -1 keeps them equal.
    engine::StoreU64Le(tail.data() + 4, endCount < 0 ? count : static_cast<std::uint64_t>(endCount));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(IndexSection, EmptyIndexIsTwentyEightBytes) {
    FileIndex index;
    // 16 bytes of header and 12 of closing mark, with the count of 2 in both and no record between
    // them.
    const Bytes expected = {'V', 'X', 'I', 'X', 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                            'X', 'I', 'X', 'V', 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Section(index), expected);
    // A missing callback is refused rather than called.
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
    // Entries 2 to 6. They cover an accented name with a surrogate pair, a carved entry, a folder
    // beside the root and, inside it, a file with an empty name.
    index.AddEntries({Make(kRootEntry, L"docs", true), file, carved, Make(kTopEntry, L"Volume", true), Make(5, L"", false)});
    const Bytes bytes = Section(index);

    FileIndex loaded;
    ASSERT_TRUE(Load(loaded, bytes));
    // Loading replaces the table, so it starts a new generation just as clearing does.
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
    // Writing the loaded index again must give the same bytes, which also catches a stored field
    // that the comparison above does not name.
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
    // Takes off the 12 bytes of the closing mark and one more, so the data ends in the middle of
    // the name's last unit.
    truncated.resize(truncated.size() - 13);
    Bytes oneEntry = RawSection({});
    // A count of 1 cannot be right, as the two built-in entries alone make 2.
    engine::StoreU64Le(oneEntry.data() + 8, 1);
    // The first entry listed in a case has number 2 and the next 3. So parent 2 in a single entry
    // means itself, and parents 3 and 2 in two entries point at each other.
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
        // One index takes all the cases in turn. Its count and generation must stay put, which
        // means a section has to be checked in full before it replaces anything.
        EXPECT_FALSE(Load(index, c.bytes)) << c.what;
        EXPECT_EQ(index.EntryCount(), 3u) << c.what;
        EXPECT_EQ(index.Generation(), 1u) << c.what;
    }
    EXPECT_EQ(index.Entry(2).name, L"kept");
}

// A sink that holds the save at its first piece until the test lets it go, as a slow disk does.
class HeldSink {
public:
    bool Write(const void* data, std::uint64_t length) {
        std::unique_lock lock(mutex_);
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + length);
        ++pieces_;
        // Set under the mutex before waiting. The wait gives the mutex up, so the test thread can
        // see the flag, count the pieces and release the sink. After that, later pieces pass
        // without stopping.
        inside_ = true;
        changed_.notify_all();
        // The limit only ends a test whose save never gets released.
        changed_.wait_for(lock, std::chrono::minutes(10), [this] { return released_; });
        return true;
    }
    bool WaitInside() {
        std::unique_lock lock(mutex_);
        // The flag stays set once the first piece has come in, so a call that arrives late returns
        // at once.
        return changed_.wait_for(lock, std::chrono::minutes(10), [this] { return inside_; });  // a hang guard only
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    Bytes Written() {
        // Returns a copy made under the lock, so the caller's bytes do not change if the save goes
        // on.
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    int Pieces() {
        std::lock_guard lock(mutex_);
        return pieces_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes bytes_;
    int pieces_ = 0;
    bool inside_ = false;
    bool released_ = false;
};

// Waits for `done`, which another thread sets (ten minutes at most: a hang guard only).
bool Eventually(std::mutex& mutex, std::condition_variable& changed, const bool& done) {
    // The flag must be set under this same mutex, otherwise the change could fall between the
    // check and the wait and go unnoticed.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(10), [&] { return done; });
}

// A session save writes the section while the scan keeps adding and the list keeps reading: the
// index's lock is not held while the file takes the bytes. With a lock that lets a waiting writer
// go first (Windows' and mingw's), a held lock there would stall every read of the UI behind the
// scan's next add until the whole file was written.
TEST(IndexSection, ASaveHoldsNoLockWhileItsBytesAreWritten) {
    FileIndex index;
    std::vector<NewEntry> batch;
    for (int i = 0; i < 30000; ++i) batch.push_back(Make(kRootEntry, L"picture number " + std::to_wstring(i) + L".jpg", false));
    index.AddEntries(batch);
    const std::uint64_t countBefore = index.EntryCount();
    // Written before any other thread exists, as the reference for the save that is interrupted.
    const Bytes expected = Section(index);
    // With a section of one piece the save would have nothing left to read after the sink lets go,
    // and the test would prove little.
    ASSERT_GT(expected.size(), 2u << 20) << "the section spans several pieces";

    HeldSink sink;
    bool saved = false;
    std::thread saver([&] { saved = index.WriteSection([&](const void* d, std::uint64_t n) { return sink.Write(d, n); }); });
    ASSERT_TRUE(sink.WaitInside());

    std::mutex mutex;
    std::condition_variable changed;
    bool added = false;
    // The add runs in its own thread so that, if it blocked on the save, the test thread could
    // still release the sink.
    std::thread adder([&] {
        index.AddEntries({Make(kRootEntry, L"found meanwhile.jpg", false)});
        std::lock_guard lock(mutex);
        added = true;
        changed.notify_all();
    });
    const bool addedWhileHeld = Eventually(mutex, changed, added);
    EXPECT_TRUE(addedWhileHeld) << "the scan's add waits for the save's sink";
    // Reading is tried only if the add went through, since a blocked index would block this thread
    // too. One piece so far proves that the add finished during the save and not after it.
    if (addedWhileHeld) {
        EXPECT_EQ(index.Entry(static_cast<std::uint32_t>(countBefore)).name, L"found meanwhile.jpg");
        EXPECT_EQ(sink.Pieces(), 1) << "the save is still held at its first piece";
    }
    // Released whatever the outcome above, because neither join could return while the sink holds
    // the save.
    sink.Release();
    adder.join();
    saver.join();
    EXPECT_TRUE(saved);
    // The section is the table as it stood when the save began.
    EXPECT_EQ(sink.Written(), expected);
    FileIndex loaded;
    ASSERT_TRUE(Load(loaded, sink.Written()));
    // The entry found meanwhile is in the index but not in the section, whose count was fixed when
    // the save began.
    EXPECT_EQ(loaded.EntryCount(), countBefore);
}

// A table replaced while its save is under way (the scan restarted and cleared it) ends the save
// as failed instead of writing a mix of the two tables.
TEST(IndexSection, ASaveOfATableReplacedMeanwhileFails) {
    FileIndex index;
    std::vector<NewEntry> batch;
    for (int i = 0; i < 30000; ++i) batch.push_back(Make(kRootEntry, L"picture number " + std::to_wstring(i) + L".jpg", false));
    index.AddEntries(batch);
    HeldSink sink;
    // Starts as true, so the false expected at the end can only come from WriteSection's own
    // result.
    bool saved = true;
    std::thread saver([&] { saved = index.WriteSection([&](const void* d, std::uint64_t n) { return sink.Write(d, n); }); });
    ASSERT_TRUE(sink.WaitInside());
    std::mutex mutex;
    std::condition_variable changed;
    bool cleared = false;
    std::thread clearer([&] {
        index.Clear();
        std::lock_guard lock(mutex);
        cleared = true;
        changed.notify_all();
    });
    // A failure here does not leave the test, so the release and both joins still run.
    EXPECT_TRUE(Eventually(mutex, changed, cleared)) << "the clear waits for the save's sink";
    sink.Release();
    clearer.join();
    saver.join();
    EXPECT_FALSE(saved);
    EXPECT_EQ(index.EntryCount(), 2u);
}

TEST(IndexSection, VersionTwoRecordsHaveNoCategoryHint) {
    FileIndex index;
    // Flags 1 mark a folder, 0 a live file and 6 a carved file. The carved one has format 0, as
    // its record leaves those bytes zero, and so it appears in group 0.
    ASSERT_TRUE(Load(index, RawSection({{1, 1, u"dir"}, {2, 0, u"f"}, {1, 6, u"carved"}}, 2)));
    EXPECT_EQ(index.PathOf(3), L"Lost files\\dir\\f");
    EXPECT_EQ(index.Entry(3).categoryHint, 0);
    EXPECT_EQ(index.Entry(3).size, 77u);
    EXPECT_EQ(index.GroupSize(GroupBy::Format, 0), 1u);
    // Loaded into the same index, this replaces the version 2 entries. The longer record ends with
    // the hint 9 that RawSection puts there.
    ASSERT_TRUE(Load(index, RawSection({{1, 0, u"f"}}, 3)));
    EXPECT_EQ(index.Entry(2).categoryHint, 9);
}

}  // namespace
}  // namespace velmora::engine::index
