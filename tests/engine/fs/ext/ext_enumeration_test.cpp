// What Enumerate hands over beyond the live tree: deleted names and inodes, deleted folders,
// lost trees named by the deep pass, and how it ends when cancelled or when the device goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/base/byte_view.h"

#include "ext_test_support.h"

namespace velmora::test::ext {
namespace ext_enumeration_test {

namespace id = fs::ext::file_id;

// Holds no volume between tests: each test opens its own, and SetUp only checks that the images
// exist. Tests that need a damaged image open a probe volume first to learn where to write, change
// the bytes in memory, then open a second volume on those bytes.
class ExtEnumerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FixtureExists(L"ext/manifest.txt")) VELMORA_SKIP_OR_FAIL("ext fixtures missing (tests/fixtures/gen/ext_volumes.sh)");
    }

    // Returns the first match, or null. The pointer is the one stored in the PathedEntry, not one
    // into paths, so callers may pass a temporary path list but must keep the entry list itself
    // alive.
    static const fs::FsEntry* Find(const std::vector<PathedEntry>& paths, const std::string& path) {
        for (const PathedEntry& p : paths)
            if (p.path == path) return p.entry;
        return nullptr;
    }

    // A file that won't open yields the text "<null>", so a comparison fails with a readable value
    // instead of a crash.
    static std::string ReadAll(fs::IFileSystem& volume, fs::FileId file) {
        auto source = volume.Open(file);
        if (!source) return "<null>";
        // Filled with NUL bytes up front: the read's result is dropped, so bytes that never arrive
        // stay zero and show up as a mismatch in the caller's comparison.
        std::string bytes(source->Size(), '\0');
        (void)source->ReadAt(0, bytes.data(), bytes.size());
        return bytes;
    }
};

TEST_F(ExtEnumerationTest, DeletedFilesFoldersAndNamesOnExt2) {
    auto volume = OpenVolume(OpenImage("ext2_1k.img"));
    ASSERT_NE(volume, nullptr);
    const auto entries = EnumerateAll(*volume, false);
    const auto paths = EntryPaths(entries, fs::ext::kRootInode);

    // debugfs rm: the name survives in slack and the inode keeps its mapping.
    const fs::FsEntry* removed = Find(paths, "docs/deleted-by-debugfs.txt");
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(removed->deleted);
    EXPECT_EQ(id::KindOf(removed->id), id::kDeletedInode);
    std::string expected;
    // 50 lines of 37 bytes make 1850 bytes, more than one 1024-byte block, so the comparison also
    // covers the mapping past the first block.
    for (int i = 0; i < 50; ++i) expected += "this file is removed with debugfs rm\n";
    EXPECT_EQ(ReadAll(*volume, removed->id), expected);
    EXPECT_EQ(volume->Assess(removed->id), fs::Recoverability::Recoverable);
    EXPECT_FALSE(volume->Extents(removed->id).empty());

    // A folder deleted whole, its blocks still free: read, and its files placed under it.
    const fs::FsEntry* gone = Find(paths, "gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->deleted && gone->isDirectory);
    // gone/sub/c.txt is two levels down: it gets a path only if a deleted folder found inside
    // another deleted folder is read in turn.
    for (const char* inner : {"gone/a.txt", "gone/b.bin", "gone/sub", "gone/sub/c.txt"}) {
        const fs::FsEntry* e = Find(paths, inner);
        ASSERT_NE(e, nullptr) << inner;
        EXPECT_TRUE(e->deleted) << inner;
        EXPECT_EQ(id::KindOf(e->id), id::kDeletedInode) << inner;
        if (!e->isDirectory) {
            EXPECT_EQ(volume->Assess(e->id), fs::Recoverability::Recoverable) << inner;
        }
    }

    // Hard links: one entry per name, one id.
    const fs::FsEntry* readme = Find(paths, "docs/readme.txt");
    const fs::FsEntry* link = Find(paths, "hard-link-to-readme");
    ASSERT_TRUE(readme && link);
    EXPECT_EQ(readme->id, link->id);
    // Opening a symbolic link gives its target path as the data, not the content of the file it
    // points to.
    EXPECT_EQ(ReadAll(*volume, Find(paths, "short-link")->id), "docs/readme.txt");
    EXPECT_EQ(Find(paths, "docs/.hidden")->attributes & 0x2, 0x2u);

    // No deep pass: no lost entries, and the root itself is never handed over.
    for (const fs::FsEntry& e : entries) {
        EXPECT_NE(e.parent, fs::kNoFileId) << platform::WideToUtf8(e.name);
        EXPECT_NE(e.id, fs::FileId{fs::ext::kRootInode});
    }
}

TEST_F(ExtEnumerationTest, ADeletedFolderWhoseFirstBlockIsReusedIsNotRead) {
    auto bytes = ImageBytes("ext2_1k.img");
    auto probe = OpenVolume(std::make_shared<FaultDevice>(bytes));
    ASSERT_NE(probe, nullptr);
    const auto probed = EnumerateAll(*probe, false);
    // The path list is a temporary here; probed stays in scope and keeps the entry usable below.
    const fs::FsEntry* gone = Find(EntryPaths(probed, fs::ext::kRootInode), "gone");
    ASSERT_NE(gone, nullptr);
    const fs::ext::FileState state = probe->LoadFile(gone->id, nullptr);
    // front() below needs at least one run.
    ASSERT_FALSE(state.map.runs.empty());
    // Mark the folder's first block in use in its group's block bitmap.
    const auto& sb = probe->Superblock();
    const std::uint64_t block = state.map.runs.front().physical;
    // Groups are counted from firstDataBlock, so it comes off before dividing. With firstDataBlock
    // 1 and 8192 blocks per group, block 8200 gives 8199 / 8192 = group 1 and bit 8199 - 8192 = 7,
    // which is byte 0, mask 0x80 of that group's bitmap.
    const std::uint64_t group = (block - sb.firstDataBlock) / sb.blocksPerGroup;
    const std::uint64_t bit = block - sb.firstDataBlock - group * sb.blocksPerGroup;
    (*bytes)[probe->Group(group).blockBitmap * sb.BlockSize() + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));

    // Opened after the change, so this walk does not depend on anything the probe read earlier.
    auto volume = OpenVolume(std::make_shared<FaultDevice>(bytes));
    ASSERT_NE(volume, nullptr);
    const auto entries = EnumerateAll(*volume, false);
    const auto paths = EntryPaths(entries, fs::ext::kRootInode);
    ASSERT_NE(Find(paths, "gone"), nullptr) << "the folder itself is still named";
    EXPECT_EQ(Find(paths, "gone/b.bin"), nullptr) << "but what its block holds now is not its content";
}

TEST_F(ExtEnumerationTest, HugeClaimedSizesCostNothing) {
    auto bytes = ImageBytes("ext2_1k.img");
    auto probe = OpenVolume(std::make_shared<FaultDevice>(bytes));
    ASSERT_NE(probe, nullptr);
    const auto probed = EnumerateAll(*probe, false);
    const fs::FsEntry* readme = Find(EntryPaths(probed, fs::ext::kRootInode), "docs/readme.txt");
    ASSERT_NE(readme, nullptr);
    // The cast works because a live file's id is its plain inode number; ids of other kinds could
    // not be used this way.
    const std::uint64_t at = probe->InodeOffset(static_cast<std::uint32_t>(readme->id));
    // Only the upper half of the size is replaced: 0x40000000 is 2^30, times 2^32 gives 2^62, and
    // the lower half still adds the old size.
    engine::StoreU32Le(bytes->data() + at + 0x6C, 0x40000000);  // i_size_high: 2^62 bytes
    auto volume = OpenVolume(std::make_shared<FaultDevice>(bytes));
    ASSERT_NE(volume, nullptr);
    auto source = volume->Open(readme->id);
    ASSERT_NE(source, nullptr);
    // A size no block reaches is held to where the file's last block ends, and said to be.
    const auto pieces = volume->Extents(readme->id);
    ASSERT_EQ(pieces.size(), 1u) << "only the blocks the pointers name";
    EXPECT_EQ(source->Size(), pieces[0].length);
    EXPECT_EQ(source->Size() % 1024, 0u);
    EXPECT_EQ(volume->Assess(readme->id), fs::Recoverability::Partial);
    // The cap keeps the buffer small and the offset below from going under zero: a 1024-byte
    // source is read whole from 0, a 5120-byte one from offset 1024.
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min<std::uint64_t>(source->Size(), 4096)));
    EXPECT_EQ(source->ReadAt(source->Size() - tail.size(), tail.data(), tail.size()).status, 0u);
}

TEST_F(ExtEnumerationTest, NameOnlyEntriesHaveNoData) {
    // The unlinked name of a folder that is still allocated: a name without data.
    auto volume = OpenVolume(OpenImage("ext4_1k_orphan.img"));
    ASSERT_NE(volume, nullptr);
    const auto entries = EnumerateAll(*volume, false);
    const fs::FsEntry* name = Find(EntryPaths(entries, fs::ext::kRootInode), "level01");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->deleted && name->isDirectory);
    EXPECT_EQ(id::KindOf(name->id), id::kNameOnly);
    EXPECT_EQ(name->hints & fs::FsEntryHint::kNameOnly, 0);  // folders are not marked
    // Assess, Open and Extents must agree that this kind of id leads to no content.
    EXPECT_EQ(volume->Assess(name->id), fs::Recoverability::Overwritten);
    EXPECT_EQ(volume->Open(name->id), nullptr);
    EXPECT_TRUE(volume->Extents(name->id).empty());
}

TEST_F(ExtEnumerationTest, DeepPassNamesLostTreesByInode) {
    auto volume = OpenVolume(OpenImage("ext4_1k_orphan.img"));
    ASSERT_NE(volume, nullptr);
    const auto entries = EnumerateAll(*volume, true);
    const auto paths = EntryPaths(entries, fs::ext::kRootInode);
    const fs::FsEntry* top = nullptr;
    for (const fs::FsEntry& e : entries) {
        // A live folder without a parent is the top of a lost tree; deleted inodes without a
        // parent are passed over.
        if (e.parent == fs::kNoFileId && e.isDirectory && !e.deleted) {
            EXPECT_EQ(top, nullptr) << "one lost tree only";
            top = &e;
        }
    }
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->name, L"ext_inode_" + std::to_wstring(top->id));
    // EntryPaths puts parentless entries under "$OrphanFiles". Only the top folder is named by
    // inode; level02 and level03 keep the names stored in the folders above them.
    const std::string under = "$OrphanFiles/" + platform::WideToUtf8(top->name) + "/level02/level03";
    const fs::FsEntry* inner = Find(paths, under);
    ASSERT_NE(inner, nullptr) << "subfolders keep their parents";
    EXPECT_FALSE(inner->deleted);
}

TEST_F(ExtEnumerationTest, AnUnreadableRootStillGetsTheDeepPass) {
    auto bytes = ImageBytes("ext2_1k.img");
    auto probe = OpenVolume(std::make_shared<FaultDevice>(bytes));
    ASSERT_NE(probe, nullptr);
    const std::uint64_t rootOffset = probe->InodeOffset(fs::ext::kRootInode);
    // Also guards the write below, which at offset 0 would hit the start of the image. The two
    // bytes form 0x8100 in little-endian order, whose top digit 8 means a regular file where a
    // folder has 4.
    ASSERT_NE(rootOffset, 0u);
    (*bytes)[rootOffset] = 0;  // i_mode: a regular-file type, not a folder
    (*bytes)[rootOffset + 1] = 0x81;
    auto volume = OpenVolume(std::make_shared<FaultDevice>(bytes));
    ASSERT_NE(volume, nullptr);
    // The deep pass is not asked for; Enumerate has to turn to it by itself once the root can't be
    // read as a folder.
    const auto entries = EnumerateAll(*volume, false);
    bool docs = false;
    for (const fs::FsEntry& e : entries) docs = docs || (e.parent == fs::kNoFileId && e.isDirectory);
    EXPECT_TRUE(docs) << "top-level folders come back as lost trees";
}

TEST_F(ExtEnumerationTest, CancelAndLostDeviceEndTheWalkWithWhatWasFound) {
    auto volume = OpenVolume(OpenImage("ext2_1k.img"));
    ASSERT_NE(volume, nullptr);
    CollectingSink sink;
    core::CancelToken cancel;
    // Cancelled before the walk starts, so the outcome does not depend on timing.
    cancel.Cancel();
    EXPECT_EQ(volume->Enumerate(sink, cancel, {}).code, engine::ErrorCode::cancelled);

    auto device = std::make_shared<FaultDevice>(ImageBytes("ext2_1k.img"));
    auto failing = OpenVolume(device);
    ASSERT_NE(failing, nullptr);
    // Armed only after the volume has opened, so the loss falls within Enumerate and not in the
    // reads that opening needs.
    device->LoseDeviceAfter(40, 1167);
    CollectingSink partial;
    // Never cancelled, so the walk can't end early for that reason and the error must come from
    // the device.
    core::CancelToken never;
    const engine::Result result = failing->Enumerate(partial, never, {});
    EXPECT_EQ(result.code, engine::ErrorCode::device_removed);
    EXPECT_FALSE(partial.entries.empty()) << "the batch collected so far is handed over";
}

TEST_F(ExtEnumerationTest, ProgressStaysWithinRange) {
    auto volume = OpenVolume(OpenImage("ext4_4k.img"));
    ASSERT_NE(volume, nullptr);
    CollectingSink sink;
    core::CancelToken cancel;
    const auto result = volume->Enumerate(sink, cancel, [&](const core::Progress& p) {
        EXPECT_GE(p.fraction, 0.0);
        EXPECT_LE(p.fraction, 1.0);
        // Compares with the sink while the walk is still running, so entries counted but still
        // held back in a batch would fail here.
        EXPECT_EQ(p.itemsDone, sink.entries.size()) << "the batch is flushed before each report";
    });
    EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace velmora::test::ext
