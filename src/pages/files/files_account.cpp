/*
 * Moves the waiting source and the asked scan through optionals that end separately, and remembers
 * a source turned down in a weak reference, which does not keep the device alive.
 */
#include "pages/files/files_account.h"

#include <utility>

namespace velmora::pages::files {

void FilesAccount::ClaimSource(std::shared_ptr<engine::io::BlockDevice> device, Asker asker) {
    // Chosen again, even the source set aside is a new claim.
    setAside_.reset();
    source_ = SourceClaim{std::move(device), asker};
}

std::optional<SourceClaim> FilesAccount::TakeSource() {
    std::optional<SourceClaim> taken = std::move(source_);
    // A moved-from optional still counts as holding a value, so it has to be emptied.
    source_.reset();
    return taken;
}

bool FilesAccount::SetAside(const std::shared_ptr<engine::io::BlockDevice>& device) const {
    // An expired setAside_ locks to null, which would equal an empty device, so null is ruled out
    // first.
    return device && setAside_.lock() == device;
}

void FilesAccount::TakeRequest(FilesScanRequest request) {
    AskedScan asked;
    asked.request = std::move(request);
    asked.number = ++requests_;
    asked_ = std::move(asked);
    refusal_.reset();
}

void FilesAccount::DismissRequest() {
    // Only the device handed over for this very request goes; a source the user chose keeps
    // waiting.
    if (asked_ && source_ && source_->asker == Asker::HandOver && source_->device == asked_->request.source) {
        SetAsideWaitingSource();
    }
    asked_.reset();
}

void FilesAccount::OwnWork() {
    asked_.reset();
    SetAsideWaitingSource();
}

void FilesAccount::SetAsideWaitingSource() {
    if (!source_) return;
    setAside_ = source_->device;
    source_.reset();
}

void FilesAccount::Clear() {
    paused_.reset();
    source_.reset();
    setAside_.reset();
    asked_.reset();
    refusal_.reset();
}

}  // namespace velmora::pages::files
