/*
 * Turns platform error numbers into engine codes, and results into language keys. The number stays
 * in the result's detail, which lets the key lookup tell this layer's own outcomes from platform
 * errors.
 */
#include "engine/safety/safety_errors.h"

namespace velmora::engine::safety {

ErrorCode SafetyErrorCode(std::uint32_t win32Error, ErrorCode fallback) {
    // Zero has no case, so it gives the fallback; with a fallback of locked, the result {locked,
    // 0} would read as changed since Prepare.
    switch (win32Error) {
        case 2:
        case 3: return ErrorCode::not_found;
        case 5: return ErrorCode::access_denied;
        case 21:
        case 55:
        case 433:
        case 1112:
        case 1167: return ErrorCode::device_removed;
        case 32:
        case 33: return ErrorCode::locked;
        case 39:
        case 112: return ErrorCode::out_of_space;
        default: return fallback;
    }
}

Result SafetyError(std::uint32_t win32Error, ErrorCode fallback) {
    // Error 32 gives {locked, 32}: the non-zero detail keeps it from counting as changed since
    // Prepare, so its key comes from ErrorKey.
    return Result{SafetyErrorCode(win32Error, fallback), win32Error};
}

const char* SafetyResultKey(const Result& result) {
    // Not the lock's own failure, which carries its error: "locked" would send the user looking
    // for a program that holds the volume.
    if (ChangedSincePrepare(result)) return "engine.safety.changed_since_prepare";
    // The detail outranks the code: a listed detail picks its key whatever code comes with it.
    switch (result.detail) {
        case kDetailSystemDiskTable: return "engine.safety.system_disk_table";
        case kDetailReinterpreted: return "engine.safety.reinterpreted";
        case kDetailUntrustedBackup: return "engine.safety.untrusted_backup";
        case kDetailUndoOutsidePurpose: return "engine.safety.undo_outside_purpose";
        case kDetailBackupOnTarget: return "engine.safety.backup_on_target";
        case kDetailCommitRestored: return "engine.safety.commit_restored";
        case kDetailCommitPartial: return "engine.safety.commit_partial";
        default: return ErrorKey(result.code);
    }
}

}  // namespace velmora::engine::safety
