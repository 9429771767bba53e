#pragma once
// A SHA-256 fed on a thread of its own, in the order the pieces come: the imaging job hands it
// the bytes it has just written and goes on reading and writing while they are hashed, so that
// hashing overlaps the copy instead of adding to it. Pieces are copied into a few buffers of
// the pipeline's own, each handed over once full (or at Finish); Feed waits only while all of
// them are queued. When no thread can be started the pieces are hashed at once on the caller's
// thread.
//
// One owner thread calls every member and alone touches the buffer being filled; the hashing
// thread touches only the queue (under the mutex) and the hasher (only while it holds a queued
// piece).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/image/image_map.h"
#include "engine/safety/sha256.h"

namespace velmora::engine::image {

class DigestPipeline {
public:
    // `pieceBytes`: the size of each buffer (a piece larger than that is fed in several).
    explicit DigestPipeline(std::uint64_t pieceBytes);
    ~DigestPipeline();
    DigestPipeline(const DigestPipeline&) = delete;
    DigestPipeline& operator=(const DigestPipeline&) = delete;

    void Feed(const std::uint8_t* data, std::uint64_t size);
    // Drops what was hashed so far: the next byte fed is the first of a new digest.
    void Restart();
    // Waits for every piece fed and finishes the digest; false when any hash call failed (or the
    // hash object could not be made). The pipeline is then spent until Restart.
    [[nodiscard]] bool Finish(Digest& out);

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::uint64_t size = 0;
    };

    // Hands the buffer being filled to the hashing thread (an empty one back to the spares).
    void QueueFilling();
    void Work();
    void WaitUntilDrained(std::unique_lock<std::mutex>& lock);

    const std::uint64_t pieceBytes_;
    std::unique_ptr<safety::Sha256Hasher> hasher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queued_;  // fed, waiting for the hashing thread
    std::vector<Piece> spare_;  // buffers to fill
    std::optional<Piece> filling_;  // the owner's buffer being filled, not yet queued
    bool busy_ = false;         // the hashing thread holds a piece
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::engine::image
