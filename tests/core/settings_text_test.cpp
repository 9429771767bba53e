/*
 * Pins down the text form of the settings in both directions. ParseSettings turns any text into a
 * complete record, clamping or ignoring what it cannot use, and SerialiseSettings writes a record
 * in one fixed layout. Tables of edge cases cover each direction, and the round-trip tests join
 * the two to show which values survive and which are dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/settings.h"

namespace velmora::app {
namespace settings_text_test {

// One row: a settings text and what must hold of the record read from it.
struct ParseCase {
    // Shown with a failure, because all rows are checked by the same line of code.
    const char* name;
    // A std::string rather than a C string, so that a text may contain a NUL. That row passes its
    // length of 28 explicitly: 11 for the section line, 11 for the key and equals sign, 4 before
    // the NUL, the NUL itself and 1 after it.
    std::string text;
    // A std::function, since some rows capture the default record to compare against.
    std::function<bool(const SettingsData&)> holds;
};

TEST(SettingsText, ParseEdgeCasesTable) {
    const SettingsData defaults;
    // Numbers out of range are pulled to the nearest limit: retries 9 gives 5, level -1 gives 0,
    // and even 23 nines, too many for a 64-bit integer, give 32767 instead of wrapping. Chunk
    // sizes also settle on an allowed step, so 3 becomes 4. Unusable text differs by key: a bad
    // chunk size or theme keeps the value read earlier, while a bad ratio or language goes back to
    // the default.
    const ParseCase cases[] = {
        {"empty file", "", [&](const SettingsData& s) { return s == defaults; }},
        {"only comments", "; one\n# two\n\n   \n", [&](const SettingsData& s) { return s == defaults; }},
        {"CR LF, byte-order mark, cases and blanks",
         "\xEF\xBB\xBF[GENERAL]\r\nTheme = Dark\r\nEXPERTMODE=Yes\r\n", [](const SettingsData& s) {
             return s.theme == 2 && s.expertMode;
         }},
        {"chunk 3", "[recovery]\nreadChunkMiB=3", [](const SettingsData& s) { return s.readChunkMiB == 4; }},
        {"chunk 16", "[recovery]\nreadChunkMiB=16", [](const SettingsData& s) { return s.readChunkMiB == 8; }},
        {"chunk 0", "[recovery]\nreadChunkMiB=0", [](const SettingsData& s) { return s.readChunkMiB == 1; }},
        {"chunk abc", "[recovery]\nreadChunkMiB=abc", [](const SettingsData& s) { return s.readChunkMiB == 4; }},
        {"chunk abc keeps an earlier 2", "[recovery]\nreadChunkMiB=2\nreadChunkMiB=abc",
         [](const SettingsData& s) { return s.readChunkMiB == 2; }},
        {"retries 9", "[recovery]\nreadRetries=9", [](const SettingsData& s) { return s.readRetries == 5; }},
        {"log level -1", "[general]\nlogLevel=-1", [](const SettingsData& s) { return s.logLevel == 0; }},
        {"log level +2", "[general]\nlogLevel=+2", [](const SettingsData& s) { return s.logLevel == 2; }},
        {"log level 2 and a blank", "[general]\nlogLevel=2 ", [](const SettingsData& s) { return s.logLevel == 2; }},
        {"log level 2x", "[general]\nlogLevel=2x", [](const SettingsData& s) { return s.logLevel == 1; }},
        {"log level lone sign", "[general]\nlogLevel=-", [](const SettingsData& s) { return s.logLevel == 1; }},
        {"log level empty", "[general]\nlogLevel=", [](const SettingsData& s) { return s.logLevel == 1; }},
        {"ratio 1000", "[files]\npreviewRatio=1000", [](const SettingsData& s) { return s.previewRatio == 0.9f; }},
        {"ratio not a number resets an earlier one", "[files]\npreviewRatio=500\npreviewRatio=half",
         [](const SettingsData& s) { return s.previewRatio == 0.74f; }},
        {"ratio 450", "[files]\npreviewRatio=450", [](const SettingsData& s) { return s.previewRatio == 0.45f; }},
        {"format list", "[files]\ndeepScanFormats=JPEG, pdf,,pdf,a/b,x",
         [](const SettingsData& s) { return s.deepScanFormats == std::vector<std::string>{"jpeg", "pdf", "x"}; }},
        {"format id of 33 characters", "[files]\ndeepScanFormats=" + std::string(33, 'a') + ",ok",
         [](const SettingsData& s) { return s.deepScanFormats == std::vector<std::string>{"ok"}; }},
        {"later format list replaces", "[files]\ndeepScanFormats=a,b\ndeepScanFormats=c",
         [](const SettingsData& s) { return s.deepScanFormats == std::vector<std::string>{"c"}; }},
        {"language pt-br", "[general]\nlanguage=pt-br", [](const SettingsData& s) { return s.language == L"pt-PT"; }},
        {"language ZH-tw", "[general]\nlanguage=ZH-tw", [](const SettingsData& s) { return s.language == L"zh-TW"; }},
        {"language xx", "[general]\nlanguage=de\nlanguage=xx", [](const SettingsData& s) { return s.language.empty(); }},
        {"expert Yes", "[general]\nexpertMode=Yes", [](const SettingsData& s) { return s.expertMode; }},
        {"expert word outside the lists", "[general]\nexpertMode=maybe",
         [](const SettingsData& s) { return !s.expertMode; }},
        {"theme unknown word leaves it", "[general]\ntheme=light\ntheme=purple",
         [](const SettingsData& s) { return s.theme == 1; }},
        {"key before any section", "expertMode=true\n[general]\n", [](const SettingsData& s) { return !s.expertMode; }},
        {"key after a broken section line", "[general]\n[files\nexpertMode=true\nkeepCorrupt=true",
         [](const SettingsData& s) { return !s.expertMode && !s.keepCorrupt; }},
        {"key of another section", "[files]\nexpertMode=true", [](const SettingsData& s) { return !s.expertMode; }},
        {"line without equals, empty key", "[general]\nexpertMode\n=true", [&](const SettingsData& s) {
             // Both lines are skipped: one has no equals sign, the other no key before it.
             return s == defaults;
         }},
        {"x of twenty-three nines", "[window]\nx=" + std::string(23, '9'),
         [](const SettingsData& s) { return s.windowX == 32767; }},
        {"x of minus forty thousand", "[window]\nx=-40000", [](const SettingsData& s) { return s.windowX == -32767; }},
        {"negative width", "[window]\nwidth=-5", [](const SettingsData& s) { return s.windowWidth == 0; }},
        {"invalid UTF-8 folder", "[recovery]\nrecoverDir=C:\\x\xFF", [](const SettingsData& s) {
             // The byte FF never occurs in UTF-8, so the whole value is dropped rather than kept
             // up to that byte.
             return s.recoverDir.empty();
         }},
        {"UTF-8 folder", "[recovery]\nrecoverDir= D:\\R\xC3\xA9sultats ", [](const SettingsData& s) {
             // Blanks around the value are cut, and the bytes C3 A9 become the single character
             // U+00E9.
             return s.recoverDir == L"D:\\R\u00E9sultats";
         }},
        {"folder with a control character inside", std::string("[recovery]\nrecoverDir=C:\\a\rb\nreadRetries=3\n"),
         [](const SettingsData& s) { return s.recoverDir.empty() && s.readRetries == 3; }},
        {"folder with a NUL inside", std::string("[recovery]\nrecoverDir=C:\\a\0b", 28),
         [](const SettingsData& s) { return s.recoverDir.empty(); }},
        {"value keeps further equals signs", "[recovery]\nrecoverDir=a=b", [](const SettingsData& s) {
             // Only the first equals sign separates key and value.
             return s.recoverDir == L"a=b";
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.holds(ParseSettings(c.text)));
    }
}

TEST(SettingsText, FormatListStopsAt1024Entries) {
    std::string value;
    // Gives f0 to f1099, 76 more than the limit, with a comma after the last one too.
    for (int i = 0; i < 1100; ++i) value += "f" + std::to_string(i) + ",";
    const auto ids = ParseFormatList(value);
    ASSERT_EQ(ids.size(), 1024u);
    // The first 1024 entries are kept in order, f0 to f1023, and the rest are dropped.
    EXPECT_EQ(ids.back(), "f1023");
}

TEST(SettingsText, DefaultsAreWrittenInTheFixedLayout) {
    // Compared byte for byte, so the order of sections and keys, the blank lines between sections
    // and the CR LF line ends are all part of the format. The default ratio 0.74 appears as 740.
    const std::string expected =
        "; Velmora settings (UTF-8). Unknown or invalid values fall back to their defaults.\r\n"
        "[general]\r\nlanguage=\r\ntheme=system\r\nexpertMode=false\r\nlogLevel=1\r\n\r\n"
        "[recovery]\r\nrecoverDir=\r\nreadRetries=2\r\nreadChunkMiB=4\r\n\r\n"
        "[files]\r\ndeepScanFormats=\r\nfreeSpaceOnly=false\r\nkeepCorrupt=false\r\nbruteForce=false\r\n"
        "previewRatio=740\r\npreviewCollapsed=false\r\n\r\n"
        "[window]\r\nx=0\r\ny=0\r\nwidth=0\r\nheight=0\r\nmaximized=false\r\n";
    EXPECT_EQ(SerialiseSettings(SettingsData{}), expected);
}

TEST(SettingsText, RatiosAreWrittenInThousandths) {
    // The writer clamps as well: 0.95 is written as 900 and 0.1 as 300. Infinity ends at the upper
    // limit, but NaN compares false with every limit, so it needs its own way to the default 740.
    const std::pair<float, const char*> cases[] = {
        {0.8f, "previewRatio=800\r\n"},
        {0.95f, "previewRatio=900\r\n"},
        {0.1f, "previewRatio=300\r\n"},
        {std::numeric_limits<float>::quiet_NaN(), "previewRatio=740\r\n"},
        {std::numeric_limits<float>::infinity(), "previewRatio=900\r\n"},
    };
    for (const auto& [ratio, line] : cases) {
        SettingsData s;
        s.previewRatio = ratio;
        // The searched text includes the line end, so that a longer number such as 8000 would not
        // pass for 800.
        EXPECT_NE(SerialiseSettings(s).find(line), std::string::npos) << line;
    }
}

TEST(SettingsText, RoundTrip) {
    // Each field gets a valid value that differs from its default. A field forgotten by the writer
    // or the parser would come back as the default and fail the comparison.
    SettingsData s;
    s.language = L"zh-TW";
    s.theme = 2;
    s.expertMode = true;
    // The two characters take 2 and 3 bytes in UTF-8, so both lengths are converted each way.
    s.recoverDir = L"E:\\Wiederherstellung \u00FC\u4E2D";
    s.readRetries = 5;
    s.readChunkMiB = 8;
    s.logLevel = 0;
    s.windowX = -1200;
    s.windowY = 32767;
    s.windowWidth = 1600;
    s.windowHeight = 900;
    s.windowMaximized = true;
    // Dots, hyphens and underscores are allowed in ids and must survive.
    s.deepScanFormats = {"jpg", "docx", "mp4.v2", "x_y-z"};
    s.freeSpaceOnly = true;
    s.keepCorrupt = true;
    s.bruteForce = true;
    // Written as 456. Three decimals are all that the text keeps, so a finer ratio would not come
    // back equal.
    s.previewRatio = 0.456f;
    s.previewCollapsed = true;
    SettingsData back = ParseSettings(SerialiseSettings(s));
    EXPECT_EQ(back.previewRatio, 0.456f);
    EXPECT_EQ(back, s);

    // Not written, so not read back: invalid ids and themes above 2.
    SettingsData odd;
    // The parser turns upper case into lower case, so a written "Bad" would come back as "bad".
    // Its absence shows that the writer itself leaves it out.
    odd.deepScanFormats = {"ok", "Bad", "a/b", ""};
    odd.theme = 7;
    back = ParseSettings(SerialiseSettings(odd));
    EXPECT_EQ(back.deepScanFormats, std::vector<std::string>{"ok"});
    EXPECT_EQ(back.theme, 0);
}

TEST(SettingsText, LineBreaksInValuesCannotInjectKeys) {
    SettingsData s;
    // Written as it stands, this value would end its own line and open a [general] section that
    // switches expert mode on.
    s.recoverDir = L"C:\\x\r\n[general]\r\nexpertMode=true";
    const SettingsData back = ParseSettings(SerialiseSettings(s));
    EXPECT_FALSE(back.expertMode);
    // The folder is lost as a whole; it is not shortened to the part before the line break.
    EXPECT_TRUE(back.recoverDir.empty());
}

}  // namespace
}  // namespace velmora::app
