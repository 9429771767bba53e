#pragma once
// The bookkeeping of a scan run's periodic session saves: when the last one started, and whether
// one is queued or running. The mark is held by a guard inside the queued save task, so it is
// cleared when the task ends and also when the worker pool discards the task unrun. The final
// save does not wait for the mark: the pool discards its queue at shut-down only after joining
// its workers, so a wait for a discarded save would never end. The scan's own save lock keeps
// the two saves from overlapping instead.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "pages/files/file_scan.h"

namespace velmora::pages::files {

class SaveSlot {
public:
    static constexpr std::uint64_t kPeriodMs = 30000;

    explicit SaveSlot(std::uint64_t startTick, std::uint64_t periodMs = kPeriodMs)
        : period_(periodMs), lastSave_(startTick) {}

    // Clears the busy mark when the last copy of the task holding it goes away.
    class Claim {
    public:
        explicit Claim(std::shared_ptr<SaveSlot> slot) : slot_(std::move(slot)) {}
        ~Claim() { slot_->busy_.store(false); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        std::shared_ptr<SaveSlot> slot_;
    };

    // A claim when a save is due at `now` and none is queued or running; null otherwise.
    [[nodiscard]] static std::shared_ptr<Claim> TryClaim(const std::shared_ptr<SaveSlot>& slot, std::uint64_t now) {
        if (now - slot->lastSave_.load() < slot->period_) return nullptr;
        if (slot->busy_.exchange(true)) return nullptr;
        slot->lastSave_.store(now);
        return std::make_shared<Claim>(slot);
    }

    [[nodiscard]] bool Busy() const { return busy_.load(); }

private:
    const std::uint64_t period_;
    std::atomic<std::uint64_t> lastSave_;
    std::atomic<bool> busy_{false};
};

// At most one progress post per 50 ms; the finishing report and the first of each phase always
// pass: the report after it may be long in coming (a read that stalls as carving begins), and the
// page would show the phase before meanwhile, without the pause that carving offers.
class PostGate {
public:
    static constexpr std::uint64_t kIntervalMs = 50;
    [[nodiscard]] bool Pass(std::uint64_t now, ScanPhase phase) {
        const bool always = phase == ScanPhase::Finishing || phase_.exchange(phase) != phase;
        std::uint64_t last = last_.load();
        if (!always && now - last < kIntervalMs) return false;
        if (!last_.compare_exchange_strong(last, now) && !always) return false;
        return true;
    }

private:
    std::atomic<std::uint64_t> last_{0};
    std::atomic<ScanPhase> phase_{ScanPhase::Preparing};
};

}  // namespace velmora::pages::files
