#pragma once
// The audit trail of disk writes: one line per written range and a summary line per commit, each
// handed to the configured audit sink (the operations log), and the WARN line of a refused
// commit. Text fields that come from paths, ids or purposes are escaped, so that every line stays
// one line and its quoted fields can be read back exactly: backslash, double quote and control
// characters become \\, \", \r, \n, \t or \uXXXX.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::safety {

[[nodiscard]] std::wstring EscapeAuditField(std::wstring_view text);
// The inverse of EscapeAuditField; false for text that no escape could have produced.
[[nodiscard]] bool UnescapeAuditField(std::wstring_view text, std::wstring& out);

// "WriteGate refused a commit: <reason>. Nothing was written." as a WARN line of the engine log.
void ReportCommitRefusal(std::string_view reason);

}  // namespace velmora::engine::safety
