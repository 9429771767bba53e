#include "engine/image/digest_pipeline.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace velmora::engine::image {
namespace {

// Three buffers: one being hashed, one queued behind it, one being filled.
constexpr std::size_t kBuffers = 3;

}  // namespace

DigestPipeline::DigestPipeline(std::uint64_t pieceBytes)
    : pieceBytes_(std::max<std::uint64_t>(pieceBytes, 1)), hasher_(std::make_unique<safety::Sha256Hasher>()),
      spare_(kBuffers) {
    try {
        thread_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
        // No thread: Feed hashes on the caller's thread.
    }
}

DigestPipeline::~DigestPipeline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DigestPipeline::Feed(const std::uint8_t* data, std::uint64_t size) {
    if (!thread_.joinable()) {
        hasher_->Update(data, size);
        return;
    }
    // Small pieces (the sectors of a damaged area, written one by one) gather in one buffer and
    // go to the hashing thread when it is full: handing over every sector cost two thread
    // switches per sector, more than reading it.
    while (size > 0) {
        if (!filling_) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !spare_.empty(); });
            filling_ = std::move(spare_.back());
            spare_.pop_back();
            filling_->size = 0;
            if (filling_->bytes.size() < pieceBytes_) filling_->bytes.resize(static_cast<std::size_t>(pieceBytes_));
        }
        const std::uint64_t n = std::min(size, pieceBytes_ - filling_->size);
        std::memcpy(filling_->bytes.data() + filling_->size, data, static_cast<std::size_t>(n));
        filling_->size += n;
        data += n;
        size -= n;
        if (filling_->size == pieceBytes_) QueueFilling();
    }
}

void DigestPipeline::QueueFilling() {
    if (!filling_) return;
    {
        std::lock_guard lock(mutex_);
        if (filling_->size == 0) {
            spare_.push_back(std::move(*filling_));
        } else {
            queued_.push_back(std::move(*filling_));
        }
    }
    filling_.reset();
    changed_.notify_all();
}

void DigestPipeline::Work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;
        Piece piece = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        lock.unlock();
        hasher_->Update(piece.bytes.data(), piece.size);
        lock.lock();
        busy_ = false;
        spare_.push_back(std::move(piece));
        changed_.notify_all();
    }
}

void DigestPipeline::WaitUntilDrained(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return queued_.empty() && !busy_; });
}

void DigestPipeline::Restart() {
    if (filling_) filling_->size = 0;  // given back unhashed
    QueueFilling();
    std::unique_lock lock(mutex_);
    WaitUntilDrained(lock);
    hasher_ = std::make_unique<safety::Sha256Hasher>();
}

bool DigestPipeline::Finish(Digest& out) {
    QueueFilling();
    std::unique_lock lock(mutex_);
    WaitUntilDrained(lock);
    return hasher_->Finish(out);
}

}  // namespace velmora::engine::image
