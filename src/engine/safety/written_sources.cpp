#include "engine/safety/written_sources.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/safety/target_access.h"
#include "platform/folders.h"

namespace velmora::engine::safety {
namespace {

using RootKey = std::pair<io::SourceKind, std::wstring>;

struct WrittenRoots {
    std::mutex mutex;
    std::map<RootKey, std::uint64_t> lastWrite;
    std::uint64_t everySource = 0;  // the last write past kMaxWrittenSources roots
};

WrittenRoots& WrittenRecord() {
    static WrittenRoots record;
    return record;
}

}  // namespace

void NoteSourceWritten(const io::SourceInfo& written) noexcept {
    try {
        const SourceRoot root = RootOf(written);
        if (root.path.empty()) return;
        const std::uint64_t now = platform::CurrentFileTime();
        WrittenRoots& record = WrittenRecord();
        std::lock_guard lock(record.mutex);
        RootKey key{root.kind, root.path};
        const auto found = record.lastWrite.find(key);
        if (found != record.lastWrite.end()) {
            found->second = std::max(found->second, now);
        } else if (record.lastWrite.size() < kMaxWrittenSources) {
            record.lastWrite.emplace(std::move(key), now);
        } else {
            record.everySource = std::max(record.everySource, now);
        }
    } catch (...) {
        // Without room to note it, the write counts for every source: nothing read before it is
        // taken for current.
        WrittenRoots& record = WrittenRecord();
        std::lock_guard lock(record.mutex);
        record.everySource = std::max(record.everySource, platform::CurrentFileTime());
    }
}

std::uint64_t LastWriteTo(const io::SourceInfo& source) noexcept {
    WrittenRoots& record = WrittenRecord();
    try {
        const SourceRoot root = RootOf(source);
        std::lock_guard lock(record.mutex);
        std::uint64_t last = record.everySource;
        if (!root.path.empty()) {
            const auto found = record.lastWrite.find(RootKey{root.kind, root.path});
            if (found != record.lastWrite.end()) last = std::max(last, found->second);
        }
        return last;
    } catch (...) {
        std::lock_guard lock(record.mutex);
        return record.everySource;
    }
}

}  // namespace velmora::engine::safety
