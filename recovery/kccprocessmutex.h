#pragma once

#include <memory>

namespace kccplatform {
class PresenceLock;
}

// Tells whether another process of the suite has the shared database open:
// every such process keeps the named presence token while its database is
// open. Decided once, at construction; any failure counts as "another
// process runs".
class KCCProcessMutex {
public:
    explicit KCCProcessMutex(const wchar_t* name);
    ~KCCProcessMutex();
    KCCProcessMutex(const KCCProcessMutex&) = delete;
    KCCProcessMutex& operator=(const KCCProcessMutex&) = delete;

    bool isAnotherProcessRunning() const { return m_anotherProcessRunning; }

private:
    bool m_anotherProcessRunning = false;
    std::unique_ptr<kccplatform::PresenceLock> m_handle;
};
