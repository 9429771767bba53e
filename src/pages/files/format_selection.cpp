/*
 * Turns the carving formats of the registry into choices that can be switched on and off, and
 * keeps which of them are on. LoadFormatChoices copies what a row shows out of each module's
 * descriptor; FormatSelection holds that list and, in step with it by index, a vector of bits.
 * SetChoices has to come first, since the other setters work on the list it stored. Ids leave
 * through SelectedIds and return through ApplyIds, where an empty list stands for the default
 * choice.
 */
#include "pages/files/format_selection.h"

#include <algorithm>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "engine/carve/format_registry.h"

namespace velmora::pages::files {
namespace {

std::wstring WideOfUtf8(const std::string& text) {
    return core::Utf8BytesToWide(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
}

}  // namespace

std::vector<FormatOption> LoadFormatChoices() {
    std::vector<FormatOption> choices;
    for (const engine::carve::IFormatModule* module : engine::carve::FormatModules()) {
        const engine::carve::FormatDescriptor& d = module->Descriptor();
        FormatOption choice;
        choice.id = d.name;
        choice.category = static_cast<std::uint8_t>(d.category);
        // A descriptor without a text key shows its plain name. The label is translated once and
        // stored, so a language change has to load the choices again.
        choice.label = d.key.empty() ? WideOfUtf8(d.name) : app::Tr(d.key);
        for (const std::string& extension : d.extensions) {
            if (!choice.extensions.empty()) choice.extensions += L' ';
            choice.extensions += L'.';
            choice.extensions += WideOfUtf8(extension);
        }
        choice.defaultOn = d.enabledByDefault;
        choices.push_back(std::move(choice));
    }
    return choices;
}

void FormatSelection::SetChoices(std::vector<FormatOption> choices) {
    formats_ = std::move(choices);
    ApplyDefaults();
}

void FormatSelection::ApplyDefaults() {
    // Also fits the bits to the list, as SetChoices may have brought a longer or shorter one.
    selected_.assign(formats_.size(), false);
    for (std::size_t i = 0; i < formats_.size(); ++i) selected_[i] = formats_[i].defaultOn;
}

void FormatSelection::SelectAll() { selected_.assign(formats_.size(), true); }

void FormatSelection::SelectNone() { selected_.assign(formats_.size(), false); }

void FormatSelection::ApplyIds(const std::vector<std::string>& ids) {
    if (ids.empty()) {
        ApplyDefaults();
        return;
    }
    SelectNone();
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        if (std::find(ids.begin(), ids.end(), formats_[i].id) != ids.end()) selected_[i] = true;
    }
}

void FormatSelection::Set(std::size_t format, bool on) {
    if (format < selected_.size()) selected_[format] = on;
}

std::size_t FormatSelection::CountSelected() const {
    return static_cast<std::size_t>(std::count(selected_.begin(), selected_.end(), true));
}

bool FormatSelection::IsDefault() const {
    // With no formats the loop finds no difference, so an empty list counts as the default choice.
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        if (IsSelected(i) != formats_[i].defaultOn) return false;
    }
    return true;
}

std::vector<std::string> FormatSelection::SelectedIds() const {
    std::vector<std::string> ids;
    if (IsDefault()) return ids;
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        if (IsSelected(i)) ids.push_back(formats_[i].id);
    }
    return ids;
}

std::wstring FormatSelectionSummary(const FormatSelection& selection) {
    const std::size_t n = selection.Formats().size();
    const std::size_t s = selection.CountSelected();
    if (n == 0) return app::Tr("files.formats.none_available");
    // Tested before the default case: if each format is on by default, the text says all.
    if (s == n) return app::TrFormat("files.formats.all", {app::FormatCount(n)});
    if (selection.IsDefault()) return app::TrFormat("files.formats.default", {app::FormatCount(s)});
    return app::TrFormat("files.formats.some", {app::FormatCount(s), app::FormatCount(n)});
}

void ReloadFormatLabels(FormatSelection& selection) {
    const bool any = !selection.Formats().empty();
    std::vector<std::string> ids;
    if (any && !selection.IsDefault()) {
        for (std::size_t i = 0; i < selection.Formats().size(); ++i) {
            if (selection.IsSelected(i)) ids.push_back(selection.Formats()[i].id);
        }
    }
    // Read before SetChoices, which resets the bits to the defaults. An empty choice needs its own
    // flag: ids is empty for it just as for the default one, and ApplyIds would turn that into the
    // defaults.
    const bool none = any && selection.CountSelected() == 0;
    selection.SetChoices(LoadFormatChoices());
    if (none) {
        selection.SelectNone();
    } else if (!ids.empty()) {
        selection.ApplyIds(ids);
    }
}

}  // namespace velmora::pages::files
