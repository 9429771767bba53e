// The repair page driven as a user drives it, over copies of tool-made volumes (mkfs.fat,
// mkfs.ntfs, mkfs.exfat, mke2fs, a GPT disk) whose boot structures were damaged: the page
// analyses, offers the expected repair first, writes it through the gate with a stand-in for the
// confirmation, the file system's own checker accepts the volume and The Sleuth Kit reads every
// file back; the undo then gives the damaged copy back byte for byte. Beside it the faults of the
// write road: a commit held open across a source change and OnShow, shut-down waiting for it.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/part/table_reader.h"
#include "engine/repair/repair_keys.h"
#include "engine/safety/write_gate.h"
#include "pages/repair/repair_page.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/gate_support.h"
#include "support/pages/picker_support.h"
#include "support/pages/page_test.h"
#include "support/posix/fuse_tool_mount.h"
#include "support/posix/icat_files.h"
#include "support/posix_loop.h"
#include "support/repair_support.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/button.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/button.h"

namespace velmora::pages::repair {
namespace repair_page_test {

using engine::repair::RepairAction;
using engine::safety::PreparedWrite;
using engine::safety::WriteConfirmation;
using test::RunCapturing;
using test::RunQuietly;
using test::repair::Image;

constexpr std::uint64_t S = 512;

bool HaveTools() {
    for (const char* tool : {"ntfsfix", "fsck.fat", "fsck.exfat", "fls", "icat", "sha256sum", "cmp", "dd"})
        if (!test::HaveProgram(tool)) return false;
    return true;
}

using test::IcatFiles;

// The checker of the kind over the volume file; "" when it accepts it.
std::string CheckerComplaint(std::uint8_t kind, const std::string& volume) {
    std::string out;
    const test::RunOptions withErrors{.errorsToOutput = true};
    if (kind == 1) {
        const bool ok = RunCapturing({"ntfsfix", "-n", volume}, out, withErrors);
        if (!ok || out.find("Checking the alternate boot sector... OK") == std::string::npos) return out;
    } else if (kind >= 2 && kind <= 4) {
        const bool ok = RunCapturing({"fsck.fat", "-n", volume}, out, withErrors);
        // A boot/backup mismatch is reported with exit code 0: read the text too.
        if (!ok || out.find("differences between boot sector and its backup") != std::string::npos) return out;
    } else if (kind == 5) {
        if (!RunCapturing({"fsck.exfat", "-n", volume}, out, withErrors)) return out;
    }
    return {};
}

struct Damage {
    const char* name;
    const char* volume;  // repair/<volume>.img
    std::uint8_t kind;
    std::function<void(Image&)> damage;
    RepairAction first;  // the repair the page must offer first
};

const Damage kDamages[] = {
    {"fat32 boot region zeroed", "fat32", 4, [](Image& i) { test::repair::Zero(i, 0, 3 * S); },
     RepairAction::restore_from_backup},
    {"fat32 bytes per sector broken", "fat32", 4, [](Image& i) { test::repair::PutU16(i, 11, 3); },
     RepairAction::restore_from_backup},
    {"ntfs boot sector zeroed", "ntfs_c512", 1, [](Image& i) { test::repair::Zero(i, 0, S); },
     RepairAction::restore_from_backup},
    {"ntfs MFT mirror differs from a torn MFT record", "ntfs_c4k", 1,
     [](Image& i) { i[test::repair::GetU64(i, 48) * 4096 + 2 * 1024 + 510] ^= 1; },
     RepairAction::repair_mft_from_mirror},
    {"exfat main boot sector zeroed", "exfat", 5, [](Image& i) { test::repair::Zero(i, 0, S); },
     RepairAction::restore_from_backup},
    {"exfat checksums wrong", "exfat", 5,
     [](Image& i) {
         i[11 * S + 7] ^= 0x40;
         i[23 * S + 7] ^= 0x40;
     },
     RepairAction::recompute_checksum},
};

class RepairPageTest : public test::PageTest<RepairPage> {
protected:
    void SetUp() override {
        PageTest::SetUp();
        RememberDialogs();
    }

    void MakePage(RepairPageServices services = {}) {
        services.runner = &pool;
        if (!services.confirmWrite) {
            services.confirmWrite = [this](ui::WidgetHost&, std::shared_ptr<const PreparedWrite> write,
                                           std::function<void(std::optional<WriteConfirmation>)> done) {
                ++confirmations;
                lastPurpose = write->purpose;
                done(engine::safety::WriteGate::Confirm(write->planId));
            };
        }
        page = window.SetRoot(std::make_unique<RepairPage>(std::move(services)));
        page->OnShow();
    }

    // Writes the image to the scratch folder and opens it as the program opens an image file.
    std::shared_ptr<engine::io::BlockDevice> Store(const Image& image, const wchar_t* name = L"volume.img") {
        path = platform::WideToUtf8(env.Scratch().Wide(name));
        test::gate::WriteFileBytes(platform::Utf8ToWide(path), image);
        return test::gate::OpenImage(platform::Utf8ToWide(path));
    }

    [[nodiscard]] bool Settled() const {
        return page->op == RepairOp::Idle && (page->analysisShown || page->analysisStopped);
    }
    [[nodiscard]] std::wstring LastToast() {
        return window.core.Toasts().empty() ? std::wstring() : window.core.Toasts().back().text;
    }
    // The texts of the toasts from the `first`-th on.
    [[nodiscard]] std::vector<std::wstring> ToastsFrom(std::size_t first) {
        std::vector<std::wstring> toasts;
        for (std::size_t i = first; i < window.core.Toasts().size(); ++i) toasts.push_back(window.core.Toasts()[i].text);
        return toasts;
    }

    // Presses the first offered action and waits for the page to show the written volume again.
    void RepairWith(RepairAction action) {
        const int before = confirmations;
        page->StartAction(action);
        ASSERT_EQ(page->op, RepairOp::Preparing);
        ASSERT_TRUE(Pump([&] { return confirmations > before && Settled(); })) << platform::WideToUtf8(LastToast());
        ASSERT_EQ(LastToast(), L"The repair was written and the partition analysed again.");
    }

    // Undo, answered Continue, confirmed; waits for the fresh analysis.
    void UndoLast() {
        dialogAnswer = nullptr;
        const int before = confirmations;
        page->StartUndo();
        ASSERT_TRUE(Pump([&] { return static_cast<bool>(dialogAnswer); })) << platform::WideToUtf8(LastToast());
        EXPECT_EQ(dialogTitle, L"Undo the last write?");
        dialogAnswer(ui::DialogResult{0, false});
        ASSERT_TRUE(Pump([&] { return confirmations > before && Settled(); }));
        ASSERT_EQ(LastToast(), L"The last write was undone.");
    }

    test::gate::GateEnvironment env;
    std::string path;
    int confirmations = 0;
    std::string lastPurpose;
};

class RepairPageDamages : public RepairPageTest, public ::testing::WithParamInterface<Damage> {};

std::string DamageName(const ::testing::TestParamInfo<Damage>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

TEST_P(RepairPageDamages, OffersTheRepairWritesItAndUndoesIt) {
    const Damage& d = GetParam();
    if (!HaveTools()) VELMORA_SKIP_OR_FAIL("ntfsfix, fsck.fat, fsck.exfat, fls, icat (install-deps)");
    const auto original = test::repair::LoadVolume(d.volume);
    if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + d.volume + ".img (repair_volumes.sh)");
    Image damaged = *original;
    d.damage(damaged);
    auto device = Store(damaged);
    ASSERT_TRUE(device);
    const std::string damagedCopy = path + ".damaged";
    test::gate::WriteFileBytes(platform::Utf8ToWide(damagedCopy), damaged);

    MakePage();
    app::SourceHub::Get().SetSource(device);
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    ASSERT_TRUE(page->analysisShown);
    ASSERT_FALSE(page->analysis.actions.empty()) << page->analysis.advice;
    EXPECT_EQ(page->analysis.actions.front(), d.first) << test::repair::ActionNames(page->analysis);
    EXPECT_TRUE(page->summaryCard->visible);
    EXPECT_FALSE(page->actionButtons.empty());
    EXPECT_EQ(page->adviceBar->Kind(), ui::InfoKind::Warning);

    RepairWith(d.first);
    EXPECT_EQ(CheckerComplaint(d.kind, path), "");
    EXPECT_EQ(IcatFiles(path, 0, test::repair::ReadSideFile(d.volume, "files")), "");
    // The page shows the written volume, analysed afresh: nothing left to repair.
    EXPECT_NE(page->source, device);
    EXPECT_TRUE(std::find(page->analysis.actions.begin(), page->analysis.actions.end(), d.first) ==
                page->analysis.actions.end())
        << test::repair::ActionNames(page->analysis);

    UndoLast();
    EXPECT_TRUE(RunQuietly({"cmp", damagedCopy, path})) << "undo did not give the damaged copy back";
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairPageDamages, ::testing::ValuesIn(kDamages), DamageName);

// ext volumes are only advised on: the page shows the advice with the backup superblock and
// offers no write.
TEST_F(RepairPageTest, SourceButtonOpensThePickerWhoseChoiceBecomesTheSource) {
    const auto disk = test::BlankPickerDisk();
    RepairPageServices services;
    services.pickerDisks = test::OneDiskMachine(disk);
    MakePage(std::move(services));
    window.core.Layout();
    const ui::RectF at = page->sourceButton->bounds;
    window.Click({at.x + at.width / 2, at.y + at.height / 2});
    auto* picker = test::OpenSourcePicker(window.core);
    ASSERT_NE(picker, nullptr);
    test::ChooseFirstDisk(*picker, window.core, [](const std::function<bool()>& done) { return Pump(done); });
    EXPECT_EQ(app::SourceHub::Get().source, disk);
    EXPECT_TRUE(Pump([this, &disk] { return page->source == disk && page->op == RepairOp::Idle; }));
}

TEST_F(RepairPageTest, DamagedExtSuperblockIsAdvisedNeverWritten) {
    const auto original = test::repair::LoadVolume("ext2_1k");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/ext2_1k.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 1024, 1024);
    MakePage();
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    EXPECT_TRUE(page->analysis.actions.empty());
    EXPECT_EQ(page->analysis.advice, engine::repair::keys::kAdviceExtBackup);
    EXPECT_EQ(page->adviceBar->Kind(), ui::InfoKind::Error);
    EXPECT_FALSE(page->actionRow->visible);
}

// A GPT disk as the source: the page lists its partitions, picks the FAT one, repairs it and,
// after the disk was opened afresh, picks the same partition again by its start.
TEST_F(RepairPageTest, PartitionOfAGptDiskIsRepairedAndReselectedByItsStart) {
    if (!HaveTools()) VELMORA_SKIP_OR_FAIL("fsck.fat, fls, icat (install-deps)");
    const auto original = test::repair::LoadVolume("gpt_fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/gpt_fat32.img (repair_volumes.sh)");
    if (!test::HaveProgram("sgdisk")) VELMORA_SKIP_OR_FAIL("sgdisk (install-deps)");
    auto probe = Store(*original, L"probe.img");
    // The volume lies at sector 2048; a disk made without its table gets it here, from sgdisk.
    if (engine::part::ReadPartitionTable(*probe).entries.empty()) {
        probe.reset();
        ASSERT_TRUE(RunQuietly({"sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", path}));
        probe = test::gate::OpenImage(platform::Utf8ToWide(path));
    }
    const Image disk = test::gate::ReadFileBytes(platform::Utf8ToWide(path));
    const auto table = engine::part::ReadPartitionTable(*probe);
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    for (const auto& entry : table.entries) {
        if (entry.fsKind == 4) {
            start = entry.start;
            length = entry.length;
            break;
        }
    }
    ASSERT_NE(start, 0u);
    Image damaged = disk;
    test::repair::Zero(damaged, start, 3 * S);
    auto device = Store(damaged);
    const std::string damagedCopy = path + ".damaged";
    test::gate::WriteFileBytes(platform::Utf8ToWide(damagedCopy), damaged);

    MakePage();
    app::SourceHub::Get().SetSource(device);
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    ASSERT_GE(page->chosen, 0);
    EXPECT_EQ(page->chosenStart, start);
    EXPECT_TRUE(page->partitionRow->visible);
    ASSERT_FALSE(page->analysis.actions.empty()) << page->analysis.advice;
    EXPECT_EQ(page->analysis.actions.front(), RepairAction::restore_from_backup);
    // The partition starts past sector 0, but the backup that the restore writes already names
    // that start as its hidden sectors (mkfs.fat wrote it on the partition): the option would
    // change nothing and is not offered.
    const auto hidden = std::find_if(page->analysis.rows.begin(), page->analysis.rows.end(),
                                     [](const auto& row) { return row.key == "engine.repair.field.hidden_sectors"; });
    ASSERT_NE(hidden, page->analysis.rows.end());
    EXPECT_EQ(hidden->backupValue, start / S);
    EXPECT_FALSE(page->hiddenOption->visible);

    RepairWith(RepairAction::restore_from_backup);
    EXPECT_NE(page->disk, device);
    EXPECT_EQ(page->chosenStart, start);
    ASSERT_TRUE(page->volume);
    EXPECT_EQ(page->volume->Info().absoluteOffset, start);
    const std::string part = path + ".part";
    ASSERT_TRUE(RunQuietly({"dd", "status=none", "if=" + path, "of=" + part, "bs=512", "skip=" + std::to_string(start / S),
                            "count=" + std::to_string(length / S)}));
    EXPECT_EQ(CheckerComplaint(4, part), "");
    EXPECT_EQ(IcatFiles(path, start / S, test::repair::ReadSideFile("gpt_fat32", "files")), "");

    UndoLast();
    EXPECT_EQ(page->chosenStart, start);
    EXPECT_TRUE(RunQuietly({"cmp", damagedCopy, path}));
}

// The sectors of the last repair were put back by other means: the undo says the disk already
// holds them and asks for no write, so nothing is confirmed and no backup made.
TEST_F(RepairPageTest, UndoOfSectorsAlreadyBackAsksForNoWrite) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    MakePage();
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    ASSERT_FALSE(page->analysis.actions.empty());
    RepairWith(page->analysis.actions.front());
    const std::size_t backups = env.BackupFiles().size();
    test::gate::WriteFileBytes(platform::Utf8ToWide(path), damaged);

    dialogAnswer = nullptr;
    const int before = confirmations;
    page->StartUndo();
    ASSERT_TRUE(Pump([&] { return static_cast<bool>(dialogAnswer); })) << platform::WideToUtf8(LastToast());
    dialogAnswer(ui::DialogResult{0, false});
    ASSERT_TRUE(Pump([&] {
        return page->op == RepairOp::Idle && LastToast() != L"The repair was written and the partition analysed again.";
    }));
    EXPECT_EQ(LastToast(), L"The disk already holds the content saved in the backup.");
    EXPECT_EQ(confirmations, before);
    EXPECT_EQ(env.BackupFiles().size(), backups);
    EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(path)), damaged);
    EXPECT_FALSE(page->IsBusy());
}

// Opening the disk again fails after the gate has written the repair (it throws, or answers an
// error): one message says that the repair was written and that the disk could not be opened
// again, and the page keeps its source and what it showed, marked as from before the write, with
// nothing that would read or write the volume through the device it was written with. Choosing the
// source again analyses what the volume holds now.
TEST_F(RepairPageTest, AFailedReopenAfterTheWriteKeepsThePageAndSaysSoOnce) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    const struct {
        const char* what;
        std::function<engine::io::OpenResult()> reopen;
        std::wstring reason;
    } cases[] = {
        {"a throw", []() -> engine::io::OpenResult { throw std::runtime_error("reopen"); }, L"Internal error."},
        {"an error", [] { return engine::io::OpenResult{nullptr, {engine::ErrorCode::device_removed, 1167}}; },
         app::Tr(engine::ErrorKey(engine::ErrorCode::device_removed))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepairPageServices services;
        int reopens = 0;
        services.reopen = [&reopens, &c](const engine::io::SourceInfo&) {
            ++reopens;
            return c.reopen();
        };
        MakePage(std::move(services));
        const std::size_t toastsBefore = window.core.Toasts().size();
        const auto device = Store(damaged);
        app::SourceHub::Get().SetSource(device);
        ASSERT_TRUE(Pump([this] { return Settled(); }));
        ASSERT_FALSE(page->analysis.actions.empty());
        const std::vector<RepairAction> offered = page->analysis.actions;
        page->StartAction(offered.front());
        ASSERT_TRUE(Pump([this] { return confirmations > 0 && page->op == RepairOp::Idle; }));
        confirmations = 0;
        EXPECT_EQ(reopens, 1);
        EXPECT_FALSE(page->commitGuard->IsBusy());
        EXPECT_EQ(ToastsFrom(toastsBefore),
                  (std::vector<std::wstring>{
                      L"The repair was written. The disk could not be opened again to analyse the partition: " +
                      c.reason}));
        EXPECT_EQ(CheckerComplaint(4, path), "");
        // What the page knew stays, said to be from before the write.
        EXPECT_EQ(app::SourceHub::Get().source, device);
        EXPECT_EQ(page->source, device);
        EXPECT_TRUE(page->analysisShown);
        EXPECT_TRUE(page->summaryCard->visible);
        EXPECT_EQ(page->analysis.actions, offered);
        EXPECT_TRUE(page->staleBar->visible);
        window.core.Layout();
        for (ui::Button* button : page->actionButtons) EXPECT_FALSE(button->enabled);
        EXPECT_FALSE(page->undoButton->enabled);
        EXPECT_FALSE(page->analyseButton->enabled);
        EXPECT_TRUE(page->sourceButton->enabled);
        page->StartAction(offered.front());
        EXPECT_EQ(page->op, RepairOp::Idle) << "a write on an analysis from before the last one";

        // The source chosen again (opened afresh): the volume as it is now, nothing left to repair.
        app::SourceHub::Get().SetSource(test::gate::OpenImage(platform::Utf8ToWide(path)));
        ASSERT_TRUE(Pump([this] { return Settled(); }));
        EXPECT_FALSE(page->staleBar->visible);
        EXPECT_TRUE(std::find(page->analysis.actions.begin(), page->analysis.actions.end(), offered.front()) ==
                    page->analysis.actions.end());
        EXPECT_TRUE(page->analyseButton->enabled);
    }
}

// After the repair the image file is opened again at its path, where another file now lies: it is
// not analysed as the written volume. The one message says the volume could not be opened again
// because another file is at its path, and the page keeps what it showed, said to be from before
// the write, as for a disk that is gone. So it goes for another file of the written one's very size
// (here the damaged volume as it was before the repair), which the file's identity, its path and
// size, does not tell from the written one: its boot sector is not the one written.
TEST_F(RepairPageTest, AnotherFileAtTheWrittenVolumesPathIsNotShownAsTheWrittenVolume) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    Image larger = *original;
    larger.resize(larger.size() + (1u << 20));
    for (const bool sameSize : {false, true}) {
        SCOPED_TRACE(sameSize ? "a file of the same size" : "a larger file");
        const Image& other = sameSize ? damaged : larger;
        RepairPageServices services;
        int reopens = 0;
        services.reopen = [&](const engine::io::SourceInfo& info) {
            ++reopens;
            test::gate::WriteFileBytes(platform::Utf8ToWide(path), other);
            return ReopenParent(info);
        };
        confirmations = 0;
        MakePage(std::move(services));
        const auto device = Store(damaged);
        app::SourceHub::Get().SetSource(device);
        ASSERT_TRUE(Pump([this] { return Settled(); }));
        ASSERT_FALSE(page->analysis.actions.empty());
        const std::vector<RepairAction> offered = page->analysis.actions;
        const std::size_t toastsBefore = window.core.Toasts().size();
        page->StartAction(offered.front());
        ASSERT_TRUE(Pump([this] { return confirmations > 0 && Settled(); }));
        EXPECT_EQ(reopens, 1);
        EXPECT_EQ(ToastsFrom(toastsBefore), (std::vector<std::wstring>{L"The repair was written. The disk could not be "
                                                                       L"opened again to analyse the partition: Another "
                                                                       L"file is now at its path."}));
        EXPECT_EQ(page->source, device);
        EXPECT_EQ(app::SourceHub::Get().source, device);
        EXPECT_EQ(page->analysis.actions, offered);
        EXPECT_TRUE(page->staleBar->visible);
        app::SourceHub::Get().SetSource(nullptr);
    }
}

// Bytes put into a file where they lie, as another program (or a mount) writes a volume's sectors.
void PatchFile(const std::string& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
}

// The volume changes after the repair was prepared, while the confirmation is open (another
// program writes a sector the repair would write): the gate writes nothing. The one message says
// so, and the volume opened afresh is analysed again as it is now: it is not another disk, and the
// page asks for no new choice of the source.
TEST_F(RepairPageTest, ARepairRefusedForAVolumeChangedSincePreparingIsAnalysedAgain) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    RepairPageServices services;
    Image changed;
    services.confirmWrite = [&](ui::WidgetHost&, std::shared_ptr<const PreparedWrite> write,
                                std::function<void(std::optional<WriteConfirmation>)> done) {
        ++confirmations;
        const auto& item = write->items.front();
        const std::uint8_t other = test::gate::ByteNeitherHeldNorWritten(*write);
        PatchFile(path, item.offset, {other});
        changed = test::gate::ReadFileBytes(platform::Utf8ToWide(path));
        done(engine::safety::WriteGate::Confirm(write->planId));
    };
    MakePage(std::move(services));
    const auto device = Store(damaged);
    app::SourceHub::Get().SetSource(device);
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    ASSERT_FALSE(page->analysis.actions.empty());
    const std::size_t toastsBefore = window.core.Toasts().size();
    page->StartAction(page->analysis.actions.front());
    ASSERT_TRUE(Pump([this, &device] {
        return confirmations > 0 && page->op == RepairOp::Idle &&
               (page->staleBar->visible || (page->source != device && Settled()));
    })) << platform::WideToUtf8(LastToast());
    EXPECT_EQ(ToastsFrom(toastsBefore), (std::vector<std::wstring>{L"The repair was not written: The disk changed after "
                                                                   L"the write was prepared. Nothing was written."}));
    EXPECT_EQ(window.core.Toasts().back().kind, static_cast<std::uint8_t>(ui::ToastKind::Error));
    EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(path)), changed);
    EXPECT_TRUE(env.BackupFiles().empty());
    // The volume as it is now, opened afresh: still damaged, its repair offered again.
    ASSERT_TRUE(page->source);
    EXPECT_EQ(page->source->Info().path, device->Info().path);
    EXPECT_EQ(app::SourceHub::Get().source, page->source);
    EXPECT_FALSE(page->staleBar->visible);
    EXPECT_TRUE(page->analysisShown);
    EXPECT_EQ(page->analysis.actions.front(), RepairAction::restore_from_backup);
    window.core.Layout();
    EXPECT_TRUE(page->analyseButton->enabled);
    EXPECT_TRUE(page->undoButton->enabled);
}

// Between the gate letting the volume go and the page opening it afresh, the system mounts the
// repaired volume and updates what a file system keeps up to date on its own: an exFAT volume's
// flags and use in its boot sector, a FAT32 volume's free count and next-free hint in its FSInfo
// sector. The analysis does not count those fields as a difference; neither does the read-back of
// the repair: the volume is the written one, and it is analysed again with nothing left to repair.
TEST_F(RepairPageTest, FieldsAMountRewritesAfterTheRepairDoNotMakeItAnotherDisk) {
    const struct {
        const char* volume;
        std::function<void(Image&)> damage;
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> mount;  // what the mount writes, where
    } cases[] = {
        // VolumeFlags with VolumeDirty set, and PercentInUse.
        {"exfat", [](Image& i) { test::repair::Zero(i, 0, S); }, {{106, {0x02, 0x00}}, {112, {37}}}},
        // The free count and the next-free hint, unknown in the restored FSInfo sector, counted.
        {"fat32", [](Image& i) { test::repair::Zero(i, 0, 3 * S); }, {{S + 488, {0x10, 0x27, 0, 0, 0x21, 0, 0, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        const auto original = test::repair::LoadVolume(c.volume);
        if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + c.volume + ".img (repair_volumes.sh)");
        Image damaged = *original;
        c.damage(damaged);
        RepairPageServices services;
        Image mounted;
        services.reopen = [&](const engine::io::SourceInfo& info) {
            const Image written = test::gate::ReadFileBytes(platform::Utf8ToWide(path));
            mounted = written;
            for (const auto& [at, bytes] : c.mount) {
                EXPECT_FALSE(std::equal(bytes.begin(), bytes.end(), written.begin() + static_cast<std::ptrdiff_t>(at)))
                    << "the mount changes nothing at " << at;
                std::copy(bytes.begin(), bytes.end(), mounted.begin() + static_cast<std::ptrdiff_t>(at));
                PatchFile(path, at, bytes);
            }
            return ReopenParent(info);
        };
        confirmations = 0;
        MakePage(std::move(services));
        const auto device = Store(damaged);
        app::SourceHub::Get().SetSource(device);
        ASSERT_TRUE(Pump([this] { return Settled(); }));
        ASSERT_FALSE(page->analysis.actions.empty());
        EXPECT_EQ(page->analysis.actions.front(), RepairAction::restore_from_backup);
        const std::size_t toastsBefore = window.core.Toasts().size();
        page->StartAction(RepairAction::restore_from_backup);
        ASSERT_TRUE(Pump([this, &device] {
            return confirmations > 0 && page->op == RepairOp::Idle &&
                   (page->staleBar->visible || (page->source != device && Settled()));
        })) << platform::WideToUtf8(LastToast());
        EXPECT_EQ(ToastsFrom(toastsBefore),
                  (std::vector<std::wstring>{L"The repair was written and the partition analysed again."}));
        EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(path)), mounted);
        ASSERT_TRUE(page->source);
        EXPECT_EQ(page->source->Info().path, device->Info().path);
        EXPECT_FALSE(page->staleBar->visible);
        EXPECT_TRUE(page->analysisShown);
        EXPECT_EQ(page->analysis.primaryOk, 1);
        EXPECT_EQ(page->analysis.advice, engine::repair::keys::kAdviceOk) << test::repair::ActionNames(page->analysis);
        app::SourceHub::Get().SetSource(nullptr);
    }
}

// The byte offset of the $MFT record `number` of the NTFS volume in `image`, as its boot sector
// places it.
std::uint64_t MftRecordAt(const Image& image, std::uint64_t number) {
    const std::uint64_t cluster = (image[11] | (image[12] << 8)) * std::uint64_t{image[13]};
    const auto stated = static_cast<std::int8_t>(image[64]);
    const std::uint64_t record = stated < 0 ? 1ull << -stated : stated * cluster;
    return test::repair::GetU64(image, 48) * cluster + number * record;
}

// A mount by ntfs-3g of the image file at `image` in which a program sets the attributes of
// $Volume to what they are: ntfs-3g writes its record ($MFT record 3, and its copy in $MFTMirr)
// again, with nothing changed but the update sequence number and its copies at the end of each
// stride. Empty when that went through, else what failed.
std::string RewriteVolumeRecordThroughAMount(const std::string& image, const std::filesystem::path& point) {
    std::filesystem::create_directories(point);
    test::FuseToolMount mounted({"ntfs-3g", "-o", "no_detach,show_sys_files", image, point.string()}, point);
    if (!mounted.ok()) return "mounting with ntfs-3g needs root and FUSE: " + mounted.error();
    const std::string volume = (point / "$Volume").string();
    const char* const name = "system.ntfs_attrib_be";
    std::uint8_t attributes[4] = {};
    const bool set = ::getxattr(volume.c_str(), name, attributes, sizeof attributes) == sizeof attributes &&
                     ::setxattr(volume.c_str(), name, attributes, sizeof attributes, 0) == 0;
    const bool unmounted = mounted.Unmount();
    if (!set) return "ntfs-3g did not set the attributes of $Volume";
    return unmounted ? std::string() : "ntfs-3g did not end after its unmount";
}

// After the repair, and before the page opens the volume afresh, a mount writes what a mount
// writes on its own. The volume is the written one: the page shows it, analysed again with nothing
// left to repair. A byte that no mount writes, changed beside the mount's writes, still makes it
// another file.
class RepairPageMountTest : public RepairPageTest {
protected:
    struct MountCase {
        const char* volume;
        std::function<void(Image&)> damage;
        RepairAction action;
        // Writes into the written volume's file what a mount writes; "" when it went through.
        std::function<std::string(const std::string& file, const Image& written)> mount;
        std::uint64_t changed = 0;  // a byte of the written file changed beside the mount's; 0 for none
    };

    void RepairThenMount(const MountCase& c) {
        const auto original = test::repair::LoadVolume(c.volume);
        if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + c.volume + ".img (repair_volumes.sh)");
        Image damaged = *original;
        c.damage(damaged);
        RepairPageServices services;
        std::string mountFailure;
        Image mounted;
        services.reopen = [&](const engine::io::SourceInfo& info) {
            const Image written = test::gate::ReadFileBytes(platform::Utf8ToWide(path));
            mountFailure = c.mount(path, written);
            mounted = test::gate::ReadFileBytes(platform::Utf8ToWide(path));
            EXPECT_NE(mounted, written) << "the mount wrote nothing";
            if (c.changed != 0) {
                mounted[c.changed] ^= 0x10;
                PatchFile(path, c.changed, {mounted[c.changed]});
            }
            return ReopenParent(info);
        };
        confirmations = 0;
        MakePage(std::move(services));
        const auto device = Store(damaged);
        app::SourceHub::Get().SetSource(device);
        ASSERT_TRUE(Pump([this] { return Settled(); }));
        ASSERT_FALSE(page->analysis.actions.empty());
        EXPECT_EQ(page->analysis.actions.front(), c.action) << test::repair::ActionNames(page->analysis);
        const std::size_t toastsBefore = window.core.Toasts().size();
        page->StartAction(c.action);
        ASSERT_TRUE(Pump([this, &device] {
            return confirmations > 0 && page->op == RepairOp::Idle &&
                   (page->staleBar->visible || (page->source != device && Settled()));
        })) << platform::WideToUtf8(LastToast());
        if (!mountFailure.empty()) VELMORA_SKIP_OR_FAIL(mountFailure);
        EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(path)), mounted);
        ASSERT_TRUE(page->source);
        if (c.changed == 0) {
            EXPECT_EQ(ToastsFrom(toastsBefore),
                      (std::vector<std::wstring>{L"The repair was written and the partition analysed again."}));
            EXPECT_EQ(page->source->Info().path, device->Info().path);
            EXPECT_NE(page->source, device);
            EXPECT_FALSE(page->staleBar->visible);
            EXPECT_TRUE(page->analysisShown);
            EXPECT_EQ(page->analysis.primaryOk, 1);
            EXPECT_EQ(page->analysis.advice, engine::repair::keys::kAdviceOk)
                << test::repair::ActionNames(page->analysis);
        } else {
            EXPECT_EQ(ToastsFrom(toastsBefore),
                      (std::vector<std::wstring>{L"The repair was written. The disk could not be opened again to "
                                                 L"analyse the partition: Another file is now at its path."}));
            EXPECT_EQ(page->source, device);
            EXPECT_TRUE(page->staleBar->visible);
        }
        app::SourceHub::Get().SetSource(nullptr);
    }
};

// The kernel's FAT driver sets the dirty bit of the state byte as it mounts, in the FAT12/16 or the
// FAT32 parameter block as the volume has it, and only in the first boot sector.
TEST_F(RepairPageMountTest, AFatStateByteAMountSetIsNoSignOfAnotherDisk) {
    const auto dirty = [](std::uint64_t at) {
        return [at](const std::string& file, const Image& written) -> std::string {
            PatchFile(file, at, {static_cast<std::uint8_t>(written[at] | 0x01)});
            return {};
        };
    };
    const MountCase cases[] = {
        {"fat16_r224", [](Image& i) { test::repair::Zero(i, 0, S); }, RepairAction::rebuild, dirty(37)},
        {"fat32", [](Image& i) { test::repair::Zero(i, 0, 3 * S); }, RepairAction::restore_from_backup, dirty(65)},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.volume);
        RepairThenMount(c);
    }
}

// $MFT record 3 torn (a stride's end no longer its update sequence number) is written again from
// $MFTMirr; then ntfs-3g, asked to set the attributes of $Volume to what they are, writes that
// record again with its update sequence number moved, and nothing else.
TEST_F(RepairPageMountTest, AnNtfsRecordAMountWroteAgainIsNoSignOfAnotherDisk) {
    if (!test::HaveProgram("ntfs-3g")) VELMORA_SKIP_OR_FAIL("ntfs-3g (install-deps)");
    const auto original = test::repair::LoadVolume("ntfs_c512");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/ntfs_c512.img (repair_volumes.sh)");
    const std::uint64_t record = MftRecordAt(*original, 3);
    const std::filesystem::path point = env.Scratch().path() / "mounted";
    const auto throughNtfs3g = [&point](const std::string& file, const Image&) {
        return RewriteVolumeRecordThroughAMount(file, point);
    };
    const auto tear = [record](Image& i) { i[record + 510] ^= 1; };
    {
        SCOPED_TRACE("written again by ntfs-3g");
        RepairThenMount({"ntfs_c512", tear, RepairAction::repair_mft_from_mirror, throughNtfs3g});
    }
    {
        // A letter of the volume's name in that record, changed beside ntfs-3g's writes.
        SCOPED_TRACE("written again by ntfs-3g, and a letter of the volume's name changed");
        RepairThenMount({"ntfs_c512", tear, RepairAction::repair_mft_from_mirror, throughNtfs3g, record + 386});
    }
}

// A source chosen while the repair is written, and the written volume cannot be opened again: the
// one message says what was written and that the disk could not be opened again, and the page
// takes the source chosen meanwhile, the app's current source, instead of dropping it and going on
// showing the analysis from before the write.
TEST_F(RepairPageTest, ASourceChosenDuringAWriteWhoseVolumeIsNotOpenedAgainIsTaken) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    test::gate::HeldCommit held;
    RepairPageServices services;
    services.commit = held.Service();
    services.reopen = [](const engine::io::SourceInfo&) {
        return engine::io::OpenResult{nullptr, {engine::ErrorCode::device_removed, 1167}};
    };
    MakePage(std::move(services));
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    ASSERT_FALSE(page->analysis.actions.empty());
    const std::size_t toastsBefore = window.core.Toasts().size();
    page->StartAction(page->analysis.actions.front());
    ASSERT_TRUE(Pump([this] { return page->op == RepairOp::Committing; }));
    held.WaitUntilEntered();
    page->OnHide();
    const auto chosen = Store(*original, L"other.img");
    app::SourceHub::Get().SetSource(chosen);
    EXPECT_TRUE(page->sourcePending);
    page->OnShow();
    EXPECT_EQ(page->op, RepairOp::Committing);
    held.Release();
    ASSERT_TRUE(Pump([this, &chosen] {
        return page->op == RepairOp::Idle && (page->staleBar->visible || (page->source == chosen && Settled()));
    }));
    EXPECT_EQ(page->source, chosen);
    EXPECT_FALSE(page->sourcePending);
    EXPECT_FALSE(page->staleBar->visible);
    EXPECT_EQ(app::SourceHub::Get().source, chosen);
    EXPECT_EQ(ToastsFrom(toastsBefore), (std::vector<std::wstring>{L"The repair was written. The disk could not be "
                                                                   L"opened again to analyse the partition: The disk "
                                                                   L"was disconnected."}));
}

// A commit held in the gate: a new source while it runs (page hidden, then shown) only waits; the
// page stays committing and busy, and shut-down returns only once the write is released.
TEST_F(RepairPageTest, HeldCommitKeepsThePageBusyAcrossSourceChangeAndShutdownWaits) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    test::gate::HeldCommit held;
    RepairPageServices services;
    services.commit = held.Service();
    MakePage(std::move(services));
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    ASSERT_FALSE(page->analysis.actions.empty());
    page->StartAction(page->analysis.actions.front());
    ASSERT_TRUE(Pump([this] { return page->op == RepairOp::Committing; }));
    held.WaitUntilEntered();

    page->OnHide();
    const std::string written = path;
    app::SourceHub::Get().SetSource(Store(*original, L"other.img"));
    EXPECT_TRUE(page->sourcePending);
    page->OnShow();  // the waiting source must not be applied under the running commit
    EXPECT_EQ(page->op, RepairOp::Committing);
    EXPECT_TRUE(page->IsBusy());
    for (ui::Button* button : page->actionButtons) EXPECT_FALSE(button->enabled);
    EXPECT_FALSE(page->undoButton->enabled);

    auto shutdown = std::async(std::launch::async, [this] { page->Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.Release();
    shutdown.get();
    ASSERT_TRUE(Pump([this] { return page->op == RepairOp::Idle; }));
    // The commit's end takes the written volume as the source, not the one chosen meanwhile.
    EXPECT_FALSE(page->sourcePending);
    ASSERT_TRUE(page->source);
    EXPECT_EQ(page->source->Info().path, platform::Utf8ToWide(written));
}

// The commit task dropped unrun by a stopped pool still clears the guard and reports a failure,
// so the page leaves Committing and shut-down does not hang.
TEST_F(RepairPageTest, CommitDroppedByAStoppedPoolLeavesCommittingAndFreesShutdown) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    RepairPageServices services;
    std::function<void(std::optional<WriteConfirmation>)> held;
    services.confirmWrite = [&held](ui::WidgetHost&, std::shared_ptr<const PreparedWrite> write,
                                    std::function<void(std::optional<WriteConfirmation>)> done) {
        held = [write, done](std::optional<WriteConfirmation>) { done(engine::safety::WriteGate::Confirm(write->planId)); };
    };
    MakePage(std::move(services));
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    page->StartAction(page->analysis.actions.front());
    ASSERT_TRUE(Pump([&] { return static_cast<bool>(held); }));
    EXPECT_EQ(page->op, RepairOp::Confirming);
    pool.Shutdown();
    held(std::nullopt);
    ASSERT_TRUE(Pump([this] { return page->op == RepairOp::Idle; }));
    EXPECT_FALSE(page->commitGuard->IsBusy());
    page->Shutdown();
    EXPECT_EQ(LastToast(), L"The repair was not written: Internal error.");
    EXPECT_TRUE(page->analysisShown);
}

TEST_F(RepairPageTest, CancelledConfirmationWritesNothingAndKeepsTheAnalysis) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    RepairPageServices services;
    services.confirmWrite = [](ui::WidgetHost&, std::shared_ptr<const PreparedWrite>,
                               std::function<void(std::optional<WriteConfirmation>)> done) { done(std::nullopt); };
    MakePage(std::move(services));
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    const auto actions = page->analysis.actions;
    page->StartAction(actions.front());
    ASSERT_TRUE(Pump([this] { return page->op == RepairOp::Idle; }));
    EXPECT_EQ(LastToast(), L"Nothing was written.");
    EXPECT_EQ(page->analysis.actions, actions);
    EXPECT_TRUE(env.BackupFiles().empty());
    EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(path)), damaged);
}

// Sectors changed between analysis and press: the engine refuses, the page says so and analyses
// again, so the user sees the volume as it is now.
TEST_F(RepairPageTest, ChangedSectorsAreReanalysed) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * S);
    MakePage();
    app::SourceHub::Get().SetSource(Store(damaged));
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    // Someone else restores the boot sector meanwhile.
    test::gate::WriteFileBytes(platform::Utf8ToWide(path), *original);
    page->StartAction(page->analysis.actions.front());
    ASSERT_TRUE(Pump([this] { return Settled(); }));
    EXPECT_EQ(confirmations, 0);
    EXPECT_EQ(LastToast(), L"The repair could not be prepared: The sectors changed since the analysis. Analyse again.");
    EXPECT_TRUE(page->analysis.actions.empty()) << test::repair::ActionNames(page->analysis);
    EXPECT_EQ(page->analysis.primaryOk, 1);
}

// A volume opened through its volume path is never analysed; the page offers its partition on
// the disk instead, and says why when that cannot be found (no drive letter here).
TEST_F(RepairPageTest, MountedVolumeIsNotAnalysedAndItsDiskRoadReportsFailure) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::Volume;
    info.path = L"\\\\?\\Volume{5b1c}\\";
    info.displayName = L"Volume 5b1c";
    info.diskNumber = 0;
    test::FaultDeviceGeometry geometry;
    geometry.size = 4u << 20;
    MakePage();
    app::SourceHub::Get().SetSource(std::make_shared<test::FaultDevice>(geometry, info));
    EXPECT_EQ(page->sourceClass, SourceClass::MountedVolume);
    EXPECT_EQ(page->op, RepairOp::Idle);
    EXPECT_FALSE(page->volume);
    EXPECT_TRUE(page->sourceBar->visible);
    EXPECT_EQ(page->sourceBar->Kind(), ui::InfoKind::Warning);
    page->UseDiskSlice();
    ASSERT_TRUE(Pump([this] { return !LastToast().empty(); }));
    EXPECT_EQ(LastToast().rfind(L"The disk could not be opened: ", 0), 0u) << platform::WideToUtf8(LastToast());
    EXPECT_EQ(page->sourceClass, SourceClass::MountedVolume);  // the page keeps its source
}

// Stop during a slow analysis: the result is kept but not shown, the status says it was stopped,
// and "Analyse again" starts a fresh one.
TEST_F(RepairPageTest, StoppedAnalysisIsNotShownAndAnalysingAgainShowsIt) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::Slice;
    info.id = "memory:slow@0+1";
    auto device = std::make_shared<test::FaultDevice>(original, 512, info);
    device->SetDelay(std::chrono::milliseconds(50));
    MakePage();
    app::SourceHub::Get().SetSource(device);
    ASSERT_EQ(page->op, RepairOp::Analysing);
    EXPECT_TRUE(page->stopButton->visible);
    page->StopAnalysis();
    EXPECT_EQ(page->statusLabel->Text().key, "common.cancelling");
    EXPECT_FALSE(page->stopButton->enabled);
    ASSERT_TRUE(Pump([this] { return page->op == RepairOp::Idle; }));
    EXPECT_TRUE(page->analysisStopped);
    EXPECT_FALSE(page->analysisShown);
    EXPECT_FALSE(page->summaryCard->visible);
    EXPECT_EQ(page->statusLabel->Text().key, "repair.status.stopped");
    device->SetDelay(std::chrono::milliseconds(0));
    page->analyseButton->onClick();
    ASSERT_TRUE(Pump([this] { return Settled() && page->analysisShown; }));
    EXPECT_FALSE(page->analysisStopped);
    EXPECT_TRUE(page->summaryCard->visible);
    EXPECT_EQ(page->analysis.kind, 4);
}

}  // namespace repair_page_test
}  // namespace velmora::pages::repair
