// The target check's volume rules against a scripted machine: paths under drive letters and
// mount folders, network shares, volumes with their disk extents, virtual disks with the volumes
// that hold their files, bus types, and the disks at numbers. Runs the same on every platform.
#include "engine/safety/volume_target_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/language_pack.h"
#include "core/languages.h"
#include "core/text.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/target_check.h"
#include "platform/language.h"
#include "platform/unicode/utf.h"
#include "target_check_printer.h"

namespace velmora::engine::safety::detail {
namespace volume_target_rules_test {

using io::DiskExtent;

// Scripted paths are stored in lower case and looked up through this, so a test may spell a path
// in whatever case it likes.
std::wstring Lower(std::wstring_view text) { return core::ToLowerInvariant(text); }

std::wstring Key(const std::wstring& guid) { return L"\\\\?\\volume{" + guid + L"}\\"; }

// The identity the disk at `number` has unless a test puts another disk there.
std::string IdentityOf(std::uint32_t number) {
    // Each number gets its own model and serial but the same size of 1 TiB, so two disks differ by
    // name alone.
    return io::DiskIdentity(L"Disk " + std::to_wstring(number), L"S" + std::to_wstring(number), 1ull << 40);
}

// Answers the questions the rules ask about volumes from plain maps. A test changes the maps
// between checks to move disks, add shares or nest virtual disks. Whatever was not scripted gives
// a failure, an empty answer or a stated default.
class ScriptedMachine final : public VolumeQueries {
public:
    // The serial is how a share can be matched to a volume of this machine. `serialKnown` false
    // plays a server that does not tell it.
    struct Share {
        bool serialKnown = true;
        std::uint32_t serial = 0;
    };
    // Keys must end in a backslash, since Open compares them as prefixes of the path.
    std::map<std::wstring, std::wstring> mounts;     // mount path ("c:\") -> volume key
    // Holds exactly the paths that exist. A parent is not implied by its child and needs its own
    // entry.
    std::map<std::wstring, bool> paths;              // lower-case existing path -> is a folder
    // Keys carry no closing backslash; Open takes a path to be on a share when it begins with the
    // key.
    std::map<std::wstring, Share> shares;            // "\\server\share" (lower) -> facts
    std::map<std::wstring, std::wstring> driveShares;  // "\\server\share" of a mapped drive root "z:\"
    // Also the list of volumes that VolumeNames hands out.
    std::map<std::wstring, std::vector<DiskExtent>> extents;
    std::map<std::uint32_t, std::int32_t> buses;
    std::map<std::uint32_t, std::string> identities;  // disks other than IdentityOf tells
    // Leads from a volume on a virtual disk to the volumes that hold the disk's file, both as
    // volume keys.
    std::map<std::wstring, std::vector<std::wstring>> hosts;
    std::map<std::wstring, std::uint32_t> serials;
    std::vector<std::wstring> names = {L"WORKSTATION", L"workstation.example.org"};
    int opens = 0;

    // Fills four maps together, so that the mount, its extents, its serial and its root folder
    // agree. The root counts as an existing folder, which allows a bare drive root as a target.
    void Volume(const std::wstring& mount, const std::wstring& guid, std::vector<DiskExtent> diskExtents,
                std::uint32_t serial = 0) {
        mounts[Lower(mount)] = Key(guid);
        extents[Key(guid)] = std::move(diskExtents);
        serials[Key(guid)] = serial;
        paths[Lower(mount)] = true;
    }
    void Folder(const std::wstring& path) { paths[Lower(path)] = true; }
    void File(const std::wstring& path) { paths[Lower(path)] = false; }

    // Returns the path untouched. The maps hold backslash forms only, so the case with blanks, a
    // mark and forward slashes passes only if the rules clean the path themselves.
    std::wstring FullPath(const std::wstring& path) override { return path; }

    // Strips the long-path prefix, looks the path up, and then tells where it lies: network paths
    // get the serial of their share, local ones the key and serial of the volume mounted deepest
    // above them.
    OpenedPath Open(const std::wstring& openForm) override {
        ++opens;
        OpenedPath opened;
        std::wstring path = openForm;
        // Has to come before the general prefix, which a UNC form begins with too.
        // \\?\UNC\nas\public loses eight characters and becomes \\nas\public again.
        if (Lower(path).rfind(L"\\\\?\\unc\\", 0) == 0) {
            path = L"\\\\" + path.substr(8);
        } else if (path.rfind(L"\\\\?\\", 0) == 0) {
            path = path.substr(4);
        }
        const auto found = paths.find(Lower(path));
        if (found == paths.end()) {
            const std::wstring parent = path.substr(0, path.rfind(L'\\'));
            // Error 2 says that only the last part is missing, 3 that its folder is missing too.
            // D:\images\gone.img gives 2 and E:\none\new gives 3. A parent of two characters is a
            // bare drive such as "C:", which `paths` never matches because roots are kept as
            // "c:\".
            opened.error = paths.count(Lower(parent)) != 0 || parent.size() <= 2 ? 2 : 3;
            return opened;
        }
        opened.directory = found->second;
        if (path.rfind(L"\\\\", 0) == 0) {
            // The volume key stays unset for a network path, even for \\localhost\c$, so the rules
            // must find a local volume behind it by other means, such as the server name, the
            // share name or the serial.
            opened.finalPath = L"\\\\?\\UNC\\" + path.substr(2);
            for (const auto& [root, share] : shares) {
                if (Lower(path).rfind(root, 0) == 0) {
                    opened.serialKnown = share.serialKnown;
                    opened.serial = share.serial;
                }
            }
            return opened;
        }
        opened.finalPath = L"\\\\?\\" + path;
        std::wstring best;
        for (const auto& [mount, key] : mounts) {
            // The longest mount wins, so a volume mounted in a folder beats the drive that holds
            // the folder. The added backslash lets the mount folder itself match: "c:\mnt" is
            // found under "c:\mnt\".
            if (Lower(path + L"\\").rfind(mount, 0) == 0 && mount.size() > best.size()) best = mount;
        }
        if (!best.empty()) {
            opened.volumeKey = mounts[best];
            opened.serialKnown = true;
            opened.serial = serials[mounts[best]];
        } else if (const auto mapped = driveShares.find(Lower(path.substr(0, 3))); mapped != driveShares.end()) {
            const auto share = shares.find(Lower(mapped->second));
            opened.serialKnown = share == shares.end() || share->second.serialKnown;
            opened.serial = share == shares.end() ? 0x5A5A : share->second.serial;
        }
        return opened;
    }

    std::vector<std::wstring> ComputerNames() override { return names; }
    // Succeeds for mapped network drives only and returns the root with its closing backslash, the
    // form IsRemoteDrive looks up.
    bool VolumePathName(const std::wstring& path, std::wstring& volumePath) override {
        for (const auto& [root, share] : driveShares) {
            if (Lower(path).rfind(root, 0) == 0) {
                volumePath = root;
                return true;
            }
        }
        return false;
    }
    bool IsRemoteDrive(const std::wstring& volumePath) override { return driveShares.count(Lower(volumePath)) != 0; }
    // Always fails with "file not found", so a volume key can come only from Open or
    // VolumeKeyOfPath.
    std::wstring VolumeNameOfMountPoint(const std::wstring&, std::uint32_t& error) override {
        error = 2;
        return {};
    }
    // An unknown key is an error rather than an empty list, and `out` is then left as it was.
    bool VolumeExtents(const std::wstring& key, std::vector<DiskExtent>& out, std::uint32_t& error) override {
        const auto found = extents.find(Lower(key));
        if (found == extents.end()) {
            error = 1;
            return false;
        }
        out = found->second;
        return true;
    }
    std::int32_t DiskBusType(std::uint32_t disk) override {
        const auto found = buses.find(disk);
        return found == buses.end() ? 11 : found->second;  // SATA unless said otherwise
    }
    std::string DiskIdentityAt(std::uint32_t disk) override {
        const auto found = identities.find(disk);
        return found == identities.end() ? IdentityOf(disk) : found->second;
    }
    bool VirtualDiskHosts(const std::wstring& key, std::vector<std::wstring>& out) override {
        const auto found = hosts.find(Lower(key));
        // An empty host list fails just like a missing one, so success means at least one host.
        if (found == hosts.end() || found->second.empty()) return false;
        out = found->second;
        return true;
    }
    // Lists every volume with extents, in key order. Walking this list with VolumeSerial is a way
    // to find the local volume that a share serves under another name.
    std::vector<std::wstring> VolumeNames() override {
        std::vector<std::wstring> all;
        for (const auto& [key, list] : extents) all.push_back(key);
        return all;
    }
    bool VolumeSerial(const std::wstring& root, std::uint32_t& serial) override {
        const auto found = serials.find(Lower(root));
        if (found == serials.end()) return false;
        serial = found->second;
        return true;
    }
    // Takes a volume name, or a path that ends in a drive such as \\.\E: and whose last two
    // characters are then looked up as "e:\". A closing backslash or a folder after the drive
    // gives an empty key.
    std::wstring VolumeKeyOfPath(const std::wstring& path) override {
        if (Lower(path).rfind(L"\\\\?\\volume{", 0) == 0) return io::NormaliseVolumeKey(path);
        std::wstring drive = Lower(path.size() >= 2 ? path.substr(path.size() - 2) : path);
        if (drive.size() == 2 && drive[1] == L':') {
            const auto found = mounts.find(drive + L"\\");
            if (found != mounts.end()) return found->second;
        }
        return {};
    }
};

// A disk is its own parent, so path and number stand in both sets of fields. With
// io::kNoDiskNumber the path is still filled in, but no number is known.
io::SourceInfo DiskSource(std::uint32_t disk) {
    io::SourceInfo s;
    s.kind = io::SourceKind::Disk;
    s.path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk);
    s.diskNumber = disk;
    s.id = IdentityOf(disk);
    s.parentPath = s.path;
    s.parentKind = 0;
    s.parentDiskNumber = disk;
    return s;
}

// A partition of `parent`, read through a view with `tag`'s sector size ("#ss4096") when given.
io::SourceInfo SliceOf(const io::SourceInfo& parent, const std::string& tag = {}) {
    io::SourceInfo s;
    s.kind = io::SourceKind::Slice;
    s.path = parent.path;
    // The identity starts with the parent's own, followed by the tag and the range, here 1 MiB in
    // and 10 GiB long. To compare a slice with a disk, the rules have to get back to the part
    // before these.
    s.id = io::SliceIdentity(parent.id + tag, 1 << 20, 10ull << 30);
    s.parentPath = parent.path;
    s.parentKind = static_cast<std::uint32_t>(parent.kind);
    // `diskNumber` is left at its default; the disk of a slice is told by its parent fields alone.
    s.parentDiskNumber = parent.diskNumber;
    return s;
}

// Without a number the disk is known only through the volume's path, by way of its key and
// extents.
io::SourceInfo VolumeSource(const std::wstring& path, std::uint32_t disk = io::kNoDiskNumber) {
    io::SourceInfo s;
    s.kind = io::SourceKind::Volume;
    s.path = path;
    s.diskNumber = disk;
    return s;
}

io::SourceInfo ImageSource(const std::wstring& path) {
    io::SourceInfo s;
    s.kind = io::SourceKind::RawImage;
    s.path = path;
    s.parentPath = path;
    s.parentKind = 2;
    return s;
}

// googletest builds a new fixture for each test, so changes to `machine` end with the test but
// carry over from one check to the next within it.
class VolumeRules : public ::testing::Test {
protected:
    void SetUp() override {
        // Disk 0: C: and D:; disk 2: E: and F:; disk 3: G:, holding a VHD that is mounted as V:.
        machine.Volume(L"C:\\", L"c", {{0, 1 << 20, 100ull << 30}}, 0xC0C0);
        // Shares disk 0 with C:, so that the image cases can tell "same volume" from "same disk":
        // for an image on D:, D:\out is refused and C:\out allowed.
        machine.Volume(L"D:\\", L"d", {{0, 101ull << 30, 50ull << 30}}, 0xD0D0);
        machine.Volume(L"E:\\", L"e", {{2, 1 << 20, 10ull << 30}}, 0xE0E0);
        machine.Volume(L"F:\\", L"f", {{2, 11ull << 30, 10ull << 30}}, 0xF0F0);
        machine.Volume(L"G:\\", L"g", {{3, 1 << 20, 10ull << 30}}, 0x6060);
        machine.Volume(L"V:\\", L"v", {{7, 1 << 20, 1 << 30}}, 0x7070);
        machine.buses[7] = 15;
        // The way from V: to a real disk: its extents name disk 7, bus type 15 makes that a
        // virtual disk, and this host list leads on to G: and so to disk 3.
        machine.hosts[Key(L"v")] = {Key(L"g")};
        machine.Folder(L"C:\\out");
        machine.Folder(L"E:\\out");
        machine.Folder(L"F:\\out");
        machine.Folder(L"V:\\out");
        machine.Folder(L"D:\\out");
        machine.File(L"D:\\images\\disk.img");
        machine.Folder(L"D:\\images");
    }
    TargetCheckResult Check(const io::SourceInfo& source, const std::wstring& target) {
        return CheckTargetOnVolumes(machine, source, target);
    }
    ScriptedMachine machine;
};

TEST_F(VolumeRules, DisksVolumesAndImages) {
    const io::SourceInfo disk2 = DiskSource(2);
    struct Case {
        const char* what;
        io::SourceInfo source;
        std::wstring target;
        TargetCheckResult expected;
    };
    // An expected {} means that the target may be used. The number beside a code is the Windows
    // error passed on: 2 file not found, 3 path not found, 123 invalid name, 267 not a directory.
    // In the row where the parent is a file, the image C:\x.img does not exist either, yet the
    // target's error is expected, so the target is judged first.
    const Case cases[] = {
        {"partition of disk 2, target on disk 2", SliceOf(disk2), L"E:\\out", {TargetCode::kSameDisk, 0}},
        {"disk 2, target on disk 0", disk2, L"C:\\out", {}},
        {"image elsewhere, target on disk 2", ImageSource(L"D:\\images\\disk.img"), L"E:\\out", {}},
        {"image, target beside it", ImageSource(L"D:\\images\\disk.img"), L"D:\\out", {TargetCode::kSameVolumeAsImage, 0}},
        {"image, other volume of its disk", ImageSource(L"D:\\images\\disk.img"), L"C:\\out", {}},
        {"image that is missing", ImageSource(L"D:\\images\\gone.img"), L"C:\\out", {TargetCode::kUnresolvable, 2}},
        {"volume source, target on it", VolumeSource(L"\\\\.\\E:"), L"E:\\out", {TargetCode::kInsideSource, 0}},
        {"volume source, other volume of its disk", VolumeSource(L"\\\\.\\E:"), L"F:\\out", {TargetCode::kSameDisk, 0}},
        {"volume source, other disk", VolumeSource(L"\\\\.\\E:"), L"C:\\out", {}},
        {"disk by path only", DiskSource(io::kNoDiskNumber), L"C:\\out", {TargetCode::kUnresolvable, 0}},
        {"VHD whose file lies on the source disk", DiskSource(3), L"V:\\out", {TargetCode::kSameDisk, 0}},
        {"VHD, other source disk", DiskSource(2), L"V:\\out", {}},
        {"a folder still to be made", disk2, L"E:\\out\\new", {TargetCode::kSameDisk, 0}},
        {"parent missing too", disk2, L"E:\\none\\new", {TargetCode::kNotFound, 3}},
        {"parent is a file", ImageSource(L"C:\\x.img"), L"D:\\images\\disk.img\\new", {TargetCode::kNotFound, 267}},
        {"blanks, mark and slashes", disk2, L" \xFEFF" L"E:/out/ \t", {TargetCode::kSameDisk, 0}},
        {"empty", disk2, L"  ", {TargetCode::kNotFound, 123}},
        {"no source", io::SourceInfo{}, L"E:\\out", {}},
        {"a slice of a slice has no root", [] {
             // Built by hand because SliceOf would copy a real parent's path and disk number,
             // which stay at their defaults here.
             io::SourceInfo s;
             s.kind = io::SourceKind::Slice;
             s.parentKind = 5;
             return s;
         }(), L"C:\\out", {TargetCode::kUnresolvable, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Check(c.source, c.target), c.expected) << c.what;
}

// A disk removed leaves its number to the next one attached: a disk source is judged by the
// volumes on its number only while the disk there answers as the source's own.
TEST_F(VolumeRules, ADiskIsJudgedByItsNumberOnlyWhileTheDiskThereAnswersAsIt) {
    const io::SourceInfo disk2 = DiskSource(2);
    // Path and number stay; only the identity is gone. That alone must refuse even a target on
    // disk 0.
    io::SourceInfo nameless = disk2;
    nameless.id.clear();
    // 1110 is the Windows error for changed media.
    const TargetCheckResult unknown{TargetCode::kUnresolvable, 1110};
    struct Case {
        const char* what;
        io::SourceInfo source;
        std::wstring target;
        bool replaced;  // disk 2 pulled out, another in its place, disk 2 back as disk 3
        TargetCheckResult expected;
    };
    // In the replaced rows the number 2 can mislead both ways: E: is now on a foreign disk, while
    // G: is on the source itself although its number is 3. Both are refused as unknown. Only the
    // target on another machine passes, as no local disk can hold it.
    const Case cases[] = {
        {"its disk in place, target on it", disk2, L"E:\\out", false, {TargetCode::kSameDisk, 0}},
        {"a partition of it in a sector-size view", SliceOf(disk2, "#ss4096"), L"F:\\out", false,
         {TargetCode::kSameDisk, 0}},
        {"no identity", nameless, L"C:\\out", false, unknown},
        {"replaced, target on the disk in its place", disk2, L"E:\\out", true, unknown},
        {"replaced, target on the source disk put back", disk2, L"G:\\out", true, unknown},
        {"replaced, a partition of it, target elsewhere", SliceOf(disk2), L"C:\\out", true, unknown},
        {"replaced, target on another machine", disk2, L"\\\\nas\\public\\out", true, {}},
    };
    machine.Folder(L"G:\\out");
    machine.Folder(L"\\\\nas\\public\\out");
    machine.shares[L"\\\\nas\\public"] = {true, 0x12345678};
    for (const Case& c : cases) {
        // The rows share one machine, so a replacement made for one row would otherwise still
        // stand in the next.
        machine.identities.clear();
        if (c.replaced) {
            // Only the answers about identity change. The extents stay, so E: and F: are still
            // reported on number 2 and G: on number 3.
            machine.identities[2] = io::DiskIdentity(L"Other", L"X9", 1ull << 40);
            machine.identities[3] = IdentityOf(2);
        }
        EXPECT_EQ(Check(c.source, c.target), c.expected) << c.what;
    }
}

TEST_F(VolumeRules, NestedVirtualDisksAndStorageSpaces) {
    // W: lies on a VHD whose file is on V:, itself a VHD on G: (disk 3).
    machine.Volume(L"W:\\", L"w", {{8, 1 << 20, 1 << 29}});
    machine.buses[8] = 15;
    // Two steps to follow: W: on disk 8 leads to V: on disk 7, and that leads to G: on disk 3, the
    // source.
    machine.hosts[Key(L"w")] = {Key(L"v")};
    machine.Folder(L"W:\\out");
    EXPECT_EQ(Check(DiskSource(3), L"W:\\out"), (TargetCheckResult{TargetCode::kSameDisk, 0}));
    // Nine levels of virtual disks are more than the rules follow.
    std::wstring below = L"v";
    // Adds H: to P: on disks 20 to 28, each hosted by the one before and H: by V:. N: is the
    // seventh added, which with V: makes eight virtual disks down to G:. P: has all nine plus V:
    // beneath it.
    for (int level = 0; level < 9; ++level) {
        const std::wstring guid = L"n" + std::to_wstring(level);
        const std::uint32_t disk = 20 + static_cast<std::uint32_t>(level);
        machine.Volume(std::wstring(1, static_cast<wchar_t>(L'H' + level)) + L":\\", guid, {{disk, 0, 1 << 20}});
        machine.buses[disk] = 15;
        machine.hosts[Key(guid)] = {Key(below)};
        below = guid;
    }
    machine.Folder(L"P:\\out");
    EXPECT_EQ(Check(DiskSource(2), L"P:\\out"), (TargetCheckResult{TargetCode::kUnresolvable, 0}));
    EXPECT_EQ(Check(DiskSource(2), L"N:\\"), (TargetCheckResult{}));  // eight levels are fine
    // Bus type 16 is a Storage Spaces disk. Its number does not tell which physical disks hold the
    // data, so E: cannot be cleared even though the source is disk 0 and E: is on number 2.
    machine.buses[2] = 16;
    EXPECT_EQ(Check(DiskSource(0), L"E:\\out"), (TargetCheckResult{TargetCode::kUnresolvable, 0}));
}

TEST_F(VolumeRules, SharesOfThisMachineAndElsewhere) {
    machine.Folder(L"\\\\localhost\\c$");
    machine.Folder(L"\\\\localhost\\c$\\out");
    machine.Folder(L"\\\\WORKSTATION\\data");
    machine.Folder(L"\\\\nas\\public");
    machine.Folder(L"\\\\nas\\public\\out");
    machine.Folder(L"\\\\mirror\\c");
    machine.Folder(L"\\\\blind\\x");
    machine.shares[L"\\\\nas\\public"] = {true, 0x12345678};
    machine.shares[L"\\\\mirror\\c"] = {true, 0xC0C0};  // serves C: under another name
    machine.shares[L"\\\\blind\\x"] = {false, 0};
    // c$ is the administrative share of drive C:, so the name alone leads to disk 0. The next
    // check uses the same share with a source on disk 2 and is allowed.
    EXPECT_EQ(Check(DiskSource(0), L"\\\\localhost\\c$\\out"), (TargetCheckResult{TargetCode::kSameDisk, 0}));
    EXPECT_EQ(Check(DiskSource(2), L"\\\\localhost\\c$\\out"), (TargetCheckResult{}));
    // The server is this machine by its name, in another case, but "data" does not tell which
    // volume it serves. 53 is the Windows error for a network path not found.
    EXPECT_EQ(Check(DiskSource(2), L"\\\\workstation\\data"), (TargetCheckResult{TargetCode::kUnresolvable, 53}));
    EXPECT_EQ(Check(DiskSource(0), L"\\\\nas\\public\\out"), (TargetCheckResult{}));
    // The server name is foreign, yet the serial equals that of C:, so the share is taken for C:
    // and disk 0.
    EXPECT_EQ(Check(DiskSource(0), L"\\\\mirror\\c"), (TargetCheckResult{TargetCode::kSameDisk, 0}));
    // With no serial to compare, the share could be a local volume under another name, so it is
    // not allowed.
    EXPECT_EQ(Check(DiskSource(0), L"\\\\blind\\x"), (TargetCheckResult{TargetCode::kUnresolvable, 53}));
    EXPECT_EQ(Check(ImageSource(L"D:\\images\\disk.img"), L"\\\\blind\\x"),
              (TargetCheckResult{TargetCode::kUnresolvable, 53}));
    machine.File(L"\\\\nas\\public\\disk.img");
    EXPECT_EQ(Check(ImageSource(L"\\\\nas\\public\\disk.img"), L"\\\\nas\\public\\out"),
              (TargetCheckResult{TargetCode::kSameVolumeAsImage, 0}));
    // The same target was refused for an image on local D:. Here the image is on another server's
    // share, and the unknown serial does not count against the target.
    EXPECT_EQ(Check(ImageSource(L"\\\\nas\\public\\disk.img"), L"\\\\blind\\x"), (TargetCheckResult{}));
    // A mapped network drive is remote by its drive type.
    machine.Folder(L"Z:\\out");
    // No mount covers z:, so Open takes the serial from the share behind the drive, and the result
    // matches that of the share's own UNC path.
    machine.driveShares[L"z:\\"] = L"\\\\nas\\public";
    EXPECT_EQ(Check(DiskSource(0), L"Z:\\out"), (TargetCheckResult{}));
    machine.Folder(L"Y:\\out");
    machine.driveShares[L"y:\\"] = L"\\\\blind\\x";
    machine.paths.erase(L"y:\\");
    EXPECT_EQ(Check(DiskSource(0), L"Y:\\out"), (TargetCheckResult{TargetCode::kUnresolvable, 53}));
}

TEST(TargetCheckKey, Keys) {
    EXPECT_STREQ(TargetCheckKey(0), "engine.target.ok");
    EXPECT_STREQ(TargetCheckKey(1), "engine.target.same_disk");
    EXPECT_STREQ(TargetCheckKey(2), "engine.target.same_volume_as_image");
    EXPECT_STREQ(TargetCheckKey(3), "engine.target.inside_source");
    EXPECT_STREQ(TargetCheckKey(4), "engine.target.not_found");
    EXPECT_STREQ(TargetCheckKey(5), "engine.target.unresolvable");
    // A code outside the known range must read as "could not determine", not as permission.
    EXPECT_STREQ(TargetCheckKey(200), "engine.target.unresolvable");
}

// The pages show every verdict in the user's language: each key is in all nine packs.
TEST(TargetCheckKey, EveryPackHoldsTheTexts) {
    // Indexed by the verdict code, so the order must follow codes 0 to 5 of TargetCheckKey.
    const wchar_t* english[] = {
        L"This folder can be used.",
        (L"This folder is on the disk you are recovering from. Saving there could overwrite the data you want back. "
         L"Choose a folder on another disk."),
        L"This folder is on the same drive as the image file. Choose a folder on another drive.",
        L"This folder is on the volume being recovered. Choose a folder on another disk.",
        L"The folder does not exist.",
        L"Velmora could not determine which disk this folder is on.",
    };
    const std::vector<app::LanguageInfo> languages = app::AvailableLanguages();
    ASSERT_EQ(languages.size(), 9u);
    for (const app::LanguageInfo& language : languages) {
        SCOPED_TRACE(platform::WideToUtf8(language.code));
        const auto bytes = platform::LoadLanguagePack(language.resourceId);
        ASSERT_TRUE(bytes.has_value());
        app::PackProblems problems;
        // The view points into `bytes` without a copy, so `bytes` has to live until parsing is
        // done.
        const auto pack = app::ParsePackText(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), problems);
        for (std::uint8_t code = 0; code <= 5; ++code) {
            const char* key = TargetCheckKey(code);
            // Stops the test here if a key is missing, because `at` below needs it to be there.
            ASSERT_TRUE(pack->contains(key)) << key;
            // The English text must match word for word, so a change in the pack has to be made
            // above as well. For other languages a difference from English is all that is checked.
            if (language.code == L"en") {
                EXPECT_EQ(pack->at(key), english[code]) << key;
            } else {
                EXPECT_NE(pack->at(key), english[code]) << key << " is not translated";
            }
        }
    }
}

}  // namespace
}  // namespace velmora::engine::safety::detail
