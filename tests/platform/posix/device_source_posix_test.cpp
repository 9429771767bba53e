// Opening a source once, without blocking and (for parent files) without following a link: the
// handle is judged before anything is read, and tells the same file its path named.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device_handle.h"
#include "support/fixtures.h"

namespace velmora::platform {
namespace device_source_posix_test {

namespace fs = std::filesystem;

TEST(DeviceSourcePosix, KindsAreJudgedBeforeAnyRead) {
    test::ScratchDir scratch;
    {
        // The temporary stream closes at the end of this statement, so all ten digits are in the
        // file before a source is opened.
        std::ofstream(scratch.path() / "file.img") << "0123456789";
    }
    fs::create_symlink(scratch.path() / "file.img", scratch.path() / "link.img");
    // Nobody ever writes to this pipe. A plain blocking open for reading would wait for a writer
    // and hang the test, so the two pipe rows also show that the open does not block.
    ASSERT_EQ(::mkfifo((scratch.path() / "pipe").c_str(), 0600), 0);
    fs::create_directory(scratch.path() / "folder");

    struct Row {
        const char* name;
        bool noFollow;
        SourceNodeKind kind;
        bool opened;
    };
    // The link is the one node whose answer depends on noFollow: followed, it counts as the file
    // it leads to and opens; not followed, it is reported as a Link and refused. The file and the
    // pipe answer the same either way.
    const Row rows[] = {
        {"file.img", false, SourceNodeKind::File, true},  {"file.img", true, SourceNodeKind::File, true},
        {"link.img", false, SourceNodeKind::File, true},  {"link.img", true, SourceNodeKind::Link, false},
        {"pipe", false, SourceNodeKind::Other, false},    {"pipe", true, SourceNodeKind::Other, false},
        {"folder", false, SourceNodeKind::Directory, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.noFollow ? " (no follow)" : ""));
        DeviceHandle handle;
        SourceNodeFacts facts;
        SourceOpenOptions options;
        options.noFollow = row.noFollow;
        const std::uint32_t status = DeviceHandle::OpenSource(test::ToWide(scratch.path() / row.name), options,
                                                              handle, facts);
        EXPECT_EQ(facts.kind, row.kind);
        EXPECT_EQ(status == 0, row.opened);
        EXPECT_EQ(handle.IsOpen(), row.opened);
        if (!row.opened) {
            // 50 is ERROR_NOT_SUPPORTED. The kind has been filled in all the same, so a caller can
            // tell what it was refused.
            EXPECT_EQ(status, 50u);
            continue;
        }
        // Just the file and the followed link get this far. Both must show the ten bytes of
        // file.img: offset 6 with length 4 gives its tail "6789", and the final path names the
        // file even when the link was opened.
        EXPECT_EQ(facts.size, 10u);
        EXPECT_TRUE(facts.onLocalDrive);
        char bytes[4] = {};
        EXPECT_EQ(handle.ReadAt(6, bytes, 4), 0u);
        EXPECT_EQ(std::string(bytes, 4), "6789");
        std::wstring final;
        EXPECT_EQ(handle.FinalPath(final), 0u);
        EXPECT_EQ(final, test::ToWide(fs::canonical(scratch.path() / "file.img")));
    }
}

TEST(DeviceSourcePosix, TheHandleKeepsTheFileItsNameLedTo) {
    test::ScratchDir scratch;
    std::ofstream(scratch.path() / "a.img") << "first";
    DeviceHandle handle;
    SourceNodeFacts facts;
    ASSERT_EQ(DeviceHandle::OpenSource(test::ToWide(scratch.path() / "a.img"), {}, handle, facts), 0u);
    std::ofstream(scratch.path() / "b.img") << "other";
    // The rename puts the second file under the first one's name. The first loses its name, but
    // the open handle keeps its inode and data alive, so the read below still gives "first".
    fs::rename(scratch.path() / "b.img", scratch.path() / "a.img");
    char bytes[5] = {};
    EXPECT_EQ(handle.ReadAt(0, bytes, 5), 0u);
    EXPECT_EQ(std::string(bytes, 5), "first");
    struct stat st {};
    ASSERT_EQ(::stat((scratch.path() / "a.img").c_str(), &st), 0);
    // Both files existed at the same moment, so their inode numbers must differ; facts still holds
    // the one taken at the open.
    EXPECT_NE(facts.fileIndex, static_cast<std::uint64_t>(st.st_ino));
}

// A target the kernel copies into by neither method (opened for appending: copy_file_range and
// sendfile both refuse it) answers 50 with nothing written, so the caller reads and writes; a
// target on another file system (tmpfs, where present) takes the copy by the second method.
TEST(DeviceSourcePosix, KernelCopyRefusalsAnswerNotSupported) {
    test::ScratchDir scratch;
    {
        std::ofstream(scratch.path() / "file.img") << "0123456789";
    }
    DeviceHandle handle;
    ASSERT_EQ(DeviceHandle::Open(scratch.Wide(L"file.img"), false, handle), 0u);
    const int appending = ::open((scratch.path() / "append.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(appending, 0);
    // Starts at 1 so that the zero expected below proves the refused call wrote the count itself.
    std::uint64_t copied = 1;
    EXPECT_EQ(handle.CopyToFile(2, 5, appending, copied), 50u);
    EXPECT_EQ(copied, 0u);
    ::close(appending);
    EXPECT_EQ(fs::file_size(scratch.path() / "append.bin"), 0u);

    std::vector<fs::path> places = {scratch.path()};
    if (fs::is_directory("/dev/shm")) places.push_back("/dev/shm");
    for (const fs::path& place : places) {
        // The scratch folder's own name goes into the file name because /dev/shm is shared by the
        // whole machine; O_EXCL then makes the open fail rather than reuse a file already there.
        const fs::path out = place / ("velmora-kernel-copy-" + scratch.path().filename().string());
        const int target = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(target, 0) << out;
        EXPECT_EQ(handle.CopyToFile(2, 5, target, copied), 0u) << out;
        EXPECT_EQ(copied, 5u);
        ::close(target);
        std::ifstream in(out, std::ios::binary);
        // Offset 2 and length 5 of "0123456789" are the bytes "23456".
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "23456") << out;
        // The copy in /dev/shm lies outside the scratch folder, so it is removed here.
        fs::remove(out);
    }
}

}  // namespace
}  // namespace velmora::platform
