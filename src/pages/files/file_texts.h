#pragma once
// How the files page describes one found entry and one carved format: the entry's state badge
// (text, risk, whether it can be chosen for recovery), its explanatory hints, and a format's
// name, extension and category. Shared by the result list, the detail line and the preview.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/file_index.h"

namespace velmora::pages::files {

struct FormatInfo {
    std::uint8_t known = 0;     // the id names a registered format
    std::uint8_t category = 8;  // a FormatCategory; 8 (other) when unknown
    std::wstring name;
    std::wstring extension;  // without the dot; empty when the format has none

    bool operator==(const FormatInfo&) const = default;
};

struct FileState {
    bool shown = false;       // the entry has a state worth showing
    std::uint8_t risk = 0;    // 0 none, 1 low, 2 medium, 3 high, 4 locked
    const char* key = "";     // language key of the badge, "" when none
    bool checkable = true;    // the entry can be chosen for recovery
};

[[nodiscard]] FileState FileStateText(const engine::index::EntryInfo& entry);
// The translated hints of the entry's flags, in flag order; a rejoined carved file says from how
// many pieces (asked of its opener).
[[nodiscard]] std::vector<std::wstring> FileHintText(const engine::index::FileIndex& index,
                                                     const engine::index::EntryInfo& entry);
// Whether the entry's hints already say that part of its data is missing (a live file its file
// system lost part of): the preview then names its zeros without saying so again.
[[nodiscard]] bool HintSaysDataIsMissing(const engine::index::EntryInfo& entry);
// Format id n is the registry's module n - 1; 0 and ids past the registry are "Unknown format".
[[nodiscard]] FormatInfo FileTypeText(std::uint16_t formatId);
// The translated name of a format category; "Other" for 8 and any unknown value.
[[nodiscard]] std::wstring CategoryText(std::uint8_t category);

}  // namespace velmora::pages::files
