#pragma once
// The current user-interface language and the lookup of texts by key. English is always
// loaded beside the current pack as the fallback; a key found in neither comes out as the key
// itself and is logged once. Windows subscribe to language switches and rebuild their texts.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/language_pack.h"

namespace velmora::app {

class LanguageManager {
public:
    static LanguageManager& Instance();

    // Loads the pack of `code` (ASCII case ignored) and notifies every listener, even when the
    // language did not change. False, with the old language kept, for an unknown code or a
    // pack that cannot be loaded. Called on the UI thread.
    bool SetLanguage(std::wstring_view code);
    [[nodiscard]] std::wstring CurrentLanguage() const;

    int Subscribe(std::function<void()> listener);
    void Unsubscribe(int id);

    // Any thread.
    [[nodiscard]] std::wstring Tr(std::string_view key);

    // Installs already parsed packs as English and current language and rebuilds the
    // formatting state. Used by the loader; tests install packs of their own with it.
    void Install(const LanguageInfo& language, std::shared_ptr<const LanguagePack> english,
                 std::shared_ptr<const LanguagePack> current);

private:
    LanguageManager() = default;
    // Parses the packs of `language` (and English when it is not loaded yet) without holding
    // any lock, since parsing logs, and installs them; false when the pack is missing.
    bool LoadPack(const LanguageInfo& language);
    [[nodiscard]] std::shared_ptr<const LanguagePack> LoadedEnglish() const;
    void ApplyLocale();  // exclusive lock held
    void NotifyListeners();
    std::wstring ReportMissing(std::string_view key);

    mutable std::shared_mutex lock_;  // guards the four fields below; shared for lookups
    bool englishLoaded_ = false;
    std::wstring currentCode_ = L"en";
    std::shared_ptr<const LanguagePack> english_;
    std::shared_ptr<const LanguagePack> current_;

    std::mutex missingMutex_;  // guards missing_
    std::map<std::string, std::wstring, std::less<>> missing_;

    std::mutex listenersMutex_;  // guards listeners_ and nextListenerId_
    std::map<int, std::function<void()>> listeners_;
    int nextListenerId_ = 1;
};

bool SetLanguage(const std::wstring& code);
[[nodiscard]] std::wstring CurrentLanguage();
int SubscribeLanguage(std::function<void()> listener);
void UnsubscribeLanguage(int id);
[[nodiscard]] std::wstring Tr(std::string_view key);
// FormatText of Tr(key) with the arguments.
[[nodiscard]] std::wstring TrFormat(std::string_view key, std::initializer_list<std::wstring_view> arguments);

}  // namespace velmora::app
