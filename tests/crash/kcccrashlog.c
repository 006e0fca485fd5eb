// The crash recorder, preloaded (LD_PRELOAD) into a workload of the
// reliability suite. See kcccrashlog.h for the log it writes.
//
// Every call that changes a file or a folder under KCC_CRASH_ROOT runs
// under one lock shared by all processes of the log (a mutex for the
// threads of a process, flock on the log for the processes), and its
// record is appended before the lock is released: the log's order is the
// order in which the calls took effect. libmdbx serialises its writers
// itself, so no two writes to one data file race under this lock.
// Files are told apart by inode number; a file mapped shared and written
// through the mapping (libmdbx's lock file) is logged with the mapped bytes
// when it is synced with msync. Reflink copies are refused (EOPNOTSUPP) so
// that a copy goes through the logged calls.
// Without KCC_CRASH_TRACE every call passes straight through.
#define _GNU_SOURCE
#include "kcccrashlog.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef O_TMPFILE
// Fallback for C library headers that lack O_TMPFILE. The value contains the O_DIRECTORY bit, so
// tests must compare the whole mask: `flags & O_TMPFILE` alone is also nonzero for a plain
// O_DIRECTORY open.
#define O_TMPFILE (020000000 | O_DIRECTORY)
#endif

// Descriptor of the log, and the on/off switch for recording: it stays -1 until the constructor
// has finished its set-up, and the wrappers pass calls through while it is negative.
static int g_log = -1;
static char g_root[4096];
static size_t g_rootLen;
// Device of the root folder. Inode numbers are unique only within one filesystem, so classify()
// compares the device before it looks an inode up.
static dev_t g_dev;
static char g_acks[4096];
// Identity of the ack file, filled in when this process opens it through a wrapper. Inode 0 means
// it has not been opened yet.
static ino_t g_ackIno;
static dev_t g_ackDev;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

// Inodes of files opened under the root (open addressing, never shrinks).
#define KCC_INOS 65536
// Hash set private to the process. 0 marks an empty slot and ends a probe, so clearing a single
// entry would hide entries that were pushed past it.
static ino_t g_inos[KCC_INOS];

// Shared writable mappings of logged files.
#define KCC_MAPS 64
// Process-local and guarded by g_mutex. A NULL addr marks a free slot, and off is the file offset
// at which the mapping starts, needed to turn an address back into a file position.
static struct {
    char* addr;
    size_t len;
    ino_t ino;
    off_t off;
} g_maps[KCC_MAPS];

// Declares a real_NAME pointer and a load_NAME() that fills it on first use. RTLD_NEXT finds the
// next definition after this library, so real_NAME does not lead back into the wrapper. Loading is
// lazy because other code can call a wrapper before this library's constructor has run; each
// wrapper therefore calls its loaders first.
#define REAL(ret, name, ...)                                      \
    static ret (*real_##name)(__VA_ARGS__);                       \
    __attribute__((unused)) static void load_##name(void)         \
    {                                             \
        if (!real_##name)                         \
            real_##name = dlsym(RTLD_NEXT, #name); \
    }

// The variadic prototypes of open, openat and ioctl must stay variadic here, so that the optional
// argument is passed by the calling convention the real function expects.
REAL(int, open, const char*, int, ...)
REAL(int, openat, int, const char*, int, ...)
REAL(ssize_t, write, int, const void*, size_t)
REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
REAL(ssize_t, pwrite64, int, const void*, size_t, off_t)
REAL(ssize_t, writev, int, const struct iovec*, int)
REAL(ssize_t, pwritev, int, const struct iovec*, int, off_t)
REAL(ssize_t, pwritev64, int, const struct iovec*, int, off_t)
REAL(ssize_t, pwritev2, int, const struct iovec*, int, off_t, int)
REAL(int, ftruncate, int, off_t)
REAL(int, ftruncate64, int, off_t)
REAL(int, fallocate, int, int, off_t, off_t)
REAL(int, fallocate64, int, int, off_t, off_t)
REAL(int, posix_fallocate, int, off_t, off_t)
REAL(int, posix_fallocate64, int, off_t, off_t)
REAL(int, fsync, int)
REAL(int, fdatasync, int)
REAL(int, syncfs, int)
REAL(void, sync, void)
REAL(int, msync, void*, size_t, int)
REAL(void*, mmap, void*, size_t, int, int, int, off_t)
REAL(void*, mmap64, void*, size_t, int, int, int, off_t)
REAL(int, munmap, void*, size_t)
REAL(ssize_t, sendfile, int, int, off_t*, size_t)
REAL(ssize_t, sendfile64, int, int, off_t*, size_t)
REAL(ssize_t, copy_file_range, int, off_t*, int, off_t*, size_t, unsigned)
REAL(int, ioctl, int, unsigned long, ...)
REAL(int, rename, const char*, const char*)
REAL(int, renameat, int, const char*, int, const char*)
REAL(int, renameat2, int, const char*, int, const char*, unsigned)
REAL(int, unlink, const char*)
REAL(int, unlinkat, int, const char*, int)
REAL(int, mkdir, const char*, mode_t)
REAL(int, mkdirat, int, const char*, mode_t)
REAL(int, rmdir, const char*)
REAL(int, link, const char*, const char*)
REAL(int, linkat, int, const char*, int, const char*, int)

__attribute__((constructor)) static void kccCrashInit(void)
{
    // real_open is needed a few lines below, and real_write is used by writeAll() without a loader
    // call. A process may log a rename without ever calling write(), so both are resolved here.
    load_open();
    load_write();
    const char* trace = getenv("KCC_CRASH_TRACE");
    const char* root = getenv("KCC_CRASH_ROOT");
    const char* acks = getenv("KCC_CRASH_ACKS");
    if (!trace || !root || !*root)
        return;
    snprintf(g_root, sizeof g_root, "%s", root);
    g_rootLen = strlen(g_root);
    // Trailing slashes are cut because underRoot() expects the character right after the root to
    // be '/' or the end: "/tmp/w/" becomes "/tmp/w".
    while (g_rootLen > 1 && g_root[g_rootLen - 1] == '/')
        g_root[--g_rootLen] = 0;
    if (acks)
        snprintf(g_acks, sizeof g_acks, "%s", acks);
    struct stat st;
    // The root has to exist when the process starts; otherwise g_log stays -1 and the process runs
    // unrecorded.
    if (stat(g_root, &st) != 0)
        return;
    g_dev = st.st_dev;
    // Done last, since a valid g_log switches the wrappers on and they need g_root and g_dev.
    // O_APPEND puts each process's records at the current end of the log. O_CLOEXEC drops the
    // descriptor on exec, so the new program opens its own, and flock locks belong to such an
    // open.
    g_log = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static int active(void) { return g_log >= 0; }

// The mutex comes first because the threads share one log descriptor, and flock on a descriptor
// that already holds the lock succeeds at once, so it can't keep threads apart. The mutex is not
// recursive: code that runs between lockLog() and unlockLog() must call the real_ functions, not
// the wrappers.
static void lockLog(void)
{
    pthread_mutex_lock(&g_mutex);
    flock(g_log, LOCK_EX);
}

static void unlockLog(void)
{
    // Released in reverse order. If the mutex went first, another thread could take both locks and
    // this LOCK_UN would then drop the flock that thread relies on.
    flock(g_log, LOCK_UN);
    pthread_mutex_unlock(&g_mutex);
}

// Loops over short writes and interrupted calls until the whole record is out. It uses real_write,
// so the log's own bytes don't pass through the write() wrapper.
static void writeAll(const void* data, size_t len)
{
    const char* p = data;
    while (len > 0) {
        const ssize_t n = real_write(g_log, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            abort();  // a log with a hole would make every image a lie
        p += n;
        len -= (size_t)n;
    }
}

// One record; called with the log locked. errno is kept for the caller.
static void record(uint32_t type, ino_t ino, uint64_t off, const void* data, uint64_t len,
                   const char* path, const char* path2)
{
    const int saved = errno;
    struct KccCrashRecord r;
    // Clears the fields not set below and any padding, so no stray stack bytes end up in the log.
    memset(&r, 0, sizeof r);
    r.type = type;
    r.pid = (uint32_t)getpid();
    r.ino = ino;
    r.off = off;
    // Without data the length is stored as 0 whatever was passed. Records that carry a size, such
    // as truncate and extend, therefore put it in off.
    r.len = data ? len : 0;
    r.pathLen = path ? (uint32_t)strlen(path) : 0;
    r.path2Len = path2 ? (uint32_t)strlen(path2) : 0;
    // One write per record: the log is appended to by several processes.
    const size_t total = sizeof r + r.pathLen + r.path2Len + r.len;
    char* buf = malloc(total);
    if (!buf)
        abort();
    // Layout is header, path, path2, data, with no terminating zeros; the header's lengths are
    // what separates them. With the path "/r/a", no second path and 100 data bytes, the data
    // starts 4 bytes after the header and the record is the header size plus 104.
    memcpy(buf, &r, sizeof r);
    if (r.pathLen)
        memcpy(buf + sizeof r, path, r.pathLen);
    if (r.path2Len)
        memcpy(buf + sizeof r + r.pathLen, path2, r.path2Len);
    if (r.len)
        memcpy(buf + sizeof r + r.pathLen + r.path2Len, data, r.len);
    writeAll(buf, total);
    free(buf);
    errno = saved;
}

// Linear probing from ino modulo the table size. Inode 65541 starts at slot 5; if another inode is
// there it tries slot 6, and so on, wrapping at the end. Adding an inode twice changes nothing.
static void track(ino_t ino)
{
    size_t i = (size_t)ino % KCC_INOS;
    for (size_t n = 0; n < KCC_INOS; ++n, i = (i + 1) % KCC_INOS) {
        if (g_inos[i] == ino)
            return;
        if (g_inos[i] == 0) {
            g_inos[i] = ino;
            return;
        }
    }
}

// Follows the same probe order as track(), so an empty slot proves the inode was not added. The
// loop bound ends the search when the table has no empty slot.
static int tracked(ino_t ino)
{
    size_t i = (size_t)ino % KCC_INOS;
    for (size_t n = 0; n < KCC_INOS; ++n, i = (i + 1) % KCC_INOS) {
        if (g_inos[i] == ino)
            return 1;
        if (g_inos[i] == 0)
            return 0;
    }
    return 0;
}

// The absolute form of `path` relative to `dirfd` (no "." or ".." folding).
static void absolute(int dirfd, const char* path, char* out, size_t size)
{
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[4096] = "";
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            base[0] = 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        // readlink does not terminate its result, so one byte is held back for the zero written on
        // the next line. A failed call leaves base empty.
        const ssize_t n = readlink(link, base, sizeof base - 1);
        base[n > 0 ? n : 0] = 0;
    }
    snprintf(out, size, "%s/%s", base, path);
}

// The check after the prefix keeps siblings out: with root "/tmp/w", "/tmp/w/x" and "/tmp/w"
// match, but "/tmp/w2/x" has '2' at that position and does not. A matching prefix means abs is at
// least g_rootLen long, so the index is in bounds.
static int underRoot(const char* abs)
{
    return strncmp(abs, g_root, g_rootLen) == 0 &&
           (abs[g_rootLen] == '/' || abs[g_rootLen] == 0);
}

// 1: fd is a logged regular file (its inode in *ino); 2: the ack file;
// 3: a folder under the root (its path in dir); 0: none of these.
static int classify(int fd, ino_t* ino, char* dir, size_t dirSize)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    *ino = st.st_ino;
    // Tested before the device check because the ack file may lie on another filesystem than the
    // root.
    if (g_ackIno && st.st_ino == g_ackIno && st.st_dev == g_ackDev && S_ISREG(st.st_mode))
        return 2;
    if (st.st_dev != g_dev)
        return 0;
    // A regular file counts only if this process has entered its inode through an open or a link
    // under the root; a descriptor alone doesn't tell its path.
    if (S_ISREG(st.st_mode))
        return tracked(st.st_ino) ? 1 : 0;
    // Folders are recognised only when the caller passes a buffer, which syncCommon() does. For
    // the other callers a folder descriptor yields 0 and the call passes through.
    if (S_ISDIR(st.st_mode) && dir) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, dir, dirSize - 1);
        if (n <= 0)
            return 0;
        dir[n] = 0;
        return underRoot(dir) ? 3 : 0;
    }
    return 0;
}

static int isDsync(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & (O_DSYNC | O_SYNC)) != 0;
}

// --- opening -------------------------------------------------------------------

static int openCommon(int dirfd, const char* path, int flags, mode_t mode, int useAt)
{
    load_open();
    load_openat();
    if (!active() || !path)
        return useAt ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
    char abs[4096];
    absolute(useAt ? dirfd : AT_FDCWD, path, abs, sizeof abs);
    const int isAcks = g_acks[0] && strcmp(abs, g_acks) == 0;
    if (!underRoot(abs) && !isAcks)
        return useAt ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
    lockLog();
    struct stat before;
    // Must be asked before the open, since afterwards an O_CREAT open has made the file and the
    // two cases look alike. The lock keeps other recorded processes from creating the name in
    // between.
    const int existed = lstat(abs, &before) == 0;
    const int fd = useAt ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        if (isAcks) {
            // The ack file is only remembered, not tracked, and its opening leaves no record; its
            // writes are logged later as KCC_CRASH_ACK.
            g_ackIno = st.st_ino;
            g_ackDev = st.st_dev;
        } else if ((flags & O_TMPFILE) == O_TMPFILE) {
            track(st.st_ino);
            record(KCC_CRASH_TMPFILE, st.st_ino, 0, NULL, 0, abs, NULL);
        } else if (S_ISREG(st.st_mode)) {
            track(st.st_ino);
            record(existed ? KCC_CRASH_OPEN : KCC_CRASH_CREATE, st.st_ino, 0, NULL, 0, abs, NULL);
            // O_TRUNC on an existing file empties it within the open itself, with no ftruncate to
            // intercept, so a truncate to 0 is logged here. A new file is empty already and needs
            // none.
            if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
                record(KCC_CRASH_TRUNC, st.st_ino, 0, NULL, 0, NULL, NULL);
        }
    }
    unlockLog();
    return fd;
}

// The mode argument exists only with O_CREAT or O_TMPFILE; reading it otherwise would be
// undefined. It is fetched as int because a narrower mode_t would be promoted when passed through
// "...".
static mode_t modeArg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(AT_FDCWD, path, flags, m, 0);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(AT_FDCWD, path, flags, m, 0);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(dirfd, path, flags, m, 1);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(dirfd, path, flags, m, 1);
}

// The glibc entry points that fortified builds call for an open without a mode argument. Without
// these wrappers such opens would bypass the log and their files would stay untracked.
int __open_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, 0); }
int __open64_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, 0); }
int __openat_2(int dirfd, const char* path, int flags)
{
    return openCommon(dirfd, path, flags, 0, 1);
}
int __openat64_2(int dirfd, const char* path, int flags)
{
    return openCommon(dirfd, path, flags, 0, 1);
}
int creat(const char* path, mode_t mode)
{
    // creat is defined as open with exactly these flags, so it shares the create and truncate
    // records of openCommon().
    return openCommon(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 0);
}
int creat64(const char* path, mode_t mode)
{
    return openCommon(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 0);
}

// --- writing -------------------------------------------------------------------

// Logs `n` bytes written at `off`; a file opened for synchronous writes
// makes the write durable when it returns.
static void logWrite(int kind, int fd, ino_t ino, off_t off, const void* data, ssize_t n)
{
    if (n <= 0)
        return;
    // An ack is logged as its bytes alone, with offset 0; its place in the log shows which writes
    // and syncs came before it.
    if (kind == 2) {
        record(KCC_CRASH_ACK, ino, 0, data, (uint64_t)n, NULL, NULL);
        return;
    }
    record(KCC_CRASH_WRITE, ino, (uint64_t)off, data, (uint64_t)n, NULL, NULL);
    if (isDsync(fd))
        record(KCC_CRASH_SYNC, ino, 0, NULL, 0, NULL, NULL);
}

static off_t currentOffset(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    // An append goes to the end of the file whatever the descriptor's position is, so the size
    // before the write is the offset. The caller's lock keeps other recorded writers from moving
    // the end.
    if (fl >= 0 && (fl & O_APPEND)) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_size : 0;
    }
    return lseek(fd, 0, SEEK_CUR);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    load_write();
    ino_t ino;
    int kind;
    if (!active() || (kind = classify(fd, &ino, NULL, 0)) == 0)
        return real_write(fd, buf, count);
    lockLog();
    // Read before the write, which moves the position: 50 bytes written at position 100 must be
    // logged at 100, while asking afterwards would give 150.
    const off_t off = currentOffset(fd);
    const ssize_t n = real_write(fd, buf, count);
    logWrite(kind, fd, ino, off, buf, n);
    unlockLog();
    return n;
}

// Unlike write(), the offset is given by the caller and the descriptor's position plays no part.
// `wide` picks the real function of the same name as the wrapper that was called.
static ssize_t pwriteCommon(int fd, const void* buf, size_t count, off_t off, int wide)
{
    load_pwrite();
    load_pwrite64();
    ino_t ino;
    int kind;
    if (!active() || (kind = classify(fd, &ino, NULL, 0)) == 0)
        return wide ? real_pwrite64(fd, buf, count, off) : real_pwrite(fd, buf, count, off);
    lockLog();
    const ssize_t n = wide ? real_pwrite64(fd, buf, count, off) : real_pwrite(fd, buf, count, off);
    logWrite(kind, fd, ino, off, buf, n);
    unlockLog();
    return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t off)
{
    return pwriteCommon(fd, buf, count, off, 0);
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t off)
{
    return pwriteCommon(fd, buf, count, off, 1);
}

// The first `n` bytes of an iovec array, in one buffer (caller frees).
static char* gather(const struct iovec* iov, int cnt, ssize_t n)
{
    char* buf = malloc(n > 0 ? (size_t)n : 1);
    if (!buf)
        abort();
    size_t at = 0;
    for (int i = 0; i < cnt && at < (size_t)n; ++i) {
        size_t part = iov[i].iov_len;
        if (part > (size_t)n - at)
            part = (size_t)n - at;
        memcpy(buf + at, iov[i].iov_base, part);
        at += part;
    }
    return buf;
}

// how: 0 writev, 1 pwritev, 2 pwritev64, 3 pwritev2
static ssize_t vecCommon(int fd, const struct iovec* iov, int cnt, off_t off, int flags, int how)
{
    load_writev();
    load_pwritev();
    load_pwritev64();
    load_pwritev2();
    ino_t ino;
    int kind = active() ? classify(fd, &ino, NULL, 0) : 0;
    if (kind)
        lockLog();
    // writev, and pwritev2 with offset -1, write at the current position, which has to be read
    // before the call moves it. The others use the offset given.
    const off_t at = how == 0 || (how == 3 && off == -1) ? (kind ? currentOffset(fd) : 0) : off;
    ssize_t n;
    switch (how) {
    case 0:
        n = real_writev(fd, iov, cnt);
        break;
    case 1:
        n = real_pwritev(fd, iov, cnt, off);
        break;
    case 2:
        n = real_pwritev64(fd, iov, cnt, off);
        break;
    default:
        n = real_pwritev2(fd, iov, cnt, off, flags);
        break;
    }
    if (kind) {
        if (n > 0) {
            char* buf = gather(iov, cnt, n);
            logWrite(kind, fd, ino, at, buf, n);
            // pwritev2 can ask for durability for a single call by flag. If the descriptor itself
            // is synchronous, logWrite() has already logged the sync, so a second one is avoided.
            if (how == 3 && (flags & (RWF_DSYNC | RWF_SYNC)) && !isDsync(fd))
                record(KCC_CRASH_SYNC, ino, 0, NULL, 0, NULL, NULL);
            free(buf);
        }
        unlockLog();
    }
    return n;
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) { return vecCommon(fd, iov, cnt, 0, 0, 0); }
ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off)
{
    return vecCommon(fd, iov, cnt, off, 0, 1);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off_t off)
{
    return vecCommon(fd, iov, cnt, off, 0, 2);
}
ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off, int flags)
{
    return vecCommon(fd, iov, cnt, off, flags, 3);
}

static int truncCommon(int fd, off_t len, int wide)
{
    load_ftruncate();
    load_ftruncate64();
    ino_t ino;
    if (!active() || classify(fd, &ino, NULL, 0) != 1)
        return wide ? real_ftruncate64(fd, len) : real_ftruncate(fd, len);
    lockLog();
    const int rc = wide ? real_ftruncate64(fd, len) : real_ftruncate(fd, len);
    // The new length travels in the off field, because record() stores 0 as the length when there
    // is no data.
    if (rc == 0)
        record(KCC_CRASH_TRUNC, ino, (uint64_t)len, NULL, 0, NULL, NULL);
    unlockLog();
    return rc;
}

int ftruncate(int fd, off_t len) { return truncCommon(fd, len, 0); }
int ftruncate64(int fd, off_t len) { return truncCommon(fd, len, 1); }

// how: 0 fallocate, 1 fallocate64, 2 posix_fallocate, 3 posix_fallocate64
static int fallocCommon(int fd, int mode, off_t off, off_t len, int how)
{
    load_fallocate();
    load_fallocate64();
    load_posix_fallocate();
    load_posix_fallocate64();
    ino_t ino;
    const int kind = active() ? classify(fd, &ino, NULL, 0) : 0;
    if (kind == 1)
        lockLog();
    struct stat before;
    // The size before the call is kept because only a change of size is logged. Allocating 4096
    // bytes at offset 4096 in a 4096-byte file logs an extend to 8192; the same call with
    // FALLOC_FL_KEEP_SIZE logs nothing.
    const int haveSize = kind == 1 && fstat(fd, &before) == 0;
    // fallocate reports failure as -1 and posix_fallocate as an error number, but both return 0 on
    // success, so one test of rc serves all four.
    const int rc = how == 0   ? real_fallocate(fd, mode, off, len)
                   : how == 1 ? real_fallocate64(fd, mode, off, len)
                   : how == 2 ? real_posix_fallocate(fd, off, len)
                              : real_posix_fallocate64(fd, off, len);
    if (kind == 1) {
        struct stat after;
        if (rc == 0 && haveSize && fstat(fd, &after) == 0 && after.st_size != before.st_size)
            record(KCC_CRASH_EXTEND, ino, (uint64_t)after.st_size, NULL, 0, NULL, NULL);
        unlockLog();
    }
    return rc;
}

int fallocate(int fd, int mode, off_t off, off_t len) { return fallocCommon(fd, mode, off, len, 0); }
int fallocate64(int fd, int mode, off_t off, off_t len)
{
    return fallocCommon(fd, mode, off, len, 1);
}
int posix_fallocate(int fd, off_t off, off_t len) { return fallocCommon(fd, 0, off, len, 2); }
int posix_fallocate64(int fd, off_t off, off_t len) { return fallocCommon(fd, 0, off, len, 3); }

// --- syncing -------------------------------------------------------------------

static int syncCommon(int fd, int data)
{
    load_fsync();
    load_fdatasync();
    ino_t ino;
    char dir[4096];
    const int kind = active() ? classify(fd, &ino, dir, sizeof dir) : 0;
    if (kind != 1 && kind != 3)
        return data ? real_fdatasync(fd) : real_fsync(fd);
    lockLog();
    const int rc = data ? real_fdatasync(fd) : real_fsync(fd);
    if (rc == 0) {
        if (kind == 1)
            record(KCC_CRASH_SYNC, ino, 0, NULL, 0, NULL, NULL);
        else
            record(KCC_CRASH_DIRSYNC, ino, 0, NULL, 0, dir, NULL);
    }
    unlockLog();
    return rc;
}

int fsync(int fd) { return syncCommon(fd, 0); }
int fdatasync(int fd) { return syncCommon(fd, 1); }

// Covers more than one file, so the record names no inode.
int syncfs(int fd)
{
    load_syncfs();
    if (!active())
        return real_syncfs(fd);
    lockLog();
    const int rc = real_syncfs(fd);
    if (rc == 0)
        record(KCC_CRASH_SYNCALL, 0, 0, NULL, 0, NULL, NULL);
    unlockLog();
    return rc;
}

void sync(void)
{
    load_sync();
    if (!active()) {
        real_sync();
        return;
    }
    lockLog();
    real_sync();
    // sync() returns nothing, so there is no result to test and the record is unconditional.
    record(KCC_CRASH_SYNCALL, 0, 0, NULL, 0, NULL, NULL);
    unlockLog();
}

static void* mapCommon(void* addr, size_t len, int prot, int flags, int fd, off_t off, int wide)
{
    load_mmap();
    load_mmap64();
    void* p = wide ? real_mmap64(addr, len, prot, flags, fd, off)
                   : real_mmap(addr, len, prot, flags, fd, off);
    ino_t ino;
    // Only a mapping that is both shared and writable can change the file; a private one keeps its
    // changes in memory. The mapping is made first because its address is the key used by msync()
    // and munmap().
    if (p == MAP_FAILED || !active() || !(flags & MAP_SHARED) || !(prot & PROT_WRITE) ||
        classify(fd, &ino, NULL, 0) != 1)
        return p;
    // The mutex alone is enough: the table belongs to this process and nothing is written to the
    // log.
    pthread_mutex_lock(&g_mutex);
    for (int i = 0; i < KCC_MAPS; ++i) {
        if (!g_maps[i].addr) {
            g_maps[i].addr = p;
            g_maps[i].len = len;
            g_maps[i].ino = ino;
            g_maps[i].off = off;
            break;
        }
    }
    pthread_mutex_unlock(&g_mutex);
    return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mapCommon(addr, len, prot, flags, fd, off, 0);
}
void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mapCommon(addr, len, prot, flags, fd, off, 1);
}

int munmap(void* addr, size_t len)
{
    load_munmap();
    if (active()) {
        // The entry is cleared before the real unmap. Once the range is free, another thread's
        // mmap may get the same address, and clearing afterwards would delete its new entry.
        pthread_mutex_lock(&g_mutex);
        for (int i = 0; i < KCC_MAPS; ++i)
            if (g_maps[i].addr == addr)
                g_maps[i].addr = NULL;
        pthread_mutex_unlock(&g_mutex);
    }
    return real_munmap(addr, len);
}

// Stores made through a mapping call no function, so this is where their content is captured. The
// lock also protects g_maps while it is searched.
int msync(void* addr, size_t len, int flags)
{
    load_msync();
    if (!active())
        return real_msync(addr, len, flags);
    lockLog();
    const int rc = real_msync(addr, len, flags);
    char* a = addr;
    for (int i = 0; rc == 0 && i < KCC_MAPS; ++i) {
        char* base = g_maps[i].addr;
        if (!base || a < base || a >= base + g_maps[i].len)
            continue;
        // Clips the range to the mapping. For a mapping of 8192 bytes at file offset 4096, an
        // msync of 8192 bytes from base + 4096 is cut to 4096 bytes and logged at offset 8192.
        size_t n = len;
        if (n > g_maps[i].len - (size_t)(a - base))
            n = g_maps[i].len - (size_t)(a - base);
        record(KCC_CRASH_WRITE, g_maps[i].ino, (uint64_t)(g_maps[i].off + (a - base)), a, n, NULL,
               NULL);
        // MS_ASYNC only schedules the write-back, so it logs the bytes but no sync.
        if (flags & MS_SYNC)
            record(KCC_CRASH_SYNC, g_maps[i].ino, 0, NULL, 0, NULL, NULL);
        break;
    }
    unlockLog();
    return rc;
}

// --- copying -------------------------------------------------------------------

// Logs what a kernel-side copy put at `outOff`, read back from the source.
static void logCopy(int out, ino_t ino, off_t outOff, int in, off_t inOff, ssize_t n)
{
    if (n <= 0)
        return;
    char* buf = malloc((size_t)n);
    if (!buf)
        abort();
    if (pread(in, buf, (size_t)n, inOff) != n)
        abort();
    logWrite(1, out, ino, outOff, buf, n);
    free(buf);
}

static ssize_t sendfileCommon(int out, int in, off_t* offp, size_t count, int wide)
{
    load_sendfile();
    load_sendfile64();
    ino_t ino;
    if (!active() || classify(out, &ino, NULL, 0) != 1)
        return wide ? real_sendfile64(out, in, offp, count) : real_sendfile(out, in, offp, count);
    lockLog();
    // Both offsets are taken before the call, which advances either *offp or the source's
    // position, and the target's position too.
    const off_t inOff = offp ? *offp : lseek(in, 0, SEEK_CUR);
    const off_t outOff = currentOffset(out);
    const ssize_t n =
        wide ? real_sendfile64(out, in, offp, count) : real_sendfile(out, in, offp, count);
    logCopy(out, ino, outOff, in, inOff, n);
    unlockLog();
    return n;
}

ssize_t sendfile(int out, int in, off_t* offp, size_t count)
{
    return sendfileCommon(out, in, offp, count, 0);
}
ssize_t sendfile64(int out, int in, off_t* offp, size_t count)
{
    return sendfileCommon(out, in, offp, count, 1);
}

ssize_t copy_file_range(int in, off_t* inp, int out, off_t* outp, size_t len, unsigned flags)
{
    load_copy_file_range();
    ino_t ino;
    if (!active() || classify(out, &ino, NULL, 0) != 1)
        return real_copy_file_range(in, inp, out, outp, len, flags);
    lockLog();
    // A NULL offset pointer means the descriptor's own position is used. Either way the value must
    // be saved first, since the call updates it.
    const off_t inOff = inp ? *inp : lseek(in, 0, SEEK_CUR);
    const off_t outOff = outp ? *outp : currentOffset(out);
    const ssize_t n = real_copy_file_range(in, inp, out, outp, len, flags);
    logCopy(out, ino, outOff, in, inOff, n);
    unlockLog();
    return n;
}

int ioctl(int fd, unsigned long request, ...)
{
    load_ioctl();
    va_list ap;
    va_start(ap, request);
    // The third argument is fetched as a pointer-sized value and handed on unchanged, so requests
    // of other kinds reach the real ioctl as they came.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    ino_t ino;
    // For both clone requests fd is the target, so it is the target that decides whether the call
    // is refused.
    if (active() && (request == FICLONE || request == FICLONERANGE) &&
        classify(fd, &ino, NULL, 0) == 1) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_ioctl(fd, request, arg);
}

// --- names ---------------------------------------------------------------------

static int renameCommon(int od, const char* from, int nd, const char* to, unsigned flags, int how)
{
    load_rename();
    load_renameat();
    load_renameat2();
    char a[4096], b[4096];
    int logged = 0;
    if (active()) {
        absolute(od, from, a, sizeof a);
        absolute(nd, to, b, sizeof b);
        // One side under the root is enough, so moves into and out of the tree are logged as well.
        // Both full paths go into the record, which carries no inode.
        logged = underRoot(a) || underRoot(b);
    }
    if (logged)
        lockLog();
    const int rc = how == 0   ? real_rename(from, to)
                   : how == 1 ? real_renameat(od, from, nd, to)
                              : real_renameat2(od, from, nd, to, flags);
    if (logged) {
        if (rc == 0)
            record(KCC_CRASH_RENAME, 0, 0, NULL, 0, a, b);
        unlockLog();
    }
    return rc;
}

int rename(const char* from, const char* to)
{
    return renameCommon(AT_FDCWD, from, AT_FDCWD, to, 0, 0);
}
int renameat(int od, const char* from, int nd, const char* to)
{
    return renameCommon(od, from, nd, to, 0, 1);
}
int renameat2(int od, const char* from, int nd, const char* to, unsigned flags)
{
    return renameCommon(od, from, nd, to, flags, 2);
}

// how: 0 unlink, 1 unlinkat, 2 rmdir
static int removeCommon(int dirfd, const char* path, int flags, int how)
{
    load_unlink();
    load_unlinkat();
    load_rmdir();
    char a[4096];
    int logged = 0;
    if (active()) {
        absolute(dirfd, path, a, sizeof a);
        logged = underRoot(a);
    }
    if (logged)
        lockLog();
    const int rc = how == 0 ? real_unlink(path)
                   : how == 1 ? real_unlinkat(dirfd, path, flags)
                              : real_rmdir(path);
    if (logged) {
        if (rc == 0)
            record(how == 2 || (flags & AT_REMOVEDIR) ? KCC_CRASH_RMDIR : KCC_CRASH_UNLINK, 0, 0,
                   NULL, 0, a, NULL);
        unlockLog();
    }
    return rc;
}

int unlink(const char* path) { return removeCommon(AT_FDCWD, path, 0, 0); }
int unlinkat(int dirfd, const char* path, int flags) { return removeCommon(dirfd, path, flags, 1); }
int rmdir(const char* path) { return removeCommon(AT_FDCWD, path, AT_REMOVEDIR, 2); }

static int mkdirCommon(int dirfd, const char* path, mode_t mode, int how)
{
    load_mkdir();
    load_mkdirat();
    char a[4096];
    int logged = 0;
    if (active()) {
        absolute(dirfd, path, a, sizeof a);
        logged = underRoot(a);
    }
    if (logged)
        lockLog();
    const int rc = how == 0 ? real_mkdir(path, mode) : real_mkdirat(dirfd, path, mode);
    if (logged) {
        struct stat st;
        // mkdir returns no descriptor, so the inode is looked up by path, still under the lock so
        // that no other recorded call can replace the folder first.
        if (rc == 0 && lstat(a, &st) == 0)
            record(KCC_CRASH_MKDIR, st.st_ino, 0, NULL, 0, a, NULL);
        unlockLog();
    }
    return rc;
}

int mkdir(const char* path, mode_t mode) { return mkdirCommon(AT_FDCWD, path, mode, 0); }
int mkdirat(int dirfd, const char* path, mode_t mode) { return mkdirCommon(dirfd, path, mode, 1); }

static int linkCommon(int od, const char* from, int nd, const char* to, int flags, int how)
{
    load_link();
    load_linkat();
    char b[4096];
    int logged = 0;
    if (active()) {
        absolute(nd, to, b, sizeof b);
        // Only the new name decides. The source may lie outside the root or, for an O_TMPFILE
        // file, be a /proc/self/fd path.
        logged = underRoot(b);
    }
    if (logged)
        lockLog();
    const int rc = how == 0 ? real_link(from, to) : real_linkat(od, from, nd, to, flags);
    if (logged) {
        struct stat st;
        if (rc == 0 && lstat(b, &st) == 0) {
            // A file linked in from outside the root may not have been opened under it, so it is
            // tracked from here on and later writes to it are logged. lstat takes the inode of the
            // new name itself.
            track(st.st_ino);
            record(KCC_CRASH_LINK, st.st_ino, 0, NULL, 0, b, NULL);
        }
        unlockLog();
    }
    return rc;
}

int link(const char* from, const char* to) { return linkCommon(AT_FDCWD, from, AT_FDCWD, to, 0, 0); }
int linkat(int od, const char* from, int nd, const char* to, int flags)
{
    return linkCommon(od, from, nd, to, flags, 1);
}
