#!/usr/bin/python3
"""What a test run left on the machine, for scripts/test:
    test-leftovers.py [--clean] TEMP FOLDER...
lists the file systems mounted on a path inside TEMP or a FOLDER, or from a file there (a FUSE
file system names the image it serves), the loop devices attached to a file there, the
processes started with a path inside TEMP or inside such a mount (the FUSE servers that serve
them), and the scratch folders the tests left (velmora-test-*) in TEMP and in the Temp folder of
a wine prefix in a FOLDER, where the wine tests make theirs. TEMP is the run's own temporary
folder, where every scratch folder of its tests and fixture generators lies, and the FOLDERs are
its other own folders (the build folder, which holds the wine prefix): whatever other programs or
other test runs on the machine mount or attach lies elsewhere and is never looked at. Prints one
line for each; with --clean it then ends those processes, unmounts those mounts (the deepest
first, lazily where one stays busy), detaches those loop devices and removes those scratch
folders, which are the run's own. Exits 1 when it found any, 0 when the run left nothing."""
import glob
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time


def decode(text):
    """mountinfo writes blanks, tabs, newlines and backslashes in paths as \\NNN."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)


def inside(path, folders):
    return any(path == f or path.startswith(f + "/") for f in folders)


def mounts(folders):
    found = []
    with open("/proc/self/mountinfo") as info:
        for line in info:
            before, _, after = line.partition(" - ")
            fields, rest = before.split(), after.split()
            if len(fields) < 5 or len(rest) < 2:
                continue
            point, fstype, source = decode(fields[4]), rest[0], decode(rest[1])
            if inside(point, folders) or inside(source, folders):
                found.append((point, fstype, source))
    return found


def loops(folders):
    found = []
    try:
        names = os.listdir("/sys/block")
    except OSError:
        return found
    for name in sorted(names):
        if not name.startswith("loop"):
            continue
        try:
            with open("/sys/block/%s/loop/backing_file" % name) as f:
                backing = f.read().strip()
        except OSError:
            continue
        if inside(backing.removesuffix(" (deleted)"), folders):
            found.append(("/dev/" + name, backing))
    return found


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return pids


def processes(folders):
    found, own = [], ancestors()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in own:
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        # A path may also stand as an option's value (fsname=PATH).
        paths = [part for arg in args for part in [arg] + arg.split("=")[1:] + arg.split(",")]
        if any(inside(os.path.normpath(p), folders) for p in paths if p.startswith("/")):
            found.append((int(entry), " ".join(args)))
    return found


def scratch_folders(temps, folders):
    """The tests' scratch folders in TEMP and in the Temp folder of each wine prefix in a FOLDER
    (C:\\users\\NAME\\Temp, or AppData\\Local\\Temp in newer prefixes)."""
    places = list(temps)
    for folder in folders:
        for temp in ("Temp", "AppData/Local/Temp"):
            places += glob.glob(os.path.join(glob.escape(folder), "*", "drive_c", "users", "*", temp))
    found = []
    for place in dict.fromkeys(os.path.realpath(p) for p in places):
        try:
            names = sorted(os.listdir(place))
        except OSError:
            continue
        for name in names:
            path = os.path.join(place, name)
            if name.startswith("velmora-test-") and os.path.isdir(path) and not os.path.islink(path):
                found.append(path)
    return found


def size_text(path):
    total = 0
    for top, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_size
            except OSError:
                pass
    return "%.1f MB" % (total / 1e6) if total >= 100000 else "%d bytes" % total


def remove_tree(path):
    """A folder and all it holds; a read-only entry is made writable first (wine's read-only
    attribute). A folder with a file system still mounted inside is left alone."""
    if mounts([path]):
        return

    def writable_then_again(function, target, _):
        try:
            os.chmod(os.path.dirname(target), stat.S_IRWXU)
            os.chmod(target, stat.S_IRWXU)
            function(target)
        except OSError:
            pass

    shutil.rmtree(path, onerror=writable_then_again)


def clean(found_processes, found_mounts, found_loops, found_folders):
    for pid, _ in found_processes:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    for point, _, _ in sorted(found_mounts, key=lambda m: -len(m[0])):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)
    time.sleep(1)
    for pid, _ in found_processes:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for device, _ in found_loops:
        subprocess.run(["partx", "-d", device], capture_output=True)
        subprocess.run(["losetup", "-d", device], capture_output=True)
    for path in found_folders:
        remove_tree(path)


def main():
    args = sys.argv[1:]
    do_clean = bool(args) and args[0] == "--clean"
    if do_clean:
        args = args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    # The kernel names mounts and loop devices by their real paths; a process is known by the path
    # it was given, which in a checkout reached through a symbolic link is the path through it.
    def forms(path):
        return list(dict.fromkeys([os.path.realpath(path), os.path.abspath(path)]))

    folders = [f for a in args for f in forms(a)]
    temps = forms(args[0])
    found_mounts = mounts(folders)
    found_loops = loops(folders)
    found_processes = processes(temps + [m[0] for m in found_mounts])
    found_folders = scratch_folders(temps, folders)
    for point, fstype, source in found_mounts:
        print("mounted: %s (%s, from %s)" % (point, fstype, source))
    for device, backing in found_loops:
        print("attached: %s over %s" % (device, backing))
    for pid, command in found_processes:
        print("running: pid %d: %s" % (pid, command[:300]))
    for path in found_folders:
        print("left: %s (%s)" % (path, size_text(path)))
    if do_clean:
        clean(found_processes, found_mounts, found_loops, found_folders)
    return 1 if found_mounts or found_loops or found_processes or found_folders else 0


if __name__ == "__main__":
    sys.exit(main())
