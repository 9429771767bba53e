// Whole fixture volumes through the catalogue, for every file-system reader that is registered:
// the import gives the tree The Sleuth Kit lists (`fls -r -p`), every live file read through the
// index's openers equals `icat`, and recovering the whole volume writes every live file with the
// same bytes and dates into the same folder tree. A fixture joins by leaving NAME.img beside
// NAME.fls.txt, NAME.fstype.txt (`fsstat -t`) and NAME.icat.txt (inode, SHA-256, size, path of
// each live regular file; see tests/fixtures/gen/catalogue_fat.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/path.h"
#include "engine/fs/fs_openers.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/local_path.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"

namespace velmora::engine::recover {
namespace whole_volume_test {

using index::EntryInfo;
using index::FileIndex;

// Carries the name without its suffix, from which the paths of the image and the listings are
// built, and the kind that selects the reader.
struct VolumeFixture {
    std::wstring name;
    fs::FsKind kind = fs::kFsUnknown;
};

// Holds what one line of the icat list says about a file; both the read through the openers and
// the recovered copy are compared with it.
struct LiveFile {
    std::string sha256;
    std::uint64_t size = 0;
    std::string path;
};

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Takes its argument by value so it can strip blanks and line ends in place: "fat16\n" becomes
// "fat16" and finds its kind, where the untrimmed text would miss the map. A type that is not
// listed gives kFsUnknown.
fs::FsKind KindOfTskType(std::string type) {
    type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == '\n' || c == '\r' || c == ' '; }),
               type.end());
    const std::map<std::string, fs::FsKind> kinds = {{"ntfs", fs::kFsNtfs},   {"fat12", fs::kFsFat12},
                                                     {"fat16", fs::kFsFat16}, {"fat32", fs::kFsFat32},
                                                     {"exfat", fs::kFsExFat}, {"ext2", fs::kFsExt2},
                                                     {"ext3", fs::kFsExt3},   {"ext4", fs::kFsExt4}};
    const auto found = kinds.find(type);
    return found == kinds.end() ? fs::kFsUnknown : found->second;
}

// Uses the fls listing to discover a volume, so "disk.fls.txt" yields "disk", and then wants the
// image and the icat list beside it. A missing fixture folder and one that cannot be listed both
// give an empty result.
std::vector<VolumeFixture> FindFixtures() {
    std::vector<VolumeFixture> found;
    std::vector<platform::DirectoryEntry> entries;
    if (test::FixtureDir().empty() || platform::ListDirectory(test::FixtureDir(), entries) != 0) return found;
    const std::wstring suffix = L".fls.txt";
    for (const platform::DirectoryEntry& entry : entries) {
        // The size check comes before the cut and also drops a file called just ".fls.txt", which
        // would leave an empty volume name.
        if (entry.name.size() <= suffix.size() || !entry.name.ends_with(suffix)) continue;
        const std::wstring name = entry.name.substr(0, entry.name.size() - suffix.size());
        if (!test::FixtureExists(name + L".img") || !test::FixtureExists(name + L".icat.txt")) continue;
        found.push_back({name, KindOfTskType(Text(test::ReadFixture(name + L".fstype.txt")))});
    }
    return found;
}

// A registered entry covers a range of kinds with both ends included, so one reader can serve
// several related kinds.
bool ReaderRegistered(fs::FsKind kind) {
    const auto& openers = fs::RegisteredOpeners();
    return std::any_of(openers.begin(), openers.end(),
                       [&](const fs::FsOpenerEntry& e) { return kind >= e.firstKind && kind <= e.lastKind; });
}

// Splits each line at its first three tabs; the path takes the rest of the line, so spaces in it
// survive. A line with too few fields is passed over.
std::vector<LiveFile> ReadIcatList(const std::wstring& name) {
    std::vector<LiveFile> files;
    std::istringstream in(Text(test::ReadFixture(name + L".icat.txt")));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string inode;
        LiveFile file;
        // The inode is read just to step past it; files are matched by path later.
        if (!std::getline(fields, inode, '\t') || !std::getline(fields, file.sha256, '\t')) continue;
        std::string size;
        if (!std::getline(fields, size, '\t') || !std::getline(fields, file.path)) continue;
        // Throws when the field does not start with a number, so the size column must be decimal.
        file.size = std::stoull(size);
        files.push_back(file);
    }
    return files;
}

std::string Hex(const std::uint8_t* digest) {
    std::string hex;
    // Room for two digits and the terminator that snprintf writes: 0x0a gives "0a". The leading
    // zero matters because the text is compared as it stands.
    char byte[3];
    for (std::size_t i = 0; i < platform::kSha256Bytes; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// Hashes in pieces of 1 MiB so that large files need not fit in memory: a source of 2.5 MiB takes
// two full reads and one of half a MiB. An empty source skips the loop and gives the digest of no
// data.
std::string DigestOf(ByteSource& source) {
    platform::Sha256Context context;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t at = 0; at < source.Size(); at += buffer.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), source.Size() - at);
        static_cast<void>(source.ReadAt(at, buffer.data(), n));
        context.Update(buffer.data(), n);
    }
    std::uint8_t digest[platform::kSha256Bytes];
    return context.Finish(digest) ? Hex(digest) : std::string();
}

// Returns an empty string when the file cannot be opened, which cannot equal a listed digest of 64
// hex digits.
std::string DigestOfFile(const std::wstring& path) {
    platform::File file;
    if (platform::File::Open(path, {}, file) != 0) return {};
    platform::Sha256Context context;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t at = 0;
    std::uint64_t got = 0;
    // Runs until a read returns no bytes, without asking for the size first. A read error also
    // ends it, and the digest then covers just the bytes before the error.
    while (file.ReadAt(at, buffer.data(), buffer.size(), got) == 0 && got > 0) {
        context.Update(buffer.data(), got);
        at += got;
    }
    std::uint8_t digest[platform::kSha256Bytes];
    return context.Finish(digest) ? Hex(digest) : std::string();
}

// Gives 0 on failure. The caller compares it only with dates other than 0, so a file that cannot
// be opened fails the check.
std::uint64_t LastWriteTime(const std::wstring& path) {
    platform::File file;
    platform::FileDetails details;
    if (platform::File::Open(path, {}, file) != 0 || platform::GetFileDetails(file, details) != 0) return 0;
    return details.lastWriteTime;
}

// The index's entries by the path fls would print: '/' between names, orphans under $OrphanFiles.
std::map<std::string, EntryInfo> EntriesByPath(const FileIndex& index) {
    std::map<std::string, EntryInfo> byPath;
    const std::wstring orphans = index.RootName() + L"\\";
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        std::wstring path = index.PathOf(i);
        if (path.starts_with(orphans)) path = L"$OrphanFiles\\" + path.substr(orphans.size());
        std::replace(path.begin(), path.end(), L'\\', L'/');
        // emplace keeps the entry already there, so when two entries share a path the one with the
        // lower index is the one checked.
        byPath.emplace(platform::WideToUtf8(path), index.Entry(i));
    }
    return byPath;
}

// Deleted names lose their first character on FAT, which TSK shows as "_": such names compare
// from their second character on, without case.
std::string DeletedKey(const std::string& path) {
    std::string key;
    std::size_t at = 0;
    // The last component ends at path.size(), which moves the position to size + 1 and stops the
    // loop.
    while (at <= path.size()) {
        std::size_t end = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, end - at);
        if (!part.empty()) part[0] = '?';
        // tolower needs a value in the unsigned char range; a negative char from a UTF-8 byte
        // would be undefined behaviour.
        for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += (key.empty() ? "" : "/") + part;
        at = end + 1;
    }
    return key;
}

// Checks one volume in an order the later steps rely on: import, compare the tree, read through
// the openers, then recover. A failed ASSERT leaves this function alone, so the calling loop still
// goes on to the next volume.
void CheckVolume(const VolumeFixture& fixture) {
    SCOPED_TRACE(platform::WideToUtf8(fixture.name));
    io::OpenResult opened = io::OpenPath(test::FixturePath(fixture.name + L".img"));
    ASSERT_TRUE(opened.device) << "the image does not open";
    Result error;
    // The kind comes from the fixture's type file, so this does not depend on detecting the file
    // system.
    std::shared_ptr<fs::IFileSystem> reader = index::OpenFileSystemOfKind(opened.device, fixture.kind, error);
    ASSERT_TRUE(reader) << "the reader refused the volume: " << int(error.code);
    FileIndex index;
    ASSERT_TRUE(index::ImportFileSystem(reader, index, core::CancelToken{}, {}, index::kTopEntry).ok());
    const std::map<std::string, EntryInfo> byPath = EntriesByPath(index);

    // Tree: every live entry fls lists is there, live, and nothing live is there that fls lacks.
    std::set<std::string> live;
    std::set<std::string> deleted;
    for (const test::FlsLine& line : test::ParseFlsListing(Text(test::ReadFixture(fixture.name + L".fls.txt")))) {
        // TSK's virtual entries and the volume's own system files (NTFS metafiles, the exFAT
        // allocation bitmap and up-case table) are not found files.
        if (line.type == "v/v" || line.type == "V/V" || line.path.ends_with("(Volume Label Entry)") ||
            line.path.starts_with("$")) {
            continue;
        }
        (line.deleted ? deleted : live).insert(line.path);
    }
    // Uses failures that do not stop the loop, so one run reports all the differing paths.
    for (const std::string& path : live) {
        const auto found = byPath.find(path);
        if (found == byPath.end()) {
            ADD_FAILURE() << "missing from the index: " << path;
        } else {
            EXPECT_EQ(found->second.state, index::EntryState::kLive) << path;
        }
    }
    // Deleted entries are checked in one direction: each one listed must be in the index, but the
    // index may hold more of them than fls prints. Live entries are compared both ways.
    std::set<std::string> deletedInIndex;
    for (const auto& [path, entry] : byPath) {
        if (entry.state == index::EntryState::kLive) {
            EXPECT_TRUE(live.count(path) != 0) << "live in the index, not in fls: " << path;
        } else {
            deletedInIndex.insert(DeletedKey(path));
        }
    }
    for (const std::string& path : deleted) {
        EXPECT_TRUE(deletedInIndex.count(DeletedKey(path)) != 0) << "deleted entry missing: " << path;
    }

    // Reading through the openers, then recovering the whole volume.
    const std::vector<LiveFile> files = ReadIcatList(fixture.name);
    // Without this, an empty or unreadable list would pass with no file compared.
    ASSERT_FALSE(files.empty());
    for (const LiveFile& file : files) {
        const auto found = byPath.find(file.path);
        ASSERT_NE(found, byPath.end()) << file.path;
        // An entry names its opener by id and its data by key; both are needed to reach the
        // content.
        index::IEntryOpener* opener = index.Opener(found->second.openerId);
        ASSERT_NE(opener, nullptr);
        auto source = opener->Open(found->second.key);
        ASSERT_NE(source, nullptr) << file.path;
        EXPECT_EQ(source->Size(), file.size) << file.path;
        EXPECT_EQ(DigestOf(*source), file.sha256) << file.path;
    }
    test::ScratchDir target;
    RecoverOptions options;
    options.targetFolder = target.Wide();
    // The target check is replaced by a callback that ignores its arguments and returns a default
    // result, so the outcome does not depend on which disk holds the scratch folder.
    const RecoverReport report = RecoverFiles(index, {index::kTopEntry}, opened.device->Info(), options, nullptr, {},
                                              [](const io::SourceInfo&, const std::wstring&) {
                                                  return safety::TargetCheckResult{};
                                              },
                                              {});
    ASSERT_TRUE(report.result.ok());
    // Keyed by entry index because the report is not assumed to follow the order of the list. The
    // pointers refer into the report, which must stay alive and unchanged while they are used.
    std::map<std::uint32_t, const RecoverItem*> items;
    for (const RecoverItem& item : report.items) items[item.entry] = &item;
    for (const LiveFile& file : files) {
        // at() cannot throw here: the reading loop above has already asserted that each of these
        // paths is present.
        const EntryInfo& entry = byPath.at(file.path);
        const auto item = items.find(entry.index);
        ASSERT_NE(item, items.end()) << file.path;
        EXPECT_EQ(item->second->status, RecoverStatus::Recovered) << file.path;
        const std::wstring expected = core::JoinPath(target.Wide(), platform::Utf8ToWide(file.path));
        // The list writes "/" between names, so both paths are brought to native separators before
        // they are compared.
        EXPECT_TRUE(core::SamePathText(platform::ToNativeSeparators(item->second->outputPath),
                                       platform::ToNativeSeparators(expected)))
            << file.path;
        EXPECT_EQ(DigestOfFile(item->second->outputPath), file.sha256) << file.path;
        // An entry whose modified value is 0 has no date to compare, so the check is left out for
        // it.
        if (entry.modified != 0) {
            EXPECT_EQ(LastWriteTime(item->second->outputPath), entry.modified) << file.path;
        }
    }
}

TEST(WholeVolumes, ImportReadAndRecoverEqualTheSleuthKit) {
    const std::vector<VolumeFixture> fixtures = FindFixtures();
    if (fixtures.empty()) VELMORA_SKIP_OR_FAIL("no volume fixtures (tests/fixtures/gen/catalogue_fat.sh)");
    std::vector<std::string> unread;
    std::size_t checked = 0;
    for (const VolumeFixture& fixture : fixtures) {
        // A volume without a reader is noted and passed over, so fixtures can be added ahead of
        // their reader.
        if (!ReaderRegistered(fixture.kind)) {
            unread.push_back(platform::WideToUtf8(fixture.name) + " (kind " + std::to_string(fixture.kind) + ")");
            continue;
        }
        CheckVolume(fixture);
        ++checked;
    }
    // Skips only if no volume at all was checked, so that a run which compared nothing does not
    // count as a pass.
    if (checked == 0) {
        std::string names;
        for (const std::string& name : unread) names += " " + name;
        GTEST_SKIP() << "no reader registered for this kind yet:" << names;
    }
}

}  // namespace
}  // namespace velmora::engine::recover
