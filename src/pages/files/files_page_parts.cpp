// The preview, the format chooser and the recovery flow join the page here. Until they do, the
// page lists and scans without them: the preview pane stays empty, deep scans carve the saved
// (or default) formats, and the recover button does nothing.
#include "pages/files/files_page.h"

namespace velmora::pages::files {

void InstallFilesPageParts(FilesPage& /*page*/) {}

}  // namespace velmora::pages::files
