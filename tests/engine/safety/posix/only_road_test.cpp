// Raw writing to disks has one road: the header that declares it is included only by the write
// gate (src/engine/safety/) and the platform layer itself, and platform::File, which every other
// part of the program opens files with, refuses a block device for writing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"
#include "support/build_paths.h"
#include "support/posix_loop.h"

namespace velmora::platform {
namespace only_road_test {

// The scan reads the sources from disk at run time, so the source tree must be present where the
// test runs.
std::filesystem::path SourceRoot() { return std::filesystem::path(velmora::test::SourceDir()); }

TEST(OnlyRoad, OnlyTheWriteGateAndThePlatformIncludeTheRawWriteHeader) {
    const std::filesystem::path root = SourceRoot();
    // If the header were moved or renamed, the scan would search for a name that nobody includes.
    // This assertion names the root that was tried and ends the test first.
    ASSERT_TRUE(std::filesystem::exists(root / "src" / "platform" / "write_target.h")) << root;
    std::vector<std::string> includers;
    for (const char* top : {"src", "tests", "fuzz", "bench"}) {
        if (!std::filesystem::exists(root / top)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
            const std::string extension = entry.path().extension().string();
            // The walk also yields folders, and only regular .h and .cpp files are read.
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // Leading blanks are skipped, so an indented include counts. A line that only
                // mentions the header in a comment or string, as the assertion above does, is not
                // taken for an include.
                const std::size_t start = line.find_first_not_of(" \t");
                if (start != std::string::npos && line.compare(start, 8, "#include") == 0 &&
                    line.find("write_target.h") != std::string::npos) {
                    // Paths are kept relative to the root and with forward slashes, because the
                    // prefixes compared below are written that way on every platform.
                    includers.push_back(std::filesystem::relative(entry.path(), root).generic_string());
                }
            }
        }
    }
    // With an empty list the loop below would check nothing and pass, so at least one includer
    // must have been found.
    ASSERT_FALSE(includers.empty());
    for (const std::string& file : includers) {
        EXPECT_TRUE(file.starts_with("src/engine/safety/") || file.starts_with("src/platform/")) << file << " includes it";
    }
}

TEST(OnlyRoad, FileRefusesABlockDeviceForWritingButReadsIt) {
    test::ScratchDir dir;
    const std::string image = (dir.path() / "disk.img").string();
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "1M", image}));
    const test::loop::Loop loop(image);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    File file;
    // The same File object serves all the opens here; a refused open must leave it closed.
    EXPECT_EQ(File::Open(loop.Wide(), {FileAccess::ReadWrite, FileDisposition::OpenExisting}, file), win32err::kAccessDenied);
    EXPECT_FALSE(file.IsOpen());
    // A disposition that creates or replaces the file must meet the same refusal as opening an
    // existing one.
    EXPECT_EQ(File::Open(loop.Wide(), {FileAccess::ReadWrite, FileDisposition::CreateAlways}, file), win32err::kAccessDenied);
    // A link to the device is the device.
    const std::string link = (dir.path() / "link").string();
    std::filesystem::create_symlink(loop.device(), link);
    EXPECT_EQ(File::Open(platform::Utf8ToWide(link), {FileAccess::ReadWrite, FileDisposition::OpenExisting}, file),
              win32err::kAccessDenied);
    // The default options open the device, with 0 meaning success. This shows that the refusals
    // above came from the requested write access and not from a device that cannot be opened at
    // all.
    EXPECT_EQ(File::Open(loop.Wide(), {}, file), 0u) << "reading stays possible";
    EXPECT_TRUE(file.IsBlockDevice());
}

}  // namespace
}  // namespace velmora::platform
