#pragma once
// What the files page holds and what waits on it, kept in one account so that no claim outlives
// the road that made it.
//
// The page holds work of the user's without running a job: a scan paused, held until the user
// stops it, goes on with it or starts other work (a recovery from it leaves it paused); a
// recovery's result; a recovery being sized or asked for. The page decides what that work is from
// its state; the account keeps the one part the state byte loses, the pause under a recovery.
//
// What waits: at most one source the page has not taken yet, with who asked for it, the user
// (choosing it on any page while a job ran here) or another page handing it over together with a
// scan asked for ("Recover files" on a partition); and at most one scan asked for, with its mode.
// A source the user chose waits only for a job under way (and where the user paused that run,
// for the user's word on the pause); one handed over waits as well for any work the page holds,
// which only the user lets go. A later source replaces an earlier one.
//
// Each claim ends with its own road: a source when it is taken, a scan asked for when it is
// answered (run, refused, found run already, or dropped once the page shows another device) or its
// notice is closed. Closing that notice is the user's word on the whole request: the source handed
// over with it is set aside as well. The user's own work on the page (a scan started, continued or
// loaded) ends both: what was asked before it must not take the results it makes. A source set
// aside is taken neither when the work it waited for ends nor at a later showing, until a source is
// chosen again.
//
// UI thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/io/block_device.h"
#include "pages/files/file_scan.h"
#include "pages/partitions/files_hand_off.h"

namespace velmora::pages::files {

// Who asked for a source to be shown.
enum class Asker : std::uint8_t {
    User = 0,      // chosen by the user, on this page or another
    HandOver = 1,  // handed over by another page with a scan asked for
};

struct SourceClaim {
    std::shared_ptr<engine::io::BlockDevice> device;  // empty: no source at all
    Asker asker = Asker::User;
};

// A scan the partitions page asked for, once the page has taken it out of the hand-off slot.
struct AskedScan {
    FilesScanRequest request;
    std::uint64_t number = 0;  // which request this is: a late answer for an earlier one is dropped
    bool waiting = false;      // shown as waiting for the work under way on the page
    bool checking = false;     // the saved session of its source is being looked up
};

// Why a scan asked for did not start: it would have replaced the kept scan of its source, or that
// very scan of its source has run to its end and its results are on the page (`alreadyRun`).
struct AskedScanRefusal {
    std::uint8_t askedMode = 0;
    std::uint8_t keptMode = 0;  // 1 deep, 2 full; unused when it has run already
    std::wstring sourceName;
    bool alreadyRun = false;
};

class FilesAccount {
public:
    // The scan a run left paused; it stays held until LetPauseGo.
    void HoldPause(const std::shared_ptr<FileScan>& scan) { paused_ = scan; }
    void LetPauseGo() { paused_.reset(); }
    [[nodiscard]] bool HoldsPause(const std::shared_ptr<FileScan>& scan) const {
        return scan && paused_.lock() == scan;
    }

    // The app-wide source changed: it waits in place of any source that waited before.
    void ClaimSource(std::shared_ptr<engine::io::BlockDevice> device, Asker asker);
    [[nodiscard]] const std::optional<SourceClaim>& WaitingSource() const { return source_; }
    // The source that waited, now taken; empty when none waited.
    std::optional<SourceClaim> TakeSource();
    // A source set aside by the user's own work: no later showing takes it.
    [[nodiscard]] bool SetAside(const std::shared_ptr<engine::io::BlockDevice>& device) const;

    // A request taken out of the hand-off slot replaces one taken before (only the last counts, as
    // in the slot) and the note of an earlier answer.
    void TakeRequest(FilesScanRequest request);
    [[nodiscard]] std::optional<AskedScan>& Asked() { return asked_; }
    [[nodiscard]] const std::optional<AskedScan>& Asked() const { return asked_; }
    // The request answered or dropped.
    void EndRequest() { asked_.reset(); }
    // The notice of the request closed: the request ends, and the source handed over with it is set
    // aside.
    void DismissRequest();
    // An answer that says why the scan asked for did not run, shown while no other request waits.
    void NoteRefusal(AskedScanRefusal refusal) { refusal_ = std::move(refusal); }
    void DropRefusal() { refusal_.reset(); }
    [[nodiscard]] const std::optional<AskedScanRefusal>& Refusal() const { return refusal_; }

    // The user begins work of their own: the scan asked for goes, and the source that waited is set
    // aside.
    void OwnWork();
    // The source that waits is set aside (the user turned it down).
    void SetAsideWaitingSource();

    // Nothing held, nothing waits (a demo state is applied).
    void Clear();

private:
    std::weak_ptr<FileScan> paused_;
    std::optional<SourceClaim> source_;
    std::weak_ptr<engine::io::BlockDevice> setAside_;
    std::optional<AskedScan> asked_;
    std::uint64_t requests_ = 0;  // requests taken so far
    std::optional<AskedScanRefusal> refusal_;
};

}  // namespace velmora::pages::files
