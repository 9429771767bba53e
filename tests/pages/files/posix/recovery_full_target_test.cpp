// Recovery into a target that fills up (a 1 MiB tmpfs): the up-front check refuses when the free
// space is short, and a target that fills up half-way reports the files written and the rest as
// out of space. Every file comes back with an outcome either way. A file larger than all the
// free space is left out by the dialog and the writer alike, and the others are written. Needs
// root for the mount.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "platform/unicode/utf.h"
#include "pages/files/recovery_flow_rig.h"
#include "support/pages/dialog_host.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "support/fixtures.h"
#include "support/scratch_mounts.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::recover::RecoverStatus;
namespace Code = engine::safety::TargetCode;

TEST(RecoveryFullTargetTest, AFullTargetReportsEveryFile) {
    test::ScratchDir scratch;
    const std::filesystem::path where = scratch.path() / "small";
    std::filesystem::create_directories(where);
    test::TmpfsMount tmpfs(where, "1m");
    if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    test::files::Tree t;
    std::vector<std::uint32_t> big;
    for (int i = 0; i < 5; ++i) {
        big.push_back(t.m.AddFile(L"big" + std::to_wstring(i) + L".bin", test::files::PatternBytes(300 * 1024, i)));
    }
    for (const bool honestFreeSpace : {true, false}) {
        SCOPED_TRACE(honestFreeSpace ? "free space known" : "free space misreported");
        std::filesystem::remove_all(where / "out");
        std::filesystem::create_directories(where / "out");
        test::files::ManualScheduler scheduler;
        test::files::Outcomes o;
        RecoveryHooks hooks = test::files::Hooks(Code::kOk);
        if (honestFreeSpace) hooks.freeSpace = RecoveryHooks::Default().freeSpace;
        RecoveryFlow flow(o.Callbacks(), hooks, scheduler.Make());
        engine::recover::RecoverOptions options;
        options.targetFolder = platform::Utf8ToWide((where / "out").string());
        ASSERT_TRUE(flow.Start(options, t.m.index, big, {}, 5 * 300 * 1024));
        scheduler.RunAll();
        ASSERT_TRUE(o.report);
        EXPECT_EQ(o.report->result.code, ErrorCode::out_of_space);
        EXPECT_EQ(test::files::EntriesOf(*o.report), std::set<std::uint32_t>(big.begin(), big.end()));
        EXPECT_EQ(o.report->recovered + o.report->failed, 5u);
        if (honestFreeSpace) {
            EXPECT_EQ(o.report->recovered, 0u);
        } else {
            EXPECT_GE(o.report->recovered, 1u);
            EXPECT_GE(o.report->failed, 1u);
        }
        for (const auto& item : o.report->items) {
            if (item.status == RecoverStatus::Failed) {
                EXPECT_EQ(item.result.code, ErrorCode::out_of_space);
            }
        }
    }
}

// The whole road with the drive's own free space: the dialog, asked about a 1 MiB target for a
// selection with a file of 152 GiB, warns that this one file will not be written and lets the run
// start; the run writes the others and gives that one its out-of-space outcome.
TEST(RecoveryFullTargetTest, AFileLargerThanTheWholeTargetIsLeftOut) {
    test::ScratchDir scratch;
    const std::filesystem::path where = scratch.path() / "small";
    std::filesystem::create_directories(where);
    test::TmpfsMount tmpfs(where, "1m");
    if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    test::DialogHost host;
    test::files::Tree t;
    const std::uint32_t tooBig = t.m.AddZeros(L"hiberfil.sys", 163208770613ull);
    test::files::ManualScheduler scheduler;
    test::files::Outcomes o;
    RecoveryHooks hooks = test::files::Hooks(Code::kOk);
    hooks.freeSpace = RecoveryHooks::Default().freeSpace;
    hooks.dialogChecks.FreeSpace = hooks.freeSpace;
    RecoveryFlow flow(o.Callbacks(), hooks, scheduler.Make());
    const std::wstring target = platform::Utf8ToWide(where.string());
    ASSERT_TRUE(flow.Request([&host]() -> ui::WidgetHost* { return &host.window.core; }, t.m.index,
                             {t.folder, t.files[3], tooBig}, {}, target));
    scheduler.RunAll();
    auto* dialog = dynamic_cast<RecoverDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    const std::wstring space = dialog->SpaceLine()->TextLabel()->Text().Resolve();
    EXPECT_EQ(dialog->SpaceLine()->Kind(), 4) << platform::WideToUtf8(space);
    EXPECT_NE(space.find(app::FormatSize(163208770613ull)), std::wstring::npos) << platform::WideToUtf8(space);
    ASSERT_EQ(dialog->Level(), 2);
    host.ClickOn(dialog->StartButton());
    ASSERT_EQ(o.started, 1);
    scheduler.RunAll();

    ASSERT_TRUE(o.report);
    EXPECT_TRUE(o.report->result.ok());
    EXPECT_EQ(o.report->recovered, 4u);
    EXPECT_EQ(o.report->failed, 1u);
    for (const auto& item : o.report->items) {
        if (item.entry == tooBig) {
            EXPECT_EQ(item.result.code, ErrorCode::out_of_space);
            EXPECT_TRUE(item.outputPath.empty());
        } else {
            EXPECT_EQ(item.status, RecoverStatus::Recovered);
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(item.outputPath)));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(where / "hiberfil.sys"));
}

}  // namespace
}  // namespace velmora::pages::files
