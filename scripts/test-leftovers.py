#!/usr/bin/python3
"""What a test run left on the machine, for scripts/test:
    test-leftovers.py [--clean] TEMP FOLDER...
lists the file systems mounted on a path inside TEMP or a FOLDER, or from a file there (a FUSE
file system names the image it serves), the loop devices attached to a file there, and the
processes started with a path inside TEMP or inside such a mount (the FUSE servers that serve
them). TEMP is the run's own temporary folder, where every scratch folder of its tests and fixture
generators lies, and the FOLDERs are its other own folders (the build folder): whatever other
programs or other test runs on the machine mount or attach lies elsewhere and is never looked at.
Prints one line for each; with --clean it then ends those processes, unmounts those mounts (the
deepest first, lazily where one stays busy) and detaches those loop devices, which are the run's
own. Exits 1 when it found any, 0 when the run left nothing."""
import os
import re
import signal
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


def clean(found_processes, found_mounts, found_loops):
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
    for point, fstype, source in found_mounts:
        print("mounted: %s (%s, from %s)" % (point, fstype, source))
    for device, backing in found_loops:
        print("attached: %s over %s" % (device, backing))
    for pid, command in found_processes:
        print("running: pid %d: %s" % (pid, command[:300]))
    if do_clean:
        clean(found_processes, found_mounts, found_loops)
    return 1 if found_mounts or found_loops or found_processes else 0


if __name__ == "__main__":
    sys.exit(main())
