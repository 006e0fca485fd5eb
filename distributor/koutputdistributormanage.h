#pragma once

#include "cache/kinputprocessor.h"
#include "host/orxkcc.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>

class KDataBase;
class KCCMishapMgr;
class KAsyncOutputEvent;
class QThread;

// Owns the database and everything that writes to it: the recovery
// coordinator, the worker object and its thread.
// Threads: lives on the thread that called the handler's init (it must run
// a Qt event loop: completion callbacks of asynchronous writes arrive
// there). Synchronous operations run on the calling host thread;
// whole-table operations and flushes on the worker thread. It has no lock
// of its own: the database guards its state.
class KOutputDistributorManage : public QObject {
    Q_OBJECT
public:
    explicit KOutputDistributorManage(QObject* parent = nullptr);
    ~KOutputDistributorManage() override;

    static int dbIndexForScope(int) { return 0; }

    // Creates the coordinator, starts the worker, opens the database.
    void init();
    void initAsyncOutputEvent();
    // Stops the worker, takes the final backup, closes the database. Safe to
    // call more than once.
    void uninit();
    void initPriorityDb();

    bool distributRead(const QString& key, QVariant& value, const KInputRequest& request);
    bool distributWrite(const QString& key, const QVariant& value, const KInputRequest& request);
    bool distributRemove(const QString& key, const KInputRequest& request);
    bool batchRead(const KBatchInputRequest& request, const orx::kcc::BatchOptions& options,
                   QVariantMap& result);
    KDataBase* database(int index) const;
    KCCMishapMgr* mishapMgr() const { return m_mishapMgr; }
    void flushDb();
    bool backupDb(const QString& targetFile);
    // Sets "kmdbx_setup_mode" to 1 when the open began and had not finished
    // within limitMs.
    void checkOpenTimeout(qint64 limitMs);
    // The write probe: writes the probe time unless one of the last 30 s is
    // on record, and tells the database whether writes work.
    void tryWriteData();
    bool isDbWriteOk();

    // Whole-table requests; run on the worker thread and call the request's
    // callback there (false without a database).
    void dropSubDb(const orx::kcc::BatchOptions& options);
    void overwrite(const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options);
    void multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                        const orx::kcc::MultiBatchOptions& options);

    KAsyncOutputEvent* asyncOutputEvent() const { return m_asyncOutputEvent; }
    QThread* asyncThread() const { return m_asyncThread; }
    int writeFailCount() const { return m_writeFailCount.load(); }
    void setOpenTimes(qint64 startMs, qint64 endMs);

signals:
    void sigFlushWrite(QString key, QVariant value, orx::kcc::FlushOptions options);
    void sigCheckOpen();
    void sigDropSubDb(orx::kcc::BatchOptions options);
    void sigOverwrite(QList<orx::kcc::VantorelBatchData> items, orx::kcc::BatchOptions options);
    void sigMultiOverwrite(QList<orx::kcc::VantorelMultiBatchData> tables,
                           orx::kcc::MultiBatchOptions options);

private slots:
    void onFinishedFlushWrite(bool result, QString key, QVariant value,
                              orx::kcc::FlushOptions options);
    void onFlushTime();

private:
    // Removes the worker's connections and schedules it for deletion.
    void releaseWorker();

    KDataBase* m_db = nullptr;
    KCCMishapMgr* m_mishapMgr = nullptr;
    KAsyncOutputEvent* m_asyncOutputEvent = nullptr;
    QThread* m_asyncThread = nullptr;
    // Written during initialisation, read on the worker thread.
    std::atomic<qint64> m_openStartMs{0};
    std::atomic<qint64> m_openEndMs{0};
    // Incremented on the worker thread and the init thread.
    std::atomic<int> m_writeFailCount{0};
};
