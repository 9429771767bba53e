#pragma once
// The widget gallery: every widget family of the toolkit filled with sample data, one section
// card per family, under a header that switches theme and language for this process only. The
// root owns the sample sources; the widgets showing them keep plain pointers. UI thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/gallery/gallery_samples.h"
#include "ui/gallery/gallery_sources.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/text_box.h"
#include "ui/widgets/tree_list.h"

namespace velmora::ui::gallery {

// A staging variable (VELMORA_GALLERY_OVERLAYS, VELMORA_GALLERY_FOCUS) as the gallery reads it
// from the environment's answer: nothing when it is unset or empty; a value of 16 characters or
// more counts as set but reads as empty (it matches no word).
[[nodiscard]] std::optional<std::wstring> StagingWord(std::optional<std::wstring> value);

class GalleryRoot final : public VStack {
public:
    GalleryRoot();
    ~GalleryRoot() override;
    GalleryRoot(const GalleryRoot&) = delete;
    GalleryRoot& operator=(const GalleryRoot&) = delete;

    void OnLanguageChanged() override;
    // The danger dialog of the overlay section and of the "dialog" staging; answers change nothing.
    void ShowDangerDialog();
    // Stages open overlays for a picture: "dialog" (two toasts and the danger dialog) or "menu"
    // (the first combo box's list and an error toast); any other word stages nothing.
    void StageOverlays(std::wstring_view word);
    // Brings the search box into view (8 DIPs of margin), types "IMG_20" without reporting it
    // and gives it the keyboard focus.
    void FocusSearchBox();

    // The host window's title follows the language through this (the window glue sets it).
    std::function<void()> onTitleChanged;

    ScrollView* scroll = nullptr;
    ComboBox* menuCombo = nullptr;
    TextBox* searchBox = nullptr;
    TreeList* tree = nullptr;
    Label* treeStatus = nullptr;
    CheckBox* selectAll = nullptr;
    ProgressRing* percentRing = nullptr;
    Label* partitionStatus = nullptr;
    Label* compareSummary = nullptr;
    CompareTable* compareTable = nullptr;
    VStack* formatsList = nullptr;
    HexView* mbrHex = nullptr;
    HexView* compareHex = nullptr;
    Label* sectorMapCaption = nullptr;

    GalleryTreeSource treeSource;
    MemoryHexSource mbrSample;
    MemoryHexSource bootSector;
    MemoryHexSource backupBootSector;
    BigDiskSource bigDisk;
    MemoryPreviewSource pictureFile;
    MemoryPreviewSource textFile;
    MemoryPreviewSource dataFile;
    PreviewFilesSource fileList;

    void UpdateTreeStatus();
    void RefreshCompare();
    void BuildFormats();
    void UpdateSectorMapCaption();
    void GoToOffset(const std::wstring& text);

private:
    void BuildHeader();
    void BuildButtons(Stack* column);
    void BuildSelection(Stack* column);
    void BuildText(Stack* column);
    void BuildOverlays(Stack* column);
    void BuildProgress(Stack* column);
    void BuildStatus(Stack* column);
    void BuildCards(Stack* column);
    void BuildTextBoxes(Stack* column);
    void BuildPartitionBars(Stack* column);
    void BuildCompare(Stack* column);
    void BuildSectorMap(Stack* column);
    void BuildHex(Stack* body);
    void BuildPreview(Stack* body);
    void BuildTree(Stack* body);
    void ShowToast(const std::wstring& text, int kind);

    std::vector<uint8_t> bootBytes_;
    std::vector<uint8_t> backupBytes_;
};

}  // namespace velmora::ui::gallery
