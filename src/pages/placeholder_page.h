#pragma once
// A page that a later version fills: it keeps the page's place in the sidebar and says that its
// work is not available yet. Replacing it means registering the real page in its row of the page
// registry; nothing else refers to this class.
#include <string>
#include <string_view>

#include "shell/vel_page.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::pages {

class PlaceholderPage : public VelPage {
public:
    // `titleKey`: the page's navigation label, shown as its title.
    PlaceholderPage(std::string id, const char* titleKey);

    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;
    std::string Id() override { return id_; }
    void OnShow() override {}
    bool LoadDemo(std::string_view /*scenario*/, ui::WindowCore& /*window*/) override { return false; }

private:
    std::string id_;
    ui::ScrollView* scroll_ = nullptr;
};

}  // namespace velmora::pages
