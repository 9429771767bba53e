/*
 * Keeps one replaceable query in a function-local static and consults it afresh on each call, so a
 * replacement takes effect at the next question.
 */
#include "shell/elevation.h"

#include <utility>

#include "core/app_paths.h"

namespace velmora::shell {
namespace {

std::function<bool()>& Query() {
    static std::function<bool()> query;
    return query;
}

}  // namespace

bool ProcessIsElevated() {
    const std::function<bool()>& query = Query();
    return query ? query() : app::IsProcessElevated();
}

void SetElevationQuery(std::function<bool()> query) { Query() = std::move(query); }

}  // namespace velmora::shell
