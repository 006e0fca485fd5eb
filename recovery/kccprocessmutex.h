#pragma once

#include <QString>
#include <memory>

namespace kccplatform {
class PresenceLock;
class StartGate;
}  // namespace kccplatform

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

// Held by a starting process from before it chooses the database's location
// until it has recorded it (see kccplatform::StartGate): starts of the
// system's processes take turns at the lock file `path`.
class KCCStartGate {
public:
    KCCStartGate(const QString& path, int waitMs);
    ~KCCStartGate();
    KCCStartGate(const KCCStartGate&) = delete;
    KCCStartGate& operator=(const KCCStartGate&) = delete;
    bool held() const;
    // Another start held it past the wait: where the database is may be
    // changing, so this start opens none.
    bool timedOut() const;

private:
    std::unique_ptr<kccplatform::StartGate> m_gate;
};
