#pragma once
// The backup file of overwritten sectors (".vxbak"): what a write replaced, saved before the
// first sector is written, and the source of every undo.
//
// Layout (little-endian, unaligned): magic "VXBAK" 1A 0D 0A; version u32 (1, 2 or 3); reserved
// u32 0; root kind u8; 3 reserved bytes; sector size u32; device offset, device size and created
// (FILETIME) u64; item count u32; item bytes u64; source id, root path (UTF-8) and purpose, each
// as a u32 length and its bytes; version 2 and 3: the base purpose the same way. Then per item:
// offset u64, length u64, version 2 and 3: the SHA-256 of the bytes the write put there (zeros:
// none), version 3: the SHA-256 of each sector of those bytes (length / sector size of them; the
// sector size is at least 512 and every length a multiple of it), then the old bytes. Last, the
// SHA-256 of everything before it.
//
// The sector digests let an undo recognise a range the write left half done, each sector holding
// either the new or the old bytes, as the write's own.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "core/unique_handle.h"
#include "engine/safety/sha256.h"

namespace velmora::engine::safety {

class GateIo;

inline constexpr std::uint8_t kBackupMagic[8] = {'V', 'X', 'B', 'A', 'K', 0x1A, 0x0D, 0x0A};
inline constexpr std::uint32_t kMaxBackupSourceId = 4096;
inline constexpr std::uint32_t kMaxBackupRootPath = 98304;  // UTF-8 bytes
inline constexpr std::uint32_t kMaxBackupPurpose = 256;
inline constexpr std::uint32_t kMaxBackupItems = 4096;
inline constexpr std::uint64_t kMaxBackupItemBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxBackupHeader = 76 + 4096 + 98304 + 256 + 256;
// Version 3 keeps one digest per sector of at least 512 bytes.
inline constexpr std::uint32_t kMinDigestSector = 512;
inline constexpr std::uint64_t kMaxBackupFile =
    kMaxBackupHeader + 48ull * 4096 + kMaxBackupItemBytes + kMaxBackupItemBytes / kMinDigestSector * 32 + 32;
inline constexpr std::uint64_t kMinBackupFile = 92;

struct BackupItem {
    std::uint64_t offset = 0;  // on the device the write was planned for
    std::vector<std::uint8_t> oldBytes;
    bool digestPresent = false;
    Sha256Bytes digest{};  // of the new bytes the write put into the range
    std::vector<Sha256Bytes> sectorDigests;  // version 3: of each sector of the new bytes

    bool operator==(const BackupItem&) const = default;
};

struct BackupRecord {
    std::uint32_t version = 2;
    std::uint8_t rootKind = 6;
    std::uint32_t sectorSize = 0;
    std::uint64_t deviceOffset = 0;
    std::uint64_t deviceSize = 0;
    std::uint64_t created = 0;  // FILETIME, UTC
    std::uint32_t itemCount = 0;  // set when read
    std::uint64_t itemBytes = 0;  // set when read
    std::string sourceId;
    std::wstring rootPath;
    std::string purpose;
    std::string basePurpose;
    std::vector<BackupItem> items;

    // Whether an undo may write these items back for the write's purpose (see backups_list.cpp).
    [[nodiscard]] bool PurposeMatches() const;
    bool operator==(const BackupRecord&) const = default;
};

// The whole file; empty when the trailing digest cannot be computed.
[[nodiscard]] std::vector<std::uint8_t> SerialiseBackup(const BackupRecord& record);
// An item by reference: the write gate serialises the old contents it holds without copying them
// into a record first.
struct BackupItemRef {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> oldBytes;
    bool digestPresent = false;
    Sha256Bytes digest{};
    std::span<const Sha256Bytes> sectorDigests;
};
// The file of `header`'s fields (its items are not used) and `items`. Version 3 is written when
// asked for and every item carries one sector digest per sector of at least 512 bytes; else 2
// (1 when asked for).
[[nodiscard]] std::vector<std::uint8_t> SerialiseBackup(const BackupRecord& header,
                                                        const std::vector<BackupItemRef>& items);
// Checks the header in `available` bytes and that it accounts for exactly `declaredSize`; on
// success fills the header fields of `record` (not its items) and the header length.
[[nodiscard]] bool ParseBackupBody(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t declaredSize,
                                   BackupRecord& record, std::uint64_t& headerLength);
// A whole file in memory: header, trailer and every item. On failure `record` is untouched.
[[nodiscard]] bool VerifyBackupBytes(const std::uint8_t* bytes, std::uint64_t size, BackupRecord& record);
// The same checks without reading anything out.
[[nodiscard]] bool VerifyBackupBytes(const std::uint8_t* bytes, std::uint64_t size);

// Creates `path` (which must not exist) in `folder`, writes and flushes it.
[[nodiscard]] Result WriteBackupFile(const std::wstring& path, const std::wstring& folder, const BackupRecord& record);
[[nodiscard]] Result WriteBackupFile(GateIo& io, const std::wstring& path, const std::wstring& folder,
                                     const BackupRecord& record);
// Creates, writes and flushes a file of serialised bytes; {internal, 0} for none.
[[nodiscard]] Result WriteBackupBytes(GateIo& io, const std::wstring& path, const std::wstring& folder,
                                      const std::vector<std::uint8_t>& bytes);
// The file, opened as ReadBackupFile opens it, holds exactly `bytes`, and they verify as a
// backup: then it reads back as the record they were made from. {corrupt, 0} otherwise, or the
// failure of opening or reading it.
[[nodiscard]] Result CheckBackupFileHolds(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
// Reads and verifies the whole file.
[[nodiscard]] Result ReadBackupFile(const std::wstring& path, BackupRecord& record);
// Reads and checks only the header, which must account for the file's real size.
[[nodiscard]] bool ReadBackupHeader(const std::wstring& path, BackupRecord& record);

// Opens through the protected-file rules, for reading, sharing read only; `error` is 0 or the
// Win32 error (1307: the folder or file is not trusted).
[[nodiscard]] core::UniqueHandle OpenBackupForReading(const std::wstring& path, std::uint32_t& error);
// The first `size` bytes of the file, in positioned pieces of at most 16 MiB.
[[nodiscard]] bool ReadWholeFile(const core::UniqueHandle& file, std::uint8_t* buffer, std::uint64_t size);

}  // namespace velmora::engine::safety
