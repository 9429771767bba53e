/*
 * Looks up UI texts by key in the pack of the current language, then in the English pack, and
 * falls back to the key itself. One process-wide manager holds both packs, the language code and a
 * loaded flag under a reader-writer lock; listeners and the record of missing keys have mutexes of
 * their own. Setting a language loads its pack without the lock, swaps the state in under it,
 * publishes the number formatting state and then calls the listeners. The first lookup brings in
 * English by itself if no language was set before.
 */
#include "core/language_manager.h"

#include <vector>

#include "core/languages.h"
#include "core/locale_format.h"
#include "core/log.h"
#include "core/text.h"

namespace velmora::app {
namespace {

const LanguageInfo& EnglishEntry() { return AvailableLanguages().front(); }

// The result points into the pack, so it is good only while that pack is kept alive. A null pack
// counts as one without the key.
const std::wstring* Find(const std::shared_ptr<const LanguagePack>& pack, std::string_view key) {
    if (!pack) return nullptr;
    const auto found = pack->find(key);
    return found == pack->end() ? nullptr : &found->second;
}

}  // namespace

LanguageManager& LanguageManager::Instance() {
    static LanguageManager manager;
    return manager;
}

std::shared_ptr<const LanguagePack> LanguageManager::LoadedEnglish() const {
    std::shared_lock lock(lock_);
    return englishLoaded_ ? english_ : nullptr;
}

bool LanguageManager::LoadPack(const LanguageInfo& language) {
    std::shared_ptr<const LanguagePack> english = LoadedEnglish();
    if (!english) english = LoadLanguageResource(EnglishEntry());
    // Without its English pack the program still runs: lookups then show the keys.
    if (!english) english = std::make_shared<const LanguagePack>();
    auto current = language.code == L"en" ? english : LoadLanguageResource(language);
    if (!current) return false;
    Install(language, std::move(english), std::move(current));
    return true;
}

void LanguageManager::Install(const LanguageInfo& language, std::shared_ptr<const LanguagePack> english,
                              std::shared_ptr<const LanguagePack> current) {
    std::unique_lock lock(lock_);
    english_ = std::move(english);
    current_ = std::move(current);
    currentCode_ = language.code;
    englishLoaded_ = true;
    ApplyLocale();
}

// Takes no lock itself: the caller must hold `lock_` exclusively. Calling Tr from here would
// deadlock, as Tr locks it again.
void LanguageManager::ApplyLocale() {
    static constexpr const char* kUnitKeys[5] = {"common.size.b", "common.size.kb", "common.size.mb",
                                                 "common.size.gb", "common.size.tb"};
    static constexpr const wchar_t* kUnitDefaults[5] = {L"B", L"KB", L"MB", L"GB", L"TB"};
    std::array<std::wstring, 5> units;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Each unit falls back on its own: if the current pack lacks "common.size.tb", the English
        // text is used, and L"TB" if that is missing too.
        const std::wstring* text = Find(current_, kUnitKeys[i]);
        if (text == nullptr) text = Find(english_, kUnitKeys[i]);
        units[i] = text != nullptr ? *text : kUnitDefaults[i];
    }
    // Lock order: the manager's lock, then the formatting state's mutex; never the reverse.
    PublishFormatState(MakeFormatState(LocaleOfLanguage(currentCode_), std::move(units)));
}

bool LanguageManager::SetLanguage(std::wstring_view code) {
    const LanguageInfo* language = FindLanguage(code);
    if (language == nullptr) {
        Log(LogLevel::Warn, L"Unknown language code: " + std::wstring(code));
        return false;
    }
    if (!LoadPack(*language)) return false;
    Log(LogLevel::Info, L"UI language: " + language->code);
    // Runs after Install has released the lock, so listeners can call Tr and get the new texts.
    NotifyListeners();
    return true;
}

std::wstring LanguageManager::CurrentLanguage() const {
    std::shared_lock lock(lock_);
    return currentCode_;
}

int LanguageManager::Subscribe(std::function<void()> listener) {
    std::lock_guard lock(listenersMutex_);
    const int id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void LanguageManager::Unsubscribe(int id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

void LanguageManager::NotifyListeners() {
    // Listeners run on a copy without the mutex, so they may subscribe or unsubscribe.
    std::vector<std::function<void()>> copies;
    {
        std::lock_guard lock(listenersMutex_);
        copies.reserve(listeners_.size());
        for (const auto& [id, listener] : listeners_) copies.push_back(listener);
    }
    // A listener unsubscribed during this round is still called if its turn was yet to come,
    // because the copy holds it.
    for (const auto& listener : copies) {
        if (listener) listener();
    }
}

std::wstring LanguageManager::Tr(std::string_view key) {
    if (!LoadedEnglish()) {
        // A text is needed before any language was set: English becomes current, silently.
        std::shared_ptr<const LanguagePack> english = LoadLanguageResource(EnglishEntry());
        if (!english) english = std::make_shared<const LanguagePack>();
        std::unique_lock lock(lock_);
        // Checked again under the exclusive lock: another thread may have set a language during
        // the load, and English must not replace it.
        if (!englishLoaded_) {
            english_ = english;
            current_ = english;
            currentCode_ = EnglishEntry().code;
            englishLoaded_ = true;
            ApplyLocale();
        }
    }
    {
        std::shared_lock lock(lock_);
        // The text is copied out while the lock is held, since a language change may free the pack
        // afterwards.
        if (const std::wstring* text = Find(current_, key)) return *text;
        if (const std::wstring* text = Find(english_, key)) return *text;
    }
    return ReportMissing(key);
}

std::wstring LanguageManager::ReportMissing(std::string_view key) {
    std::wstring wide = platform::Utf8ToWide(key);
    bool first = false;
    {
        std::lock_guard lock(missingMutex_);
        if (missing_.find(key) == missing_.end()) {
            missing_.emplace(std::string(key), wide);
            first = true;
        }
    }
    // Logged outside the mutex, and once per key, however often the key is looked up.
    if (first) Log(LogLevel::Warn, L"Missing translation key: " + wide);
    return wide;
}

bool SetLanguage(const std::wstring& code) { return LanguageManager::Instance().SetLanguage(code); }
std::wstring CurrentLanguage() { return LanguageManager::Instance().CurrentLanguage(); }
int SubscribeLanguage(std::function<void()> listener) {
    return LanguageManager::Instance().Subscribe(std::move(listener));
}
void UnsubscribeLanguage(int id) { LanguageManager::Instance().Unsubscribe(id); }
std::wstring Tr(std::string_view key) { return LanguageManager::Instance().Tr(key); }

std::wstring TrFormat(std::string_view key, std::initializer_list<std::wstring_view> arguments) {
    return core::FormatText(Tr(key), arguments);
}

}  // namespace velmora::app
