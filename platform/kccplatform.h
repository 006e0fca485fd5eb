// The Linux layer: the few operating-system calls the system needs, kept
// free of the system's own logic.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

namespace kccplatform {

// Stable integer id of the calling thread (the kernel's thread id).
uint32_t currentThreadId();

// Creates `path` (and missing parents) with mode 0700 where it is created.
// True when `path` then is a directory; parents that exist are not changed.
bool makePath(const QString& path);

// True when `path` is a real directory (not a symlink) owned by this user
// and not writable by group or others; creates it with mode 0700 when it is
// missing and its parent exists.
bool ensurePrivateDir(const QString& path);

// A folder of this user's own for runtime files: $XDG_RUNTIME_DIR when it
// is a private directory, else "<tmp>/kcc-runtime-<uid>" (mode 0700, not a
// symlink). Empty when neither is usable.
QString runtimeDir();

// A named cross-process presence token: a lock file in runtimeDir().
// Holding it keeps a shared lock; `othersHeld` tells whether another
// process held it when it was taken (any failure counts as held).
class PresenceLock {
public:
    explicit PresenceLock(const QString& name);
    ~PresenceLock();
    PresenceLock(const PresenceLock&) = delete;
    PresenceLock& operator=(const PresenceLock&) = delete;

    bool valid() const { return m_fd >= 0; }
    bool othersHeld() const { return m_othersHeld; }
    int lastError() const { return m_errno; }

private:
    int m_fd = -1;
    bool m_othersHeld = true;
    int m_errno = 0;
};

// A handle on a thread that other threads may query after it ended.
class ThreadHandle {
public:
    // Handle of the calling thread.
    static std::shared_ptr<ThreadHandle> current();
    // True while the thread has not finished (or been terminated).
    bool isAlive() const;
    uint32_t nativeId() const { return m_tid; }

    struct State;
    explicit ThreadHandle(std::shared_ptr<State> s, uint32_t tid);

private:
    std::shared_ptr<State> m_state;
    uint32_t m_tid;
};

}  // namespace kccplatform
