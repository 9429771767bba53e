/*
 * Fills a format descriptor from a module's constructor arguments, fixing the category to
 * document.
 */
#include "engine/carve/format_module.h"

#include <utility>

namespace velmora::engine::carve {

// `key` reads the member `name`, declared before it and so already set; `formatName` has been
// moved from by then.
FormatDescriptor::FormatDescriptor(std::string formatName, std::vector<std::string> extensionList,
                                   std::uint32_t window, std::uint64_t minimum, std::uint64_t maximum)
    : name(std::move(formatName)),
      category(FormatCategory::document),
      key("formats." + name),
      extensions(std::move(extensionList)),
      headerWindow(window),
      minSize(minimum),
      maxSize(maximum) {}

}  // namespace velmora::engine::carve
