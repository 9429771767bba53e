/*
 * Builds the real About page in a test window with a fixed text engine and reads back label texts
 * and layout bounds. Language and elevation query are process-wide, so the tests set them before
 * the page is built and put them back at the end. NameLabels collects the name column from the
 * widget tree for the layout test. The logo is painted without a window, into a context that
 * records its draw calls.
 */
#include "shell/about_page.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/language_manager.h"
#include "shell/elevation.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/stack.h"

namespace velmora::shell {
namespace about_page_test {

// Walks the tree depth first, a widget before its children, so the names come in tree order. The
// pointers belong to the tree and are valid only as long as the page lives.
std::vector<InfoName*> NameLabels(ui::Widget& widget) {
    std::vector<InfoName*> found;
    if (auto* name = dynamic_cast<InfoName*>(&widget)) found.push_back(name);
    for (const auto& child : widget.children) {
        for (InfoName* name : NameLabels(*child)) found.push_back(name);
    }
    return found;
}

TEST(AboutPage, FactsFollowTheLanguageAndTheDemo) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    test::FixedTextEngine text;
    // A fixed answer makes the expected "No" independent of the account that runs the tests.
    SetElevationQuery([] { return false; });
    test::TestWindow window({1000, 700});
    AboutPage* page = window.SetRoot(std::make_unique<AboutPage>());
    // A native test build has no version resource: the version reads "Unknown".
    EXPECT_EQ(page->versionLabel->Text().Resolve(), L"Version Unknown (Unknown)");
    EXPECT_EQ(page->adminValue->Text().Resolve(), L"No");

    ASSERT_TRUE(app::SetLanguage(L"de"));  // the version line is a literal, yet follows at once
    // The window is told after the language is switched, and the labels are read after that; the
    // page itself is not rebuilt.
    window.core.OnLanguageChanged();
    EXPECT_EQ(page->versionLabel->Text().Resolve(), L"Version Unbekannt (Unbekannt)");
    EXPECT_EQ(page->adminValue->Text().Resolve(), L"Nein");

    // The name of another page's demo is turned down with false. The page takes its own name and
    // replaces the values shown.
    EXPECT_FALSE(page->LoadDemo("files-scan", window.core));
    EXPECT_TRUE(page->LoadDemo("about", window.core));
    EXPECT_EQ(page->versionLabel->Text().Resolve(), L"Version 0.1.0 (2026.10.04)");
    EXPECT_EQ(page->adminValue->Text().Resolve(), L"Ja");  // the demo says yes whatever the token says
    EXPECT_EQ(page->dataFolderValue->Text().Resolve(), L"C:\\Users\\Demo\\AppData\\Local\\Velmora");
    SetElevationQuery({});
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

TEST(AboutPage, NameColumnIsSharedAndBounded) {
    test::FixedTextEngine text;
    // Names differ in length between languages, so the column width is worked out anew for each,
    // on a fresh page and window.
    for (const wchar_t* language : {L"en", L"de", L"ja", L"pt-PT"}) {
        SCOPED_TRACE(testing::Message() << std::string(language, language + wcslen(language)));
        ASSERT_TRUE(app::SetLanguage(language));
        test::TestWindow window({1000, 700});
        AboutPage* page = window.SetRoot(std::make_unique<AboutPage>());
        const std::vector<InfoName*> names = NameLabels(*page);
        ASSERT_EQ(names.size(), 3u);
        for (InfoName* name : names) {
            // Comparing with the first name proves one shared width; the next two checks keep it
            // between 180 and 260, however short or long the names are.
            EXPECT_EQ(name->bounds.width, names[0]->bounds.width);
            EXPECT_GE(name->bounds.width, 180);
            EXPECT_LE(name->bounds.width, 260);
        }
        // The values start in one column after the names.
        EXPECT_EQ(page->portableValue->bounds.x, page->dataFolderValue->bounds.x);
        EXPECT_GE(page->portableValue->bounds.x, names[0]->bounds.Right() + 12);
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

TEST(AppLogo, ScalesWithItsEdge) {
    test::RecordingRenderContext ctx;
    AppLogo logo(64);
    logo.bounds = ui::RectF{10, 20, 64, 64};
    // The 5 passed in has no influence: the size is the edge given to the constructor.
    EXPECT_EQ(logo.Measure(5), (ui::SizeF{64, 64}));
    logo.Paint(ctx);
    const auto fills = ctx.Find(test::DrawCall::Op::FillRect);
    ASSERT_FALSE(fills.empty());
    // From bounds (10, 20, 64, 64) the inset gives x 12, y 22 and an edge of 64 - 2 * 2 = 60.
    EXPECT_EQ(fills[0].rect, (ui::RectF{12, 22, 60, 60}));  // inset by 2 DIPs at edge 64
    const auto arcs = ctx.Find(test::DrawCall::Op::Arc);
    ASSERT_EQ(arcs.size(), 1u);
    // 90 / 16 is 5.625, a line width that is not rounded to whole units.
    EXPECT_FLOAT_EQ(arcs[0].width, 90.0f / 16);
}

}  // namespace about_page_test
}  // namespace velmora::shell
