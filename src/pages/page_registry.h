#pragma once
// The pages of the main window in their sidebar order: home, files, partitions, repair and imaging
// at the top, settings and about in the bottom group. Pages of later versions stand in as
// placeholders in their rows until they exist.
#include <vector>

#include "shell/page_entry.h"

namespace velmora::shell {

// Constructs every page (before the window exists: a page has no host yet).
[[nodiscard]] std::vector<PageEntry> BuildPages();

}  // namespace velmora::shell
