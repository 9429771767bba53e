#include "engine/session/session_file.h"

#include <algorithm>
#include <cstring>

#include "core/checksums.h"
#include "engine/formats/byte_view.h"
#include "platform/native_handle.h"
#include "platform/win32_errors.h"

namespace velmora::engine::session {
namespace {

constexpr std::uint64_t kMaxPiece = 1024ull * 1024 * 1024;
constexpr std::size_t kReadBuffer = 1024 * 1024;

}  // namespace

SessionFileWriter::SessionFileWriter(const core::UniqueHandle& file, const ContinueFn& keepGoing)
    : file_(file), keepGoing_(keepGoing) {}

void SessionFileWriter::StartCrc() {
    crc_ = 0;
    crcBytes_ = 0;
    crcOn_ = true;
}

bool SessionFileWriter::Write(const void* data, std::uint64_t length) {
    if (error_ != 0) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        if (keepGoing_ && !keepGoing_(written_)) {
            error_ = platform::win32err::kWriteFault;
            return false;
        }
        const std::uint64_t piece = std::min(length, kMaxPiece);
        const std::uint32_t status = platform::WriteNativeHandle(file_.Get(), bytes, piece);
        if (status != 0) {
            error_ = status;
            return false;
        }
        if (crcOn_) {
            crc_ = core::Crc32(bytes, piece, crc_);
            crcBytes_ += piece;
        }
        written_ += piece;
        bytes += piece;
        length -= piece;
    }
    return true;
}

SessionFileReader::SessionFileReader(const core::UniqueHandle& file) : file_(file) {}

void SessionFileReader::StartCrc() {
    crc_ = 0;
    crcBytes_ = 0;
    crcOn_ = true;
}

bool SessionFileReader::Refill() {
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    std::uint64_t got = 0;
    if (platform::ReadNativeHandleAt(file_.Get(), fileAt_, buffer_.data(), buffer_.size(), got) != 0) return false;
    bufferAt_ = 0;
    bufferEnd_ = static_cast<std::size_t>(got);
    fileAt_ += got;
    return got != 0;
}

bool SessionFileReader::Read(void* buffer, std::uint64_t length) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        if (bufferAt_ == bufferEnd_) {
            // Large requests go straight to the file, without the copy.
            if (length >= kReadBuffer) {
                const std::uint64_t piece = std::min(length, kMaxPiece);
                std::uint64_t got = 0;
                if (platform::ReadNativeHandleAt(file_.Get(), fileAt_, out, piece, got) != 0 || got != piece) return false;
                fileAt_ += got;
                if (crcOn_) {
                    crc_ = core::Crc32(out, got, crc_);
                    crcBytes_ += got;
                }
                out += got;
                length -= got;
                continue;
            }
            if (!Refill()) return false;
        }
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, bufferEnd_ - bufferAt_));
        std::memcpy(out, buffer_.data() + bufferAt_, piece);
        if (crcOn_) {
            crc_ = core::Crc32(out, piece, crc_);
            crcBytes_ += piece;
        }
        bufferAt_ += piece;
        out += piece;
        length -= piece;
    }
    return true;
}

bool ReadSessionPreamble(SessionFileReader& reader, SessionHeader& header) {
    std::uint8_t preamble[kPreambleBytes];
    if (!reader.Read(preamble, sizeof preamble) || std::memcmp(preamble, kSessionMagic, 8) != 0) return false;
    const formats::ByteView view(preamble, sizeof preamble);
    const std::uint32_t version = view.LoadU32Le(8);
    const std::uint32_t headerBytes = view.LoadU32Le(12);
    if ((version != 2 && version != 3) || headerBytes > kMaxHeaderBytes) return false;
    std::vector<std::uint8_t> block(headerBytes);
    if (!reader.Read(block.data(), block.size())) return false;
    std::uint8_t check[4];
    if (!reader.Read(check, sizeof check)) return false;
    if (formats::ByteView(check, 4).LoadU32Le(0) != core::Crc32(block.data(), block.size())) return false;
    return DecodeSessionHeader(block.data(), block.size(), version, header);
}

}  // namespace velmora::engine::session
