/*
 * Runs recoveries from small made-up sources into scratch folders and checks two things against
 * each other: the report (status, byte counts, output path for an entry) and the files found on
 * disk. An index entry names an opener and a key, the opener turns the key into a byte source, and
 * RecoverFiles writes what that source delivers. The fixture builds such entries by hand; the
 * later tests import them from a scripted file system over a device that can fail, get lost or cut
 * copies short. Entry numbers follow the order in which entries are added, so the tests depend on
 * that order.
 */
#include "engine/recover/recover_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/path.h"
#include "engine/index/import_file_system.h"
#include "engine/io/open_source.h"
#include "platform/file.h"
#include "platform/local_path.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/scripted_file_system.h"

namespace velmora::engine::recover {
namespace recover_files_test {

namespace fsys = std::filesystem;
using index::FileIndex;
using index::NewEntry;

using Bytes = std::vector<std::uint8_t>;

// Serves entries from memory by key; a key without bytes cannot be opened.
class MemoryOpener final : public index::IEntryOpener {
public:
    // Looked up by the entry's key, which is not its number in the index: a.txt is entry 3 but has
    // key 1. Erasing a key after SetUp leaves the entry listed but impossible to open.
    std::map<std::uint64_t, Bytes> data;
    std::unique_ptr<ByteSource> Open(std::uint64_t key) override {
        const auto found = data.find(key);
        if (found == data.end()) return nullptr;
        // The source takes over the bytes it is given, so it gets a copy; the map keeps its own
        // and the same key can be opened again by a second run.
        Bytes copy = found->second;
        return MakeMemorySource(std::move(copy));
    }
    std::vector<index::EntryExtent> Extents(std::uint64_t) override { return {}; }
};

// The i / 251 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 1,
// while byte 256 is 1 + 1792 + 1, which is 2 in eight bits. A block written at the wrong offset
// therefore shows up in a comparison, and different seeds tell files apart.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// A file that cannot be opened reads as an empty vector, just like an empty file. Where the
// expected content is empty, a test has to check that the file exists as well.
Bytes ReadFileBytes(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fsys::path Native(const std::wstring& path) { return fsys::path(platform::WideToUtf8(path)); }

// False where links cannot be made (wine, Windows without the privilege).
bool MakeFolderLink(const fsys::path& target, const fsys::path& link) {
    // The overload with an error code is used so that a refused link gives false instead of an
    // exception, and the caller can skip its test.
    std::error_code error;
    fsys::create_directory_symlink(target, link, error);
    return !error;
}

// A default-made result counts as consent, so runs with this check go on to write. Tests of the
// check itself pass their own function.
safety::TargetCheckResult Allow(const io::SourceInfo&, const std::wstring&) { return {}; }

// A small index: root\docs\{a.txt, b.bin, empty}, root\top.txt, a carved picture.
class RecoverFilesTest : public ::testing::Test {
protected:
    // The numbers in the trailing comments are index positions that follow from the order of these
    // calls, and the tests use them as plain literals. Putting an entry in between would shift the
    // later ones; the first entry a test adds itself gets number 8.
    void SetUp() override {
        opener = std::make_shared<MemoryOpener>();
        // AddFile and the carved entry store 0 as their opener number, so this opener has to be
        // the first one registered.
        ASSERT_EQ(index.AddOpener(opener), 0);
        index.SetRootName(L"Scan");
        AddFolder(index::kRootEntry, L"docs");                  // 2
        AddFile(2, L"a.txt", 1, Pattern(100, 1), 0x01D9000000000000);  // 3
        // The three bytes past 5 MiB give the last block an uneven length, so a copy that rounds
        // to whole blocks would differ in size and content.
        AddFile(2, L"b.bin", 2, Pattern(5 * 1024 * 1024 + 3, 2));   // 4 (two blocks)
        AddFile(2, L"empty", 3, {});                            // 5
        AddFile(index::kRootEntry, L"top.txt", 4, Pattern(10, 4));  // 6
        NewEntry carved;
        carved.name = L"f12345.jpg";
        carved.state = index::EntryState::kCarved;
        // Format 7 is the one number the lookup in Run knows. It yields the folder name jpg, and
        // together with the category hint the picture ends up in Images/jpg instead of under Scan.
        carved.formatId = 7;
        carved.categoryHint = 1;  // image
        carved.openerId = 0;
        carved.key = 5;
        carved.size = 64;
        opener->data[5] = Pattern(64, 5);
        index.AddEntries({carved});  // 7
        options.targetFolder = target.Wide(L"out");
        // The folder has to exist before a run, because RecoverFiles answers a missing target with
        // not_found instead of making it.
        fsys::create_directory(target.path() / "out");
    }
    void AddFolder(std::uint32_t parent, std::wstring name) {
        NewEntry e;
        e.parent = parent;
        e.name = std::move(name);
        e.folder = 1;
        index.AddEntries({e});
    }
    void AddFile(std::uint32_t parent, std::wstring name, std::uint64_t key, Bytes bytes, std::uint64_t modified = 0) {
        NewEntry e;
        e.parent = parent;
        e.name = std::move(name);
        e.key = key;
        // The size is read before the bytes are moved into the opener below; after the move the
        // vector could no longer be relied on to tell it.
        e.size = bytes.size();
        e.openerId = 0;
        e.modified = modified;
        opener->data[key] = std::move(bytes);
        index.AddEntries({e});
    }
    RecoverReport Run(const std::vector<std::uint32_t>& selection, const core::CancelToken* cancel = nullptr,
                      const core::ProgressCallback& progress = {}, const FreeSpaceFn& free = {},
                      const TargetCheckFn& check = Allow) {
        // RecoverFiles takes the target check before the free-space query, while Run takes them
        // the other way round, so that a test can give a free-space function and leave the check
        // at Allow.
        return RecoverFiles(index, selection, io::SourceInfo{}, options, cancel, progress, check, free,
                            [](std::uint16_t id) -> std::optional<CarvedFormat> {
                                if (id == 7) return CarvedFormat{0, "jpg"};
                                return std::nullopt;
                            });
    }
    fsys::path Out() const { return target.path() / "out"; }

    test::ScratchDir target;
    FileIndex index;
    std::shared_ptr<MemoryOpener> opener;
    RecoverOptions options;
};

TEST_F(RecoverFilesTest, WholeTreeWithFoldersDatesAndCategoryFolders) {
    std::vector<core::Progress> reports;
    // The root covers docs and top.txt with all they hold; the carved picture is selected by its
    // own number. That makes five files, and the folders themselves get no item in the report.
    const RecoverReport report = Run({index::kRootEntry, 7}, nullptr, [&](const core::Progress& p) { reports.push_back(p); });
    ASSERT_TRUE(report.result.ok());
    EXPECT_EQ(report.recovered, 5u);
    EXPECT_EQ(report.failed, 0u);
    // The sum of a.txt, b.bin, top.txt and the picture; the empty file counts as recovered but
    // adds no bytes.
    EXPECT_EQ(report.bytesWritten, 100u + 5 * 1024 * 1024 + 3 + 10 + 64);
    EXPECT_EQ(ReadFileBytes(Out() / "Scan" / "docs" / "a.txt"), Pattern(100, 1));
    EXPECT_EQ(ReadFileBytes(Out() / "Scan" / "docs" / "b.bin"), Pattern(5 * 1024 * 1024 + 3, 2));
    EXPECT_TRUE(fsys::exists(Out() / "Scan" / "docs" / "empty"));
    EXPECT_EQ(fsys::file_size(Out() / "Scan" / "docs" / "empty"), 0u);
    EXPECT_EQ(ReadFileBytes(Out() / "Images" / "jpg" / "f12345.jpg"), Pattern(64, 5));
    // Depth first, siblings in name order.
    ASSERT_EQ(report.items.size(), 5u);
    // The order is a.txt (3), b.bin (4), empty (5), top.txt (6), then the picture (7). The content
    // of docs comes before top.txt, so top.txt stands at position 3.
    EXPECT_EQ(report.items[0].entry, 3u);
    EXPECT_EQ(report.items[3].entry, 6u);
    EXPECT_EQ(Native(report.items[0].outputPath), Out() / "Scan" / "docs" / "a.txt");
    // Dates kept.
    platform::File written;
    platform::FileDetails details;
    ASSERT_EQ(platform::File::Open(report.items[0].outputPath, {}, written), 0u);
    ASSERT_EQ(platform::GetFileDetails(written, details), 0u);
    EXPECT_EQ(details.lastWriteTime, 0x01D9000000000000ull);
    ASSERT_FALSE(reports.empty());
    // The last progress call has to agree with the report: five files done, all bytes counted,
    // fraction exactly 1.
    EXPECT_EQ(reports.back().itemsDone, 5u);
    EXPECT_EQ(reports.back().bytesDone, report.bytesWritten);
    EXPECT_DOUBLE_EQ(reports.back().fraction, 1.0);
}

TEST_F(RecoverFilesTest, FlatOptionsSkipEmptyAndSelectionRules) {
    options.keepFolderStructure = false;
    options.skipEmptyFiles = true;
    options.keepFileDates = false;
    // docs and one of its files: the file once; 999 is no entry: one failed item first.
    const RecoverReport report = Run({3, 2, 999, 7});
    ASSERT_TRUE(report.result.ok());
    // Entry 2 brings in 3, 4 and 5, and naming 3 as well adds nothing. With 999 and 7 that gives
    // five items: one failed, one skipped (the empty file) and three recovered.
    ASSERT_EQ(report.items.size(), 5u);
    EXPECT_EQ(report.items[0].entry, 999u);
    EXPECT_EQ(report.items[0].status, RecoverStatus::Failed);
    EXPECT_EQ(report.items[0].result.code, ErrorCode::not_found);
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.recovered, 3u);
    EXPECT_TRUE(fsys::exists(Out() / "a.txt"));
    EXPECT_TRUE(fsys::exists(Out() / "b.bin"));
    EXPECT_TRUE(fsys::exists(Out() / "f12345.jpg"));
    EXPECT_FALSE(fsys::exists(Out() / "empty"));
    // Without the folder structure neither the root's folder nor docs is made, and the carved
    // picture lies beside the others instead of in Images/jpg.
    EXPECT_FALSE(fsys::exists(Out() / "Scan"));

    // An empty selection is a run that succeeds with nothing to do, not an error.
    const RecoverReport none = Run({});
    EXPECT_TRUE(none.result.ok());
    EXPECT_TRUE(none.items.empty());
}

TEST_F(RecoverFilesTest, TakenNamesAreNumberedAndPlainFoldersReused) {
    // These are made ahead of the run so that it meets a plain folder it may reuse, a file name
    // already taken, and a file standing where the folder x has to go.
    fsys::create_directories(Out() / "Scan" / "docs");
    std::ofstream(Out() / "Scan" / "docs" / "a.txt") << "old";
    std::ofstream(Out() / "Scan" / "x") << "a file where a folder is wanted";
    AddFolder(index::kRootEntry, L"x");  // 8
    // The keys given here equal the entry numbers the files receive (9, 10 and 11), which the
    // selection below uses.
    AddFile(8, L"inside", 9, Pattern(3, 9));
    AddFile(index::kRootEntry, L"bad:name?.txt", 10, Pattern(3, 10));
    AddFile(index::kRootEntry, L"CON", 11, Pattern(3, 11));
    const RecoverReport report = Run({3, 9, 10, 11});
    ASSERT_TRUE(report.result.ok());
    EXPECT_EQ(report.recovered, 4u);
    // The existing a.txt keeps its content and the recovered file takes the next free number. The
    // same goes for folders: x is a file, so the folder becomes x (2) and its content goes inside.
    EXPECT_EQ(ReadFileBytes(Out() / "Scan" / "docs" / "a (2).txt"), Pattern(100, 1));
    EXPECT_EQ(ReadFileBytes(Out() / "Scan" / "docs" / "a.txt"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(ReadFileBytes(Out() / "Scan" / "x (2)" / "inside"), Pattern(3, 9));
    // Characters that Windows forbids in names become underscores, and the reserved device name
    // CON gets one in front. The expectation is the same on every platform the test runs on.
    EXPECT_TRUE(fsys::exists(Out() / "Scan" / "bad_name_.txt"));
    EXPECT_TRUE(fsys::exists(Out() / "Scan" / "_CON"));
    // A second run into the same target merges folders and numbers files.
    const RecoverReport again = Run({3});
    // By now a.txt and a (2).txt both exist, so the first free number is 3, while Scan and docs
    // are plain folders and are entered again.
    EXPECT_EQ(Native(again.items[0].outputPath), Out() / "Scan" / "docs" / "a (3).txt");
}

// Many small files are copied side by side; the names they get and the report's order are
// still those of the files one after the other: the n-th file named alike gets the number n.
TEST_F(RecoverFilesTest, SmallFilesCopiedSideBySideKeepTheirOrderAndNumbers) {
    AddFolder(index::kRootEntry, L"many");
    // The folder was added last, so its number is the entry count less one.
    const auto many = static_cast<std::uint32_t>(index.EntryCount() - 1);
    std::vector<index::NewEntry> batch;
    for (std::uint32_t i = 0; i < 300; ++i) {
        NewEntry e;
        e.parent = many;
        // Every third file shares one name: i = 0, 3, 6 up to 297, a hundred files in all. The
        // rest carry their own number in the name.
        e.name = i % 3 == 0 ? L"Same.txt" : L"file " + std::to_wstring(i) + L".bin";
        e.key = 1000 + i;
        // Sizes run from 100 to 11163 bytes and no two are alike, so files that finish out of
        // order or get swapped are noticed by length as well as by content.
        e.size = 100 + i * 37;
        e.openerId = 0;
        opener->data[e.key] = Pattern(static_cast<std::size_t>(e.size), static_cast<std::uint8_t>(i));
        batch.push_back(e);
    }
    // Entries of one batch are numbered in a row from first, so file i of the loop is entry first
    // + i.
    const std::uint32_t first = index.AddEntries(batch).first;
    std::vector<std::uint32_t> selection;
    for (std::uint32_t i = 0; i < 300; ++i) selection.push_back(first + i);
    const RecoverReport report = Run(selection);
    ASSERT_TRUE(report.result.ok());
    ASSERT_EQ(report.items.size(), 300u);
    EXPECT_EQ(report.recovered, 300u);
    int same = 0;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const RecoverItem& item = report.items[i];
        EXPECT_EQ(item.entry, first + i);
        ASSERT_EQ(item.status, RecoverStatus::Recovered) << i;
        // The counter goes up only for the shared name. File 0 is expected as Same.txt, file 3 as
        // Same (2).txt and file 297 as Same (100).txt, whichever copy finishes first.
        const fsys::path expected =
            Out() / "Scan" / "many" /
            (i % 3 == 0 ? (++same == 1 ? std::string("Same.txt") : "Same (" + std::to_string(same) + ").txt")
                        : "file " + std::to_string(i) + ".bin");
        EXPECT_EQ(Native(item.outputPath), expected);
        EXPECT_EQ(ReadFileBytes(expected), Pattern(100 + i * 37, static_cast<std::uint8_t>(i))) << i;
    }
}

TEST_F(RecoverFilesTest, LinksBelowTheTargetAreNeverEntered) {
    test::ScratchDir elsewhere;
    // Scan is a plain folder and may be reused; only docs below it is a link, so the refusal to
    // enter can come from nothing else.
    fsys::create_directories(Out() / "Scan");
    if (!MakeFolderLink(elsewhere.path(), Out() / "Scan" / "docs")) GTEST_SKIP() << "links cannot be made here";
    const RecoverReport report = Run({3});
    ASSERT_TRUE(report.result.ok());
    EXPECT_TRUE(fsys::is_empty(elsewhere.path()));
    // The link counts as a name already taken, so the folder is made beside it as docs (2) and the
    // folder it points to stays empty.
    EXPECT_EQ(ReadFileBytes(Out() / "Scan" / "docs (2)" / "a.txt"), Pattern(100, 1));
}

TEST_F(RecoverFilesTest, TargetThroughALinkIsFollowedAndCheckedWhereItLeads) {
    test::ScratchDir real;
    const fsys::path link = target.path() / "link";
    if (!MakeFolderLink(real.path(), link)) GTEST_SKIP() << "links cannot be made here";
    options.targetFolder = platform::Utf8ToWide(link.string());
    std::vector<std::wstring> checked;
    // Accepts the folder exactly as the user gave it and refuses any other path, so the run can
    // only fail if it also asks about the place the link leads to.
    const auto check = [&](const io::SourceInfo&, const std::wstring& folder) {
        checked.push_back(folder);
        return safety::TargetCheckResult{folder == options.targetFolder ? safety::TargetCode::kOk
                                                                        : safety::TargetCode::kSameDisk, 0};
    };
    const RecoverReport refused = Run({6}, nullptr, {}, {}, check);
    EXPECT_EQ(refused.result.code, ErrorCode::target_on_source);
    // The first question is about the path as given, the second about the resolved folder. The
    // second refusal must come before any write, so the real folder is still empty.
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(Native(checked[1]), fsys::canonical(real.path()));
    EXPECT_TRUE(fsys::is_empty(real.path()));

    // With both questions answered by consent the same link is followed. Links are refused below
    // the target, not as the target itself.
    const RecoverReport followed = Run({6});
    ASSERT_TRUE(followed.result.ok());
    EXPECT_EQ(ReadFileBytes(real.path() / "Scan" / "top.txt"), Pattern(10, 4));
}

TEST_F(RecoverFilesTest, RefusalsBeforeAnythingIsWritten) {
    // Makes a check that gives the same code each time. The 87 is there to show that the detail of
    // the check reaches the caller unchanged.
    const auto refuse = [](std::uint8_t code) {
        return [code](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{code, 87}; };
    };
    EXPECT_EQ(Run({6}, nullptr, {}, {}, refuse(safety::TargetCode::kNotFound)).result,
              Result::Error(ErrorCode::not_found, 87));
    EXPECT_EQ(Run({6}, nullptr, {}, {}, refuse(safety::TargetCode::kSameDisk)).result,
              Result::Error(ErrorCode::target_on_source, 87));
    // A code the run has no special answer for is treated as a refusal like kSameDisk, so a new
    // code cannot let a run through by accident.
    EXPECT_EQ(Run({6}, nullptr, {}, {}, refuse(9)).result.code, ErrorCode::target_on_source);
    // A run without any target check is refused with an internal error; leaving the check out does
    // not mean consent.
    EXPECT_EQ(Run({6}, nullptr, {}, {}, TargetCheckFn{}).result.code, ErrorCode::internal);
    options.targetFolder.clear();
    EXPECT_EQ(Run({6}).result, Result::Error(ErrorCode::not_found, 3));
    options.targetFolder = target.Wide(L"missing");
    EXPECT_EQ(Run({6}).result.code, ErrorCode::not_found);
    std::ofstream(target.path() / "file") << "x";
    options.targetFolder = target.Wide(L"file");
    EXPECT_EQ(Run({6}).result.code, ErrorCode::not_found);
    // None of the refused runs above may have left anything in the usual target, not even the
    // folder Scan.
    EXPECT_TRUE(fsys::is_empty(Out()));
    // A free-space query that cannot answer does not stop the run.
    options.targetFolder = target.Wide(L"out");
    // The comma expression stores 5 and then returns false, and false tells the run that the
    // amount is not known.
    EXPECT_TRUE(Run({6}, nullptr, {}, [](const std::wstring&, std::uint64_t& b) { return (b = 5), false; }).result.ok());
}

// Zeros of any size, held nowhere: what a reader serves for a size a damaged volume claims.
class ZeroSource final : public ByteSource {
public:
    explicit ZeroSource(std::uint64_t size) : size_(size) {}
    std::uint64_t Size() const override { return size_; }
    // The buffer is filled to the full length even past the end, and only the status tells the two
    // apart. With size 10, a read of 10 bytes from 0 gives status 0 and a read of 11 gives end of
    // data.
    ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        std::memset(buffer, 0, static_cast<std::size_t>(length));
        return {0, offset + length > size_ ? io::kStatusEndOfData : 0u};
    }

private:
    std::uint64_t size_;
};

// Opens every key as that many zeros.
class ZeroOpener final : public index::IEntryOpener {
public:
    // The key is itself the size, so an entry can claim any number of bytes without memory being
    // set aside for them.
    std::unique_ptr<ByteSource> Open(std::uint64_t key) override { return std::make_unique<ZeroSource>(key); }
    std::vector<index::EntryExtent> Extents(std::uint64_t) override { return {}; }
};

// Where the target lacks room for every file, each file larger than all its free space (a size
// read from a damaged volume that claims far more than any disk holds) fails with out_of_space
// and is not made, and every other file is written; files that fit each alone but not together
// refuse the run before anything is written. Sizes count as the sources deliver them, not as the
// volume claims. The plan of the free space, made beforehand, foretells each of these runs.
TEST_F(RecoverFilesTest, FilesWithoutRoomFailAloneAndTheOthersAreWritten) {
    const std::uint8_t zeros = index.AddOpener(std::make_shared<ZeroOpener>());
    const auto addEntry = [&](const wchar_t* name, std::uint8_t openerId, std::uint64_t key, std::uint64_t size) {
        NewEntry e;
        e.parent = index::kRootEntry;
        e.name = name;
        e.key = key;
        e.size = size;
        e.openerId = openerId;
        return index.AddEntries({e}).first;
    };
    // Key and size are the same number, about 152 GiB, so here the source really claims what the
    // entry lists. It exceeds the free space in both cases that use it.
    const std::uint32_t impossible = addEntry(L"impossible.bin", zeros, 163208770613ull, 163208770613ull);
    opener->data[9] = Pattern(300, 9);
    // Lists 3.5 GiB while its source holds 300 bytes. A plan that trusted the listed size would
    // leave this file out.
    const std::uint32_t claims = addEntry(L"claims 3.5 GB.bin", 0, 9, 3758096384ull);
    const std::uint64_t bBytes = 5 * 1024 * 1024 + 3;
    // The limits are chosen at the edge. b.bin fits into exactly its own size, so equal is enough.
    // The files 3, 4 and 6 need bBytes + 110 and get one byte less; claims and top.txt need 310
    // and get 309. Each of these fits alone, so the whole run is refused.
    const struct {
        const char* what;
        std::vector<std::uint32_t> selection;
        std::uint64_t free;
        std::vector<std::uint32_t> leftOut;  // the others are recovered
        bool refused;
    } cases[] = {
        {"an impossible size beside small files", {3, impossible, 6}, 8ull << 30, {impossible}, false},
        {"an impossible size beside a large file", {impossible, 4}, bBytes, {impossible}, false},
        {"a size claimed, fewer bytes delivered", {claims, 6}, 1000, {}, false},
        {"no room for the one file", {6}, 5, {6}, false},
        {"room for each, not for all", {3, 4, 6}, bBytes + 109, {}, true},
        {"room for each as delivered, not for all", {claims, 6}, 309, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty target: files left by the case before would take the names and
        // break the checks that nothing was written.
        fsys::remove_all(Out());
        fsys::create_directory(Out());
        std::vector<core::Progress> reports;
        const RecoverReport report =
            Run(c.selection, nullptr, [&reports](const core::Progress& p) { reports.push_back(p); },
                [&c](const std::wstring&, std::uint64_t& b) { return (b = c.free), true; });
        // The plan that a target dialog shows beforehand says what the run did.
        const SpacePlan plan = PlanSpace(index, c.selection, c.free, nullptr);
        // The plan counts the whole selection, including the files it leaves out.
        EXPECT_EQ(plan.files, c.selection.size());
        EXPECT_EQ(plan.refused, c.refused);
        EXPECT_EQ(plan.leftOutFiles, c.leftOut.size());
        std::uint64_t leftOutBytes = 0;  // these files deliver what their sizes claim
        for (const std::uint32_t out : c.leftOut) leftOutBytes += index.Entry(out).size;
        EXPECT_EQ(plan.leftOutBytes, leftOutBytes);
        if (c.refused) {
            EXPECT_EQ(report.result, Result::Error(ErrorCode::out_of_space, 112));
            // A refused run reports no items at all, unlike a run that goes on and lists each file
            // without room as failed.
            EXPECT_TRUE(report.items.empty());
            EXPECT_TRUE(fsys::is_empty(Out()));
            continue;
        }
        ASSERT_TRUE(report.result.ok()) << int(report.result.code);
        ASSERT_EQ(report.items.size(), c.selection.size());
        EXPECT_EQ(report.failed, c.leftOut.size());
        EXPECT_EQ(report.recovered, c.selection.size() - c.leftOut.size());
        std::uint64_t written = 0;
        for (std::size_t i = 0; i < c.selection.size(); ++i) {
            const RecoverItem& item = report.items[i];
            const index::EntryInfo entry = index.Entry(c.selection[i]);
            EXPECT_EQ(item.entry, c.selection[i]);
            const bool out = std::find(c.leftOut.begin(), c.leftOut.end(), item.entry) != c.leftOut.end();
            if (out) {
                EXPECT_EQ(item.status, RecoverStatus::Failed) << platform::WideToUtf8(entry.name);
                EXPECT_EQ(item.result, Result::Error(ErrorCode::out_of_space, 112));
                // No name was given to the file, so there is no output path to show.
                EXPECT_TRUE(item.outputPath.empty());
            } else {
                // Fewer bytes than listed: written, and said not to be whole.
                EXPECT_EQ(item.status, item.entry == claims ? RecoverStatus::RecoveredPartial : RecoverStatus::Recovered)
                    << platform::WideToUtf8(entry.name);
                // Adds up what was really written, so claims counts with 300 bytes and not with
                // its listed size.
                written += item.bytes;
            }
        }
        EXPECT_LE(written, c.free);
        EXPECT_EQ(report.bytesWritten, written);
        // The plan, made from the same free space, has to reach the same sum as the run did.
        EXPECT_EQ(plan.bytes, written);
        // The progress counts what is written: the files left out are in neither its total nor
        // its files, and the total is told before the first byte.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().bytesDone, 0u);
        for (const core::Progress& p : reports) {
            EXPECT_EQ(p.bytesTotal, written);
            EXPECT_LE(p.bytesDone, written);
        }
        EXPECT_EQ(reports.back().bytesDone, written);
        EXPECT_EQ(reports.back().itemsDone, report.recovered);
        // When the only file is left out there is nothing to write and no share to work out, so
        // the fraction is -1 instead of a division by zero.
        EXPECT_DOUBLE_EQ(reports.back().fraction, written == 0 ? -1.0 : 1.0);
        // Nothing was made of the files left out.
        for (const auto& file : fsys::recursive_directory_iterator(Out())) {
            if (!file.is_regular_file()) continue;
            const std::wstring name = platform::Utf8ToWide(file.path().filename().string());
            for (const std::uint32_t out : c.leftOut) EXPECT_NE(name, index.Entry(out).name);
        }
    }
}

TEST_F(RecoverFilesTest, UnopenableEntriesFailAndTheRunGoesOn) {
    // Takes away the bytes of a.txt after it was listed, so its opener returns null for key 1.
    opener->data.erase(1);
    const RecoverReport report = Run({3, 6});
    ASSERT_TRUE(report.result.ok());
    // The detail is 0 because no system call failed; the opener just had nothing to give.
    EXPECT_EQ(report.items[0].result, Result::Error(ErrorCode::not_found, 0));
    EXPECT_EQ(report.items[1].status, RecoverStatus::Recovered);
}

// A source that cancels the run once it has been read past its first block.
class CancellingOpener final : public index::IEntryOpener {
public:
    explicit CancellingOpener(core::CancelToken& cancel) : cancel_(cancel) {}
    std::unique_ptr<ByteSource> Open(std::uint64_t) override {
        struct Source final : ByteSource {
            core::CancelToken& cancel;
            explicit Source(core::CancelToken& c) : cancel(c) {}
            std::uint64_t Size() const override { return 12 * 1024 * 1024; }
            ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
                std::memset(buffer, 0x5A, static_cast<std::size_t>(length));
                // The first read, at offset 0, passes untouched. The second sets the token yet
                // still succeeds, so the run has to notice the cancel itself and cannot rely on a
                // read error.
                if (offset > 0) cancel.Cancel();
                return {};
            }
        };
        return std::make_unique<Source>(cancel_);
    }
    std::vector<index::EntryExtent> Extents(std::uint64_t) override { return {}; }

private:
    core::CancelToken& cancel_;
};

TEST_F(RecoverFilesTest, CancelMidFileLeavesNoPartialFile) {
    // The opener and its sources hold this token by reference, so it must live for as long as the
    // run reads from them.
    core::CancelToken cancel;
    const std::uint8_t id = index.AddOpener(std::make_shared<CancellingOpener>(cancel));
    NewEntry big;
    big.name = L"big.bin";
    big.size = 12 * 1024 * 1024;
    big.openerId = id;
    index.AddEntries({big});
    const auto bigIndex = static_cast<std::uint32_t>(index.EntryCount() - 1);
    const RecoverReport report = Run({6, bigIndex, 3}, &cancel);
    EXPECT_EQ(report.result.code, ErrorCode::cancelled);
    // top.txt was finished before the cancel and stays. big.bin gets an item saying cancelled and
    // its started file is removed. a.txt comes after it, so it has no item and its folder docs is
    // not made.
    ASSERT_EQ(report.items.size(), 2u);
    EXPECT_EQ(report.items[0].status, RecoverStatus::Recovered);
    EXPECT_EQ(report.items[1].status, RecoverStatus::Cancelled);
    EXPECT_EQ(report.recovered, 1u);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_TRUE(fsys::exists(Out() / "Scan" / "top.txt"));
    EXPECT_FALSE(fsys::exists(Out() / "Scan" / "big.bin"));
    EXPECT_FALSE(fsys::exists(Out() / "Scan" / "docs"));
}

// Through the import: a scripted reader whose files lie on a device with unreadable sectors, and
// one whose reader serves zeros where it cannot find the data (listed whole, as a session stored
// before its reader could tell lists it): that file is not whole, its zeros zero-filled.
TEST(RecoverFromDevice, UnreadableSectorsGiveGapsAndReadErrorsDeleteTheFile) {
    auto image = std::make_shared<std::vector<std::uint8_t>>(test::PatternBytes(0, 1 << 20));
    auto device = std::make_shared<test::FaultDevice>(image, 512);
    // Sectors 20 and 21 cover device bytes 10240 to 11263. Of the files below, only gaps.bin,
    // stored from 8192 to 16383, crosses them.
    device->FailSector(20, 23);  // CRC error, for good: zero-filled by the salvaging read
    device->FailSector(21, 23);
    auto fs = std::make_shared<test::ScriptedFileSystem>();
    fs->device = device;
    fs->batches = {{test::Entry(10, 5, L"clean.bin", false, false, 4096), test::Entry(11, 5, L"gaps.bin", false, false, 8192),
                    test::Entry(12, 5, L"short.bin", false, false, 6000), test::Entry(13, 5, L"beyond.bin", false, false, 100),
                    test::Entry(14, 5, L"lost.bin", false, false, 4096)}};
    // short.bin starts 1000 bytes before the end of the 1 MiB device, so 5000 of its 6000 bytes
    // lie outside. beyond.bin starts at 2 MiB and has nothing on the device. lost.bin has 2048
    // stored bytes, then a piece served as zeros.
    fs->extents = {{10, {{0, 4096, 0}}}, {11, {{8192, 8192, 0}}}, {12, {{(1 << 20) - 1000, 6000, 0}}},
                   {13, {{2 << 20, 100, 0}}}, {14, {{4096, 2048, 0}, {0, 2048, 1, 1}}}};
    fs->sizes = {{10, 4096}, {11, 8192}, {12, 6000}, {13, 100}, {14, 4096}};
    FileIndex index;
    ASSERT_TRUE(index::ImportFileSystem(fs, index, core::CancelToken{}, {}, index::kTopEntry).ok());
    test::ScratchDir target;
    RecoverOptions options;
    options.targetFolder = target.Wide();
    options.keepFolderStructure = false;
    const RecoverReport report =
        RecoverFiles(index, {index::kTopEntry}, io::SourceInfo{}, options, nullptr, {}, Allow, {});
    ASSERT_TRUE(report.result.ok());
    std::map<std::string, RecoverItem> byName;
    for (const RecoverItem& item : report.items) byName[platform::WideToUtf8(index.Entry(item.entry).name)] = item;
    EXPECT_EQ(byName["clean.bin"].status, RecoverStatus::Recovered);
    EXPECT_EQ(byName["gaps.bin"].status, RecoverStatus::RecoveredWithGaps);
    EXPECT_EQ(byName["gaps.bin"].zeroFilled, 2u);
    EXPECT_EQ(byName["lost.bin"].status, RecoverStatus::RecoveredPartial);
    // The zeros are counted in sectors: 2048 bytes of lost.bin are 4 sectors of 512, as the two
    // bad sectors make 2 for gaps.bin.
    EXPECT_EQ(byName["lost.bin"].zeroFilled, 4u);
    // The zero range is given by device position: the file's data starts at 4096, so its second
    // half starts at 6144.
    EXPECT_EQ(ReadFileBytes(target.path() / "lost.bin"), test::Expected(4096, 4096, {{6144, 2048}}));
    // Two from gaps.bin and four from lost.bin. The missing tail of short.bin makes it a file with
    // gaps but adds nothing to this count.
    EXPECT_EQ(report.zeroFilled, 6u);
    EXPECT_EQ(ReadFileBytes(target.path() / "gaps.bin"),
              test::Expected(8192, 8192, {{20 * 512, 1024}}));
    // Its data runs past the device end: the bytes beyond were never delivered.
    EXPECT_EQ(byName["short.bin"].status, RecoverStatus::RecoveredWithGaps);
    // The file keeps its full listed length although only 1000 bytes could be read.
    EXPECT_EQ(fsys::file_size(target.path() / "short.bin"), 6000u);
    // A file with no byte delivered is a failure and is not kept, unlike one that has at least
    // some of its data.
    EXPECT_EQ(byName["beyond.bin"].status, RecoverStatus::Failed);
    EXPECT_EQ(byName["beyond.bin"].result.code, ErrorCode::read_error);
    EXPECT_FALSE(fsys::exists(target.path() / "beyond.bin"));
    // Files with gaps and partial files count as recovered; only beyond.bin does not.
    EXPECT_EQ(report.recovered, 4u);

    // A device that goes away: the file is deleted and the item says so; the run goes on.
    device->LoseDeviceAfter(0, 1167);
    // A fresh target, so that files of the first run cannot hide whether this run left anything
    // behind.
    test::ScratchDir second;
    options.targetFolder = second.Wide();
    const RecoverReport lost = RecoverFiles(index, {index::kTopEntry}, io::SourceInfo{}, options, nullptr, {}, Allow, {});
    ASSERT_TRUE(lost.result.ok());
    EXPECT_EQ(lost.failed, 5u);
    ASSERT_EQ(lost.items.size(), 5u);
    // Items come in name order: beyond, clean, gaps, lost, short. That puts clean.bin at position
    // 1.
    EXPECT_EQ(lost.items[1].result, Result::Error(ErrorCode::device_removed, 1167));  // clean.bin
    EXPECT_TRUE(fsys::is_empty(second.path()));
}

// An image file's device whose in-kernel copy works, stops part way, or is refused by the OS:
// whichever way the bytes go, the files hold the image's bytes.
enum class CopyMode { kPlain, kStopsPartWay, kRefused };

class CopyModeDevice final : public io::BlockDevice {
public:
    CopyModeDevice(std::shared_ptr<io::BlockDevice> parent, CopyMode mode) : parent_(std::move(parent)), mode_(mode) {}
    std::uint64_t Size() const override { return parent_->Size(); }
    std::uint32_t SectorSize() const override { return parent_->SectorSize(); }
    std::uint32_t PhysicalSectorSize() const override { return parent_->PhysicalSectorSize(); }
    const io::SourceInfo& Info() const override { return parent_->Info(); }
    io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return parent_->Read(offset, buffer, length);
    }
    std::vector<ByteRange> BadRanges() const override { return parent_->BadRanges(); }
    std::uint32_t CopyOut(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                          std::uint64_t& copied) override {
        // Set before the refusal is returned, so a caller that goes on with ordinary reads starts
        // from byte 0.
        copied = 0;
        if (mode_ == CopyMode::kRefused) return io::kStatusCopyNotSupported;
        // Part way: an odd count (just over half), then a failing read.
        const std::uint64_t want = mode_ == CopyMode::kStopsPartWay ? length / 2 + 1 : length;
        // In the part-way mode a request of 777 bytes passes on 389. The caller has to continue
        // from the copied count; starting again or trusting the full length would damage the file.
        std::uint32_t status = parent_->CopyOut(offset, want, target, copied);
        kernelBytes += copied;
        // Reported only when the shortened copy itself went well, so a real error of the parent is
        // passed on as it is. Requests of one or two bytes are not shortened by the formula and
        // succeed.
        if (status == 0 && want < length) status = 1117;  // ERROR_IO_DEVICE after the first bytes
        return status;
    }
    // Atomic because small files may be copied side by side, each copy adding to the same counter.
    std::atomic<std::uint64_t> kernelBytes{0};

private:
    std::shared_ptr<io::BlockDevice> parent_;
    CopyMode mode_;
};

// What a file of these pieces holds on an image of PatternBytes: sparse pieces, the part past the
// pieces and the part past the image read as zeros.
Bytes PiecesOfPattern(const std::vector<fs::FileExtent>& pieces, std::uint64_t size, std::uint64_t imageSize) {
    Bytes bytes;
    for (const fs::FileExtent& piece : pieces) {
        Bytes part(piece.length, 0);
        // The bound has to be checked before the subtraction below: both numbers are unsigned, and
        // a piece starting past the image would wrap round to a huge length.
        if (piece.sparse == 0 && piece.deviceOffset < imageSize) {
            const Bytes stored =
                test::PatternBytes(piece.deviceOffset, std::min(piece.length, imageSize - piece.deviceOffset));
            std::copy(stored.begin(), stored.end(), part.begin());
        }
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    // Cuts as well as pads. near2.bin has a piece of 4096 bytes but a size of 3000, so the end is
    // dropped; pieces.bin has 16192 bytes in pieces and gets 3808 zeros to reach 20000.
    bytes.resize(size, 0);
    return bytes;
}

// Through the import: each written file's outcome says what it is. A file its reader judged not
// whole (live or deleted), or one served shorter than the index lists (a scan saved before sizes
// were held), is written partial; one whose end the reader could not tell may be short.
TEST(RecoverFromReader, OutcomesSayWhetherAFileIsWhole) {
    struct Case {
        const wchar_t* name;
        bool deleted;
        std::uint64_t listed;
        std::size_t served;
        fs::Recoverability verdict;
        std::uint16_t hints;
        RecoverStatus status;
    };
    // listed.bin is the one case where the reader's verdict is good and the outcome is still
    // partial, because 4096 bytes were served for 8192 listed. The last two are deleted files with
    // different verdicts, showing that being deleted does not decide the outcome.
    const Case cases[] = {
        {L"whole.bin", false, 3000, 3000, fs::Recoverability::Recoverable, 0, RecoverStatus::Recovered},
        {L"held.bin", false, 4096, 4096, fs::Recoverability::Partial, 0, RecoverStatus::RecoveredPartial},
        {L"short.img", false, 8192, 8192, fs::Recoverability::Recoverable, fs::FsEntryHint::kMayBeShort,
         RecoverStatus::RecoveredMayBeShort},
        {L"listed.bin", false, 8192, 4096, fs::Recoverability::Recoverable, 0, RecoverStatus::RecoveredPartial},
        {L"gone.bin", true, 2000, 2000, fs::Recoverability::Partial, 0, RecoverStatus::RecoveredPartial},
        {L"found.bin", true, 2000, 2000, fs::Recoverability::Recoverable, 0, RecoverStatus::Recovered},
    };
    auto fs = std::make_shared<test::ScriptedFileSystem>();
    fs->batches.emplace_back();
    // The variable fs hides the namespace of that name for ordinary use, but before a double colon
    // the language looks only for namespaces and types, so this still names the engine's type.
    fs::FileId id = 10;
    for (const Case& c : cases) {
        fs::FsEntry entry = test::Entry(id, fs->root, c.name, false, c.deleted, c.listed);
        entry.hints = c.hints;
        // A live entry carries its verdict with it in the listing, while for a deleted one the
        // scripted reader keeps it by file id. Both ways have to reach the outcome.
        if (c.deleted) {
            fs->verdicts[id] = c.verdict;
        } else {
            entry.verdict = c.verdict;
        }
        fs->batches[0].push_back(entry);
        fs->contents[id] = Pattern(c.served, static_cast<std::uint8_t>(id));
        ++id;
    }
    FileIndex index;
    ASSERT_TRUE(index::ImportFileSystem(fs, index, core::CancelToken{}, {}, index::kTopEntry).ok());
    test::ScratchDir target;
    RecoverOptions options;
    options.targetFolder = target.Wide();
    options.keepFolderStructure = false;
    const RecoverReport report = RecoverFiles(index, {index::kTopEntry}, io::SourceInfo{}, options, nullptr, {}, Allow, {});
    ASSERT_TRUE(report.result.ok());
    ASSERT_EQ(report.items.size(), std::size(cases));
    std::map<std::wstring, RecoverItem> byName;
    for (const RecoverItem& item : report.items) byName[index.Entry(item.entry).name] = item;
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.name));
        const RecoverItem& item = byName[c.name];
        EXPECT_EQ(item.status, c.status);
        // A file served short is written as short as it came; it is not padded with zeros to the
        // listed size.
        EXPECT_EQ(item.bytes, c.served);
        EXPECT_EQ(item.zeroFilled, 0u);
        EXPECT_EQ(fsys::file_size(Native(item.outputPath)), c.served);
    }
    EXPECT_EQ(report.recovered, std::size(cases));
    EXPECT_EQ(report.zeroFilled, 0u);
}

TEST(RecoverFromImage, EveryCopyPathWritesTheImageBytes) {
    constexpr std::uint64_t kImageBytes = 3 << 20;
    test::ScratchDir images;
    images.WriteFile("disk.img", test::PatternBytes(0, kImageBytes));
    const io::OpenResult opened = io::OpenPath(images.Wide(L"disk.img"));
    ASSERT_TRUE(opened.device) << opened.result.detail;
    struct File {
        std::wstring name;
        std::vector<fs::FileExtent> pieces;
        std::uint64_t size;
    };
    // odd.bin starts and ends off any sector border, which the copy has to handle to the byte. Of
    // past.bin only the first 1000 bytes exist in the image. The gaps between the three neighbours
    // are 3192 and 100 bytes, so a joint read that hands out the wrong part shows in the
    // comparison.
    const std::vector<File> files = {
        {L"whole.bin", {{0, 300000, 0}}, 300000},
        {L"odd.bin", {{123457, 777, 0}}, 777},
        {L"pieces.bin", {{700000, 5000, 0}, {0, 8192, 1}, {100, 3000, 0}}, 20000},  // a hole, a tail of zeros
        // Neighbours, read in one go (the gaps between them hold other bytes).
        {L"near1.bin", {{2000000, 5000, 0}}, 5000},
        {L"near2.bin", {{2008192, 4096, 0}}, 3000},
        {L"near3.bin", {{2012388, 7000, 0}}, 7000},
        // Copied by the run's thread; beside the others where the target says it has room.
        {L"big.bin", {{1 << 20, 3 << 19, 0}}, 3 << 19},
        {L"past.bin", {{kImageBytes - 1000, 6000, 0}}, 6000},                      // runs past the image
    };
    std::vector<Bytes> expected;
    for (const File& file : files) expected.push_back(PiecesOfPattern(file.pieces, file.size, kImageBytes));
    // Other places where the target may lie: another file system than the image's (tmpfs).
    std::vector<fsys::path> elsewhere = {""};
    std::error_code error;
    if (fsys::is_directory("/dev/shm", error)) elsewhere.push_back("/dev/shm");
    // Claims 1 TiB free, enough for all files together; the empty function in the loop below
    // stands for a run that is told nothing about room.
    const FreeSpaceFn roomForAll = [](const std::wstring&, std::uint64_t& bytes) { return (bytes = 1ull << 40), true; };
    for (const CopyMode mode : {CopyMode::kPlain, CopyMode::kStopsPartWay, CopyMode::kRefused}) {
        for (const fsys::path& place : elsewhere) {
            for (const FreeSpaceFn& freeSpace : {FreeSpaceFn{}, roomForAll}) {
                SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " in " << place.string()
                                                << (freeSpace ? ", room said" : ""));
                // Made anew for each combination, so the byte counter starts at zero and shows
                // what this run alone copied.
                auto device = std::make_shared<CopyModeDevice>(opened.device, mode);
                auto fs = std::make_shared<test::ScriptedFileSystem>();
                fs->device = device;
                std::vector<fs::FsEntry> batch;
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const fs::FileId id = 10 + i;
                    batch.push_back(test::Entry(id, 5, files[i].name, false, false, files[i].size));
                    fs->extents[id] = files[i].pieces;
                    fs->sizes[id] = files[i].size;
                }
                fs->batches = {batch};
                FileIndex index;
                ASSERT_TRUE(index::ImportFileSystem(fs, index, core::CancelToken{}, {}, index::kTopEntry).ok());
                // In the shared place the folder takes its name from the scratch folder, which
                // keeps it apart from other folders there.
                const fsys::path target = place.empty() ? images.path() / "out"
                                                        : place / ("velmora-copy-" + images.path().filename().string());
                fsys::create_directories(target);
                RecoverOptions options;
                options.targetFolder = platform::Utf8ToWide(target.string());
                options.keepFolderStructure = false;
                const RecoverReport report =
                    RecoverFiles(index, {index::kTopEntry}, io::SourceInfo{}, options, nullptr, {}, Allow, freeSpace);
                EXPECT_TRUE(report.result.ok());
                // All files count as recovered in each mode, including past.bin, whose tail is not
                // in the image. A copy that stops or is refused must not show as a failure.
                EXPECT_EQ(report.recovered, files.size());
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const std::string name = platform::WideToUtf8(files[i].name);
                    EXPECT_TRUE(ReadFileBytes(target / name) == expected[i]) << name;
                }
#ifndef _WIN32
                // Linux copies image bytes inside the kernel (within a file system or across): the
                // paths above were really taken.
                if (mode != CopyMode::kRefused) {
                    EXPECT_GT(device->kernelBytes.load(), 0u);
                }
#endif
                // The scratch folder does not clean up the other place, and the next combination
                // needs free names: with old files left in place the new ones would be numbered
                // and the comparison would read the old bytes.
                fsys::remove_all(target, error);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::engine::recover
