#pragma once

#include "cache/kinputprocessor.h"
#include "host/orxkcc.h"
#include "recovery/kccrecoveryhost.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>

class KDataBase;
class KCCEnv;
class KCCInitReport;
class KCCMishapMgr;
class KAsyncOutputEvent;
class QThread;

// Owns the database and everything that writes to it: the recovery
// coordinator, the worker object and its thread. It is recovery's host:
// the coordinator and its workers reach the locations, the write probe, the
// backup copy and the report only through it.
// Threads: lives on the thread that called the handler's init (it must run
// a Qt event loop: completion callbacks of asynchronous writes arrive
// there); init, uninit and the two slots run there. Synchronous operations
// run on the calling host thread; whole-table operations and flushes on the
// worker thread. It has no lock of its own: the database guards its state.
class KOutputDistributorManage : public QObject, public KCCRecoveryHost {
    Q_OBJECT
public:
    // The handler's parts it uses; each may be null (then what needs it
    // does nothing) and each outlives the distributor.
    explicit KOutputDistributorManage(KCCEnv* env = nullptr,
                                      KInputProcessorHolder* inputProcessor = nullptr,
                                      KCCInitReport* report = nullptr, QObject* parent = nullptr);
    ~KOutputDistributorManage() override;

    static int dbIndexForScope(int) { return 0; }

    // Init thread: creates the coordinator, starts the worker, opens the
    // database.
    void init();
    void initAsyncOutputEvent();
    // Init thread: stops the worker, takes the final backup, closes the
    // database. Safe to call more than once.
    void uninit();
    void initPriorityDb();

    bool distributRead(const QString& key, QVariant& value, const KInputRequest& request);
    bool distributWrite(const QString& key, const QVariant& value, const KInputRequest& request);
    bool distributRemove(const QString& key, const KInputRequest& request);
    bool batchRead(const KBatchInputRequest& request, const orx::kcc::BatchOptions& options,
                   QVariantMap& result);
    KDataBase* database(int index) const;
    KCCMishapMgr* mishapMgr() const { return m_mishapMgr; }
    KInputProcessorHolder* inputProcessor() const { return m_inputProcessor; }
    void flushDb();
    bool backupDb(const QString& targetFile) override;
    // Sets "kmdbx_setup_mode" to 1 when the open began and had not finished
    // within limitMs.
    void checkOpenTimeout(qint64 limitMs);
    // Posts the initialisation report (worker thread, by the open check).
    void postReport();
    // The write probe: writes the probe time unless one of the last 30 s is
    // on record, reads it back, and tells the database whether writes work.
    // A busy writer is retried for up to kProbeBusyMs.
    void tryWriteData();
    bool isDbWriteOk();
    static constexpr int kProbeBusyMs = 1000;

    // Whole-table requests; run on the worker thread and call the request's
    // callback there (false without a database).
    void dropSubDb(const orx::kcc::BatchOptions& options);
    void overwrite(const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options);
    void multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                        const orx::kcc::MultiBatchOptions& options);

    // KCCRecoveryHost
    const KCCEnv* env() const override { return m_env; }
    bool isDbWriteOk(KDataBase* db) override;
    KCCOutcome probeDb(KDataBase* db) override;
    void setReportField(kccreport::Field field, const QString& value) override;

    KAsyncOutputEvent* workerForTesting() const { return m_asyncOutputEvent; }
    int writeFailCountForTesting() const { return m_writeFailCount.load(); }
    void setOpenTimesForTesting(qint64 startMs, qint64 endMs);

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
    void tryWriteData(KDataBase* db);

    // Constant after construction; owned by the handler.
    KCCEnv* const m_env;
    KInputProcessorHolder* const m_inputProcessor;
    KCCInitReport* const m_report;

    // Written on the init thread while no other thread uses them (init,
    // uninit, destruction); read by the worker while it runs.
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
