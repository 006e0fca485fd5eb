#pragma once

#include "host/orxkcc.h"

#include <QObject>
#include <functional>
#include <memory>
#include <vector>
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
    void flushWrite(QString key, QVariant value, orx::kcc::FlushOptions options);
    void checkOpen();
    void onFlushTimeout();
    void onCheckOpenIsBlock();
    void onDropSubDb(orx::kcc::BatchOptions options);
    void onOverwrite(QList<orx::kcc::VantorelBatchData> items, orx::kcc::BatchOptions options);
    void onMutliOverwrite(QList<orx::kcc::VantorelMultiBatchData> tables,
                          orx::kcc::MultiBatchOptions options);
    void onThreadStarted();
    // Starts the 5-minute flush timer (posted once the database is open).
    void startFlushTimer();

private:
    template <typename Run>
    void runRequest(Run run);
    void runFlushTimeout();
    void runFlushWrite(const QString& key, const QVariant& value,
                       const orx::kcc::FlushOptions& options);
    void runDropSubDb(const orx::kcc::BatchOptions& options);
    void runOverwrite(const QList<orx::kcc::VantorelBatchData>& items,
                      const orx::kcc::BatchOptions& options);
    void runMultiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                           const orx::kcc::MultiBatchOptions& options);
    static void reportCancelled(orx::kcc::CompletionCallback callback, const QVariantMap& userData);

    KOutputDistributorManage* const m_distributor;
    // Worker thread only.
    QTimer* m_flushTimer = nullptr;
    int m_flushTicks = 0;
    bool m_inRequest = false;                       // inside a request's run
    std::vector<std::function<void()>> m_deferred;  // delivered while one ran, oldest first
    KccReadWriteLock m_threadLock;
    std::shared_ptr<kccplatform::ThreadHandle> m_threadHandle KCC_GUARDED_BY(m_threadLock);
};
