#pragma once
// Sequential writing and reading of one session file, with the running CRC-32 that the trailer
// checks over the index section.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/unique_handle.h"
#include "engine/session/session_header.h"

namespace velmora::engine::session {

// The CRC-32 of the bytes that pass while it is switched on, and their count.
class RunningCrc {
public:
    void Start() {
        crc_ = 0;
        bytes_ = 0;
        on_ = true;
    }
    void Stop() { on_ = false; }
    void Fold(const void* data, std::uint64_t length);
    [[nodiscard]] std::uint32_t Crc() const { return crc_; }
    [[nodiscard]] std::uint64_t Bytes() const { return bytes_; }

private:
    bool on_ = false;
    std::uint64_t bytes_ = 0;
    std::uint32_t crc_ = 0;
};

// Asked with the bytes written so far before every write; false stops the save.
using ContinueFn = std::function<bool(std::uint64_t written)>;

class SessionFileWriter {
public:
    SessionFileWriter(const core::UniqueHandle& file, const ContinueFn& keepGoing);

    // Writes all bytes in pieces of at most 1 GiB. After the first failure every write fails at
    // once; Error() tells the Win32 error (29 when the system gave none or the save was stopped).
    [[nodiscard]] bool Write(const void* data, std::uint64_t length);
    // Resets the running CRC and its byte count and folds every later write into it.
    void StartCrc() { crc_.Start(); }
    void StopCrc() { crc_.Stop(); }

    [[nodiscard]] std::uint32_t Error() const { return error_; }
    [[nodiscard]] std::uint64_t Written() const { return written_; }
    [[nodiscard]] std::uint32_t Crc() const { return crc_.Crc(); }
    [[nodiscard]] std::uint64_t CrcBytes() const { return crc_.Bytes(); }

private:
    const core::UniqueHandle& file_;
    const ContinueFn& keepGoing_;
    std::uint32_t error_ = 0;
    std::uint64_t written_ = 0;
    RunningCrc crc_;
};

// Reads from the start of the file through a 1 MiB buffer. A request that the file cannot fill
// completely, or a read failure, gives false.
class SessionFileReader {
public:
    explicit SessionFileReader(const core::UniqueHandle& file);

    [[nodiscard]] bool Read(void* buffer, std::uint64_t length);
    void StartCrc() { crc_.Start(); }
    void StopCrc() { crc_.Stop(); }
    [[nodiscard]] std::uint32_t Crc() const { return crc_.Crc(); }
    [[nodiscard]] std::uint64_t CrcBytes() const { return crc_.Bytes(); }

private:
    bool Refill();

    const core::UniqueHandle& file_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // no larger than the file, at most 1 MiB
    std::size_t bufferSize_ = 0;
    std::size_t bufferAt_ = 0;
    std::size_t bufferEnd_ = 0;
    std::uint64_t fileAt_ = 0;
    RunningCrc crc_;
};

// Preamble, header block and header check: magic "VXSESS01", version 2 or 3, a header of at most
// 16 MiB whose CRC-32 matches, decoded. The reader's running CRC is not used.
[[nodiscard]] bool ReadSessionPreamble(SessionFileReader& reader, SessionHeader& header);

inline constexpr char kSessionMagic[8] = {'V', 'X', 'S', 'E', 'S', 'S', '0', '1'};
inline constexpr char kTrailerMagic[8] = {'V', 'X', 'S', 'E', 'N', 'D', '0', '1'};
inline constexpr std::uint32_t kPreambleBytes = 16;
inline constexpr std::uint32_t kTrailerBytes = 20;

}  // namespace velmora::engine::session
