#pragma once
// A read held still part-way while a test acts, however fast or slow the machine runs: armed for
// the first read of a given byte (or the read with a given number), that read waits in the device
// until the test lets it go. Devices of the tests call Before ahead of each read.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora::test {

class ReadHold {
public:
    // The first read from now on that covers the byte at `offset` waits.
    void HoldByte(std::uint64_t offset);
    // The read numbered `number` (as the device counts its reads, from 1) waits.
    void HoldRead(std::uint64_t number);
    // Whether a held read waits now.
    [[nodiscard]] bool Held() const;
    // Lets the waiting read go on; an armed hold that caught nothing yet stays armed.
    void Release();
    // Disarms the hold and lets a waiting read go: what a test does however it ends.
    void Stop();

    // Called by the device before its read number `number` of [offset, offset + length).
    void Before(std::uint64_t offset, std::uint64_t length, std::uint64_t number);

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool armed_ = false;
    std::uint64_t byte_ = 0;
    std::uint64_t number_ = 0;    // 0: by byte
    std::uint64_t caught_ = 0;    // reads held so far
    std::uint64_t let_ = 0;       // of them, let go
};

// Stops a hold however a test ends: a run's thread must not outlive the test waiting in a held
// read.
class HoldGuard {
public:
    explicit HoldGuard(ReadHold& hold) : hold_(hold) {}
    ~HoldGuard() { hold_.Stop(); }
    HoldGuard(const HoldGuard&) = delete;
    HoldGuard& operator=(const HoldGuard&) = delete;

private:
    ReadHold& hold_;
};

}  // namespace velmora::test
