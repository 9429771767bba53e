/*
 * Builds the question asked before an undo from the caller's two keys and the backup's own
 * details.
 */
#include "pages/undo_question.h"


#include "core/language_manager.h"
#include "core/locale_format.h"

namespace velmora::pages {

ui::DialogSpec UndoQuestionSpec(const engine::safety::BackupInfo& backup, std::string_view titleKey,
                                std::string_view messageKey) {
    ui::DialogSpec spec;
    spec.title = app::Tr(titleKey);
    // The text behind messageKey receives its arguments in this order: creation time, purpose,
    // item count, size in bytes.
    spec.message = app::TrFormat(messageKey,
                                 {app::FormatFileTime(backup.created), app::Tr(backup.purpose),
                                  app::FormatCount(backup.itemCount), app::FormatSize(backup.itemBytes)});
    spec.buttons = {app::Tr("common.continue"), app::Tr("common.cancel")};
    spec.defaultButton = 1;
    spec.cancelButton = 1;
    return spec;
}

}  // namespace velmora::pages
