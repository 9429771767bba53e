#pragma once
// Reads a list of byte ranges of a device in order on a thread of its own, into a small ring of
// large buffers, while the consumer works on the buffers already filled. The device sees one
// sequential stream; memory stays at most 4 buffers of at most 64 MiB.
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/io/block_device.h"
#include "engine/io/byte_range.h"

namespace velmora::engine {

// One filled buffer handed to the consumer; valid until it is given back with Release, and never
// after Stop (the buffers are freed there).
struct ReadAheadBlock {
    std::uint64_t offset = 0;  // device offset of the first byte
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    std::uint32_t zeroFilledSectors = 0;  // what the device's Read reported for this block
    std::uint32_t slot = 0;               // ring index, passed back with Release
    // The status of the device's Read for this block. Not 0: some of the bytes are not the
    // device's (zero-filled, possibly without a count, as when a bounce buffer could not be had:
    // status 8); the block must not be taken as read, whatever zeroFilledSectors says.
    std::uint32_t status = 0;
    // The device ranges this very read zero-filled (a device's list of bad ranges also keeps weak
    // sectors that read now).
    std::vector<ByteRange> failed;

    // Every byte came from the device.
    [[nodiscard]] bool IsClean() const { return status == 0 && zeroFilledSectors == 0; }
};

class ReadAheadReader {
public:
    // Starts reading `ranges` (clipped to the device; empty means the whole device) in buffers of
    // `chunkBytes` (0 = the read policy's chunk; at most 64 MiB). Throws std::system_error only
    // when the thread cannot be made; a reader that cannot start comes back already finished,
    // with the reason in result(): {14, 0} no device, {14, 8} no buffer.
    // A stop (Stop, or a cancel seen by Next) ends the device read under way at its next raw read
    // (io/read_cancel.h); so does `cancel` when given, at once, which must outlive Stop.
    [[nodiscard]] static ReadAheadReader Start(std::shared_ptr<io::BlockDevice> device, std::vector<ByteRange> ranges,
                                               std::uint64_t chunkBytes, const core::CancelToken* cancel = nullptr);

    ReadAheadReader() = default;
    // Stops the worker when the owner forgot to.
    ~ReadAheadReader();
    ReadAheadReader(ReadAheadReader&& other) noexcept;
    ReadAheadReader& operator=(ReadAheadReader&& other) noexcept;
    ReadAheadReader(const ReadAheadReader&) = delete;
    ReadAheadReader& operator=(const ReadAheadReader&) = delete;

    // The next block in range order, or false at the end, on cancel (seen within 20 ms), on a
    // fatal read, or while the consumer holds every buffer; then result() says which.
    [[nodiscard]] bool Next(ReadAheadBlock& out, const core::CancelToken& cancel);
    // Gives a block's buffer back to the worker; anything not handed out is ignored.
    void Release(const ReadAheadBlock& block);
    // Ends the worker, waits for it and frees the buffers. Not from the worker thread.
    void Stop();

    // {0, 0} all read; {1, 0} cancelled; {14, 0} no device or every buffer held; {14, 8} no buffer;
    // else the fatal read's {ResultCodeFromWin32(status), status}, code 13 for a lost device.
    [[nodiscard]] Result result() const;

private:
    struct State;
    static void Work(const std::shared_ptr<State>& state);
    void StopOrAbandon() noexcept;

    // Shared with the worker, which keeps it alive until it has ended.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace velmora::engine
