#pragma once
// Move-only owner of one OS handle (a HANDLE on Windows, a descriptor on POSIX).
#include <memory>
#include <string>
#include <utility>

#include "platform/native_handle.h"

namespace velmora::core {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(platform::NativeHandle handle) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept { MoveFrom(other); }
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    // True unless empty or the failure value of an open call, so a holder may take a failed
    // open's result and still be destroyed safely.
    [[nodiscard]] bool IsValid() const { return platform::IsUsableNativeHandle(handle_); }
    [[nodiscard]] platform::NativeHandle Get() const { return handle_; }

    // Closes what is held (when usable) and holds `handle` instead.
    void Reset(platform::NativeHandle handle = platform::EmptyNativeHandle()) {
        platform::CloseNativeHandle(handle_);
        handle_ = handle;
        folder_.reset();
        leafName_.clear();
    }
    [[nodiscard]] platform::NativeHandle Release() {
        return std::exchange(handle_, platform::EmptyNativeHandle());
    }

    // POSIX keeps, beside a file opened by the protected-file functions, the folder it was opened
    // in and its name there: renames and deletes by handle then act relative to that folder and
    // never resolve the path again. Windows renames and deletes through the file handle itself.
    void SetAnchor(UniqueHandle&& folder, std::wstring leafName) {
        folder_ = std::make_unique<UniqueHandle>(std::move(folder));
        leafName_ = std::move(leafName);
    }
    [[nodiscard]] const UniqueHandle* AnchorFolder() const { return folder_.get(); }
    [[nodiscard]] const std::wstring& AnchorName() const { return leafName_; }
    void SetAnchorName(std::wstring leafName) { leafName_ = std::move(leafName); }

private:
    void MoveFrom(UniqueHandle& other) {
        handle_ = std::exchange(other.handle_, platform::EmptyNativeHandle());
        folder_ = std::move(other.folder_);
        leafName_ = std::move(other.leafName_);
    }

    platform::NativeHandle handle_ = platform::EmptyNativeHandle();
    std::unique_ptr<UniqueHandle> folder_;
    std::wstring leafName_;
};

}  // namespace velmora::core
