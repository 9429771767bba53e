// Every fixture volume against The Sleuth Kit's listings and extracted data, saved beside it when
// it was made. The deliberate differences, as one rule:
//   - fls's "$OrphanFiles" entries and our deep-pass entries ("ext_inode_N", no parent) are
//     left out on both sides: fls names unallocated inodes, we name lost trees and deleted
//     inodes that still have data;
//   - fls names that hold '^' (its stand-in for bytes it cannot print, e.g. hash-index nodes
//     read as entries) are left out; we never list such remnants;
//   - a deleted name we list must be one fls lists, except names inside a deleted folder whose
//     folder fls also lists (we read the folder's blocks, fls may not), and names found in the
//     slack of a metadata_csum block's tail or beyond where fls stops reading.
// Live entries must match exactly, and every allocated file's bytes must equal tsk_recover's,
// except fast symbolic links (target kept in the inode), which tsk_recover writes as zeros.
#include <gtest/gtest.h>

#include <set>

#include "ext_test_support.h"

namespace velmora::test::ext {
namespace ext_fls_compare_test {

struct Listing {
    std::set<std::string> live;
    std::set<std::string> deleted;
};

bool Skipped(const std::string& path) {
    return path.rfind("$OrphanFiles", 0) == 0 || path.find('^') != std::string::npos;
}

Listing FlsListing(const std::string& name) {
    Listing out;
    for (const auto& file : {name + ".fls", name + ".fls-d"}) {
        if (!FixtureExists(ExtFixture(file))) continue;
        for (const FlsLine& line : ParseFlsListing(FixtureText(file))) {
            if (Skipped(line.path)) continue;
            (line.deleted ? out.deleted : out.live).insert(line.path);
        }
    }
    return out;
}

Listing OurListing(const std::vector<fs::FsEntry>& entries) {
    Listing out;
    for (const PathedEntry& p : EntryPaths(entries, fs::ext::kRootInode)) {
        if (Skipped(p.path)) continue;
        (p.entry->deleted ? out.deleted : out.live).insert(p.path);
    }
    return out;
}

std::string ZeroDigest(std::uint64_t size) {
    std::vector<std::uint8_t> zeros(size, 0);
    std::uint8_t digest[platform::kSha256Bytes];
    return platform::Sha256Digest(zeros.data(), zeros.size(), digest) ? HexDigest(digest) : "";
}

std::vector<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> out;
    for (const auto& s : a)
        if (!b.count(s)) out.push_back(s);
    return out;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += "\n  " + s;
    return out;
}

// A deleted name under a folder that fls also lists as deleted: fls stops at such folders.
bool UnderDeletedFolder(const std::string& path, const std::set<std::string>& flsDeleted) {
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        if (flsDeleted.count(path.substr(0, slash))) return true;
    }
    return false;
}

TEST(ExtFlsCompare, EveryFixtureMatchesTheSleuthKit) {
    if (!FixtureExists(L"ext/manifest.txt")) VELMORA_SKIP_OR_FAIL("ext fixtures missing (tests/fixtures/gen/ext_volumes.sh)");
    const auto rows = Manifest();
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.image);
        auto device = OpenImage(row.image);
        ASSERT_NE(device, nullptr);
        engine::Result result;
        auto volume = fs::ext::OpenExtFileSystem(device, result);
        ASSERT_NE(volume, nullptr) << static_cast<int>(result.code);
        const auto entries = EnumerateAll(*volume);
        const Listing ours = OurListing(entries);
        const Listing theirs = FlsListing(row.reference);

        EXPECT_TRUE(Minus(theirs.live, ours.live).empty()) << "live in fls only:" << Joined(Minus(theirs.live, ours.live));
        EXPECT_TRUE(Minus(ours.live, theirs.live).empty()) << "live in ours only:" << Joined(Minus(ours.live, theirs.live));
        EXPECT_TRUE(Minus(theirs.deleted, ours.deleted).empty())
            << "deleted in fls only:" << Joined(Minus(theirs.deleted, ours.deleted));
        std::vector<std::string> extra;
        for (const auto& path : Minus(ours.deleted, theirs.deleted)) {
            if (!UnderDeletedFolder(path, theirs.deleted)) extra.push_back(path);
        }
        EXPECT_TRUE(extra.empty()) << "deleted in ours only:" << Joined(extra);

        const auto sha = ShaListing(row.reference);
        std::size_t compared = 0;
        for (const PathedEntry& p : EntryPaths(entries, fs::ext::kRootInode)) {
            auto it = sha.find(p.path);
            if (p.entry->deleted || it == sha.end()) continue;
            ++compared;
            if (it->second == ZeroDigest(p.entry->size)) continue;
            auto source = volume->Open(p.entry->id);
            ASSERT_NE(source, nullptr) << p.path;
            EXPECT_EQ(SourceDigest(*source), it->second) << p.path;
        }
        EXPECT_EQ(compared, sha.size());
    }
}

}  // namespace
}  // namespace velmora::test::ext
