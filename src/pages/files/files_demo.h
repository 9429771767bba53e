#pragma once
// The files page's demo states: a small made-up catalogue shown as a full scan under way
// ("files-scan"), the results of a quick scan of a camera card in the path view
// ("files-results"), the carved finds of a deep scan in the type view ("files-types"), a full
// scan under way beside a scan the partitions page asked for, which waits for it, with the rarer
// states a file may be in ("files-notices"), and the same results kept once that scan has ended,
// beside the refusal of a quick scan that would replace them ("files-refused"), and the quick scan
// of a card's partition run to its end beside the note on the same scan asked for while it ran
// ("files-already-run"). The entries' data
// comes from memory (a camera's picture, zeros for the rest, each as long as the list says); no
// disk is read, and the page in a demo state refuses to scan, recover or change its source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/files/file_texts.h"
#include "pages/files/files_page.h"
#include "pages/files/format_selection.h"

namespace velmora::pages::files {

// The prepared state of a scenario; nullopt for a name that is none of the six.
[[nodiscard]] std::optional<FilesDemoState> MakeFilesDemo(std::string_view scenario);

// The nine formats the demo catalogues use (ids 1..9); any other id is an unknown format.
[[nodiscard]] FormatInfo DemoFormatInfo(std::uint16_t formatId);
// The same nine formats as the format chooser lists them, every one chosen.
[[nodiscard]] std::vector<FormatOption> DemoFormatChoices();
// A FILETIME of the moment read as UTC (seconds 0); 0 for a date that does not exist.
[[nodiscard]] std::uint64_t DemoFileTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute);

}  // namespace velmora::pages::files
