/*
 * Closes a search handle with FindClose on destruction, on move assignment or on an explicit
 * Close; a move hands the handle over and leaves the source empty.
 */
#pragma once
// Move-only owner of one FindFirstFileExW search handle.
#include <windows.h>

#include <utility>

namespace velmora::core {

class UniqueFindHandle {
public:
    UniqueFindHandle() = default;
    explicit UniqueFindHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueFindHandle() { Close(); }
    UniqueFindHandle(UniqueFindHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    UniqueFindHandle& operator=(UniqueFindHandle&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    UniqueFindHandle(const UniqueFindHandle&) = delete;
    UniqueFindHandle& operator=(const UniqueFindHandle&) = delete;

    // Null counts as empty too, besides the INVALID_HANDLE_VALUE that a failed search returns.
    [[nodiscard]] bool IsValid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE Get() const { return handle_; }
    void Close() {
        if (IsValid()) ::FindClose(handle_);
        // Resetting the handle makes a second Close, or the destructor after it, do nothing.
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace velmora::core
