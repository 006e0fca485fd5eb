// The cross-process presence token and the private folders it lives in.
// Header-only: the plug-in takes the token, kcc only looks at it, and both
// must agree on where it is and how it is locked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QThread>
#include <cerrno>

namespace kccplatform {

// True when `path` is a real directory (not a symlink) owned by this user
// and not writable by group or others; creates it with mode 0700 when it is
// missing and its parent exists.
inline bool ensurePrivateDir(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(native.constData(), 0700) != 0)
            return false;
        if (::lstat(native.constData(), &st) != 0)
            return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// This user's folder for runtime files: $XDG_RUNTIME_DIR when it is a
// private directory of this user, else "kcc-runtime" under the user's cache
// folder ($XDG_CACHE_HOME, default ~/.cache), which only this user can have
// created. Never a fixed name in the shared temporary folder, which another
// user could create first. Empty when no private folder is usable.
inline QString runtimeDir()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) {
        const QString dir = QFile::decodeName(xdg);
        if (ensurePrivateDir(dir))
            return dir;
    }
    QString cache = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    if (cache.isEmpty() || QDir::isRelativePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    // The cache folder itself may be shared-readable; it must be ours.
    struct stat st;
    const QByteArray nativeCache = QFile::encodeName(QDir::cleanPath(cache));
    if (::lstat(nativeCache.constData(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(nativeCache.constData(), 0700) != 0)
            return QString();
        if (::lstat(nativeCache.constData(), &st) != 0)
            return QString();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return QString();
    const QString fallback = QDir::cleanPath(cache) + QStringLiteral("/kcc-runtime");
    return ensurePrivateDir(fallback) ? fallback : QString();
}

// The token file of `name` in runtimeDir(); empty when there is no usable
// folder or the name could leave it.
inline QString presenceTokenPath(const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return QString();
    const QString dir = runtimeDir();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + name;
}

namespace presence {
inline struct flock wholeFile(short type)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}
}  // namespace presence

// A named presence token: every holder keeps a shared open-file-description
// lock on the token file. The first holder takes it exclusively and then
// converts to shared; with open-file-description locks that conversion is
// atomic, so two processes starting at once never both see "alone" (a
// whole-file lock cannot be split the way flock's conversion drops it).
// Any failure to open or lock counts as another holder.
class PresenceLock {
public:
    explicit PresenceLock(const QString& name)
    {
        const QString path = presenceTokenPath(name);
        if (path.isEmpty()) {
            m_errno = name.isEmpty() || name.contains(QLatin1Char('/')) ? EINVAL : EACCES;
            return;
        }
        const QByteArray file = QFile::encodeName(path);
        m_fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_errno = errno;
            return;
        }
        struct flock exclusive = presence::wholeFile(F_WRLCK);
        if (::fcntl(m_fd, F_OFD_SETLK, &exclusive) == 0) {
            struct flock shared = presence::wholeFile(F_RDLCK);
            if (::fcntl(m_fd, F_OFD_SETLK, &shared) == 0) {
                m_othersHeld = false;
                return;
            }
            m_errno = errno;
            closeToken();
            return;
        }
        m_errno = errno;
        // Another holder exists. It may be converting right now (it held the
        // lock exclusively for an instant): take a shared lock, waiting a
        // bounded time for that.
        struct flock shared = presence::wholeFile(F_RDLCK);
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (::fcntl(m_fd, F_OFD_SETLK, &shared) == 0)
                return;
            if (errno != EAGAIN && errno != EACCES && errno != EINTR)
                break;
            QThread::msleep(5);
        }
        m_errno = errno;
        closeToken();
    }
    ~PresenceLock() { closeToken(); }
    PresenceLock(const PresenceLock&) = delete;
    PresenceLock& operator=(const PresenceLock&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Whether another process held the token when this one took it; true
    // whenever the token could not be taken.
    bool othersHeld() const { return m_othersHeld; }
    int lastError() const { return m_errno; }

private:
    void closeToken()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    bool m_othersHeld = true;
    int m_errno = 0;
};

// One process at a time between choosing the database's location and
// recording it: an exclusive lock on the file `path`, waited for up to
// `waitMs`. A process starting beside one that moves the database back (or
// switches it) then reads where it went instead of the location recorded
// before. Not held when it timed out or the file could not be used.
class StartGate {
public:
    StartGate(const QString& path, int waitMs)
    {
        if (path.isEmpty()) {
            m_errno = ENOENT;
            return;
        }
        const QByteArray file = QFile::encodeName(path);
        m_fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_errno = errno;
            return;
        }
        struct flock exclusive = presence::wholeFile(F_WRLCK);
        for (int waited = 0;; waited += kPollMs) {
            if (::fcntl(m_fd, F_OFD_SETLK, &exclusive) == 0) {
                m_held = true;
                return;
            }
            const bool held = errno == EAGAIN || errno == EACCES || errno == EINTR;
            if (!held) {
                m_errno = errno;
                break;
            }
            if (waited >= waitMs) {
                m_timedOut = true;
                break;
            }
            QThread::msleep(kPollMs);
        }
        ::close(m_fd);
        m_fd = -1;
    }
    ~StartGate()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    bool held() const { return m_held; }
    // Another start held it for the whole wait (it is alive: a lock of a
    // process that ended is gone with it).
    bool timedOut() const { return m_timedOut; }
    // Why the gate could not be used at all (0 when held or timed out).
    int lastError() const { return m_errno; }

private:
    static constexpr int kPollMs = 5;
    int m_fd = -1;
    bool m_held = false;
    bool m_timedOut = false;
    int m_errno = 0;
};

// Looks at the token without taking it: true when some process holds it.
// A token that cannot be looked at reads as not held (nothing to report).
inline bool presenceHeldElsewhere(const QString& name)
{
    const QString path = presenceTokenPath(name);
    if (path.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = presence::wholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace kccplatform
