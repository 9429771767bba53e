/*
 * Moves the bytes of one session file through an open handle in file order and can fold the
 * passing bytes into a running CRC. Callers switch the CRC on once the header is through and off
 * before the trailer, so it covers the index section alone. Both classes keep a reference to the
 * handle, which must outlive them. ReadSessionPreamble works on a fresh reader and, on success,
 * leaves it at the first byte of the index section.
 */
#include "engine/session/session_file.h"

#include <algorithm>
#include <cstring>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "platform/native_handle.h"
#include "platform/win32_errors.h"

namespace velmora::engine::session {
namespace {

constexpr std::uint64_t kMaxPiece = 1024ull * 1024 * 1024;
constexpr std::size_t kReadBuffer = 1024 * 1024;
constexpr std::size_t kMinReadBuffer = 4096;

}  // namespace

// The previous value goes in as the start of the next one, so a section folded piece by piece
// gives the same CRC as one folded whole.
void RunningCrc::Fold(const void* data, std::uint64_t length) {
    if (!on_) return;
    crc_ = core::Crc32(data, length, crc_);
    bytes_ += length;
}

SessionFileWriter::SessionFileWriter(const core::UniqueHandle& file, const ContinueFn& keepGoing)
    : file_(file), keepGoing_(keepGoing) {}

bool SessionFileWriter::Write(const void* data, std::uint64_t length) {
    if (error_ != 0) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        if (keepGoing_ && !keepGoing_(written_)) {
            // A stop is kept as an error too, so later writes fail at once and the caller sees a
            // non-zero Error().
            error_ = platform::win32err::kWriteFault;
            return false;
        }
        const std::uint64_t piece = std::min(length, kMaxPiece);
        const std::uint32_t status = platform::WriteNativeHandle(file_.Get(), bytes, piece);
        if (status != 0) {
            error_ = status;
            return false;
        }
        // Folded only after the write succeeded, so the CRC and the byte counts cover the same
        // bytes.
        crc_.Fold(bytes, piece);
        written_ += piece;
        bytes += piece;
        length -= piece;
    }
    return true;
}

SessionFileReader::SessionFileReader(const core::UniqueHandle& file) : file_(file) {}

bool SessionFileReader::Refill() {
    if (!buffer_) {
        std::uint64_t fileSize = 0;
        if (platform::NativeHandleSize(file_.Get(), fileSize) != 0) fileSize = kReadBuffer;
        // A file of 300,000 bytes gets a buffer of that size, one of 100 bytes gets 4,096 and one
        // of 5 MiB gets 1 MiB. When the size cannot be read, the full 1 MiB is taken.
        bufferSize_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(fileSize, kMinReadBuffer, kReadBuffer));
        buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize_);
    }
    std::uint64_t got = 0;
    if (platform::ReadNativeHandleAt(file_.Get(), fileAt_, buffer_.get(), bufferSize_, got) != 0) return false;
    bufferAt_ = 0;
    bufferEnd_ = static_cast<std::size_t>(got);
    fileAt_ += got;
    // The end of the file and a failed read both give false, so Read cannot deliver a partly
    // filled request as complete.
    return got != 0;
}

bool SessionFileReader::Read(void* buffer, std::uint64_t length) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        // Buffered bytes go out first, which keeps the order. With 4,000 bytes buffered, a request
        // of 1,572,864 copies those and reads the other 1,568,864 directly.
        if (bufferAt_ == bufferEnd_) {
            // Large requests go straight to the file, without the copy.
            if (length >= kReadBuffer) {
                const std::uint64_t piece = std::min(length, kMaxPiece);
                std::uint64_t got = 0;
                if (platform::ReadNativeHandleAt(file_.Get(), fileAt_, out, piece, got) != 0 || got != piece) return false;
                fileAt_ += got;
                crc_.Fold(out, got);
                out += got;
                length -= got;
                continue;
            }
            if (!Refill()) return false;
        }
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, bufferEnd_ - bufferAt_));
        std::memcpy(out, buffer_.get() + bufferAt_, piece);
        // Folded when handed out, not when buffered: Refill may already have read past the section
        // into the trailer.
        crc_.Fold(out, piece);
        bufferAt_ += piece;
        out += piece;
        length -= piece;
    }
    return true;
}

bool ReadSessionPreamble(SessionFileReader& reader, SessionHeader& header) {
    std::uint8_t preamble[kPreambleBytes];
    if (!reader.Read(preamble, sizeof preamble) || std::memcmp(preamble, kSessionMagic, 8) != 0) return false;
    const ByteView view(preamble, sizeof preamble);
    const std::uint32_t version = view.LoadU32Le(8);
    const std::uint32_t headerBytes = view.LoadU32Le(12);
    if ((version != 2 && version != 3) || headerBytes > kMaxHeaderBytes) return false;
    // Grown as the bytes arrive, so that a damaged length costs no more memory than the file has.
    std::vector<std::uint8_t> block;
    while (block.size() < headerBytes) {
        const std::size_t have = block.size();
        const std::size_t piece = std::min<std::size_t>(kReadBuffer, headerBytes - have);
        block.resize(have + piece);
        if (!reader.Read(block.data() + have, piece)) return false;
    }
    std::uint8_t check[4];
    if (!reader.Read(check, sizeof check)) return false;
    // Checked before decoding, so a damaged block is refused before its fields are looked at.
    if (ByteView(check, 4).LoadU32Le(0) != core::Crc32(block.data(), block.size())) return false;
    return DecodeSessionHeader(block.data(), block.size(), version, header);
}

}  // namespace velmora::engine::session
