/*
 * Wraps the platform's presence lock and start gate, turning their results into plain flags and
 * log lines. The presence answer is taken once, in the constructor, while the lock object is kept
 * until destruction; the gate's answers are asked of the platform object on each call.
 */
#include "kccprocessmutex.h"

#include "platform/kccplatform.h"
#include "sdk/kcclog.h"

#include <QString>

KCCProcessMutex::KCCProcessMutex(const wchar_t* name)
{
    m_handle =
        std::make_unique<kccplatform::PresenceLock>(QString::fromWCharArray(name ? name : L""));
    if (!m_handle->valid()) {
        // Read before the reset, which destroys the object that holds the error.
        const int err = m_handle->lastError();
        m_handle.reset();
        m_anotherProcessRunning = true;
        KCC_LOG("KCCProcessMutex::KCCProcessMutex",
                kccMessage("winMutex=%1, isAnotherProcessRunning=%2, lastError=%3", 0, 1,
                           static_cast<uint>(err)));
        return;
    }
    m_anotherProcessRunning = m_handle->othersHeld();
    KCC_LOG("KCCProcessMutex::KCCProcessMutex",
            kccMessage("winMutex=%1, isAnotherProcessRunning=%2, lastError=%3", 1,
                       m_anotherProcessRunning ? 1 : 0,
                       static_cast<uint>(m_anotherProcessRunning ? m_handle->lastError() : 0)));
}

KCCProcessMutex::~KCCProcessMutex()
{
    // Null when construction failed, so nothing is released or logged then.
    if (m_handle) {
        m_handle.reset();
        KCC_LOG("KCCProcessMutex::~KCCProcessMutex", QStringLiteral("CloseHandle WinMutex"));
    }
}

KCCStartGate::KCCStartGate(const QString& path, int waitMs)
    : m_gate(std::make_unique<kccplatform::StartGate>(path, waitMs))
{
    // The timeout is tested first so that it is not logged as an unusable gate.
    if (m_gate->timedOut())
        KCC_LOG("KCCStartGate::KCCStartGate",
                kccMessage("start gate held by another start past %1 ms, no db this run", waitMs));
    else if (!m_gate->held())
        KCC_LOG("KCCStartGate::KCCStartGate",
                kccMessage("start gate cannot be used, errno=%1, go on", m_gate->lastError()));
}

KCCStartGate::~KCCStartGate() = default;

bool KCCStartGate::held() const { return m_gate->held(); }

bool KCCStartGate::timedOut() const { return m_gate->timedOut(); }
