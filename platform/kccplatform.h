// The Linux layer: the few operating-system calls the system needs, kept
// free of the system's own logic.
#pragma once

#include "platform/kccpresence.h"

#include <QString>
#include <cstdint>
#include <memory>

namespace kccplatform {

// Stable integer id of the calling thread (the kernel's thread id).
uint32_t currentThreadId();

// Creates `path` (and missing parents) with mode 0700 where it is created.
// True when `path` then is a directory; parents that exist are not changed.
bool makePath(const QString& path);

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
