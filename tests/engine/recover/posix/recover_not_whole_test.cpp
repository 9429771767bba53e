// Live files that cannot be recovered whole, on volumes made by the file systems' own tools at
// test time with one size or place patched: a FAT16 file whose chain ends before its size, an
// exFAT file whose run the cluster heap's end cuts, an ext file whose size claims 64 GiB on a
// 16 MiB volume, and a sparse ext file larger than its volume that ends in a hole. Each is listed
// at the size the recovery writes and as not whole (or as perhaps short), and the recovery writes
// that many bytes and says so, with nothing counted as unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_entry_set.h"
#include "engine/fs/fs_kind.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::recover {
namespace recover_not_whole_test {

namespace fsys = std::filesystem;
using test::RunQuietly;
using test::ShellQuoted;
using Bytes = std::vector<std::uint8_t>;

Bytes Content(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(size * 5 + i * 29 + i / 241);
    return bytes;
}

Bytes FileBytes(const fsys::path& path) { return test::ReadFileBytes(test::ToWide(path)); }

bool WriteBytes(const fsys::path& path, const Bytes& bytes, std::uint64_t at = 0) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) out.open(path, std::ios::binary | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// What a case made: the volume, and what the recovery must write of its one file.
struct Made {
    std::string why;  // empty when made
    fsys::path image;
    fs::FsKind kind = fs::kFsUnknown;
    std::wstring name;
    std::uint64_t listed = 0;  // the size listed, and written
    Bytes head;                // the bytes the written file starts with
    std::uint8_t entryKind = index::EntryKind::kPartial;
    std::uint16_t hints = 0;
    RecoverStatus status = RecoverStatus::RecoveredPartial;
};

// FAT16 with 2 KiB clusters: 6,000 bytes copied by mtools (three clusters), then the slot's size
// set to 20,000: the chain ends before the size does.
Made MakeFat(const fsys::path& dir) {
    Made m;
    m.image = dir / "fat16.img";
    m.kind = fs::kFsFat16;
    m.name = L"PART.BIN";
    const std::string img = ShellQuoted(m.image.string());
    const fsys::path source = dir / "part.bin";
    m.head = Content(6000);
    if (!WriteBytes(source, m.head) || !RunQuietly("truncate -s 16M " + img) ||
        !RunQuietly("mkfs.fat -F 16 -s 4 -S 512 " + img) ||
        !RunQuietly("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + ShellQuoted(source.string()) + " ::PART.BIN")) {
        m.why = "mkfs.fat or mcopy failed";
        return m;
    }
    Bytes bytes = FileBytes(m.image);
    static const char kSlot[] = "PART    BIN";
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        if (std::equal(kSlot, kSlot + 11, bytes.begin() + static_cast<std::ptrdiff_t>(at)) &&
            engine::ByteView(bytes).LoadU32Le(at + 28) == 6000) {
            engine::StoreU32Le(&bytes[at + 28], 20000);
            m.listed = 3 * 2048;
            if (WriteBytes(m.image, bytes)) return m;
        }
    }
    m.why = "the slot of PART.BIN was not found";
    return m;
}

// exFAT with 4 KiB clusters: 98,304 bytes written through exfat-fuse, then the file's first
// cluster moved to the heap's last three: the run is cut at the heap's end.
Made MakeExfat(const fsys::path& dir) {
    Made m;
    m.image = dir / "exfat.img";
    m.kind = fs::kFsExFat;
    m.name = L"part.bin";
    const std::string img = ShellQuoted(m.image.string());
    if (!RunQuietly("truncate -s 8M " + img) || !RunQuietly("mkfs.exfat -c 4096 " + img)) {
        m.why = "mkfs.exfat failed";
        return m;
    }
    {
        const test::LoopDevice loop(m.image);
        const fsys::path point = dir / "mounted";
        fsys::create_directory(point);
        if (!loop.ok() || !RunQuietly("mount.exfat-fuse " + ShellQuoted(loop.device()) + " " +
                                      ShellQuoted(point.string()))) {
            m.why = "mounting with exfat-fuse needs root, a loop device and FUSE";
            return m;
        }
        const bool written = WriteBytes(point / "part.bin", Content(98304));
        if (!RunQuietly("umount " + ShellQuoted(point.string())) || !written) {
            m.why = "writing through exfat-fuse failed";
            return m;
        }
    }
    Bytes bytes = FileBytes(m.image);
    const std::uint64_t sectorShift = bytes[108];
    const std::uint64_t clusterShift = sectorShift + bytes[109];
    const engine::ByteView view(bytes);
    const std::uint64_t heap = std::uint64_t{view.LoadU32Le(88)} << sectorShift;
    const std::uint64_t clusters = view.LoadU32Le(92);
    const std::uint32_t first = static_cast<std::uint32_t>(clusters + 2 - 3);
    const std::u16string name = u"part.bin";
    for (std::size_t at = 0; at + 96 <= bytes.size(); at += 32) {
        // A live file entry, its stream extension, and a name entry holding "part.bin".
        if (bytes[at] != 0x85 || bytes[at + 32] != 0xC0 || bytes[at + 64] != 0xC1) continue;
        bool named = true;
        for (std::size_t i = 0; i < name.size(); ++i) named = named && view.LoadU16Le(at + 66 + 2 * i) == name[i];
        if (!named || view.LoadU64Le(at + 32 + 24) != 98304) continue;
        engine::StoreU32Le(&bytes[at + 32 + 20], first);
        engine::StoreU16Le(&bytes[at + 2], engine::fs::exfat::ExfatSetChecksum(&bytes[at], 1 + bytes[at + 1], false));
        m.listed = 3 * 4096;
        const std::uint64_t from = heap + ((std::uint64_t{first} - 2) << clusterShift);
        m.head.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                      bytes.begin() + static_cast<std::ptrdiff_t>(from + m.listed));
        if (WriteBytes(m.image, bytes)) return m;
    }
    m.why = "the entry set of part.bin was not found";
    return m;
}

// ext4 with 4 KiB blocks on 16 MiB, files written by debugfs.
Made MakeExt(const fsys::path& dir, const std::string& volumeName) {
    Made m;
    m.image = dir / volumeName;
    m.kind = fs::kFsExt4;
    const std::string img = ShellQuoted(m.image.string());
    if (!RunQuietly("truncate -s 16M " + img) || !RunQuietly("mkfs.ext4 -q -F -b 4096 " + img)) {
        m.why = "mkfs.ext4 failed";
    }
    return m;
}

bool DebugfsWrite(const Made& m, const fsys::path& source, const std::string& name) {
    return RunQuietly("debugfs -w -R " + ShellQuoted("write " + source.string() + " " + name) + " " +
                      ShellQuoted(m.image.string()));
}

// 30,000 bytes whose size is then set to 64 GiB: no block reaches it, so it ends where the last
// of its eight blocks does, and the file is not whole.
Made MakeExtHugeSize(const fsys::path& dir) {
    Made m = MakeExt(dir, "ext_huge.img");
    m.name = L"huge.bin";
    m.head = Content(30000);
    const fsys::path source = dir / "huge.bin";
    if (m.why.empty() &&
        (!WriteBytes(source, m.head) || !DebugfsWrite(m, source, "huge.bin") ||
         !RunQuietly("debugfs -w -R 'sif huge.bin size 0x1000000000' " + ShellQuoted(m.image.string())))) {
        m.why = "debugfs failed";
    }
    m.listed = 8 * 4096;
    return m;
}

// A sparse file of 20 MiB whose only block lies at 17 MiB, past the volume's end, and which ends
// in a hole: a file may rightly be larger than its volume, so nothing tells whether the hole is
// its own or its size is damaged. It is served up to its last block and may be short.
Made MakeExtSparse(const fsys::path& dir) {
    Made m = MakeExt(dir, "ext_sparse.img");
    m.name = L"sparse.img";
    m.entryKind = index::EntryKind::kIntact;
    m.hints = index::EntryHint::kMayBeShort;
    m.status = RecoverStatus::RecoveredMayBeShort;
    constexpr std::uint64_t kBlockAt = 17ull << 20;
    m.listed = kBlockAt + 4096;
    m.head.assign(static_cast<std::size_t>(kBlockAt), 0);
    const Bytes block = Content(4096);
    m.head.insert(m.head.end(), block.begin(), block.end());
    const fsys::path source = dir / "sparse.src";
    const fsys::path holes = dir / "sparse.holes";
    if (m.why.empty() &&
        (!WriteBytes(source, block, kBlockAt) || !RunQuietly("truncate -s 20M " + ShellQuoted(source.string())) ||
         !RunQuietly("cp --sparse=always " + ShellQuoted(source.string()) + " " + ShellQuoted(holes.string())) ||
         !DebugfsWrite(m, holes, "sparse.img"))) {
        m.why = "debugfs failed";
    }
    return m;
}

struct Case {
    const char* name;
    std::vector<const char*> tools;
    Made (*make)(const fsys::path&);
};

const Case kCases[] = {
    {"Fat16ChainEndingBeforeTheSize", {"mkfs.fat", "mcopy"}, MakeFat},
    {"ExfatRunCutAtTheHeapsEnd", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, MakeExfat},
    {"Ext4SizeNoBlockReaches", {"mkfs.ext4", "debugfs"}, MakeExtHugeSize},
    {"Ext4SparsePastTheVolumeEndingInAHole", {"mkfs.ext4", "debugfs"}, MakeExtSparse},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RecoverNotWhole : public ::testing::TestWithParam<Case> {};

TEST_P(RecoverNotWhole, ALiveFileIsListedAndReportedAsWritten) {
    const Case& c = GetParam();
    for (const char* tool : c.tools) {
        if (!RunQuietly(std::string("command -v ") + tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
    }
    test::ScratchDir scratch;
    const Made m = c.make(scratch.path());
    if (!m.why.empty()) VELMORA_SKIP_OR_FAIL(m.why);

    io::OpenResult opened = io::OpenPath(test::ToWide(m.image));
    ASSERT_TRUE(opened.device);
    Result error;
    std::shared_ptr<fs::IFileSystem> reader = index::OpenFileSystemOfKind(opened.device, m.kind, error);
    ASSERT_TRUE(reader) << int(error.code);
    index::FileIndex index;
    ASSERT_TRUE(index::ImportFileSystem(reader, index, core::CancelToken{}, {}, index::kTopEntry).ok());
    std::uint32_t file = index::kNoEntry;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        if (index.Entry(i).name == m.name) file = i;
    }
    ASSERT_NE(file, index::kNoEntry);
    const index::EntryInfo entry = index.Entry(file);
    EXPECT_EQ(entry.state, index::EntryState::kLive);
    EXPECT_EQ(entry.kind, m.entryKind);
    EXPECT_EQ(entry.hintFlags, m.hints);
    EXPECT_EQ(entry.size, m.listed);

    const fsys::path target = scratch.path() / "out";
    fsys::create_directory(target);
    RecoverOptions options;
    options.targetFolder = test::ToWide(target);
    options.keepFolderStructure = false;
    const RecoverReport report = RecoverFiles(
        index, {file}, opened.device->Info(), options, nullptr, {},
        [](const io::SourceInfo&, const std::wstring&) { return safety::TargetCheckResult{}; },
        [](const std::wstring&, std::uint64_t& bytes) { return (bytes = 8ull << 30), true; });
    ASSERT_TRUE(report.result.ok()) << int(report.result.code);
    ASSERT_EQ(report.items.size(), 1u);
    const RecoverItem& item = report.items[0];
    EXPECT_EQ(item.status, m.status);
    EXPECT_EQ(item.bytes, m.listed);
    EXPECT_EQ(item.zeroFilled, 0u);
    EXPECT_EQ(report.recovered, 1u);
    EXPECT_EQ(report.zeroFilled, 0u);
    const Bytes written = FileBytes(fsys::path(platform::WideToUtf8(item.outputPath)));
    EXPECT_EQ(written.size(), m.listed);
    ASSERT_GE(written.size(), m.head.size());
    EXPECT_TRUE(std::equal(m.head.begin(), m.head.end(), written.begin()));
}

INSTANTIATE_TEST_SUITE_P(Volumes, RecoverNotWhole, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace recover_not_whole_test
}  // namespace velmora::engine::recover
