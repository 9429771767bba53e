#pragma once
// Which carving formats a deep scan looks for: one choice per registered format with its display
// texts and default flag, and one selection bit per format. The page stores the selected ids in
// the settings, or nothing while the choice is the default one, so that a later program with
// other defaults applies its own. UI thread; LoadFormatChoices on any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::pages::files {

// One registered format as the chooser lists it (the page's FormatChoice is the choice as a whole).
struct FormatOption {
    std::string id;             // the format's name, as the setting and the scan name it
    std::uint8_t category = 8;  // a FormatCategory
    std::wstring label;
    std::wstring extensions;  // ".jpg .jpeg"; empty when the format has none
    bool defaultOn = false;
};

// One choice per registered format, in registry order (the order of format ids).
[[nodiscard]] std::vector<FormatOption> LoadFormatChoices();

class FormatSelection {
public:
    // Takes the list over and applies the defaults.
    void SetChoices(std::vector<FormatOption> choices);
    void ApplyDefaults();
    void SelectAll();
    void SelectNone();
    // An empty list applies the defaults; otherwise exactly the listed ids (byte for byte) are
    // selected, and ids of no registered format are ignored.
    void ApplyIds(const std::vector<std::string>& ids);
    void Set(std::size_t format, bool on);

    [[nodiscard]] std::size_t CountSelected() const;
    [[nodiscard]] bool IsDefault() const;
    // The selected ids in list order; empty for the default choice and for an empty one.
    [[nodiscard]] std::vector<std::string> SelectedIds() const;
    [[nodiscard]] bool IsSelected(std::size_t format) const { return format < selected_.size() && selected_[format]; }
    [[nodiscard]] const std::vector<FormatOption>& Formats() const { return formats_; }

private:
    std::vector<FormatOption> formats_;
    std::vector<bool> selected_;
};

// The short text that names the choice ("All formats (77)", "Default formats (60)", "3 of 77
// formats"), for the page's formats button and the chooser's footer.
[[nodiscard]] std::wstring FormatSelectionSummary(const FormatSelection& selection);

// After a language change: fresh labels, the same choice (custom by id, default stays default,
// empty stays empty).
void ReloadFormatLabels(FormatSelection& selection);

}  // namespace velmora::pages::files
