/*
 * Lets a test run a RecoveryFlow with no real disk behind its verdicts. Hooks() fixes the answers
 * the flow and its dialog get, Tree supplies the index and the entries to select, and Outcomes
 * stores what the flow calls back. A test then holds the stored report, through EntriesOf, against
 * the entries it selected.
 */
#pragma once
// The recovery flow's test rig: hooks with a scripted target verdict and free space, a record of
// the flow's callbacks, and a small tree of files in memory.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pages/files/recovery_flow.h"
#include "pages/files/recovery_test_support.h"

namespace velmora::test::files {

using pages::files::RecoveryFlow;
using pages::files::RecoveryHooks;
using pages::files::RecoveryProgress;
using engine::recover::RecoverOptions;
using engine::recover::RecoverReport;

inline RecoveryHooks Hooks(std::uint8_t targetCode, std::uint64_t freeBytes = 1ull << 40) {
    RecoveryHooks hooks = RecoveryHooks::Default();
    hooks.checkTarget = [targetCode](const engine::io::SourceInfo&, const std::wstring&) {
        return engine::safety::TargetCheckResult{targetCode, 0};
    };
    hooks.freeSpace = [freeBytes](const std::wstring&, std::uint64_t& bytes) {
        bytes = freeBytes;
        return true;
    };
    // The dialog gets the same two functions as the flow, so both judge a target alike.
    hooks.dialogChecks.CheckTarget = hooks.checkTarget;
    hooks.dialogChecks.FreeSpace = hooks.freeSpace;
    hooks.dialogChecks.synchronous = true;
    return hooks;
}

struct Outcomes {
    int sized = 0;
    std::uint64_t bytes = 0;
    int cancelled = 0;
    int started = 0;
    std::vector<RecoveryProgress> progress;
    std::shared_ptr<const RecoverReport> report;
    std::wstring target;

    // The lambdas keep a bare `this`: the Outcomes must stay at its address for as long as the
    // flow may call back.
    RecoveryFlow::Callbacks Callbacks() {
        RecoveryFlow::Callbacks c;
        c.onSized = [this](std::uint64_t b) {
            ++sized;
            bytes = b;
        };
        c.onCancelled = [this] { ++cancelled; };
        c.onStarted = [this](const RecoverOptions&) { ++started; };
        c.onProgress = [this](const RecoveryProgress& p) { progress.push_back(p); };
        c.onFinished = [this](std::shared_ptr<const RecoverReport> r, const std::wstring& t) {
            report = std::move(r);
            target = t;
        };
        return c;
    }
};

// Three files in a folder, one beside it.
struct Tree {
    Tree() {
        folder = m.AddFolder(L"Holiday");
        // Sizes 1000, 1500 and 2000 give the folder 4500 bytes, 5200 with the 700 of notes.txt.
        // Each seed differs, so no two files start with the same byte.
        for (int i = 0; i < 3; ++i) {
            files.push_back(m.AddFile(L"img" + std::to_wstring(i) + L".jpg", PatternBytes(1000 + i * 500, i), folder));
        }
        files.push_back(m.AddFile(L"notes.txt", PatternBytes(700, 9)));
    }
    MemoryIndex m;
    std::uint32_t folder = 0;
    // 0 to 2 lie in the folder, 3 beside it.
    std::vector<std::uint32_t> files;
};

// As a set it drops order and repeats: it shows which entries are named, not how often.
inline std::set<std::uint32_t> EntriesOf(const RecoverReport& report) {
    std::set<std::uint32_t> out;
    for (const auto& item : report.items) out.insert(item.entry);
    return out;
}

}  // namespace velmora::test::files
