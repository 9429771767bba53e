#pragma once
// The dialog that asks where recovered files go. It judges the chosen folder against the source
// (never on the disk or volume being recovered) and against the free space the selection needs,
// and allows Start only when both are known to be good. It writes nothing: it hands back the
// recovery options, or nothing. The checks may block (network shares), so they run on a worker
// unless the caller asks for them inline; late results of an older folder are ignored.
// UI thread, apart from the checks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    bool synchronous = false;  // true: both run inside SetTarget on the UI thread
};

// The engine's target check and free-space query, run on a worker.
[[nodiscard]] RecoverCheckFns DefaultRecoverChecks();

// An icon and a wrapping text: a verdict line of a dialog.
class StatusLine : public ui::HStack {
public:
    StatusLine();
    // Kind 0 neutral hint, 1 check running, 2 good, 3 problem; other kinds keep icon and colour.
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
    using DoneFn = std::function<void(std::optional<engine::recover::RecoverOptions>)>;

    RecoverDialog(const engine::io::SourceInfo& source, std::uint64_t bytesNeeded, RecoverCheckFns checks,
                  std::wstring initialFolder, DoneFn onDone);
    ~RecoverDialog() override;

    ui::Widget* InitialFocus() override;

    // Makes the folder current and starts its checks.
    void SetTarget(std::wstring folder);
    // 0 no folder, 1 checking, 2 good, 3 refused (on the source, not enough or unknown space).
    [[nodiscard]] int Level() const;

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
    void Build();
    void Refresh();
    void Browse();
    void Start();
    void Cancel();
    void StoreCheck(std::uint64_t sequence, engine::safety::TargetCheckResult result, bool known,
                    std::uint64_t bytes);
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
    DoneFn onDone_;
    std::optional<engine::recover::RecoverOptions> result_;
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

// Shows the dialog over the window of `host`. The callback hears once: the options after
// Start, nothing after Cancel or Escape, or nothing at once when the dialog cannot be shown.
void ShowRecoverDialog(ui::WidgetHost& host, const engine::io::SourceInfo& source, std::uint64_t bytesNeeded,
                       RecoverCheckFns checks, std::wstring initialFolder, RecoverDialog::DoneFn onDone);

}  // namespace velmora::pages
