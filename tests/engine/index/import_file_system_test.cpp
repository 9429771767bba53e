/*
 * Drives ImportFileSystem with a scripted reader and compares the index it leaves behind. A test
 * fills in the batches the reader will hand over, with verdicts, extents or an error where needed,
 * runs the import through one helper and turns the index into text lines. Parents are given as
 * file system ids, which the import has to translate into entry numbers, so much of this is about
 * entries whose folder comes late, twice, in a loop or not at all. The rest covers cancelling,
 * progress, the choice of target folder and reads that run beside an import.
 */
#include "engine/index/import_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/line_diff.h"
#include "support/scripted_file_system.h"

namespace velmora::engine::index {
namespace import_file_system_test {

using fs::Recoverability;
using test::Entry;
using test::ScriptedFileSystem;

// The scripted file system's id for its root directory. Entries naming it as parent land directly
// in the folder the import was given.
constexpr fs::FileId kRoot = 5;

// Every entry of the index below entry 0 as "path|state|kind", sorted, for whole-tree comparisons.
std::vector<std::string> Tree(const FileIndex& index) {
    std::vector<std::string> lines;
    // Entries 0 and 1 exist in every index and are skipped.
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const EntryInfo e = index.Entry(i);
        std::string path;
        // Each unit is narrowed to a char, which is enough for the ASCII names these tests use.
        for (wchar_t c : index.PathOf(i)) path += static_cast<char>(c);
        lines.push_back(path + "|" + std::to_string(e.state) + "|" + std::to_string(e.kind));
    }
    // Sorting makes the result independent of arrival order. The backslash sorts before the bar,
    // so a folder's line comes after the lines of its contents.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Puts the parent ahead of the token and callback, because more tests vary the target folder than
// those two. The default is the index's root.
Result Import(std::shared_ptr<ScriptedFileSystem> fs, FileIndex& index, std::uint32_t parent = kRootEntry,
              const core::CancelToken& cancel = core::CancelToken{}, const core::ProgressCallback& progress = {}) {
    return ImportFileSystem(std::move(fs), index, cancel, progress, parent);
}

TEST(ImportFileSystem, LiveAndDeletedEntriesWithVerdictsAndHints) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    fs::FsEntry encrypted = Entry(12, 10, L"secret.doc", false, false, 4);
    // No hint is set on this entry by the test; the encrypted hint expected below has to come from
    // the attributes.
    encrypted.attributes = 0x4020;
    fs::FsEntry stream = Entry(13, 10, L"a.txt:zone", false, false, 26);
    stream.hints = fs::FsEntryHint::kStream;
    // Live files the reader cannot serve whole, or whose end it cannot tell, say so in the entry.
    fs::FsEntry held = Entry(14, 10, L"held.bin", false, false, 4096);
    held.verdict = Recoverability::Partial;
    fs::FsEntry mayBeShort = Entry(15, 10, L"short.img", false, false, 8192);
    mayBeShort.hints = fs::FsEntryHint::kMayBeShort;
    // The first entry is the root directory naming itself as parent. It stands for the target
    // folder and gets no entry of its own, so ten scripted entries give nine lines.
    fs->batches = {{Entry(kRoot, kRoot, L"."), Entry(10, kRoot, L"docs", true), Entry(11, 10, L"a.txt", false, false, 3),
                    encrypted, stream, held, mayBeShort},
                   {Entry(20, kRoot, L"gone.jpg", false, true, 100), Entry(21, kRoot, L"lost.bin", false, true, 50),
                    Entry(22, kRoot, L"half.bin", false, true, 50)}};
    // Files 21 and 22 share a verdict and differ only in that 22 still has an extent. That
    // difference decides the name-only hint: 21 has nothing left but its name.
    fs->verdicts = {{20, Recoverability::Recoverable}, {21, Recoverability::Overwritten}, {22, Recoverability::Overwritten}};
    fs->extents = {{22, {{4096, 512, 0}}}};
    FileIndex index;
    ASSERT_TRUE(Import(fs, index).ok());
    EXPECT_EQ(Tree(index), (std::vector<std::string>{
                               "Lost files\\docs\\a.txt:zone|0|1", "Lost files\\docs\\a.txt|0|1",
                               "Lost files\\docs\\held.bin|0|2", "Lost files\\docs\\secret.doc|0|1",
                               "Lost files\\docs\\short.img|0|1", "Lost files\\docs|0|0",
                               "Lost files\\gone.jpg|1|1", "Lost files\\half.bin|1|3", "Lost files\\lost.bin|1|3"}));
    std::map<std::wstring, EntryInfo> byName;
    // The map is keyed by bare name, which works because no name occurs twice in this listing.
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) byName[index.Entry(i).name] = index.Entry(i);
    EXPECT_EQ(byName[L"secret.doc"].hintFlags, EntryHint::kEncrypted);
    EXPECT_EQ(byName[L"a.txt:zone"].hintFlags, EntryHint::kStream);
    EXPECT_EQ(byName[L"lost.bin"].hintFlags, EntryHint::kNameOnly);  // overwritten and no extents
    EXPECT_EQ(byName[L"half.bin"].hintFlags, 0);
    EXPECT_EQ(byName[L"short.img"].hintFlags, EntryHint::kMayBeShort);
    // An entry's key is its file system id, the value the opener later takes to find the file.
    EXPECT_EQ(byName[L"gone.jpg"].key, 20u);
    EXPECT_EQ(byName[L"docs"].size, 0u);
    EXPECT_EQ(byName[L"a.txt"].openerId, 0);
    // The three deleted files are judged once each. Live files are not sent for a verdict, so
    // their kind comes from what the entry itself says.
    EXPECT_EQ(fs->AssessCalls(), 3u);  // deleted files only
    EXPECT_FALSE(fs->Overlapped());
}

TEST(ImportFileSystem, ChildrenBeforeParentsWaitForTheirFolder) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    // Nothing can be placed until the last batch. deep.txt waits for 30, and 30 and x.txt wait for
    // 20; when 20 arrives under the root it frees both, and 30 in turn frees deep.txt.
    fs->batches = {{Entry(31, 30, L"deep.txt"), Entry(30, 20, L"inner", true)},
                   {Entry(40, 20, L"x.txt")},
                   {Entry(20, kRoot, L"outer", true)}};
    FileIndex index;
    ASSERT_TRUE(Import(fs, index).ok());
    EXPECT_EQ(Tree(index), (std::vector<std::string>{"Lost files\\outer\\inner\\deep.txt|0|1",
                                                     "Lost files\\outer\\inner|0|0", "Lost files\\outer\\x.txt|0|1",
                                                     "Lost files\\outer|0|0"}));
}

// Every entry in index order as "path|state|key": the order a session file keeps.
std::vector<std::string> InIndexOrder(const FileIndex& index) {
    std::vector<std::string> lines;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const EntryInfo e = index.Entry(i);
        std::string path;
        for (wchar_t c : index.PathOf(i)) path += static_cast<char>(c);
        lines.push_back(path + "|" + std::to_string(e.state) + "|" + std::to_string(e.key));
    }
    return lines;
}

// Readers hand over what they have whenever they report progress, so where a batch ends is a
// matter of time: one listing cut in every possible way must give one index, in one order.
TEST(ImportFileSystem, TheIndexOrderDoesNotDependOnWhereTheReaderCutItsBatches) {
    const std::vector<fs::FsEntry> listing = {
        Entry(10, kRoot, L"docs", true), Entry(11, 10, L"a.txt"), Entry(12, kRoot, L"b.txt"),
        Entry(13, 10, L"sub", true), Entry(14, 13, L"c.txt"), Entry(15, 16, L"early.txt"),
        Entry(16, kRoot, L"late", true), Entry(17, 10, L"d.txt"), Entry(18, 99, L"lost.txt", false, true),
        // 40 and 41 name each other as parent; folder 10 is reported a second time.
        Entry(40, 41, L"A", true, true), Entry(41, 40, L"B", true, true), Entry(42, 40, L"in-a.txt", false, true),
        Entry(10, kRoot, L"docs", true), Entry(19, 10, L"e.txt")};
    // The cuts tried: none, each single one, each pair, and a batch per entry; bit i set ends a
    // batch after entry i.
    const std::size_t places = listing.size() - 1;
    // Mask 0 must stay first, since its run gives the order the others are compared with. The
    // second mask has all 13 bits set and makes a batch of each entry.
    std::vector<std::uint32_t> cuts = {0, (1u << places) - 1};
    for (std::size_t i = 0; i < places; ++i) {
        // Starting j at i makes the two bits fall together once per row, which yields the single
        // cuts along with the pairs: 91 masks for 13 places.
        for (std::size_t j = i; j < places; ++j) cuts.push_back(1u << i | 1u << j);
    }
    std::vector<std::string> first;
    for (const std::uint32_t mask : cuts) {
        auto fs = std::make_shared<ScriptedFileSystem>();
        fs->batches.emplace_back();
        for (std::size_t i = 0; i < listing.size(); ++i) {
            fs->batches.back().push_back(listing[i]);
            // A set bit opens a new batch after this entry. No mask has a bit for the last entry,
            // so no listing ends in an empty batch.
            if ((mask >> i & 1) != 0) fs->batches.emplace_back();
        }
        FileIndex index;
        ASSERT_TRUE(Import(fs, index).ok());
        const std::vector<std::string> lines = InIndexOrder(index);
        if (mask == 0) {
            first = lines;
            // Each listed entry has its own line, the second report of folder 10 included. Without
            // this check, runs that all lost the same entry would still agree.
            ASSERT_EQ(lines.size(), listing.size());
            continue;
        }
        ASSERT_TRUE(test::SameLines(first, lines)) << "batches cut after the entries of bits " << mask;
    }
}

TEST(ImportFileSystem, FoldersThatNeverComeAndFoldersInALoopBecomeOrphans) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    // Folder 99 is not in the listing and kNoFileId names no folder at all. Both files go under
    // the root, and their state changes from deleted to orphan.
    fs->batches = {{Entry(50, 99, L"nofolder.txt", false, true, 1), Entry(51, fs::kNoFileId, L"unplaced.txt", false, true),
                    // 60 and 61 name each other as parent.
                    Entry(60, 61, L"A", true, true), Entry(61, 60, L"B", true, true), Entry(62, 60, L"in-a.txt", false, true),
                    Entry(63, 61, L"in-b.txt", false, true)}};
    FileIndex index;
    ASSERT_TRUE(Import(fs, index).ok());
    // The loop is cut at one place: A moves under the root as an orphan (state 2), while B stays
    // inside A and keeps its deleted state (1), as do the files in both folders.
    EXPECT_EQ(Tree(index), (std::vector<std::string>{
                               "Lost files\\A\\B\\in-b.txt|1|0", "Lost files\\A\\B|1|0",
                               "Lost files\\A\\in-a.txt|1|0", "Lost files\\A|2|0", "Lost files\\nofolder.txt|2|0", "Lost files\\unplaced.txt|2|0"}));
}

TEST(ImportFileSystem, HardLinksAppearInEachFolder) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    fs->batches = {{Entry(10, kRoot, L"a", true), Entry(11, kRoot, L"b", true), Entry(12, 10, L"same.txt", false, false, 9),
                    Entry(12, 11, L"same.txt", false, false, 9),
                    // A directory reported twice keeps its first place.
                    Entry(10, 11, L"a-again", true), Entry(13, 10, L"child.txt")}};
    FileIndex index;
    ASSERT_TRUE(Import(fs, index).ok());
    // File 12 has two entries, one per folder that lists it. The second report of folder 10 also
    // gets an entry, a-again, but child.txt names id 10 and goes to the first one, so a-again
    // stays empty.
    EXPECT_EQ(Tree(index), (std::vector<std::string>{"Lost files\\a\\child.txt|0|1", "Lost files\\a\\same.txt|0|1",
                                                     "Lost files\\a|0|0", "Lost files\\b\\a-again|0|0",
                                                     "Lost files\\b\\same.txt|0|1", "Lost files\\b|0|0"}));
}

TEST(ImportFileSystem, CancelLeavesWaitingEntriesOut) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    core::CancelToken cancel;
    fs->batches = {{Entry(10, kRoot, L"kept.txt"), Entry(11, 99, L"waits.txt")}, {Entry(12, kRoot, L"never.txt")}};
    // Cancels once the first batch is handed over, so kept.txt is already in the index, waits.txt
    // is still without a folder and the second batch must not add anything.
    fs->afterBatch = [&](std::size_t) { cancel.Cancel(); };
    FileIndex index;
    const Result result = Import(fs, index, kRootEntry, cancel);
    EXPECT_EQ(result.code, ErrorCode::cancelled);
    // A cancelled import does not turn waiting entries into orphans: their folder might still have
    // come, so calling them orphans would be wrong.
    EXPECT_EQ(Tree(index), (std::vector<std::string>{"Lost files\\kept.txt|0|1"}));
}

TEST(ImportFileSystem, ParentFolderRulesAndFullRegistry) {
    FileIndex index;
    NewEntry volume;
    volume.parent = kTopEntry;
    volume.name = L"Volume 1";
    volume.folder = 1;
    NewEntry file;
    file.name = L"file";
    NewEntry carvedFolder = volume;
    carvedFolder.state = EntryState::kCarved;
    // Entries 2, 3 and 4, the numbers used as import targets below.
    index.AddEntries({volume, file, carvedFolder});
    auto fs = std::make_shared<ScriptedFileSystem>();
    fs->batches = {{Entry(10, kRoot, L"top.txt")}};
    EXPECT_EQ(Import(fs, index, 3).code, ErrorCode::internal);    // a file
    EXPECT_EQ(Import(fs, index, 4).code, ErrorCode::internal);    // carved
    EXPECT_EQ(Import(fs, index, 99).code, ErrorCode::internal);   // missing
    // Without a reader there is nothing to register, so this refusal takes no opener number,
    // unlike the three before it.
    EXPECT_EQ(ImportFileSystem(nullptr, index, core::CancelToken{}, {}, 0).code, ErrorCode::internal);
    ASSERT_TRUE(Import(fs, index, 2).ok());
    EXPECT_EQ(index.PathOf(5), L"Volume 1\\top.txt");
    ASSERT_TRUE(Import(fs, index, kTopEntry).ok());
    EXPECT_EQ(index.PathOf(6), L"top.txt");
    // The three refused imports hold openers 0 to 2, the one into the volume holds 3, and this one
    // got 4.
    EXPECT_EQ(index.Entry(6).openerId, 4);  // the refused imports kept their openers
    while (index.OpenerCount() < 255) ASSERT_NE(index.AddOpener(nullptr), kNoOpener);
    // The loop above filled the registry to its 255 openers with null ones, which count like
    // others. Entry 2 is a valid target, so the refusal comes from the full registry.
    EXPECT_EQ(Import(fs, index, 2).code, ErrorCode::too_large);
}

TEST(ImportFileSystem, ProgressCountsImportedEntriesAndEnumerationErrorsStillResolve) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    // Two entries can be placed at once; c names a folder that does not come and stays waiting
    // until the listing ends.
    fs->batches = {{Entry(10, kRoot, L"a"), Entry(11, kRoot, L"b")}, {Entry(12, 77, L"c")}};
    std::vector<core::Progress> reports;
    FileIndex index;
    ASSERT_TRUE(Import(fs, index, kRootEntry, core::CancelToken{}, [&](const core::Progress& p) { reports.push_back(p); }).ok());
    // One report per batch and a closing one, which comes after the waiting entry has been placed
    // and therefore counts three.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].itemsDone, 2u);
    EXPECT_EQ(reports[0].bytesDone, 7u);  // the reader's second value passes unchanged
    EXPECT_EQ(reports[1].itemsDone, 2u);  // c still waits
    EXPECT_EQ(reports[2].fraction, 1.0);
    EXPECT_EQ(reports[2].itemsDone, 3u);

    auto failing = std::make_shared<ScriptedFileSystem>();
    failing->batches = {{Entry(12, 77, L"c")}};
    // The reader hands over its batch and then reports an error. The import returns that error but
    // still places c as an orphan, so what was read before the failure is kept; a cancel treats
    // waiting entries differently.
    failing->enumerateResult = Result::Error(ErrorCode::device_removed, 1167);
    FileIndex other;
    EXPECT_EQ(Import(failing, other).code, ErrorCode::device_removed);
    EXPECT_EQ(Tree(other), (std::vector<std::string>{"Lost files\\c|2|1"}));
}

TEST(ImportFileSystem, OpenerSerialisesEveryCallIntoTheReader) {
    auto fs = std::make_shared<ScriptedFileSystem>();
    for (int b = 0; b < 40; ++b) {
        // Forty batches of one file each give the preview thread many chances to call into the
        // reader between and during them.
        fs->batches.push_back({Entry(100 + b, kRoot, L"d" + std::to_wstring(b), false, true, 3)});
        fs->contents[100 + b] = {1, 2, 3};
    }
    FileIndex index;
    std::atomic<bool> importing{true};
    std::thread preview;
    // A preview thread reads entries while the import still runs; it is joined before the index
    // and the flag it reads go out of scope.
    fs->afterBatch = [&](std::size_t b) {
        // The thread starts after the first batch, when file 100 has been handed over, and only
        // once, though the hook runs after each batch.
        if (b == 0) {
            preview = std::thread([&index, &importing] {
                while (importing) {
                    // The opener may not be registered yet as seen from this thread, so a null
                    // result simply means another round.
                    if (IEntryOpener* opener = index.Opener(0)) static_cast<void>(opener->Open(100));
                }
            });
        }
    };
    const Result imported = Import(fs, index);
    // The flag has to drop before the join, or the preview thread would loop on and the join would
    // not return.
    importing = false;
    if (preview.joinable()) preview.join();
    // Checked after the join: a failed assertion leaves the test at once, and destroying a thread
    // that is still joinable ends the whole process.
    ASSERT_TRUE(imported.ok());
    IEntryOpener* opener = index.Opener(0);
    ASSERT_NE(opener, nullptr);
    // File 105 came in the sixth batch. It is opened through the same opener, so one opener serves
    // the whole import.
    auto source = opener->Open(105);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Size(), 3u);
    // The reader saw no two calls at the same time, although the import and the preview thread
    // both used it.
    EXPECT_FALSE(fs->Overlapped());
}

}  // namespace
}  // namespace velmora::engine::index
