#pragma once
// A scratch folder for a process of another user that a test starts. The run's temporary folder
// may lie where only its owner passes (scripts/test keeps it inside the checkout, which may sit in
// a home folder of mode 0700): such a process could not reach a folder there. This one is made in
// the first of the temporary folder, /tmp and /var/tmp that every user may pass through, and
// given to the user; it is removed when the object goes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::test {

// Whether a user with no rights of owner or group may pass through every folder of `path`.
inline bool EveryUserPasses(const std::filesystem::path& path) {
    std::filesystem::path folder;
    for (const std::filesystem::path& part : path) {
        folder /= part;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

class UserScratchDir {
public:
    UserScratchDir(uid_t uid, gid_t gid) {
        std::error_code ec;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
        for (const std::filesystem::path& base : {temporary, std::filesystem::path("/tmp"), std::filesystem::path("/var/tmp")}) {
            if (base.empty() || !base.is_absolute() || !EveryUserPasses(base)) continue;
            std::string name = (base / "velmora-user-XXXXXX").string();
            if (::mkdtemp(name.data()) == nullptr) continue;
            path_ = name;
            break;
        }
        ok_ = !path_.empty() && ::chown(path_.c_str(), uid, gid) == 0 && ::chmod(path_.c_str(), 0700) == 0;
    }
    ~UserScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    UserScratchDir(const UserScratchDir&) = delete;
    UserScratchDir& operator=(const UserScratchDir&) = delete;
    // Whether the folder was made and given to the user.
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool ok_ = false;
};

}  // namespace velmora::test
