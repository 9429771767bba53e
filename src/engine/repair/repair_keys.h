/*
 * Defines the keys as compile-time strings, grouped by the place that carries them: the single
 * advice of a result, the reason for each boot copy, the list of notes, the refusal from Prepare
 * and the purpose of a plan. As inline constants they can be included by many source files without
 * clashing at link time. The compiler catches a misspelt constant name but not a misspelt text
 * between the quotes, so a changed key must be changed in the translations too. Labels and
 * descriptions of actions come from ActionKey and ActionDescriptionKey instead.
 */
#pragma once
// The language keys the repair engine stores in its results: advice, reasons, notes, the
// purposes of its write plans and Prepare's refusals. The page translates them.
namespace velmora::engine::repair::keys {

// RepairAnalysis::advice is one string, so an analysis ends with one of these and a later
// assignment replaces the earlier one. Values for the translated text travel apart from the key,
// in adviceArgs.
inline constexpr const char* kAdviceOk = "engine.repair.advice.ok";
inline constexpr const char* kAdviceHiddenOnly = "engine.repair.advice.hidden_only";
inline constexpr const char* kAdviceBothDiffer = "engine.repair.advice.both_differ";
inline constexpr const char* kAdviceBackupDamaged = "engine.repair.advice.backup_damaged";
inline constexpr const char* kAdviceRestore = "engine.repair.advice.restore";
inline constexpr const char* kAdviceRestoreFailed = "engine.repair.advice.restore_failed";
inline constexpr const char* kAdviceCheckFailed = "engine.repair.advice.check_failed";
inline constexpr const char* kAdviceRebuild = "engine.repair.advice.rebuild";
inline constexpr const char* kAdviceNoSource = "engine.repair.advice.no_source";
inline constexpr const char* kAdviceMftFromMirror = "engine.repair.advice.mft_from_mirror";
inline constexpr const char* kAdviceMirrorFromMft = "engine.repair.advice.mirror_from_mft";
inline constexpr const char* kAdviceExfatChecksum = "engine.repair.advice.exfat_checksum";
inline constexpr const char* kAdviceExfatNoSource = "engine.repair.advice.exfat_no_source";
inline constexpr const char* kAdviceNoBackupPlace = "engine.repair.advice.no_backup_place";
inline constexpr const char* kAdviceSectorSize = "engine.repair.advice.sector_size";
inline constexpr const char* kAdviceUnknownFs = "engine.repair.advice.unknown_fs";
inline constexpr const char* kAdviceUnsupportedFs = "engine.repair.advice.unsupported_fs";
inline constexpr const char* kAdviceFailed = "engine.repair.advice.failed";
// The ext outcomes are advice without a repair: the purposes below have no ext entry, and the
// trial mount knows only NTFS, FAT and exFAT.
inline constexpr const char* kAdviceExtOk = "engine.repair.advice.ext_ok";
inline constexpr const char* kAdviceExtBackup = "engine.repair.advice.ext_backup";
inline constexpr const char* kAdviceExtNone = "engine.repair.advice.ext_none";

// A reason describes one copy and goes into primaryReason or backupReason. A sound copy leaves its
// string empty, which is why no key here stands for a good state.
inline constexpr const char* kReasonEmpty = "engine.repair.reason.empty";
inline constexpr const char* kReasonSignature = "engine.repair.reason.signature";
inline constexpr const char* kReasonFields = "engine.repair.reason.fields";
inline constexpr const char* kReasonSectorSize = "engine.repair.reason.sector_size";
inline constexpr const char* kReasonTooLarge = "engine.repair.reason.too_large";
inline constexpr const char* kReasonMftNotFound = "engine.repair.reason.mft_not_found";
inline constexpr const char* kReasonFatNotFound = "engine.repair.reason.fat_not_found";
inline constexpr const char* kReasonChecksum = "engine.repair.reason.checksum";
inline constexpr const char* kReasonReadError = "engine.repair.reason.read_error";
inline constexpr const char* kReasonNoBackup = "engine.repair.reason.no_backup";
inline constexpr const char* kReasonNoBackupFat = "engine.repair.reason.no_backup_fat";

// Notes are collected in a list that holds each key once, so several can accompany the one advice.
inline constexpr const char* kNoteBootCodeStub = "engine.repair.note.boot_code_stub";
inline constexpr const char* kNoteNewSerial = "engine.repair.note.new_serial";
inline constexpr const char* kNoteRebuildSingleCopy = "engine.repair.note.rebuild_single_copy";
inline constexpr const char* kNoteRebuildSizeUncertain = "engine.repair.note.rebuild_size_uncertain";
inline constexpr const char* kNoteRootGuessed = "engine.repair.note.root_guessed";
inline constexpr const char* kNoteMftMirrorInconsistent = "engine.repair.note.mft_mirror_inconsistent";
inline constexpr const char* kNoteVolumeDirty = "engine.repair.note.volume_dirty";
inline constexpr const char* kNoteExfatPartitionOffset = "engine.repair.note.exfat_partition_offset";
inline constexpr const char* kNoteSectorSizeMismatch = "engine.repair.note.sector_size_mismatch";

// Prepare hands one of these back through errorKey together with an empty optional. A failed
// second read has its own key, so it is not reported as changed contents.
inline constexpr const char* kErrNotAvailable = "engine.repair.err.not_available";
inline constexpr const char* kErrChanged = "engine.repair.err.changed";
inline constexpr const char* kErrRead = "engine.repair.err.read";
inline constexpr const char* kErrInternal = "engine.repair.err.internal";

// Each purpose pairs a file system with one repair action, and the set is uneven: the two MFT
// repairs exist for NTFS only and the checksum repair for exFAT only.
inline constexpr const char* kPurposeNtfsRestore = "engine.repair.purpose.ntfs_restore";
inline constexpr const char* kPurposeNtfsCopyToBackup = "engine.repair.purpose.ntfs_copy_to_backup";
inline constexpr const char* kPurposeNtfsRebuild = "engine.repair.purpose.ntfs_rebuild";
inline constexpr const char* kPurposeNtfsMftFromMirror = "engine.repair.purpose.ntfs_mft_from_mirror";
inline constexpr const char* kPurposeNtfsMirrorFromMft = "engine.repair.purpose.ntfs_mirror_from_mft";
inline constexpr const char* kPurposeFatRestore = "engine.repair.purpose.fat_restore";
inline constexpr const char* kPurposeFatCopyToBackup = "engine.repair.purpose.fat_copy_to_backup";
inline constexpr const char* kPurposeFatRebuild = "engine.repair.purpose.fat_rebuild";
// exFAT has no rebuild purpose, in line with RebuildFamily, which lists only NTFS and FAT.
inline constexpr const char* kPurposeExfatRestore = "engine.repair.purpose.exfat_restore";
inline constexpr const char* kPurposeExfatCopyToBackup = "engine.repair.purpose.exfat_copy_to_backup";
inline constexpr const char* kPurposeExfatChecksum = "engine.repair.purpose.exfat_checksum";

}  // namespace velmora::engine::repair::keys
