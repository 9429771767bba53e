// Recovery from an image file whose read fails (EIO) on a range nobody knew of: the in-kernel copy
// of a file over it stops there, and the rest goes through the salvaging read, which zero-fills
// and counts the bad sectors exactly as before; the files beside it keep every byte. The image is
// served by the FUSE test server (tests/fuse/bad_file_fs.c).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/index/import_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/posix/bad_file_mount.h"
#include "support/scripted_file_system.h"

namespace velmora::engine::recover {
namespace recover_bad_image_test {

namespace fsys = std::filesystem;

constexpr std::uint64_t kKiB = 1024;

std::vector<std::uint8_t> BytesOfFile(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RecoverFromABadImage, TheKernelCopyStopsAtTheErrorAndTheSalvagingReadTakesOver) {
    test::ScratchDir scratch;
    scratch.WriteFile("backing.img", test::PatternBytes(0, 1024 * kKiB));
    const std::vector<ByteRange> bad = {{300 * kKiB, 4 * kKiB}};
    test::BadFileMount mount(scratch.path() / "backing.img", bad);
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
    const io::OpenResult opened = io::OpenPath(test::ToWide(mount.File()));
    ASSERT_NE(opened.device, nullptr);

    struct File {
        std::wstring name;
        std::uint64_t offset;
        std::uint64_t size;
        bool gaps;
    };
    // Far apart (each copied by itself), then two neighbours read in one go, one of them over
    // the bad range (the read in one go fails, and each reads its own).
    const std::vector<File> files = {
        {L"before.bin", 0, 100 * kKiB, false},       {L"over.bin", 256 * kKiB, 128 * kKiB, true},
        {L"after.bin", 512 * kKiB, 64 * kKiB, false}, {L"near-clean.bin", 290 * kKiB, 8 * kKiB, false},
        {L"near-bad.bin", 299 * kKiB, 4 * kKiB, true},
    };
    auto fs = std::make_shared<test::ScriptedFileSystem>();
    fs->device = opened.device;
    std::vector<fs::FsEntry> batch;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::FileId id = 10 + i;
        batch.push_back(test::Entry(id, 5, files[i].name, false, false, files[i].size));
        fs->extents[id] = {{files[i].offset, files[i].size, 0}};
        fs->sizes[id] = files[i].size;
    }
    fs->batches = {batch};
    index::FileIndex index;
    ASSERT_TRUE(index::ImportFileSystem(fs, index, core::CancelToken{}, {}, index::kTopEntry).ok());
    RecoverOptions options;
    options.targetFolder = test::ToWide(scratch.path() / "out");
    options.keepFolderStructure = false;
    fsys::create_directories(scratch.path() / "out");
    const RecoverReport report = RecoverFiles(
        index, {index::kTopEntry}, io::SourceInfo{}, options, nullptr, {},
        [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; }, {});
    ASSERT_TRUE(report.result.ok());
    std::map<std::wstring, RecoverItem> byName;
    for (const RecoverItem& item : report.items) byName[index.Entry(item.entry).name] = item;
    for (const File& file : files) {
        const std::string name = platform::WideToUtf8(file.name);
        const RecoverItem& item = byName[file.name];
        EXPECT_EQ(item.status, file.gaps ? RecoverStatus::RecoveredWithGaps : RecoverStatus::Recovered) << name;
        EXPECT_EQ(item.zeroFilled != 0, file.gaps) << name;
        EXPECT_TRUE(BytesOfFile(scratch.path() / "out" / name) == test::Expected(file.offset, file.size, bad)) << name;
    }
    EXPECT_EQ(report.recovered, files.size());
}

}  // namespace recover_bad_image_test
}  // namespace velmora::engine::recover
