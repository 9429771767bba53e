// A scan never writes its session onto the disk it reads: an ext4 image on a loop device, mounted,
// with the sessions folder inside it. Scanning the loop device as a disk or its volume refuses the
// save (logged once, nothing written); an image elsewhere saves into the same folder. Needs root
// (losetup, mount); skips without.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/logger.h"
#include "core/text.h"
#include "engine/io/open_source.h"
#include "engine/session/session_store.h"
#include "pages/files/file_scan.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/posix_loop.h"
#include "support/scratch_mounts.h"

namespace velmora::pages::files {
namespace {

namespace fsys = std::filesystem;
using engine::ErrorCode;

std::wstring W(const fsys::path& path) { return platform::Utf8ToWide(path.string()); }

std::string LogText(const fsys::path& folder) {
    std::string text;
    for (const auto& entry : fsys::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::shared_ptr<FileScan> QuickScan(std::shared_ptr<engine::io::BlockDevice> device) {
    auto scan = MakeFileScan(std::move(device), std::make_shared<engine::index::FileIndex>(), {});
    EXPECT_TRUE(scan->Run(core::CancelToken{}, {}).ok());
    return scan;
}

TEST(SessionPlace, ASessionsFolderOnTheScannedDiskIsRefused) {
    test::ScratchDir scratch;
    test::loop::MountedExt4 ext4;
    test::loop::MountExt4Image(scratch.path(), ext4);
    if (IsSkipped() || HasFatalFailure()) return;
    const fsys::path sessions = fsys::path(ext4.mount->point()) / "sessions";
    const engine::session::SessionStore store(W(sessions));
    const fsys::path logs = scratch.path() / "logs";
    app::Logger::Instance().Open(W(logs));

    std::shared_ptr<engine::io::BlockDevice> disk = test::loop::OpenLoopDisk(*ext4.loop);
    ASSERT_TRUE(disk);
    auto volume = std::make_shared<test::loop::VolumeSource>(ext4.loop->device(), 16u << 20, 512);
    const struct {
        const char* what;
        std::shared_ptr<engine::io::BlockDevice> source;
        std::uint8_t code;
    } refused[] = {
        {"the loop device as a disk", disk, engine::safety::TargetCode::kSameDisk},
        {"its volume", volume, engine::safety::TargetCode::kInsideSource},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<FileScan> scan = QuickScan(c.source);
        EXPECT_EQ(scan->SaveSession(store), engine::Result::Error(ErrorCode::target_on_source, c.code));
        EXPECT_EQ(scan->SaveSession(store).code, ErrorCode::target_on_source);  // the periodic save too
        const SessionPlace place = scan->SessionPlaceVerdict();
        EXPECT_TRUE(place.checked);
        EXPECT_TRUE(place.refused);
        EXPECT_EQ(place.check.code, c.code);
        EXPECT_FALSE(fsys::exists(sessions)) << "nothing may be written onto the source";
    }
    app::Logger::Instance().Flush();
    // One line per refused scan, however often it tries to save.
    EXPECT_EQ(Count(LogText(logs), "lies on the source being scanned"), 2u);

    // An image on another file system saves into the same folder.
    test::ScratchDir elsewhere;
    const fsys::path other = elsewhere.path() / "other.img";
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "1M", other.string()}));
    engine::io::OpenResult opened = engine::io::OpenPath(W(other));
    ASSERT_TRUE(opened.device);
    const std::shared_ptr<FileScan> scan = QuickScan(opened.device);
    EXPECT_TRUE(scan->SaveSession(store).ok());
    EXPECT_FALSE(scan->SessionPlaceVerdict().refused);
    EXPECT_TRUE(fsys::exists(platform::WideToUtf8(store.PathFor(opened.device->Info().id))));
    app::Logger::Instance().Close();
}

}  // namespace
}  // namespace velmora::pages::files
