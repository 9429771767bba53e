// The demo states in the real main window under wine, measured as a person would look at them:
// the texts a state paints are recorded and laid out again by DirectWrite in the rectangle and the
// way they were painted, so a cut name, a number that wraps away from its unit or a label that
// wraps in one state of an item and not in the other is found with the real fonts. The states are
// also exported to PNG (build/fixtures/ui-screens/demo-check-*.png) for a look.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/locale_format.h"
#include "core/ui_dispatcher.h"
#include "pages/files/files_page.h"
#include "shell/elevation.h"
#include "shell/main_window_logic.h"
#include "shell/sidebar.h"
#include "shell/win32/main_window_win32.h"
#include "support/fixtures.h"
#include "support/ui/program_process.h"
#include "support/ui/recording_render_context.h"
#include "ui/formatters.h"
#include "ui/theme.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/tree_list.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"

namespace velmora::shell {
namespace demo_pictures_test {

using test::DrawCall;

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The text as DirectWrite lays it out for the call (Korean gets word joiners), and where each of
// its lines starts in that text.
struct LaidOut {
    std::wstring text;
    std::vector<std::uint32_t> lineStarts;
    float width = 0;  // the widest line
};

LaidOut LayOutAsPainted(const DrawCall& call) {
    LaidOut result;
    result.text = ui::TextForLayout(call.text, call.spec);
    const float maxWidth = call.spec.wrap ? std::max(call.rect.width, 0.0f) : 1e6f;
    ui::TextSpec spec = call.spec;
    spec.ellipsis = false;  // the whole text's own extent, not the cut one
    const auto layout = ui::win32::CreateTextLayout(call.text, spec, maxWidth, 1e6f);
    if (!layout) return result;
    UINT32 count = 0;
    layout->GetLineMetrics(nullptr, 0, &count);
    std::vector<DWRITE_LINE_METRICS> lines(count);
    if (count > 0 && FAILED(layout->GetLineMetrics(lines.data(), count, &count))) return result;
    std::uint32_t at = 0;
    for (const DWRITE_LINE_METRICS& line : lines) {
        result.lineStarts.push_back(at);
        at += line.length;
    }
    DWRITE_TEXT_METRICS metrics{};
    if (SUCCEEDED(layout->GetMetrics(&metrics))) result.width = metrics.width;
    return result;
}

// The unit words of the current pack, taken from the formatters themselves: the word after the
// number in a size, a duration, a percentage and a byte count.
std::vector<std::wstring> UnitWords() {
    std::vector<std::wstring> units;
    const std::wstring samples[] = {
        app::FormatSize(512),         app::FormatSize(5 * 1024),          app::FormatSize(5ull << 20),
        app::FormatSize(5ull << 30),  app::FormatSize(5ull << 40),        ui::FormatDuration(5),
        ui::FormatDuration(5 * 60),   ui::FormatDuration(5 * 3600),       ui::FormatDuration(5 * 86400),
        ui::FormatPercent(0.5),       ui::FormatBytes(5),
    };
    for (const std::wstring& sample : samples) {
        std::size_t at = 0;
        while (at < sample.size() && (std::iswdigit(sample[at]) || sample[at] == L'.' || sample[at] == L',')) ++at;
        while (at < sample.size() && (sample[at] == L' ' || sample[at] == 0x00A0 || sample[at] == 0x202F)) ++at;
        std::size_t end = at;
        while (end < sample.size() && sample[end] != L' ' && sample[end] != 0x00A0) ++end;
        if (end > at) units.push_back(sample.substr(at, end - at));
    }
    return units;
}

// A line that starts with a unit whose number ended the line before: "32 / min left".
std::vector<std::string> UnitsParted(const DrawCall& call, const std::vector<std::wstring>& units) {
    std::vector<std::string> faults;
    if (!call.spec.wrap) return faults;
    const LaidOut laid = LayOutAsPainted(call);
    for (std::uint32_t start : laid.lineStarts) {
        if (start == 0 || start > laid.text.size()) continue;
        std::size_t before = start;
        while (before > 0 && std::iswspace(laid.text[before - 1])) --before;
        if (before == 0 || before == start || !std::iswdigit(laid.text[before - 1])) continue;
        for (const std::wstring& unit : units) {
            if (laid.text.compare(start, unit.size(), unit) == 0) {
                faults.push_back("\"" + Narrow(call.text) + "\" breaks before its unit \"" + Narrow(unit) + "\"");
            }
        }
    }
    return faults;
}

class DemoPicturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        app::UiDispatcher::Instance().Start();
        SetElevationQuery([] { return false; });
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        ASSERT_TRUE(app::SetLanguage(L"en"));
    }
    void TearDown() override {
        main.reset();
        app::UiDispatcher::Instance().Shutdown();
        SetElevationQuery({});
        (void)app::SetLanguage(L"en");
    }

    // The main window of a fresh program in the demo state, laid out as its picture would be.
    void Stage(const std::string& scenario) {
        main.reset();
        main = std::make_unique<MainWindow>();
        ASSERT_TRUE(main->Create());
        ui::RequestNavigate("home");
        ASSERT_TRUE(OfferDemo(*main->root, main->window.Core(), scenario, "home", [this] { main->LayOut(); }));
        main->LayOut();
        main->window.Core().SettleAnimations();
        main->LayOut();
    }
    void Export(const std::string& name) {
        const std::wstring folder = test::FixtureDir() + L"\\ui-screens";
        CreateDirectoryW(folder.c_str(), nullptr);
        const std::wstring path = folder + L"\\demo-check-" + std::wstring(name.begin(), name.end()) + L".png";
        DeleteFileW(path.c_str());
        EXPECT_TRUE(main->window.RenderToPng(path, 1.0f)) << name;
    }
    static std::vector<DrawCall> Texts(ui::Widget& widget) {
        test::RecordingRenderContext ctx;
        widget.PaintTree(ctx);
        return ctx.Find(DrawCall::Op::Text);
    }

    std::unique_ptr<MainWindow> main;
};

std::string Code(const std::wstring& language) { return Narrow(language); }

// Every text of the files list is shown whole at the window's first size, in every pack: the
// names first, and beside them the state pills, the sizes and the dates. Where the list has no room
// for all of them (the long label of the group of the files found by signature beside a date and a
// state), that group's label gives way, to no less than half its width.
TEST_F(DemoPicturesTest, FilesListShowsEveryTextWhole) {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        for (const std::string scenario :
             {"files-scan", "files-results", "files-types", "files-notices", "files-refused", "files-already-run"}) {
            Stage(scenario);
            auto* files = dynamic_cast<pages::files::FilesPage*>(main->root->FindPage("files"));
            ASSERT_NE(files, nullptr);
            ui::TreeList& list = *files->list;
            ASSERT_GT(list.Model().RowCount(), 0);
            const float nameRight = list.ColumnX()[0] + list.ColumnWidths()[0];
            const float stateLeft = list.ColumnX().back();
            int names = 0;
            int states = 0;
            for (const DrawCall& call : Texts(list)) {
                if (!call.spec.ellipsis) continue;
                const bool row = call.rect.y >= list.bounds.y + 32;  // not the header
                if (row && call.rect.Right() <= nameRight) ++names;
                if (row && call.rect.x >= stateLeft) ++states;
                const float need = LayOutAsPainted(call).width;
                const std::int64_t at = row ? list.RowAt({call.rect.x + 1, call.rect.y + call.rect.height / 2}) : -1;
                const bool label = at >= 0 && call.rect.Right() <= nameRight &&
                                   list.Model().Rows()[static_cast<std::size_t>(at)].node > 0x100000000ull;
                EXPECT_LE(label ? need / 2 : need, call.rect.width + 0.5f)
                    << scenario << " " << Code(language.code) << ": \"" << Narrow(call.text) << "\" needs " << need
                    << " DIPs, has " << call.rect.width << " (columns " << list.ColumnWidths()[0] << ", "
                    << list.ColumnWidths()[1] << ", " << (list.ColumnWidths().size() > 3 ? list.ColumnWidths()[2] : 0)
                    << ", " << list.ColumnWidths().back() << "; list " << list.bounds.width << ")";
            }
            EXPECT_GE(names, std::min<std::int64_t>(list.Model().RowCount(), 6)) << scenario;
            EXPECT_GT(states, 0) << scenario;
            // The preview beside it gives the list its room, but not its own name and mode words.
            for (const DrawCall& call : Texts(*files->previewPane)) {
                if (!call.spec.ellipsis || call.spec.wrap) continue;
                const float need = LayOutAsPainted(call).width;
                EXPECT_LE(need, call.rect.width + 0.5f) << scenario << " " << Code(language.code) << ": preview's \""
                                                       << Narrow(call.text) << "\" needs " << need << " DIPs, has "
                                                       << call.rect.width;
            }
            Export(scenario + "-" + Code(language.code));
        }
    }
}

// What a painted text needs beyond its rectangle, laid out by DirectWrite as it was painted: the
// width of its widest line (a run that cannot break) and, wrapped, the height of all its lines.
std::string Overflow(const DrawCall& call) {
    ui::TextSpec spec = call.spec;
    spec.ellipsis = false;
    const auto layout =
        ui::win32::CreateTextLayout(call.text, spec, call.spec.wrap ? std::max(call.rect.width, 0.0f) : 1e6f, 1e6f);
    DWRITE_TEXT_METRICS metrics{};
    if (!layout || FAILED(layout->GetMetrics(&metrics))) return "not laid out";
    if (metrics.width > call.rect.width + 0.5f) {
        return std::to_string(metrics.width) + " DIPs wide in " + std::to_string(call.rect.width);
    }
    if (call.spec.wrap && metrics.height > call.rect.height + 0.5f) {
        return std::to_string(metrics.height) + " DIPs high in " + std::to_string(call.rect.height);
    }
    return {};
}

// The notice of a scan the partitions page asked for, waiting for the scan under way, refused for
// the full scan it would replace, or noting that the very scan asked for has run already, and the
// line below the list that names the selected file's hints and its preview's note, are shown whole
// in every pack; exported in both themes in the languages of the longest texts and in Japanese and
// Chinese.
TEST_F(DemoPicturesTest, TheNoticesOfAScanAskedForShowEveryTextWhole) {
    struct Notice {
        const char* scenario;
        const char* titleKey;
        const char* picture;  // the exported picture's name before its language
        bool incompleteSelected;  // the selected file is one part of whose data is missing
    };
    const Notice notices[] = {
        {"files-notices", "files.request.waiting_title", "files-waiting-", true},
        {"files-refused", "files.request.kept_title", "files-refused-", true},
        {"files-already-run", "files.request.done_title", "files-already-run-", false},
    };
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        const std::string code = Code(language.code);
        const bool exported = code == "en" || code == "de" || code == "fr" || code == "pt-PT" || code == "ja" ||
                              code == "zh-CN";
        for (const Notice& notice : notices) {
            Stage(notice.scenario);
            auto* files = dynamic_cast<pages::files::FilesPage*>(main->root->FindPage("files"));
            ASSERT_NE(files, nullptr);
            ASSERT_TRUE(files->requestBar->visible);
            EXPECT_EQ(files->requestBar->Title().Resolve(), app::Tr(notice.titleKey));
            const std::wstring detail = files->detailLine->Text().Resolve();
            if (notice.incompleteSelected) {
                // Its hint says that part of it is missing; the preview's note only how it shows it.
                EXPECT_NE(detail.find(app::Tr("files.hint.incomplete")), std::wstring::npos) << code;
                EXPECT_NE(detail.find(app::Tr("files.preview.missing_shown")), std::wstring::npos) << code;
                EXPECT_EQ(detail.find(app::Tr("files.preview.missing_data")), std::wstring::npos) << code;
            }
            for (ui::Widget* widget : {static_cast<ui::Widget*>(files->requestBar),
                                       static_cast<ui::Widget*>(files->detailLine)}) {
                for (const DrawCall& call : Texts(*widget)) {
                    const std::string overflow = Overflow(call);
                    EXPECT_TRUE(overflow.empty()) << code << " " << notice.scenario << ": \"" << Narrow(call.text)
                                                  << "\" needs " << overflow;
                }
            }
            if (!exported) continue;
            const std::string name = notice.picture + code;
            for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
                ui::Theme::Get().SetMode(mode);
                main->LayOut();
                Export(name + (mode == ui::ThemeMode::Light ? "-light" : "-dark"));
            }
            ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        }
    }
}

// Sizes, speeds, durations and percentages keep their number and unit on one line wherever the
// progress line and the disk cards wrap, in every pack.
TEST_F(DemoPicturesTest, NumbersKeepTheirUnitsOnTheirLine) {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        const std::vector<std::wstring> units = UnitWords();
        ASSERT_GE(units.size(), 8u) << Code(language.code);
        for (const std::string scenario : {"files-scan", "home"}) {
            Stage(scenario);
            for (const DrawCall& call : Texts(*main->root->current)) {
                for (const std::string& fault : UnitsParted(call, units)) {
                    ADD_FAILURE() << scenario << " " << Code(language.code) << ": " << fault;
                }
            }
        }
    }
}

// A navigation label takes as many lines when its page is shown as when it is not.
TEST_F(DemoPicturesTest, SidebarLabelsWrapAlikeSelectedOrNot) {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        Stage("home");
        const std::vector<NavItem*> items = main->root->sidebar->AllItems();
        std::map<std::string, std::size_t> selectedLines;
        std::map<std::string, std::size_t> otherLines;
        for (NavItem* shown : items) {
            ui::RequestNavigate(shown->pageId);
            main->LayOut();
            for (NavItem* item : items) {
                const std::vector<DrawCall> texts = Texts(*item);
                ASSERT_EQ(texts.size(), 1u) << item->pageId;
                const std::size_t lines = LayOutAsPainted(texts.front()).lineStarts.size();
                const std::string what = Code(language.code) + " " + item->pageId + (item->selected ? " selected" : "");
                EXPECT_LE(lines, 2u) << what;
                if (item->selected) selectedLines[item->pageId] = lines;
                else otherLines[item->pageId] = lines;
            }
        }
        for (NavItem* item : items) {
            EXPECT_EQ(selectedLines[item->pageId], otherLines[item->pageId])
                << Code(language.code) << " \"" << Narrow(app::Tr(item->labelKey)) << "\"";
        }
    }
}

// A camera's "IMG_2041.JPG" and a carved ".jpg" preview as the JPEG pictures their names say,
// decoded by the system's own JPEG decoder.
TEST_F(DemoPicturesTest, FilesDemoPicturesPreviewAsJpeg) {
    for (const std::string scenario : {"files-results", "files-types"}) {
        Stage(scenario);
        auto* files = dynamic_cast<pages::files::FilesPage*>(main->root->FindPage("files"));
        ASSERT_NE(files, nullptr);
        ASSERT_TRUE(test::PumpUntil([files] { return files->previewPane->ImageDecoded(); })) << scenario;
        const std::wstring info = files->previewPane->InfoText();
        EXPECT_EQ(info.rfind(L"JPEG \u00B7 640\u00A0\u00D7\u00A0427", 0), 0u) << scenario << ": " << Narrow(info);
        main->LayOut();
        Export(scenario + "-preview");
    }
}

}  // namespace demo_pictures_test
}  // namespace velmora::shell
