// Live files that cannot be recovered whole, on volumes made by the file systems' own tools at test
// time with one size or place patched, one row per reader and damage. Some are held to what their
// reader finds: a FAT16 file whose chain ends before its size, an exFAT file whose run the cluster
// heap's end cuts, an ext file whose size claims 64 GiB on a 16 MiB volume, and a sparse ext file
// larger than its volume that ends in a hole. Others keep their size with zeros where their data
// cannot be found, and each such zero counts as zero-filled: ext extents off the volume or across
// its end, an ext extent tree whose leaf is gone, an NTFS run list cut short or a run pointing off
// the volume or across its end, an exFAT file whose first cluster lies past the heap, and FAT16,
// exFAT and NTFS images cut short inside the file. Others are served on a guess past a broken chain
// (exFAT as FAT). Each is listed at the size the recovery writes and as not whole (or as perhaps
// short), and the recovery writes those bytes and says so; where The Sleuth Kit's icat reads the
// file, what it serves is what was read from the volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../../fs/ntfs/ntfs_fixture.h"
#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_entry_set.h"
#include "engine/fs/ext/ext_volume.h"
#include "engine/fs/fs_kind.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/open_source.h"
#include "engine/recover/recover_files.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::recover {
namespace recover_not_whole_test {

namespace fsys = std::filesystem;
using test::RunCapturing;
using test::RunQuietly;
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
    // Sectors of 512 bytes written as zeros in place of data the reader could not find.
    std::uint32_t zeroFilled = 0;
    // icat's file system type and address of the file, when The Sleuth Kit reads it: it serves the
    // bytes the reader read from the volume (`icatServes` of them, the head of what is written).
    std::string icatType;
    std::string icatAddress;
    std::uint64_t icatServes = 0;
};

// A case's volume `file` of `kind` in `dir`, holding the file `name`.
Made VolumeOf(const fsys::path& dir, const char* file, fs::FsKind kind, const wchar_t* name) {
    Made m;
    m.image = dir / file;
    m.kind = kind;
    m.name = name;
    return m;
}

// The id under which `reader` lists `name` in its root; kNoFileId when it does not.
fs::FileId IdOf(fs::IFileSystem& reader, const std::wstring& name) {
    test::CollectingSink sink;
    if (!reader.Enumerate(sink, core::CancelToken{}, {}).ok()) return fs::kNoFileId;
    for (const fs::FsEntry& e : sink.entries) {
        if (e.name == name && e.parent == reader.RootId()) return e.id;
    }
    return fs::kNoFileId;
}

std::unique_ptr<fs::IFileSystem> OpenReader(const fsys::path& image, fs::FsKind kind) {
    io::OpenResult opened = io::OpenPath(test::ToWide(image));
    if (!opened.device) return nullptr;
    Result error;
    return index::OpenFileSystemOfKind(opened.device, kind, error);
}

// FAT16 with 2 KiB clusters: 6,000 bytes copied by mtools (three clusters); `patch` changes the
// image given the position of the file's slot.
Made MakeFat(const fsys::path& dir, const std::function<void(Bytes& bytes, std::size_t slot, Made& m)>& patch) {
    Made m = VolumeOf(dir, "fat16.img", fs::kFsFat16, L"PART.BIN");
    const std::string img = m.image.string();
    const fsys::path source = dir / "part.bin";
    m.head = Content(6000);
    if (!WriteBytes(source, m.head) || !RunQuietly({"truncate", "-s", "16M", img}) ||
        !RunQuietly({"mkfs.fat", "-F", "16", "-s", "4", "-S", "512", img}) ||
        !RunQuietly({"mcopy", "-i", img, source.string(), "::PART.BIN"}, {.environment = {"MTOOLS_SKIP_CHECK=1"}})) {
        m.why = "mkfs.fat or mcopy failed";
        return m;
    }
    Bytes bytes = FileBytes(m.image);
    static const char kSlot[] = "PART    BIN";
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        if (std::equal(kSlot, kSlot + 11, bytes.begin() + static_cast<std::ptrdiff_t>(at)) &&
            engine::ByteView(bytes).LoadU32Le(at + 28) == 6000) {
            patch(bytes, at, m);
            if (WriteBytes(m.image, bytes)) return m;
        }
    }
    m.why = "the slot of PART.BIN was not found";
    return m;
}

// The slot's size set to 20,000: the chain ends before the size does.
Made MakeFatShortChain(const fsys::path& dir) {
    return MakeFat(dir, [](Bytes& bytes, std::size_t slot, Made& m) {
        engine::StoreU32Le(&bytes[slot + 28], 20000);
        m.listed = 3 * 2048;
    });
}

// The second cluster's FAT entry freed: the chain breaks there, and the rest is taken on a guess
// (the clusters that follow, where mtools wrote them), read from the volume but not whole.
Made MakeFatBrokenChain(const fsys::path& dir) {
    return MakeFat(dir, [](Bytes& bytes, std::size_t slot, Made& m) {
        const engine::ByteView view(bytes);
        const std::uint64_t fat = std::uint64_t{view.LoadU16Le(14)} * view.LoadU16Le(11);
        const std::uint64_t first = view.LoadU16Le(slot + 26);
        engine::StoreU16Le(&bytes[fat + 2 * (first + 1)], 0);
        m.listed = 6000;
    });
}

// exFAT with 4 KiB clusters: 98,304 bytes written through exfat-fuse (which writes them in one
// run, without a FAT chain); `patch` changes the image given the position of the file's entry set
// and the volume's layout, and the set's checksum is made right again.
struct ExfatLayout {
    std::uint64_t heap = 0;          // byte offset of cluster 2
    std::uint64_t fat = 0;           // byte offset of the FAT
    std::uint64_t clusterShift = 0;
    std::uint64_t clusters = 0;
};

// Writes part.bin (98,304 bytes) into the mounted volume at `point`.
using ExfatWriter = std::function<bool(const fsys::path& point)>;

bool WriteWhole(const fsys::path& point) { return WriteBytes(point / "part.bin", Content(98304)); }

Made MakeExfat(const fsys::path& dir,
               const std::function<void(Bytes& bytes, std::size_t set, const ExfatLayout& layout, Made& m)>& patch,
               const ExfatWriter& write = WriteWhole) {
    Made m = VolumeOf(dir, "exfat.img", fs::kFsExFat, L"part.bin");
    const std::string img = m.image.string();
    if (!RunQuietly({"truncate", "-s", "8M", img}) || !RunQuietly({"mkfs.exfat", "-c", "4096", img})) {
        m.why = "mkfs.exfat failed";
        return m;
    }
    {
        const test::LoopDevice loop(m.image);
        const fsys::path point = dir / "mounted";
        fsys::create_directory(point);
        if (!loop.ok() || !RunQuietly({"mount.exfat-fuse", loop.device(), point.string()})) {
            m.why = "mounting with exfat-fuse needs root, a loop device and FUSE";
            return m;
        }
        const bool written = write(point);
        // A block device's FUSE server has written all it will once the unmount returns.
        if (!test::UnmountWhenFree(point) || !written) {
            m.why = "writing through exfat-fuse failed";
            return m;
        }
    }
    Bytes bytes = FileBytes(m.image);
    const engine::ByteView view(bytes);
    const std::uint64_t sectorShift = bytes[108];
    ExfatLayout layout;
    layout.clusterShift = sectorShift + bytes[109];
    layout.heap = std::uint64_t{view.LoadU32Le(88)} << sectorShift;
    layout.fat = std::uint64_t{view.LoadU32Le(80)} << sectorShift;
    layout.clusters = view.LoadU32Le(92);
    const std::u16string name = u"part.bin";
    for (std::size_t at = 0; at + 96 <= bytes.size(); at += 32) {
        // A live file entry, its stream extension, and a name entry holding "part.bin".
        if (bytes[at] != 0x85 || bytes[at + 32] != 0xC0 || bytes[at + 64] != 0xC1) continue;
        bool named = true;
        for (std::size_t i = 0; i < name.size(); ++i) named = named && view.LoadU16Le(at + 66 + 2 * i) == name[i];
        if (!named || view.LoadU64Le(at + 32 + 24) != 98304) continue;
        patch(bytes, at, layout, m);
        engine::StoreU16Le(&bytes[at + 2], engine::fs::exfat::ExfatSetChecksum(&bytes[at], 1 + bytes[at + 1], false));
        if (WriteBytes(m.image, bytes)) return m;
    }
    m.why = "the entry set of part.bin was not found";
    return m;
}

// The file's first cluster moved to the heap's last three: the run is cut at the heap's end.
Made MakeExfatHeapCut(const fsys::path& dir) {
    return MakeExfat(dir, [](Bytes& bytes, std::size_t set, const ExfatLayout& layout, Made& m) {
        const auto first = static_cast<std::uint32_t>(layout.clusters + 2 - 3);
        engine::StoreU32Le(&bytes[set + 32 + 20], first);
        m.listed = 3 * 4096;
        const std::uint64_t from = layout.heap + ((std::uint64_t{first} - 2) << layout.clusterShift);
        m.head.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                      bytes.begin() + static_cast<std::ptrdiff_t>(from + m.listed));
    });
}

// The file's first cluster set past the heap: its data is nowhere on the volume, and it is served
// as zeros at its length.
Made MakeExfatFirstClusterPastTheHeap(const fsys::path& dir) {
    return MakeExfat(dir, [](Bytes& bytes, std::size_t set, const ExfatLayout& layout, Made& m) {
        engine::StoreU32Le(&bytes[set + 32 + 20], static_cast<std::uint32_t>(layout.clusters + 10));
        m.listed = 98304;
        m.head.assign(98304, 0);
        m.zeroFilled = 98304 / 512;
    });
}

// The file given a FAT chain through its 24 clusters (NoFatChain cleared), then the fifth
// cluster's entry freed: the chain breaks, and the rest is taken on a guess from the first cluster
// on, as the FAT reader does.
Made MakeExfatBrokenChain(const fsys::path& dir) {
    return MakeExfat(dir, [](Bytes& bytes, std::size_t set, const ExfatLayout& layout, Made& m) {
        bytes[set + 33] &= static_cast<std::uint8_t>(~engine::fs::exfat::kFlagNoFatChain);
        const std::uint32_t first = engine::ByteView(bytes).LoadU32Le(set + 32 + 20);
        for (std::uint32_t k = 0; k < 24; ++k) {
            const std::uint32_t next = k == 4 ? 0 : (k == 23 ? 0xFFFFFFFFu : first + k + 1);
            engine::StoreU32Le(&bytes[layout.fat + 4 * (std::uint64_t{first} + k)], next);
        }
        m.listed = 98304;
        m.head = Content(98304);
    });
}

// The address under which The Sleuth Kit lists `name` in the root of `image`; empty when fls
// does not list it.
std::string TskAddress(const fsys::path& image, const std::string& type, const std::string& name) {
    std::string listing;
    if (!RunCapturing({"fls", "-f", type, "-p", image.string()}, listing)) return {};
    for (const test::FlsLine& line : test::ParseFlsListing(listing)) {
        if (line.path == name && !line.deleted) return line.address;
    }
    return {};
}

// part.bin written in three pieces with another file between each (exfat-fuse then gives it a
// FAT chain with two jumps), and the chain broken at its eleventh cluster, past the first jump:
// what the chain names is read through it (all icat serves, then "Invalid address"), the rest is
// taken on a guess from the cluster after the break on, as the FAT reader does.
Made MakeExfatFragmentedChainBroken(const fsys::path& dir) {
    const auto write = [](const fsys::path& point) {
        const Bytes whole = Content(98304);
        bool written = true;
        for (int piece = 0; piece < 3 && written; ++piece) {
            std::ofstream out(point / "part.bin", std::ios::binary | std::ios::app);
            out.write(reinterpret_cast<const char*>(whole.data()) + piece * 32768, 32768);
            written = static_cast<bool>(out);
            out.close();
            written = written && WriteBytes(point / ("between" + std::to_string(piece)), Content(16384));
        }
        return written;
    };
    constexpr std::uint32_t kBreakAfter = 11;  // clusters the chain still names
    Made m = MakeExfat(
        dir,
        [](Bytes& bytes, std::size_t set, const ExfatLayout& layout, Made& m) {
            const engine::ByteView view(bytes);
            std::vector<std::uint32_t> chain{view.LoadU32Le(set + 32 + 20)};
            const auto isCluster = [&](std::uint64_t n) { return n >= 2 && n < layout.clusters + 2; };
            while (chain.size() < 24 && isCluster(chain.back())) {
                chain.push_back(view.LoadU32Le(layout.fat + 4 * std::uint64_t{chain.back()}));
            }
            if ((bytes[set + 33] & engine::fs::exfat::kFlagNoFatChain) != 0 || chain.size() < 24 ||
                !isCluster(chain.back()) || chain[8] == chain[7] + 1) {
                m.why = "exfat-fuse wrote part.bin without fragments";
                return;
            }
            engine::StoreU32Le(&bytes[layout.fat + 4 * std::uint64_t{chain[kBreakAfter - 1]}], 0);
            m.listed = 98304;
            const auto cluster = [&](std::uint64_t n) {
                const std::uint64_t at = layout.heap + ((n - 2) << layout.clusterShift);
                return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + (1ull << layout.clusterShift)));
            };
            for (std::uint32_t k = 0; k < 24; ++k) {
                const Bytes data = cluster(k < kBreakAfter ? chain[k] : chain[kBreakAfter - 1] + (k - kBreakAfter + 1));
                m.head.insert(m.head.end(), data.begin(), data.end());
            }
            m.icatServes = std::uint64_t{kBreakAfter} << layout.clusterShift;
        },
        write);
    if (!m.why.empty()) return m;
    m.icatType = "exfat";
    m.icatAddress = TskAddress(m.image, "exfat", "part.bin");
    if (m.icatAddress.empty()) m.why = "fls does not list part.bin";
    return m;
}

// The image cut `kept` bytes into the data of the file that starts at byte `at` (a volume larger
// than the image holding it, as an image of a failing disk taken in part): what lies in the image
// is read (all icat serves), the rest is zeros counted as zero-filled.
void CutImage(Made& m, std::uint64_t at, std::uint64_t kept, const std::string& tskType, const std::string& tskName) {
    if (!m.why.empty()) return;
    if (!RunQuietly({"truncate", "-s", std::to_string(at + kept), m.image.string()})) {
        m.why = "truncate failed";
        return;
    }
    m.head.resize(static_cast<std::size_t>(kept));
    m.zeroFilled = static_cast<std::uint32_t>((m.listed - kept + 511) / 512);
    m.icatType = tskType;
    m.icatAddress = TskAddress(m.image, tskType, tskName);
    m.icatServes = kept;
    if (m.icatAddress.empty()) m.why = "fls does not list " + tskName;
}

// The FAT16 image cut 3,072 bytes into PART.BIN's 6,000.
Made MakeFatImageCut(const fsys::path& dir) {
    std::uint64_t at = 0;
    Made m = MakeFat(dir, [&at](Bytes& bytes, std::size_t slot, Made& m) {
        const engine::ByteView view(bytes);
        const std::uint64_t sector = view.LoadU16Le(11);
        const std::uint64_t rootSectors = (std::uint64_t{view.LoadU16Le(17)} * 32 + sector - 1) / sector;
        const std::uint64_t fats = std::uint64_t{bytes[16]} * view.LoadU16Le(22);
        const std::uint64_t data = (view.LoadU16Le(14) + fats + rootSectors) * sector;
        at = data + (std::uint64_t{view.LoadU16Le(slot + 26)} - 2) * bytes[13] * sector;
        m.listed = 6000;
    });
    CutImage(m, at, 3072, "fat16", "PART.BIN");
    return m;
}

// The exFAT image cut 40,960 bytes (ten clusters) into part.bin's 98,304.
Made MakeExfatImageCut(const fsys::path& dir) {
    std::uint64_t at = 0;
    Made m = MakeExfat(dir, [&at](Bytes& bytes, std::size_t set, const ExfatLayout& layout, Made& m) {
        const std::uint64_t first = engine::ByteView(bytes).LoadU32Le(set + 32 + 20);
        at = layout.heap + ((first - 2) << layout.clusterShift);
        m.listed = 98304;
        m.head = Content(98304);
    });
    CutImage(m, at, 40960, "exfat", "part.bin");
    return m;
}

// ext4 with 4 KiB blocks (or `blockSize`) on 16 MiB, files written by debugfs.
Made MakeExt(const fsys::path& dir, const std::string& volumeName, int blockSize = 4096) {
    Made m;
    m.image = dir / volumeName;
    m.kind = fs::kFsExt4;
    const std::string img = m.image.string();
    if (!RunQuietly({"truncate", "-s", "16M", img}) ||
        !RunQuietly({"mkfs.ext4", "-q", "-F", "-b", std::to_string(blockSize), img})) {
        m.why = "mkfs.ext4 failed";
    }
    return m;
}

// debugfs splits its request at blanks: the file it writes is named from its own folder, where its
// name has none, whatever the folder's path holds.
bool DebugfsWrite(const Made& m, const fsys::path& source, const std::string& name) {
    return RunQuietly({"debugfs", "-w", "-R", "write " + source.filename().string() + " " + name, m.image.string()},
                      {.workingDir = source.parent_path()});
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
         !RunQuietly({"debugfs", "-w", "-R", "sif huge.bin size 0x1000000000", m.image.string()}))) {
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
        (!WriteBytes(source, block, kBlockAt) || !RunQuietly({"truncate", "-s", "20M", source.string()}) ||
         !RunQuietly({"cp", "--sparse=always", source.string(), holes.string()}) ||
         !DebugfsWrite(m, holes, "sparse.img"))) {
        m.why = "debugfs failed";
    }
    return m;
}

// The inode number of the file `name` in the root and where the inode lies in the image, found
// through the reader; 0 when it is not found.
std::pair<std::uint32_t, std::uint64_t> InodeOf(const Made& m, const std::wstring& name) {
    const std::unique_ptr<fs::IFileSystem> reader = OpenReader(m.image, m.kind);
    auto* ext = dynamic_cast<fs::ext::ExtVolume*>(reader.get());
    if (ext == nullptr) return {0, 0};
    const fs::FileId id = IdOf(*ext, name);
    if (id == fs::kNoFileId) return {0, 0};
    const auto number = static_cast<std::uint32_t>(id);
    return {number, ext->InodeOffset(number)};
}

// ext4 with 1 KiB blocks (16,384 of them): 30,000 bytes written by debugfs in one extent of 30
// blocks, whose start is then moved to `start`. What lies on the volume is read (icat serves just
// that, then stops: "Invalid address in run"); the rest is zeros counted as zero-filled.
// The blocks moved to are free: they are given bytes of their own.
Made MakeExtMovedExtent(const fsys::path& dir, std::uint32_t start) {
    Made m = MakeExt(dir, "ext_moved.img", 1024);
    m.name = L"moved.bin";
    const fsys::path source = dir / "moved.bin";
    if (m.why.empty() && (!WriteBytes(source, Content(30000)) || !DebugfsWrite(m, source, "moved.bin"))) {
        m.why = "debugfs failed";
    }
    if (!m.why.empty()) return m;
    const auto [number, inode] = InodeOf(m, m.name);
    Bytes bytes = FileBytes(m.image);
    const std::uint64_t leaf = inode + 40 + 12;  // i_block: the extent header, then the one extent
    if (inode == 0 || engine::ByteView(bytes).LoadU16Le(leaf + 4) != 30) {
        m.why = "the extent of moved.bin was not found";
        return m;
    }
    engine::StoreU16Le(&bytes[leaf + 6], 0);
    engine::StoreU32Le(&bytes[leaf + 8], start);
    constexpr std::uint64_t kVolumeBlocks = 16384;
    const std::uint64_t inside = start < kVolumeBlocks ? std::min<std::uint64_t>(30, kVolumeBlocks - start) : 0;
    m.listed = 30000;
    if (inside != 0) {
        // The free blocks at the volume's end get bytes of their own, to be told from zeros.
        const Bytes there = Content(static_cast<std::size_t>(inside * 1024));
        std::copy(there.begin(), there.end(), bytes.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{start} * 1024));
        m.head = there;
    }
    m.head.resize(30000, 0);
    m.zeroFilled = static_cast<std::uint32_t>((30000 + 511) / 512 - inside * 2);
    m.icatType = "ext4";
    m.icatAddress = std::to_string(number);
    m.icatServes = inside * 1024;
    if (!WriteBytes(m.image, bytes)) m.why = "the image could not be written";
    return m;
}

Made MakeExtExtentOffTheVolume(const fsys::path& dir) { return MakeExtMovedExtent(dir, 100000); }
Made MakeExtExtentAcrossTheVolumeEnd(const fsys::path& dir) { return MakeExtMovedExtent(dir, 16370); }

// Six blocks of data 8 KiB apart written by debugfs with the holes between them: six extents,
// more than the inode holds, so they lie in a leaf block below it; that block's header is then
// zeroed. Every block the leaf covered is lost, holes included (nothing tells them apart now).
Made MakeExtLeafGone(const fsys::path& dir) {
    Made m = MakeExt(dir, "ext_tree.img", 1024);
    m.name = L"tree.bin";
    const fsys::path source = dir / "tree.src";
    const fsys::path holes = dir / "tree.holes";
    bool written = true;
    for (std::uint64_t k = 0; k < 6 && written; ++k) written = WriteBytes(source, Content(1024), k * 8192);
    if (m.why.empty() && (!written || !RunQuietly({"cp", "--sparse=always", source.string(), holes.string()}) ||
                          !DebugfsWrite(m, holes, "tree.bin"))) {
        m.why = "debugfs failed";
    }
    if (!m.why.empty()) return m;
    const std::uint64_t inode = InodeOf(m, m.name).second;
    Bytes bytes = FileBytes(m.image);
    const engine::ByteView view(bytes);
    // i_block: a header of depth 1, then one index entry naming the leaf block.
    if (inode == 0 || view.LoadU16Le(inode + 40 + 6) != 1) {
        m.why = "tree.bin got no extent tree below its inode";
        return m;
    }
    const std::uint64_t leaf = view.LoadU32Le(inode + 40 + 12 + 4);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(leaf * 1024), 12, 0);
    m.listed = 5 * 8192 + 1024;
    m.head.assign(m.listed, 0);
    m.zeroFilled = static_cast<std::uint32_t>(m.listed / 512);
    if (!WriteBytes(m.image, bytes)) m.why = "the image could not be written";
    return m;
}

// NTFS with 4 KiB clusters on 16 MiB: 50,000 bytes copied by ntfscp in one run of 13 clusters,
// whose run is then changed by `patch` (given its header byte's place in the record).
Made MakeNtfs(const fsys::path& dir, const std::function<void(std::uint8_t* run, Made& m)>& patch) {
    Made m = VolumeOf(dir, "ntfs.img", fs::kFsNtfs, L"cut.bin");
    const std::string img = m.image.string();
    const fsys::path source = dir / "cut.bin";
    if (!WriteBytes(source, Content(50000)) || !RunQuietly({"truncate", "-s", "16M", img}) ||
        !RunQuietly({"mkntfs", "-F", "-Q", "-q", "-c", "4096", img}) ||
        !RunQuietly({"ntfscp", "-f", img, source.string(), "cut.bin"})) {
        m.why = "mkntfs or ntfscp failed";
        return m;
    }
    const std::unique_ptr<fs::IFileSystem> reader = OpenReader(m.image, m.kind);
    const fs::FileId id = reader ? IdOf(*reader, m.name) : fs::kNoFileId;
    if (id == fs::kNoFileId) {
        m.why = "cut.bin was not listed";
        return m;
    }
    fs::ntfs::test::Image image = FileBytes(m.image);
    bool patched = false;
    fs::ntfs::test::PatchRecord(image, fs::ntfs::RecordOf(id), [&](std::uint8_t* record) {
        const std::uint32_t data = fs::ntfs::test::FindAttribute(record, fs::ntfs::test::RecordSize(image), 0x80);
        if (data == 0 || record[data + 8] == 0) return;  // not a non-resident $DATA
        std::uint8_t* run = record + data + engine::ByteView(record + data, 40).LoadU16Le(32);
        // One run of 13 clusters: a length of one byte, a start of up to four.
        if (run[0] != 0x21 && run[0] != 0x31 && run[0] != 0x41) return;
        if (run[1] != 13) return;
        patch(run, m);
        patched = true;
    });
    if (!patched) m.why = "the run of cut.bin was not found";
    if (m.why.empty() && !WriteBytes(m.image, image)) m.why = "the image could not be written";
    m.icatType = "ntfs";
    m.icatAddress = std::to_string(fs::ntfs::RecordOf(id));
    return m;
}

// The run list cut to 4 of the 13 clusters, the sizes kept: the first 16,384 bytes are read (all
// icat serves), the other 33,616 are zeros counted as zero-filled.
Made MakeNtfsRunListCut(const fsys::path& dir) {
    return MakeNtfs(dir, [](std::uint8_t* run, Made& m) {
        run[1] = 4;
        m.listed = 50000;
        m.head = Content(50000);
        std::fill(m.head.begin() + 16384, m.head.end(), 0);
        m.zeroFilled = (50000 + 511) / 512 - 16384 / 512;
        m.icatServes = 16384;
    });
}

// The run's start moved past the volume's end: the run is dropped, and the whole file is zeros
// counted as zero-filled (icat serves nothing).
Made MakeNtfsRunOffTheVolume(const fsys::path& dir) {
    return MakeNtfs(dir, [](std::uint8_t* run, Made& m) {
        const int startBytes = run[0] >> 4;
        for (int i = 0; i < startBytes; ++i) run[2 + i] = i + 1 == startBytes ? 0x7F : 0xFF;
        m.listed = 50000;
        m.head.assign(50000, 0);
        m.zeroFilled = (50000 + 511) / 512;
    });
}

// The run's start moved to four clusters before the volume's end, where those clusters are given
// bytes of their own: the four on the volume are read, the other nine are zeros counted as
// zero-filled (icat refuses the run and serves nothing).
Made MakeNtfsRunAcrossTheVolumeEnd(const fsys::path& dir) {
    constexpr std::uint64_t kInside = 4;
    std::uint64_t start = 0;
    Made m = MakeNtfs(dir, [&](std::uint8_t* run, Made& m) {
        const Bytes boot = FileBytes(m.image);
        const engine::ByteView view(boot);
        const std::uint64_t clusters = view.LoadU64Le(40) / boot[13];
        start = clusters - kInside;
        // The first run's start counts from cluster 0; it is written in as many bytes as it had.
        const int startBytes = run[0] >> 4;
        for (int i = 0; i < startBytes; ++i) run[2 + i] = static_cast<std::uint8_t>(start >> (8 * i));
        m.listed = 50000;
        m.head = Content(static_cast<std::size_t>(kInside * 4096));
        m.head.resize(50000, 0);
        m.zeroFilled = (50000 + 511) / 512 - kInside * 4096 / 512;
    });
    if (m.why.empty() && !WriteBytes(m.image, Content(kInside * 4096), start * 4096)) {
        m.why = "the image could not be written";
    }
    return m;
}

// The NTFS image cut four clusters into cut.bin's run: those are read, and the other nine, which
// the image does not hold, are zeros counted as zero-filled (icat serves the four).
Made MakeNtfsImageCut(const fsys::path& dir) {
    std::uint64_t start = 0;
    Made m = MakeNtfs(dir, [&start](std::uint8_t* run, Made& m) {
        const int startBytes = run[0] >> 4;
        for (int i = startBytes - 1; i >= 0; --i) start = start << 8 | run[2 + i];
        m.listed = 50000;
        m.head = Content(50000);
        m.head.resize(4 * 4096);
    });
    const std::string size = std::to_string((start + 4) * 4096);
    if (m.why.empty() && !RunQuietly({"truncate", "-s", size, m.image.string()})) {
        m.why = "truncate failed";
    }
    m.zeroFilled = (50000 + 511) / 512 - 4 * 4096 / 512;
    m.icatServes = 4 * 4096;
    return m;
}

struct Case {
    const char* name;
    std::vector<const char*> tools;
    Made (*make)(const fsys::path&);
};

const Case kCases[] = {
    {"Fat16ChainEndingBeforeTheSize", {"mkfs.fat", "mcopy"}, MakeFatShortChain},
    {"Fat16ChainBroken", {"mkfs.fat", "mcopy"}, MakeFatBrokenChain},
    {"Fat16ImageCut", {"mkfs.fat", "mcopy", "fls", "icat"}, MakeFatImageCut},
    {"ExfatRunCutAtTheHeapsEnd", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, MakeExfatHeapCut},
    {"ExfatFirstClusterPastTheHeap", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, MakeExfatFirstClusterPastTheHeap},
    {"ExfatChainBroken", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, MakeExfatBrokenChain},
    {"ExfatFragmentedChainBroken", {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls", "icat"},
     MakeExfatFragmentedChainBroken},
    {"ExfatImageCut", {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls", "icat"}, MakeExfatImageCut},
    {"Ext4SizeNoBlockReaches", {"mkfs.ext4", "debugfs"}, MakeExtHugeSize},
    {"Ext4SparsePastTheVolumeEndingInAHole", {"mkfs.ext4", "debugfs"}, MakeExtSparse},
    {"Ext4ExtentOffTheVolume", {"mkfs.ext4", "debugfs", "icat"}, MakeExtExtentOffTheVolume},
    {"Ext4ExtentAcrossTheVolumeEnd", {"mkfs.ext4", "debugfs", "icat"}, MakeExtExtentAcrossTheVolumeEnd},
    {"Ext4ExtentLeafGone", {"mkfs.ext4", "debugfs"}, MakeExtLeafGone},
    {"NtfsRunListCut", {"mkntfs", "ntfscp", "icat"}, MakeNtfsRunListCut},
    {"NtfsRunOffTheVolume", {"mkntfs", "ntfscp", "icat"}, MakeNtfsRunOffTheVolume},
    {"NtfsRunAcrossTheVolumeEnd", {"mkntfs", "ntfscp", "icat"}, MakeNtfsRunAcrossTheVolumeEnd},
    {"NtfsImageCut", {"mkntfs", "ntfscp", "icat"}, MakeNtfsImageCut},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RecoverNotWhole : public ::testing::TestWithParam<Case> {};

TEST_P(RecoverNotWhole, ALiveFileIsListedAndReportedAsWritten) {
    const Case& c = GetParam();
    for (const char* tool : c.tools) {
        if (!test::HaveProgram(tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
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
    EXPECT_EQ(item.zeroFilled, m.zeroFilled);
    EXPECT_EQ(report.recovered, 1u);
    EXPECT_EQ(report.zeroFilled, m.zeroFilled);
    const Bytes written = FileBytes(fsys::path(platform::WideToUtf8(item.outputPath)));
    EXPECT_EQ(written.size(), m.listed);
    ASSERT_GE(written.size(), m.head.size());
    EXPECT_TRUE(std::equal(m.head.begin(), m.head.end(), written.begin()));
    if (m.icatType.empty()) return;
    // icat serves what was read from the volume, and stops where the data is not found.
    const fsys::path icat = scratch.path() / "icat.out";
    static_cast<void>(RunQuietly({"icat", "-f", m.icatType, m.image.string(), m.icatAddress}, {.output = icat}));
    const Bytes served = FileBytes(icat);
    EXPECT_EQ(served.size(), m.icatServes);
    ASSERT_LE(served.size(), written.size());
    EXPECT_TRUE(std::equal(served.begin(), served.end(), written.begin()));
}

INSTANTIATE_TEST_SUITE_P(Volumes, RecoverNotWhole, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace recover_not_whole_test
}  // namespace velmora::engine::recover
