// The executable, torrent and virtual-disk modules inside the carving engine: toolchain-made
// programs, tool-made torrents and qemu-img disks laid into images on zero and random
// backgrounds, 4 KiB aligned, are each found at their offset with their size, extension and
// name and read back byte for byte; random data alone gives nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/formats/metadata_text.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace exe_vdisk_carve_test {

using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kFormats = {"exe", "torrent", "vhd", "vhdx", "vmdk"};

enum class End {
    file,          // the whole file
    textEnd,       // a descriptor: where its text stops (qemu-img pads with NULs)
    lastGrain,     // qemu-img's stream-optimized extent: after the last grain marker's sector
    lastMiB,       // qemu-img's VHDX: the last structure, rounded up to 1 MiB; zeros follow
};

struct Placed {
    std::string file;  // under the fixture folder
    End end;
    std::string name;  // expected name with extension; empty: only the extension is checked
    std::string extension;
};

const std::vector<Placed> kPlaced = {
    {"pe/tool_stripped.exe", End::file, "Tool.exe", "exe"},
    {"vdisk_carve/vpc_dynamic.vhd", End::file, "", "vhd"},
    {"torrent/mktorrent_file.torrent", End::file, "single file.bin.torrent", "torrent"},
    {"pe/lib.dll", End::file, "setup.dll", "dll"},
    {"vdisk_carve/vmdk_sparse.vmdk", End::file, "", "vmdk"},
    {"pe/sfx_zip.exe", End::file, "Tool.exe", "exe"},
    {"torrent/lt_v2.torrent", End::file, "", "torrent"},
    {"vdisk_carve/vmdk_stream.vmdk", End::lastGrain, "", "vmdk"},
    {"pe/loader.efi", End::file, "loader.efi", "efi"},
    {"pe/driver.sys", End::file, "kbdfilter.sys", "sys"},
    {"vdisk_carve/vmdk_flat.vmdk", End::textEnd, "", "vmdk"},
    {"pe/signed.exe", End::file, "Tool.exe", "exe"},
    {"pe/tool_unstripped.exe", End::file, "Tool.exe", "exe"},
    {"torrent/transmission.torrent", End::file, "", "torrent"},
    {"vdisk_carve/vhdx_1m.vhdx", End::lastMiB, "", "vhdx"},
    {"pe/sfx_7z.exe", End::file, "Tool.exe", "exe"},
    {"pe/sfx_config.exe", End::file, "Tool.exe", "exe"},
    {"pe/sfx_cab.exe", End::file, "Tool.exe", "exe"},
    {"vdisk_carve/vmdk_2gb.vmdk", End::textEnd, "", "vmdk"},
};

std::uint64_t LastNonZero(const Bytes& b) {
    for (std::size_t k = b.size(); k > 0; --k) {
        if (b[k - 1] != 0) return k;
    }
    return 0;
}

std::uint64_t ExpectedSize(const Bytes& file, End end) {
    switch (end) {
    case End::file: return file.size();
    case End::textEnd: return static_cast<std::uint64_t>(std::find(file.begin(), file.end(), 0) - file.begin());
    case End::lastGrain: return (LastNonZero(file) + 511) / 512 * 512;
    case End::lastMiB: return (LastNonZero(file) + (1 << 20) - 1) >> 20 << 20;
    }
    return 0;
}

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

class ExeVdiskCarve : public testing::TestWithParam<bool> {};

TEST_P(ExeVdiskCarve, EveryFileAtItsOffsetWithItsSizeAndName) {
    const bool randomBackground = GetParam();
    LaidImage laid({.randomBackground = randomBackground, .seed = 12});
    struct Want {
        Placed placed;
        Bytes bytes;  // the expected carved bytes
    };
    std::map<std::uint64_t, Want> expected;
    for (const Placed& p : kPlaced) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(p.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("fixture " + p.file + " missing (tests/fixtures/make_all.sh)");
        const Bytes kept(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(ExpectedSize(file, p.end)));
        // A descriptor keeps its NUL padding, which ends its text on any background.
        expected[laid.Lay(p.end == End::textEnd ? file : kept)] = {p, kept};
    }
    laid.EndWithZeros();

    CarveSession session(MemoryDevice(laid.bytes));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 4096)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (const auto& [offset, want] : expected) {
        const auto it = found.find(offset);
        ASSERT_NE(it, found.end()) << want.placed.file;
        EXPECT_EQ(it->second.size, want.bytes.size()) << want.placed.file;
        const std::string name = Narrow(it->second.name);
        EXPECT_EQ(Extension(name), want.placed.extension) << want.placed.file << ": " << name;
        if (!want.placed.name.empty()) {
            EXPECT_EQ(name, want.placed.name) << want.placed.file;
        }
        EXPECT_TRUE(session.Read(it->second) == want.bytes) << want.placed.file;
    }
    for (const auto& [offset, f] : found) {
        EXPECT_TRUE(expected.count(offset) != 0) << "unexpected " << Narrow(f.name) << " at " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, ExeVdiskCarve, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Random" : "Zero"; });

TEST(ExeVdiskCarveNoise, RandomDataGivesNothing) {
    CarveSession session(MemoryDevice(NoiseBytes(64ull << 20, 77)));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 512)).ok());
    for (const CarvedFile& f : session.Files()) ADD_FAILURE() << Narrow(f.name) << " at " << f.key;
}

}  // namespace
}  // namespace velmora::test::carve
