#pragma once
// Who may call into one file-system reader at a time. A walk over the volume (the enumeration, the
// free-space walk, a change of its settings) runs alone. Reads of single entries (opening their
// data, their extents, a verdict) run alone as well, unless the reader serves them side by side
// (IFileSystem::ServesReadsConcurrently): then they share the gate, and recovery's copying threads
// open their files without waiting for each other. A call made on a thread that already holds the
// gate passes straight through: a reader's enumeration hands entries to a sink, which asks the
// same reader for verdicts and extents on that thread.
#include <shared_mutex>

namespace velmora::engine::fs {

class ReaderGate {
public:
    explicit ReaderGate(bool concurrentReads) : concurrentReads_(concurrentReads) {}
    ReaderGate(const ReaderGate&) = delete;
    ReaderGate& operator=(const ReaderGate&) = delete;

    // Held until it goes out of scope.
    class [[nodiscard]] Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass();

    private:
        friend class ReaderGate;
        enum class Mode { kNested, kShared, kAlone };
        Pass(ReaderGate* gate, Mode mode) : gate_(gate), mode_(mode) {}
        ReaderGate* gate_;
        Mode mode_;
    };

    // For a call on one entry: shared where the reader allows it.
    [[nodiscard]] Pass ForEntry() { return Enter(concurrentReads_ ? Pass::Mode::kShared : Pass::Mode::kAlone); }
    // For a walk over the volume or a change of the reader's state.
    [[nodiscard]] Pass Alone() { return Enter(Pass::Mode::kAlone); }

private:
    Pass Enter(Pass::Mode mode);
    [[nodiscard]] bool HeldByThisThread() const;

    const bool concurrentReads_;
    std::shared_mutex mutex_;
};

}  // namespace velmora::engine::fs
