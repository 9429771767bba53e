/*
 * Shows disks and opened images as cards and turns the chosen one into the source of a task.
 * Refresh and OpenImageAt gather snapshots on a worker and post them back; ShowDisks or
 * AddImageSnapshot then stores them, Rebuild makes models and cards from them, and ApplySelection
 * paints the choice. The snapshots, models and cards share one index, which the selection and the
 * click handlers use too, so a change to the snapshots has to be followed by Rebuild before that
 * index is used again. StartTask reads the selection, sets the hub's source and only then
 * navigates.
 */
#include "pages/home_page.h"

#include <algorithm>
#include <utility>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/slice_device.h"
#include "pages/demo/shared_demo.h"
#include "pages/disk_health_probe.h"
#include "shell/elevation.h"
#include "shell/icon_view.h"
#include "shell/source_hub.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/info_bar.h"
#include "ui/window_core.h"

namespace velmora::pages {
namespace {

using ui::Add;
using ui::ChildLayout;
using ui::ColorId;
using ui::CrossAlign;
using ui::IconId;
using ui::TextStyle;

// The side column and the gap take 324 of the 764 DIPs at which two columns begin, so the left
// column is never narrower than 440 beside the right one.
constexpr float kSideColumn = 300;
constexpr float kColumnGap = 24;
constexpr float kTwoColumnMinimum = 764;

// The disk list on the left and the tasks on the right; one column under the other below
// 764 DIPs.
class TwoColumns : public ui::Widget {
public:
    // The height must come from the same widths and the same threshold that Arrange uses, or the
    // scroll view would reserve the wrong space. At 1000 wide the left child is measured at 676
    // and the right at 300, and the taller one counts; at 700 both are measured at 700 and their
    // heights add up with the gap.
    ui::SizeF Measure(float availableWidth) override {
        if (children.size() < 2) return {availableWidth, 0};
        Widget& left = *children[0];
        Widget& right = *children[1];
        if (availableWidth >= kTwoColumnMinimum) {
            const float height = std::max(left.Measure(availableWidth - kSideColumn - kColumnGap).height,
                                          right.Measure(kSideColumn).height);
            return {availableWidth, height};
        }
        return {availableWidth, left.Measure(availableWidth).height + kColumnGap + right.Measure(availableWidth).height};
    }
    void Arrange() override {
        // With fewer than two children there is nothing to place, and Measure reports a height of
        // 0 to match.
        if (children.size() < 2) return;
        Widget& left = *children[0];
        Widget& right = *children[1];
        const float w = bounds.width;
        if (w >= kTwoColumnMinimum) {
            const float leftWidth = w - kSideColumn - kColumnGap;
            left.bounds = ui::RectF{bounds.x, bounds.y, leftWidth, left.Measure(leftWidth).height};
            // Placed from the right edge, so the gap stays exactly 24 whatever the width; each
            // column keeps its own height and is not stretched to the other's.
            right.bounds = ui::RectF{bounds.x + w - kSideColumn, bounds.y, kSideColumn, right.Measure(kSideColumn).height};
        } else {
            const float leftHeight = left.Measure(w).height;
            left.bounds = ui::RectF{bounds.x, bounds.y, w, leftHeight};
            right.bounds = ui::RectF{bounds.x, bounds.y + leftHeight + kColumnGap, w, right.Measure(w).height};
        }
        left.Arrange();
        right.Arrange();
    }
};

ui::Card* AddTaskCard(ui::Widget* parent, IconId icon, const char* titleKey, const char* textKey) {
    ui::Card* card = Add<ui::Card>(parent);
    card->SetPadding(16, 12, 16, 12);
    auto* row = Add<ui::HStack>(card);
    row->SetSpacing(12);
    row->crossAlign = CrossAlign::Start;
    Add<IconView>(row, icon, 24.0f, ColorId::Accent);
    // The text column takes the width the icon leaves, which gives the wrapping labels a width to
    // wrap at.
    auto* texts = Add<ui::VStack>(row, ChildLayout::Flex(1));
    texts->SetSpacing(2);
    Add<ui::Label>(texts, ui::UiText(titleKey), TextStyle::BodyStrong, ColorId::TextPrimary)->SetWrap();
    Add<ui::Label>(texts, ui::UiText(textKey), TextStyle::Caption, ColorId::TextSecondary)->SetWrap();
    return card;
}

ui::InfoBar* AddAdminNotice(ui::Widget* parent, ui::InfoKind kind) {
    return Add<ui::InfoBar>(parent, kind, ui::UiText("home.admin.title"), ui::UiText("home.admin.message"));
}

// Queues `work` for the UI thread; it runs only while the page lives.
template <class Work>
void PostToPage(const std::weak_ptr<bool>& alive, Work work) {
    // The weak pointer is locked on the UI thread, where the page is also destroyed, so the page
    // cannot go away between the check and the work. Work that captures the page pointer depends
    // on this check.
    app::PostToUiThread([alive, work = std::move(work)]() mutable {
        const std::shared_ptr<bool> flag = alive.lock();
        if (flag && *flag) work();
    });
}

}  // namespace

HomePageServices DefaultHomePageServices() {
    HomePageServices services;
    services.makeLoader = DefaultDiskLoader;
    // The probe writes its findings into the snapshot it is given, so it runs on the worker before
    // the list is handed to the page.
    services.probe = [](DiskSnapshot& snapshot) { ProbeDisk(snapshot, DefaultDiskProbe()); };
    services.pickImage = [](ui::NativeWindowHandle) -> std::optional<std::wstring> { return std::nullopt; };
    return services;
}

HomePage::HomePage(HomePageServices services) : services_(std::move(services)) { Build(); }

// Posted work that still finds the flag reads false and does nothing; once the member itself is
// gone, the weak pointers no longer lock.
HomePage::~HomePage() { *alive = false; }

void HomePage::Build() {
    content = Add<ui::ScrollView>(this);
    auto* column = content->SetContent<ui::VStack>();
    column->SetPadding(24);
    column->SetSpacing(16);

    auto* header = Add<ui::VStack>(column);
    header->SetSpacing(4);
    Add<ui::Label>(header, ui::UiText("home.title"), TextStyle::Title, ColorId::TextPrimary);
    Add<ui::Label>(header, ui::UiText("home.subtitle"), TextStyle::Body, ColorId::TextSecondary)->SetWrap();

    adminBar = AddAdminNotice(column, ui::InfoKind::Warning);
    // Hidden until Rebuild shows it according to showAdminNotice, which ShowDisks works out.
    adminBar->SetVisible(false);

    auto* columns = Add<TwoColumns>(column);
    auto* left = Add<ui::VStack>(columns);
    left->SetSpacing(12);
    auto* right = Add<ui::VStack>(columns);
    right->SetSpacing(8);

    auto* disksHeader = Add<ui::HStack>(left);
    disksHeader->SetSpacing(8);
    Add<ui::Label>(disksHeader, ui::UiText("home.disks"), TextStyle::Subtitle, ColorId::TextPrimary, ChildLayout::Flex(1));
    openImageButton = Add<ui::Button>(disksHeader, ui::UiText("home.open_image"), ui::ButtonStyle::Secondary, IconId::Disc);
    openImageButton->onClick = [this] {
        // The dialog is modal: let the click handler return first.
        PostToPage(alive, [this] { OpenImage(); });
    };
    refreshButton = Add<ui::IconButton>(disksHeader, IconId::Refresh, ui::UiText("common.refresh"), 32.0f);
    refreshButton->onClick = [this] {
        // One load at a time: the refreshing flag stays set until ShowDisks takes the result. A
        // demo page keeps its made-up disks.
        if (!refreshing && !demo) Refresh();
    };

    loadingArea = Add<ui::VStack>(left);
    auto* loadingRow = Add<ui::HStack>(loadingArea);
    loadingRow->SetSpacing(12);
    auto* ring = Add<ui::ProgressRing>(loadingRow, 20.0f);
    ring->indeterminate = true;
    Add<ui::Label>(loadingRow, ui::UiText("home.disks.loading"), TextStyle::Body, ColorId::TextSecondary);
    loadingArea->SetVisible(false);

    diskList = Add<ui::VStack>(left);
    diskList->SetSpacing(12);

    emptyLabel = Add<ui::Label>(left, ui::UiText("home.disks.empty"), TextStyle::Body, ColorId::TextSecondary);
    emptyLabel->SetWrap();
    emptyLabel->SetVisible(false);

    auto* actionsHeader = Add<ui::HStack>(right);
    actionsHeader->SetPadding(0, 4, 0, 4);
    Add<ui::Label>(actionsHeader, ui::UiText("home.actions"), TextStyle::Subtitle, ColorId::TextPrimary,
                   ChildLayout::Flex(1));
    selectionLabel = Add<ui::Label>(right, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary);
    selectionLabel->SetWrap();
    right->AddSpacer(4);
    struct Task {
        IconId icon;
        const char* title;
        const char* text;
        const char* page;
    };
    // The order here is the order of the cards and of taskCards; the last field is the page id
    // that StartTask navigates to.
    static constexpr Task kTasks[] = {
        {IconId::File, "shell.nav.files", "home.entry.files", "files"},
        {IconId::PieChart, "shell.nav.partitions", "home.entry.partitions", "partitions"},
        {IconId::Wrench, "shell.nav.repair", "home.entry.repair", "repair"},
        {IconId::Disc, "shell.nav.imaging", "home.entry.imaging", "imaging"},
    };
    for (const Task& task : kTasks) {
        ui::Card* card = AddTaskCard(right, task.icon, task.title, task.text);
        // The handler keeps its own copy of the id, since it runs long after this loop has ended.
        const std::string page = task.page;
        card->onClick = [this, page] { StartTask(page); };
        taskCards.push_back(card);
    }
    right->AddSpacer(4);
    auto* note = Add<ui::HStack>(right);
    note->SetSpacing(8);
    note->crossAlign = CrossAlign::Start;
    Add<IconView>(note, IconId::ShieldCheck, 18.0f, ColorId::Success);
    Add<ui::Label>(note, ui::UiText("home.note"), TextStyle::Caption, ColorId::TextSecondary, ChildLayout::Flex(1))
        ->SetWrap();

    // There are no cards yet, so this only gives the selection label its first text, the one for
    // no selection.
    ApplySelection();
}

void HomePage::Arrange() {
    content->bounds = bounds;
    content->Arrange();
}

void HomePage::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ColorId::PageBackground), 0);
}

void HomePage::OnShow() {
    // Only the first showing loads; later visits keep the list and its selection until the user
    // refreshes.
    if (loadedOnce || refreshing || demo) return;
    loadedOnce = true;
    loadingArea->SetVisible(true);
    // Deferred by one turn of the UI queue, so the loading state is painted before work starts.
    PostToPage(alive, [this] {
        // Looked at again because a demo may have been loaded between the post and its turn.
        if (!demo) Refresh();
    });
}

bool HomePage::LoadDemo(std::string_view scenario, ui::WindowCore& window) { return LoadCommonDemo(*this, scenario, window); }

void HomePage::Refresh() {
    refreshing = true;
    loadingArea->SetVisible(true);
    // Rebuild enables the button again, but only once ShowDisks has cleared the refreshing flag.
    refreshButton->SetEnabled(false);
    std::shared_ptr<engine::io::BlockDevice> image;
    // The current source may be an image that this page has not listed, for example one set
    // elsewhere. It is found here, on the UI thread that owns the snapshots, and gets its own card
    // after the load. A partition slice or a disk is not of these kinds and is left out.
    if (const auto& current = app::SourceHub::Get().source) {
        const auto kind = current->Info().kind;
        const bool isImageFile = kind == engine::io::SourceKind::RawImage || kind == engine::io::SourceKind::Vhd ||
                                 kind == engine::io::SourceKind::Vhdx;
        const bool listed = std::any_of(snapshots.begin(), snapshots.end(), [&](const DiskSnapshot& snapshot) {
            // Compared by device object, not by id, so only the very same open device counts as
            // listed.
            return snapshot.isImage && snapshot.device == current;
        });
        if (isImageFile && !listed) image = current;
    }
    // The services and the image are copied into the task, so the worker does not touch the page.
    // The page pointer is only passed on to the posted part, which runs after the alive check.
    app::TaskRunner::Instance().Post([weak = std::weak_ptr<bool>(alive), this, services = services_, image] {
        const DiskLoaderFns loader = services.makeLoader ? services.makeLoader() : DiskLoaderFns{};
        auto result = std::make_shared<DiskLoadResult>(LoadAllDisks(loader));
        if (services.probe) {
            for (DiskSnapshot& snapshot : result->disks) {
                // Images, disks without a number and virtual disks are left unprobed and keep the
                // values the loader gave them.
                if (snapshot.isImage || snapshot.info.number == engine::io::kNoDiskNumber || snapshot.info.isVirtual != 0) {
                    continue;
                }
                services.probe(snapshot);
            }
        }
        auto extra = std::make_shared<DiskSnapshot>();
        if (image) *extra = MakeDiskSnapshot(image, loader);
        PostToPage(weak, [this, result, extra] {
            if (demo) return;
            ShowDisks(std::move(*result));
            // Comes after ShowDisks, which replaces the list and restores the old selection; the
            // added image then takes the selection over. Without an image the extra snapshot has
            // no device and is dropped.
            if (extra->device) {
                snapshots.push_back(std::move(*extra));
                Rebuild();
                SetSelection(static_cast<int>(snapshots.size()) - 1, -1);
            }
        });
    });
}

void HomePage::ShowDisks(DiskLoadResult result) {
    // Cleared before Rebuild, which reads it to hide the loading row and enable the refresh
    // button.
    refreshing = false;
    showAdminNotice = result.accessDenied || (!shell::ProcessIsElevated() && !demo);
    std::string rememberedId;
    const int rememberedPartition = selectedPartition;
    if (selectedDisk >= 0 && static_cast<std::size_t>(selectedDisk) < snapshots.size()) {
        const DiskSnapshot& chosen = snapshots[static_cast<std::size_t>(selectedDisk)];
        // The choice is remembered by device id because the new list may hold the same disk at
        // another index.
        if (chosen.device) rememberedId = chosen.device->Info().id;
    }
    // Opened images are carried over by hand, since the new result replaces the whole list. They
    // go behind the disks in their old order: with two disks found and one image open, the image
    // gets index 2.
    std::vector<DiskSnapshot> images;
    for (DiskSnapshot& snapshot : snapshots) {
        if (snapshot.isImage) images.push_back(std::move(snapshot));
    }
    snapshots = std::move(result.disks);
    for (DiskSnapshot& image : images) snapshots.push_back(std::move(image));
    // Reset before Rebuild, which applies the selection at once; the old index could mark a
    // different disk in the new list.
    selectedDisk = -1;
    selectedPartition = -1;
    Rebuild();
    // Nothing was selected, or the selected entry had no device, so the page stays without a
    // selection.
    if (rememberedId.empty()) return;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (snapshots[i].device && snapshots[i].device->Info().id == rememberedId) {
            // The row number is carried over as it was; SetSelection falls back to the whole disk
            // if the disk now has fewer rows.
            SetSelection(static_cast<int>(i), rememberedPartition);
            return;
        }
    }
}

void HomePage::Rebuild() {
    // The cards are bare pointers to children of the disk list, so they are forgotten along with
    // the children they point to.
    models.clear();
    cards.clear();
    diskList->ClearChildren();
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        models.push_back(MakeDiskCardModel(snapshots[i]));
        DiskCard* card = Add<DiskCard>(diskList, snapshots[i], models.back());
        // Captured by value in the handlers; it stays right because any change to the list makes
        // new cards with new handlers.
        const int index = static_cast<int>(i);
        card->onClick = [this, index] { SetSelection(index, -1); };
        card->onSelectPartition = [this, index](int row) { SetSelection(index, row); };
        // Selects the whole disk even if one of its partitions was chosen, so the imaging page
        // gets the full device and not a slice.
        card->onImageFirst = [this, index] {
            SetSelection(index, -1);
            StartTask("imaging");
        };
        cards.push_back(card);
    }
    loadingArea->SetVisible(refreshing);
    refreshButton->SetEnabled(!refreshing);
    adminBar->SetVisible(showAdminNotice);
    // The empty text waits for the load to end, so it does not stand beside the loading row.
    emptyLabel->SetVisible(!refreshing && snapshots.empty());
    ApplySelection();
    RequestLayout();
}

// Bad input is corrected, not refused: a disk outside the list clears the whole selection, and a
// partition outside the disk's rows selects the disk alone. For a disk with 3 rows, partition 2 is
// kept while 3 and -1 both end as -1.
void HomePage::SetSelection(int disk, int partition) {
    if (disk < 0 || static_cast<std::size_t>(disk) >= snapshots.size()) {
        selectedDisk = -1;
        selectedPartition = -1;
    } else {
        selectedDisk = disk;
        const std::size_t rows = static_cast<std::size_t>(disk) < models.size()
                                     ? models[static_cast<std::size_t>(disk)].rows.size()
                                     : 0;
        selectedPartition = partition >= 0 && static_cast<std::size_t>(partition) < rows ? partition : -1;
    }
    ApplySelection();
}

// Reads the selection and changes only what is shown, so it can be repeated at will. It goes over
// every card, which also clears the mark on the one selected before.
void HomePage::ApplySelection() {
    for (std::size_t i = 0; i < cards.size(); ++i) {
        DiskCard* card = cards[i];
        card->selected = static_cast<int>(i) == selectedDisk;
        card->Invalidate();
        int segment = -1;
        if (card->selected && selectedPartition >= 0) {
            // Translates a row into its bar segment, as the two orders can differ: with
            // segmentRows 0, 2, 1 the selected row 1 gives segment 2. No match leaves -1, which
            // marks no segment.
            for (std::size_t s = 0; s < card->model.segmentRows.size(); ++s) {
                if (card->model.segmentRows[s] == selectedPartition) segment = static_cast<int>(s);
            }
        }
        // The bar may hold fewer segments than the model lists, and an index past its end must not
        // reach it.
        if (segment >= static_cast<int>(card->bar->Segments().size())) segment = -1;
        card->bar->SetSelected(segment);
        card->bar->Invalidate();
    }
    if (selectedDisk < 0 || static_cast<std::size_t>(selectedDisk) >= models.size()) {
        selectionLabel->SetText(ui::UiText("home.selection.none"));
    } else {
        const DiskCardModel& model = models[static_cast<std::size_t>(selectedDisk)];
        if (selectedPartition >= 0 && static_cast<std::size_t>(selectedPartition) < model.rows.size()) {
            selectionLabel->SetText(app::TrFormat(
                "home.selection.part", {model.rows[static_cast<std::size_t>(selectedPartition)].name, model.title}));
        } else {
            selectionLabel->SetText(app::TrFormat("home.selection.disk", {model.title}));
        }
    }
    selectionLabel->Invalidate();
}

// With no disk selected the hub's source is left as it is and the page opens anyway.
void HomePage::StartTask(std::string_view pageId) {
    if (selectedDisk >= 0 && static_cast<std::size_t>(selectedDisk) < snapshots.size()) {
        const DiskSnapshot& snapshot = snapshots[static_cast<std::size_t>(selectedDisk)];
        std::shared_ptr<engine::io::BlockDevice> source = snapshot.device;
        const DiskCardModel* model =
            static_cast<std::size_t>(selectedDisk) < models.size() ? &models[static_cast<std::size_t>(selectedDisk)] : nullptr;
        if (source && model != nullptr && selectedPartition >= 0 &&
            static_cast<std::size_t>(selectedPartition) < model->rows.size()) {
            // A selected partition replaces the whole device by a slice of it, so the task sees
            // only that range. A null slice ends in the same warning as a disk that could not be
            // opened.
            source = OpenPartitionSlice(snapshot, *model, selectedPartition);
        }
        if (!source) {
            ShowToast(app::Tr("home.disk.unusable"), ui::ToastKind::Warning);
            return;
        }
        // Set before navigating, so the page that opens finds the new source already in place.
        app::SourceHub::Get().SetSource(std::move(source));
    }
    ui::RequestNavigate(pageId);
}

void HomePage::OpenImage() {
    if (!services_.pickImage) return;
    ui::WidgetHost* host = Host();
    const std::optional<std::wstring> path = services_.pickImage(host != nullptr ? host->NativeHandle() : nullptr);
    // No path and an empty path both mean that nothing was chosen, and the list stays as it was.
    if (path && !path->empty()) OpenImageAt(*path);
}

void HomePage::OpenImageAt(std::wstring path) {
    app::TaskRunner::Instance().Post(
        [weak = std::weak_ptr<bool>(alive), this, makeLoader = services_.makeLoader, path = std::move(path)] {
            // The loader is made on the worker, inside the task; without a factory an empty set of
            // functions is passed on.
            const DiskLoaderFns loader = makeLoader ? makeLoader() : DiskLoaderFns{};
            auto snapshot = std::make_shared<DiskSnapshot>(MakeImageSnapshot(path, loader));
            PostToPage(weak, [this, snapshot] { AddImageSnapshot(snapshot); });
        });
}

void HomePage::AddImageSnapshot(std::shared_ptr<DiskSnapshot> snapshot) {
    // A snapshot without a device means that opening failed; its result code gives the reason
    // shown in the toast, and the list is not changed.
    if (!snapshot->device) {
        const std::wstring reason = app::Tr(engine::ErrorKey(snapshot->openResult.code));
        ShowToast(app::TrFormat("home.image.failed", {reason}), ui::ToastKind::Error);
        return;
    }
    const std::string& id = snapshot->device->Info().id;
    // An image that is already listed is selected instead of added twice. Only image entries are
    // compared, and the new snapshot is dropped.
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (snapshots[i].isImage && snapshots[i].device && snapshots[i].device->Info().id == id) {
            SetSelection(static_cast<int>(i), -1);
            return;
        }
    }
    snapshots.push_back(std::move(*snapshot));
    Rebuild();
    // Rebuild has to come first: SetSelection checks against the models, and the card to mark does
    // not exist before it.
    SetSelection(static_cast<int>(snapshots.size()) - 1, -1);
}

void HomePage::ShowToast(const std::wstring& text, ui::ToastKind kind) {
    // A page that is not attached to a host has nowhere to show the toast, so the text is dropped.
    if (ui::WidgetHost* host = Host()) host->ShowToast(text, static_cast<int>(kind));
}

void HomePage::OnLanguageChanged() {
    const int disk = selectedDisk;
    const int partition = selectedPartition;
    // The models are made afresh so that their texts follow the new language. The snapshots stay
    // as they are, so no disk is read again and the saved indexes still fit.
    Rebuild();
    SetSelection(disk, partition);
    Widget::OnLanguageChanged();
}

}  // namespace velmora::pages
