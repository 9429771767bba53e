// Recovery into a target that fills up: a small tmpfs. With its free space known, the file larger
// than all of it is left out and the others are written; without, the run stops at the file that
// does not fit, deletes what it had written of it, and keeps the files before it. Needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "engine/recover/recover_files.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::recover {
namespace recover_full_target_test {

namespace fsys = std::filesystem;

class SizedOpener final : public index::IEntryOpener {
public:
    std::unique_ptr<ByteSource> Open(std::uint64_t key) override {
        return MakeMemorySource(std::vector<std::uint8_t>(static_cast<std::size_t>(key), 0xA5));
    }
    std::vector<index::EntryExtent> Extents(std::uint64_t) override { return {}; }
};

TEST(RecoverIntoAFullTarget, StopsWithoutAPartialFile) {
    test::ScratchDir scratch;
    const test::TmpfsMount small(scratch.path() / "small", "1M");
    if (!small.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    index::FileIndex index;
    ASSERT_EQ(index.AddOpener(std::make_shared<SizedOpener>()), 0);
    std::vector<index::NewEntry> batch;
    for (const auto& [name, size] : std::vector<std::pair<std::wstring, std::uint64_t>>{
             {L"a-fits.bin", 100000}, {L"b-too-big.bin", 3 << 20}, {L"c-never.bin", 10}}) {
        index::NewEntry e;
        e.name = name;
        e.size = size;
        e.key = size;
        e.openerId = 0;
        batch.push_back(e);
    }
    index.AddEntries(batch);
    RecoverOptions options;
    options.targetFolder = platform::Utf8ToWide((scratch.path() / "small").string());
    options.keepFolderStructure = false;
    const auto allow = [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; };

    // The free-space check leaves out the file larger than the target's free space, before
    // anything is made of it, and the others are written.
    const RecoverReport checked =
        RecoverFiles(index, {index::kRootEntry}, io::SourceInfo{}, options, nullptr, {}, allow, safety::QueryFreeSpace);
    EXPECT_TRUE(checked.result.ok());
    ASSERT_EQ(checked.items.size(), 3u);
    EXPECT_EQ(checked.items[0].status, RecoverStatus::Recovered);
    EXPECT_EQ(checked.items[1].result, Result::Error(ErrorCode::out_of_space, 112));
    EXPECT_EQ(checked.items[2].status, RecoverStatus::Recovered);
    EXPECT_TRUE(fsys::exists(scratch.path() / "small" / "a-fits.bin"));
    EXPECT_FALSE(fsys::exists(scratch.path() / "small" / "b-too-big.bin"));
    EXPECT_TRUE(fsys::exists(scratch.path() / "small" / "c-never.bin"));
    for (const auto& entry : fsys::directory_iterator(scratch.path() / "small")) fsys::remove(entry.path());

    // Without it the disk fills up in the middle of the second file.
    const RecoverReport full = RecoverFiles(index, {index::kRootEntry}, io::SourceInfo{}, options, nullptr, {}, allow, {});
    EXPECT_EQ(full.result.code, ErrorCode::out_of_space);
    ASSERT_EQ(full.items.size(), 2u);
    EXPECT_EQ(full.items[0].status, RecoverStatus::Recovered);
    EXPECT_EQ(full.items[1].status, RecoverStatus::Failed);
    EXPECT_EQ(full.items[1].result.code, ErrorCode::out_of_space);
    EXPECT_TRUE(fsys::exists(scratch.path() / "small" / "a-fits.bin"));
    EXPECT_FALSE(fsys::exists(scratch.path() / "small" / "b-too-big.bin"));
    EXPECT_FALSE(fsys::exists(scratch.path() / "small" / "c-never.bin"));

    // A target that says it has room and fills up all the same: the files in flight side by side
    // then fail, and none is left behind cut short.
    for (const auto& entry : fsys::directory_iterator(scratch.path() / "small")) fsys::remove(entry.path());
    const auto claimsRoom = [](const std::wstring&, std::uint64_t& bytes) { return (bytes = 1ull << 40), true; };
    const RecoverReport claimed =
        RecoverFiles(index, {index::kRootEntry}, io::SourceInfo{}, options, nullptr, {}, allow, claimsRoom);
    EXPECT_EQ(claimed.result.code, ErrorCode::out_of_space);
    EXPECT_EQ(claimed.items.at(0).status, RecoverStatus::Recovered);
    EXPECT_EQ(claimed.items.at(1).result.code, ErrorCode::out_of_space);
    EXPECT_FALSE(fsys::exists(scratch.path() / "small" / "b-too-big.bin"));
    for (const RecoverItem& item : claimed.items) {
        if (item.status == RecoverStatus::Recovered) {
            EXPECT_EQ(fsys::file_size(platform::WideToUtf8(item.outputPath)), index.Entry(item.entry).size);
        }
    }
}

}  // namespace
}  // namespace velmora::engine::recover
