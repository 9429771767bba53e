#pragma once
// Trusted principals of the protected folders: BUILTIN\Administrators and SYSTEM.
#include <windows.h>

namespace velmora::core {

// The SID equals the well-known SID of that type (built with CreateWellKnownSid).
[[nodiscard]] bool IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);
// Administrators or, failing that, SYSTEM.
[[nodiscard]] bool IsAdminOrSystemSid(PSID sid);
// The rules of HasTrustedSecurity on a descriptor in memory: valid, owner Administrators or
// SYSTEM, a DACL present and not null, and no allow entry granting a write-type right (mask
// 0x520D0156) to anyone else; deny entries pass, other entry types fail.
[[nodiscard]] bool IsTrustedSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);

}  // namespace velmora::core
