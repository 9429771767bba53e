// The write confirmation over writes the real gate prepared on an image file: what it shows,
// that only the acknowledged Write yields the gate's confirmation (and the commit then goes
// through), and the undo warnings, where an area the gate cannot vouch for counts as changed.
#include "pages/write_confirm_dialog.h"

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "engine/safety/write_gate.h"
#include "support/gate_support.h"
#include "support/pages/dialog_host.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"

namespace velmora::pages {
namespace {

using engine::safety::PreparedWrite;
using engine::safety::WriteConfirmation;
using engine::safety::WriteGate;
using engine::safety::WriteItem;
using engine::safety::WritePlan;

// Offsets and lengths below are multiples of this, so a row's sector number is the byte offset
// divided by 512: an item at 2 * kSector is shown as sector 2.
constexpr std::uint32_t kSector = 512;

// Byte i is seed + 7 * i, cut to 8 bits. 512 * 7 is a multiple of 256, so the pattern starts over
// at the seed in each sector. Two patterns with different seeds, both starting on a sector
// boundary, therefore differ at every byte, which makes the expected change counts easy to work
// out.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// at() throws when the row has fewer lines than asked for, so a missing line fails the test
// instead of reading out of bounds. The text is resolved, so the expected string has to be built
// in the same language.
std::wstring InfoText(const WriteRow* row, std::size_t line) { return row->InfoLines().at(line)->Text().Resolve(); }

// An image of 64 patterned sectors with an open device on it. The member order matters: path needs
// env, and device, declared last, is released before env goes away. before keeps the original
// bytes, so a test can tell whether an undo brought them back.
struct GateImage {
    test::gate::GateEnvironment env;
    std::wstring path = env.Scratch().Wide(L"disk.img");
    std::vector<std::uint8_t> before = Pattern(64 * kSector, 1);
    std::shared_ptr<engine::io::BlockDevice> device;

    // The file has to exist before it can be opened as a device. path and before are already set
    // here, because member initialisers run ahead of the body.
    GateImage() {
        test::gate::WriteFileBytes(path, before);
        device = test::gate::OpenImage(path);
    }
    // EXPECT notes a failure but does not stop the test, so callers still have to check the
    // optional before they use it.
    std::optional<PreparedWrite> Prepare(const WritePlan& plan) {
        engine::Result result;
        auto write = WriteGate::Prepare(*device, plan, result);
        EXPECT_TRUE(result.ok());
        return write;
    }
};

// Both rounds run on one image, the cancelled one first. It writes nothing, so the accepted round
// starts from the same old bytes.
TEST(WriteConfirmDialogTest, OnlyAnAcknowledgedWriteGetsTheGatesConfirmation) {
    GateImage image;
    // One item of a single sector and one of three, to reach both wordings of the position line.
    // The second starts at sector 10 and ends at 10 + 3 - 1 = 12.
    WritePlan plan{"", {WriteItem{2 * kSector, Pattern(kSector, 50)}, WriteItem{10 * kSector, Pattern(3 * kSector, 90)}}};
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        // Prepared anew in each round from the same plan, since a confirmation belongs to one
        // prepared write.
        std::optional<PreparedWrite> write = image.Prepare(plan);
        ASSERT_TRUE(write.has_value());
        test::DialogHost host({900, 1400});  // the whole body in view, the box and button clickable
        int calls = 0;
        std::optional<WriteConfirmation> answer;
        ShowWriteConfirmation(host.window.core, *write, *image.device, [&](std::optional<WriteConfirmation> c) {
            ++calls;
            answer = c;
        });
        // The dialog is found as the last child of the root, where the modal was just added. The
        // tree owns it, so this pointer is used only up to the click or key that answers the
        // dialog.
        auto* dialog = dynamic_cast<WriteConfirmDialog*>(host.Root()->children.back().get());
        ASSERT_NE(dialog, nullptr);
        // Focus starts on Cancel, so a key pressed by habit does not land on the button that
        // writes.
        EXPECT_EQ(host.window.core.FocusedWidget(), dialog->CancelButton());
        ASSERT_EQ(dialog->Rows().size(), 2u);
        // Rows stand in the order of the plan's items, so index 0 is sector 2 and index 1 is
        // sectors 10 to 12.
        EXPECT_EQ(InfoText(dialog->Rows()[0], 0), app::TrFormat("shell.write.sector_one", {L"2"}));
        EXPECT_EQ(InfoText(dialog->Rows()[1], 0), app::TrFormat("shell.write.sector_range", {L"10", L"12"}));
        // The old bytes start at value 1 in sector 10 and the new ones at 90, both rising by 7, so
        // all 3 * 512 = 1536 bytes differ. The count is looked for as a part of the line, which
        // may hold more text.
        EXPECT_NE(InfoText(dialog->Rows()[1], 1).find(app::TrFormat("shell.write.changed_bytes",
                                                                    {app::FormatCount(ChangedByteCount(
                                                                        write->oldContents[1], write->items[1].bytes))})),
                  std::wstring::npos);

        host.ClickOn(dialog->ConfirmButton());  // not acknowledged: nothing
        EXPECT_EQ(calls, 0);
        host.ClickOn(dialog->AcknowledgeBox());
        host.ClickOn(dialog->AcknowledgeBox());
        EXPECT_FALSE(dialog->ConfirmButton()->enabled);  // ticked and unticked again
        if (accept) {
            // The third click on the box: after two it is clear again, so this one leaves it
            // ticked.
            host.ClickOn(dialog->AcknowledgeBox());
            EXPECT_TRUE(dialog->ConfirmButton()->enabled);
            host.ClickOn(dialog->ConfirmButton());
        } else {
            host.window.Key(ui::keys::Escape);
        }
        // Cancelling calls back too, once and with an empty optional, so a caller can wait for one
        // answer in both cases.
        ASSERT_EQ(calls, 1);
        ASSERT_EQ(answer.has_value(), accept);
        if (!accept) {
            // The prepared write itself is valid here; a default-made confirmation is what the
            // gate turns down.
            EXPECT_FALSE(WriteGate::Commit(*image.device, *write, WriteConfirmation{}).ok());
            continue;
        }
        // The confirmation names the plan it was given for, which ties it to this prepared write.
        EXPECT_EQ(answer->planId, write->planId);
        ASSERT_TRUE(WriteGate::Commit(*image.device, *write, *answer).ok());
        // Read back by path and not through the device, so the check sees what reached the file.
        const std::vector<std::uint8_t> now = test::gate::ReadFileBytes(image.path);
        EXPECT_TRUE(std::equal(plan.items[1].bytes.begin(), plan.items[1].bytes.end(), now.begin() + 10 * kSector));
        EXPECT_FALSE(WriteGate::Commit(*image.device, *write, *answer).ok());  // the token is spent
    }
}

// An undo the gate prepared from the backup of a real write, after one of the two areas was
// changed by hand: one warning, the changed area marked; confirming it restores the old bytes.
TEST(WriteConfirmDialogTest, AnUndoOfARealWriteMarksTheAreaChangedSince) {
    // Order of events: commit, change one area behind the gate's back, reopen, prepare the undo,
    // then confirm and commit it.
    GateImage image;
    const WritePlan plan{"engine.repair.purpose.fat_rebuild", {WriteItem{4 * kSector, Pattern(kSector, 70)}, WriteItem{20 * kSector, Pattern(kSector, 80)}}};
    // Runs the whole forward path without the dialog. The result keeps the prepared write, whose
    // backupPath is what the undo is built from.
    const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*image.device, plan);
    ASSERT_TRUE(forward.commit.ok());
    std::vector<std::uint8_t> now = test::gate::ReadFileBytes(image.path);
    // XOR with a nonzero value is sure to change the byte, whatever was written there. Offset 3 in
    // sector 20 lies in the second area, so the first still holds what the write left.
    now[20 * kSector + 3] ^= 0x5A;  // written over after the write
    test::gate::WriteFileBytes(image.path, now);
    // Opened again after the file was rewritten by path, so the undo works on a device opened
    // after the change.
    image.device = test::gate::OpenImage(image.path);
    engine::Result prepared;
    std::optional<PreparedWrite> undo = WriteGate::PrepareUndo(*image.device, forward.write->backupPath, prepared);
    ASSERT_TRUE(undo.has_value()) << static_cast<int>(prepared.code) << " " << prepared.detail;
    // The states run parallel to the items: sector 4 is as the write left it, sector 20 is not.
    EXPECT_EQ(undo->undoStates, (std::vector<std::uint8_t>{engine::safety::kUndoUnchangedSinceWrite,
                                                           engine::safety::kUndoChangedSinceWrite}));

    test::DialogHost host({900, 1400});
    std::optional<WriteConfirmation> answer;
    ShowWriteConfirmation(host.window.core, *undo, *image.device, [&](std::optional<WriteConfirmation> c) { answer = c; });
    auto* dialog = dynamic_cast<WriteConfirmDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->Warnings().size(), 2u);  // the undo, and one area changed since
    // A row has two info lines by default; a third is added when there is a note about the area's
    // state.
    EXPECT_EQ(dialog->Rows()[0]->InfoLines().size(), 2u);
    ASSERT_EQ(dialog->Rows()[1]->InfoLines().size(), 3u);
    // Compares the text key and not the resolved words, so the check does not depend on the
    // language.
    EXPECT_EQ(dialog->Rows()[1]->InfoLines()[2]->Text().key, "shell.write.undo.row_changed");
    host.ClickOn(dialog->AcknowledgeBox());
    host.ClickOn(dialog->ConfirmButton());
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(WriteGate::Commit(*image.device, *undo, *answer).ok());
    // The hand-changed byte is gone as well: the undo puts back whole areas, not just the bytes
    // that still match the write.
    EXPECT_EQ(test::gate::ReadFileBytes(image.path), image.before);
}

// A plan the gate no longer knows: the user accepts, the caller still gets nothing.
TEST(WriteConfirmDialogTest, AnAcceptedWriteTheGateRefusesYieldsNothing) {
    test::DialogHost host;
    PreparedWrite write;
    write.planId = 0x1234;
    write.items = {WriteItem{0, Pattern(kSector, 3)}};
    // Optional, so that "not called" can be told from "called with false".
    std::optional<bool> answered;
    auto dialog = std::make_unique<WriteConfirmDialog>(write, engine::io::SourceInfo{}, WriteTargetGeometry{0, kSector},
                                                       [&](bool yes) { answered = yes; });
    int calls = 0;
    // Adds 1 for an empty answer and 10 for a confirmation, so the final value of 1 proves one
    // call, and an empty one. Two empty calls would give 2, a confirmation at least 10.
    dialog->onConfirmed = [&](std::optional<WriteConfirmation> c) { calls += c.has_value() ? 10 : 1; };
    // Taken before the move below, since the dialog is needed for the clicks after ownership has
    // passed to the modal host.
    WriteConfirmDialog* raw = dialog.get();
    ASSERT_TRUE(ShowModal(host.window.core, std::move(dialog)));
    host.ClickOn(raw->AcknowledgeBox());
    host.ClickOn(raw->ConfirmButton());
    // The user's yes does arrive; it is the step from that yes to a confirmation that fails.
    EXPECT_EQ(answered, std::optional<bool>(true));
    EXPECT_EQ(calls, 1);
}

TEST(WriteConfirmDialogTest, UndoWarningsCountAreasThatMayHaveChanged) {
    struct Case {
        std::vector<std::uint8_t> states;
        std::uint64_t warned;  // 0: no warning bar
        // One entry per item; null means the row has no third line.
        std::vector<const char*> rowNotes;
    };
    // By the notes they lead to, state 0 is unchanged, 1 changed and 2 unknown. Unknown counts
    // like changed, so {2, 0, 1} warns of 2 areas. In the last case the second and third items
    // have no state: they get no note and are not counted, which leaves 1.
    const Case cases[] = {
        {{0, 0, 0}, 0, {nullptr, nullptr, nullptr}},
        {{0, 1, 0}, 1, {nullptr, "shell.write.undo.row_changed", nullptr}},
        {{2, 0, 1}, 2, {"shell.write.undo.row_unknown", nullptr, "shell.write.undo.row_changed"}},
        {{2}, 1, {"shell.write.undo.row_unknown", nullptr, nullptr}},  // states shorter than the items
    };
    for (const Case& c : cases) {
        test::DialogHost host;
        PreparedWrite write;
        write.planId = 7;
        write.basePurpose = "shell.write.title";
        write.baseCreated = 0;
        for (std::uint64_t i = 0; i < 3; ++i) write.items.push_back(WriteItem{i * 4 * kSector, Pattern(kSector, 9)});
        write.undoStates = c.states;
        // No callback is needed, as nothing is clicked; the dialog is read straight after
        // construction.
        WriteConfirmDialog dialog(write, engine::io::SourceInfo{}, WriteTargetGeometry{0, kSector}, nullptr);
        // The undo notice is present in each case and comes first. The warning bar follows it only
        // if at least one area is counted.
        ASSERT_EQ(dialog.Warnings().size(), c.warned > 0 ? 2u : 1u);
        auto* undo = static_cast<ui::InfoBar*>(dialog.Warnings()[0]);
        EXPECT_EQ(undo->Kind(), ui::InfoKind::Info);
        if (c.warned > 0) {
            auto* changed = static_cast<ui::InfoBar*>(dialog.Warnings()[1]);
            EXPECT_EQ(changed->Kind(), ui::InfoKind::Warning);
        }
        std::uint64_t counted = 0;
        // The helper has to agree with the bars and the row notes, also for an index past the end
        // of the states.
        for (std::size_t i = 0; i < 3; ++i) counted += MayHaveChangedSinceWrite(write, i) ? 1 : 0;
        EXPECT_EQ(counted, c.warned);
        for (std::size_t i = 0; i < 3; ++i) {
            const WriteRow* row = dialog.Rows()[i];
            if (c.rowNotes[i] == nullptr) {
                EXPECT_EQ(row->InfoLines().size(), 2u);
            } else {
                ASSERT_EQ(row->InfoLines().size(), 3u);
                EXPECT_EQ(row->InfoLines()[2]->Text().key, c.rowNotes[i]);
            }
        }
    }
}

TEST(WriteConfirmDialogTest, RowsTargetAndMoreLine) {
    test::DialogHost host;
    PreparedWrite write;
    write.planId = 9;
    write.systemDisk = true;
    // 65 items, while the number of rows built is held to kMaxWriteRowsShown.
    for (std::uint64_t i = 0; i < 65; ++i) write.items.push_back(WriteItem{i * kSector, Pattern(kSector, 1)});
    write.volumes = {L"\\\\?\\Volume{a}\\", L"\\\\?\\Volume{b}\\"};
    engine::io::SourceInfo target;
    // For a slice, the location row is made from the parent's path and the offset in it, so both
    // are set. The serial is left unset on purpose for the dash below.
    target.kind = engine::io::SourceKind::Slice;
    target.displayName = L"Disk 1";
    target.model = L"Disk 1";
    target.parentPath = L"\\\\.\\PhysicalDrive1";
    target.absoluteOffset = 1048576;
    WriteConfirmDialog dialog(write, target, WriteTargetGeometry{kSector * 4096ull, kSector}, nullptr);
    EXPECT_EQ(dialog.Rows().size(), kMaxWriteRowsShown);
    EXPECT_EQ(dialog.Warnings().size(), 1u);  // the system disk
    std::vector<std::string> keys;
    for (const auto& [key, label] : dialog.TargetRows()) keys.push_back(key);
    // The model equals the name: no model row.
    EXPECT_EQ(keys, (std::vector<std::string>{"shell.write.target.name", "shell.write.target.serial",
                                              "shell.write.target.size", "shell.write.target.location",
                                              "shell.write.target.volumes"}));
    // A missing serial keeps its row and shows a dash, whereas a model that repeats the name drops
    // its row.
    EXPECT_EQ(dialog.TargetRows()[1].second->Text().Resolve(), L"\u2014");
    // The offset is expected with commas, so the number format in force has to group that way.
    EXPECT_EQ(dialog.TargetRows()[3].second->Text().Resolve(),
              app::TrFormat("shell.write.target.slice", {L"\\\\.\\PhysicalDrive1", L"1,048,576"}));
    // The comparison opens and switches sides.
    WriteRow* row = dialog.Rows()[0];
    // The byte comparison starts closed; opening it also turns the button's label into the one
    // that hides it.
    EXPECT_FALSE(row->HexArea()->visible);
    row->SetExpanded(true);
    EXPECT_TRUE(row->HexArea()->visible);
    EXPECT_EQ(row->ToggleButton()->Label().key, "shell.write.hide_bytes");
}

TEST(WriteConfirmDialogTest, ChangedBytesAndCompareHeight) {
    struct Bytes {
        std::vector<std::uint8_t> before, after;
        std::uint64_t changed;
    };
    std::vector<std::uint8_t> ten(10, 0xAA);
    std::vector<std::uint8_t> twelve(12, 0xAA);
    // One byte differs within the shared length of 10, and 2 more exist on one side only: 1 + 2 =
    // 3. With one side empty, the other side's full length counts as changed.
    twelve[4] = 0;
    const Bytes bytes[] = {
        {ten, ten, 0},
        {ten, twelve, 3},
        {{}, ten, 10},
        {twelve, {}, 12},
    };
    for (const Bytes& b : bytes) EXPECT_EQ(ChangedByteCount(b.before, b.after), b.changed);
    // 16 bytes give 48 and 17 give 68, so a line holds 16 bytes and adds 20 to a base of 28. 512
    // bytes would need 28 + 32 * 20 = 668 but stop at the cap of 236, as do 64 MiB.
    EXPECT_EQ(ByteCompareHeight(512), 236);
    EXPECT_EQ(ByteCompareHeight(16), 48);
    EXPECT_EQ(ByteCompareHeight(17), 68);
    EXPECT_EQ(ByteCompareHeight(64ull << 20), 236);

    test::FixedTextEngine text;
    // The widths below are measured on translated text, so the language has to be fixed first.
    ASSERT_TRUE(app::SetLanguage(L"en"));
    // The second and third arguments are the bounds. The short label needs less than 140 and gets
    // the lower one.
    EXPECT_EQ(KeyColumnWidth({"shell.write.target.name"}, 140, 300), 140);  // "Disk"
    // With the lower bound out of the way at 10, the widest label decides, rounded up to a whole
    // number.
    const float volumes = KeyColumnWidth({"shell.write.target.name", "shell.write.target.volumes"}, 10, 300);
    EXPECT_GT(volumes, KeyColumnWidth({"shell.write.target.name"}, 10, 300));
    EXPECT_EQ(volumes, std::ceil(volumes));
    EXPECT_EQ(KeyColumnWidth({"shell.write.target.volumes"}, 10, 50), 50);
}

}  // namespace
}  // namespace velmora::pages
