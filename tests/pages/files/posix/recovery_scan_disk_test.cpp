// Recovering everything a full scan of the scan disk found, through the worker pool and the UI
// dispatcher and with the engine's own target check: into a tmpfs every live file comes out as
// icat reads it, every carved file as carving found it, and the report names every file; into a
// folder on the file system that holds the disk image nothing is written and every file is
// reported as not recovered. Needs root for the tmpfs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pages/files/recovery_flow.h"
#include "pages/files/scan_test_support.h"
#include "platform/unicode/utf.h"
#include "support/scratch_mounts.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"

namespace velmora::pages::files {
namespace {

std::string FileDigest(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return test::files::Sha256Hex(bytes.data(), bytes.size());
}

struct ScanDiskRecovery {
    std::shared_ptr<const engine::recover::RecoverReport> report;
    std::multiset<std::string> written;
    std::set<std::uint32_t> named;
};

ScanDiskRecovery RecoverInto(const test::files::ScanRun& run, const std::vector<std::uint32_t>& selection,
                             const std::filesystem::path& target) {
    test::DialogHost host;  // the UI dispatcher
    ScanDiskRecovery out;
    RecoveryFlow::Callbacks callbacks;
    callbacks.onFinished = [&](std::shared_ptr<const engine::recover::RecoverReport> r, const std::wstring&) {
        out.report = std::move(r);
    };
    RecoveryFlow flow(callbacks);
    engine::recover::RecoverOptions options;
    options.targetFolder = platform::Utf8ToWide(target.string());
    EXPECT_TRUE(flow.Start(options, run.index, selection, run.scan->Device()->Info(),
                           SizeSelection(*run.index, selection).bytes));
    if (!test::DrainUntil([&] { host.Drain(); }, [&] { return out.report != nullptr; })) return out;
    for (const auto& item : out.report->items) {
        out.named.insert(item.entry);
        if (!item.outputPath.empty()) out.written.insert(FileDigest(item.outputPath));
    }
    return out;
}

TEST(RecoveryScanDiskTest, EverythingFoundComesOutByteForByte) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const test::files::ScanRun& run = test::files::SharedScan(ScanMode::Full);
    ASSERT_TRUE(run.result.ok());
    std::vector<std::uint32_t> selection = {engine::index::kTopEntry};  // every volume and the lost files
    const std::map<std::uint32_t, std::string> carved = test::files::CarvedDigests(*run.index);
    for (const auto& [entry, digest] : carved) selection.push_back(entry);
    ASSERT_FALSE(carved.empty());
    const std::size_t files = SizeSelection(*run.index, selection).files.size();

    test::ScratchDir scratch;
    test::TmpfsMount tmpfs(scratch.path(), "256m");
    if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const ScanDiskRecovery out = RecoverInto(run, selection, scratch.path());
    ASSERT_TRUE(out.report);
    EXPECT_TRUE(out.report->result.ok()) << int(out.report->result.code);
    EXPECT_EQ(out.named.size(), files);
    for (const auto& [volume, live] : disk->icat) {
        for (const test::files::LiveFile& file : live) {
            EXPECT_GT(out.written.count(file.sha256), 0u) << "partition " << volume << ": " << file.path;
        }
    }
    for (const auto& [entry, digest] : carved) EXPECT_GT(out.written.count(digest), 0u) << "carved entry " << entry;
}

TEST(RecoveryScanDiskTest, NothingIsWrittenBesideTheDiskImage) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const test::files::ScanRun& run = test::files::SharedScan(ScanMode::Quick);
    test::ScratchDir scratch;
    struct stat image {};
    struct stat folder {};
    const std::string imagePath = platform::WideToUtf8(run.scan->Device()->Info().path);
    ASSERT_EQ(::stat(imagePath.c_str(), &image), 0) << imagePath;
    ASSERT_EQ(::stat(scratch.path().c_str(), &folder), 0);
    if (image.st_dev != folder.st_dev) GTEST_SKIP() << "the scratch folder lies on another file system";
    const std::vector<std::uint32_t> selection = {engine::index::kTopEntry};  // every volume and the lost files
    const ScanDiskRecovery out = RecoverInto(run, selection, scratch.path());
    ASSERT_TRUE(out.report);
    EXPECT_EQ(out.report->result.code, engine::ErrorCode::target_on_source);
    EXPECT_EQ(out.report->recovered, 0u);
    EXPECT_EQ(out.named.size(), SizeSelection(*run.index, selection).files.size());
    EXPECT_EQ(out.report->failed, out.named.size());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace velmora::pages::files
