// The reader against The Sleuth Kit on volumes made by mkntfs and ntfs-3g: the same entries as
// fls lists, the same bytes as icat reads, verdicts as ntfsundelete judges them, and the
// allocation map as $Bitmap holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/index/open_file_system.h"
#include "engine/recover/extent_source.h"
#include "ntfs_fixture.h"

namespace velmora::engine::fs::ntfs::test {
namespace ntfs_volume_listing_test {

using velmora::test::CollectingSink;
using velmora::test::EntryPaths;

constexpr std::string_view kOrphans = "$OrphanFiles/";

struct Listed {
    std::string path;
    bool deleted = false;
    bool directory = false;
    std::uint64_t size = 0;
    std::uint32_t record = 0;

    [[nodiscard]] bool Orphan() const { return path.rfind(kOrphans, 0) == 0; }
    [[nodiscard]] std::string BaseName() const { return path.substr(path.rfind('/') + 1); }
    [[nodiscard]] std::string Text() const {
        std::ostringstream out;
        out << (deleted ? "* " : "  ") << (directory ? "d " : "r ") << path << " size " << size << " record " << record;
        return out.str();
    }
    [[nodiscard]] auto Key(bool byName) const {
        return std::make_tuple(byName ? BaseName() : path, byName ? record : 0u, deleted, directory, size);
    }
};

std::string StreamName(const std::string& path) {
    const std::size_t colon = path.find(':', path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    return colon == std::string::npos ? std::string() : path.substr(colon + 1);
}

// What fls lists that this reader deliberately does not, or lists differently:
//  - the system files (records 0-15) and the $Extend tree: not user data;
//  - Zone.Identifier, SmartScreen and WofCompressedData streams: not user data (the last is the
//    WOF file's own content, which the file's entry serves raw, with that stream's size);
//  - "(realloc)" names: index entries whose record now belongs to another file;
//  - directory sizes: fls gives the index size, readers give 0;
//  - orphans: where either side files an entry under $OrphanFiles, it is matched by record and
//    name only; fls names nameless records "OrphanFile-N", the reader names those with data
//    "mft_record_N" and skips the rest.
std::vector<Listed> FlsAsReaderSeesIt(const std::vector<FlsEntry>& fls) {
    std::map<std::string, std::uint64_t> wofSizes;
    for (const auto& e : fls)
        if (StreamName(e.line.path) == "WofCompressedData")
            wofSizes[e.line.path.substr(0, e.line.path.size() - std::string(":WofCompressedData").size())] = e.size;
    std::vector<Listed> out;
    for (const auto& e : fls) {
        const auto& line = e.line;
        if (line.type == "V/V" || line.realloc) continue;
        const std::uint32_t record = e.Record();
        if (record < 16 || line.path.rfind("$Extend/", 0) == 0) continue;
        const std::string stream = StreamName(line.path);
        if (stream == "Zone.Identifier" || stream == "SmartScreen" || stream == "WofCompressedData") continue;
        Listed item{line.path, line.deleted, line.type.back() == 'd', e.size, record};
        if (item.directory) item.size = 0;
        if (auto wof = wofSizes.find(line.path); wof != wofSizes.end()) item.size = wof->second;
        const std::string nameless = std::string(kOrphans) + "OrphanFile-" + std::to_string(record);
        if (item.path == nameless) item.path = std::string(kOrphans) + "mft_record_" + std::to_string(record);
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<Listed> ReaderListing(const std::vector<FsEntry>& entries, FileId root) {
    std::vector<Listed> out;
    for (const auto& p : EntryPaths(entries, root))
        out.push_back({p.path, p.entry->deleted != 0, p.entry->isDirectory != 0, p.entry->size, RecordOf(p.entry->id)});
    return out;
}

// Matches placed entries by path, then entries either side files as orphans by record and name.
// Returns the differences as text lines; nameless fls orphans the reader skips are no difference.
std::vector<std::string> Differences(std::vector<Listed> ours, std::vector<Listed> theirs) {
    std::vector<std::string> diff;
    auto matchBy = [&](bool byName) {
        for (auto it = ours.begin(); it != ours.end();) {
            auto other = std::find_if(theirs.begin(), theirs.end(), [&](const Listed& t) {
                return (byName || (!t.Orphan() && !it->Orphan())) && t.Key(byName) == it->Key(byName);
            });
            if (other != theirs.end() && (!byName || other->Orphan() || it->Orphan())) {
                theirs.erase(other);
                it = ours.erase(it);
            } else {
                ++it;
            }
        }
    };
    matchBy(false);
    matchBy(true);
    for (const auto& o : ours) diff.push_back("reader only: " + o.Text());
    for (const auto& t : theirs)
        if (t.BaseName().rfind("mft_record_", 0) != 0) diff.push_back("fls only:    " + t.Text());
    return diff;
}

struct Enumerated {
    std::unique_ptr<NtfsVolume> volume;
    CollectingSink sink;
    std::vector<velmora::test::PathedEntry> paths;
};

void EnumerateFixture(const VolumeFixture& f, Enumerated& out) {
    auto device = FileDevice(f);
    ASSERT_TRUE(device) << f.name;
    Result result;
    out.volume = NtfsVolume::Open(device, result);
    ASSERT_TRUE(out.volume) << f.name << ": " << static_cast<int>(result.code);
    core::CancelToken cancel;
    ASSERT_TRUE(out.volume->Enumerate(out.sink, cancel, {}).ok());
    out.paths = EntryPaths(out.sink.entries, out.volume->RootId());
}

bool HaveFixtures() {
    for (const auto& f : VolumeFixtures())
        if (!velmora::test::FixtureExists(FixtureFile(f, ".img")) || !velmora::test::FixtureExists(FixtureFile(f, ".fls")))
            return false;
    return true;
}

#define REQUIRE_NTFS_FIXTURES()                                                                               \
    if (!HaveFixtures()) {                                                                                    \
        VELMORA_SKIP_OR_FAIL("NTFS fixtures missing (tests/fixtures/gen/ntfs_volumes.sh needs ntfs-3g and FUSE)"); \
    }

TEST(NtfsVolumeListing, EntriesEqualFlsExceptTheStatedDifferences) {
    REQUIRE_NTFS_FIXTURES();
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        Enumerated e;
        EnumerateFixture(f, e);
        const auto fls = ParseLongListing(FixtureText(f, ".fls"));
        ASSERT_GT(fls.size(), 100u);
        const auto diff = Differences(ReaderListing(e.sink.entries, e.volume->RootId()), FlsAsReaderSeesIt(fls));
        std::string text;
        for (const auto& d : diff) text += d + "\n";
        EXPECT_TRUE(diff.empty()) << text;

        // fls -d lists the deleted entries; every one it names that the reader keeps is deleted here.
        std::set<std::string> deletedHere;
        for (const auto& p : e.paths)
            if (p.entry->deleted) deletedHere.insert(p.path);
        for (const auto& d : FlsAsReaderSeesIt(ParseLongListing(FixtureText(f, ".fls-d"))))
            if (!d.Orphan()) {
                EXPECT_EQ(deletedHere.count(d.path), 1u) << d.path;
            }
    }
}

// Joins the reader's entries with fls' addresses by path: the icat digest of each file.
std::map<std::string, std::string> AddressByPath(const VolumeFixture& f) {
    std::map<std::string, std::string> out;
    for (const auto& e : ParseLongListing(FixtureText(f, ".fls"))) out[e.line.path] = e.line.address;
    return out;
}

// A fixture enumerated, with fls' addresses and icat's digests at hand.
struct WithIcat : Enumerated {
    std::map<std::string, std::string> address;
    std::map<std::string, IcatDigest> icat;
};

void EnumerateWithIcat(const VolumeFixture& f, WithIcat& out) {
    EnumerateFixture(f, out);
    out.address = AddressByPath(f);
    out.icat = ParseIcat(FixtureText(f, ".icat"));
}

TEST(NtfsVolumeListing, DataEqualsIcat) {
    REQUIRE_NTFS_FIXTURES();
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        WithIcat e;
        EnumerateWithIcat(f, e);
        const auto& address = e.address;
        const auto& icat = e.icat;
        ASSERT_FALSE(icat.empty());
        int compared = 0, compressed = 0, sparse = 0, resident = 0;
        for (const auto& p : e.paths) {
            if (p.entry->isDirectory) continue;
            const bool stream = p.entry->name.find(L':') != std::wstring::npos;
            EXPECT_EQ((p.entry->hints & FsEntryHint::kStream) != 0, stream) << p.path;
            EXPECT_EQ(StreamOf(p.entry->id) != 0, stream) << p.path;
            if (p.path == "wof.dat") {
                EXPECT_EQ(p.entry->hints, FsEntryHint::kRawCompressed);
                EXPECT_EQ(p.entry->attributes & 0xC00u, 0xC00u);
            }
            std::string path = p.path;
            if ((p.entry->hints & FsEntryHint::kRawCompressed) != 0) path += ":WofCompressedData";
            const auto a = address.find(path);
            if (a == address.end()) continue;
            const auto digest = icat.find(a->second);
            ASSERT_NE(digest, icat.end()) << path;
            auto source = e.volume->Open(p.entry->id);
            ASSERT_TRUE(source) << path;
            EXPECT_EQ(source->Size(), digest->second.size) << path;
            const auto bytes = ReadAll(*source);
            EXPECT_EQ(Sha256Hex(bytes), digest->second.sha256) << path;
            ++compared;

            // Extents describe the same bytes whenever there are any.
            const auto extents = e.volume->Extents(p.entry->id);
            if (!extents.empty()) {
                auto again = recover::MakeExtentSource(FileDevice(f), extents, source->Size());
                EXPECT_EQ(ReadAll(*again), bytes) << path;
                if (std::any_of(extents.begin(), extents.end(), [](const FileExtent& x) { return x.sparse; })) ++sparse;
            } else if (source->Size() > 4096) {
                ++compressed;
            } else {
                ++resident;
            }
        }
        EXPECT_GT(compared, 60);
        EXPECT_GT(sparse, 0);
        EXPECT_GT(resident, 10);
        // Every live file is listed as served and judged, its runs decoded while listing.
        EXPECT_EQ(velmora::test::LiveFilesNotAsServed(*e.volume, e.sink.entries), std::vector<std::string>{});
        if (std::string(f.name) != "ntfs_c64k") {  // no compression beyond 4 KiB clusters
            EXPECT_GE(compressed, 5);
        }
    }
}

// Recovery opens files from several threads at once: each thread gets the same bytes as icat
// reads, whatever the others read meanwhile.
TEST(NtfsVolumeListing, DataReadOnSeveralThreadsAtOnceEqualsIcat) {
    REQUIRE_NTFS_FIXTURES();
    constexpr int kThreads = 4;
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        WithIcat e;
        EnumerateWithIcat(f, e);
        std::vector<std::pair<FileId, std::string>> expected;  // id, sha256
        for (const auto& p : e.paths) {
            if (p.entry->isDirectory || (p.entry->hints & FsEntryHint::kRawCompressed) != 0) continue;
            const auto a = e.address.find(p.path);
            if (a == e.address.end()) continue;
            if (const auto digest = e.icat.find(a->second); digest != e.icat.end())
                expected.emplace_back(p.entry->id, digest->second.sha256);
        }
        ASSERT_GT(expected.size(), 60u);
        std::mutex lock;
        std::vector<std::string> wrong;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread starts elsewhere in the list, so that they read different records.
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    const auto& [id, sha] = expected[(i + t * expected.size() / kThreads) % expected.size()];
                    static_cast<void>(e.volume->Assess(id));
                    static_cast<void>(e.volume->Extents(id));
                    auto source = e.volume->Open(id);
                    if (!source || Sha256Hex(ReadAll(*source)) != sha) {
                        std::lock_guard guard(lock);
                        wrong.push_back(std::to_string(RecordOf(id)));
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first record " << wrong.front();
        EXPECT_TRUE(e.volume->ServesReadsConcurrently());
    }
}

// ntfsundelete -s: "inode flags percent ..."; flags "F/D", "N/R" (non-resident/resident), "C" compressed.
std::map<std::uint32_t, std::pair<std::string, int>> ParseUndelete(const std::string& text) {
    std::map<std::uint32_t, std::pair<std::string, int>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint32_t inode = 0;
        std::string flags, percent;
        if (!(fields >> inode >> flags >> percent) || percent.empty() || percent.back() != '%') continue;
        out[inode] = {flags, std::stoi(percent)};
    }
    return out;
}

TEST(NtfsVolumeListing, VerdictsAgreeWithNtfsundelete) {
    REQUIRE_NTFS_FIXTURES();
    int shared = 0;
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        Enumerated e;
        EnumerateFixture(f, e);
        const auto undelete = ParseUndelete(FixtureText(f, ".undelete"));
        ASSERT_FALSE(undelete.empty());
        std::map<std::string, Recoverability> byPath;
        for (const auto& p : e.paths) {
            if (!p.entry->deleted || p.entry->isDirectory) continue;
            const Recoverability verdict = e.volume->Assess(p.entry->id);
            byPath[p.path] = verdict;
            // ntfsundelete judges by $Bitmap alone: older.bin's clusters are free, but newer.bin,
            // deleted after it, names them too and wrote them last.
            if (StreamOf(p.entry->id) != 0 || p.path == "older.bin") continue;
            const auto u = undelete.find(RecordOf(p.entry->id));
            ASSERT_NE(u, undelete.end()) << p.path;
            // ntfsundelete does not judge compressed files (it says 0%).
            if (u->second.first.find('C') != std::string::npos) continue;
            const int percent = u->second.second;
            const Recoverability expected = percent == 100 ? Recoverability::Recoverable
                                            : percent == 0 ? Recoverability::Overwritten
                                                           : Recoverability::Partial;
            EXPECT_EQ(verdict, expected) << p.path << " " << percent << "%";
        }
        EXPECT_EQ(byPath["victim.bin"], Recoverability::Overwritten);
        EXPECT_EQ(byPath["partial.bin"], Recoverability::Partial);
        EXPECT_EQ(byPath["deleted_root.bin"], Recoverability::Recoverable);
        EXPECT_EQ(byPath["compressed/deleted_comp.txt"], Recoverability::Recoverable);
        EXPECT_EQ(byPath["gone/inner/c.bin"], Recoverability::Recoverable);
        EXPECT_EQ(byPath["deleted_small.txt:extra"], Recoverability::Recoverable);
        // Where newer.bin took older.bin's clusters (ntfs-3g put it elsewhere on the smallest
        // volume, where the filler took them), only newer.bin's bytes are there.
        EXPECT_EQ(byPath["older.bin"], Recoverability::Overwritten);
        EXPECT_EQ(byPath["newer.bin"], Recoverability::Recoverable);
        const FsEntry* older = nullptr;
        const FsEntry* newer = nullptr;
        for (const auto& p : e.paths) {
            if (p.path == "older.bin") older = p.entry;
            if (p.path == "newer.bin") newer = p.entry;
        }
        ASSERT_TRUE(older && newer);
        if (e.volume->Extents(older->id) == e.volume->Extents(newer->id)) ++shared;

        // A later reader without the enumeration's cache judges the same, except where only the
        // enumeration can tell that a later deleted file took the clusters.
        Result result;
        auto fresh = NtfsVolume::Open(FileDevice(f), result);
        ASSERT_TRUE(fresh);
        for (const auto& p : e.paths) {
            if (p.entry->deleted && !p.entry->isDirectory && p.path != "older.bin") {
                EXPECT_EQ(fresh->Assess(p.entry->id), byPath[p.path]) << p.path;
            }
        }
        for (const auto& p : e.paths)
            if (!p.entry->deleted && !p.entry->isDirectory) {
                EXPECT_EQ(fresh->Assess(p.entry->id), Recoverability::Recoverable) << p.path;
                break;
            }
    }
    EXPECT_GE(shared, 3) << "volumes where newer.bin took older.bin's clusters";
}

// Every fact of every entry, in the order handed over, with the verdicts of deleted ones.
std::string ListingText(const VolumeFixture& f, NtfsVolume::ParseSplit split) {
    Result result;
    const auto volume = NtfsVolume::Open(FileDevice(f), result);
    if (!volume) return "not opened";
    volume->SetParseSplit(split);
    CollectingSink sink;
    core::CancelToken cancel;
    if (!volume->Enumerate(sink, cancel, {}).ok()) return "not enumerated";
    std::ostringstream text;
    for (const FsEntry& e : sink.entries) {
        text << std::hex << e.id << ' ' << e.parent << ' ' << platform::WideToUtf8(e.name) << ' '
             << int{e.isDirectory} << int{e.deleted} << ' ' << e.size << ' ' << e.modified << ' ' << e.created << ' '
             << e.accessed << ' ' << e.attributes << ' ' << e.hints;
        if (e.deleted != 0) text << " verdict " << static_cast<int>(volume->Assess(e.id));
        text << '\n';
    }
    return text.str();
}

// The MFT parsed ahead on several threads, in chunks of any size, lists exactly what it lists
// parsed in order on the caller's thread alone.
TEST(NtfsVolumeListing, ParsingOnThreadsListsTheSameAsInOrder) {
    REQUIRE_NTFS_FIXTURES();
    const NtfsVolume::ParseSplit splits[] = {{4, 0}, {4, 3}, {3, 1}, {2, 64}, {1, 5}};
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        const std::string inOrder = ListingText(f, {1, 0});
        ASSERT_GT(std::count(inOrder.begin(), inOrder.end(), '\n'), 50);
        for (const auto& split : splits)
            EXPECT_EQ(ListingText(f, split), inOrder) << split.threads << " threads, chunks of " << split.chunkRecords;
    }
}

TEST(NtfsVolumeListing, AllocationMapEqualsBitmapFile) {
    REQUIRE_NTFS_FIXTURES();
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        Result result;
        auto volume = NtfsVolume::Open(FileDevice(f), result);
        ASSERT_TRUE(volume);
        const auto bitmapFile = velmora::test::ReadFixture(FixtureFile(f, ".bitmap"));
        const std::uint64_t clusters = volume->Info().clusterCount;
        ASSERT_GE(bitmapFile.size() * 8, clusters);
        auto inUse = [&](std::uint64_t c) { return ((bitmapFile[c / 8] >> (c % 8)) & 1) != 0; };

        EXPECT_EQ(volume->Info().freeBytes, 0u);  // not known before the map was walked
        Bitmap bits;
        ASSERT_TRUE(volume->AllocationBitmap(bits));
        ASSERT_EQ(bits.bitCount, clusters);
        std::uint64_t free = 0;
        for (std::uint64_t c = 0; c < clusters; ++c) {
            ASSERT_EQ(bits.Test(c), inUse(c)) << "cluster " << c;
            free += inUse(c) ? 0 : 1;
        }
        EXPECT_EQ(volume->Info().freeBytes, free * volume->Info().clusterSize);

        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs, expected;
        core::CancelToken cancel;
        ASSERT_TRUE(volume->ForEachFreeRun(
            [&](std::uint64_t first, std::uint64_t count) {
                runs.emplace_back(first, count);
                return true;
            },
            cancel));
        bits.ForEachRun(false, [&](std::uint64_t first, std::uint64_t count) { expected.emplace_back(first, count); }, 0,
                        clusters);
        EXPECT_EQ(runs, expected);
        ASSERT_FALSE(runs.empty());
        std::size_t calls = 0;
        EXPECT_FALSE(volume->ForEachFreeRun([&](std::uint64_t, std::uint64_t) { return ++calls, false; }, cancel));
        EXPECT_EQ(calls, 1u);
    }
}

TEST(NtfsVolumeListing, VolumeFactsAndOpenerChain) {
    REQUIRE_NTFS_FIXTURES();
    for (const auto& f : VolumeFixtures()) {
        SCOPED_TRACE(f.name);
        auto device = FileDevice(f);
        Result result;
        auto reader = index::OpenFileSystemOfKind(device, kFsUnknown, result);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(reader->Kind(), kFsNtfs);
        const FsInfo info = reader->Info();
        EXPECT_EQ(info.kind, kFsNtfs);
        EXPECT_EQ(info.totalBytes + f.sectorSize, device->Size());  // the last sector holds the backup boot sector
        EXPECT_EQ(info.clusterSize * info.clusterCount, info.totalBytes - info.totalBytes % info.clusterSize);
        EXPECT_EQ(info.clusterZeroOffset, 0u);
        EXPECT_EQ(platform::WideToUtf8(info.label), std::string("Velmora ") + f.name);
        EXPECT_EQ(RecordOf(reader->RootId()), 5u);
        EXPECT_EQ(SequenceOf(reader->RootId()), 5u);

        auto byKind = index::OpenFileSystemOfKind(device, kFsNtfs, result);
        EXPECT_TRUE(byKind);
        EXPECT_FALSE(index::OpenFileSystemOfKind(device, kFsFat32, result));
    }
}

}  // namespace
}  // namespace velmora::engine::fs::ntfs::test

#undef REQUIRE_NTFS_FIXTURES
