// The texts the format chooser and the result list show for carved formats: every registered
// format and every category has a text in every pack, and the categories are translated.
#include <gtest/gtest.h>

#include <string>

#include "core/language_pack.h"
#include "core/languages.h"
#include "core/text.h"
#include "engine/carve/format_registry.h"

namespace velmora::pages::files {
namespace {

const char* const kCategoryKeys[] = {
    "formats.category.image", "formats.category.camera_raw", "formats.category.document",
    "formats.category.audio", "formats.category.video",      "formats.category.archive",
    "formats.category.database", "formats.category.executable", "formats.category.other",
    "formats.category.mail",  "formats.category.disk_image",
};

TEST(FormatTexts, EveryRegisteredFormatAndEveryCategoryHasItsTextInEveryPack) {
    const auto english = app::LoadLanguageResource(app::AvailableLanguages().front());
    ASSERT_TRUE(english);
    ASSERT_EQ(engine::carve::FormatModules().size(), 77u);
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        SCOPED_TRACE(core::WideToUtf8(language.code));
        const auto pack = app::LoadLanguageResource(language);
        ASSERT_TRUE(pack);
        for (const engine::carve::IFormatModule* module : engine::carve::FormatModules()) {
            const std::string& key = module->Descriptor().key;
            EXPECT_EQ(key, "formats." + module->Descriptor().name);
            EXPECT_TRUE(pack->count(key) != 0) << key;
        }
        // Some category names read the same in European languages ("Video", "Documents"); in
        // the East Asian packs none may, and no pack may be English throughout.
        const bool eastAsian = language.code == L"ja" || language.code == L"ko" || language.code.starts_with(L"zh");
        int asInEnglish = 0;
        for (const char* key : kCategoryKeys) {
            ASSERT_TRUE(pack->count(key) != 0) << key;
            const bool same = pack->at(key) == english->at(key);
            asInEnglish += same ? 1 : 0;
            if (eastAsian) {
                EXPECT_FALSE(same) << key;
            }
        }
        if (language.code != L"en") {
            EXPECT_LT(asInEnglish, 4);
        }
    }
}

}  // namespace
}  // namespace velmora::pages::files
