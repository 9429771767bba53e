#pragma once
// Helpers for reader tests: collect what a reader enumerates into paths, and read the listing
// The Sleuth Kit's `fls -r -p` printed for the same volume (saved beside the fixture when it was
// made, so the comparison also runs under wine).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/file_system.h"

namespace velmora::test {

// A sink that keeps every entry it is handed.
class CollectingSink final : public engine::fs::IFsEntrySink {
public:
    void OnEntries(const std::vector<engine::fs::FsEntry>& batch) override;
    std::vector<engine::fs::FsEntry> entries;
    std::uint64_t batches = 0;
};

// Full paths ("dir/sub/name", UTF-8, '/' separated, no leading slash) of the collected entries,
// built by following parents up to `root`. An entry whose chain of parents does not reach the
// root (an orphan, or a parent never handed over) gets the prefix "$OrphanFiles/" before the
// part that could be placed. Parent loops are cut.
struct PathedEntry {
    std::string path;
    const engine::fs::FsEntry* entry = nullptr;
};
[[nodiscard]] std::vector<PathedEntry> EntryPaths(const std::vector<engine::fs::FsEntry>& entries,
                                                  engine::fs::FileId root);

// One line of `fls -r -p` output: "r/r * 64-128-2(realloc):\tdir/name".
struct FlsLine {
    std::string type;      // "r/r", "d/d", "l/l", "-/r", "v/v", ...
    bool deleted = false;  // the "*" mark
    bool realloc = false;  // "(realloc)" after the address
    std::string address;   // inode or MFT address as printed ("64-128-2", "12", ...)
    std::string path;      // UTF-8, as fls prints it
};
[[nodiscard]] std::vector<FlsLine> ParseFlsListing(std::string_view text);

// The live files of a listing whose listed size or verdict is not what the reader serves and
// judges when asked (Open's size, Assess), or that are listed whole while their source serves
// bytes it did not find, each as "name: what differs"; empty when none. Files the reader cannot
// open are left out.
[[nodiscard]] std::vector<std::string> LiveFilesNotAsServed(engine::fs::IFileSystem& fs,
                                                            const std::vector<engine::fs::FsEntry>& entries);

}  // namespace velmora::test
