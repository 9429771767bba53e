/*
 * Works out which file systems and block devices lie beneath a path or a block device node. The
 * two public functions stat their argument and give the device number to a Resolver, which fills
 * in the StorageLocation. For each layer it follows sysfs from partitions to disks and from
 * holders to members, or reads the mount table when the file system has no real device number.
 * Files that themselves hold a file system are gathered as hosts and resolved as further layers. A
 * trail that can't be followed clears the result's complete flag and keeps what was found so far.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/errno_map.h"
#include "platform/posix/mount_type_posix.h"
#include "platform/storage_location.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

// Bounds two separate recursions: layers nested through host files, and devices nested within one
// layer. Both count from 0, so depths 0 to 8 are followed.
constexpr int kMaxDepth = 8;
constexpr std::size_t kTextLimit = 64 * 1024;
constexpr std::size_t kMountInfoLimit = 4 * 1024 * 1024;

// Device 8:1 gives "dev:8:1". The same text serves as file system key, device key and disk key, so
// these can be compared with each other.
std::wstring DeviceKey(dev_t dev) {
    return L"dev:" + std::to_wstring(major(dev)) + L":" + std::to_wstring(minor(dev));
}

// Reads in chunks until end of file, because proc and sysfs files don't report a usable size
// beforehand. On a read error the result is false, but text keeps what had already arrived.
bool ReadText(const std::string& path, std::size_t limit, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    bool ok = true;
    // The limit is tested before each read, so the text can pass it by up to 4095 bytes. Reaching
    // the limit ends the loop and still counts as success.
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

std::string TrimmedLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// "MAJOR:MINOR" as sysfs and mountinfo write it.
std::optional<dev_t> ParseDevice(const std::string& text) {
    // sysfs ends the value with a newline, which would fail the digit test below. "8:1\n" becomes
    // "8:1", then major 8 and minor 1.
    const std::string line = TrimmedLine(text);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) return std::nullopt;
    // Checking for digits first keeps std::stoul from throwing on other text and from accepting
    // signs or leading blanks.
    const auto digits = [](const std::string& s) {
        return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string major = line.substr(0, colon);
    const std::string minor = line.substr(colon + 1);
    if (!digits(major) || !digits(minor)) return std::nullopt;
    return makedev(std::stoul(major), std::stoul(minor));
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \NNN octal escapes.
std::string DecodeOctal(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs three octal digits after the backslash; anything else is copied
        // unchanged. "\040" gives 0*64 + 4*8 + 0 = 32, a blank, and the index then skips the three
        // digits.
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct Mount {
    std::string fileSystemType;
    std::string source;
    std::string superOptions;
};

// The mount whose device is `dev` (any of its bind mounts tells the same type and source).
std::optional<Mount> FindMount(dev_t dev) {
    std::string text;
    if (!ReadText("/proc/self/mountinfo", kMountInfoLimit, text)) return std::nullopt;
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        std::size_t pos = at;
        // Splits the line at blanks. A blank found beyond the line's end belongs to a later line,
        // so the field is cut at the end instead.
        while (pos < end) {
            std::size_t next = text.find(' ', pos);
            if (next == std::string::npos || next > end) next = end;
            if (next > pos) fields.push_back(text.substr(pos, next - pos));
            pos = next + 1;
        }
        at = end + 1;
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // Field 2 is the device number. The number of optional fields before the lone "-" varies,
        // so type, source and super options are located relative to it. Type and source must be
        // there; the options may be absent.
        if (fields.size() < 5 || fields[2] != wanted || dash == fields.end() || fields.end() - dash < 3) continue;
        return Mount{*(dash + 1), DecodeOctal(*(dash + 2)), dash + 3 < fields.end() ? *(dash + 3) : std::string()};
    }
    return std::nullopt;
}

// The match is exact and case-sensitive. A FUSE file system appears as "fuse." plus its subtype,
// so those network types need entries of their own.
bool IsNetworkType(const std::string& type) {
    static const std::array<const char*, 16> kTypes = {"nfs",       "nfs4",      "cifs",       "smb3",
                                                       "smbfs",     "ncpfs",     "afs",        "9p",
                                                       "ceph",      "glusterfs", "lustre",     "davfs",
                                                       "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool IsMemoryType(const std::string& type) {
    return type == "tmpfs" || type == "ramfs" || type == "devtmpfs" || type == "hugetlbfs" || type == "mqueue";
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The server of a network mount source: "//host/share", "user@host:/path", "host:/path", "[::1]:/path".
std::string ServerOf(const std::string& source) {
    // For "//host/share" the second search starts after the two slashes and yields "host". Without
    // a further slash the whole remainder is taken.
    if (source.rfind("//", 0) == 0) return source.substr(2, source.find('/', 2) - 2);
    std::string rest = source.substr(source.find('@') == std::string::npos ? 0 : source.find('@') + 1);
    // An IPv6 address contains colons itself, so it is cut at the bracket, not at the first colon.
    // The brackets stay in the result, which is why the caller compares with "[::1]" as well.
    if (!rest.empty() && rest[0] == '[') return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

// Compares names as text only, without a DNS lookup, so another alias or a LAN address of this
// machine gives false.
bool ServerIsThisMachine(const std::string& source) {
    const std::string server = Lower(ServerOf(source));
    if (server == "localhost" || server == "::1" || server == "[::1]" || server == "0:0:0:0:0:0:0:1" ||
        server.rfind("127.", 0) == 0) {
        return true;
    }
    // The zeroed buffer and the size less one keep the name terminated even if it is truncated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    const std::string host = Lower(name);
    // A short name on either side matches a full one on the other: host "box.lan" accepts server
    // "box", and host "box" accepts server "box.lan". Two full names must be equal. An empty
    // server name doesn't match.
    return !server.empty() && (server == host || server == host.substr(0, host.find('.')) ||
                               server.substr(0, server.find('.')) == host);
}

// Finds key=value in a comma-separated list: "rw,upperdir=/b" with key "upperdir" gives "/b". The
// key must start the option, so a longer name that merely ends in it doesn't match. A missing key
// and an empty value both give an empty string.
std::string OptionValue(const std::string& options, const std::string& key) {
    std::size_t at = 0;
    while (at <= options.size()) {
        std::size_t end = options.find(',', at);
        if (end == std::string::npos) end = options.size();
        const std::string option = options.substr(at, end - at);
        if (option.rfind(key + "=", 0) == 0) return option.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// A file whose file system is a further layer: the backing file of a loop device (`device`, an
// index in the layer's devices) or a FUSE image or overlay's upper folder (no device).
struct Host {
    std::string path;
    std::size_t device = kNoStorageIndex;
};

// Holds only a reference to the result, so the StorageLocation must outlive it. Layers are
// appended with the starting one first, and the indexes stored in them refer to positions in the
// result's vectors.
class Resolver {
public:
    explicit Resolver(StorageLocation& out) : out_(out) {}

    void AddPath(const std::string& path, int depth) {
        struct stat st {};
        // The depth test ends chains of files hosting file systems that would otherwise recurse
        // without end. On failure no layer is added, which AddLayer detects by the unchanged layer
        // count.
        if (depth > kMaxDepth || ::stat(path.c_str(), &st) != 0) {
            out_.complete = false;
            return;
        }
        AddFileSystem(st.st_dev, depth);
    }

    void AddFileSystem(dev_t dev, int depth) {
        StorageLayer layer;
        layer.fileSystem = DeviceKey(dev);
        std::vector<Host> hosts;
        // Linux uses major number 0 for file systems without a block device of their own. sysfs
        // has no block entry for those, so the mount table is consulted.
        if (major(dev) != 0) {
            (void)AddDevice(dev, layer, hosts, 0);
        } else {
            AddAnonymous(dev, layer, hosts);
        }
        AddLayer(std::move(layer), hosts, depth);
    }

    // Takes the device as given, even if nothing is mounted from it, and uses its own key as the
    // layer's file system.
    void AddBlockDevice(dev_t dev) {
        StorageLayer layer;
        layer.fileSystem = DeviceKey(dev);
        std::vector<Host> hosts;
        (void)AddDevice(dev, layer, hosts, 0);
        AddLayer(std::move(layer), hosts, 0);
    }

private:
    // The layer, then the layers of its hosts, each loop device told where its backing file's is.
    void AddLayer(StorageLayer layer, const std::vector<Host>& hosts, int depth) {
        // The layer is addressed by index because resolving hosts appends to the same vector,
        // which may move its elements and invalidate a reference.
        const std::size_t index = out_.layers.size();
        out_.layers.push_back(std::move(layer));
        for (const Host& host : hosts) {
            // The host's layer, if one is added, lands at this position, and layers beneath it
            // follow. With two layers present, the host becomes index 2.
            const std::size_t hostLayer = out_.layers.size();
            AddPath(host.path, depth + 1);
            if (host.device != kNoStorageIndex && out_.layers.size() > hostLayer) {
                out_.layers[index].devices[host.device].hostLayer = hostLayer;
            }
        }
    }

    // A file system without a device number of its own (FUSE, btrfs, overlay, tmpfs, network):
    // what lies below is told by its mount.
    void AddAnonymous(dev_t dev, StorageLayer& layer, std::vector<Host>& hosts) {
        const std::optional<Mount> mount = FindMount(dev);
        if (!mount) {
            out_.complete = false;
            return;
        }
        // Network types are tested first because their source names a server and has no local
        // device to follow. The key is built from the source, not the device number, which is
        // assigned locally at mount time.
        if (IsNetworkType(mount->fileSystemType)) {
            layer.remote = true;
            layer.fileSystem = L"net:" + platform::Utf8ToWide(mount->source);
            layer.remoteOnThisMachine = ServerIsThisMachine(mount->source);
            return;
        }
        if (IsMemoryType(mount->fileSystemType)) {
            layer.memory = true;
            return;
        }
        if (mount->fileSystemType == "overlay") {
            // Writes land in the upper folder; an overlay without one takes no writes.
            const std::string upper = OptionValue(mount->superOptions, "upperdir");
            if (!upper.empty()) hosts.push_back({upper});
            return;
        }
        struct stat st {};
        // btrfs, for example, names a block device as its source although its own device number is
        // anonymous. st_rdev is the device that node stands for. A source that is neither a block
        // device nor a regular file leaves the result incomplete.
        if (!mount->source.empty() && mount->source[0] == '/' && ::stat(mount->source.c_str(), &st) == 0) {
            if (S_ISBLK(st.st_mode)) {
                (void)AddDevice(st.st_rdev, layer, hosts, 0);
                return;
            }
            if (S_ISREG(st.st_mode)) return hosts.push_back({mount->source});  // an image mounted through FUSE
        }
        out_.complete = false;
    }

    // Records the block device `dev` in the layer (once) with what lies below it: a partition its
    // disk, a holder its members, a loop device the file behind it. Its index in the layer's
    // devices, or kNoStorageIndex when it cannot be followed.
    std::size_t AddDevice(dev_t dev, StorageLayer& layer, std::vector<Host>& hosts, int depth) {
        const std::wstring key = DeviceKey(dev);
        // Searched before the depth test, so a device reached by two routes is recorded once and
        // both routes share its index.
        for (std::size_t i = 0; i < layer.devices.size(); ++i) {
            if (layer.devices[i].key == key) return i;
        }
        if (depth > kMaxDepth) {
            out_.complete = false;
            return kNoStorageIndex;
        }
        // The link resolves to the device's place in the sysfs tree, where a partition's folder
        // lies inside its disk's folder. The last path component is the kernel name, such as
        // "sda1".
        const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
        if (!resolved) {
            out_.complete = false;
            return kNoStorageIndex;
        }
        const std::string dir = resolved.get();
        const std::size_t index = layer.devices.size();
        // Recorded before anything below it is followed, so that its index is fixed and a repeated
        // visit finds it instead of recursing again.
        layer.devices.push_back({platform::Utf8ToWide(dir.substr(dir.rfind('/') + 1)), key});
        std::string text;
        if (::access((dir + "/partition").c_str(), F_OK) == 0) {
            // For a folder ending in "/sda/sda1" the parent ends in "/sda", and its dev file gives
            // the number of the disk.
            const std::string parent = dir.substr(0, dir.rfind('/'));
            const std::optional<dev_t> parentDev = ReadText(parent + "/dev", kTextLimit, text) ? ParseDevice(text) : std::nullopt;
            if (!parentDev) {
                out_.complete = false;
                return index;
            }
            const std::size_t disk = AddDevice(*parentDev, layer, hosts, depth + 1);
            // Stored through the index after the recursive call, since that call may have grown
            // the vector. The value is kNoStorageIndex if the disk could not be followed.
            layer.devices[index].disk = disk;
            return index;
        }
        // Only devices that are not partitions get here, so disks also lists holders and loop
        // devices, not just physical drives.
        if (std::find(layer.disks.begin(), layer.disks.end(), key) == layer.disks.end()) layer.disks.push_back(key);
        AddMembers(dir, index, layer, hosts, depth);
        // This file exists only for a loop device with a file attached, so a failed read means
        // there is nothing to follow.
        if (ReadText(dir + "/loop/backing_file", kTextLimit, text)) {
            const std::string backing = TrimmedLine(text);
            constexpr std::string_view kDeleted = " (deleted)";
            // The kernel appends " (deleted)" once the backing file is unlinked. The path then no
            // longer leads to that file, so it isn't resolved.
            if (backing.empty() || backing[0] != '/' ||
                (backing.size() >= kDeleted.size() && backing.compare(backing.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)) {
                out_.complete = false;
            } else {
                hosts.push_back({backing, index});
            }
        }
        return index;
    }

    // Device-mapper and md devices name the devices they are made of under slaves/.
    void AddMembers(const std::string& dir, std::size_t holder, StorageLayer& layer, std::vector<Host>& hosts, int depth) {
        DIR* listing = ::opendir((dir + "/slaves").c_str());
        if (listing == nullptr) return;
        // Names are collected and the folder closed before recursing, so nested holders don't keep
        // a directory handle open at each level.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
        for (const std::string& name : names) {
            std::string text;
            const std::optional<dev_t> member =
                ReadText(dir + "/slaves/" + name + "/dev", kTextLimit, text) ? ParseDevice(text) : std::nullopt;
            if (!member) {
                out_.complete = false;
                // One unreadable member marks the result incomplete, but the others are still
                // recorded.
                continue;
            }
            const std::size_t index = AddDevice(*member, layer, hosts, depth + 1);
            if (index != kNoStorageIndex) layer.devices[holder].members.push_back(index);
        }
    }

    StorageLocation& out_;
};

}  // namespace

// Gives an empty string when the mount table can't be read or doesn't list the device.
std::string posix::MountTypeOfDevice(dev_t dev) {
    const std::optional<Mount> mount = FindMount(dev);
    return mount ? mount->fileSystemType : std::string();
}

// An error is set only when the path itself can't be examined; gaps found further down show in the
// complete flag. stat follows symbolic links, so the target's storage is reported.
StorageLocation LocateStorageOfPath(std::wstring_view path) {
    StorageLocation location;
    struct stat st {};
    if (path.empty()) {
        location.error = win32err::kPathNotFound;
        return location;
    }
    if (::stat(platform::WideToUtf8(path).c_str(), &st) != 0) {
        location.error = posix::LastWin32Error();
        return location;
    }
    location.directory = S_ISDIR(st.st_mode);
    Resolver(location).AddFileSystem(st.st_dev, 0);
    return location;
}

StorageLocation LocateStorageOfDevice(std::wstring_view devicePath) {
    StorageLocation location;
    struct stat st {};
    if (devicePath.empty() || ::stat(platform::WideToUtf8(devicePath).c_str(), &st) != 0) {
        location.error = devicePath.empty() ? win32err::kPathNotFound : posix::LastWin32Error();
        return location;
    }
    // Only block device nodes have a sysfs entry of the kind followed here, so files, folders and
    // character devices are refused.
    if (!S_ISBLK(st.st_mode)) {
        location.error = win32err::kNotSupported;
        return location;
    }
    // st_rdev is the device the node stands for; st_dev would be the file system that holds the
    // node.
    Resolver(location).AddBlockDevice(st.st_rdev);
    return location;
}

}  // namespace velmora::platform
