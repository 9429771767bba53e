#pragma once
// The dialog that asks where recovered files go. It judges the chosen folder against the source
// (never on the disk or volume being recovered) and against the free space the selection needs,
// and allows Start only when the folder passed and its free space is known and lets files be
// written. Where not everything fits, it judges the space as the recovery writer will: a file
// that alone is larger than all the free space is left out and said so, the others are written;
// only a space that lets nothing be written refuses the folder. It writes nothing: it hands back
// the recovery options with the bytes a run will write there as judged, or nothing. The checks
// may block (network shares, a plan that opens every file), so they run on a worker unless the
// caller asks for them inline; late results of an older folder are ignored and its plan is
// cancelled. UI thread, apart from the checks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel_token.h"
#include "engine/io/source_info.h"
#include "engine/recover/recover_files.h"
#include "engine/safety/target_check.h"
#include "pages/modal_layer.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
class Button;
class CheckBox;
class Label;
}  // namespace velmora::ui

namespace velmora::pages {

struct RecoverCheckFns {
    std::function<engine::safety::TargetCheckResult(const engine::io::SourceInfo&, const std::wstring&)> CheckTarget;
    // Free bytes of the folder's volume; false when unknown.
    std::function<bool(const std::wstring&, std::uint64_t&)> FreeSpace;
    // How that many free bytes meet the selection, as the writer will judge them; asked only when
    // the free space is known and short of the selection's size. Empty: a short space refuses.
    std::function<engine::recover::SpacePlan(std::uint64_t freeBytes, const core::CancelToken* cancel)> PlanSpace;
    bool synchronous = false;  // true: the checks run inside SetTarget on the UI thread
};

// The engine's target check and free-space query, run on a worker.
[[nodiscard]] RecoverCheckFns DefaultRecoverChecks();

// An icon and a wrapping text: a verdict line of a dialog.
class StatusLine : public ui::HStack {
public:
    StatusLine();
    // Kind 0 neutral hint, 1 check running, 2 good, 3 problem, 4 warning (goes ahead, not all of
    // it); other kinds keep icon and colour.
    void Set(std::uint8_t kind, std::wstring text);
    [[nodiscard]] std::uint8_t Kind() const { return kind_; }
    [[nodiscard]] DialogIcon* IconView() const { return icon_; }
    [[nodiscard]] ui::Label* TextLabel() const { return text_; }

private:
    DialogIcon* icon_ = nullptr;
    ui::Label* text_ = nullptr;
    std::uint8_t kind_ = 0;
};

class RecoverDialog : public ModalLayer {
public:
    // The options after Start, with the bytes a run into that folder will write (the selection's
    // size, or less where files are left out); nothing and 0 otherwise.
    using DoneFn = std::function<void(std::optional<engine::recover::RecoverOptions>, std::uint64_t bytesToWrite)>;

    RecoverDialog(const engine::io::SourceInfo& source, std::uint64_t bytesNeeded, RecoverCheckFns checks,
                  std::wstring initialFolder, DoneFn onDone);
    ~RecoverDialog() override;

    ui::Widget* InitialFocus() override;

    // Makes the folder current and starts its checks.
    void SetTarget(std::wstring folder);
    // 0 no folder, 1 checking, 2 good (perhaps with files left out that cannot fit), 3 refused
    // (on the source, unknown space, or room for nothing the writer would write).
    [[nodiscard]] int Level() const;
    // What a run into the current folder will write as judged there, at level 2; else 0.
    [[nodiscard]] std::uint64_t BytesToWrite() const;

    [[nodiscard]] const std::wstring& Folder() const { return folder_; }
    [[nodiscard]] ui::Label* FolderLabel() const { return folderLabel_; }
    [[nodiscard]] StatusLine* VerdictLine() const { return verdictLine_; }
    [[nodiscard]] StatusLine* SpaceLine() const { return spaceLine_; }
    [[nodiscard]] ui::CheckBox* KeepTreeBox() const { return keepTreeBox_; }
    [[nodiscard]] ui::CheckBox* KeepTimesBox() const { return keepTimesBox_; }
    [[nodiscard]] ui::Button* BrowseButton() const { return browseButton_; }
    [[nodiscard]] ui::Button* StartButton() const { return startButton_; }
    [[nodiscard]] ui::Button* CancelButton() const { return cancelButton_; }

protected:
    void OnClosed() override;

private:
    // How the free space meets the selection.
    enum class Room : std::uint8_t {
        Unknown,      // not asked yet, or the drive does not tell
        All,          // every file fits by its size
        AllAsRead,    // the sizes claim more than the free space, what the files hold fits
        SomeLeftOut,  // files that alone cannot fit are left out, the others fit
        Short,        // the files that could fit do not fit together: the writer refuses
        NoneFits,     // every file with data is larger than the free space; the others hold none
    };

    void Build();
    void Refresh();
    [[nodiscard]] Room RoomForSelection() const;
    void Browse();
    void Start();
    void Cancel();
    void StoreCheck(std::uint64_t sequence, engine::safety::TargetCheckResult result, bool known,
                    std::uint64_t bytes, std::optional<engine::recover::SpacePlan> plan);
    [[nodiscard]] std::wstring SpaceText() const;

    engine::io::SourceInfo source_;
    RecoverCheckFns checks_;
    std::uint64_t bytesNeeded_ = 0;
    std::wstring folder_;
    std::uint64_t checkSequence_ = 0;
    bool checked_ = false;
    engine::safety::TargetCheckResult target_{engine::safety::TargetCode::kUnresolvable, 0};
    bool spaceKnown_ = false;
    std::uint64_t freeBytes_ = 0;
    std::optional<engine::recover::SpacePlan> plan_;  // asked when the free space is short
    std::shared_ptr<core::CancelToken> checkCancel_;  // the current folder's checks
    DoneFn onDone_;
    std::optional<engine::recover::RecoverOptions> result_;
    std::uint64_t resultBytes_ = 0;
    std::shared_ptr<bool> dialogAlive_;
    ui::Label* folderLabel_ = nullptr;
    StatusLine* verdictLine_ = nullptr;
    StatusLine* spaceLine_ = nullptr;
    ui::CheckBox* keepTreeBox_ = nullptr;
    ui::CheckBox* keepTimesBox_ = nullptr;
    ui::Button* browseButton_ = nullptr;
    ui::Button* startButton_ = nullptr;
    ui::Button* cancelButton_ = nullptr;
};

// Shows the dialog over the window of `host`. The callback hears once: the options and the bytes
// to write after Start, nothing after Cancel or Escape, or nothing at once when the dialog cannot
// be shown.
void ShowRecoverDialog(ui::WidgetHost& host, const engine::io::SourceInfo& source, std::uint64_t bytesNeeded,
                       RecoverCheckFns checks, std::wstring initialFolder, RecoverDialog::DoneFn onDone);

}  // namespace velmora::pages
