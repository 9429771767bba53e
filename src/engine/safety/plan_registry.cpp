/*
 * Keeps the prepared plans in one deque behind one mutex. Each public method takes the lock first,
 * and records leave as copies, so no caller holds a pointer into the deque. A record is added, can
 * be given a token while it is writable and uncommitted, and is finally marked committed.
 */
#include "engine/safety/plan_registry.h"

#include <deque>
#include <mutex>

#include "platform/sha256.h"

namespace velmora::engine::safety {
namespace {

std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::deque<PlanRecord>& Records() {
    static std::deque<PlanRecord> records;
    return records;
}

// The caller must hold the mutex and drop the pointer before releasing it, since Add can evict the
// record. With duplicate ids the oldest record wins.
PlanRecord* FindLocked(std::uint64_t planId) {
    for (PlanRecord& record : Records()) {
        if (record.planId == planId) return &record;
    }
    return nullptr;
}

}  // namespace

void PlanRegistry::Add(PlanRecord record) {
    std::lock_guard lock(RegistryMutex());
    auto& records = Records();
    records.push_back(std::move(record));
    while (records.size() > kMaxPlanRecords) records.pop_front();
}

std::optional<PlanRecord> PlanRegistry::Find(std::uint64_t planId) {
    std::lock_guard lock(RegistryMutex());
    const PlanRecord* record = FindLocked(planId);
    if (record == nullptr) return std::nullopt;
    return *record;
}

std::optional<std::array<std::uint8_t, 16>> PlanRegistry::IssueToken(std::uint64_t planId) {
    std::lock_guard lock(RegistryMutex());
    // Zero is the default planId, so it never gets a token, even if a record carries it.
    PlanRecord* record = planId == 0 ? nullptr : FindLocked(planId);
    if (record == nullptr || record->committed || !record->writable) return std::nullopt;
    std::array<std::uint8_t, 16> token{};
    if (!platform::RandomBytes(token.data(), token.size())) return std::nullopt;
    // A repeated call replaces the earlier token.
    record->token = token;
    record->confirmed = true;
    return token;
}

std::optional<PlanRecord> PlanRegistry::TakeForCommit(std::uint64_t planId,
                                                     const std::function<std::string(const PlanRecord*)>& check,
                                                     std::string& refusal) {
    std::lock_guard lock(RegistryMutex());
    PlanRecord* record = FindLocked(planId);
    // `check` must itself refuse a committed record, and must not call the registry, whose mutex
    // is not recursive. Checking and marking under one lock keeps two commits from both seeing the
    // plan as uncommitted.
    refusal = check(record);
    if (!refusal.empty() || record == nullptr) return std::nullopt;
    record->committed = true;
    return *record;
}

void PlanRegistry::ClearForTesting() {
    std::lock_guard lock(RegistryMutex());
    Records().clear();
}

}  // namespace velmora::engine::safety
