// Two deleted files with the same time stamps whose clusters are the same ones (the newer was
// written where the older had been), made by mkfs.fat and mtools at test time. Their times cannot
// tell which of them the clusters hold now: the file's own content check can, and within one
// folder the order of the slots; where nothing tells, neither is judged lost, only partial.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_file_system.h"
#include "engine/recover/byte_source.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/raw_image.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::fs::fat {
namespace {

namespace fsys = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes Filler(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

Bytes Jpeg(std::uint8_t seed) {
    Bytes bytes = Filler(10000, seed);
    bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF, bytes[3] = 0xE0;
    bytes[bytes.size() - 2] = 0xFF, bytes[bytes.size() - 1] = 0xD9;
    return bytes;
}

Bytes Pdf() {
    Bytes bytes = Filler(10000, 3);
    const std::string head = "%PDF-1.4\n", tail = "\n%%EOF\n";
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return bytes;
}

// The files the cases copy, all with the same modification time.
const std::map<std::string, Bytes>& Files() {
    static const std::map<std::string, Bytes> files = {
        {"old.jpg", Jpeg(1)},       {"new one with a long name.jpg", Jpeg(2)},
        {"old.pdf", Pdf()},         {"new.jpg", Jpeg(4)},
        {"old.bin", Filler(10000, 5)}, {"new.bin", Filler(10000, 6)},
        {"keep.txt", Filler(100, 7)},
    };
    return files;
}

// A deleted FAT name loses its first character: names compare from the second on, without case.
std::string Key(const std::wstring& name) {
    std::string key = platform::WideToUtf8(name).substr(1);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

struct Step {
    test::Argv tool;  // run as <tool> -i IMAGE <arguments> in the folder of the files
    test::Argv arguments;
};

struct TieCase {
    const char* what;
    std::vector<Step> steps;
    std::map<std::string, Recoverability> verdicts;  // by Key of the deleted file's name
    std::string holder;  // the file whose bytes the clusters hold
};

const TieCase kCases[] = {
    {"one folder: the later slot was written after the earlier one was freed",
     {{{"mcopy", "-m"}, {"old.jpg", "::/old.jpg"}},
      {{"mcopy", "-m"}, {"keep.txt", "::/keep.txt"}},
      {{"mdel"}, {"::/old.jpg"}},
      {{"mcopy", "-m"}, {"new one with a long name.jpg", "::/new one with a long name.jpg"}},
      {{"mdel"}, {"::/new one with a long name.jpg"}}},
     {{"ld.jpg", Recoverability::Overwritten}, {"ew one with a long name.jpg", Recoverability::Recoverable}},
     "new one with a long name.jpg"},
    {"two folders: the picture's own marks are what the clusters hold, not the document's",
     {{{"mmd"}, {"::/a", "::/b"}},
      {{"mcopy", "-m"}, {"old.pdf", "::/a/old.pdf"}},
      {{"mdel"}, {"::/a/old.pdf"}},
      {{"mcopy", "-m"}, {"new.jpg", "::/b/new.jpg"}},
      {{"mdel"}, {"::/b/new.jpg"}}},
     {{"ld.pdf", Recoverability::Overwritten}, {"ew.jpg", Recoverability::Recoverable}},
     "new.jpg"},
    {"two folders and nothing to check: neither is judged lost",
     {{{"mmd"}, {"::/a", "::/b"}},
      {{"mcopy", "-m"}, {"old.bin", "::/a/old.bin"}},
      {{"mdel"}, {"::/a/old.bin"}},
      {{"mcopy", "-m"}, {"new.bin", "::/b/new.bin"}},
      {{"mdel"}, {"::/b/new.bin"}}},
     {{"ld.bin", Recoverability::Partial}, {"ew.bin", Recoverability::Partial}},
     "new.bin"},
};

TEST(FatTiedClaims, TheClustersTellWhichOfTwoFilesOfOneAgeHoldsThem) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd"}) {
        if (!test::HaveProgram(tool)) {
            VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing (dosfstools, mtools)");
        }
    }
    test::ScratchDir scratch;
    for (const auto& [name, bytes] : Files()) {
        const fsys::path path = scratch.path() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(test::RunQuietly({"touch", "-d", "2024-01-02 03:04:06", path.string()}));
    }
    int number = 0;
    for (const TieCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const fsys::path image = scratch.path() / ("tie" + std::to_string(++number) + ".img");
        ASSERT_TRUE(test::RunQuietly({"mkfs.fat", "-C", "-F", "16", "-s", "4", "-n", "TIE", image.string(), "16384"}));
        for (const Step& step : c.steps) {
            test::Argv argv = step.tool;
            argv.insert(argv.end(), {"-i", image.string()});
            argv.insert(argv.end(), step.arguments.begin(), step.arguments.end());
            ASSERT_TRUE(test::RunQuietly(argv, {.workingDir = scratch.path()})) << step.tool[0] << " " << step.arguments.back();
        }
        std::uint32_t error = 0;
        auto device = test::OpenRawImage(platform::Utf8ToWide(image.string()), false, 512, error);
        ASSERT_TRUE(device);
        Result result;
        auto reader = FatFileSystem::Open(device, FatOptions{}, result);
        ASSERT_NE(reader, nullptr);
        test::CollectingSink sink;
        ASSERT_TRUE(reader->Enumerate(sink, core::CancelToken{}, {}).ok());
        std::map<std::string, FileId> deleted;
        for (const FsEntry& e : sink.entries) {
            if (e.deleted && !e.isDirectory) deleted[Key(e.name)] = e.id;
        }
        ASSERT_EQ(deleted.size(), c.verdicts.size());
        for (const auto& [key, verdict] : c.verdicts) {
            ASSERT_EQ(deleted.count(key), 1u) << key;
            EXPECT_EQ(reader->Assess(deleted.at(key)), verdict) << key;
        }
        // The clusters both name hold the newer file's bytes, read back whole.
        const std::string holder = Key(platform::Utf8ToWide(c.holder));
        const std::unique_ptr<recover::ByteSource> source = reader->Open(deleted.at(holder));
        ASSERT_TRUE(source);
        Bytes bytes(static_cast<std::size_t>(source->Size()));
        (void)source->ReadAt(0, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, Files().at(c.holder));
    }
}

}  // namespace
}  // namespace velmora::engine::fs::fat
