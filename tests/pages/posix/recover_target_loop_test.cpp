// The recover-target dialog with the engine's own checks: an ext4 image on a loop device,
// mounted; recovering from that disk into a folder on it is refused and Start stays off, a
// folder elsewhere is accepted. Needs root (losetup, mount); skips without.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/language_manager.h"
#include "pages/recover_dialog.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/posix_loop.h"
#include "ui/widgets/label.h"

namespace velmora::pages {
namespace {

namespace fsys = std::filesystem;

TEST(RecoverTargetOnLoop, AFolderOnTheSourceDiskIsRefusedByTheDialog) {
    test::ScratchDir scratch;
    test::loop::MountedExt4 ext4;
    test::loop::MountExt4Image(scratch.path(), ext4);
    if (IsSkipped() || HasFatalFailure()) return;
    const fsys::path inside = fsys::path(ext4.mount->point()) / "recovered";
    fsys::create_directories(inside);
    const std::shared_ptr<engine::io::BlockDevice> disk = test::loop::OpenLoopDisk(*ext4.loop);
    ASSERT_TRUE(disk);

    const struct {
        const char* what;
        std::wstring folder;
        int level;
        std::uint8_t code;
    } cases[] = {
        {"a folder on the source disk", platform::Utf8ToWide(inside.string()), 3, engine::safety::TargetCode::kSameDisk},
        {"a folder elsewhere", scratch.Wide(L"elsewhere"), 2, engine::safety::TargetCode::kOk},
    };
    fsys::create_directories(scratch.path() / "elsewhere");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::DialogHost host;
        RecoverCheckFns checks = DefaultRecoverChecks();
        checks.synchronous = true;
        auto dialog = std::make_unique<RecoverDialog>(disk->Info(), 4096, std::move(checks), c.folder, nullptr);
        RecoverDialog* raw = dialog.get();
        ASSERT_TRUE(ShowModal(host.window.core, std::move(dialog)));
        EXPECT_EQ(raw->Level(), c.level);
        EXPECT_EQ(raw->StartButton()->enabled, c.level == 2);
        EXPECT_EQ(raw->VerdictLine()->TextLabel()->Text().Resolve(),
                  app::Tr(engine::safety::TargetCheckKey(c.code)));
    }
}

}  // namespace
}  // namespace velmora::pages
