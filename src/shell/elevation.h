#pragma once
// Whether the process runs with administrator rights, as the pages ask it. Tests replace the
// question: under wine every process counts as elevated, yet the notice for a user without
// those rights must be seen working.
#include <functional>

namespace velmora::shell {

// The installed question's answer; without one, the process token's elevation.
[[nodiscard]] bool ProcessIsElevated();
// An empty function restores the token's answer.
void SetElevationQuery(std::function<bool()> query);

}  // namespace velmora::shell
