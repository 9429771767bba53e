/*
 * Builds, checks, stores and reads back the files that keep the old bytes of a write. A record is
 * serialised into one buffer that ends in a SHA-256, and that buffer is created, written in pieces
 * and flushed through GateIo. Reading opens the file through the protected-file rules, proves that
 * the header accounts for the exact size, then compares the digest and walks the items. Writer and
 * reader share the helpers that give the size of an item's head and sector digests, so a layout
 * change must reach those helpers and the loops on both sides.
 */
#include "engine/safety/backup_file.h"

#include <algorithm>
#include <cstring>

#include "core/path.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/safety/gate_io.h"
#include "engine/safety/safety_errors.h"
#include "platform/access_rights.h"
#include "platform/native_handle.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
namespace {

namespace acc = platform::access;
namespace err = platform::win32err;

// Upper bound of a single read or write request: 40 MiB goes as 16, 16 and 8 MiB.
constexpr std::uint64_t kFilePiece = 16ull << 20;
// The size of one SHA-256, used for the file trailer and equally for item and sector digests.
constexpr std::uint64_t kTrailerBytes = 32;

// Shifting out the low byte first fixes the order in the file whatever the host's order is:
// 0x01020304 is stored as 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The prefix counts bytes, not characters, and no terminator follows.
void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Offset and length take 16 bytes; from version 2 on, the 32-byte digest of the new bytes follows
// them.
std::uint64_t ItemHeadBytes(std::uint32_t version) { return version == 1 ? 16 : 48; }

// The bytes of the sector digests an item of `length` carries.
std::uint64_t SectorDigestBytes(std::uint32_t version, std::uint32_t sectorSize, std::uint64_t length) {
    // The division is reached for version 3 alone, where the sector size must already be known to
    // be non-zero. With 512-byte sectors an item of 4096 bytes carries 8 digests, 256 bytes.
    // Because item lengths are whole sectors, the same formula applied to the sum of the lengths
    // gives the total for the file.
    return version == 3 ? length / sectorSize * kTrailerBytes : 0;
}

bool CarriesSectorDigests(const BackupRecord& header, const std::vector<BackupItemRef>& items) {
    // Comes first because it also keeps a zero sector size out of the modulo and division below.
    if (header.sectorSize < kMinDigestSector) return false;
    return std::all_of(items.begin(), items.end(), [&](const BackupItemRef& item) {
        return item.oldBytes.size() % header.sectorSize == 0 &&
               item.sectorDigests.size() == item.oldBytes.size() / header.sectorSize;
    });
}

// Reads length-prefixed fields in order, refusing anything that does not lie in the bytes.
class FieldReader {
public:
    FieldReader(ByteView view, std::uint64_t at) : view_(view), at_(at) {}

    // On success the cursor moves past the prefix and the bytes: a 5-byte text at 60 leaves it at
    // 69. On failure neither the cursor nor `out` changes.
    bool Text(std::uint32_t limit, std::string& out) {
        if (!view_.Fits(at_, 4)) return false;
        const std::uint32_t length = view_.LoadU32Le(at_);
        if (length > limit || !view_.Fits(at_ + 4, length)) return false;
        out.assign(reinterpret_cast<const char*>(view_.data + at_ + 4), length);
        at_ += 4 + static_cast<std::uint64_t>(length);
        return true;
    }
    [[nodiscard]] std::uint64_t At() const { return at_; }

private:
    ByteView view_;
    std::uint64_t at_;
};

// A full disk gets its own error code so that a caller can tell it from other write failures,
// which keep their Win32 code as the detail.
Result WriteFailure(std::uint32_t error) {
    if (error == err::kDiskFull) return Result{ErrorCode::out_of_space, err::kDiskFull};
    return Result{ErrorCode::write_error, error};
}

}  // namespace

std::vector<std::uint8_t> SerialiseBackup(const BackupRecord& record) {
    std::vector<BackupItemRef> items;
    items.reserve(record.items.size());
    for (const BackupItem& item : record.items) {
        // The reference holds spans into `record`, which therefore has to stay alive and unchanged
        // until the other overload returns.
        items.push_back(BackupItemRef{item.offset, item.oldBytes, item.digestPresent, item.digest, item.sectorDigests});
    }
    return SerialiseBackup(record, items);
}

std::vector<std::uint8_t> SerialiseBackup(const BackupRecord& header, const std::vector<BackupItemRef>& items) {
    // Any request other than 1 or 3 is written as 2, and so is a request for 3 whose sector
    // digests are incomplete.
    std::uint32_t version = header.version == 1 ? 1 : 2;
    if (header.version == 3 && CarriesSectorDigests(header, items)) version = 3;
    const std::string rootPath = platform::WideToUtf8(header.rootPath);
    // An empty base purpose is stored as the purpose itself, so a record read back from version 2
    // or 3 can have this field filled where the source record had it empty.
    const std::string& basePurpose = header.basePurpose.empty() ? header.purpose : header.basePurpose;
    std::uint64_t itemBytes = 0;
    for (const BackupItemRef& item : items) itemBytes += item.oldBytes.size();
    // Made once at its final size: a backup may hold 64 MiB.
    std::vector<std::uint8_t> out;
    // 76 is the 60 bytes of fixed fields plus four 4-byte text prefixes. Version 1 stores three
    // texts, so it reserves slightly more than it uses.
    out.reserve(static_cast<std::size_t>(76 + header.sourceId.size() + rootPath.size() + header.purpose.size() +
                                         basePurpose.size() + items.size() * ItemHeadBytes(version) + itemBytes +
                                         SectorDigestBytes(version, header.sectorSize, itemBytes) + kTrailerBytes));
    out.insert(out.end(), kBackupMagic, kBackupMagic + sizeof(kBackupMagic));
    PutU32(out, version);
    PutU32(out, 0);
    out.push_back(header.rootKind);
    // Three zero bytes bring the sector size to offset 20, where ParseBackupBody loads it.
    out.insert(out.end(), 3, 0);
    PutU32(out, header.sectorSize);
    PutU64(out, header.deviceOffset);
    PutU64(out, header.deviceSize);
    PutU64(out, header.created);
    // Count and byte total come from `items`; the header's own itemCount and itemBytes are
    // ignored, as they are filled in by reading.
    PutU32(out, static_cast<std::uint32_t>(items.size()));
    PutU64(out, itemBytes);
    PutText(out, header.sourceId);
    PutText(out, rootPath);
    PutText(out, header.purpose);
    if (version >= 2) PutText(out, basePurpose);
    for (const BackupItemRef& item : items) {
        PutU64(out, item.offset);
        PutU64(out, item.oldBytes.size());
        if (version >= 2) {
            if (item.digestPresent) {
                out.insert(out.end(), item.digest.begin(), item.digest.end());
            } else {
                // Zeros stand for "no digest" and keep the item head at its fixed size; Verify
                // derives digestPresent from them.
                out.insert(out.end(), kTrailerBytes, 0);
            }
        }
        if (version == 3) {
            for (const Sha256Bytes& sector : item.sectorDigests) out.insert(out.end(), sector.begin(), sector.end());
        }
        out.insert(out.end(), item.oldBytes.begin(), item.oldBytes.end());
    }
    std::uint8_t trailer[kTrailerBytes];
    // The digest covers the bytes gathered so far, so nothing may be appended between this call
    // and the trailer. The empty result of a failure is refused by WriteBackupBytes.
    if (!Sha256(out.data(), out.size(), trailer)) return {};
    out.insert(out.end(), trailer, trailer + kTrailerBytes);
    return out;
}

// `available` may be smaller than `declaredSize`: ReadBackupHeader passes just the start of a
// file, while Verify passes the whole of it. Fields are read within `available`, and the size
// equation is checked against `declaredSize`.
bool ParseBackupBody(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t declaredSize,
                     BackupRecord& record, std::uint64_t& headerLength) {
    const ByteView view(bytes, bytes == nullptr ? 0 : available);
    // 60 bytes reach to the end of the item byte total, so the fixed-offset loads below stay
    // inside the buffer.
    if (!view.Fits(0, 60) || std::memcmp(view.data, kBackupMagic, sizeof(kBackupMagic)) != 0) return false;
    const std::uint32_t version = view.LoadU32Le(8);
    if (version < 1 || version > 3 || view.LoadU32Le(12) != 0 || view.LoadU8(16) > 6) return false;
    BackupRecord parsed;
    parsed.version = version;
    parsed.rootKind = view.LoadU8(16);
    parsed.sectorSize = view.LoadU32Le(20);
    parsed.deviceOffset = view.LoadU64Le(24);
    parsed.deviceSize = view.LoadU64Le(32);
    parsed.created = view.LoadU64Le(40);
    parsed.itemCount = view.LoadU32Le(48);
    parsed.itemBytes = view.LoadU64Le(52);
    FieldReader fields(view, 60);
    std::string rootPath;
    if (!fields.Text(kMaxBackupSourceId, parsed.sourceId) || !fields.Text(kMaxBackupRootPath, rootPath) ||
        !fields.Text(kMaxBackupPurpose, parsed.purpose)) {
        return false;
    }
    if (version >= 2 && !fields.Text(kMaxBackupPurpose, parsed.basePurpose)) return false;
    parsed.rootPath = platform::Utf8ToWide(rootPath);
    // An item holds at least one byte, so a total smaller than the count cannot be right.
    if (parsed.itemCount < 1 || parsed.itemCount > kMaxBackupItems || parsed.itemBytes < parsed.itemCount ||
        parsed.itemBytes > kMaxBackupItemBytes) {
        return false;
    }
    // Sector digests need whole sectors of a size that bounds their number.
    if (version == 3 && (parsed.sectorSize < kMinDigestSector || parsed.itemBytes % parsed.sectorSize != 0)) {
        return false;
    }
    // Every term is bounded above, so the sum cannot wrap.
    const std::uint64_t header = fields.At();
    // Exact equality rules out both missing and surplus bytes. For version 3 with four empty texts
    // and one 512-byte item in 512-byte sectors: 76 + 48 + 512 + 32 + 32 = 700.
    if (header + parsed.itemCount * ItemHeadBytes(version) + parsed.itemBytes +
            SectorDigestBytes(version, parsed.sectorSize, parsed.itemBytes) + kTrailerBytes !=
        declaredSize) {
        return false;
    }
    // Carries the caller's items over into the new record, since the assignment below replaces the
    // whole of `record` and this function promises to fill in header fields only.
    parsed.items = std::move(record.items);
    record = std::move(parsed);
    headerLength = header;
    return true;
}

namespace {

// The whole-file checks; with `items` it also collects the items.
bool Verify(const std::uint8_t* bytes, std::uint64_t size, BackupRecord& parsed, std::vector<BackupItem>* items) {
    // The minimum size also keeps the subtraction of the trailer length below from wrapping.
    if (bytes == nullptr || size < kMinBackupFile) return false;
    std::uint64_t header = 0;
    if (!ParseBackupBody(bytes, size, size, parsed, header)) return false;
    std::uint8_t digest[kTrailerBytes];
    const std::uint64_t body = size - kTrailerBytes;
    // Compared before the items are walked, so a damaged file fails here and no items are
    // collected from it.
    if (!Sha256(bytes, body, digest) || std::memcmp(digest, bytes + body, kTrailerBytes) != 0) return false;
    // The view ends before the trailer, so no item can claim trailer bytes as its own.
    const ByteView view(bytes, body);
    std::uint64_t at = header;
    std::uint64_t left = parsed.itemBytes;
    if (items != nullptr) items->reserve(parsed.itemCount);
    for (std::uint32_t i = 0; i < parsed.itemCount; ++i) {
        if (!view.Fits(at, 16)) return false;
        const std::uint64_t offset = view.LoadU64Le(at);
        const std::uint64_t length = view.LoadU64Le(at + 8);
        // `left` is what remains of the declared total. Refusing a longer item here keeps the
        // subtraction at the end of the loop from wrapping.
        if (length == 0 || length > left) return false;
        if (parsed.version == 3 && length % parsed.sectorSize != 0) return false;
        const std::uint64_t sectorDigests = SectorDigestBytes(parsed.version, parsed.sectorSize, length);
        const std::uint64_t head = ItemHeadBytes(parsed.version) + sectorDigests;
        if (!view.Fits(at, head) || !view.Fits(at + head, length)) return false;
        if (items != nullptr) {
            BackupItem item;
            item.offset = offset;
            if (parsed.version >= 2) {
                std::memcpy(item.digest.data(), bytes + at + 16, kTrailerBytes);
                item.digestPresent =
                    std::any_of(item.digest.begin(), item.digest.end(), [](std::uint8_t b) { return b != 0; });
            }
            item.sectorDigests.resize(static_cast<std::size_t>(sectorDigests / kTrailerBytes));
            for (std::size_t k = 0; k < item.sectorDigests.size(); ++k) {
                // 48 skips the offset, the length and the digest of the whole item.
                std::memcpy(item.sectorDigests[k].data(), bytes + at + 48 + k * kTrailerBytes, kTrailerBytes);
            }
            item.oldBytes.assign(bytes + at + head, bytes + at + head + length);
            items->push_back(std::move(item));
        }
        at += head + length;
        left -= length;
    }
    // The items must use up the declared total and end exactly at the trailer. One item of 512
    // bytes under a declared total of 1024 leaves 512 and fails.
    return left == 0 && at == body;
}

}  // namespace

bool VerifyBackupBytes(const std::uint8_t* bytes, std::uint64_t size, BackupRecord& record) {
    // Parsing goes into locals, and `record` is assigned after the last check.
    BackupRecord parsed;
    std::vector<BackupItem> items;
    if (!Verify(bytes, size, parsed, &items)) return false;
    parsed.items = std::move(items);
    record = std::move(parsed);
    return true;
}

bool VerifyBackupBytes(const std::uint8_t* bytes, std::uint64_t size) {
    BackupRecord parsed;
    return Verify(bytes, size, parsed, nullptr);
}

Result WriteBackupFile(const std::wstring& path, const std::wstring& folder, const BackupRecord& record) {
    return WriteBackupFile(SystemGateIo(), path, folder, record);
}

Result WriteBackupFile(GateIo& io, const std::wstring& path, const std::wstring& folder, const BackupRecord& record) {
    return WriteBackupBytes(io, path, folder, SerialiseBackup(record));
}

Result WriteBackupBytes(GateIo& io, const std::wstring& path, const std::wstring& folder,
                        const std::vector<std::uint8_t>& bytes) {
    // Empty bytes mean that serialising failed; returning before CreateBackup means no file is
    // created for them.
    if (bytes.empty()) return Result{ErrorCode::internal, 0};
    core::UniqueHandle file;
    if (const std::uint32_t error = io.CreateBackup(path, folder, file); error != err::kSuccess || !file.IsValid()) {
        // A reported success with an invalid handle still counts as a failure, and needs an error
        // code that says so.
        return Result{ErrorCode::write_error, error == err::kSuccess ? err::kInvalidHandle : error};
    }
    for (std::uint64_t at = 0; at < bytes.size();) {
        const std::uint64_t piece = std::min<std::uint64_t>(kFilePiece, bytes.size() - at);
        if (const std::uint32_t error = io.WriteBackup(file, bytes.data() + at, piece); error != err::kSuccess) {
            return WriteFailure(error);
        }
        at += piece;
    }
    // Ok is returned only after the flush has succeeded, so a caller that waits for it does not
    // overwrite sectors whose backup was merely written.
    if (const std::uint32_t error = io.FlushBackup(file, folder); error != err::kSuccess) {
        return Result{ErrorCode::write_error, error};
    }
    return Result::Ok();
}

core::UniqueHandle OpenBackupForReading(const std::wstring& path, std::uint32_t& error) {
    core::UniqueHandle file =
        core::CreateProtectedFile(path, core::ParentPath(path), acc::kGenericRead, acc::kShareRead, acc::kOpenExisting);
    error = file.IsValid() ? 0 : core::LastProtectedError();
    // Keeps the two outputs consistent: an invalid handle comes with a non-zero error even when no
    // error was recorded.
    if (!file.IsValid() && error == 0) error = err::kInvalidHandle;
    return file;
}

bool ReadWholeFile(const core::UniqueHandle& file, std::uint8_t* buffer, std::uint64_t size) {
    std::uint64_t at = 0;
    while (at < size) {
        std::uint64_t got = 0;
        const std::uint64_t piece = std::min(kFilePiece, size - at);
        // A read may return less than was asked, so the position advances by `got`. Zero bytes
        // means the file ended before `size`; without that test the loop would not end.
        if (platform::ReadNativeHandleAt(file.Get(), at, buffer + at, piece, got) != err::kSuccess || got == 0) {
            return false;
        }
        at += got;
    }
    return true;
}

namespace {

// Opens a backup for reading and tells its size: 1307 (untrusted folder or file) becomes the
// layer's untrusted-backup detail.
Result OpenSized(const std::wstring& path, core::UniqueHandle& file, std::uint64_t& size) {
    std::uint32_t error = 0;
    file = OpenBackupForReading(path, error);
    if (!file.IsValid()) {
        if (error == err::kInvalidOwner) return Result{ErrorCode::access_denied, kDetailUntrustedBackup};
        return SafetyError(error, ErrorCode::read_error);
    }
    if (const std::uint32_t sizeError = platform::NativeHandleSize(file.Get(), size); sizeError != err::kSuccess) {
        return Result{ErrorCode::read_error, sizeError};
    }
    return Result::Ok();
}

}  // namespace

Result CheckBackupFileHolds(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    // The expected bytes are verified before the file is opened, so equality with the file then
    // proves that the file is a valid backup too.
    if (!VerifyBackupBytes(bytes.data(), bytes.size())) return Result{ErrorCode::corrupt, 0};
    core::UniqueHandle file;
    std::uint64_t size = 0;
    if (const Result opened = OpenSized(path, file, size); !opened.ok()) return opened;
    if (size != bytes.size()) return Result{ErrorCode::corrupt, 0};
    // One reused buffer of at most 16 MiB, so the comparison does not hold a second copy of the
    // whole file.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, size)));
    for (std::uint64_t at = 0; at < size;) {
        std::uint64_t got = 0;
        const std::uint64_t want = std::min<std::uint64_t>(piece.size(), size - at);
        if (platform::ReadNativeHandleAt(file.Get(), at, piece.data(), want, got) != err::kSuccess || got == 0) {
            return Result{ErrorCode::read_error, err::kReadFault};
        }
        if (std::memcmp(piece.data(), bytes.data() + at, static_cast<std::size_t>(got)) != 0) {
            return Result{ErrorCode::corrupt, 0};
        }
        at += got;
    }
    return Result::Ok();
}

Result ReadBackupFile(const std::wstring& path, BackupRecord& record) {
    core::UniqueHandle file;
    std::uint64_t size = 0;
    if (const Result opened = OpenSized(path, file, size); !opened.ok()) return opened;
    // Checked before the allocation, so that an oversized file cannot dictate how much memory is
    // requested.
    if (size > kMaxBackupFile) return Result{ErrorCode::too_large, 0};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!ReadWholeFile(file, bytes.data(), size)) return Result{ErrorCode::read_error, err::kReadFault};
    if (!VerifyBackupBytes(bytes.data(), size, record)) return Result{ErrorCode::corrupt, 0};
    return Result::Ok();
}

// Success means that the header is well formed and accounts for the file size. Neither the
// trailing digest nor the items are checked, so ReadBackupFile is still needed before the contents
// are used.
bool ReadBackupHeader(const std::wstring& path, BackupRecord& record) {
    std::uint32_t error = 0;
    const core::UniqueHandle file = OpenBackupForReading(path, error);
    if (!file.IsValid()) return false;
    std::uint64_t size = 0;
    if (platform::NativeHandleSize(file.Get(), size) != err::kSuccess || size < kMinBackupFile ||
        size > kMaxBackupFile) {
        return false;
    }
    // At most 102,988 bytes are read, enough for the fixed fields and four texts of the greatest
    // allowed length.
    const std::uint64_t wanted = std::min(size, kMaxBackupHeader);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wanted));
    if (!ReadWholeFile(file, bytes.data(), wanted)) return false;
    std::uint64_t header = 0;
    return ParseBackupBody(bytes.data(), wanted, size, record, header);
}

}  // namespace velmora::engine::safety
