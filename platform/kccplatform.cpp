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
