// Recovery into a target that fills up (a 1 MiB tmpfs): the up-front check refuses when the free
// space is short, and a target that fills up half-way reports the files written and the rest as
// out of space. Every file comes back with an outcome either way. Needs root for the mount.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/unicode/utf.h"
#include "pages/files/recovery_flow_rig.h"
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

}  // namespace
}  // namespace velmora::pages::files
