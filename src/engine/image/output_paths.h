#pragma once
// Where an image goes: the target path resolved into the real folder, the image path and the map
// path beside it; the small file questions the job asks (which file is this, is it a plain file
// in that folder, what is at a path now); and the image file of a run.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine_result.h"
#include "core/unique_handle.h"
#include "engine/image/image_map.h"

namespace velmora::engine::image {

struct ImagePaths {
    std::wstring folder;     // final path of the existing folder that holds the image
    std::wstring imagePath;  // folder joined with the file name
    std::wstring mapPath;    // imagePath + ".vxmap"
};

struct FileIdentity {
    std::uint64_t volumeSerial = 0;
    FileIdBytes fileId{};

    bool operator==(const FileIdentity&) const = default;
};

struct FileProbe {
    bool exists = false;
    bool plain = false;  // a disk file with one link, neither a folder nor a link
    std::uint64_t size = 0;
    std::uint64_t volumeSerial = 0;
    FileIdBytes fileId{};
    bool identityValid = false;
};

namespace ResolveCode {
inline constexpr std::uint8_t kResolved = 0;
inline constexpr std::uint8_t kBadPath = 1;
inline constexpr std::uint8_t kBadFolder = 2;
}  // namespace ResolveCode

// 0 resolved; 1 the path is not acceptable (the Win32 error only when the full path could not be
// made); 2 the folder cannot be used (with the Win32 error).
[[nodiscard]] std::uint8_t ResolveImagePaths(const std::wstring& target, ImagePaths& paths, std::uint32_t& error);

// "\\.\..." and "\??\..." (either separator), and "\\?\" paths that are neither "UNC\" nor a
// drive path.
[[nodiscard]] bool IsDevicePath(std::wstring_view path);

[[nodiscard]] bool GetFileIdentity(const core::UniqueHandle& file, FileIdentity& identity);
// A disk file with one link that is neither a folder nor a link; its size when asked.
[[nodiscard]] bool IsPlainDiskFile(const core::UniqueHandle& file, std::uint64_t* size = nullptr);
// The folder part of the file's final path is `folder` (ordinal; case-blind on Windows only).
[[nodiscard]] bool IsInFolder(const core::UniqueHandle& file, const std::wstring& folder);
// What `path` holds now, looked at without following a link.
[[nodiscard]] FileProbe ProbeFile(const std::wstring& path);

// The result of a failed image write: 0 -> write error 29; 5, 19 -> access denied; 39, 112 -> out
// of space; 223 -> too large; else write error. The detail is the error.
[[nodiscard]] Result WriteErrorResult(std::uint32_t error);

// The image file of one run. A file this run created stays deletable only until something has
// been written into it.
class OutputFile {
public:
    // Creates `paths.imagePath` as a new file (never over an existing one) in `paths.folder`.
    [[nodiscard]] Result Create(const ImagePaths& paths);
    // Deletes the file when this run created it and nothing was written into it; then closes it.
    void DiscardIfUnused();

    core::UniqueHandle handle;
    bool created = false;
    bool keep = false;
};

}  // namespace velmora::engine::image
