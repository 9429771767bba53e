/*
 * Blocks one matching call of Before per arming until Release or Stop lets it go; the two counters
 * differ while a caller is parked.
 */
#include "support/read_hold.h"

namespace velmora::test {

void ReadHold::HoldByte(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    byte_ = offset;
    number_ = 0;
}

void ReadHold::HoldRead(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    armed_ = number != 0;
    number_ = number;
}

bool ReadHold::Held() const {
    std::lock_guard lock(mutex_);
    return caught_ != let_;
}

void ReadHold::Release() {
    {
        std::lock_guard lock(mutex_);
        let_ = caught_;
    }
    released_.notify_all();
}

void ReadHold::Stop() {
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        let_ = caught_;
    }
    released_.notify_all();
}

void ReadHold::Before(std::uint64_t offset, std::uint64_t length, std::uint64_t number) {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    // Subtracting avoids overflow in offset + length: byte 700 lies in 512 bytes from 512, since
    // 188 < 512.
    const bool caught = number_ != 0 ? number == number_ : offset <= byte_ && byte_ - offset < length;
    if (!caught) return;
    armed_ = false;
    // This ticket keeps a spurious wakeup from ending the wait.
    const std::uint64_t hold = ++caught_;
    released_.wait(lock, [&] { return let_ >= hold; });
}

}  // namespace velmora::test
