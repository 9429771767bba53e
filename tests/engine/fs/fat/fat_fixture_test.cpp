// The reader on volumes made by mkfs.fat and mtools, compared with The Sleuth Kit's fls and icat
// and with fsck.fat, as saved beside each image when it was made (so this also runs under wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/recover/byte_source.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"

namespace velmora::engine::fs::fat {
namespace fat_fixture_test {

const char* const kImages[] = {"fat12_512.img", "fat12_4096.img", "fat16_1024.img", "fat16_reformat.img",
                               "fat32_512.img", "fat16_names.img"};

std::string FixtureText(const std::string& name) {
    const std::vector<std::uint8_t> bytes = test::ReadFixture(platform::Utf8ToWide(name));
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::vector<std::string>> TabLines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
            fields.push_back(line.substr(at, tab - at));
        }
        fields.push_back(line.substr(at));
        lines.push_back(std::move(fields));
    }
    return lines;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string Sha256Of(recover::ByteSource& source) {
    platform::Sha256Context context;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t at = 0; at < source.Size(); at += buffer.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), source.Size() - at);
        (void)source.ReadAt(at, buffer.data(), n);
        context.Update(buffer.data(), n);
    }
    std::uint8_t digest[platform::kSha256Bytes];
    return context.Finish(digest) ? Hex(digest, sizeof(digest)) : "";
}

// One fixture volume, opened and enumerated with the deep pass on.
struct Volume {
    std::vector<std::uint8_t> image;
    std::unique_ptr<FatFileSystem> reader;
    Result walk;
    test::CollectingSink sink;
    std::multimap<std::string, const FsEntry*> byPath;
};

bool Load(const std::string& name, Volume& v, bool deep = true) {
    v.image = test::ReadFixture(platform::Utf8ToWide(name));
    if (v.image.empty()) return false;
    const std::uint32_t sectorSize = engine::ByteView(v.image.data(), v.image.size()).LoadU16Le(11);
    auto device = std::make_shared<test::FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(v.image),
                                                      sectorSize == 0 ? 512 : sectorSize);
    Result result;
    v.reader = FatFileSystem::Open(device, FatOptions{}, result);
    if (!v.reader) return false;
    v.reader->SetDeepPass(deep);
    v.walk = v.reader->Enumerate(v.sink, core::CancelToken{}, {});
    for (const auto& pathed : test::EntryPaths(v.sink.entries, v.reader->RootId())) {
        v.byPath.emplace(pathed.path, pathed.entry);
    }
    return true;
}

#define LOAD_OR_SKIP(name, volume)                                                             \
    if (!Load(name, volume)) {                                                                 \
        VELMORA_SKIP_OR_FAIL(std::string("fixture ") + (name) + " missing (tests/fixtures/gen)"); \
    }

// The deliberate differences from `fls -r -p`, as a rule:
//  1. fls's own entries ($MBR, $FAT1, $FAT2, $OrphanFiles) and the volume-label entry have no
//     counterpart here.
//  2. Every other entry fls lists outside $OrphanFiles is listed here at the same path, with the
//     same deleted state and kind, except deleted files without a first cluster, which carry no
//     data (icat reads nothing of them) and are not listed.
//  3. Where fls names a deleted file by its short name with '_' for the lost first character, this
//     reader may have proven the long name through its checksum: such a pair (deleted, same
//     folder and kind, the same extension) counts as one entry.
//  4. fls puts what it finds outside the tree under $OrphanFiles. This reader lists such entries
//     inside the directory it found them in: a deleted directory that fls did not enter (its first
//     cluster's upper half was lost) or a lost directory named fat_cluster_N. Each fls orphan is
//     here at a path that ends with the orphan's path (case aside: fls gives a lost directory's
//     short name), and every entry listed here beyond fls is of that kind.
TEST(FatFixtures, ListingMatchesFls) {
    const std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    for (const char* name : kImages) {
        SCOPED_TRACE(name);
        Volume v;
        LOAD_OR_SKIP(name, v);
        ASSERT_TRUE(v.walk.ok());
        const std::string base(name);
        std::set<std::string> emptyDeleted;
        for (const auto& f : TabLines(FixtureText(base + ".icat"))) {
            if (f.size() == 3 && f[0] == emptySha && f[1] == "1") emptyDeleted.insert(f[2]);
        }

        std::set<std::string> flsPaths;
        std::vector<std::string> flsOrphans;
        std::set<std::string> deletedDirs;
        std::vector<std::pair<std::string, bool>> unprovenAliases;  // fls' '_' names not found as such
        std::set<std::string> provenNames;
        for (const test::FlsLine& line : test::ParseFlsListing(FixtureText(base + ".fls"))) {
            if (line.type[0] == 'v' || line.type[0] == 'V' || EndsWith(line.path, "(Volume Label Entry)")) continue;
            if (StartsWith(line.path, "$OrphanFiles/")) {
                flsOrphans.push_back(Lower(line.path.substr(13)));
                continue;
            }
            flsPaths.insert(line.path);
            const bool isDir = line.type == "d/d";
            if (isDir && line.deleted) deletedDirs.insert(line.path);
            const auto [first, last] = v.byPath.equal_range(line.path);
            const bool found = std::any_of(first, last, [&](const auto& e) {
                return e.second->deleted == line.deleted && (e.second->isDirectory != 0) == isDir;
            });
            if (!found && line.deleted && emptyDeleted.count(line.path) != 0) continue;
            if (!found && line.deleted) {
                unprovenAliases.emplace_back(line.path, isDir);
            } else {
                EXPECT_TRUE(found) << "fls lists " << line.type << (line.deleted ? " * " : " ") << line.path;
            }
        }
        for (const auto& unproven : unprovenAliases) {
            // Named, not bound: a lambda below reads them, and clang 14 cannot capture a binding.
            const std::string& alias = unproven.first;
            const bool isDir = unproven.second;
            const std::size_t slash = alias.rfind('/');
            const std::string folder = slash == std::string::npos ? "" : alias.substr(0, slash + 1);
            const std::string name = alias.substr(folder.size());
            const std::size_t dot = name.rfind('.');
            const std::string extension = dot == std::string::npos ? "" : Lower(name.substr(dot));
            const auto proven = std::find_if(v.byPath.begin(), v.byPath.end(), [&](const auto& e) {
                const std::string& path = e.first;
                return name[0] == '_' && flsPaths.count(path) == 0 && provenNames.count(path) == 0 &&
                       StartsWith(path, folder) && path.find('/', folder.size()) == std::string::npos &&
                       e.second->deleted != 0 && (e.second->isDirectory != 0) == isDir && EndsWith(Lower(path), extension);
            });
            EXPECT_NE(proven, v.byPath.end()) << "fls lists * " << alias;
            if (proven != v.byPath.end()) provenNames.insert(proven->first);
        }
        // `fls -d` lists the deleted ones alone: each is deleted here too.
        for (const test::FlsLine& line : test::ParseFlsListing(FixtureText(base + ".fls-d"))) {
            if (StartsWith(line.path, "$OrphanFiles/") || emptyDeleted.count(line.path) != 0) continue;
            if (std::any_of(unprovenAliases.begin(), unprovenAliases.end(),
                            [&](const auto& alias) { return alias.first == line.path; })) {
                continue;
            }
            const auto [first, last] = v.byPath.equal_range(line.path);
            EXPECT_TRUE(std::any_of(first, last, [](const auto& e) { return e.second->deleted != 0; }))
                << "fls -d lists " << line.path;
        }
        // Deleted directories fls did not enter.
        std::set<std::string> unentered;
        for (const std::string& dir : deletedDirs) {
            const bool entered = std::any_of(flsPaths.begin(), flsPaths.end(),
                                             [&](const std::string& p) { return StartsWith(p, dir + "/"); });
            if (!entered) unentered.insert(dir + "/");
        }
        std::vector<std::string> beyond;
        for (const auto& listed : v.byPath) {
            const std::string& path = listed.first;
            if (flsPaths.count(path) != 0 || provenNames.count(path) != 0) continue;
            const bool inLost = StartsWith(path, "$OrphanFiles/fat_cluster_");
            const bool inUnentered = std::any_of(unentered.begin(), unentered.end(),
                                                 [&](const std::string& dir) { return StartsWith(path, dir); });
            EXPECT_TRUE(inLost || inUnentered) << "listed here, not by fls: " << path;
            beyond.push_back(Lower(path));
        }
        for (const std::string& orphan : flsOrphans) {
            const bool placed = std::any_of(beyond.begin(), beyond.end(),
                                            [&](const std::string& p) { return EndsWith(p, "/" + orphan); });
            EXPECT_TRUE(placed) << "fls orphan not found: " << orphan;
        }
    }
}

TEST(FatFixtures, LiveDataEqualsIcat) {
    for (const char* name : kImages) {
        SCOPED_TRACE(name);
        Volume v;
        LOAD_OR_SKIP(name, v);
        int compared = 0;
        for (const auto& f : TabLines(FixtureText(std::string(name) + ".icat"))) {
            ASSERT_EQ(f.size(), 3u);
            if (f[1] != "0") continue;
            const auto it = v.byPath.find(f[2]);
            ASSERT_NE(it, v.byPath.end()) << f[2];
            auto source = v.reader->Open(it->second->id);
            ASSERT_NE(source, nullptr) << f[2];
            EXPECT_EQ(source->Size(), it->second->size) << f[2];
            EXPECT_EQ(Sha256Of(*source), f[0]) << f[2];
            EXPECT_EQ(v.reader->Assess(it->second->id), Recoverability::Recoverable) << f[2];
            ++compared;
        }
        EXPECT_GT(compared, 0);
        // Every live file, fragmented ones too, listed as served and judged as when asked.
        EXPECT_EQ(test::LiveFilesNotAsServed(*v.reader, v.sink.entries), std::vector<std::string>{});
    }
}

// A path of the .expect file may hold one '*' (the cluster number of a lost directory).
const FsEntry* FindExpected(const Volume& v, const std::string& pattern) {
    const std::size_t star = pattern.find('*');
    for (const auto& [path, entry] : v.byPath) {
        if (star == std::string::npos ? path == pattern
                                      : StartsWith(path, pattern.substr(0, star)) &&
                                            EndsWith(path, pattern.substr(star + 1)) &&
                                            path.size() >= pattern.size() - 1) {
            return entry;
        }
    }
    return nullptr;
}

// Deleted files whose content is known: contiguous ones with free clusters, a fragmented JPEG
// found again through the next free clusters, FAT32 entries whose first cluster lost its upper
// half, files of lost directories, and one whose clusters were written over.
TEST(FatFixtures, DeletedFilesReadBackAsExpected) {
    for (const char* name : kImages) {
        SCOPED_TRACE(name);
        Volume v;
        LOAD_OR_SKIP(name, v);
        for (const auto& f : TabLines(FixtureText(std::string(name) + ".expect"))) {
            ASSERT_EQ(f.size(), 3u);
            const FsEntry* entry = FindExpected(v, f[2]);
            ASSERT_NE(entry, nullptr) << f[2];
            EXPECT_TRUE(entry->deleted) << f[2];
            const Recoverability verdict = v.reader->Assess(entry->id);
            if (f[1] == "Overwritten") {
                EXPECT_EQ(verdict, Recoverability::Overwritten) << f[2];
                continue;
            }
            EXPECT_EQ(verdict, Recoverability::Recoverable) << f[2];
            auto source = v.reader->Open(entry->id);
            ASSERT_NE(source, nullptr) << f[2];
            EXPECT_EQ(Sha256Of(*source), f[0]) << f[2];
        }
    }
}

TEST(FatFixtures, VolumeFactsMatchTheTools) {
    struct Case {
        const char* image;
        FsKind kind;
        const wchar_t* label;
        std::uint64_t serial;
    };
    const Case cases[] = {{"fat12_512.img", kFsFat12, L"FAT12VOL", 0x12345678},
                          {"fat12_4096.img", kFsFat12, L"SMALLSECT", 0x0BADF00D},
                          {"fat16_1024.img", kFsFat16, L"FAT16VOL", 0x16161616},
                          {"fat16_reformat.img", kFsFat16, L"AFTER", 0x05060708},
                          {"fat32_512.img", kFsFat32, L"FAT32VOL", 0x32323232},
                          {"fat16_names.img", kFsFat16, L"NAMES", 0x0C0DE850}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Volume v;
        LOAD_OR_SKIP(c.image, v);
        const FsInfo info = v.reader->Info();
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.label, c.label);
        EXPECT_EQ(info.serial, c.serial);
        EXPECT_EQ(info.totalBytes, v.image.size());
        // fsck.fat -n: "N files, USED/TOTAL clusters".
        const std::string fsck = FixtureText(std::string(c.image) + ".fsck");
        const std::size_t slash = fsck.rfind('/');
        const std::size_t comma = fsck.rfind(", ", slash);
        ASSERT_NE(slash, std::string::npos);
        const std::uint64_t used = std::stoull(fsck.substr(comma + 2, slash - comma - 2));
        const std::uint64_t total = std::stoull(fsck.substr(slash + 1));
        EXPECT_EQ(info.clusterCount, total);
        EXPECT_EQ(info.freeBytes, (total - used) * info.clusterSize);
        std::uint64_t freeClusters = 0;
        EXPECT_TRUE(v.reader->ForEachFreeRun(
            [&](std::uint64_t, std::uint64_t count) {
                freeClusters += count;
                return true;
            },
            core::CancelToken{}));
        EXPECT_EQ(freeClusters, total - used);
    }
}

TEST(FatFixtures, Fat32OpensFromItsBackupAfterDamageToSectorZero) {
    Volume intact;
    LOAD_OR_SKIP("fat32_512.img", intact);
    std::vector<std::uint8_t> damaged = intact.image;
    std::fill(damaged.begin(), damaged.begin() + 512, std::uint8_t{0});
    for (bool unreadable : {false, true}) {
        auto device = std::make_shared<test::FaultDevice>(
            std::make_shared<const std::vector<std::uint8_t>>(unreadable ? intact.image : damaged));
        if (unreadable) device->FailSector(0, 23);
        Result result;
        auto reader = FatFileSystem::Open(device, FatOptions{}, result);
        ASSERT_NE(reader, nullptr) << unreadable;
        EXPECT_EQ(reader->Info().serial, 0x32323232u);
        reader->SetDeepPass(true);
        test::CollectingSink sink;
        ASSERT_TRUE(reader->Enumerate(sink, core::CancelToken{}, {}).ok());
        std::multiset<std::string> paths;
        for (const auto& p : test::EntryPaths(sink.entries, reader->RootId())) paths.insert(p.path);
        std::multiset<std::string> expected;
        for (const auto& [path, entry] : intact.byPath) expected.insert(path);
        EXPECT_EQ(paths, expected);
    }
}

// A directory cluster full of garbage: its slots name sizes of gigabytes and clusters outside the
// volume. No such slot is a file here, so neither listings nor the space a recovery asks for
// claim what the volume cannot hold.
TEST(FatFixtures, AGarbageDirectoryClusterNamesNoImpossibleFiles) {
    Volume intact;
    LOAD_OR_SKIP("fat16_names.img", intact);
    const auto first = intact.byPath.find("first");
    ASSERT_NE(first, intact.byPath.end());
    const std::uint64_t slot = first->second->id;
    const std::uint32_t cluster = ByteView(intact.image.data() + slot, 32).LoadU16Le(26);
    const FatBootParams& params = intact.reader->Params();
    const std::uint64_t dataBytes = std::uint64_t{params.clusterCount} * params.clusterSize;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<std::uint8_t> image = intact.image;
        std::mt19937 random(seed);
        for (std::uint64_t at = params.ClusterByte(cluster); at < params.ClusterByte(cluster) + params.clusterSize; ++at)
            image[at] = static_cast<std::uint8_t>(1 + random() % 255);  // no zero byte ends the directory early
        auto device = std::make_shared<test::FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(image));
        Result result;
        auto reader = FatFileSystem::Open(device, FatOptions{}, result);
        ASSERT_NE(reader, nullptr);
        test::CollectingSink sink;
        ASSERT_TRUE(reader->Enumerate(sink, core::CancelToken{}, {}).ok());
        std::size_t live = 0;
        for (const FsEntry& e : sink.entries) {
            EXPECT_LE(e.size, dataBytes) << platform::WideToUtf8(e.name);
            if (e.deleted || e.isDirectory || e.size == 0) continue;
            ++live;
            EXPECT_FALSE(reader->Resolve(e.id).runs.empty()) << platform::WideToUtf8(e.name);
        }
        EXPECT_GE(live, 1u);  // kept.txt
    }
}

// A truncated image: the allocation map, the free runs and the free space end with the device.
TEST(FatFixtures, TheAllocationMapOfATruncatedImageEndsWithTheDevice) {
    for (const char* name : {"fat16_names.img", "fat32_512.img"}) {
        SCOPED_TRACE(name);
        Volume intact;
        LOAD_OR_SKIP(name, intact);
        std::vector<std::uint8_t> image = intact.image;
        image.resize(image.size() * 5 / 8);
        auto device = std::make_shared<test::FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(image));
        Result result;
        auto reader = FatFileSystem::Open(device, FatOptions{}, result);
        ASSERT_NE(reader, nullptr);
        const FatBootParams& params = reader->Params();
        const std::uint64_t onDevice = (image.size() - params.DataStartByte()) / params.clusterSize;
        ASSERT_LT(onDevice, params.clusterCount);
        Bitmap bitmap;
        ASSERT_TRUE(reader->AllocationBitmap(bitmap));
        EXPECT_EQ(bitmap.bitCount, onDevice + 2);
        std::uint64_t freeClusters = 0;
        EXPECT_TRUE(reader->ForEachFreeRun(
            [&](std::uint64_t first, std::uint64_t count) {
                EXPECT_LE(first + count, onDevice + 2);
                freeClusters += count;
                return true;
            },
            core::CancelToken{}));
        EXPECT_EQ(reader->Info().freeBytes, freeClusters * params.clusterSize);
    }
}

}  // namespace
}  // namespace velmora::engine::fs::fat

#undef LOAD_OR_SKIP
