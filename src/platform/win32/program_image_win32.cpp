#include <windows.h>

#include <cstring>

#include "platform/program_image.h"

namespace velmora::platform {

std::vector<std::uint8_t> OwnVersionResource() {
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION);
    if (found == nullptr) return {};
    const DWORD size = ::SizeofResource(module, found);
    HGLOBAL loaded = ::LoadResource(module, found);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (bytes == nullptr || size == 0) return {};
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    return std::vector<std::uint8_t>(first, first + size);
}

std::vector<std::uint8_t> OwnImageHeaders() {
    // The loader maps at least the first page of an image: the DOS and PE headers lie in it.
    const auto* base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
    if (base == nullptr) return {};
    return std::vector<std::uint8_t>(base, base + 4096);
}

}  // namespace velmora::platform
