/*
 * Answers both storage lookups with kNotSupported and `complete` false, without looking at the
 * path or device it is given.
 */
#include "platform/storage_location.h"
#include "platform/win32_errors.h"

namespace velmora::platform {

StorageLocation LocateStorageOfPath(std::wstring_view) {
    StorageLocation location;
    location.error = win32err::kNotSupported;
    location.complete = false;
    return location;
}

StorageLocation LocateStorageOfDevice(std::wstring_view) { return LocateStorageOfPath({}); }

}  // namespace velmora::platform
