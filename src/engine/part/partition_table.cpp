/*
 * Maps an issue code to a fixed text key with one switch over string literals, so the returned
 * pointer stays valid for the program's whole run and is not freed.
 */
#include "engine/part/partition_table.h"

namespace velmora::engine::part {

const char* IssueKey(IssueCode code) {
    switch (code) {
        case IssueCode::overlap: return "engine.part.issue.overlap";
        case IssueCode::beyond_disk: return "engine.part.issue.beyond_disk";
        case IssueCode::bad_signature: return "engine.part.issue.bad_signature";
        case IssueCode::bad_crc: return "engine.part.issue.bad_crc";
        case IssueCode::primary_backup_mismatch: return "engine.part.issue.primary_backup_mismatch";
        case IssueCode::multiple_bootable: return "engine.part.issue.multiple_bootable";
        case IssueCode::extended_chain_loop: return "engine.part.issue.extended_chain_loop";
        case IssueCode::misaligned: return "engine.part.issue.misaligned";
        case IssueCode::fs_size_mismatch: return "engine.part.issue.fs_size_mismatch";
        case IssueCode::too_many_primaries: return "engine.part.issue.too_many_primaries";
        // no_room_for_ebr has no case of its own, so a new enum value without a case would
        // silently share its key.
        default: return "engine.part.issue.no_room_for_ebr";
    }
}

}  // namespace velmora::engine::part
