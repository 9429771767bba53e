// The reader against volumes made by mkfs.exfat and filled through exfat-fuse, compared with what
// The Sleuth Kit (fls, tsk_recover) and exfatprogs (dump.exfat) said about the same images.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_file_system.h"
#include "engine/fs/fs_kind.h"
#include "engine/index/open_file_system.h"
#include "engine/recover/byte_source.h"
#include "platform/sha256.h"
#include "support/exfat_test_volume.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"

namespace velmora::engine::fs::exfat {
namespace exfat_fixture_test {

using velmora::test::CollectingSink;
using velmora::test::EntryPaths;
using velmora::test::FlsLine;
using velmora::test::ParseFlsListing;

struct VolumeFixture {
    const char* name;
    std::uint32_t sectorBytes;
};
const VolumeFixture kVolumes[] = {{"exfat_c4k", 512}, {"exfat_c512", 512}, {"exfat_4kn", 4096}};

std::wstring Wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

std::string ReadText(const std::string& name) {
    const auto bytes = velmora::test::ReadFixture(Wide(name));
    return {bytes.begin(), bytes.end()};
}

std::string Hex(const std::uint8_t* digest) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < platform::kSha256Bytes; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// SHA-256 of everything the source serves; "" when a read fails.
std::string HashSource(recover::ByteSource& source) {
    platform::Sha256Context context;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (std::uint64_t at = 0; at < source.Size(); at += buffer.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), source.Size() - at);
        const auto read = source.ReadAt(at, buffer.data(), n);
        if (read.status != 0 || read.zeroFilledSectors != 0) return "";
        context.Update(buffer.data(), n);
    }
    std::uint8_t digest[platform::kSha256Bytes];
    return context.Finish(digest) ? Hex(digest) : "";
}

// What The Sleuth Kit lists of real entries: not its virtual files, the system entries of the
// root (bitmap, up-case table, label) nor its orphan folder.
std::vector<FlsLine> RealEntries(const std::string& listing) {
    std::vector<FlsLine> kept;
    for (auto& line : ParseFlsListing(listing)) {
        if (line.type == "v/v" || line.type == "V/V") continue;
        if (line.path == "$ALLOC_BITMAP" || line.path == "$UPCASE_TABLE") continue;
        if (line.path.rfind("$OrphanFiles", 0) == 0) continue;
        if (line.path.find(" (Volume Label Entry)") != std::string::npos) continue;
        kept.push_back(std::move(line));
    }
    return kept;
}

struct Listing {
    std::vector<FsEntry> entries;
    std::map<std::string, const FsEntry*> byPath;
};

// Path -> "d" or "r", with "*" for deleted entries.
std::map<std::string, std::string> Summary(const Listing& listing) {
    std::map<std::string, std::string> out;
    for (const auto& [path, entry] : listing.byPath) {
        out[path] = std::string(entry->isDirectory ? "d" : "r") + (entry->deleted ? "*" : "");
    }
    return out;
}

std::map<std::string, std::string> Summary(const std::vector<FlsLine>& lines) {
    std::map<std::string, std::string> out;
    for (const auto& line : lines) out[line.path] = std::string(line.type == "d/d" ? "d" : "r") + (line.deleted ? "*" : "");
    return out;
}

class ExfatFixtures : public ::testing::Test {
protected:
    // Loads the image; false (and the test ends) when it is missing.
    bool Load(const VolumeFixture& volume) {
        image_ = velmora::test::ReadFixture(Wide(std::string(volume.name) + ".img"));
        sectorBytes_ = volume.sectorBytes;
        return !image_.empty();
    }

    std::unique_ptr<IFileSystem> OpenImage(const std::vector<std::uint8_t>& image, Result& result) const {
        return ExFatFileSystem::Open(velmora::test::MemoryVolumeDevice(image, sectorBytes_), result);
    }

    Listing Enumerate(IFileSystem& fs) const {
        CollectingSink sink;
        core::CancelToken cancel;
        EXPECT_EQ(fs.Enumerate(sink, cancel, {}), Result::Ok());
        Listing listing;
        listing.entries = std::move(sink.entries);
        for (const auto& pathed : EntryPaths(listing.entries, fs.RootId())) listing.byPath[pathed.path] = pathed.entry;
        return listing;
    }

    // Opens the loaded image and lists it; no reader (after a test failure) when it does not open.
    std::unique_ptr<IFileSystem> OpenAndList(Listing& listing) const {
        Result result;
        auto fs = OpenImage(image_, result);
        EXPECT_EQ(result, Result::Ok());
        if (fs) listing = Enumerate(*fs);
        return fs;
    }

    // Opens the image with `change` applied and lists it; the reader must open.
    Listing ListChanged(const std::function<void(std::vector<std::uint8_t>&)>& change) {
        auto image = image_;
        change(image);
        Result result;
        auto fs = OpenImage(image, result);
        EXPECT_TRUE(result.ok());
        if (!fs) return {};
        return Enumerate(*fs);
    }

    std::vector<std::uint8_t> image_;
    std::uint32_t sectorBytes_ = 512;
};

#define LOAD_OR_SKIP(volume)                                                                      \
    if (!Load(volume)) {                                                                          \
        VELMORA_SKIP_OR_FAIL(std::string(volume.name) + " missing (tests/fixtures/gen/exfat_volumes.sh)"); \
    }

TEST_F(ExfatFixtures, LiveAndDeletedEntriesMatchTheSleuthKit) {
    for (const auto& volume : kVolumes) {
        SCOPED_TRACE(volume.name);
        LOAD_OR_SKIP(volume);
        Listing listing;
        auto fs = OpenAndList(listing);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->Kind(), kFsExFat);
        EXPECT_EQ(Summary(listing), Summary(RealEntries(ReadText(std::string(volume.name) + ".fls"))));

        std::map<std::string, std::string> deleted;
        for (const auto& [path, mark] : Summary(listing)) {
            if (mark.back() == '*') deleted[path] = mark;
        }
        EXPECT_EQ(deleted, Summary(RealEntries(ReadText(std::string(volume.name) + ".fls_d"))));
    }
}

// "sha256 path" lines (one or two spaces between), as sha256sum writes them.
std::vector<std::pair<std::string, std::string>> HashList(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(text);
    std::string sha, path;
    while (lines >> sha && std::getline(lines >> std::ws, path)) out.emplace_back(sha, path);
    return out;
}

// Live files against The Sleuth Kit's reading; deleted files against their content taken just
// before deletion (nothing was written after them, so they must read back intact).
TEST_F(ExfatFixtures, DataEqualsTheReference) {
    struct Reference {
        const char* suffix;
        bool deleted;
    };
    for (const auto& volume : kVolumes) {
        SCOPED_TRACE(volume.name);
        LOAD_OR_SKIP(volume);
        Listing listing;
        auto fs = OpenAndList(listing);
        ASSERT_TRUE(fs);
        for (const Reference reference : {Reference{".sha256", false}, Reference{".deleted", true}}) {
            const auto hashes = HashList(ReadText(std::string(volume.name) + reference.suffix));
            EXPECT_FALSE(hashes.empty()) << reference.suffix;
            for (const auto& [sha, path] : hashes) {
                SCOPED_TRACE(path);
                const auto it = listing.byPath.find(path);
                ASSERT_NE(it, listing.byPath.end());
                EXPECT_EQ(it->second->deleted, reference.deleted);
                EXPECT_EQ(fs->Assess(it->second->id), Recoverability::Recoverable);
                auto source = fs->Open(it->second->id);
                ASSERT_TRUE(source);
                EXPECT_EQ(source->Size(), it->second->size);
                EXPECT_EQ(HashSource(*source), sha);
            }
        }
        EXPECT_EQ(velmora::test::LiveFilesNotAsServed(*fs, listing.entries), std::vector<std::string>{});
    }
}

// "Name:   value" lines of dump.exfat.
std::string DumpValue(const std::string& dump, const std::string& key) {
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const auto value = line.find_first_not_of(" \t", key.size());
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

TEST_F(ExfatFixtures, VolumeFactsMatchDumpExfat) {
    for (const auto& volume : kVolumes) {
        SCOPED_TRACE(volume.name);
        LOAD_OR_SKIP(volume);
        Result result;
        auto fs = OpenImage(image_, result);
        ASSERT_TRUE(fs);
        const std::string dump = ReadText(std::string(volume.name) + ".dump");
        const FsInfo info = fs->Info();
        EXPECT_EQ(info.kind, kFsExFat);
        EXPECT_EQ(std::to_string(info.clusterCount), DumpValue(dump, "Cluster Count:"));
        EXPECT_EQ(std::to_string(info.clusterSize), DumpValue(dump, "Cluster size:"));
        EXPECT_EQ(std::to_string(info.freeBytes / info.clusterSize), DumpValue(dump, "Free Clusters:"));
        EXPECT_EQ(std::stoull(DumpValue(dump, "Volume Serial:"), nullptr, 16), info.serial);
        EXPECT_EQ(Wide(DumpValue(dump, "Volume label:")), info.label);
        EXPECT_EQ(info.totalBytes, image_.size());
        const std::uint64_t heap = std::stoull(DumpValue(dump, "Cluster Heap Offset (sector offset):")) * volume.sectorBytes;
        EXPECT_EQ(info.clusterZeroOffset + 2ull * info.clusterSize, heap);
        EXPECT_NE(ReadText(std::string(volume.name) + ".fsck").find("clean"), std::string::npos);

        // The bitmap and the free runs agree with the free-cluster count.
        Bitmap bits;
        ASSERT_TRUE(fs->AllocationBitmap(bits));
        EXPECT_EQ(bits.bitCount, info.clusterCount + 2);
        std::uint64_t free = 0, last = 0;
        core::CancelToken cancel;
        EXPECT_TRUE(fs->ForEachFreeRun(
            [&](std::uint64_t first, std::uint64_t count) {
                EXPECT_GT(first, last);
                for (std::uint64_t c = first; c < first + count; ++c) EXPECT_FALSE(bits.Test(c));
                free += count;
                last = first + count;
                return true;
            },
            cancel));
        EXPECT_EQ(free * info.clusterSize, info.freeBytes);
    }
}

TEST_F(ExfatFixtures, FragmentedReusedAndOddFiles) {
    LOAD_OR_SKIP(kVolumes[0]);
    Listing listing;
    auto fs = OpenAndList(listing);
    ASSERT_TRUE(fs);
    auto entry = [&](const std::string& path) -> const FsEntry& {
        static const FsEntry kNone;
        const auto it = listing.byPath.find(path);
        return it == listing.byPath.end() ? kNone : *it->second;
    };
    // A file filling a hole, then running on elsewhere: more than one piece, through the FAT.
    EXPECT_GT(fs->Extents(entry("frag/fragmented.bin").id).size(), 1u);
    // A deleted file whose clusters a later file took over.
    EXPECT_EQ(fs->Assess(entry("reuse/old.bin").id), Recoverability::Overwritten);
    // Directories have extents but no byte source; an empty file has an empty source.
    EXPECT_EQ(fs->Open(entry("docs").id), nullptr);
    EXPECT_EQ(fs->Extents(entry("docs").id).size(), 1u);
    auto empty = fs->Open(entry("empty.txt").id);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Size(), 0u);
    EXPECT_TRUE(fs->Extents(entry("empty.txt").id).empty());
    // touch -d '2021-03-04 05:06:08 UTC'
    EXPECT_EQ(entry("docs/readme.txt").modified, 132'593'079'680'000'000ull);
    EXPECT_EQ(entry("docs/readme.txt").attributes, 0x20u);
    EXPECT_EQ(entry("docs").attributes, 0x10u);
}

TEST_F(ExfatFixtures, KindChainFindsExfat) {
    LOAD_OR_SKIP(kVolumes[0]);
    for (const FsKind kind : {kFsUnknown, kFsExFat}) {
        Result result;
        auto fs = index::OpenFileSystemOfKind(velmora::test::MemoryVolumeDevice(image_), kind, result);
        ASSERT_TRUE(fs) << int(kind);
        EXPECT_EQ(fs->Kind(), kFsExFat);
    }
}

// The fallbacks: each damage below still opens, with the same entries as the intact volume.
TEST_F(ExfatFixtures, DamagedMainBootRegionOpensFromTheBackup) {
    for (const auto& volume : kVolumes) {
        SCOPED_TRACE(volume.name);
        LOAD_OR_SKIP(volume);
        Listing listing;
        ASSERT_TRUE(OpenAndList(listing));
        const auto intact = Summary(listing);
        // A bad main boot sector, and a bad checksum over the main region.
        EXPECT_EQ(Summary(ListChanged([](auto& image) { image[11] = 1; })), intact);
        EXPECT_EQ(Summary(ListChanged([&](auto& image) { image[2 * sectorBytes_ + 100] ^= 0x20; })), intact);
        // With the backup gone too, the volume is recognised but unusable.
        auto both = image_;
        both[11] = 1;
        both[12 * sectorBytes_ + 11] = 1;
        Result result;
        EXPECT_EQ(OpenImage(both, result), nullptr);
        EXPECT_EQ(result.code, ErrorCode::corrupt);
    }
}

// The up-case table's first cluster and the File entry of a named file, as the volume has them.
std::uint64_t UpcaseOffset(const std::string& dump, std::uint64_t heap, std::uint32_t clusterSize) {
    return heap + (std::stoull(DumpValue(dump, "Upcase table start cluster:")) - 2) * clusterSize;
}

TEST_F(ExfatFixtures, MissingUpcaseTableAndStaleSetChecksum) {
    LOAD_OR_SKIP(kVolumes[0]);
    Listing intactListing;
    auto fs = OpenAndList(intactListing);
    ASSERT_TRUE(fs);
    const auto intact = Summary(intactListing);
    const FsInfo info = fs->Info();
    const std::uint64_t upcase =
        UpcaseOffset(ReadText("exfat_c4k.dump"), info.clusterZeroOffset + 2ull * info.clusterSize, info.clusterSize);
    const FileId readme = intactListing.byPath.at("docs/readme.txt")->id;
    auto breakUpcase = [&](std::vector<std::uint8_t>& image) { image[upcase + 200] ^= 0xFF; };
    auto staleChecksum = [&](std::vector<std::uint8_t>& image) { image[readme + 2] ^= 0x5A; };

    // Without an up-case table every set whose checksum holds is still there.
    EXPECT_EQ(Summary(ListChanged(breakUpcase)), intact);
    // A stale SetChecksum: the NameHash, checked through the up-case table, vouches for the set.
    EXPECT_EQ(Summary(ListChanged(staleChecksum)), intact);
    // Without the table nothing can vouch for it: that one entry is dropped.
    auto withoutReadme = intact;
    withoutReadme.erase("docs/readme.txt");
    EXPECT_EQ(Summary(ListChanged([&](auto& image) {
                  breakUpcase(image);
                  staleChecksum(image);
              })),
              withoutReadme);
}

}  // namespace
}  // namespace velmora::engine::fs::exfat

#undef LOAD_OR_SKIP
