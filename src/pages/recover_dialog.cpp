/*
 * Builds a modal form around one chosen folder and turns the checks of that folder into a verdict
 * line, a space line and an enabled or disabled start button. A folder change goes through
 * SetTarget, which clears the old findings, takes a new sequence number and sends the checks off;
 * StoreCheck accepts an answer only under the current number and then redraws. Level and
 * RoomForSelection derive what is shown and allowed from those stored findings. Start and Cancel
 * only fill in the result and close, and OnClosed hands it to the caller.
 */
#include "pages/recover_dialog.h"

#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/task_runner.h"
#include "core/text.h"
#include "core/ui_dispatcher.h"
#include "shell/folder_picker.h"
#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"

namespace velmora::pages {
namespace {

using engine::recover::SpacePlan;
using engine::safety::TargetCheckResult;
namespace TargetCode = engine::safety::TargetCode;

constexpr float kRecoverPanelWidth = 580;
constexpr float kFooterButtonMinWidth = 96;

struct StatusLook {
    ui::IconId icon;
    ui::ColorId color;
};

// The index is the kind passed to StatusLine::Set, so the order of the rows is the meaning of
// kinds 0 to 4; moving a row changes every line that uses its number.
constexpr StatusLook kStatusLooks[] = {
    {ui::IconId::InfoCircle, ui::ColorId::TextSecondary},
    {ui::IconId::Clock, ui::ColorId::TextSecondary},
    {ui::IconId::CheckCircle, ui::ColorId::Success},
    {ui::IconId::ErrorCircle, ui::ColorId::Danger},
    {ui::IconId::WarningTriangle, ui::ColorId::Warning},
};

std::wstring Format1(const char* key, const std::wstring& a) { return core::FormatText(app::Tr(key), {a}); }
std::wstring Format2(const char* key, const std::wstring& a, const std::wstring& b) {
    return core::FormatText(app::Tr(key), {a, b});
}

// What the checks of one folder found.
struct CheckOutcome {
    // Starts out as a refusal, so an outcome that no target check filled in can never enable
    // Start.
    TargetCheckResult target{TargetCode::kUnresolvable, 0};
    bool spaceKnown = false;
    std::uint64_t freeBytes = 0;
    // Stays empty when the space suffices or is unknown, when the target was refused, or when no
    // PlanSpace was given.
    std::optional<SpacePlan> plan;
};

// Runs the free-space query and, where the space is short of what the selection needs, the plan
// of what a run would write there. A folder the target check refused needs no plan.
void CheckSpace(const RecoverCheckFns& checks, const std::wstring& folder, std::uint64_t needed,
                const core::CancelToken* cancel, CheckOutcome& outcome) {
    outcome.spaceKnown = checks.FreeSpace ? checks.FreeSpace(folder, outcome.freeBytes) : false;
    // Drops whatever a failed query may have left in the out parameter.
    if (!outcome.spaceKnown) outcome.freeBytes = 0;
    // Strictly less, to match the >= in RoomForSelection: with 100 bytes needed and 100 free no
    // plan is made and the room is All.
    if (outcome.spaceKnown && outcome.freeBytes < needed && outcome.target.code == TargetCode::kOk &&
        checks.PlanSpace) {
        outcome.plan = checks.PlanSpace(outcome.freeBytes, cancel);
    }
}

}  // namespace

// PlanSpace is left empty here, so with these checks alone any free space below the selection's
// size ends as Room::Short. A caller that wants files left out instead has to set it.
RecoverCheckFns DefaultRecoverChecks() {
    RecoverCheckFns fns;
    fns.CheckTarget = [](const engine::io::SourceInfo& source, const std::wstring& folder) {
        return engine::safety::CheckTarget(source, folder);
    };
    fns.FreeSpace = [](const std::wstring& folder, std::uint64_t& bytes) {
        return engine::safety::QueryFreeSpace(folder, bytes);
    };
    fns.synchronous = false;
    return fns;
}

StatusLine::StatusLine() {
    SetSpacing(8);
    crossAlign = ui::CrossAlign::Start;
    icon_ = ui::Add<DialogIcon>(this, kStatusLooks[0].icon, 16.0f, kStatusLooks[0].color);
    text_ = ui::Add<ui::Label>(this, std::wstring(), ui::TextStyle::Body, ui::ColorId::TextPrimary,
                               ui::ChildLayout::Flex(1));
    text_->SetWrap();
}

void StatusLine::Set(std::uint8_t kind, std::wstring text) {
    // Keeps the table read in range; from kind 5 on only the text changes.
    if (kind < std::size(kStatusLooks)) {
        kind_ = kind;
        icon_->Set(kStatusLooks[kind].icon, kStatusLooks[kind].color);
    }
    text_->SetText(ui::UiText(std::move(text)));
    RequestLayout();
}

RecoverDialog::RecoverDialog(const engine::io::SourceInfo& source, std::uint64_t bytesNeeded, RecoverCheckFns checks,
                             std::wstring initialFolder, DoneFn onDone)
    : source_(source),
      checks_(std::move(checks)),
      bytesNeeded_(bytesNeeded),
      onDone_(std::move(onDone)),
      dialogAlive_(std::make_shared<bool>(true)) {
    maxPanelWidth = kRecoverPanelWidth;
    // Has to come before SetTarget and Refresh, which write to the widgets created here. SetTarget
    // refreshes by itself, so only a start without a folder needs the direct call. With
    // synchronous checks the whole check runs inside this constructor.
    Build();
    if (!initialFolder.empty()) {
        SetTarget(std::move(initialFolder));
    } else {
        Refresh();
    }
}

RecoverDialog::~RecoverDialog() {
    *dialogAlive_ = false;
    // From here on lock() fails in callbacks still queued for the UI thread, so they return
    // without touching the dialog. A worker may outlive the dialog, as it works on copies and
    // shares the cancel token; cancelling only spares it useless work.
    dialogAlive_.reset();
    if (checkCancel_) checkCancel_->Cancel();
}

void RecoverDialog::Build() {
    AddDialogTitle(Header(), "shell.recover.title", ui::IconId::FolderOpen, ui::ColorId::Accent);
    auto* summary = ui::Add<ui::Label>(Header(), Format1("shell.recover.summary", app::FormatSize(bytesNeeded_)),
                                       ui::TextStyle::Body, ui::ColorId::TextSecondary);
    summary->SetWrap();

    auto* folderSection = ui::Add<ui::VStack>(Body());
    folderSection->SetSpacing(4);
    ui::Add<ui::Label>(folderSection, "shell.recover.folder", ui::TextStyle::BodyStrong, ui::ColorId::TextPrimary);
    auto* folderRow = ui::Add<ui::HStack>(folderSection);
    folderRow->SetSpacing(8);
    folderLabel_ = ui::Add<ui::Label>(folderRow, std::wstring(), ui::TextStyle::Body, ui::ColorId::TextPrimary,
                                      ui::ChildLayout::Flex(1));
    folderLabel_->SetWrap();
    browseButton_ = ui::Add<ui::Button>(folderRow, "common.browse", ui::ButtonStyle::Secondary, ui::IconId::FolderOpen);
    browseButton_->onClick = [this] { Browse(); };

    auto* verdicts = ui::Add<ui::VStack>(Body());
    verdicts->SetSpacing(8);
    verdictLine_ = ui::Add<StatusLine>(verdicts);
    spaceLine_ = ui::Add<StatusLine>(verdicts);

    auto* options = ui::Add<ui::VStack>(Body());
    options->SetSpacing(8);
    ui::Add<ui::Label>(options, "shell.recover.options", ui::TextStyle::BodyStrong, ui::ColorId::TextPrimary);
    keepTreeBox_ = ui::Add<ui::CheckBox>(options, "shell.recover.keep_tree", ui::CheckState::Checked);
    keepTimesBox_ = ui::Add<ui::CheckBox>(options, "shell.recover.keep_times", ui::CheckState::Checked);

    auto* note = ui::Add<ui::Label>(Body(), "shell.recover.note", ui::TextStyle::Caption, ui::ColorId::TextSecondary);
    note->SetWrap();

    Footer()->AddStretch(1);
    cancelButton_ = ui::Add<ui::Button>(Footer(), "common.cancel", ui::ButtonStyle::Secondary);
    cancelButton_->minWidth = kFooterButtonMinWidth;
    cancelButton_->onClick = [this] { Cancel(); };
    startButton_ = ui::Add<ui::Button>(Footer(), "shell.recover.start", ui::ButtonStyle::Primary);
    startButton_->minWidth = kFooterButtonMinWidth;
    startButton_->onClick = [this] { Start(); };
}

// The order of the tests matters: each one relies on those before it, and plan_ is read only once
// it is known to exist. With 100 MB needed and 60 MB free, a plan that leaves nothing out gives
// AllAsRead, one that leaves out two files and writes 40 MB gives SomeLeftOut, and a refused one
// gives Short.
RecoverDialog::Room RecoverDialog::RoomForSelection() const {
    if (folder_.empty() || !checked_ || !spaceKnown_) return Room::Unknown;
    if (freeBytes_ >= bytesNeeded_) return Room::All;
    if (!plan_ || plan_->refused) return Room::Short;
    if (plan_->leftOutFiles == 0) return Room::AllAsRead;
    // What is left besides the files that cannot fit holds no byte: nothing would be written.
    if (plan_->bytes == 0) return Room::NoneFits;
    return Room::SomeLeftOut;
}

int RecoverDialog::Level() const {
    if (folder_.empty()) return 0;
    if (!checked_) return 1;
    const Room room = RoomForSelection();
    const bool writes = room == Room::All || room == Room::AllAsRead || room == Room::SomeLeftOut;
    // Both halves must hold: a folder that passes the target check but whose free space is unknown
    // is refused just like one on the source.
    return target_.code == TargetCode::kOk && writes ? 2 : 3;
}

std::uint64_t RecoverDialog::BytesToWrite() const {
    if (Level() != 2) return 0;
    // Reading plan_ is sound here: at level 2 a room other than All is AllAsRead or SomeLeftOut,
    // and RoomForSelection returns those only with a plan. With 100 MB needed, 60 MB free and a
    // plan of 40 MB this yields 40 MB.
    return RoomForSelection() == Room::All ? bytesNeeded_ : plan_->bytes;
}

ui::Widget* RecoverDialog::InitialFocus() {
    // Refresh disables the start button at every level but 2, so the focus then goes to the browse
    // button.
    return Level() == 2 ? static_cast<ui::Widget*>(startButton_) : static_cast<ui::Widget*>(browseButton_);
}

std::wstring RecoverDialog::SpaceText() const {
    const std::wstring needed = app::FormatSize(bytesNeeded_);
    // These two early returns cover every case of Room::Unknown, so the switch below deals only
    // with a known amount of free space.
    if (folder_.empty() || !checked_) return Format1("shell.recover.space.needed", needed);
    if (!spaceKnown_) return Format1("shell.recover.space.unknown", needed);
    const std::wstring free = app::FormatSize(freeBytes_);
    switch (RoomForSelection()) {
        case Room::All:
            return Format2("shell.recover.space.ok", needed, free);
        case Room::AllAsRead:
            return Format2("shell.recover.space.ok_as_read", app::FormatSize(plan_->bytes), free);
        case Room::SomeLeftOut:
            // The text for one file carries no count, so its arguments sit one place earlier than
            // those of the text for several files. A translation has to keep each text's own
            // numbering.
            if (plan_->leftOutFiles == 1) {
                return core::FormatText(app::Tr("shell.recover.space.left_out_one"),
                                        {app::FormatSize(plan_->leftOutBytes), free, app::FormatSize(plan_->bytes)});
            }
            return core::FormatText(app::Tr("shell.recover.space.left_out"),
                                    {app::FormatCount(plan_->leftOutFiles), app::FormatSize(plan_->leftOutBytes), free,
                                     app::FormatSize(plan_->bytes)});
        case Room::NoneFits:
            // Files besides those too large are left, but hold no byte to write: say what they are.
            if (plan_->emptyFiles + plan_->unopenedFiles != 0) {
                return core::FormatText(app::Tr("shell.recover.space.none_fits_rest"),
                                        {free, app::FormatCount(plan_->leftOutFiles),
                                         app::FormatCount(plan_->emptyFiles), app::FormatCount(plan_->unopenedFiles)});
            }
            return Format1("shell.recover.space.none_fits", free);
        case Room::Short:
        // Cannot be reached after the returns above; it is listed so that the switch names every
        // value.
        case Room::Unknown:
            break;
    }
    // Short: what has to fit is what the run would write, the files that cannot fit left aside.
    return Format2("shell.recover.space.short", plan_ ? app::FormatSize(plan_->bytes) : needed, free);
}

// Redraws everything from the stored state and keeps none of its own, so it must be called after
// any change to the folder or its findings.
void RecoverDialog::Refresh() {
    if (folder_.empty()) {
        folderLabel_->SetText("shell.recover.no_folder");
        folderLabel_->SetColor(ui::ColorId::TextTertiary);
    } else {
        folderLabel_->SetText(ui::UiText(folder_));
        folderLabel_->SetColor(ui::ColorId::TextPrimary);
    }
    const int level = Level();
    if (level == 0) {
        verdictLine_->Set(0, app::Tr("shell.recover.choose_folder"));
        spaceLine_->Set(0, SpaceText());
    } else if (level == 1) {
        verdictLine_->Set(1, app::Tr("shell.recover.checking"));
        spaceLine_->Set(1, SpaceText());
    } else {
        // This line judges the folder only against the source. A folder can therefore show a good
        // verdict above a space problem, and Start stays disabled.
        verdictLine_->Set(target_.code == TargetCode::kOk ? 2 : 3,
                          app::Tr(engine::safety::TargetCheckKey(target_.code)));
        const Room room = RoomForSelection();
        // The default covers Short, NoneFits and Unknown, which all refuse the folder.
        std::uint8_t spaceKind = 3;
        if (room == Room::All || room == Room::AllAsRead) spaceKind = 2;
        if (room == Room::SomeLeftOut) spaceKind = 4;
        spaceLine_->Set(spaceKind, SpaceText());
    }
    startButton_->SetEnabled(level == 2);
    RequestLayout();
}

void RecoverDialog::StoreCheck(std::uint64_t sequence, TargetCheckResult result, bool known, std::uint64_t bytes,
                               std::optional<SpacePlan> plan) {
    // Drops late answers. If folder A was checked under number 4 and folder B under 5, A's answer
    // arrives with 4 and is ignored, even when both are the same path. Without this, A's verdict
    // could enable Start for B.
    if (checkSequence_ != sequence || folder_.empty()) return;
    checked_ = true;
    target_ = result;
    spaceKnown_ = known;
    freeBytes_ = known ? bytes : 0;
    // Without known free space there is nothing a plan could be measured against.
    plan_ = known ? plan : std::nullopt;
    Refresh();
}

void RecoverDialog::SetTarget(std::wstring folder) {
    folder_ = std::move(folder);
    checked_ = false;
    // Back to refusing values before the new checks start, so nothing found for the previous
    // folder can be taken for this one.
    target_ = TargetCheckResult{TargetCode::kUnresolvable, 0};
    spaceKnown_ = false;
    freeBytes_ = 0;
    plan_.reset();
    // Counted up for an empty folder too, which makes answers still on their way stale.
    const std::uint64_t sequence = ++checkSequence_;
    // A plan of the previous folder may still open files on a worker: it is of no use now.
    if (checkCancel_) checkCancel_->Cancel();
    // A fresh token for each folder, since the old one stays cancelled and may still be held by a
    // worker.
    checkCancel_ = std::make_shared<core::CancelToken>();
    Refresh();
    if (folder_.empty()) return;

    // Without a target check the code also runs inline: the target keeps its unresolvable value,
    // and the folder ends at level 3 whatever its space.
    if (checks_.synchronous || !checks_.CheckTarget) {
        CheckOutcome outcome;
        if (checks_.synchronous && checks_.CheckTarget) outcome.target = checks_.CheckTarget(source_, folder_);
        CheckSpace(checks_, folder_, bytesNeeded_, checkCancel_.get(), outcome);
        StoreCheck(sequence, outcome.target, outcome.spaceKnown, outcome.freeBytes, std::move(outcome.plan));
        return;
    }
    std::weak_ptr<bool> weak = dialogAlive_;
    RecoverDialog* self = this;
    // The worker gets copies of all it needs and must not dereference self, because the dialog can
    // be destroyed meanwhile. Only the inner callback uses it, on the UI thread and after the
    // alive check.
    app::TaskRunner::Instance().Post([self, weak, checks = checks_, source = source_, folder = folder_, sequence,
                                      needed = bytesNeeded_, cancel = checkCancel_] {
        CheckOutcome outcome;
        outcome.target = checks.CheckTarget(source, folder);
        CheckSpace(checks, folder, needed, cancel.get(), outcome);
        app::PostToUiThread([self, weak, sequence, outcome = std::move(outcome)]() mutable {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            self->StoreCheck(sequence, outcome.target, outcome.spaceKnown, outcome.freeBytes, std::move(outcome.plan));
        });
    });
}

void RecoverDialog::Browse() {
    std::weak_ptr<bool> weak = dialogAlive_;
    RecoverDialog* self = this;
    // Posted rather than run directly, so the modal picker does not run inside the button's click
    // handler.
    app::PostToUiThread([self, weak] {
        std::shared_ptr<bool> alive = weak.lock();
        if (!alive || !*alive || self->Closed()) return;
        shell::FolderPickRequest request;
        ui::WidgetHost* host = self->Host();
        request.owner = host != nullptr ? host->NativeHandle() : nullptr;
        request.initialFolder = self->folder_;
        request.titleKey = "shell.recover.pick_title";
        alive.reset();  // the picker is modal: the dialog may go while it is open
        std::optional<std::wstring> chosen = shell::PickFolderForDialog(request);
        // Tested again before self is used, as it may dangle once the picker returns. A cancelled
        // pick leaves the current folder and its findings untouched.
        alive = weak.lock();
        if (!chosen || !alive || !*alive || self->Closed()) return;
        self->SetTarget(std::move(*chosen));
    });
}

void RecoverDialog::Start() {
    // Repeats the condition of the enabled button, so options are never handed out for a folder
    // that is unchecked or refused.
    if (Closed() || Level() != 2) return;
    engine::recover::RecoverOptions options;
    options.targetFolder = folder_;
    options.keepFolderStructure = keepTreeBox_->State() == ui::CheckState::Checked;
    options.keepFileDates = keepTimesBox_->State() == ui::CheckState::Checked;
    // Fits RoomForSelection, where files without data count as nothing to write.
    options.skipEmptyFiles = true;
    result_ = std::move(options);
    // Set before Close, because OnClosed passes on what is stored here.
    resultBytes_ = BytesToWrite();
    Close();
}

void RecoverDialog::Cancel() {
    result_.reset();
    resultBytes_ = 0;
    Close();
}

void RecoverDialog::OnClosed() {
    // The callback is moved out before it is called, so a second pass through here finds none and
    // the caller hears only once. A close that did not come from Start leaves result_ empty and
    // reports 0 bytes.
    DoneFn done = std::move(onDone_);
    onDone_ = nullptr;
    if (done) done(result_, result_ ? resultBytes_ : 0);
}

void ShowRecoverDialog(ui::WidgetHost& host, const engine::io::SourceInfo& source, std::uint64_t bytesNeeded,
                       RecoverCheckFns checks, std::wstring initialFolder, RecoverDialog::DoneFn onDone) {
    // The callback is needed in two places: in the dialog and in the failure path below. Moved
    // straight into the dialog, it would be out of reach when ShowModal returns false.
    auto shared = std::make_shared<RecoverDialog::DoneFn>(std::move(onDone));
    auto dialog = std::make_unique<RecoverDialog>(
        source, bytesNeeded, std::move(checks), std::move(initialFolder),
        [shared](std::optional<engine::recover::RecoverOptions> options, std::uint64_t bytesToWrite) {
            if (*shared) (*shared)(std::move(options), bytesToWrite);
        });
    if (!ShowModal(host, std::move(dialog)) && *shared) (*shared)(std::nullopt, 0);
}

}  // namespace velmora::pages
