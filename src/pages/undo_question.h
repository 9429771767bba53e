#pragma once
// The question both writing pages ask before undoing an earlier write: which backup, when it was
// made, for what, and how much it puts back. Only the title and message keys differ per page.
#include <string_view>

#include "engine/safety/backups_list.h"
#include "ui/dialog_types.h"

namespace velmora::pages {

// Continue (0) undoes; Cancel (1) is the default so a stray Enter changes nothing on disk.
[[nodiscard]] ui::DialogSpec UndoQuestionSpec(const engine::safety::BackupInfo& backup, std::string_view titleKey,
                                              std::string_view messageKey);

}  // namespace velmora::pages
