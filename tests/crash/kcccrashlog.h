// The write log of the crash recorder (libkcc_crashlog.so) and its reader.
// The recorder is preloaded into a workload of the reliability suite; it
// appends one record per call that changes a file or a folder under
// KCC_CRASH_ROOT to the log named by KCC_CRASH_TRACE, in the order the
// calls returned, across every process that shares the log. Writes to the
// file named by KCC_CRASH_ACKS are logged as acknowledgement records: the
// workload writes a line there right after a result was promised.
// Record: a KccCrashRecord, then path, path2 and `len` data bytes (writes
// and acknowledgements only).
#pragma once

#include <stdint.h>

enum KccCrashType {
    KCC_CRASH_WRITE = 1,     // ino, off, len, data
    KCC_CRASH_TRUNC = 2,     // ino, off = the new size
    KCC_CRASH_SYNC = 3,      // ino: everything written to it before is durable
    KCC_CRASH_CREATE = 4,    // ino, path: a new file
    KCC_CRASH_TMPFILE = 5,   // ino: a new file without a name
    KCC_CRASH_LINK = 6,      // ino, path: one more name of ino
    KCC_CRASH_RENAME = 7,    // path -> path2
    KCC_CRASH_UNLINK = 8,    // path
    KCC_CRASH_MKDIR = 9,     // ino, path
    KCC_CRASH_RMDIR = 10,    // path
    KCC_CRASH_DIRSYNC = 11,  // path: a folder's entries are durable
    KCC_CRASH_SYNCALL = 12,  // sync() or syncfs(): everything is durable
    KCC_CRASH_ACK = 13,      // len, data: the workload's acknowledgement line
    KCC_CRASH_OPEN = 14,     // ino, path: an existing file was opened
    KCC_CRASH_EXTEND = 15,   // ino, off = the size fallocate grew it to
};

struct KccCrashRecord {
    uint32_t type;
    uint32_t pid;
    uint64_t ino;
    uint64_t off;
    uint64_t len;
    uint32_t pathLen;
    uint32_t path2Len;
};
