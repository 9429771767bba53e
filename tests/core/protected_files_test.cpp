/*
 * Exercises the handle-based file functions on real files in a scratch folder: open or create,
 * write, flush, read, rename and delete. CreateProtectedFile takes both a path and the folder the
 * file must lie in, and a refused call gives an invalid handle with its reason in
 * LastProtectedError. The error is therefore read right after the call it belongs to. Other tests
 * cover the text-only check against the protected root, and the creation and checking of
 * directories.
 */
#include "core/protected_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path.h"
#include "log_capture.h"
#include "platform/win32_errors.h"
#include "support/fixtures.h"

namespace velmora::core {
namespace protected_files_test {

namespace fs = std::filesystem;
namespace acc = platform::access;
namespace err = platform::win32err;

// The protected root is process-wide, so it is emptied before and after each test. A root left
// behind by one test would otherwise change what the next one sees.
class ProtectedFilesTest : public ::testing::Test {
protected:
    void SetUp() override { SetProtectedRoot(L""); }
    void TearDown() override { SetProtectedRoot(L""); }
    std::wstring Folder() const { return scratch_.Wide(); }
    std::wstring File(const std::wstring& name) const { return JoinPath(scratch_.Wide(), name); }

    test::ScratchDir scratch_;
};

TEST_F(ProtectedFilesTest, RootMembershipByText) {
    // With an empty root no path counts as inside.
    EXPECT_FALSE(IsInsideProtectedRoot(Folder()));
    const std::wstring root = JoinPath(Folder(), L"Root");
    SetProtectedRoot(root);
    // A backslash separator means Windows, where names differing only in case are the same folder.
    // Elsewhere "ROOT" and "Root" are two folders, so the last row expects a different answer
    // there.
    const bool ignoreCase = PreferredSeparator() == L'\\';
    struct Row {
        std::wstring path;
        bool inside;
    };
    // The rows "Root2" and "Rootmore" begin with the text of the root but lie beside it. A plain
    // prefix comparison would accept them; the match must end at the root's end or at a separator.
    const Row rows[] = {
        {root, true},
        {root + PreferredSeparator(), true},
        {JoinPath(root, L"sessions"), true},
        {JoinPath(JoinPath(root, L"a"), L"b"), true},
        {root + L"2", false},
        {root + L"more", false},
        {Folder(), false},
        {L"", false},
        {JoinPath(Folder(), L"ROOT"), ignoreCase},
    };
    for (const Row& row : rows) EXPECT_EQ(IsInsideProtectedRoot(row.path), row.inside) << row.path;
    SetProtectedRoot(L"");
    EXPECT_FALSE(IsInsideProtectedRoot(root));
}

TEST_F(ProtectedFilesTest, SaveByTemporaryFileAndRename) {
    const std::wstring target = File(L"settings.ini");
    std::ofstream(scratch_.path() / "settings.ini") << "old";
    // Delete access is asked for along with write access because Windows demands it for renaming a
    // file through its handle.
    UniqueHandle temp = CreateProtectedFile(target + L".tmp", Folder(), acc::kGenericWrite | acc::kDelete, 0,
                                            acc::kOpenAlways);
    ASSERT_TRUE(temp.IsValid()) << LastProtectedError();
    EXPECT_EQ(WriteHandle(temp, "new=1\r\n"), 0u);
    EXPECT_EQ(FlushHandle(temp), 0u);
    // The target already holds "old", so the rename has to replace an existing file.
    ASSERT_TRUE(RenameByHandle(temp, target)) << LastProtectedError();
    // The handle was opened with no sharing, so it is closed before the file is opened again under
    // its new name.
    temp.Reset();
    EXPECT_FALSE(fs::exists(scratch_.path() / "settings.ini.tmp"));
    EXPECT_EQ(test::LogCapture::ReadFile(scratch_.path() / "settings.ini"), "new=1\r\n");

    UniqueHandle read = CreateProtectedFile(target, Folder(), acc::kGenericRead, acc::kShareRead, acc::kOpenExisting);
    ASSERT_TRUE(read.IsValid());
    std::string bytes;
    EXPECT_EQ(ReadWholeHandle(read, 1024, bytes), 0u);
    EXPECT_EQ(bytes, "new=1\r\n");
    // The file holds 7 bytes, more than the limit of 3. The first read has already gone through
    // this handle, so the refusal must not depend on where that read left the file position.
    EXPECT_EQ(ReadWholeHandle(read, 3, bytes), err::kFileTooLarge);
}

TEST_F(ProtectedFilesTest, DispositionsAndDeleteByHandle) {
    const std::wstring file = File(L"backup.bin");
    UniqueHandle made = CreateProtectedFile(file, Folder(), acc::kGenericWrite | acc::kDelete, 0, acc::kCreateNew);
    ASSERT_TRUE(made.IsValid());
    EXPECT_EQ(WriteHandle(made, "12345"), 0u);
    // Closing first makes sure that the next open fails because the file exists, not because this
    // unshared handle is still open.
    made.Reset();
    UniqueHandle again = CreateProtectedFile(file, Folder(), acc::kGenericWrite, 0, acc::kCreateNew);
    EXPECT_FALSE(again.IsValid());
    EXPECT_EQ(LastProtectedError(), err::kFileExists);
    EXPECT_FALSE(CreateProtectedFile(File(L"missing"), Folder(), acc::kGenericRead, 0, acc::kOpenExisting).IsValid());
    EXPECT_EQ(LastProtectedError(), err::kFileNotFound);

    // kCreateAlways on an existing file succeeds and cuts it, here from 5 bytes to 0.
    UniqueHandle cut = CreateProtectedFile(file, Folder(), acc::kGenericWrite, 0, acc::kCreateAlways);
    ASSERT_TRUE(cut.IsValid());
    cut.Reset();
    EXPECT_EQ(fs::file_size(scratch_.path() / "backup.bin"), 0u);

    UniqueHandle doomed =
        CreateProtectedFile(file, Folder(), acc::kGenericRead | acc::kDelete, acc::kShareRead, acc::kOpenExisting);
    ASSERT_TRUE(doomed.IsValid());
    EXPECT_TRUE(DeleteByHandle(doomed));
    // On Windows a file deleted through a handle can keep its name until the last handle is
    // closed, so its absence is checked only after this.
    doomed.Reset();
    EXPECT_FALSE(fs::exists(scratch_.path() / "backup.bin"));
}

TEST_F(ProtectedFilesTest, FileOutsideTheExpectedFolderIsRefused) {
    fs::create_directory(scratch_.path() / "sub");
    // The file would lie in "sub" while the expected folder is its parent. Lying somewhere below
    // the expected folder is not enough.
    const std::wstring inSub = JoinPath(JoinPath(Folder(), L"sub"), L"x.log");
    EXPECT_FALSE(CreateProtectedFile(inSub, Folder(), acc::kGenericWrite, 0, acc::kOpenAlways).IsValid());
    EXPECT_EQ(LastProtectedError(), err::kAccessDenied);
    // kOpenAlways would normally create the file, so the refusal must also leave nothing behind.
    EXPECT_FALSE(fs::exists(scratch_.path() / "sub" / "x.log"));
    // Here the file's own folder exists but the expected one does not, and that fails too.
    EXPECT_FALSE(CreateProtectedFile(File(L"x"), File(L"missing"), acc::kGenericWrite, 0, acc::kOpenAlways).IsValid());
}

// Looking for a file in a folder that was never made (no session saved yet) finds nothing quietly;
// writing into it is a failure that the log must name.
TEST_F(ProtectedFilesTest, MissingFolderIsNotFoundWhenReadingAndLoggedWhenWriting) {
    test::LogCapture log;
    const std::wstring folder = File(L"never-made");
    const std::wstring file = JoinPath(folder, L"x.vxs");
    EXPECT_FALSE(CreateProtectedFile(file, folder, acc::kGenericRead, acc::kShareRead, acc::kOpenExisting).IsValid());
    // Windows has separate codes for a missing file and a missing folder on the way to it; either
    // one is accepted.
    const std::uint32_t error = LastProtectedError();
    EXPECT_TRUE(error == err::kFileNotFound || error == err::kPathNotFound) << error;
    EXPECT_EQ(log.FlushedApp().find("check failed"), std::string::npos);

    EXPECT_FALSE(CreateProtectedFile(file, folder, acc::kGenericWrite, 0, acc::kOpenAlways).IsValid());
    // The same search found nothing after the read attempt, so a match now can only come from the
    // write attempt.
    EXPECT_NE(log.FlushedApp().find("check failed"), std::string::npos);
}

TEST_F(ProtectedFilesTest, HardLinkIsRefusedAndNeverTruncated) {
    test::ScratchDir elsewhere;
    elsewhere.WriteFile("victim", {'d', 'a', 't', 'a'});
    std::error_code ec;
    // A hard link is a second name for the same data, so writing to "settings.ini" here would
    // change "victim" in the other folder.
    fs::create_hard_link(elsewhere.path() / "victim", scratch_.path() / "settings.ini", ec);
    if (ec) GTEST_SKIP() << "hard links are not available here: " << ec.message();
    // kCreateAlways and kTruncateExisting cut a file as part of opening it. The link must be
    // noticed before that happens, which the unchanged "data" below proves.
    for (const std::uint32_t disposition : {acc::kOpenExisting, acc::kOpenAlways, acc::kCreateAlways, acc::kTruncateExisting}) {
        UniqueHandle handle = CreateProtectedFile(File(L"settings.ini"), Folder(),
                                                  acc::kGenericWrite | acc::kDelete, 0, disposition);
        EXPECT_FALSE(handle.IsValid()) << disposition;
        EXPECT_EQ(LastProtectedError(), err::kAccessDenied) << disposition;
    }
    EXPECT_EQ(test::LogCapture::ReadFile(elsewhere.path() / "victim"), "data");
    // Delete access was requested as well, yet the refusal must not remove the link itself.
    EXPECT_TRUE(fs::exists(scratch_.path() / "settings.ini"));
}

TEST_F(ProtectedFilesTest, DirectoryWhereAFileIsExpectedIsRefused) {
    fs::create_directory(scratch_.path() / "app_x.log");
    EXPECT_FALSE(CreateProtectedFile(File(L"app_x.log"), Folder(), acc::kFileAppendData, 0, acc::kOpenAlways).IsValid());
}

TEST_F(ProtectedFilesTest, SecureDirectoryOutsideTheRoot) {
    EXPECT_TRUE(IsSecureDirectory(Folder()));
    EXPECT_TRUE(IsSecureDirectory(Folder() + PreferredSeparator()));
    EXPECT_FALSE(IsSecureDirectory(L""));
    EXPECT_FALSE(IsSecureDirectory(File(L"missing")));
    std::ofstream(scratch_.path() / "plain") << "x";
    EXPECT_FALSE(IsSecureDirectory(File(L"plain")));
    const std::wstring made = File(L"made");
    EXPECT_TRUE(CreateProtectedDirectory(made));
    // The second call finds the folder already there and still reports success, so callers need
    // not check first.
    EXPECT_TRUE(CreateProtectedDirectory(made));
    EXPECT_FALSE(CreateProtectedDirectory(File(L"plain")));
    // The folder "no" does not exist, and missing parents are not created.
    EXPECT_FALSE(CreateProtectedDirectory(JoinPath(File(L"no"), L"parent")));
}

}  // namespace
}  // namespace velmora::core
