/*
 * Supplies the raw bytes of a language pack stored as a resource and the user's preferred display
 * languages as tags. LoadLanguagePack returns nullopt if any step of the resource lookup fails;
 * PreferredUiLanguages returns an empty list on failure.
 */
#include <windows.h>

#include "platform/language.h"

namespace velmora::platform {

std::optional<std::span<const std::uint8_t>> LoadLanguagePack(int resourceId) {
    // The packs live in the module that holds this code (the executable, or a DLL linking it).
    HMODULE module = nullptr;
    // The function's own address identifies the module. The reference count stays unchanged, so no
    // FreeLibrary is owed.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&LoadLanguagePack), &module)) {
        return std::nullopt;
    }
    HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(resourceId), RT_RCDATA);
    if (resource == nullptr) return std::nullopt;
    HGLOBAL loaded = ::LoadResource(module, resource);
    if (loaded == nullptr) return std::nullopt;
    const void* bytes = ::LockResource(loaded);
    if (bytes == nullptr) return std::nullopt;
    const DWORD size = ::SizeofResource(module, resource);
    // The span points straight into the loaded module. Nothing is copied or to be freed, and the
    // bytes are readable only while the module stays loaded.
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
}

std::vector<std::wstring> PreferredUiLanguages() {
    std::vector<std::wstring> tags;
    ULONG count = 0;
    ULONG length = 0;
    // The first call, without a buffer, only asks for the length in characters, terminators
    // included.
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) return tags;
    std::wstring buffer(length, L'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) return tags;
    // A double-NUL-terminated list: split at each NUL, stop at the empty entry.
    std::size_t start = 0;
    while (start < buffer.size() && buffer[start] != L'\0') {
        const std::size_t end = buffer.find(L'\0', start);
        // With "de-DE\0en-US\0\0", start 0 and end 5 give "de-DE", start 6 and end 11 give
        // "en-US", and the NUL at 12 ends the loop.
        tags.push_back(buffer.substr(start, end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return tags;
}

}  // namespace velmora::platform
