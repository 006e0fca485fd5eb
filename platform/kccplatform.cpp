#include "kccplatform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace kccplatform {

uint32_t currentThreadId()
{
    thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tid;
}

bool makePath(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(path);
    struct stat st;
    const QByteArray native = QFile::encodeName(clean);
    if (::stat(native.constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !makePath(clean.left(slash)))
        return false;
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensurePrivateDir(const QString& path)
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

QString runtimeDir()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) {
        const QString dir = QFile::decodeName(xdg);
        if (ensurePrivateDir(dir))
            return dir;
    }
    const QString fallback =
        QDir::tempPath() + QStringLiteral("/kcc-runtime-") + QString::number(::geteuid());
    return ensurePrivateDir(fallback) ? fallback : QString();
}

PresenceLock::PresenceLock(const QString& name)
{
    const QString dir = runtimeDir();
    if (dir.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/'))) {
        m_errno = dir.isEmpty() ? EACCES : EINVAL;
        return;
    }
    const QByteArray file = QFile::encodeName(dir + QLatin1Char('/') + name);
    m_fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_errno = errno;
        return;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        m_othersHeld = false;
        if (::flock(m_fd, LOCK_SH) != 0) {
            m_errno = errno;
            m_othersHeld = true;
        }
        return;
    }
    m_errno = errno;
    int rc;
    do {
        rc = ::flock(m_fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
}

PresenceLock::~PresenceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The alive flag is cleared by a thread-local object's destructor, which runs
// when the thread returns and when it is cancelled.
struct ThreadHandle::State {
    std::atomic<bool> alive{true};
};

namespace {
struct ThreadExitMarker {
    std::shared_ptr<ThreadHandle::State> state = std::make_shared<ThreadHandle::State>();
    ~ThreadExitMarker() { state->alive.store(false, std::memory_order_release); }
};
}  // namespace

ThreadHandle::ThreadHandle(std::shared_ptr<State> s, uint32_t tid)
    : m_state(std::move(s)), m_tid(tid)
{}

std::shared_ptr<ThreadHandle> ThreadHandle::current()
{
    thread_local ThreadExitMarker marker;
    return std::make_shared<ThreadHandle>(marker.state, currentThreadId());
}

bool ThreadHandle::isAlive() const
{
    if (!m_state->alive.load(std::memory_order_acquire))
        return false;
    // A thread cut off without running its exit handlers is gone from the
    // process's task list.
    return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(m_tid), 0) == 0;
}

}  // namespace kccplatform
