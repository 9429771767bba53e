/*
 * Exercises the session store against real files in a scratch folder: saving an index with its
 * header, peeking at the header alone, loading both back, and pruning old sessions. Most tests
 * build an index with Fill and a header with HeaderOf, save them, then rename, damage or replace
 * the file on disk before asking the store again. The answers differ in what they do to the
 * caller's index: a corrupt file leaves a fresh index empty, while a session of another source is
 * not found and leaves a filled index as it was.
 */
#include "engine/session/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/path.h"
#include "platform/folders.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::engine::session {
namespace session_store_test {

namespace fsys = std::filesystem;
using index::FileIndex;
using index::NewEntry;

std::vector<std::uint8_t> ReadAll(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncating matters when a shorter damaged copy replaces a good file, since no old tail may
// remain. The stream closes on return, so the store then reads the complete bytes.
void WriteAll(const fsys::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fsys::path PathOf(const std::wstring& wide) { return fsys::path(platform::WideToUtf8(wide)); }

// Needs a fresh index: that one already has 2 entries, so the folder becomes entry 2, the number
// the files name as their parent. The folder goes in by a call of its own to exist before them.
// The result has files + 4 entries: the 2 built-in ones, the folder, the files and one carved
// entry.
void Fill(FileIndex& index, int files) {
    NewEntry folder;
    folder.name = L"photos";
    folder.folder = 1;
    index.AddEntries({folder});
    std::vector<NewEntry> batch;
    for (int i = 0; i < files; ++i) {
        NewEntry e;
        e.parent = 2;
        e.name = L"img_" + std::to_wstring(i) + L".jpg";
        e.size = 1000 + i;
        // Files 0, 3, 6 and so on are deleted ones, so the saved totals cover more than one state.
        e.state = i % 3 == 0 ? index::EntryState::kDeleted : index::EntryState::kLive;
        e.kind = 1;
        e.openerId = 0;
        e.key = 100 + i;
        batch.push_back(e);
    }
    NewEntry carved;
    carved.name = L"carved.png";
    carved.state = index::EntryState::kCarved;
    carved.formatId = 3;
    carved.openerId = 1;
    carved.key = 1 << 20;
    batch.push_back(carved);
    index.AddEntries(batch);
}

SessionHeader HeaderOf(std::string id, bool finished = false, std::uint64_t saveTime = 0) {
    SessionHeader h;
    h.sourceId = std::move(id);
    h.mode = ScanMode::kFull;
    h.finished = finished;
    h.saveTime = saveTime;
    h.startTime = 1;
    // The position in this list is the openerId that Fill gives its entries: 0 for the files in
    // the folder, 1 for the carved one.
    h.openers = {{OpenerKind::kFileSystem, fs::kFsFat32, 1048576, 1 << 26}, {OpenerKind::kCarved, 0, 0, 0}};
    return h;
}

class SessionStoreTest : public ::testing::Test {
protected:
    // The order of these members counts: the folder is made from the scratch directory and the
    // store from the folder, and members are initialised in the order of declaration.
    test::ScratchDir scratch;
    std::wstring folder = scratch.Wide(L"sessions");
    SessionStore store{folder};
};

TEST_F(SessionStoreTest, FolderFormAndFileName) {
    // Trailing slashes are dropped, however many there are, but the root keeps its single one, as
    // it would otherwise become the empty folder, for which PathFor gives an empty path.
    EXPECT_EQ(SessionStore(folder + L"//").Folder(), folder);
    EXPECT_EQ(SessionStore(L"/").Folder(), L"/");
    EXPECT_EQ(store.PathFor("a"), core::JoinPath(folder, L"af63dc4c8601ec8c.vxs"));
    EXPECT_TRUE(SessionStore(L"").PathFor("a").empty());
}

TEST_F(SessionStoreTest, SaveLoadRoundTrip) {
    FileIndex index;
    Fill(index, 500);
    const SessionHeader header = HeaderOf("disk:one");
    ASSERT_TRUE(store.Save(header, index).ok());
    // The listing must hold the session file alone, which also shows that no temporary file stays
    // behind after a save.
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(PathOf(folder))) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{platform::WideToUtf8(SessionFileName("disk:one"))}));

    const auto peeked = store.Peek("disk:one");
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(*peeked, header);
    EXPECT_FALSE(store.Peek("disk:two").has_value());

    FileIndex loaded;
    SessionHeader out;
    ASSERT_TRUE(store.Load("disk:one", out, loaded).ok());
    EXPECT_EQ(out, header);
    EXPECT_EQ(loaded.EntryCount(), index.EntryCount());
    EXPECT_EQ(loaded.Totals(), index.Totals());
    EXPECT_EQ(loaded.Groups(index::GroupBy::Format), index.Groups(index::GroupBy::Format));
    // Samples every 37th entry, starting with the folder at 2: of the 504 entries that makes 2,
    // 39, 76 and on to 483.
    for (std::uint32_t i = 2; i < index.EntryCount(); i += 37) {
        EXPECT_EQ(loaded.PathOf(i), index.PathOf(i));
        EXPECT_EQ(loaded.Entry(i).key, index.Entry(i).key);
        EXPECT_EQ(loaded.Entry(i).openerId, index.Entry(i).openerId);
    }
    EXPECT_EQ(loaded.ChildAt(2, 0), index.ChildAt(2, 0));
    EXPECT_EQ(store.Load("disk:two", out, loaded).code, ErrorCode::not_found);
}

TEST_F(SessionStoreTest, DamagedFilesAreCorruptAndLeaveTheIndexEmpty) {
    FileIndex index;
    Fill(index, 200);
    ASSERT_TRUE(store.Save(HeaderOf("disk:one"), index).ok());
    const fsys::path path = PathOf(store.PathFor("disk:one"));
    const std::vector<std::uint8_t> good = ReadAll(path);
    struct Case {
        const char* what;
        std::size_t flipAt;  // a byte to change, or none
        std::int64_t resize;  // a new length, or -1
    };
    // Either one bit is flipped or the length is changed, never both. The positions near the end
    // count back from the file's size, so they hold whatever the entries take up. An appended byte
    // must be refused as well, though all the saved bytes are still there.
    const Case cases[] = {
        {"header bit", 20, -1},
        {"entry bit", good.size() / 2, -1},
        {"last byte", good.size() - 1, -1},
        {"trailer magic", good.size() - 20, -1},
        {"cut in the section", SIZE_MAX, static_cast<std::int64_t>(good.size() / 2)},
        {"cut in the trailer", SIZE_MAX, static_cast<std::int64_t>(good.size() - 3)},
        {"one byte appended", SIZE_MAX, static_cast<std::int64_t>(good.size() + 1)},
        {"empty", SIZE_MAX, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        if (c.flipAt != SIZE_MAX) bad[c.flipAt] ^= 0x10;
        if (c.resize >= 0) bad.resize(static_cast<std::size_t>(c.resize), 0);
        WriteAll(path, bad);
        FileIndex fresh;
        SessionHeader out;
        out.sourceId = "untouched";
        EXPECT_EQ(store.Load("disk:one", out, fresh).code, ErrorCode::corrupt) << c.what;
        // The 2 entries are those a new index starts with, so nothing read before the damage was
        // found may stay in it.
        EXPECT_EQ(fresh.EntryCount(), 2u) << c.what;
        EXPECT_EQ(out.sourceId, "untouched") << c.what;
    }
}

TEST_F(SessionStoreTest, AnotherSourcesSessionUnderTheNameIsNotFound) {
    FileIndex index;
    Fill(index, 3);
    ASSERT_TRUE(store.Save(HeaderOf("disk:other"), index).ok());
    // Now the file named for disk:one holds the header of disk:other, as it would if two ids had
    // the same hash. The name alone is therefore not enough, and the id stored inside has to match
    // too.
    fsys::rename(PathOf(store.PathFor("disk:other")), PathOf(store.PathFor("disk:one")));
    FileIndex mine;
    Fill(mine, 1);
    SessionHeader out;
    EXPECT_EQ(store.Load("disk:one", out, mine).code, ErrorCode::not_found);
    // The index filled beforehand keeps its 2 + 1 + 1 + 1 = 5 entries, so the id has to be
    // compared before the index is cleared.
    EXPECT_EQ(mine.EntryCount(), 5u);
    EXPECT_FALSE(store.Peek("disk:one").has_value());
}

TEST_F(SessionStoreTest, OversizedHeadersAndIdsWriteNothing) {
    FileIndex index;
    SessionHeader big = HeaderOf("disk:big");
    big.carveRanges.assign(1100000, ByteRange{1, 2});  // 17.6 MB of ranges
    EXPECT_EQ(store.Save(big, index).code, ErrorCode::too_large);
    // The limit is 65536 bytes, as the accepted save at the end shows. The header encoder would
    // cut a longer id, and a cut id would no longer equal the one asked for on loading, so the
    // store refuses it instead.
    SessionHeader longId = HeaderOf(std::string(65537, 'x'));
    EXPECT_EQ(store.Save(longId, index).code, ErrorCode::too_large);
    // The folder may be missing or may exist empty. This has to be checked before the next save,
    // which does write a file.
    EXPECT_FALSE(fsys::exists(PathOf(folder)) && !fsys::is_empty(PathOf(folder)));
    EXPECT_TRUE(store.Save(HeaderOf(std::string(65536, 'x')), index).ok());
}

TEST_F(SessionStoreTest, AStoppedSaveKeepsThePreviousSession) {
    FileIndex first;
    Fill(first, 10);
    ASSERT_TRUE(store.Save(HeaderOf("disk:one"), first).ok());
    FileIndex second;
    // The index must be large enough for the save to pass 100000 bytes, or the callback below
    // would never return false and the save would complete.
    Fill(second, 20000);
    const Result stopped = internal::SaveSessionVersion(store.PathFor("disk:one"), folder, HeaderOf("disk:one"), second,
                                                        [](std::uint64_t written) { return written < 100000; });
    EXPECT_EQ(stopped, Result::Error(ErrorCode::write_error, 29));
    EXPECT_FALSE(fsys::exists(PathOf(store.PathFor("disk:one") + L".tmp")));
    FileIndex loaded;
    SessionHeader out;
    ASSERT_TRUE(store.Load("disk:one", out, loaded).ok());
    // The new session is written under the .tmp name, so the stop leaves the earlier file of 14
    // entries whole and loadable.
    EXPECT_EQ(loaded.EntryCount(), first.EntryCount());
    EXPECT_EQ(SessionStore(L"").Save(HeaderOf("x"), first).code, ErrorCode::not_found);
}

TEST_F(SessionStoreTest, PruneDeletesOnlyOldFinishedSessionsNamedAfterTheirId) {
    FileIndex index;
    const std::uint64_t now = platform::CurrentFileTime();
    // A day in file time units of 100 nanoseconds: 86400 seconds times 10,000,000.
    const std::uint64_t day = 864000000000ull;
    ASSERT_TRUE(store.Save(HeaderOf("old-finished", true, now - 10 * day), index).ok());
    ASSERT_TRUE(store.Save(HeaderOf("new-finished", true, now - day), index).ok());
    ASSERT_TRUE(store.Save(HeaderOf("old-running", false, now - 10 * day), index).ok());
    ASSERT_TRUE(store.Save(HeaderOf("misnamed", true, now - 10 * day), index).ok());
    // This session is finished and old enough to go, but its name is no longer the hash of its id,
    // so pruning must leave it alone, like the three-byte file below that is no session at all.
    fsys::rename(PathOf(store.PathFor("misnamed")), PathOf(folder) / "0000000000000000.vxs");
    WriteAll(PathOf(folder) / "ffffffffffffffff.vxs", {1, 2, 3});
    // Only old-finished, saved 10 days ago, is past 7 days. With a limit of 0 days the one saved a
    // day ago goes too, while old-running stays at any age because it is not finished.
    EXPECT_EQ(store.Prune(7), 1u);
    EXPECT_FALSE(store.Peek("old-finished").has_value());
    EXPECT_TRUE(store.Peek("new-finished").has_value());
    EXPECT_EQ(store.Prune(0), 1u);
    EXPECT_FALSE(store.Peek("new-finished").has_value());
    EXPECT_TRUE(store.Peek("old-running").has_value());
    EXPECT_TRUE(fsys::exists(PathOf(folder) / "0000000000000000.vxs"));
    EXPECT_TRUE(fsys::exists(PathOf(folder) / "ffffffffffffffff.vxs"));
    // So many days come to about 3.7e21 units, more than 64 bits can hold, and the count must
    // still be 0.
    EXPECT_EQ(store.Prune(0xFFFFFFFFu), 0u);
}

}  // namespace
}  // namespace velmora::engine::session
