/*
 * Turns what a file system reader enumerates into forms a test can compare. A sink gathers the
 * batches into one vector, parent links are walked to give each entry a full path, and a saved fls
 * listing is split into lines that carry a path, an address and marks. A separate check reopens
 * the live files and sets the listed size and verdict against what the reader answers now. The
 * built paths point back into the collected entries, so collecting has to be over before they are
 * made.
 */
#include "support/fs_listing.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/recover/byte_source.h"
#include "platform/unicode/utf.h"

namespace velmora::test {

void CollectingSink::OnEntries(const std::vector<engine::fs::FsEntry>& batch) {
    ++batches;
    entries.insert(entries.end(), batch.begin(), batch.end());
}

std::vector<PathedEntry> EntryPaths(const std::vector<engine::fs::FsEntry>& entries, engine::fs::FileId root) {
    // A directory id names one directory entry; the first one seen wins for path building.
    std::unordered_map<engine::fs::FileId, const engine::fs::FsEntry*> directories;
    for (const auto& e : entries)
        if (e.isDirectory) directories.emplace(e.id, &e);
    std::vector<PathedEntry> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        std::string path = platform::WideToUtf8(e.name);
        // Starts with the entry's own id, so a directory that turns up among its own ancestors
        // ends the walk as well.
        std::unordered_set<engine::fs::FileId> seen{e.id};
        engine::fs::FileId parent = e.parent;
        bool placed = false;
        while (true) {
            if (parent == root) {
                placed = true;
                break;
            }
            auto it = directories.find(parent);
            // Without the `seen` test two directories naming each other as parent would loop
            // forever. For a file f in A, where A and B are each other's parent, the walk adds A,
            // then B, then meets A again and stops, giving "$OrphanFiles/B/A/f".
            if (parent == engine::fs::kNoFileId || it == directories.end() || !seen.insert(parent).second) break;
            path = platform::WideToUtf8(it->second->name) + "/" + path;
            parent = it->second->parent;
        }
        out.push_back({placed ? path : "$OrphanFiles/" + path, &e});
    }
    return out;
}

std::vector<FlsLine> ParseFlsListing(std::string_view text) {
    std::vector<FlsLine> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // May land one past the end when the last line has no newline; the loop condition then
        // ends the scan.
        at = end + 1;
        const std::size_t tab = line.find(":\t");
        const std::size_t space = line.find(' ');
        // The first space has to come before the first ":\t", because it separates the type from
        // the address. A line whose only spaces are in its path is no listing line and is skipped.
        if (tab == std::string_view::npos || space == std::string_view::npos || space > tab) continue;
        FlsLine out;
        out.type = std::string(line.substr(0, space));
        std::string_view rest = line.substr(space + 1, tab - space - 1);
        if (rest.substr(0, 2) == "* ") {
            out.deleted = true;
            rest.remove_prefix(2);
        }
        constexpr std::string_view kRealloc = "(realloc)";
        // Checked after the "* " is gone, so both marks can be set: "* 64-128-2(realloc)" leaves
        // the address "64-128-2".
        if (rest.size() >= kRealloc.size() && rest.substr(rest.size() - kRealloc.size()) == kRealloc) {
            out.realloc = true;
            rest.remove_suffix(kRealloc.size());
        }
        out.address = std::string(rest);
        out.path = std::string(line.substr(tab + 2));
        lines.push_back(std::move(out));
    }
    return lines;
}

std::vector<std::string> LiveFilesNotAsServed(engine::fs::IFileSystem& fs,
                                              const std::vector<engine::fs::FsEntry>& entries) {
    std::vector<std::string> differ;
    for (const engine::fs::FsEntry& e : entries) {
        if (e.deleted != 0 || e.isDirectory != 0) continue;
        const std::string name = platform::WideToUtf8(e.name);
        const std::unique_ptr<engine::recover::ByteSource> source = fs.Open(e.id);
        if (!source) continue;  // nothing served, nothing to judge
        // The three checks are independent, so one file can add up to three lines.
        if (source->Size() != e.size) {
            differ.push_back(name + ": listed " + std::to_string(e.size) + ", served " + std::to_string(source->Size()));
        }
        const engine::fs::Recoverability verdict = fs.Assess(e.id);
        if (verdict != e.verdict) {
            differ.push_back(name + ": listed verdict " + std::to_string(static_cast<int>(e.verdict)) + ", judged " +
                             std::to_string(static_cast<int>(verdict)));
        }
        if (source->MadeUpBytes() != 0 && e.verdict == engine::fs::Recoverability::Recoverable) {
            differ.push_back(name + ": listed whole, served with " + std::to_string(source->MadeUpBytes()) +
                             " bytes not found");
        }
    }
    return differ;
}

}  // namespace velmora::test
