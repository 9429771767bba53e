// The texts of found entries and carved formats: the state badge of each kind of entry, the hints
// (a rejoined file counting its pieces through its opener), a format's name and category, and
// every registered format and category with a text in every pack.
#include "pages/files/file_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/language_manager.h"
#include "core/language_pack.h"
#include "core/languages.h"
#include "core/text.h"
#include "engine/carve/format_registry.h"
#include "platform/unicode/utf.h"

namespace velmora::pages::files {
namespace {

// The order matches the numbers CategoryText takes further down: position 1 is camera RAW, 8 is
// other, 10 is disk images. The pack test does not use the order, only the keys, so a new category
// must be added here by hand or its texts go unchecked.
const char* const kCategoryKeys[] = {
    "formats.category.image", "formats.category.camera_raw", "formats.category.document",
    "formats.category.audio", "formats.category.video",      "formats.category.archive",
    "formats.category.database", "formats.category.executable", "formats.category.other",
    "formats.category.mail",  "formats.category.disk_image",
};

// Reads each pack directly instead of switching the process language, so a key is looked up in
// that one language. The first available language is the yardstick for the comparisons below, so
// English has to stay at the front of the list.
TEST(FormatTexts, EveryRegisteredFormatAndEveryCategoryHasItsTextInEveryPack) {
    const auto english = app::LoadLanguageResource(app::AvailableLanguages().front());
    ASSERT_TRUE(english);
    // Pins the size of the registry, so that the inner loop cannot pass by running over an empty
    // or shortened list. Adding or removing a format means changing this number.
    ASSERT_EQ(engine::carve::FormatModules().size(), 77u);
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        SCOPED_TRACE(platform::WideToUtf8(language.code));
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
        // Of the eleven categories at most three may read as in English: a fourth equal name fails
        // the pack. English itself matches in all eleven, which is why it is exempt below.
        int asInEnglish = 0;
        for (const char* key : kCategoryKeys) {
            // Fatal, unlike the format check above, because the next line calls at(), which needs
            // the key to exist. The first round, with English as the pack, covers english->at()
            // for the later ones.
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

// The language is process-wide and other tests of this executable may switch it.
class FileTexts : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no English text is compared under
    // another language.
    void SetUp() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

namespace Hint = engine::index::EntryHint;

// Builds an entry with only the fields the rules are tested on; size, key and opener keep their
// defaults. In the tables below state 0 is a live file, 1 a deleted one, 2 an orphan and 3 a
// carved one, and the meaning of kind depends on it: kind 2 reads as incomplete when live and as
// partly overwritten when deleted.
engine::index::EntryInfo Entry(std::uint8_t state, std::uint8_t kind, std::uint16_t hints, bool folder = false) {
    engine::index::EntryInfo e;
    e.index = 5;
    e.state = state;
    e.kind = kind;
    e.hintFlags = hints;
    e.folder = folder ? 1 : 0;
    return e;
}

TEST_F(FileTexts, TheFirstMatchingRuleGivesTheBadge) {
    // Rows with two causes fix which one wins. A live file of kind 2 that may also be short is
    // "incomplete", and a carved one that is both damaged and cut is "corrupt". Reordering the
    // rules shows up in these rows first.
    const struct {
        const char* what;
        engine::index::EntryInfo entry;
        bool shown;
        // Rises with the doubt about the content: 1 for recoverable, 2 for partial or uncertain, 3
        // for overwritten, corrupt or name only, 4 for encrypted or protected. 0 goes with no
        // badge, or with one that gives no verdict, such as a deleted file not yet assessed.
        std::uint8_t risk;
        std::string key;
        // False in the table only for the encrypted live file and the two name-only entries. A
        // carved file under a password has the same risk of 4 and still stays checkable.
        bool checkable;
    } cases[] = {
        {"live file", Entry(0, 1, 0), false, 0, "", true},
        {"live file, not whole", Entry(0, 2, 0), true, 2, "files.state.incomplete", true},
        {"live file, not whole and may be short", Entry(0, 2, Hint::kMayBeShort), true, 2, "files.state.incomplete",
         true},
        {"live file, may be short", Entry(0, 1, Hint::kMayBeShort), true, 2, "files.state.may_be_short", true},
        {"deleted, recoverable, may be short", Entry(1, 1, Hint::kMayBeShort), true, 2, "files.state.may_be_short",
         true},
        {"deleted, partly overwritten, may be short", Entry(1, 2, Hint::kMayBeShort), true, 2, "files.state.partial",
         true},
        {"folder, deleted", Entry(1, 3, 0, true), false, 0, "", true},
        {"encrypted folder", Entry(1, 0, Hint::kEncrypted, true), false, 0, "", true},
        {"encrypted live file", Entry(0, 1, Hint::kEncrypted), true, 4, "files.state.encrypted", false},
        {"deleted, name only", Entry(1, 3, Hint::kNameOnly), true, 3, "files.state.name_only", false},
        {"orphan, name only", Entry(2, 3, Hint::kNameOnly), true, 3, "files.state.name_only", false},
        {"deleted, not assessed", Entry(1, 0, 0), true, 0, "files.state.unknown", true},
        {"deleted, recoverable", Entry(1, 1, 0), true, 1, "files.state.recoverable", true},
        {"deleted, partly overwritten", Entry(2, 2, 0), true, 2, "files.state.partial", true},
        {"deleted, overwritten", Entry(1, 3, 0), true, 3, "files.state.overwritten", true},
        {"carved, damaged and rejoined", Entry(3, 0, Hint::kPartialStructure | Hint::kReassembled), true, 3,
         "files.state.corrupt", true},
        {"carved, not finalised", Entry(3, 0, Hint::kUnverifiedEnd | Hint::kApproximateEnd), true, 2,
         "files.state.unfinalised", true},
        {"carved, end uncertain", Entry(3, 0, Hint::kApproximateEnd), true, 2, "files.state.approx_end", true},
        {"carved, may be cut", Entry(3, 2, Hint::kMayBeCut | Hint::kApproximateEnd), true, 2, "files.state.may_be_cut",
         true},
        {"carved, damaged and may be cut", Entry(3, 2, Hint::kMayBeCut | Hint::kPartialStructure), true, 3,
         "files.state.corrupt", true},
        {"carved, rejoined and verified", Entry(3, 1, Hint::kReassembled), true, 1, "files.state.reassembled", true},
        {"carved, rejoined unverified", Entry(3, 2, Hint::kReassembled), true, 2, "files.state.reassembled", true},
        {"carved, bad sectors before a password", Entry(3, 2, Hint::kProtectedByFormat), true, 2,
         "files.state.bad_sectors", true},
        {"carved, password protected", Entry(3, 0, Hint::kProtectedByFormat), true, 4, "files.state.protected", true},
        {"carved, name only is ignored", Entry(3, 0, Hint::kNameOnly), true, 0, "files.state.carved", true},
    };
    for (const auto& c : cases) {
        const FileState state = FileStateText(c.entry);
        EXPECT_EQ(state.shown, c.shown) << c.what;
        EXPECT_EQ(state.risk, c.risk) << c.what;
        EXPECT_EQ(std::string(state.key), c.key) << c.what;
        EXPECT_EQ(state.checkable, c.checkable) << c.what;
        if (state.shown) {
            // A badge whose text equals its own key counts as untranslated.
            EXPECT_NE(app::Tr(state.key), platform::Utf8ToWide(state.key)) << c.what << ": no English text";
        }
    }
}

// Lets a test choose the number of pieces through the entry's key. Open gives no data, so the hint
// has to come from the extents alone.
class PiecesOpener final : public engine::index::IEntryOpener {
public:
    std::unique_ptr<engine::recover::ByteSource> Open(std::uint64_t) override { return nullptr; }
    std::vector<engine::index::EntryExtent> Extents(std::uint64_t key) override {
        // The round brackets make this a count and a value: key 3 gives three equal extents, key 0
        // gives none.
        return std::vector<engine::index::EntryExtent>(key, engine::index::EntryExtent{4096, 512, 0});
    }
};

TEST_F(FileTexts, HintsFollowTheFlagsAndARejoinedFileCountsItsPieces) {
    engine::index::FileIndex index;
    // The opener must get id 0, since the entries below refer to it by that number. The "no
    // opener" row uses 7, which nobody registered.
    ASSERT_EQ(index.AddOpener(std::make_shared<PiecesOpener>()), 0);
    auto carved = [](std::uint8_t kind, std::uint64_t pieces, std::uint8_t opener) {
        engine::index::EntryInfo e = Entry(3, kind, Hint::kReassembled);
        e.key = pieces;  // the opener answers as many extents as the key says
        e.openerId = opener;
        return e;
    };
    const struct {
        const char* what;
        engine::index::EntryInfo entry;
        std::vector<std::wstring> hints;
    } cases[] = {
        {"no flags", Entry(0, 1, 0), {}},
        {"live, not whole", Entry(0, 2, 0),
         {L"Part of its data is missing from the file system; what is there is recovered, at the size shown."}},
        {"deleted, partly overwritten", Entry(1, 2, 0), {}},
        {"may be short", Entry(0, 1, Hint::kMayBeShort),
         {L"Its recorded size goes past its last stored data: the file may end in zeros the disk does not store, "
          L"or its size is damaged. It is recovered up to its last stored data."}},
        {"may be cut", Entry(3, 2, Hint::kMayBeCut),
         {L"Another file was found whole inside its data: this file may have been cut short there."}},
        {"first letter and folder guessed", Entry(1, 1, Hint::kFirstCharReplaced | Hint::kUncertainParent),
         {L"The first letter of the name was lost and has been replaced.",
          L"The folder this file belongs to is a best guess."}},
        {"three pieces, verified", carved(1, 3, 0), {L"Rejoined from 3 pieces; the joins were verified."}},
        {"two pieces, unverified", carved(2, 2, 0), {L"Rejoined from 2 pieces; the joins could not be verified."}},
        {"one piece", carved(1, 1, 0), {L"Rejoined from pieces."}},
        {"no opener", carved(1, 3, 7), {L"Rejoined from pieces."}},
        {"rejoined but not carved", Entry(1, 1, Hint::kReassembled), {L"Rejoined from pieces."}},
    };
    // Compares whole lists, so a missing, extra or misplaced hint fails. The count appears only
    // for a carved entry with a known opener and at least two pieces; the other rejoined rows fall
    // back to the plain sentence.
    for (const auto& c : cases) EXPECT_EQ(FileHintText(index, c.entry), c.hints) << c.what;
    // Every fixed hint has its text, in flag order, before the rejoined one.
    const std::vector<std::wstring> all = FileHintText(index, carved(1, 2, 0));
    engine::index::EntryInfo every = carved(1, 2, 0);
    // Sets the thirteen lowest flags, and thirteen lines are expected, one for each. A new hint
    // flag changes both numbers.
    every.hintFlags = 0x1FFF;
    EXPECT_EQ(FileHintText(index, every).size(), 13u);
    EXPECT_EQ(FileHintText(index, every).back(), all.back());
}

// Valid ids run from 1 to the number of modules, and 0 means no format. With 77 modules, 78 is the
// first id past the end and must give the same answer as 0 and 0xFFFF.
TEST_F(FileTexts, AFormatIdNamesItsModuleOrNothing) {
    const std::uint16_t jpg = engine::carve::FormatIdOf("jpg");
    ASSERT_NE(jpg, 0);
    EXPECT_EQ(FileTypeText(jpg), (FormatInfo{1, 0, L"JPEG image", L"jpg"}));
    EXPECT_EQ(FileTypeText(engine::carve::FormatIdOf("vmdk")), (FormatInfo{1, 10, L"VMware virtual disk (VMDK)", L"vmdk"}));
    const FormatInfo unknown{0, 8, L"Unknown format", L""};
    EXPECT_EQ(FileTypeText(0), unknown);
    EXPECT_EQ(FileTypeText(static_cast<std::uint16_t>(engine::carve::FormatModules().size() + 1)), unknown);
    EXPECT_EQ(FileTypeText(0xFFFF), unknown);
    // The id stays the same while the language changes, so the name has to be looked up at each
    // call and not kept from the first one.
    ASSERT_TRUE(app::SetLanguage(L"de"));
    EXPECT_EQ(FileTypeText(jpg).name, L"JPEG-Bild");
    EXPECT_EQ(CategoryText(1), L"Kamera-RAW");
    ASSERT_TRUE(app::SetLanguage(L"en"));
    const std::pair<std::uint8_t, const wchar_t*> categories[] = {
        {0, L"Pictures"}, {1, L"Camera RAW"}, {7, L"Programs"}, {8, L"Other"}, {9, L"Mail"}, {10, L"Disk images"},
        {11, L"Other"},   {255, L"Other"}};
    // The cast makes a failure print the number; a std::uint8_t would be streamed as a character.
    for (const auto& [category, text] : categories) EXPECT_EQ(CategoryText(category), text) << int(category);
}

}  // namespace
}  // namespace velmora::pages::files
