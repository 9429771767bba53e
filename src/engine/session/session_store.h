#pragma once
// The saved scans of the files page: at most one session file per source in the sessions folder,
// written to a temporary sibling, flushed and renamed over the final name, so a crash never
// leaves half a session under that name. Every read checks magics, versions, lengths and both
// CRC-32 values, and a session is used only when the source id inside matches.
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine_result.h"
#include "engine/index/file_index.h"
#include "engine/session/session_file.h"
#include "engine/session/session_header.h"

namespace velmora::engine::session {

// Immutable after construction; any thread may use it. Saves are serialised process-wide.
class SessionStore {
public:
    // Trailing separators are dropped while the folder is longer than a drive root. A store with
    // an empty folder refuses everything.
    explicit SessionStore(std::wstring folder);

    [[nodiscard]] const std::wstring& Folder() const { return folder_; }
    // The folder joined with SessionFileName(sourceId); empty without a folder.
    [[nodiscard]] std::wstring PathFor(const std::string& sourceId) const;
    // The saved header of that source, without reading the entries (cheap; does not prove the
    // rest of the file sound).
    [[nodiscard]] std::optional<SessionHeader> Peek(const std::string& sourceId) const;
    // Makes the folder, and the missing folders above it, when it does not exist yet.
    // 0; 3 write_error (detail the Win32 error); 4 access_denied; 5 not_found; 8 too_large (a
    // header above 16 MiB or a source id the format cannot hold); 9 out_of_space; 14 internal.
    [[nodiscard]] Result Save(const SessionHeader& header, const index::FileIndex& index) const;
    // Replaces the index's entries (not its openers: the caller registers them again from the
    // header's openers, in order). 5 not_found (also for another source's session under the same
    // name: the index is untouched); 4 access_denied; 7 corrupt (the index as it was when the
    // damage lies before the entries, else empty); 14 internal.
    [[nodiscard]] Result Load(const std::string& sourceId, SessionHeader& header, index::FileIndex& index) const;
    // Deletes finished sessions saved more than `days` days ago (0: all finished ones); keeps
    // unfinished ones and files it cannot read or that are not named after their own id.
    [[nodiscard]] std::uint32_t Prune(unsigned days) const;

private:
    std::wstring folder_;
};

namespace internal {
// One save to `path` inside `folder`; `keepGoing` (may be empty) can stop it between writes.
[[nodiscard]] Result SaveSessionVersion(const std::wstring& path, const std::wstring& folder,
                                        const SessionHeader& header, const index::FileIndex& index,
                                        const ContinueFn& keepGoing);
}  // namespace internal

}  // namespace velmora::engine::session
