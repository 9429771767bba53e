/*
 * Turns a device and a file-system kind into a reader by way of a list of openers. A kind that an
 * opener covers goes straight to it, an unknown kind is tried on each opener in turn, and result
 * tells how it ended.
 */
#include "engine/index/open_file_system.h"

#include "engine/fs/fs_openers.h"

namespace velmora::engine::index {

namespace detail {

std::unique_ptr<fs::IFileSystem> OpenWithOpeners(const std::shared_ptr<io::BlockDevice>& device, fs::FsKind kind,
                                                 const std::vector<fs::FsOpenerEntry>& openers, Result& result) {
    result = Result::Ok();
    if (!device) {
        result = Result::Error(ErrorCode::internal);
        return nullptr;
    }
    for (const auto& entry : openers) {
        // The first range that holds the kind decides: its opener's outcome is returned even when
        // it is null.
        if (kind >= entry.firstKind && kind <= entry.lastKind) return entry.open(device, result);
    }
    const bool known = kind >= fs::kFsNtfs && kind <= fs::kFsExt4;
    if (!known) {
        for (const auto& entry : openers) {
            Result attempt;
            auto reader = entry.open(device, attempt);
            if (reader) {
                result = attempt;
                return reader;
            }
            // A failing device ends the probing and its error is kept; after other failures the
            // next opener gets its try.
            if (attempt.code == ErrorCode::read_error || attempt.code == ErrorCode::device_removed) {
                result = attempt;
                return nullptr;
            }
        }
    }
    result = Result::Error(ErrorCode::unsupported);
    return nullptr;
}

}  // namespace detail

std::unique_ptr<fs::IFileSystem> OpenFileSystemOfKind(std::shared_ptr<io::BlockDevice> device, fs::FsKind kind,
                                                      Result& result) {
    return detail::OpenWithOpeners(device, kind, fs::RegisteredOpeners(), result);
}

}  // namespace velmora::engine::index
