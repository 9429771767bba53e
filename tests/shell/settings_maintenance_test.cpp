// The settings page's maintenance on real files: write backups listed from both folders and
// deleted only when a fresh listing still holds them inside their folder, with one operations-log
// line each; finished scan sessions cleared; the backups line and the toasts.
#include "shell/settings_maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/logger.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/safety/backup_file.h"
#include "engine/session/session_store.h"
#include "platform/folders.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::shell {
namespace {

namespace fsys = std::filesystem;

// Writes a real backup file through the engine, so the listing reads the genuine format. The bytes
// argument is the length of the saved data, which the size total is later checked against. A
// failed write marks the test as failed but still returns the path, so the test runs on.
std::wstring MakeBackup(const std::wstring& folder, const wchar_t* name, std::uint64_t created, std::size_t bytes) {
    engine::safety::BackupRecord record;
    record.rootKind = 2;
    record.sectorSize = 512;
    record.deviceSize = 1 << 20;
    record.created = created;
    record.sourceId = "image:/tmp/x.img|1048576|1";
    record.rootPath = L"/tmp/x.img";
    record.purpose = "engine.part.write.mbr";
    record.items.push_back({0, std::vector<std::uint8_t>(bytes, 0x5A)});
    const std::wstring path = core::JoinPath(folder, name);
    EXPECT_TRUE(engine::safety::WriteBackupFile(path, folder, record).ok());
    return path;
}

// The language is process-wide and other tests of this executable switch it.
class SettingsMaintenance : public testing::Test {
protected:
    // Summary and toast texts are compared in English, so the language is set before each test
    // rather than trusted to be left over.
    void SetUp() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

// The paths are judged as text: none of these files is created, and the plain one is still
// accepted.
TEST_F(SettingsMaintenance, ABackupMayBeDeletedOnlyAsAVxbakFileDirectlyInItsFolder) {
    const std::wstring folder = core::JoinPath(core::JoinPath(L"/data", L"work"), L"backups");
    // Taken from the path helpers rather than written out, so that the trailing-separator row fits
    // the platform's own form.
    const wchar_t sep = core::PreferredSeparator();
    const struct {
        const char* what;
        std::wstring path;
        std::wstring folder;
        bool expected;
    } cases[] = {
        {"plain", core::JoinPath(folder, L"a.vxbak"), folder, true},
        {"extension in capitals", core::JoinPath(folder, L"B.VXBAK"), folder, true},
        {"folder with a trailing separator", core::JoinPath(folder, L"a.vxbak"), folder + sep, true},
        {"long-path prefix", L"\\\\?\\" + core::JoinPath(folder, L"a.vxbak"), folder, true},
        {"name of the extension alone", core::JoinPath(folder, L".vxbak"), folder, false},
        {"another extension", core::JoinPath(folder, L"a.vxbak.old"), folder, false},
        {"a colon in the name", core::JoinPath(folder, L"a:b.vxbak"), folder, false},
        {"below a subfolder", core::JoinPath(core::JoinPath(folder, L"sub"), L"a.vxbak"), folder, false},
        {"a sibling folder", core::JoinPath(folder + L"2", L"a.vxbak"), folder, false},
        {"no path", L"", folder, false},
        {"no folder", core::JoinPath(folder, L"a.vxbak"), L"", false},
    };
    // The sibling row matters most: "backups2" begins with the text of "backups", so comparing
    // beginnings without a separator would accept a file from the wrong folder. The subfolder row
    // shows that being somewhere below the folder is not enough either.
    for (const auto& c : cases) EXPECT_EQ(IsWriteBackupIn(c.path, c.folder), c.expected) << c.what;
}

TEST_F(SettingsMaintenance, BothFoldersAreListedAndOnlyWhatIsStillListedIsDeleted) {
    test::ScratchDir scratch;
    const BackupFolders folders{scratch.Wide(L"work-backups"), scratch.Wide(L"data-backups")};
    fsys::create_directory(scratch.path() / "work-backups");
    fsys::create_directory(scratch.path() / "data-backups");
    fsys::create_directory(scratch.path() / "elsewhere");
    const std::wstring a = MakeBackup(folders.primary, L"a.vxbak", 2000, 1024);
    const std::wstring b = MakeBackup(folders.primary, L"b.vxbak", 1000, 512);
    const std::wstring gone = MakeBackup(folders.primary, L"gone.vxbak", 3000, 512);
    const std::wstring second = MakeBackup(folders.second, L"c.vxbak", 500, 2048);
    // A valid backup with the right extension, so its place outside both folders is the one thing
    // that keeps it from being deleted.
    const std::wstring outside = MakeBackup(scratch.Wide(L"elsewhere"), L"d.vxbak", 100, 512);

    // Four of the five backups: the one in "elsewhere" is not listed.
    std::vector<BackupInfo> shown = ListWriteBackups(folders);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown.back().path, second) << "the data folder's backups come after the work folder's";
    const BackupsSummary summary = SummariseBackups(shown, true, false);
    EXPECT_TRUE(summary.key.empty());
    // The total counts the saved data, 4096 bytes together. The file removed below is still part
    // of it at this point.
    EXPECT_EQ(summary.text, L"4 backups, " + app::FormatSize(1024 + 512 + 512 + 2048) + L" in total.");

    // Removed by hand after the list was shown; and an entry the list never held.
    ASSERT_TRUE(fsys::remove(platform::WideToUtf8(gone)));
    // Stands for a list that no longer matches the disk. The entry carries a real path, but a
    // fresh listing of the two folders will not contain it.
    BackupInfo stranger;
    stranger.path = outside;
    shown.push_back(stranger);

    const fsys::path logs = scratch.path() / "logs";
    // The log is open just around the deletion, and closed before it is read back so that its
    // lines are in the file.
    app::Logger::Instance().Open(scratch.Wide(L"logs"));
    const BackupDeletion outcome = DeleteShownBackups(shown, folders);
    app::Logger::Instance().Close();
    // Five entries went in: a, b and c are deleted; the one already gone and the one outside count
    // as the two that were not.
    EXPECT_EQ(outcome, (BackupDeletion{3, 2}));
    for (const std::wstring& path : {a, b, second}) EXPECT_FALSE(fsys::exists(platform::WideToUtf8(path)));
    EXPECT_TRUE(fsys::exists(platform::WideToUtf8(outside)));
    std::string operations;
    // Joins the contents of the operations logs, told by their "ops_" prefix, so the checks do not
    // depend on the rest of the file name or on how many there are.
    for (const auto& entry : fsys::directory_iterator(logs)) {
        if (entry.path().filename().string().starts_with("ops_")) {
            std::ifstream in(entry.path(), std::ios::binary);
            operations.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    for (const std::wstring& path : {a, b, second}) {
        EXPECT_NE(operations.find("settings: deleted write backup " + platform::WideToUtf8(path)), std::string::npos);
    }
    // The entry that was refused leaves no line, so the log names what was really deleted.
    EXPECT_EQ(operations.find("d.vxbak"), std::string::npos);

    const DeletionToast toast = BackupsDeletedToast(outcome);
    EXPECT_EQ(toast.text, L"Deleted 3 write backups.");
    // The kind depends on the second count: 2 when something was not deleted, 1 when that count is
    // zero. The text names the 3 deleted files in both.
    EXPECT_EQ(toast.kind, 2);
    EXPECT_EQ(BackupsDeletedToast({3, 0}).kind, 1);
    EXPECT_TRUE(ListWriteBackups(folders).empty());
}

TEST_F(SettingsMaintenance, TheBackupsLineAndItsButtonFollowTheListing) {
    const std::vector<BackupInfo> none;
    // Two default entries are enough, since these cases turn on whether the list is empty and not
    // on what it holds.
    const std::vector<BackupInfo> two(2);
    const struct {
        const char* what;
        // A reference, so the lists must outlive the table; both are declared before it in the
        // same test.
        const std::vector<BackupInfo>& list;
        bool loaded;
        bool busy;
        std::string key;
        bool enabled;
    } cases[] = {
        {"first listing running", none, false, false, "common.loading", false},
        {"listed, none there", none, true, false, "shell.settings.backups.none", false},
        {"listed, two there", two, true, false, "", true},
        {"listed while a deletion runs", two, true, true, "", false},
    };
    // An empty list has two meanings, told apart by the loaded flag: still loading, or nothing
    // there. The button needs a finished listing, at least one backup and no deletion under way.
    for (const auto& c : cases) {
        const BackupsSummary summary = SummariseBackups(c.list, c.loaded, c.busy);
        EXPECT_EQ(summary.key, c.key) << c.what;
        EXPECT_EQ(summary.deleteEnabled, c.enabled) << c.what;
        // Key and text exclude each other: a summary carries either a key to be translated or a
        // finished text with its numbers.
        EXPECT_EQ(summary.text.empty(), !c.key.empty()) << c.what;
    }
}

TEST_F(SettingsMaintenance, ClearingSessionsRemovesFinishedScansOnly) {
    test::ScratchDir work;
    const engine::session::SessionStore store(work.Wide(L"sessions"));
    // Stays empty, as the clearing is decided here by the session header and not by the files
    // found.
    engine::index::FileIndex index;
    engine::session::SessionHeader finished;
    finished.sourceId = "disk:finished";
    finished.finished = true;
    // File times count in steps of 100 ns, so 10,000,000 steps put the save one second into the
    // past.
    finished.saveTime = platform::CurrentFileTime() - 10'000'000;
    // Copied after the save time is set, so the two sessions differ in their source and the
    // finished flag alone, and age cannot explain the outcome.
    engine::session::SessionHeader running = finished;
    running.sourceId = "disk:running";
    running.finished = false;
    ASSERT_TRUE(store.Save(finished, index).ok());
    ASSERT_TRUE(store.Save(running, index).ok());

    // Takes the work folder, not the store's own folder: the sessions lie in its "sessions"
    // subfolder.
    EXPECT_EQ(ClearFinishedSessions(work.Wide()), 1u);
    EXPECT_FALSE(store.Peek("disk:finished").has_value());
    EXPECT_TRUE(store.Peek("disk:running").has_value());
    // An empty work folder gives a count of zero instead of a failure.
    EXPECT_EQ(ClearFinishedSessions(L""), 0u);
    EXPECT_EQ(SessionsClearedText(1), L"Removed 1 finished scan sessions.");
}

}  // namespace
}  // namespace velmora::shell
