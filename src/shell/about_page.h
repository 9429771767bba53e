#pragma once
// The about page: the program's logo, name, version and build date, notices on its terms and on
// the safety of its writes, and three facts of this installation (portable mode, administrator
// rights, the data folder) with a button that opens the log folder. The facts are read again on
// every showing and language change. UI thread only.
#include <string>
#include <string_view>

#include "shell/vel_page.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::shell {

// The program's mark, drawn in fixed colours (the same in both themes), scaled to its edge.
class AppLogo : public ui::Widget {
public:
    explicit AppLogo(float edge) : edge(edge) {}
    ui::SizeF Measure(float /*availableWidth*/) override { return {edge, edge}; }
    void Paint(ui::RenderContext& ctx) override;

    float edge;
};

// The name column of the runtime facts: as wide as the widest of the three names in the current
// language (on one line, plus 2, within 180..260 DIPs), so the values start in one column.
class InfoName : public ui::Label {
public:
    using ui::Label::Label;
    ui::SizeF Measure(float availableWidth) override;
    [[nodiscard]] static float ColumnWidth();
};

class AboutPage : public pages::VelPage {
public:
    AboutPage();

    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;
    void OnLanguageChanged() override;
    std::string Id() override { return "about"; }
    void OnShow() override { RefreshInfo(); }
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;

    void RefreshInfo();

    ui::ScrollView* scroll = nullptr;
    ui::Label* versionLabel = nullptr;
    ui::Label* portableValue = nullptr;
    ui::Label* adminValue = nullptr;
    ui::Label* dataFolderValue = nullptr;
    ui::Button* logsButton = nullptr;
    bool demo = false;

private:
    void Build();
};

}  // namespace velmora::shell
