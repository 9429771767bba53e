/*
 * Checks the road from command-line arguments to start-up decisions. ParseLaunchArguments turns
 * the arguments into LaunchOptions, ResetInactiveOptions then empties what has no effect, and
 * ClaimsSingleInstance judges the result. The tests keep this order, since a value may be parsed
 * correctly and still be reset afterwards. ForcedThemeMode is checked apart, on the theme text
 * that the parser keeps as written.
 */
#include "shell/launch_options.h"
#include "platform/unicode/utf.h"
#include "shell/launch_theme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace launch_options_test {

// One command line and what the parser must make of it. An empty text means that the option was
// not given or had no value; a scale of 1 is the default.
struct Case {
    const char* what;
    std::vector<std::wstring> arguments;
    std::string page;
    std::wstring language;
    std::wstring theme;
    float scale;  // as parsed, before the inactive options are reset
};

TEST(LaunchOptions, CommandLinesAsTheProgramReadsThem) {
    // Two rows need tracing. In "--scale --page files" the scale takes "--page" as its value,
    // which is no number and gives 1; "files" is then an unknown argument, so the page stays
    // empty. In the non-ASCII row each wide unit outside ASCII becomes one question mark: one for
    // the accented letter, two for the surrogate pair.
    const std::vector<Case> cases = {
        {"nothing", {}, "", L"", L"", 1.0f},
        {"page, language and theme", {L"--page", L"files", L"--lang", L"de", L"--theme", L"dark"}, "files", L"de",
         L"dark", 1.0f},
        {"an option as the last argument has no value", {L"--lang", L"fr", L"--page"}, "", L"fr", L"", 1.0f},
        {"names are compared with case", {L"--PAGE", L"files", L"--Lang", L"de"}, "", L"", L"", 1.0f},
        {"a later occurrence wins", {L"--lang", L"de", L"--lang", L"ja"}, "", L"ja", L"", 1.0f},
        {"values are kept as written", {L"--lang", L"DE", L"--theme", L"Dark"}, "", L"DE", L"Dark", 1.0f},
        {"a value may look like an option", {L"--scale", L"--page", L"files"}, "", L"", L"", 1.0f},
        {"non-ASCII page names become question marks", {L"--page", L"fil\u00e9s\xD83D\xDE00"}, "fil?s??", L"", L"", 1.0f},
        {"scale by atof", {L"--scale", L"1.5x"}, "", L"", L"", 1.5f},
        {"scale 0.1 and below is 1", {L"--scale", L"0.1"}, "", L"", L"", 1.0f},
        {"scale without a number is 1", {L"--scale", L"large"}, "", L"", L"", 1.0f},
        {"scale that is not finite is 1", {L"--scale", L"nan"}, "", L"", L"", 1.0f},
        {"scale above the largest is the largest", {L"--scale", L"50"}, "", L"", L"", kLargestScale},
        {"scale that a float cannot take is the largest", {L"--scale", L"1e30"}, "", L"", L"", kLargestScale},
        {"scale beyond float is the largest", {L"--scale", L"1e300"}, "", L"", L"", kLargestScale},
        {"the largest scale itself", {L"--scale", L"4"}, "", L"", L"", 4.0f},
        {"unknown arguments are skipped", {L"C:\\image.img", L"--verbose", L"--page", L"about"}, "about", L"", L"", 1.0f},
        {"the gallery flag takes no value", {L"--gallery", L"--page", L"about"}, "about", L"", L"", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is checked before any reset, so the table describes the parser alone.
        LaunchOptions options = ParseLaunchArguments(c.arguments);
        EXPECT_EQ(options.page, c.page);
        EXPECT_EQ(options.language, c.language);
        EXPECT_EQ(options.theme, c.theme);
        EXPECT_FLOAT_EQ(options.scale, c.scale);
    }
}

TEST(LaunchOptions, TheShowcaseOptionsTakeEffectAndTheSourceOptionIsReset) {
    const std::vector<std::wstring> arguments = {L"--gallery",       L"--demo",   L"files-scan", L"--screenshot",
                                                 L"C:\\shot.png",    L"--scale",  L"2",          L"--source",
                                                 L"C:\\disk.img",    L"--page",   L"repair"};
    LaunchOptions options = ParseLaunchArguments(arguments);
    EXPECT_TRUE(options.gallery);
    EXPECT_EQ(options.demo, "files-scan");
    EXPECT_EQ(options.screenshot, L"C:\\shot.png");
    EXPECT_FLOAT_EQ(options.scale, 2.0f);
    // The source is checked before the reset as well, so the empty text further down is known to
    // come from the reset and not from the parser missing the option.
    EXPECT_EQ(options.source, L"C:\\disk.img");
    ResetInactiveOptions(options);
    // The gallery and the demo states are built: their options start them.
    EXPECT_TRUE(options.gallery);
    EXPECT_EQ(options.demo, "files-scan");
    EXPECT_EQ(options.screenshot, L"C:\\shot.png");
    EXPECT_FLOAT_EQ(options.scale, 2.0f);
    EXPECT_TRUE(options.source.empty());
    EXPECT_EQ(options.page, "repair");  // what takes effect survives
}

// A scale above the largest is capped, and the run says so: the value as written is kept for the
// log line.
TEST(LaunchOptions, AScaleAboveTheLargestIsCappedAndRemembered) {
    // Pins the number itself, because the message checked at the end of this test spells out the
    // 4.
    EXPECT_EQ(kLargestScale, 4.0f);
    LaunchOptions options = ParseLaunchArguments(std::vector<std::wstring>{L"--scale", L"50", L"--gallery"});
    EXPECT_FLOAT_EQ(options.scale, kLargestScale);
    EXPECT_EQ(options.cappedScale, L"50");
    // The first value is capped and remembered as "50"; the 2 that follows needs no cap, so it has
    // to clear that memory too, or the log would report a cap that is not in effect.
    options = ParseLaunchArguments(std::vector<std::wstring>{L"--scale", L"50", L"--scale", L"2"});
    EXPECT_FLOAT_EQ(options.scale, 2.0f);
    EXPECT_TRUE(options.cappedScale.empty());  // a later value replaces the earlier one whole
    // A value that is not finite falls back to 1. That is not a cap, so nothing is remembered.
    options = ParseLaunchArguments(std::vector<std::wstring>{L"--scale", L"nan"});
    EXPECT_TRUE(options.cappedScale.empty());
    EXPECT_EQ(ScaleCappedText(L"50"), L"--scale 50 is above the largest scale 4; the picture is made at scale 4");
}

// Runs that only make a picture or show the gallery never meet a running program: they neither
// hand over to its window nor keep a later normal start from running.
TEST(LaunchOptions, OnlyPlainStartsClaimTheSingleInstance) {
    struct Claim {
        const char* what;
        std::vector<std::wstring> arguments;
        bool claims;
    };
    // The gallery or a screenshot path is enough to give up the claim, while a demo alone keeps
    // it. "--screenshot" as the last argument has no value, so its path stays empty and the run
    // counts as a plain start.
    const std::vector<Claim> cases = {
        {"plain", {}, true},
        {"page, language, theme", {L"--page", L"files", L"--lang", L"de", L"--theme", L"dark"}, true},
        {"a demo state shown in the window", {L"--demo", L"home"}, true},
        {"the gallery", {L"--gallery"}, false},
        {"the gallery's picture", {L"--gallery", L"--screenshot", L"C:\\x.png"}, false},
        {"a picture of a demo state", {L"--demo", L"home", L"--screenshot", L"C:\\x.png"}, false},
        {"a picture of the main window", {L"--screenshot", L"C:\\x.png", L"--scale", L"2"}, false},
        {"--screenshot without a value", {L"--screenshot"}, true},
    };
    for (const Claim& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchOptions options = ParseLaunchArguments(c.arguments);
        // The claim is judged on the options left after the reset, so an option that was emptied
        // has no say in it.
        ResetInactiveOptions(options);
        EXPECT_EQ(ClaimsSingleInstance(options), c.claims);
    }
}

TEST(LaunchOptions, OnlyExactLightAndDarkForceTheTheme) {
    EXPECT_EQ(shell::ForcedThemeMode(L"light"), ui::ThemeMode::Light);
    EXPECT_EQ(shell::ForcedThemeMode(L"dark"), ui::ThemeMode::Dark);
    // Near misses: another case, a trailing space, the word "system" and no text at all. None of
    // them forces a theme, and the empty optional tells the caller so.
    for (const wchar_t* kept : {L"", L"system", L"Dark", L"LIGHT", L"dark "}) {
        EXPECT_FALSE(shell::ForcedThemeMode(kept).has_value()) << platform::WideToUtf8(kept);
    }
}

}  // namespace launch_options_test
}  // namespace velmora
