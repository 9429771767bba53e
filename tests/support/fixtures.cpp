#include "support/fixtures.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace velmora::test {

std::wstring ToWide(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.wstring();
#else
    return platform::Utf8ToWide(path.string());
#endif
}

std::wstring FixtureDir() {
    const char* dir = std::getenv("VELMORA_FIXTURES");
    if (dir == nullptr || *dir == '\0') return {};
    std::wstring wide = platform::Utf8ToWide(dir);
#ifdef _WIN32
    if (!wide.empty() && wide[0] == L'/') wide = L"Z:" + wide;
    for (auto& c : wide) {
        if (c == L'/') c = L'\\';
    }
#endif
    return wide;
}

std::wstring FixturePath(std::wstring_view name) {
    std::wstring dir = FixtureDir();
    if (dir.empty()) return {};
#ifdef _WIN32
    dir += L'\\';
#else
    dir += L'/';
#endif
    dir += name;
    return dir;
}

std::vector<std::uint8_t> ReadFixture(std::wstring_view name) {
    const std::wstring path = FixturePath(name);
    if (path.empty()) return {};
    return ReadFileBytes(path);
}

std::vector<std::uint8_t> ReadFileBytes(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    platform::File file;
    if (platform::File::Open(path, {}, file) != 0) return bytes;
    std::uint64_t size = 0;
    if (file.GetSize(size) != 0) return bytes;
    bytes.resize(static_cast<std::size_t>(size));
    std::uint64_t got = 0;
    if (file.ReadAt(0, bytes.data(), size, got) != 0) got = 0;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

bool FixtureExists(std::wstring_view name) {
    const std::wstring path = FixturePath(name);
    platform::File file;
    return !path.empty() && platform::File::Open(path, {}, file) == 0;
}

#ifdef _WIN32
namespace {

// A folder and everything in it, by long-path names (`folder` begins with "\\?\"): the standard
// library's removal fails on a tree deeper than the old 260-character limit of Windows paths, and
// recovered trees are that deep. A read-only file is made writable first; a junction goes as a link.
void RemoveLongTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            const bool folderEntry = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (folderEntry && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                RemoveLongTree(path);
            } else if (folderEntry) {
                RemoveDirectoryW(path.c_str());
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

}  // namespace
#endif

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto tag = std::to_string(rd()) + "-" + std::to_string(counter++);
    std::filesystem::path temporary = std::filesystem::temp_directory_path();
#ifndef _WIN32
    // The temporary folder's real path: reached through a symbolic link (a checkout through one
    // keeps the test run's temporary folder inside it), every path a test hands the program would
    // pass through that link, which the program rightly resolves, or refuses where it writes its
    // own files; only the links a test makes itself belong in its paths.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(temporary, ec);
    if (!ec) temporary = real;
#endif
    path_ = temporary / ("velmora-test-" + tag);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
#ifdef _WIN32
    if (std::filesystem::exists(path_, ec)) RemoveLongTree(L"\\\\?\\" + path_.wstring());
#endif
}
std::wstring ScratchDir::Wide(std::wstring_view name) const {
    std::wstring base = ToWide(path_);
    if (name.empty()) return base;
#ifdef _WIN32
    base += L'\\';
#else
    base += L'/';
#endif
    return base + std::wstring(name);
}

void ScratchDir::WriteFile(std::string_view name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(path_ / std::string(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace velmora::test
