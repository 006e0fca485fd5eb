#pragma once

#include "distributor/koutputdistributormanage.h"
#include "host/orxkcc.h"

#include <QObject>
#include <memory>
#include "platform/kcclock.h"

class QTimer;
class KOutputDistributorManage;
namespace kccplatform {
class ThreadHandle;
}

// The worker object. Lives on its own thread; every slot runs there, one
// request at a time in arrival order. It is handed its distributor when it
// is created; the distributor outlives it (it stops the worker's thread
// before it goes).
class KAsyncOutputEvent : public QObject {
    Q_OBJECT
public:
    static constexpr int flushIntervalMs = 300000;
    static constexpr int openCheckMs = 60000;

    explicit KAsyncOutputEvent(KOutputDistributorManage* distributor, QObject* parent = nullptr);
    ~KAsyncOutputEvent() override;

    // Any thread: whether the worker thread recorded by onThreadStarted
    // still runs.
    bool myThreadExist();

signals:
    void sigFlushTime();

public slots:
    // Carries out the oldest accepted request (see
    // KOutputDistributorManage::claimRequest).
    void runRequest();
    void checkOpen();
    void onFlushTimeout();
    void onCheckOpenIsBlock();
    void onThreadStarted();
    // Starts the 5-minute flush timer (posted once the database is open).
    void startFlushTimer();

private:
    void runOneRequest();
    void flushWrite(KOutputDistributorManage* d, const KOutputDistributorManage::Pending& r,
                    bool cancelled);
    static void reportCancelled(orx::kcc::CompletionCallback callback, const QVariantMap& userData);

    KOutputDistributorManage* const m_distributor;
    // Worker thread only.
    QTimer* m_flushTimer = nullptr;
    int m_flushTicks = 0;
    bool m_inRequest = false;  // inside runOneRequest
    int m_deferred = 0;        // signals that came while a request ran
    KccReadWriteLock m_threadLock;
    std::shared_ptr<kccplatform::ThreadHandle> m_threadHandle KCC_GUARDED_BY(m_threadLock);
};
