#include "engine/fs/reader_gate.h"

#include <algorithm>
#include <vector>

namespace velmora::engine::fs {
namespace {

// The gates this thread holds, innermost last: a thread holds a few at most (a wrapper's and the
// reader's own opener's).
thread_local std::vector<const ReaderGate*> tHeld;

}  // namespace

ReaderGate::Pass::Pass(Pass&& other) noexcept : gate_(other.gate_), mode_(other.mode_) {
    other.mode_ = Mode::kNested;
}

ReaderGate::Pass::~Pass() {
    if (mode_ == Mode::kNested) return;
    const auto it = std::find(tHeld.rbegin(), tHeld.rend(), gate_);
    if (it != tHeld.rend()) tHeld.erase(std::next(it).base());
    if (mode_ == Mode::kShared) {
        gate_->mutex_.unlock_shared();
    } else {
        gate_->mutex_.unlock();
    }
}

bool ReaderGate::HeldByThisThread() const { return std::find(tHeld.begin(), tHeld.end(), this) != tHeld.end(); }

ReaderGate::Pass ReaderGate::Enter(Pass::Mode mode) {
    if (HeldByThisThread()) return Pass(this, Pass::Mode::kNested);
    if (mode == Pass::Mode::kShared) {
        mutex_.lock_shared();
    } else {
        mutex_.lock();
    }
    tHeld.push_back(this);
    return Pass(this, mode);
}

}  // namespace velmora::engine::fs
