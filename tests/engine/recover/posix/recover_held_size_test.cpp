// Recovering a whole volume on which one file's size is damaged: a small mkntfs volume filled by
// ntfscp at test time, one byte of one file's data size flipped to claim about 152 GiB. Every
// file is written, each as The Sleuth Kit's `tsk_recover -a` writes it; the damaged one, which
// TSK leaves empty, gets what its allocation holds, and is listed at that size and as not whole,
// and reported so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/fs/fs_kind.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::recover {
namespace recover_held_size_test {

namespace fsys = std::filesystem;
using test::RunCapturing;
using test::RunQuietly;
using Bytes = std::vector<std::uint8_t>;

Bytes Content(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(size * 7 + i * 31 + i / 257);
    return bytes;
}

Bytes FileBytes(const fsys::path& path) { return test::ReadFileBytes(test::ToWide(path)); }

// The image offset of the data size field of record `record`'s $DATA attribute. mkntfs lays the
// first records out one after the other from the MFT's first cluster, 1 KiB each; the field lies
// before the record's first update-sequence slot, so it is read and patched as it stands.
std::uint64_t DataSizeOffset(const fsys::path& image, std::uint32_t record) {
    const Bytes bytes = FileBytes(image);
    if (bytes.size() < 512) return 0;
    const auto u16 = [&](std::uint64_t at) { return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8; };
    const auto u32 = [&](std::uint64_t at) { return u16(at) | u16(at + 2) << 16; };
    const std::uint64_t cluster = std::uint64_t{u16(11)} * bytes[13];
    std::uint64_t mft = 0;
    for (int i = 7; i >= 0; --i) mft = mft << 8 | bytes[48 + i];
    const std::uint64_t at = mft * cluster + std::uint64_t{record} * 1024;
    if (at + 1024 > bytes.size()) return 0;
    for (std::uint64_t attribute = at + u16(at + 20); attribute + 64 <= at + 1024;) {
        const std::uint32_t type = u32(attribute), length = u32(attribute + 4);
        if (type == 0xFFFFFFFF || length == 0) return 0;
        if (type == 0x80 && bytes[attribute + 8] != 0) return attribute + 48;
        attribute += length;
    }
    return 0;
}

TEST(RecoverHeldSize, EveryFileIsWrittenWhenOneSizeIsDamaged) {
    for (const char* tool : {"mkntfs", "ntfscp", "tsk_recover", "ifind"}) {
        if (!test::HaveProgram(tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
    }
    test::ScratchDir scratch;
    const fsys::path image = scratch.path() / "volume.img";
    const std::string img = image.string();
    ASSERT_TRUE(RunQuietly({"truncate", "-s", "16M", img}) && RunQuietly({"mkntfs", "-F", "-Q", "-q", "-c", "4096", img}));
    const std::map<std::string, std::size_t> files = {
        {"a.bin", 20000}, {"b.txt", 3000}, {"c.dat", 94264}, {"d.bin", 70000}, {"e.bin", 4096}};
    for (const auto& [name, size] : files) {
        const Bytes bytes = Content(size);
        std::ofstream(scratch.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(RunQuietly({"ntfscp", "-f", img, (scratch.path() / name).string(), name}));
    }
    // One byte of a.bin's data size: 20,000 becomes 163,208,777,248.
    std::string address;
    (void)RunCapturing({"ifind", "-n", "a.bin", img}, address);
    ASSERT_FALSE(address.empty());
    const std::uint64_t sizeField = DataSizeOffset(image, static_cast<std::uint32_t>(std::stoul(address)));
    ASSERT_NE(sizeField, 0u);
    {
        std::fstream patch(image, std::ios::binary | std::ios::in | std::ios::out);
        patch.seekp(static_cast<std::streamoff>(sizeField + 4));
        patch.put(static_cast<char>(0x26));
    }
    const fsys::path tsk = scratch.path() / "tsk";
    fsys::create_directory(tsk);
    (void)RunQuietly({"tsk_recover", "-a", img, tsk.string()});  // exits 1 over a.bin

    io::OpenResult opened = io::OpenPath(test::ToWide(image));
    ASSERT_TRUE(opened.device);
    Result error;
    std::shared_ptr<fs::IFileSystem> reader = index::OpenFileSystemOfKind(opened.device, fs::kFsNtfs, error);
    ASSERT_TRUE(reader) << int(error.code);
    index::FileIndex index;
    ASSERT_TRUE(index::ImportFileSystem(reader, index, core::CancelToken{}, {}, index::kTopEntry).ok());
    const fsys::path target = scratch.path() / "out";
    fsys::create_directory(target);
    RecoverOptions options;
    options.targetFolder = test::ToWide(target);
    options.keepFolderStructure = false;
    const RecoverReport report = RecoverFiles(
        index, {index::kTopEntry}, opened.device->Info(), options, nullptr, {},
        [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; },
        [](const std::wstring&, std::uint64_t& bytes) { return (bytes = 8ull << 30), true; });
    ASSERT_TRUE(report.result.ok()) << int(report.result.code);
    EXPECT_EQ(report.recovered, files.size());
    EXPECT_EQ(report.failed, 0u);
    EXPECT_EQ(report.zeroFilled, 0u);
    for (const RecoverItem& item : report.items) {
        const index::EntryInfo entry = index.Entry(item.entry);
        const bool damaged = entry.name == L"a.bin";
        SCOPED_TRACE(platform::WideToUtf8(entry.name));
        EXPECT_EQ(entry.kind, damaged ? index::EntryKind::kPartial : index::EntryKind::kIntact);
        EXPECT_EQ(item.status, damaged ? RecoverStatus::RecoveredPartial : RecoverStatus::Recovered);
        EXPECT_EQ(item.bytes, entry.size);
        EXPECT_EQ(item.zeroFilled, 0u);
    }

    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        const Bytes ours = FileBytes(target / name);
        const Bytes theirs = FileBytes(tsk / name);
        if (name == "a.bin") {
            // TSK refuses a size beyond the allocation and writes nothing; the allocation holds
            // the file's bytes and zeros to its end.
            EXPECT_TRUE(theirs.empty());
            Bytes expected = Content(size);
            expected.resize(20480, 0);
            EXPECT_EQ(ours, expected);
        } else {
            EXPECT_EQ(theirs, Content(size));
            EXPECT_EQ(ours, theirs);
        }
    }
}

}  // namespace recover_held_size_test
}  // namespace velmora::engine::recover
