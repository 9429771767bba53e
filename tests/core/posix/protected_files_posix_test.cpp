// The protected-root rules in POSIX terms: links refused, owner root, no group or other write bit.
// The tests run as root (as the program does when elevated) and make foreign items with chown.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path.h"
#include "core/protected_files.h"
#include "platform/file_owner.h"
#include "platform/folders.h"
#include "platform/win32_errors.h"
#include "support/fixtures.h"

namespace velmora::core {
namespace protected_files_posix_test {

namespace fs = std::filesystem;
namespace acc = platform::access;
namespace err = platform::win32err;

constexpr std::uint32_t kForeignUid = 4242;

class ProtectedPosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::IsProcessElevated()) GTEST_SKIP() << "needs root to make foreign-owned items";
        root_ = scratch_.path() / "Velmora";
        ASSERT_TRUE(CreateProtectedDirectory(W(root_)));  // not yet inside: a plain folder
        SetProtectedRoot(W(root_));
        ASSERT_TRUE(CreateProtectedDirectory(W(root_)));  // now inside: taken over
    }
    void TearDown() override { SetProtectedRoot(L""); }
    static std::wstring W(const fs::path& path) { return test::ToWide(path); }
    static unsigned Mode(const fs::path& path) {
        return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777u;
    }
    static void Chown(const fs::path& path, std::uint32_t uid) {
        ASSERT_EQ(platform::SetFileOwnerId(W(path), uid), 0u) << path;
    }
    static void Chmod(const fs::path& path, unsigned mode) {
        fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
    }

    test::ScratchDir scratch_;
    fs::path root_;
};

TEST_F(ProtectedPosixTest, FoldersInsideTheRootAreMadePrivate) {
    // The root already passed the checks (owned by root, writable by root only), so it was kept.
    EXPECT_EQ(Mode(root_) & 022u, 0u);
    const fs::path sessions = root_ / "sessions";
    ASSERT_TRUE(CreateProtectedDirectory(W(sessions)));
    EXPECT_EQ(Mode(sessions), 0700u);
    EXPECT_TRUE(IsSecureDirectory(W(sessions)));
    UniqueHandle file = CreateProtectedFile(W(sessions / "s.session"), W(sessions), acc::kGenericWrite | acc::kDelete,
                                            0, acc::kCreateNew);
    ASSERT_TRUE(file.IsValid()) << LastProtectedError();
    EXPECT_EQ(Mode(sessions / "s.session"), 0600u);
}

TEST_F(ProtectedPosixTest, ForeignOwnedOrWritableFolderIsRefusedThenTakenOver) {
    const fs::path backups = root_ / "backups";
    fs::create_directory(backups);
    Chown(backups, kForeignUid);
    EXPECT_FALSE(IsSecureDirectory(W(backups)));
    EXPECT_EQ(LastProtectedError(), err::kInvalidOwner);
    EXPECT_FALSE(CreateProtectedFile(W(backups / "b.bin"), W(backups), acc::kGenericWrite, 0, acc::kCreateNew).IsValid());
    EXPECT_EQ(LastProtectedError(), err::kInvalidOwner);
    EXPECT_FALSE(fs::exists(backups / "b.bin"));

    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    Chmod(shared, 0777);
    EXPECT_FALSE(IsSecureDirectory(W(shared)));
    Chmod(shared, 0755);
    EXPECT_TRUE(IsSecureDirectory(W(shared)));  // read and execute for others are fine

    // An existing folder that fails the check is re-owned and made private.
    ASSERT_TRUE(CreateProtectedDirectory(W(backups)));
    std::uint32_t owner = 1;
    ASSERT_EQ(platform::GetFileOwnerId(W(backups), owner), 0u);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(Mode(backups), 0700u);
}

TEST_F(ProtectedPosixTest, ForeignOwnedOrWritableFileIsRefused) {
    std::ofstream(root_ / "key.bin") << "k";
    Chown((root_ / "key.bin"), kForeignUid);
    EXPECT_FALSE(CreateProtectedFile(W(root_ / "key.bin"), W(root_), acc::kGenericRead, 0, acc::kOpenExisting).IsValid());
    EXPECT_EQ(LastProtectedError(), err::kInvalidOwner);
    std::ofstream(root_ / "map.bin") << "m";
    Chmod((root_ / "map.bin"), 0666);
    EXPECT_FALSE(CreateProtectedFile(W(root_ / "map.bin"), W(root_), acc::kGenericRead, 0, acc::kOpenExisting).IsValid());
    EXPECT_EQ(LastProtectedError(), err::kInvalidOwner);
    Chmod((root_ / "map.bin"), 0644);
    EXPECT_TRUE(CreateProtectedFile(W(root_ / "map.bin"), W(root_), acc::kGenericRead, 0, acc::kOpenExisting).IsValid());
}

TEST_F(ProtectedPosixTest, SymbolicLinksAreRefusedEvenOutsideTheRoot) {
    const fs::path outside = scratch_.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "real.txt") << "keep";
    for (const fs::path& folder : {root_, outside}) {
        fs::create_symlink(outside / "real.txt", folder / "link.log");
        for (const std::uint32_t disposition : {acc::kOpenExisting, acc::kOpenAlways, acc::kCreateAlways}) {
            EXPECT_FALSE(CreateProtectedFile(W(folder / "link.log"), W(folder), acc::kGenericWrite | acc::kDelete, 0,
                                             disposition)
                             .IsValid());
            EXPECT_EQ(LastProtectedError(), err::kAccessDenied);
        }
        // A dangling link must not be followed to create its target either.
        fs::create_symlink(outside / "planted.txt", folder / "dangling.log");
        EXPECT_FALSE(
            CreateProtectedFile(W(folder / "dangling.log"), W(folder), acc::kGenericWrite, 0, acc::kOpenAlways).IsValid());
        EXPECT_FALSE(fs::exists(outside / "planted.txt"));
        // A folder reached through a link.
        fs::create_directory_symlink(outside, folder / "linkdir");
        EXPECT_FALSE(IsSecureDirectory(W(folder / "linkdir")));
        EXPECT_FALSE(CreateProtectedFile(W(folder / "linkdir" / "x.log"), W(folder / "linkdir"), acc::kGenericWrite,
                                         0, acc::kOpenAlways)
                         .IsValid());
        EXPECT_EQ(LastProtectedError(), err::kAccessDenied);
        EXPECT_FALSE(CreateProtectedDirectory(W(folder / "linkdir")));
    }
    // The take-over of "linkdir" inside the root never followed the link to the outside folder.
    EXPECT_NE(Mode(outside), 0700u);
    std::ifstream in(outside / "real.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(ProtectedPosixTest, HardLinkInsideTheRootIsRefused) {
    std::ofstream(scratch_.path() / "victim") << "v";
    fs::create_hard_link(scratch_.path() / "victim", root_ / "session.tmp");
    EXPECT_FALSE(
        CreateProtectedFile(W(root_ / "session.tmp"), W(root_), acc::kGenericWrite | acc::kDelete, 0, acc::kOpenAlways)
            .IsValid());
    EXPECT_EQ(LastProtectedError(), err::kAccessDenied);
    EXPECT_EQ(fs::hard_link_count(scratch_.path() / "victim"), 2u);
}

TEST_F(ProtectedPosixTest, RenameAndDeleteActOnTheOpenedFolderOnly) {
    UniqueHandle temp = CreateProtectedFile(W(root_ / "settings.ini.tmp"), W(root_), acc::kGenericWrite | acc::kDelete,
                                            0, acc::kOpenAlways);
    ASSERT_TRUE(temp.IsValid());
    // Someone swaps the name for another file after the open: the rename refuses to move it.
    fs::rename(root_ / "settings.ini.tmp", root_ / "moved");
    std::ofstream(root_ / "settings.ini.tmp") << "impostor";
    EXPECT_FALSE(RenameByHandle(temp, W(root_ / "settings.ini")));
    EXPECT_FALSE(DeleteByHandle(temp));
    EXPECT_TRUE(fs::exists(root_ / "settings.ini.tmp"));
    EXPECT_FALSE(fs::exists(root_ / "settings.ini"));
}

}  // namespace
}  // namespace velmora::core
