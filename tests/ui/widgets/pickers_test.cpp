/*
 * Checks the helpers that derive an extension and a display name from file filters, then the calls
 * that open a picker. Those calls pack their arguments into a request for one globally set
 * backend, here a scripted one that keeps the request and returns a prepared answer.
 */
#include "ui/widgets/pickers.h"

#include <gtest/gtest.h>

namespace velmora::ui {
namespace {

TEST(Pickers, DefaultExtensionsAndListedNames) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* extension;
    };
    // Only the first pattern counts: "*.;*.img" gives nothing although its second pattern has an
    // extension. A wildcard within the extension also gives nothing, while one in the name part
    // does no harm.
    for (const Case& c : {Case{L"*.img;*.dd", L"img"}, Case{L"*.img", L"img"}, Case{L"*.*", L""}, Case{L"*.im?", L""},
                          Case{L"*", L""}, Case{L"", L""}, Case{L"disk*.vhd", L"vhd"}, Case{L"*.;*.img", L""}}) {
        EXPECT_EQ(DefaultExtensionOf(c.pattern), c.extension) << c.pattern;
    }
    EXPECT_EQ(FilterDisplayName(AllFilesFilter()), L"All files (*.*)");
    const auto images = DiskImageFilters();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(FilterDisplayName(images[0]), L"Disk images (*.img;*.dd;*.raw;*.bin;*.ima;*.vhd)");
}

class ScriptedPicker : public PickerBackend {
public:
    PickResult Show(const PickerRequest& request) override {
        last = request;
        return answer;
    }
    PickerRequest last;
    PickResult answer;
};

TEST(Pickers, CallsReachTheBackendAndOnlyAPathIsOk) {
    EXPECT_FALSE(PickFolder(nullptr, L"C:\\", UiText("ui.picker.all_files")).ok);  // no backend
    ScriptedPicker picker;
    SetPickerBackend(&picker);
    picker.answer = PickResult{L"C:\\out\\disk.img", true};
    const PickResult saved = PickSaveFile(nullptr, L"disk.img", {FileTypeFilter{UiText("x"), L"*.img"}, AllFilesFilter()},
                                          L"C:\\out", UiText());
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.path, L"C:\\out\\disk.img");
    EXPECT_EQ(picker.last.kind, PickerKind::SaveFile);
    EXPECT_EQ(picker.last.defaultName, L"disk.img");
    EXPECT_EQ(picker.last.filters.size(), 2u);
    // A path that comes with ok == false must not reach the caller.
    picker.answer = PickResult{L"half", false};
    const PickResult cancelled = PickOpenFile(nullptr, DiskImageFilters(), L"", UiText());
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(cancelled.path.empty());
    EXPECT_EQ(picker.last.kind, PickerKind::OpenFile);
    // The backend is held by pointer and picker is a local, so it is unset before it goes.
    SetPickerBackend(nullptr);
}

}  // namespace
}  // namespace velmora::ui
