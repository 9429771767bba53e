#pragma once
// The write-safety layer's process-wide configuration: where backups of overwritten sectors go,
// and who receives the audit line of each disk write.
#include <functional>
#include <string>
#include <string_view>

namespace velmora::engine::safety {

using AuditSink = std::function<void(std::wstring_view)>;

struct SafetyConfig {
    std::wstring backupsFolder;  // empty when there is no work folder
    AuditSink auditSink;         // empty: no audit output
};

// Stored once at start-up, before any page can start a write.
void SetSafetyConfig(SafetyConfig config);
// A copy taken under the configuration's mutex; the sink is called on the copy, outside it.
[[nodiscard]] SafetyConfig GetSafetyConfig();

}  // namespace velmora::engine::safety
