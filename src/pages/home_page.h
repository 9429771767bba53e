#pragma once
// The overview page: every disk of the machine and every image the user opened as a card with
// partitions, tags, health and notes; a selection of a whole disk or one partition; and four
// tasks that make the selection the current source and open their page. Loading, the health
// probe and opening an image run on the worker pool; their results come back only while the
// page lives. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/disk_card_model.h"
#include "pages/disk_loader.h"
#include "pages/page_widgets.h"
#include "shell/vel_page.h"
#include "ui/widgets/button.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::pages {

// What the page needs from outside, replaceable in tests.
struct HomePageServices {
    // Made on the worker for each load and each image open.
    std::function<DiskLoaderFns()> makeLoader;
    // Health and TRIM of one listed disk, on the worker.
    std::function<void(DiskSnapshot&)> probe;
    // The open-file dialog for images; none when the user chose nothing.
    std::function<std::optional<std::wstring>(ui::NativeWindowHandle owner)> pickImage;
};
[[nodiscard]] HomePageServices DefaultHomePageServices();

class HomePage : public VelPage {
public:
    explicit HomePage(HomePageServices services = DefaultHomePageServices());
    ~HomePage() override;

    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;
    void OnLanguageChanged() override;
    std::string Id() override { return "home"; }
    void OnShow() override;
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;

    void Refresh();
    void ShowDisks(DiskLoadResult result);
    void Rebuild();
    void SetSelection(int disk, int partition);
    void ApplySelection();
    void StartTask(std::string_view pageId);
    void OpenImage();
    // Opens the image at `path` on the worker pool and lists it (what the picker's answer does).
    void OpenImageAt(std::wstring path);

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::vector<DiskSnapshot> snapshots;
    std::vector<DiskCardModel> models;
    std::vector<DiskCard*> cards;
    bool refreshing = false;
    bool loadedOnce = false;
    bool showAdminNotice = false;
    bool demo = false;
    std::int32_t selectedDisk = -1;
    std::int32_t selectedPartition = -1;

    ui::ScrollView* content = nullptr;
    ui::InfoBar* adminBar = nullptr;
    ui::VStack* loadingArea = nullptr;
    ui::VStack* diskList = nullptr;
    ui::Label* emptyLabel = nullptr;
    ui::Label* selectionLabel = nullptr;
    ui::Button* openImageButton = nullptr;
    ui::IconButton* refreshButton = nullptr;
    std::vector<ui::Card*> taskCards;  // files, partitions, repair, imaging

private:
    void Build();
    void AddImageSnapshot(std::shared_ptr<DiskSnapshot> snapshot);
    void ShowToast(const std::wstring& text, ui::ToastKind kind);

    HomePageServices services_;
};

}  // namespace velmora::pages
