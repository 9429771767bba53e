/*
 * Keeps the pending request in a function-local static, empty until first assigned.
 */
#include "pages/partitions/files_hand_off.h"

namespace velmora::pages {

// Returned by reference: callers set and clear the same object.
std::optional<FilesScanRequest>& PendingFilesScan() {
    static std::optional<FilesScanRequest> pending;
    return pending;
}

}  // namespace velmora::pages
