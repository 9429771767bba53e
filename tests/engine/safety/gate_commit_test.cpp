// The write gate on image files: a sound commit and its trace, the refusals of prepare and
// commit, confirmation tokens and the plan registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/path.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/plan_registry.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "engine/safety/written_sources.h"
#include "engine/io/slice_device.h"
#include "platform/folders.h"
#include "platform/unicode/utf.h"
#include "support/engine_log_capture.h"
#include "support/fault_device.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace gate_commit_test {

using test::gate::GateEnvironment;
using test::gate::OpenImage;
using test::gate::ReadFileBytes;
using test::gate::WriteFileBytes;

constexpr std::uint64_t kImageBytes = 1 << 20;

std::vector<std::uint8_t> Pattern(std::uint64_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // A sector starts with seed + i / 512 modulo 256, because 512 * 31 is a multiple of 256: with
    // seed 3, sector 0 starts with 3 and sector 16 with 19. Neighbouring sectors differ, so old
    // content captured from the wrong sector is noticed.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 512) & 0xFF);
    return bytes;
}

// Two separate ranges, bytes 0 to 511 and 8192 to 9215, 1536 bytes together. Tests place their
// changes by these numbers: bytes 300 and 8292 lie inside the plan.
WritePlan TwoItems(const char* purpose = "engine.part.write.mbr") {
    WritePlan plan;
    plan.purpose = purpose;
    plan.items.push_back(WriteItem{0, std::vector<std::uint8_t>(512, 0xA1)});
    plan.items.push_back(WriteItem{8192, std::vector<std::uint8_t>(1024, 0xB2)});
    return plan;
}

// Gives each test a 1 MiB image file with known content, opened as a device, in a scratch
// environment with its own backups folder and audit. GoogleTest builds a new fixture object for
// each test, so changes to the image do not carry over.
class GateOnImage : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = env_.Scratch().Wide(L"disk.img");
        before_ = Pattern(kImageBytes, 3);
        WriteFileBytes(path_, before_);
        device_ = OpenImage(path_);
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // device_ without a check of their own.
        ASSERT_NE(device_, nullptr);
    }

    [[nodiscard]] std::vector<std::uint8_t> Image() const { return ReadFileBytes(path_); }
    [[nodiscard]] std::vector<std::wstring> WarnLines() const {
        std::vector<std::wstring> warns;
        // The capture puts the level in front: 2 is WARN.
        for (const std::wstring& line : log_.Lines()) {
            if (line.starts_with(L"2 WriteGate refused a commit: ")) warns.push_back(line.substr(2));
        }
        return warns;
    }

    // Members are destroyed from the last to the first: the device reference goes before the
    // environment that holds the image file, and the log capture goes last. Keep this in mind when
    // adding or moving members.
    test::EngineLogCapture log_;
    GateEnvironment env_;
    std::wstring path_;
    std::vector<std::uint8_t> before_;
    std::shared_ptr<io::BlockDevice> device_;
};

TEST_F(GateOnImage, ACommitWritesVerifiesBacksUpAndAudits) {
    const WritePlan plan = TwoItems();
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device_, plan);
    ASSERT_EQ(done.prepare, Result::Ok());
    ASSERT_EQ(done.commit, Result::Ok());
    // Applied puts the plan's bytes into the old content, so this also proves that nothing outside
    // the two ranges changed.
    EXPECT_EQ(Image(), test::gate::Applied(before_, plan));
    EXPECT_TRUE(done.write->volumes.empty());
    EXPECT_FALSE(done.write->systemDisk);

    const std::vector<std::wstring> lines = env_.AuditLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(L"disk write 1/2: target=\"")) << platform::WideToUtf8(lines[0]);
    EXPECT_NE(lines[0].find(L"\" offset=0 (device offset 0) length=512 backup=\""), std::wstring::npos);
    EXPECT_TRUE(lines[0].ends_with(L"\" result=written and verified"));
    EXPECT_NE(lines[1].find(L" offset=8192 (device offset 8192) length=1024 "), std::wstring::npos);
    EXPECT_TRUE(lines[2].starts_with(L"disk write summary: purpose=engine.part.write.mbr target=\""));
    EXPECT_NE(lines[2].find(L" items=2 bytes=1536 result=ok backup=\""), std::wstring::npos);
    EXPECT_TRUE(lines[2].ends_with(L".vxbak\"")) << "no suffix after a sound write";

    // The backup holds what the ranges held, and the digests of what was written there.
    const std::vector<BackupInfo> listed = ListBackups(env_.BackupsFolder(), device_->Info().id);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, done.write->backupPath);
    EXPECT_EQ(listed[0].itemCount, 2u);
    EXPECT_EQ(listed[0].itemBytes, 1536u);
    BackupRecord record;
    ASSERT_EQ(ReadBackupFile(listed[0].path, record), Result::Ok());
    EXPECT_EQ(record.items[1].oldBytes, std::vector<std::uint8_t>(before_.begin() + 8192, before_.begin() + 9216));
    Sha256Bytes digest{};
    ASSERT_TRUE(Sha256(plan.items[1].bytes.data(), 1024, digest.data()));
    EXPECT_EQ(record.items[1].digest, digest);
    EXPECT_TRUE(WarnLines().empty());
}

TEST_F(GateOnImage, TheBackupNameCarriesDateSourceAndPlan) {
    Result result;
    const auto write = WriteGate::Prepare(*device_, TwoItems(), result);
    ASSERT_TRUE(write) << result.detail;
    const std::wstring name(core::FileNamePart(write->backupPath));
    // The sample name serves only for its length: 8 characters of prefix, 8 and 6 digits for date
    // and time, 8 for the source, 4 for the plan, three dashes between them and the ending. The
    // plan part therefore starts at 8 + 9 + 7 + 9 = 33, the position used below.
    ASSERT_EQ(name.size(), std::wstring(L"Velmora-20240101-120000-0123abcd-0a1b.vxbak").size()) << platform::WideToUtf8(name);
    EXPECT_TRUE(name.starts_with(L"Velmora-"));
    EXPECT_TRUE(name.ends_with(L".vxbak"));
    wchar_t plan[8];
    // Just the low 16 bits go into the name, so plan id 0x10a1b gives 0a1b. Two plans can share
    // this part, which is why it cannot identify a plan by itself.
    swprintf(plan, 8, L"%04x", static_cast<unsigned>(write->planId & 0xFFFF));
    EXPECT_EQ(name.substr(33, 4), plan);
    EXPECT_EQ(core::ParentPath(write->backupPath), env_.BackupsFolder());
    EXPECT_TRUE(env_.BackupFiles().empty()) << "prepare creates no file";

    Result again;
    const auto second = WriteGate::Prepare(*device_, TwoItems(), again);
    ASSERT_TRUE(second);
    EXPECT_NE(second->planId, write->planId);
}

// Each refusal of the commit: the named WARN line, no audit line, no backup, the image as it was.
TEST_F(GateOnImage, RefusedCommitsTouchNothing) {
    // Each case gets a newly prepared write and its confirmation, changes one thing and commits.
    // The change must get past the checks that come earlier, or the WARN line would name another
    // reason than the expected one.
    struct Case {
        const char* what;
        // Runs the commit and returns its result.
        std::function<Result(PreparedWrite&, WriteConfirmation&)> commit;
        const char* reason;
        ErrorCode code;
    };
    // Holds the same bytes as the first image, so comparing contents could not tell the two apart;
    // the refusal has to come from the identity of the device.
    const std::wstring otherPath = env_.Scratch().Wide(L"other.img");
    WriteFileBytes(otherPath, before_);
    const Case cases[] = {
        {"a confirmation of another plan",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             c.planId = w.planId + 1;
             return WriteGate::Commit(*device_, w, c);
         },
         "the confirmed plan id does not match", ErrorCode::internal},
        {"an extra old content",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             // The plan then has two items but three old contents, so they no longer pair up one
             // to one.
             w.oldContents.push_back({});
             return WriteGate::Commit(*device_, w, c);
         },
         "the prepared write is inconsistent", ErrorCode::internal},
        {"a plan id never issued",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             // The id changes in the write and in the confirmation alike. If they differed, the
             // case would end at the id comparison, as the first one does.
             w.planId ^= 0x10000;
             c.planId = w.planId;
             return WriteGate::Commit(*device_, w, c);
         },
         "the plan was not issued by Prepare (or has expired)", ErrorCode::internal},
        {"one new byte changed",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             // Counts and lengths stay right, so the change shows only against what was recorded
             // when the plan was prepared.
             w.items[1].bytes[5] ^= 1;
             return WriteGate::Commit(*device_, w, c);
         },
         "the prepared write was modified after Prepare", ErrorCode::internal},
        {"another backup path",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             w.backupPath += L".x";
             return WriteGate::Commit(*device_, w, c);
         },
         "the prepared write was modified after Prepare", ErrorCode::internal},
        {"another image",
         [&](PreparedWrite& w, WriteConfirmation& c) { return WriteGate::Commit(*OpenImage(otherPath), w, c); },
         "the device is not the one the plan was prepared for", ErrorCode::internal},
        {"a token never issued",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             c.token[0] ^= 1;
             return WriteGate::Commit(*device_, w, c);
         },
         "the write was not confirmed in the confirm dialog", ErrorCode::internal},
        {"no confirmation at all",
         [&](PreparedWrite& w, WriteConfirmation&) {
             // Calls the step below Commit with a matching plan id and a null token, since Commit
             // itself takes a confirmation.
             return WriteGate::DoCommit(SystemGateIo(), *device_, w, w.planId, nullptr);
         },
         "the write was not confirmed in the confirm dialog", ErrorCode::internal},
        {"a token replaced by a later confirmation",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             // A second confirmation replaces the token of the plan, so the earlier one no longer
             // counts even though it was issued properly.
             const WriteConfirmation later = WriteGate::Confirm(w.planId);
             EXPECT_NE(later.token, c.token);
             return WriteGate::Commit(*device_, w, c);
         },
         "the write was not confirmed in the confirm dialog", ErrorCode::internal},
        {"the backups folder changed",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             // Copies the current settings and changes the folder alone, so the audit sink stays
             // in place and would still show a line if one were written.
             SafetyConfig moved = GetSafetyConfig();
             moved.backupsFolder = env_.Scratch().Wide(L"elsewhere");
             SetSafetyConfig(moved);
             return WriteGate::Commit(*device_, w, c);
         },
         "the backups folder changed since Prepare", ErrorCode::internal},
        {"a memory device",
         [&](PreparedWrite& w, WriteConfirmation& c) {
             // As large as the image, yet with no file or disk behind it to write to. This case
             // ends in unsupported, while the others end in internal.
             test::FaultDevice memory(test::FaultDeviceGeometry{kImageBytes});
             return WriteGate::Commit(memory, w, c);
         },
         "the device has no writable root (memory device)", ErrorCode::unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GateEnvironment env;  // a fresh backups folder and audit for each case
        Result prepared;
        std::optional<PreparedWrite> write = WriteGate::Prepare(*device_, TwoItems(), prepared);
        ASSERT_TRUE(write) << prepared.detail;
        WriteConfirmation confirmation = WriteGate::Confirm(write->planId);
        // A plan id of 0 is how Confirm says that it issued no token, so this makes sure the case
        // starts from a real confirmation.
        ASSERT_NE(confirmation.planId, 0u);
        // log_ belongs to the fixture and gathers lines across all the cases, unlike env, so the
        // check counts from here and expects exactly one more.
        const std::size_t warnsBefore = WarnLines().size();
        EXPECT_EQ(c.commit(*write, confirmation), (Result{c.code, 0}));
        const std::vector<std::wstring> warns = WarnLines();
        ASSERT_EQ(warns.size(), warnsBefore + 1);
        EXPECT_EQ(warns.back(), L"WriteGate refused a commit: " + platform::Utf8ToWide(c.reason) + L". Nothing was written.");
        EXPECT_TRUE(env.AuditLines().empty());
        EXPECT_TRUE(env.BackupFiles().empty());
        EXPECT_EQ(Image(), before_);
    }
}

TEST_F(GateOnImage, ABackupsFolderGoneSincePrepareIsNotAvailable) {
    Result prepared;
    const auto write = WriteGate::Prepare(*device_, TwoItems(), prepared);
    ASSERT_TRUE(write);
    const WriteConfirmation confirmation = WriteGate::Confirm(write->planId);
    // The folder replaced by a file of the same name.
    ASSERT_TRUE(std::filesystem::remove(env_.Scratch().path() / "backups"));
    // remove takes away a folder only when it is empty, so the step above also relies on Prepare
    // having left no file there. A file in its place keeps the commit from simply creating the
    // folder again.
    WriteFileBytes(env_.BackupsFolder(), {1, 2, 3});
    EXPECT_EQ(WriteGate::Commit(*device_, *write, confirmation), (Result{ErrorCode::internal, 5}));
    ASSERT_FALSE(WarnLines().empty());
    EXPECT_EQ(WarnLines().back(), L"WriteGate refused a commit: the backups folder is not available. Nothing was written.");
    EXPECT_TRUE(env_.AuditLines().empty());
    EXPECT_EQ(Image(), before_);
}

TEST_F(GateOnImage, APlanIsCommittedOnceEvenWhenItsWriteFailed) {
    Result prepared;
    const auto write = WriteGate::Prepare(*device_, TwoItems(), prepared);
    ASSERT_TRUE(write);
    const WriteConfirmation confirmation = WriteGate::Confirm(write->planId);
    // The first commit fails after the refusal tests (the image changed meanwhile).
    std::vector<std::uint8_t> changed = before_;
    changed[8192 + 100] ^= 0xFF;
    WriteFileBytes(path_, changed);
    // The device opened before the change (a reopened image file would carry a new identity).
    EXPECT_EQ(WriteGate::Commit(*device_, *write, confirmation), (Result{ErrorCode::locked, 0}));
    // With the old content back, the one thing against the second commit is that the plan was
    // used, although its first commit wrote nothing. Another attempt needs a new Prepare and
    // Confirm.
    WriteFileBytes(path_, before_);
    EXPECT_EQ(WriteGate::Commit(*device_, *write, confirmation), (Result{ErrorCode::internal, 0}));
    ASSERT_FALSE(WarnLines().empty());
    EXPECT_EQ(WarnLines().back(), L"WriteGate refused a commit: the plan was already committed. Nothing was written.");
    EXPECT_EQ(WriteGate::Confirm(write->planId).planId, 0u) << "a committed plan gets no token";
}

TEST_F(GateOnImage, AChangeBetweenPrepareAndCommitStopsBeforeTheBackup) {
    Result prepared;
    const auto write = WriteGate::Prepare(*device_, TwoItems(), prepared);
    ASSERT_TRUE(write);
    std::vector<std::uint8_t> changed = before_;
    changed[300] ^= 0x01;
    WriteFileBytes(path_, changed);
    // The old contents were captured by Prepare, so writing now would destroy the newer byte with
    // no copy of it in the backup. The commit answers locked instead.
    EXPECT_EQ(WriteGate::Commit(*device_, *write, WriteGate::Confirm(write->planId)), (Result{ErrorCode::locked, 0}));
    EXPECT_EQ(Image(), changed);
    EXPECT_TRUE(env_.BackupFiles().empty());
    const std::vector<std::wstring> lines = env_.AuditLines();
    // Two item lines and the summary: unlike the refusals tested above, a commit that gets as far
    // as checking the image is audited even when it writes nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(L"backup=\"none\" result=not written"));
    EXPECT_TRUE(lines[2].ends_with(L" result=engine.err.locked; no backup written, nothing written"))
        << platform::WideToUtf8(lines[2]);
}

// A commit that wrote is noted, at its end, for the whole image and every partition of it, and for
// no other file; one refused before its first write is not. Readers from before it so learn that
// what they read may no longer stand there, which the image's identity alone would not tell them.
TEST_F(GateOnImage, ACommitThatWroteIsNotedForItsWholeSource) {
    const std::wstring otherPath = env_.Scratch().Wide(L"other.img");
    WriteFileBytes(otherPath, before_);
    const auto other = OpenImage(otherPath);
    ASSERT_NE(other, nullptr);
    // Covers bytes 4096 to 69631 of the image, so the second item of the plan falls inside it and
    // the first does not.
    const auto partition = io::MakeSlice(device_, 4096, 65536, L"Partition 1");
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(LastWriteTo(device_->Info()), 0u);
    EXPECT_EQ(LastWriteTo(partition->Info()), 0u);

    Result prepared;
    const auto refused = WriteGate::Prepare(*device_, TwoItems(), prepared);
    ASSERT_TRUE(refused);
    std::vector<std::uint8_t> changed = before_;
    changed[300] ^= 0x01;
    WriteFileBytes(path_, changed);
    ASSERT_EQ(WriteGate::Commit(*device_, *refused, WriteGate::Confirm(refused->planId)),
              (Result{ErrorCode::locked, 0}));
    EXPECT_EQ(LastWriteTo(device_->Info()), 0u) << "a commit that wrote nothing was noted";
    WriteFileBytes(path_, before_);

    // Taken before the commit, because the note carries a time and must not be older than this.
    const std::uint64_t start = platform::CurrentFileTime();
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device_, TwoItems());
    ASSERT_EQ(done.commit, Result::Ok());
    EXPECT_GE(LastWriteTo(device_->Info()), start);
    // Both report one and the same time, since the note is kept for the source and not for the
    // ranges written.
    EXPECT_EQ(LastWriteTo(partition->Info()), LastWriteTo(device_->Info()));
    EXPECT_EQ(LastWriteTo(other->Info()), 0u);
}

TEST_F(GateOnImage, PrepareRefusesWhatItCannotWriteSafely) {
    struct Case {
        const char* what;
        std::function<std::optional<PreparedWrite>(Result&)> prepare;
        Result expected;
    };
    const std::wstring dynamicVhd = test::FixturePath(L"vdisk/q_vpc_dynamic.vhd");
    const std::wstring vhdx = test::FixturePath(L"vdisk/q_vhdx_dynamic_1m.vhdx");
    if (!test::FixtureExists(L"vdisk/q_vpc_dynamic.vhd") || !test::FixtureExists(L"vdisk/q_vhdx_dynamic_1m.vhdx")) {
        VELMORA_SKIP_OR_FAIL("qemu-img fixtures vdisk/ missing");
    }
    test::FaultDevice unreadable(test::FaultDeviceGeometry{kImageBytes});
    // With 512-byte sectors, sector 16 begins at 16 * 512 = 8192, the second item. The first item
    // can be read, so one unreadable range is enough to refuse the whole plan, and its error 23
    // comes back as the detail.
    unreadable.FailSector(16, 23);
    const Case cases[] = {
        {"an empty plan",
         [&](Result& r) { return WriteGate::Prepare(*device_, WritePlan{"engine.part.write.mbr", {}}, r); },
         {ErrorCode::internal, 87}},
        {"a view with another sector size",
         [&](Result& r) {
             io::SourceInfo info = device_->Info();
             info.id += "#ss4096";
             test::FaultDevice view(test::FaultDeviceGeometry{kImageBytes}, info);
             return WriteGate::Prepare(view, TwoItems(), r);
         },
         {ErrorCode::unsupported, kDetailReinterpreted}},
        {"a source id over 4,096 bytes",
         [&](Result& r) {
             io::SourceInfo info = device_->Info();
             // This addition takes an id that was not empty past 4096 bytes. The backup reader
             // refuses a source id of that length, so a backup made for it could not be used.
             info.id.append(4096, 'x');
             test::FaultDevice long_(test::FaultDeviceGeometry{kImageBytes}, info);
             return WriteGate::Prepare(long_, TwoItems(), r);
         },
         {ErrorCode::unsupported, 0}},
        {"a dynamic VHD", [&](Result& r) { return WriteGate::Prepare(*OpenImage(dynamicVhd), TwoItems(), r); },
         {ErrorCode::unsupported, 0}},
        {"a VHDX", [&](Result& r) { return WriteGate::Prepare(*OpenImage(vhdx), TwoItems(), r); },
         {ErrorCode::unsupported, 0}},
        {"an unreadable range of a memory device",
         [&](Result& r) { return WriteGate::Prepare(unreadable, TwoItems(), r); }, {ErrorCode::read_error, 23}},
        {"no backups folder",
         [&](Result& r) {
             SetSafetyConfig({});
             return WriteGate::Prepare(*device_, TwoItems(), r);
         },
         {ErrorCode::internal, 0}},
        {"a backups folder that cannot be made",
         [&](Result& r) {
             SafetyConfig config;
             // disk.img is a file, so no folder can be made beneath it.
             config.backupsFolder = core::JoinPath(env_.Scratch().Wide(L"disk.img"), L"backups");
             SetSafetyConfig(config);
             return WriteGate::Prepare(*device_, TwoItems(), r);
         },
         {ErrorCode::internal, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew before each case runs, because some cases replace the settings. Afterwards it
        // tells whether a backup file was left behind.
        GateEnvironment env;
        Result result;
        const std::optional<PreparedWrite> write = c.prepare(result);
        EXPECT_FALSE(write);
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(env.BackupFiles().empty());
    }
    EXPECT_EQ(Image(), before_);
}

TEST_F(GateOnImage, AFixedVhdIsWrittenWithoutItsFooter) {
    if (!test::FixtureExists(L"vdisk/q_vpc_fixed.vhd")) VELMORA_SKIP_OR_FAIL("qemu-img fixture vdisk/q_vpc_fixed.vhd missing");
    const std::wstring vhd = env_.Scratch().Wide(L"fixed.vhd");
    const std::vector<std::uint8_t> original = test::ReadFixture(L"vdisk/q_vpc_fixed.vhd");
    WriteFileBytes(vhd, original);
    const auto device = OpenImage(vhd);
    ASSERT_NE(device, nullptr);
    // The last 512 bytes of the file are the VHD footer. The plan takes the 1024 bytes right in
    // front of it and so ends exactly at the last writable byte.
    const std::uint64_t data = original.size() - 512;
    WritePlan plan;
    plan.purpose = "engine.part.write.gpt";
    plan.items.push_back(WriteItem{data - 1024, std::vector<std::uint8_t>(1024, 0x77)});
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device, plan);
    ASSERT_EQ(done.prepare, Result::Ok());
    ASSERT_EQ(done.commit, Result::Ok());
    const std::vector<std::uint8_t> after = ReadFileBytes(vhd);
    EXPECT_EQ(after, test::gate::Applied(original, plan));
    EXPECT_TRUE(std::equal(after.end() - 512, after.end(), original.end() - 512)) << "the footer stays";
    // One sector into the footer is past the writable end.
    plan.items[0].offset = data - 512;
    // Starting at data - 512, the 1024 bytes run to data + 512 and would cover the footer. Prepare
    // already refuses this, so no confirmation can be given for such a plan.
    Result refused;
    EXPECT_FALSE(WriteGate::Prepare(*OpenImage(vhd), plan, refused));
    EXPECT_EQ(refused.code, ErrorCode::internal);
}

TEST_F(GateOnImage, AMemoryDevicePreparesButNeverCommits) {
    auto content = std::make_shared<const std::vector<std::uint8_t>>(before_);
    test::FaultDevice memory(content);
    Result result;
    // Prepare captures the old content from a memory device too, which makes it useful for
    // building a plan. Confirm then issues no token, and the plan goes no further.
    const auto write = WriteGate::Prepare(memory, TwoItems(), result);
    ASSERT_TRUE(write) << result.detail;
    EXPECT_EQ(write->oldContents[0], std::vector<std::uint8_t>(before_.begin(), before_.begin() + 512));
    EXPECT_TRUE(write->volumes.empty());
    EXPECT_FALSE(write->systemDisk);
    EXPECT_EQ(WriteGate::Confirm(write->planId).planId, 0u) << "nothing to confirm without a writable root";
}

TEST_F(GateOnImage, ConfirmationsAndTheRegistryBound) {
    EXPECT_EQ(WriteGate::Confirm(0).planId, 0u);
    EXPECT_EQ(WriteGate::Confirm(12345).planId, 0u);

    Result result;
    const auto first = WriteGate::Prepare(*device_, TwoItems(), result);
    ASSERT_TRUE(first);
    // 256 newer plans (on a memory device, the quickest to prepare) push it out.
    test::FaultDevice memory(std::make_shared<const std::vector<std::uint8_t>>(before_));
    // The registry keeps 256 records. Together with the first plan these make 257, so the oldest
    // goes; one round fewer would leave it there.
    for (int i = 0; i < 256; ++i) {
        Result r;
        ASSERT_TRUE(WriteGate::Prepare(memory, TwoItems(), r));
    }
    EXPECT_FALSE(PlanRegistry::Find(first->planId)) << "the 257th prepare dropped the oldest record";
    EXPECT_EQ(WriteGate::Confirm(first->planId).planId, 0u);
    // Built by hand, as Confirm issues nothing for a dropped plan. The id matches, so the commit
    // gets past the id comparison, and the WARN line names the failed lookup and not the token.
    WriteConfirmation stale{first->planId, {}};
    EXPECT_EQ(WriteGate::Commit(*device_, *first, stale), (Result{ErrorCode::internal, 0}));
    EXPECT_EQ(WarnLines().back(),
              L"WriteGate refused a commit: the plan was not issued by Prepare (or has expired). Nothing was written.");
}

TEST_F(GateOnImage, AThrowingAuditSinkChangesNothing) {
    SafetyConfig config = GetSafetyConfig();
    // The throw must stay inside the gate. Audit lines tell how each item ended, so they come
    // after the writing, and an exception let through would report a sound write as failed.
    config.auditSink = [](std::wstring_view) { throw std::runtime_error("log full"); };
    SetSafetyConfig(config);
    const WritePlan plan = TwoItems();
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device_, plan);
    EXPECT_EQ(done.commit, Result::Ok());
    EXPECT_EQ(Image(), test::gate::Applied(before_, plan));
}

}  // namespace
}  // namespace velmora::engine::safety
