/*
 * Pins the rules that turn names found on a damaged volume into paths that can be written. A name
 * is made legal and cut to 200 code units, gets a number when it is already taken, and is joined
 * below the output folder. The cases state exact results, so a change to a limit, a replacement
 * character or the numbering shows up here. The tests that need real files use their own scratch
 * folder and share no state.
 */
#include "engine/recover/recovered_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/path.h"
#include "platform/folders.h"
#include "support/fixtures.h"

namespace velmora::engine::recover {
namespace recovered_names_test {

// Two separate code units, high then low surrogate, so it has length 2 whatever the width of
// wchar_t.
const std::wstring kPair = L"\xD83D\xDE00";

// One and two dots become underscores, but three count as nothing usable and give "unnamed".
// Reserved device names match without case and before an extension; "console", "COM10" and "LPT"
// merely resemble them and stay as they are. A surrogate without its partner becomes "_".
TEST(SanitizeNameComponent, Table) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L".", L"_"},
        {L"..", L"__"},
        {L"...", L"unnamed"},
        {L"   ", L"unnamed"},
        {L"", L"unnamed"},
        {L"a:b?c", L"a_b_c"},
        {L"a\"b*c/d<e>f\\g|h", L"a_b_c_d_e_f_g_h"},
        {std::wstring(L"x\x01y\x1Fz"), L"x_y_z"},
        {L"name. ", L"name"},
        {L"con", L"_con"},
        {L"CON.txt", L"_CON.txt"},
        {L"lpt1", L"_lpt1"},
        {L"NUL .log", L"_NUL .log"},
        {std::wstring(L"COM") + wchar_t(0x00B9), std::wstring(L"_COM") + wchar_t(0x00B9)},
        {L"conin$", L"_conin$"},
        {L"console", L"console"},
        {L"COM10", L"COM10"},
        {L"LPT", L"LPT"},
        {std::wstring(1, wchar_t(0xD800)), L"_"},
        {std::wstring(1, wchar_t(0xDC00)) + L"a", L"_a"},
        {L"a" + kPair + L"b", L"a" + kPair + L"b"},
    };
    for (const Case& c : cases) EXPECT_EQ(SanitizeNameComponent(c.in), c.out) << c.in.size();
}

TEST(SanitizeNameComponent, LongNamesKeepTheirExtensionAndPairs) {
    // 305 units go in; the five of ".jpeg" are kept, which leaves 195 for the stem.
    const std::wstring jpeg = SanitizeNameComponent(std::wstring(300, L'a') + L".jpeg");
    EXPECT_EQ(jpeg, std::wstring(195, L'a') + L".jpeg");
    const std::wstring longExtension = std::wstring(100, L'b') + L"." + std::wstring(39, L'e') + L" . ";
    EXPECT_EQ(SanitizeNameComponent(std::wstring(100, L'a') + longExtension).size(), 200u);
    std::wstring pairs;
    for (int i = 0; i < 150; ++i) pairs += kPair;
    // 300 units are cut to 200, which is 100 whole pairs, so the last unit must be a low
    // surrogate.
    const std::wstring cut = SanitizeNameComponent(pairs);
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_TRUE(cut.back() >= 0xDC00 && cut.back() <= 0xDFFF);
    // A reserved name that then grows beyond the limit is cut again.
    EXPECT_EQ(SanitizeNameComponent(L"con." + std::wstring(196, L'x')).size(), 200u);
}

TEST(TruncateName, Rules) {
    EXPECT_EQ(TruncateName(L"short.txt"), L"short.txt");
    EXPECT_EQ(TruncateName(std::wstring(250, L'a') + L".jpeg"), std::wstring(195, L'a') + L".jpeg");
    // The cut at 200 would end on the space, and a trailing space is dropped, leaving 199.
    std::wstring trailing = std::wstring(199, L'a') + L" " + std::wstring(50, L'b');
    EXPECT_EQ(TruncateName(trailing), std::wstring(199, L'a'));
    // The pair occupies units 199 and 200, across the limit, so it goes as a whole.
    std::wstring split = std::wstring(199, L'a') + kPair + L"tail";
    EXPECT_EQ(TruncateName(split), std::wstring(199, L'a'));
    EXPECT_EQ(TruncateName(std::wstring(210, L' ')), L"_");
}

TEST(NumberedName, BeforeTheExtension) {
    EXPECT_EQ(NumberedName(L"photo.jpg", 2), L"photo (2).jpg");
    EXPECT_EQ(NumberedName(L"a.tar.gz", 3), L"a.tar (3).gz");
    // A leading dot does not start an extension, so the number goes at the end.
    EXPECT_EQ(NumberedName(L".profile", 3), L".profile (3)");
    EXPECT_EQ(NumberedName(L"noext", 10), L"noext (10)");
    EXPECT_EQ(NumberedName(std::wstring(200, L'a') + L".txt", 12).size(), 200u);
    EXPECT_EQ(NameVariant(L"x.txt", 1), L"x.txt");
    EXPECT_EQ(NameVariant(L"x.txt", 2), L"x (2).txt");
}

TEST(IsInsideFolder, StrictlyBelow) {
    test::ScratchDir dir;
    const std::wstring out = core::JoinPath(dir.Wide(), L"out");
    EXPECT_FALSE(IsInsideFolder(out, out));
    // "outside" begins with the text "out", so a plain prefix comparison would wrongly accept it.
    EXPECT_FALSE(IsInsideFolder(out, core::JoinPath(dir.Wide(), L"outside/f")));
    EXPECT_TRUE(IsInsideFolder(out, core::JoinPath(out, L"f")));
    EXPECT_FALSE(IsInsideFolder(out, core::JoinPath(out, L"../f")));
    EXPECT_FALSE(IsInsideFolder(L"", core::JoinPath(out, L"f")));
    // Windows compares without case; POSIX file systems tell cases apart.
    std::wstring upper = out;
    upper.back() = L'T';
    EXPECT_EQ(IsInsideFolder(out, core::JoinPath(upper, L"f")), platform::PathNamesIgnoreCase());
    EXPECT_EQ(FullTargetPath(core::JoinPath(out, L"a/./b/../c/")), core::JoinPath(core::JoinPath(out, L"a"), L"c"));
    EXPECT_EQ(FullTargetPath(L""), L"");
}

TEST(BuildOutputPath, NumbersTakenNamesAndStaysInside) {
    test::ScratchDir dir;
    dir.WriteFile("x.txt", {1});
    dir.WriteFile("x (2).txt", {2});
    const std::wstring folder = dir.Wide();
    EXPECT_EQ(BuildOutputPath(folder, L"", L"x.txt"), core::JoinPath(folder, L"x (3).txt"));
    // A folder takes a name just as a file does.
    std::filesystem::create_directory(dir.path() / "y.txt");
    EXPECT_EQ(BuildOutputPath(folder, L"", L"y.txt"), core::JoinPath(folder, L"y (2).txt"));
    // Both kinds of slash separate components, and each ".." turns into a folder named "__"
    // instead of climbing out.
    EXPECT_EQ(BuildOutputPath(folder, L"../..\\sub", L"z"),
              core::JoinPath(core::JoinPath(core::JoinPath(core::JoinPath(folder, L"__"), L"__"), L"sub"), L"z"));
    EXPECT_EQ(BuildOutputPath(folder, L"", std::wstring(300, L'n')).size(), core::JoinPath(folder, L"").size() + 200);
    std::wstring deep;
    // Each component has 199 units and is legal alone; the total of 34,000 is what makes the
    // result empty.
    for (int i = 0; i < 170; ++i) deep += std::wstring(199, L'd') + L"/";
    EXPECT_TRUE(BuildOutputPath(folder, deep, L"f").empty());
    EXPECT_TRUE(BuildOutputPath(L"", L"", L"f").empty());
}

}  // namespace
}  // namespace velmora::engine::recover
