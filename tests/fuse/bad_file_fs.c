/* A small FUSE file system for tests that need real read errors: it serves one file from a
 * backing image and answers EIO to every read touching a chosen byte range, with direct I/O so
 * that no page cache hides or widens the errors. A loop device over the served file gives a disk
 * with exact bad sectors.
 *
 *   bad_file_fs MOUNTPOINT NAME BACKING [--bad OFFSET:LENGTH]... [--bad-every START:LENGTH:PERIOD:COUNT]...
 *               [--then BACKING2] [--fsname NAME] [--delay MILLISECONDS] [--errno N]
 *               [--hold-from OFFSET --hold-file PATH] [--page-cache]
 *
 * --bad-every fails a pattern instead of one range: inside [START, START + LENGTH), the first COUNT
 * bytes of every PERIOD bytes from START (a disk with bad sectors all over an area, more of them
 * than single ranges could name: every other sector, or runs of a hundred every 256 sectors).
 * --then serves BACKING2's bytes from the second open of NAME on (a file replaced by its path
 * between two opens). --delay makes every read of NAME take that long at least (a slow disk, so
 * that a run over it can be stopped half-way). --errno answers the bad ranges with error N instead
 * of EIO (wine turns EIO into "device not ready", which a reader rightly takes for a disk that
 * went away; a Windows disk reports a bad sector with another code). The file "opens" holds the number of opens of NAME so far, in decimal.
 * --hold-from with --hold-file: once the file PATH (outside the mount) exists, the first read of NAME
 * that reaches OFFSET or beyond is held: the server creates PATH.held and answers only once the test
 * has deleted PATH, so that the test can act while a run over the disk is surely half-way, however
 * slowly the machine runs it. (The server is single-threaded: while it holds, every request to the
 * mount waits.)
 * --page-cache serves NAME through the kernel's page cache (no direct I/O), as file systems that do
 * not ask for direct I/O are served: a buffered read then reaches the server as the kernel's
 * read-ahead and page reads, which fail whole when they touch a bad byte, while reads that bypass
 * the cache (O_DIRECT, a direct-I/O loop device) still reach it as asked.
 * The file "stats" tells what the server did so far, one line: the reads of NAME answered, those
 * answered with an error, the bytes asked by each kind, and the server's processor seconds (user
 * plus system), so that a benchmark can tell what each reader cost it.
 * Runs in the foreground until unmounted (fusermount3 -u). */
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_BAD 16

static const char* g_name;
static int g_backing = -1;
static int g_then = -1;
static off_t g_size;
static struct { uint64_t offset, length; } g_bad[MAX_BAD];
static int g_badCount;
static struct { uint64_t start, length, period, count; } g_every[MAX_BAD];
static int g_everyCount;
static unsigned g_opens;
static unsigned g_delayMs;
static int g_errno = EIO;
static long long g_holdFrom = -1;
static const char* g_holdFile;
static int g_pageCache;
static unsigned long long g_reads, g_failedReads, g_readBytes, g_failedBytes;

/* While the hold file exists, holds the first read that reaches g_holdFrom: it creates the hold
 * file's name with ".held" added and answers once the hold file has been deleted (ten minutes at
 * most). Later reads are not held. */
static void HoldIfDue(off_t offset, size_t size) {
    if (g_holdFrom < 0 || g_holdFile == NULL || (long long)offset + (long long)size <= g_holdFrom) return;
    if (access(g_holdFile, F_OK) != 0) return;
    g_holdFrom = -1;
    char held[PATH_MAX];
    if (snprintf(held, sizeof held, "%s.held", g_holdFile) >= (int)sizeof held) return;
    FILE* marker = fopen(held, "w");
    if (marker == NULL) return;
    fclose(marker);
    for (int waited = 0; waited < 60000 && access(g_holdFile, F_OK) == 0; ++waited) usleep(10000);
    unlink(held);
}

/* Whether [start, end) touches a failing byte of pattern i. */
static int TouchesPattern(int i, uint64_t start, uint64_t end) {
    const uint64_t from = start > g_every[i].start ? start : g_every[i].start;
    const uint64_t areaEnd = g_every[i].start + g_every[i].length;
    const uint64_t to = end < areaEnd ? end : areaEnd;
    if (from >= to) return 0;
    const uint64_t first = (from - g_every[i].start) / g_every[i].period * g_every[i].period + g_every[i].start;
    if (from < first + g_every[i].count) return 1;
    return first + g_every[i].period < to;
}

static int IsFile(const char* path) { return path[0] == '/' && strcmp(path + 1, g_name) == 0; }
static int IsOpens(const char* path) { return strcmp(path, "/opens") == 0; }
static int IsStats(const char* path) { return strcmp(path, "/stats") == 0; }

#define STATS_BYTES 160

/* The stats line, padded with blanks to its fixed size. */
static void StatsText(char* text) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    memset(text, ' ', STATS_BYTES);
    const int n = snprintf(text, STATS_BYTES, "%llu %llu %llu %llu %.3f", g_reads, g_failedReads, g_readBytes,
                           g_failedBytes, cpu);
    if (n > 0 && n < STATS_BYTES) text[n] = ' ';
    text[STATS_BYTES - 1] = '\n';
}

/* Serves a small generated file from its text. */
static int ReadText(const char* text, size_t length, char* buf, size_t size, off_t offset) {
    if (offset >= (off_t)length) return 0;
    const size_t take = size < length - (size_t)offset ? size : length - (size_t)offset;
    memcpy(buf, text + offset, take);
    return (int)take;
}

static int DoGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (IsFile(path) || IsOpens(path) || IsStats(path)) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = IsFile(path) ? g_size : IsOpens(path) ? 32 : STATS_BYTES;
        st->st_ino = IsFile(path) ? 2 : IsOpens(path) ? 3 : 4;
        return 0;
    }
    return -ENOENT;
}

static int DoReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                     enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, g_name, NULL, 0, 0);
    fill(buf, "opens", NULL, 0, 0);
    fill(buf, "stats", NULL, 0, 0);
    return 0;
}

static int DoOpen(const char* path, struct fuse_file_info* fi) {
    if (!IsFile(path) && !IsOpens(path) && !IsStats(path)) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->direct_io = IsFile(path) && g_pageCache ? 0 : 1;
    fi->keep_cache = 0;
    if (IsFile(path)) {
        ++g_opens;
        fi->fh = (g_opens >= 2 && g_then >= 0) ? 1 : 0;
    }
    return 0;
}

static int DoRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (IsOpens(path)) {
        char text[32];
        memset(text, ' ', sizeof text);
        const int n = snprintf(text, sizeof text, "%u", g_opens);
        if (n > 0 && n < (int)sizeof text) text[n] = ' ';
        return ReadText(text, sizeof text, buf, size, offset);
    }
    if (IsStats(path)) {
        char text[STATS_BYTES];
        StatsText(text);
        return ReadText(text, sizeof text, buf, size, offset);
    }
    if (!IsFile(path)) return -ENOENT;
    if (g_delayMs != 0) usleep(g_delayMs * 1000u);
    HoldIfDue(offset, size);
    if (offset >= g_size) return 0;
    if ((off_t)size > g_size - offset) size = (size_t)(g_size - offset);
    ++g_reads;
    g_readBytes += size;
    int failed = 0;
    for (int i = 0; i < g_badCount && !failed; ++i) {
        const uint64_t start = (uint64_t)offset;
        const uint64_t end = start + size;
        failed = start < g_bad[i].offset + g_bad[i].length && g_bad[i].offset < end;
    }
    for (int i = 0; i < g_everyCount && !failed; ++i) {
        failed = TouchesPattern(i, (uint64_t)offset, (uint64_t)offset + size);
    }
    if (failed) {
        ++g_failedReads;
        g_failedBytes += size;
        return -g_errno;
    }
    const int fd = fi->fh == 1 ? g_then : g_backing;
    const ssize_t got = pread(fd, buf, size, offset);
    return got < 0 ? -errno : (int)got;
}

static const struct fuse_operations kOperations = {
    .getattr = DoGetattr,
    .open = DoOpen,
    .read = DoRead,
    .readdir = DoReaddir,
};

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr,
                "usage: %s MOUNTPOINT NAME BACKING [--bad OFFSET:LENGTH]... [--bad-every START:LENGTH:PERIOD:COUNT]... "
                "[--then BACKING2] [--fsname NAME] [--delay MS] [--errno N] [--hold-from OFFSET --hold-file PATH] "
                "[--page-cache]\n",
                argv[0]);
        return 2;
    }
    g_name = argv[2];
    g_backing = open(argv[3], O_RDONLY);
    if (g_backing < 0) {
        perror(argv[3]);
        return 1;
    }
    struct stat st;
    if (fstat(g_backing, &st) != 0) return 1;
    g_size = st.st_size;
    const char* fsname = NULL;
    for (int i = 4; i < argc; i += 2) {
        if (strcmp(argv[i], "--page-cache") == 0) {
            g_pageCache = 1;
            --i; /* takes no value */
            continue;
        }
        if (i + 1 >= argc) return 2;
        if (strcmp(argv[i], "--bad") == 0 && g_badCount < MAX_BAD) {
            unsigned long long offset = 0, length = 0;
            if (sscanf(argv[i + 1], "%llu:%llu", &offset, &length) != 2) return 2;
            g_bad[g_badCount].offset = offset;
            g_bad[g_badCount].length = length;
            ++g_badCount;
        } else if (strcmp(argv[i], "--bad-every") == 0 && g_everyCount < MAX_BAD) {
            unsigned long long start = 0, length = 0, period = 0, count = 0;
            if (sscanf(argv[i + 1], "%llu:%llu:%llu:%llu", &start, &length, &period, &count) != 4) return 2;
            if (period == 0 || count == 0 || count > period || length > UINT64_MAX - start) return 2;
            g_every[g_everyCount].start = start;
            g_every[g_everyCount].length = length;
            g_every[g_everyCount].period = period;
            g_every[g_everyCount].count = count;
            ++g_everyCount;
        } else if (strcmp(argv[i], "--delay") == 0) {
            if (sscanf(argv[i + 1], "%u", &g_delayMs) != 1 || g_delayMs > 10000) return 2;
        } else if (strcmp(argv[i], "--errno") == 0) {
            if (sscanf(argv[i + 1], "%d", &g_errno) != 1 || g_errno <= 0 || g_errno >= 512) return 2;
        } else if (strcmp(argv[i], "--hold-from") == 0) {
            if (sscanf(argv[i + 1], "%lld", &g_holdFrom) != 1 || g_holdFrom < 0) return 2;
        } else if (strcmp(argv[i], "--hold-file") == 0) {
            g_holdFile = argv[i + 1];
        } else if (strcmp(argv[i], "--fsname") == 0) {
            fsname = argv[i + 1];
        } else if (strcmp(argv[i], "--then") == 0) {
            g_then = open(argv[i + 1], O_RDONLY);
            if (g_then < 0) {
                perror(argv[i + 1]);
                return 1;
            }
        } else {
            return 2;
        }
    }
    /* The mount is named after its backing file, as an image mounted through FUSE is: storage
     * checks then follow it to the disk that really holds the bytes. --fsname gives it another
     * name, as FUSE file systems that do not tell where their bytes come from have. */
    char backing[PATH_MAX];
    if (realpath(argv[3], backing) == NULL) return 2;
    if (fsname != NULL && strlen(fsname) >= PATH_MAX) return 2;
    /* FUSE splits its options at commas: a comma or a backslash of the name (a checkout in a
     * folder named "a,b") goes escaped with a backslash. */
    const char* name = fsname != NULL ? fsname : backing;
    char escaped[2 * PATH_MAX];
    size_t length = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == ',' || *c == '\\') escaped[length++] = '\\';
        escaped[length++] = *c;
    }
    escaped[length] = '\0';
    char options[2 * PATH_MAX + 96];
    snprintf(options, sizeof options, "allow_other,default_permissions,ro,subtype=velmora_bad_file,fsname=%s", escaped);
    char* fuseArgv[] = {argv[0], argv[1], "-f", "-s", "-o", options, NULL};
    return fuse_main(6, fuseArgv, &kOperations, NULL);
}
