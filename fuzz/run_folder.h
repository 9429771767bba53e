#pragma once
// A folder of this fuzzing run for harnesses that go through files (session stores): made under
// the temporary folder on first use, with a random part so that harnesses running side by side
// never share one, and removed with everything in it when the process exits.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace velmora::fuzz {

// The name starts with `prefix`; later calls answer the folder of the first.
inline const std::filesystem::path& RunFolder(const std::string& prefix) {
    static const std::filesystem::path folder = [&prefix] {
        auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
        return path;
    }();
    // Registered once the folder's name is complete, so that the removal runs before that name
    // is destroyed at exit.
    [[maybe_unused]] static const bool removedAtExit = [] {
        return std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }) == 0;
    }();
    return folder;
}

}  // namespace velmora::fuzz
