// The recover-target dialog with scripted checks: the verdict and space lines, when Start is
// allowed (also where files that cannot fit are left out), what it hands back, and that a late
// check of an older folder changes nothing.
#include "pages/recover_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "shell/folder_picker.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"
#include "ui/widgets/label.h"

namespace velmora::pages {
namespace {

using engine::recover::RecoverOptions;
using engine::recover::SpacePlan;
using engine::safety::TargetCheckResult;
namespace Code = engine::safety::TargetCode;

// The sizes in these cases are multiples of this, so free space and need compare exactly, down to
// a single byte where a case adds one.
constexpr std::uint64_t kGiB = 1ull << 30;

// Builds checks that answer at once with fixed values. An empty freeBytes makes FreeSpace return
// false with a count of 0, which stands for a free space that could not be read. PlanSpace stays
// unset, so a dialog given these checks has no plan to fall back on when the space is short.
RecoverCheckFns Inline(std::uint8_t code, std::optional<std::uint64_t> freeBytes) {
    RecoverCheckFns fns;
    fns.CheckTarget = [code](const engine::io::SourceInfo&, const std::wstring&) { return TargetCheckResult{code, 0}; };
    fns.FreeSpace = [freeBytes](const std::wstring&, std::uint64_t& bytes) {
        bytes = freeBytes.value_or(0);
        return freeBytes.has_value();
    };
    // The checks run inside the call that shows the dialog, so a test can read the final level
    // right after Open without draining the queue.
    fns.synchronous = true;
    return fns;
}

// Resolves the label's text to the string shown, so it can be compared with what app::Tr gives for
// a key.
std::wstring LineText(const StatusLine* line) { return line->TextLabel()->Text().Resolve(); }

// What a test sees of one dialog: a pointer that does not own it, and what its callback delivered.
// The zero and empty defaults double as the expected values where Start is refused and the
// callback does not run.
struct Opened {
    RecoverDialog* dialog = nullptr;
    int calls = 0;
    std::optional<RecoverOptions> result;
    std::uint64_t bytes = 0;
};

// Shows a dialog for a selection of need bytes and records its answer in opened. The callback
// keeps a reference to opened, so opened must still exist when the dialog answers. The function
// returns void because ASSERT_TRUE leaves by a plain return.
void Open(test::DialogHost& host, Opened& opened, RecoverCheckFns checks, std::wstring folder, std::uint64_t need) {
    auto dialog = std::make_unique<RecoverDialog>(engine::io::SourceInfo{}, need, std::move(checks), std::move(folder),
                                                  [&opened](std::optional<RecoverOptions> r, std::uint64_t bytes) {
                                                      ++opened.calls;
                                                      opened.result = std::move(r);
                                                      opened.bytes = bytes;
                                                  });
    // Taken before the move below, which leaves the unique_ptr empty.
    opened.dialog = dialog.get();
    ASSERT_TRUE(ShowModal(host.window.core, std::move(dialog)));
}

TEST(RecoverDialogTest, VerdictAndSpaceDecideWhetherStartWorks) {
    struct Case {
        const char* what;
        std::wstring folder;
        std::uint8_t code;
        std::optional<std::uint64_t> free;
        int level;
        // The kinds as these cases use them: 0 is neutral, 2 is good and 3 is a refusal. The two
        // lines are judged apart: a folder on the source disk has verdict 3 beside space 2, and a
        // good folder without room has verdict 2 beside space 3.
        std::uint8_t verdictKind, spaceKind;
        const char* spaceKey;
    };
    // Each case needs 2 GiB. Level 0 means no folder is chosen, 2 that Start works, 3 that it is
    // refused. Either line alone can refuse: 9 GiB free does not help a folder on the source disk.
    // Free space equal to the need is enough, and an unknown free space refuses just as a short
    // one does.
    const Case cases[] = {
        {"no folder", L"", Code::kOk, kGiB * 9, 0, 0, 0, "shell.recover.space.needed"},
        {"on the disk being recovered", L"/mnt/src/out", Code::kSameDisk, kGiB * 9, 3, 3, 2, "shell.recover.space.ok"},
        {"inside the source volume", L"/mnt/src/out", Code::kInsideSource, kGiB * 9, 3, 3, 2, "shell.recover.space.ok"},
        {"1 GiB free for 2 GiB", L"/other", Code::kOk, kGiB, 3, 2, 3, "shell.recover.space.short"},
        {"exactly enough", L"/other", Code::kOk, 2 * kGiB, 2, 2, 2, "shell.recover.space.ok"},
        {"free space unknown", L"/other", Code::kOk, std::nullopt, 3, 2, 3, "shell.recover.space.unknown"},
        {"folder not found", L"/gone", Code::kNotFound, kGiB * 9, 3, 3, 2, "shell.recover.space.ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::DialogHost host;
        Opened opened;
        Open(host, opened, Inline(c.code, c.free), c.folder, 2 * kGiB);
        RecoverDialog* d = opened.dialog;
        EXPECT_EQ(d->Level(), c.level);
        EXPECT_EQ(d->VerdictLine()->Kind(), c.verdictKind);
        EXPECT_EQ(d->SpaceLine()->Kind(), c.spaceKind);
        EXPECT_EQ(d->StartButton()->enabled, c.level == 2);
        // The focus goes to the button that leads on: Start when it may be pressed, otherwise
        // Browse, so that another folder can be chosen.
        EXPECT_EQ(host.window.core.FocusedWidget(),
                  c.level == 2 ? static_cast<ui::Widget*>(d->StartButton()) : d->BrowseButton());
        // Without a folder the line asks for one, whatever code the scripted check would give.
        const std::wstring verdict = c.level == 0 ? app::Tr("shell.recover.choose_folder")
                                                  : app::Tr(engine::safety::TargetCheckKey(c.code));
        EXPECT_EQ(LineText(d->VerdictLine()), verdict);
        // The translated text still has its placeholders while the label has them filled in, so
        // only the first four characters are compared. The next check then looks for the needed
        // size, which the line names in every case.
        EXPECT_EQ(LineText(d->SpaceLine()).substr(0, 4), app::Tr(c.spaceKey).substr(0, 4));
        EXPECT_NE(LineText(d->SpaceLine()).find(app::FormatSize(2 * kGiB)), std::wstring::npos);
        EXPECT_EQ(d->FolderLabel()->Text().Resolve(), c.folder.empty() ? app::Tr("shell.recover.no_folder") : c.folder);

        host.ClickOn(d->StartButton());  // refused unless the level is 2
        EXPECT_EQ(opened.calls, c.level == 2 ? 1 : 0);
    }
}

// Where the free space is short of the selection, the plan of what the writer would do decides:
// files that alone cannot fit are left out with a warning and the others may start; a space that
// lets nothing be written, or not the others together, refuses. The plan is asked only then.
TEST(RecoverDialogTest, AShortSpaceIsJudgedByWhatTheWriterWouldWrite) {
    // Builds the plan a case scripts. files counts the whole selection including the files left
    // out, and bytes is what would be written for the rest: plan(3, 1, 152 GiB, 300 MiB, false)
    // leaves one of three files out and writes 300 MiB for the other two.
    const auto plan = [](std::uint64_t files, std::uint64_t leftOut, std::uint64_t leftOutBytes, std::uint64_t bytes,
                         bool refused) {
        SpacePlan p;
        p.files = files;
        p.leftOutFiles = leftOut;
        p.leftOutBytes = leftOutBytes;
        p.bytes = bytes;
        p.refused = refused;
        return p;
    };
    const std::wstring free = app::FormatSize(kGiB);
    const std::wstring needed = app::FormatSize(2 * kGiB);
    struct Case {
        const char* what;
        std::uint8_t code;
        std::optional<std::uint64_t> free;
        std::optional<SpacePlan> plan;  // none: no plan hook
        // True where the folder is accepted and its free space is known but below the 2 GiB
        // needed.
        bool planAsked;
        int level;
        std::uint8_t spaceKind;
        std::wstring space;
        std::uint64_t toWrite;  // what Start hands back as the bytes a run will write
    };
    // With 1 GiB free, a plan writing 300 MiB may start with a warning (kind 4), while one of 1
    // GiB plus one byte is refused, and its message names the plan's bytes instead of the 2 GiB
    // selection. Leaving out both of two files refuses even though the plan's refused flag is
    // false. The "room for all" case scripts a refusing plan on purpose: asking for it would show
    // up as a wrong level.
    const Case cases[] = {
        {"one file cannot fit, the others can", Code::kOk, kGiB, plan(3, 1, 152 * kGiB, 300 << 20, false), true, 2, 4,
         core::FormatText(app::Tr("shell.recover.space.left_out_one"),
                          {app::FormatSize(152 * kGiB), free, app::FormatSize(300 << 20)}),
         300 << 20},
        {"two files cannot fit, the others can", Code::kOk, kGiB, plan(5, 2, 3 * kGiB, 1000, false), true, 2, 4,
         core::FormatText(app::Tr("shell.recover.space.left_out"),
                          {app::FormatCount(2), app::FormatSize(3 * kGiB), free, app::FormatSize(1000)}),
         1000},
        {"the files hold less than their sizes", Code::kOk, kGiB, plan(2, 0, 0, 5000, false), true, 2, 2,
         core::FormatText(app::Tr("shell.recover.space.ok_as_read"), {app::FormatSize(5000), free}), 5000},
        {"each fits, not all together", Code::kOk, kGiB, plan(3, 1, 152 * kGiB, kGiB + 1, true), true, 3, 3,
         core::FormatText(app::Tr("shell.recover.space.short"), {app::FormatSize(kGiB + 1), free}), 0},
        {"no file fits", Code::kOk, kGiB, plan(2, 2, 4 * kGiB, 0, false), true, 3, 3,
         core::FormatText(app::Tr("shell.recover.space.none_fits"), {free}), 0},
        {"no plan to be had", Code::kOk, kGiB, std::nullopt, false, 3, 3,
         core::FormatText(app::Tr("shell.recover.space.short"), {needed, free}), 0},
        {"room for all", Code::kOk, 3 * kGiB, plan(1, 1, 1, 0, true), false, 2, 2,
         core::FormatText(app::Tr("shell.recover.space.ok"), {needed, app::FormatSize(3 * kGiB)}), 2 * kGiB},
        {"free space unknown", Code::kOk, std::nullopt, plan(1, 0, 0, 1, false), false, 3, 3,
         core::FormatText(app::Tr("shell.recover.space.unknown"), {needed}), 0},
        {"a folder on the source", Code::kSameDisk, kGiB, plan(3, 1, 152 * kGiB, 1, false), false, 3, 3,
         core::FormatText(app::Tr("shell.recover.space.short"), {needed, free}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::DialogHost host;
        Opened opened;
        RecoverCheckFns fns = Inline(c.code, c.free);
        int asked = 0;
        // Without a plan in the case the hook stays unset, and the dialog must then refuse on the
        // size of the whole selection.
        if (c.plan) {
            fns.PlanSpace = [&asked, &c](std::uint64_t freeBytes, const core::CancelToken* cancel) {
                ++asked;
                EXPECT_EQ(freeBytes, *c.free);
                // A cancel token is handed over even when the checks run inline.
                EXPECT_NE(cancel, nullptr);
                return *c.plan;
            };
        }
        Open(host, opened, std::move(fns), L"/other", 2 * kGiB);
        RecoverDialog* d = opened.dialog;
        EXPECT_EQ(asked, c.planAsked ? 1 : 0);
        EXPECT_EQ(d->Level(), c.level);
        EXPECT_EQ(d->SpaceLine()->Kind(), c.spaceKind);
        EXPECT_EQ(LineText(d->SpaceLine()), c.space);
        // The verdict line judges the folder alone, so it stays good where only the space refuses.
        EXPECT_EQ(d->VerdictLine()->Kind(), c.code == Code::kOk ? 2 : 3);
        EXPECT_EQ(d->StartButton()->enabled, c.level == 2);
        host.ClickOn(d->StartButton());
        EXPECT_EQ(opened.calls, c.level == 2 ? 1 : 0);
        EXPECT_EQ(opened.result.has_value(), c.level == 2);
        // After a refusal this is still the 0 that Opened starts with. Otherwise it is the plan's
        // bytes, or the full 2 GiB where everything fits.
        EXPECT_EQ(opened.bytes, c.toWrite);
        EXPECT_EQ(d->BytesToWrite(), c.toWrite);
    }
}

TEST(RecoverDialogTest, StartHandsBackTheOptionsOnceAndEscapeNothing) {
    {
        test::DialogHost host;
        Opened opened;
        Open(host, opened, Inline(Code::kOk, 10 * kGiB), L"/target", kGiB);
        // Both boxes start ticked, so one click each turns them off. The option for empty files is
        // not touched and keeps its default.
        host.ClickOn(opened.dialog->KeepTreeBox());
        host.ClickOn(opened.dialog->KeepTimesBox());
        host.ClickOn(opened.dialog->StartButton());
        // Escape after Start must not answer a second time; the count below would then be 2.
        host.window.Key(ui::keys::Escape);
        ASSERT_EQ(opened.calls, 1);
        ASSERT_TRUE(opened.result.has_value());
        EXPECT_EQ(opened.result->targetFolder, L"/target");
        EXPECT_FALSE(opened.result->keepFolderStructure);
        EXPECT_FALSE(opened.result->keepFileDates);
        EXPECT_TRUE(opened.result->skipEmptyFiles);
        EXPECT_EQ(opened.bytes, kGiB);  // all of the selection fits
    }
    {
        test::DialogHost host;
        Opened opened;
        Open(host, opened, Inline(Code::kOk, 10 * kGiB), L"/target", kGiB);
        host.window.Key(ui::keys::Escape);
        // Escape also answers, once, with no options and zero bytes, so the caller learns that the
        // dialog was dismissed.
        EXPECT_EQ(opened.calls, 1);
        EXPECT_FALSE(opened.result.has_value());
        EXPECT_EQ(opened.bytes, 0u);
    }
}

// The launcher answers at once when there is no window to show the dialog in.
TEST(RecoverDialogTest, LauncherAnswersNothingWithoutAWindow) {
    test::FixedTextEngine text;
    // No root widget is set on this window, so there is nothing to show a dialog in.
    test::TestWindow rootless;
    int calls = 0;
    // The checks would accept the folder, so the empty answer can come only from the missing root.
    // The callback adds 10 for options and 1 for an empty answer, which makes a total of 1 mean
    // exactly one empty answer.
    ShowRecoverDialog(rootless.core, {}, kGiB, Inline(Code::kOk, kGiB), L"/x",
                      [&](std::optional<RecoverOptions> r, std::uint64_t) { calls += r.has_value() ? 10 : 1; });
    EXPECT_EQ(calls, 1);
}

// Checks on a worker: the first folder's check is held back until after the second one's has
// been taken; its late result is ignored. Browse goes through the picker hook.
TEST(RecoverDialogTest, ALateCheckOfAnOlderFolderIsIgnored) {
    test::DialogHost host;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Counts the target checks that are about to return. It rises before the result reaches the
    // dialog, so reaching a count does not yet mean the dialog has taken that result.
    std::atomic<int> finished{0};
    // synchronous is left at its default here, so the checks run on a worker and the dialog stays
    // at level 1 until a result is drained.
    RecoverCheckFns fns;
    fns.CheckTarget = [&](const engine::io::SourceInfo&, const std::wstring& folder) {
        // The two folders answer differently on purpose: the slow one would give level 2 and the
        // fast one gives level 3, so a late result that was taken would change the level.
        if (folder == L"/slow") {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
            ++finished;
            return TargetCheckResult{Code::kOk, 0};
        }
        ++finished;
        return TargetCheckResult{Code::kSameDisk, 0};
    };
    // Ample space for both folders, so the target check alone decides the level.
    fns.FreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
        bytes = 100 * kGiB;
        return true;
    };
    Opened opened;
    Open(host, opened, fns, L"/slow", kGiB);
    EXPECT_EQ(opened.dialog->Level(), 1);
    EXPECT_EQ(LineText(opened.dialog->VerdictLine()), app::Tr("shell.recover.checking"));

    std::vector<std::wstring> initialFolders;
    // The picker is a global hook and this one refers to locals of the test, so it is cleared
    // again once the queue has run it.
    shell::SetFolderPicker([&](const shell::FolderPickRequest& request) -> std::optional<std::wstring> {
        initialFolders.push_back(request.initialFolder);
        EXPECT_STREQ(request.titleKey, "shell.recover.pick_title");
        return std::wstring(L"/fast");
    });
    host.ClickOn(opened.dialog->BrowseButton());
    EXPECT_TRUE(initialFolders.empty());  // the picker opens after the click, from the queue
    host.Drain();
    shell::SetFolderPicker({});
    // The picker was opened once, starting at the folder the dialog held at that moment.
    EXPECT_EQ(initialFolders, std::vector<std::wstring>{L"/slow"});
    EXPECT_EQ(opened.dialog->Folder(), L"/fast");

    auto waitFor = [&](int n) {
        while (finished.load() < n) std::this_thread::yield();
        // The continuation is posted right after the check; drain until it has run.
        test::DrainUntil([&] { host.Drain(); }, [&] { return opened.dialog->Level() != 1; });
    };
    // The slow check is still blocked, so the first one to finish is that of /fast.
    waitFor(1);
    EXPECT_EQ(opened.dialog->Level(), 3);
    EXPECT_EQ(LineText(opened.dialog->VerdictLine()), app::Tr("engine.target.same_disk"));
    {
        // The flag is set under the mutex, so the worker cannot test it, find it false and then
        // miss the notification before it sleeps.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    while (finished.load() < 2) std::this_thread::yield();
    // An ignored result leaves no sign to wait for. These rounds give the late one time to be
    // posted and run, so that a dialog that did take it would fail the checks below.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host.Drain();
    }
    EXPECT_EQ(opened.dialog->Level(), 3);  // still the second folder's verdict
    EXPECT_EQ(opened.dialog->VerdictLine()->Kind(), 3);
}

// A plan on a worker may open every file of the selection: choosing another folder cancels the
// older folder's plan, whose late answer then changes nothing, and the new folder's plan decides.
TEST(RecoverDialogTest, AnOlderFoldersPlanIsCancelledAndIgnored) {
    test::DialogHost host;
    std::atomic<int> plans{0};
    std::atomic<bool> slowCancelled{false};
    std::atomic<bool> slowDone{false};
    RecoverCheckFns fns;
    fns.CheckTarget = [](const engine::io::SourceInfo&, const std::wstring&) { return TargetCheckResult{}; };
    // 1 GiB free for a need of 2 GiB, so each folder reaches the plan.
    fns.FreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
        bytes = kGiB;
        return true;
    };
    fns.PlanSpace = [&](std::uint64_t, const core::CancelToken* cancel) {
        SpacePlan plan;
        plan.files = 2;
        plan.leftOutFiles = 1;
        plan.leftOutBytes = 152 * kGiB;
        // The atomic increment gives each call its own number, so exactly one call takes this
        // branch even while two plans run at once on different threads.
        if (++plans == 1) {
            // The first folder's plan holds on until it is cancelled; it would refuse.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);  // a hang guard only
            while (!cancel->IsCancelled() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            // Read again after the loop, because the loop also ends when the time limit passes.
            slowCancelled = cancel->IsCancelled();
            plan.refused = true;
            // Set last, so a test that sees it true also sees the final value of slowCancelled.
            slowDone = true;
            return plan;
        }
        // The second plan leaves one of two files out and writes 1000 bytes, which gives level 2
        // with a warning.
        plan.bytes = 1000;
        return plan;
    };
    const auto drainUntil = [&host](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);  // a hang guard only
        while (!done() && std::chrono::steady_clock::now() < limit) {
            host.Drain();
            std::this_thread::yield();
        }
        // One more drain runs what was queued while the condition was becoming true, and the
        // condition is then asked again for the result.
        host.Drain();
        return done();
    };
    Opened opened;
    Open(host, opened, fns, L"/first", 2 * kGiB);
    // The folder may change only once the first plan is running; otherwise there would be no
    // running plan to cancel.
    ASSERT_TRUE(drainUntil([&] { return plans.load() == 1; }));
    EXPECT_EQ(opened.dialog->Level(), 1);
    opened.dialog->SetTarget(L"/second");
    // Waits for both: the old plan must have ended and the new folder must have its verdict.
    ASSERT_TRUE(drainUntil([&] { return slowDone.load() && opened.dialog->Level() != 1; }));
    EXPECT_TRUE(slowCancelled.load());
    EXPECT_EQ(plans.load(), 2);
    EXPECT_EQ(opened.dialog->Folder(), L"/second");
    // The first plan would have refused with level 3, so level 2 shows that the second folder's
    // plan decided.
    EXPECT_EQ(opened.dialog->Level(), 2);
    EXPECT_EQ(opened.dialog->SpaceLine()->Kind(), 4);
}

}  // namespace
}  // namespace velmora::pages
