// Linux takes the preferred UI languages from the gettext variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/language.h"

namespace velmora::platform {
namespace language_env_test {

// Sets the four variables for one case and puts the old values back afterwards.
class LanguageEnvironment {
public:
    LanguageEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to empty text. The value is
            // copied because a later setenv may invalidate the pointer getenv returned.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~LanguageEnvironment() {
        // saved_ was filled in the order of kNames, so the same index pairs each value with its
        // variable.
        for (std::size_t i = 0; i < saved_.size(); ++i) Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    // A null value removes the variable; anything else overwrites what is there.
    static void Set(const char* name, const char* value) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }

    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::vector<std::optional<std::string>> saved_;
};

TEST(LanguageEnvironment, GettextVariablesTable) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::wstring> expected;
    };
    // In the first row the LANGUAGE list is split at the colon and the locale from LANG follows
    // without its codeset: de, fr_FR, en_US. The second and third rows show that LC_ALL beats
    // LC_MESSAGES, which beats LANG. Empty list entries, as in "zh_TW::", are dropped.
    const Case cases[] = {
        {"de:fr_FR", nullptr, nullptr, "en_US.UTF-8", {L"de", L"fr_FR", L"en_US"}},
        {nullptr, "ja_JP.UTF-8", "ko_KR.UTF-8", "de_DE.UTF-8", {L"ja_JP"}},
        {nullptr, nullptr, "pt_BR.UTF-8@euro", "de_DE", {L"pt_BR"}},
        {"de", "C", nullptr, "fr_FR", {}},  // LANGUAGE counts only outside the C locale
        {"de", nullptr, nullptr, nullptr, {}},
        {nullptr, nullptr, nullptr, "POSIX", {}},
        {"zh_TW::", nullptr, nullptr, "zh_CN.GB2312", {L"zh_TW", L"zh_CN"}},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the old values return before the next one. All four
        // variables are set or removed below, which keeps the machine's own settings out of the
        // result.
        LanguageEnvironment environment;
        LanguageEnvironment::Set("LANGUAGE", c.language);
        LanguageEnvironment::Set("LC_ALL", c.lcAll);
        LanguageEnvironment::Set("LC_MESSAGES", c.lcMessages);
        LanguageEnvironment::Set("LANG", c.lang);
        EXPECT_EQ(PreferredUiLanguages(), c.expected) << (c.language ? c.language : "-") << " / "
                                                      << (c.lang ? c.lang : "-");
    }
}

}  // namespace
}  // namespace velmora::platform
