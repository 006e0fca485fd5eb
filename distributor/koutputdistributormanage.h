#pragma once

#include "cache/kinputprocessor.h"
#include "host/orxkcc.h"
#include "mdb/kdatabase.h"
#include "platform/kcclock.h"
#include "recovery/kccrecoveryhost.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>

class KDataBase;
class KCCCacheGroup;
class KDataBaseQueuedHook;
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
    // Init thread. The stop order: stop accepting requests; drain (every
    // request accepted before is carried out, its callback delivered); stop
    // the worker's thread; write the queued changes; the final backup; close
    // the database; release the presence token. Bounded: requests not done
    // after drainMs are cancelled (callback with false) and a running one is
    // asked to stop at its next item; a worker still busy cancelMs later is
    // left running with everything it uses (workerStopped() stays false).
    // Safe to call more than once; a call from a callback it delivers
    // returns at once (the running one goes on).
    void uninit();
    static constexpr int drainMs = 5000;
    static constexpr int cancelMs = 2000;
    // False while a worker that did not stop in time may still use this
    // distributor, its database and the handler's parts: then none of them
    // may be freed.
    bool workerStopped() const { return !m_workerAbandoned; }
    void initPriorityDb();

    // `snapshot`: see KDataBase::getValue.
    bool distributRead(const QString& key, QVariant& value, const KInputRequest& request,
                       quint64* snapshot = nullptr);
    // `onQueued`: see KDataBase::setValue (queued requests only).
    bool distributWrite(const QString& key, const QVariant& value, const KInputRequest& request,
                        KDataBaseQueuedHook* onQueued = nullptr);
    bool distributRemove(const QString& key, const KInputRequest& request,
                         KDataBaseQueuedHook* onQueued = nullptr);
    // Worker thread: writes the newest queued change of `key` now (see
    // KDataBase::flushKey); a withdrawn change takes its cache entry (the
    // one `cacheStamp` names, of host key `hostKey`) with it.
    bool distributFlushKey(const QString& key, const KInputRequest& request, quint64 ticket,
                           const QString& hostKey, quint64 cacheStamp);
    // A flushWrite reported failed without being carried out (the shutdown
    // gave up on it): its change and cache entry are taken back.
    bool withdrawFlushWrite(const QString& key, const orx::kcc::ValueOptions& options,
                            quint64 ticket, quint64 cacheStamp);
    // The handler's cache, handed in once before any request (null: none).
    void setCache(KCCCacheGroup* cache) { m_cache = cache; }
    bool batchRead(const KBatchInputRequest& request, const orx::kcc::BatchOptions& options,
                   QVariantMap& result);
    KDataBase* database(int index) const;
    KCCMishapMgr* mishapMgr() const { return m_mishapMgr; }
    KInputProcessorHolder* inputProcessor() const { return m_inputProcessor; }
    void flushDb();
    bool backupDbInto(int fd, const QString& targetFile) override;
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

    // Host threads: accept an asynchronous request and hand it to the worker
    // (true), or refuse it once uninit began (false: no callback follows).
    // A flushWrite's change was queued already: `ticket` names it in the
    // database and `cacheStamp` its cache entry (both taken back if the
    // worker cannot write it).
    bool requestFlushWrite(const QString& key, const QVariant& value,
                           const orx::kcc::FlushOptions& options, quint64 ticket = 0,
                           quint64 cacheStamp = 0);
    bool requestDropSubDb(const orx::kcc::BatchOptions& options);
    bool requestOverwrite(const QList<orx::kcc::VantorelBatchData>& items,
                          const orx::kcc::BatchOptions& options);
    bool requestMultiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                               const orx::kcc::MultiBatchOptions& options);

    // Worker thread, at the start of each accepted request (in the order
    // they were accepted): Run carries it out; Cancelled reports false
    // through its usual channel; Gone does nothing (uninit has reported it).
    enum class Claim { Run, Cancelled, Gone };
    // For a flushWrite, `ticket` and `cacheStamp` receive what the request
    // was given; for a whole-table request, `marks` the queues' marks taken
    // when it was accepted.
    Claim claimRequest(quint64* ticket = nullptr, quint64* cacheStamp = nullptr,
                       KDataBaseMarks* marks = nullptr);
    // Worker thread, when a claimed request (Run or Cancelled) is done and
    // its result sent.
    void finishRequest();
    // Worker thread, around its timers' work (the periodic flush and backup
    // check, the open check and its report), which calls host code: the
    // shutdown waits for it as for a request, and leaves a worker that does
    // not come back running.
    // False (nothing to do) once the shutdown took its last look at the
    // worker: work begun after that would go unwaited-for.
    bool beginWork();
    void endWork() { finishRequest(); }
    // Init thread: inside a callback this distributor delivers.
    bool isDelivering() const { return m_delivering > 0; }
    // Worker: a write-through's outcome, for its callback on the init thread.
    // Kept here until delivered (not only in a posted event, which the event
    // loop no longer delivers once the application object is gone).
    void finishFlushWrite(bool ok, const QString& key, const QVariant& value,
                          const orx::kcc::FlushOptions& options);
    // When a whole-table request is carried out, cancelled or refused: the
    // marks it held (see KDataBase::holdMarks) no longer hold flushes back.
    void releaseMarks(const KDataBaseMarks& marks);
    // Long requests ask this between items: the shutdown gave up waiting.
    bool isCancelling() const { return m_cancelling.load(std::memory_order_acquire); }

    // Checks, on the caller's thread, of requests the worker carries out
    // later: false, with one log line, for a request that could never
    // succeed (see KDataBase: names, room for named databases, and for a
    // flushWrite its key and value, for an all-or-nothing overwrite every
    // key). Overwrite values are checked where they are converted, on the
    // worker. True without a database: the worker then reports false.
    bool acceptsFlushWrite(const QString& key, const QVariant& value,
                           const orx::kcc::FlushOptions& options);
    bool acceptsDropSubDb(const orx::kcc::BatchOptions& options);
    bool acceptsOverwrite(const QList<orx::kcc::VantorelBatchData>& items,
                          const orx::kcc::BatchOptions& options);
    bool acceptsMultiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                               const orx::kcc::MultiBatchOptions& options);

    // Whole-table requests; run on the worker thread and call the request's
    // callback there (false without a database). Each comes after the
    // changes queued before it was accepted (`marks`, see KDataBase;
    // without them, before the call).
    void dropSubDb(const orx::kcc::BatchOptions& options, const KDataBaseMarks* marks = nullptr);
    void overwrite(const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options, const KDataBaseMarks* marks = nullptr);
    void multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                        const orx::kcc::MultiBatchOptions& options,
                        const KDataBaseMarks* marks = nullptr);

    // KCCRecoveryHost
    const KCCEnv* env() const override { return m_env; }
    bool isDbWriteOk(KDataBase* db) override;
    KCCOutcome probeDb(KDataBase* db) override { return probe(db, true); }
    KCCOutcome probeCopy(KDataBase* db) override { return probe(db, false); }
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
    void onFlushTime();
    // Init thread: runs the callbacks of the write-throughs finished so far,
    // in the order they finished.
    void deliverFinished();

private:
    KCCOutcome probe(KDataBase* db, bool counted);
    void invalidateCached(const QStringList& names);
    // An accepted request not yet started by the worker: what is needed to
    // report its failure if the worker never gets to it.
    struct Pending {
        orx::kcc::CompletionCallback callback = nullptr;
        QString key;     // flush-write only
        QVariant value;  // flush-write only; whole-table requests report QString()
        QVariantMap userData;
        bool flushWrite = false;
        bool isRemove = false;
        quint64 ticket = 0;                     // flush-write only
        quint64 cacheStamp = 0;                 // flush-write only
        orx::kcc::ValueOptions valueOptions{};  // flush-write only
        KDataBaseMarks marks{};                 // whole-table requests only
    };
    // Takes the queues' marks of `names`, registers a whole-table request and
    // emits its signal (`emit`), all under m_requestsLock.
    template <typename Emit>
    bool requestWholeTable(orx::kcc::CompletionCallback callback, const QVariantMap& userData,
                           const QStringList& names, Emit emitSignal);
    // Init thread: waits up to `ms` until `done` holds (m_requestsLock held
    // while it is evaluated).
    template <typename Done>
    bool waitForWorker(int ms, Done done);
    void uninitOnce();
    void stopWorker();
    // Removes the worker's connections and schedules it for deletion.
    void releaseWorker();
    void tryWriteData(KDataBase* db);

    // Set once before any request (setCache); owned by the handler.
    KCCCacheGroup* m_cache = nullptr;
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

    // Requests accepted and not yet claimed by the worker, oldest first.
    KccMutex m_requestsLock;
    QList<Pending> m_pending KCC_GUARDED_BY(m_requestsLock);
    bool m_accepting KCC_GUARDED_BY(m_requestsLock) = true;
    bool m_running KCC_GUARDED_BY(m_requestsLock) = false;      // the worker is inside a request
    bool m_workStopped KCC_GUARDED_BY(m_requestsLock) = false;  // see beginWork
    KccCondition m_requestDone;  // signalled with m_requestsLock when a request ends
    std::atomic<bool> m_cancelling{false};
    struct Finished {
        bool ok = false;
        QString key;
        QVariant value;
        orx::kcc::FlushOptions options;
    };
    QList<Finished> m_finished KCC_GUARDED_BY(m_requestsLock);  // oldest first
    bool m_uninitRunning = false;                               // init thread only
    int m_delivering = 0;                                       // init thread only
    bool m_workerAbandoned = false;                             // init thread only

    // Written during initialisation, read on the worker thread.
    std::atomic<qint64> m_openStartMs{0};
    std::atomic<qint64> m_openEndMs{0};
    // Incremented on the worker thread and the init thread.
    std::atomic<int> m_writeFailCount{0};
    // Set once during initialisation: the open location is not the one the
    // settings record, so a write taken here would be left behind by the
    // next start. Reads are served; every write is refused.
    std::atomic<bool> m_writesRefused{false};
};
