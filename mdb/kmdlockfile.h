// The lock file's blocks, allocated before libmdbx maps it: on a full disk
// libmdbx's first write to a mapped page that has no block ends the process
// with SIGBUS. Shared by the store and by kcc, which opens databases with
// libmdbx alone. Header-only.
#pragma once

#include "sdk/kccnames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QtGlobal>
#include <cerrno>

namespace kmdlockfile {

// Bytes libmdbx maps for the lock file of `maxReaders` readers: 32 bytes
// each after a header, in whole pages.
inline qint64 bytesFor(int maxReaders)
{
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 bytes = qint64(maxReaders) * 32 + 4096;
    return (bytes + page - 1) / page * page;
}

// Allocates the blocks of the lock file in `folder`. A missing or empty
// lock file is created with the size libmdbx gives it; an existing one
// (maybe in use by another process) only gets its holes filled, never a
// new size. 0 or the error (ENOSPC on a full disk); 0 also when the file
// cannot be opened for writing (a read-only folder: libmdbx reports it).
inline int allocate(const char* folder, int maxReaders)
{
    const QByteArray path = QByteArray(folder) + '/' + kccnames::kLockFile;
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return 0;
    struct stat st;
    int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (rc == 0) {
        const qint64 size = st.st_size > 0 ? st.st_size : bytesFor(maxReaders);
        rc = ::posix_fallocate(fd, 0, size);
        if ((rc == EOPNOTSUPP || rc == EINVAL) && st.st_size == 0) {
            // No fallocate on this file system: writing zeros allocates too.
            const QByteArray zeros(int(size), '\0');
            rc = ::pwrite(fd, zeros.constData(), size_t(size), 0) == size ? 0 : errno;
            if (rc == 0)
                rc = ::fsync(fd) == 0 ? 0 : errno;
        } else if (rc == EOPNOTSUPP || rc == EINVAL) {
            rc = 0;
        }
        if (rc != 0 && st.st_size == 0)
            ::ftruncate(fd, 0);  // leave no half-allocated file behind
    }
    ::close(fd);
    return rc;
}

}  // namespace kmdlockfile
