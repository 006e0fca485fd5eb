#include "koutputdistributormanage.h"

#include "cache/kcccache.h"
#include "distributor/kasyncoutputevent.h"
#include "env/kccenv.h"
#include "host/orxruntime.h"
#include "mdb/kmddb.h"
#include "mdb/kmdfolder.h"
#include "platform/kcclock.h"
#include "platform/kccplatform.h"
#include "recovery/kccmishapmgr.h"
#include "recovery/kccprocessmutex.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"
#include "sdk/kccperf.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

using kccreport::Field;

namespace {

// How long a start waits for another process's start to record where the
// database is; past it the start goes on as if alone in starting.
constexpr int kStartGateWaitMs = 60000;

void callBack(orx::kcc::CompletionCallback cb, bool ok, const QVariantMap& userData)
{
    if (cb)
        cb(ok, QString(), QVariant(QString()), userData);
}
}  // namespace

KOutputDistributorManage::KOutputDistributorManage(KCCEnv* env,
                                                   KInputProcessorHolder* inputProcessor,
                                                   KCCInitReport* report, QObject* parent)
    : QObject(parent), m_env(env), m_inputProcessor(inputProcessor), m_report(report)
{
    qRegisterMetaType<orx::kcc::FlushOptions>("orx::kcc::FlushOptions");
    qRegisterMetaType<orx::kcc::BatchOptions>("orx::kcc::BatchOptions");
    qRegisterMetaType<orx::kcc::MultiBatchOptions>("orx::kcc::MultiBatchOptions");
    qRegisterMetaType<QList<orx::kcc::VantorelBatchData>>("QList<orx::kcc::VantorelBatchData>");
    qRegisterMetaType<QList<orx::kcc::VantorelMultiBatchData>>(
        "QList<orx::kcc::VantorelMultiBatchData>");
}

KOutputDistributorManage::~KOutputDistributorManage()
{
    uninit();
    delete m_mishapMgr;
    m_mishapMgr = nullptr;
    delete m_db;
    m_db = nullptr;
}

void KOutputDistributorManage::init()
{
    KCC_ASSERT_ON_THREAD_OF(this);
    if (!m_mishapMgr)
        m_mishapMgr = new KCCMishapMgr(this);
    initAsyncOutputEvent();
    const QString root = KCCEnv::dbRootPath();
    if (!QFileInfo::exists(root))
        kccplatform::makePath(root);
    initPriorityDb();
    kccHandoffRelease();  // the worker's timers find the database ready
    // Periodic flushes begin once the database is open (or known not to be):
    // none can meet an open or close in progress.
    if (m_asyncOutputEvent)
        QMetaObject::invokeMethod(m_asyncOutputEvent, "startFlushTimer", Qt::QueuedConnection);
}

void KOutputDistributorManage::initAsyncOutputEvent()
{
    if (m_asyncOutputEvent)
        return;
    m_asyncOutputEvent = new KAsyncOutputEvent(this, nullptr);
    KAsyncOutputEvent* w = m_asyncOutputEvent;
    // Requests are queued also when emitted on the worker (asked for in a
    // callback there): they run after the request they were asked in, and
    // the request lock held while they are emitted is not taken again.
    connect(this, &KOutputDistributorManage::sigFlushWrite, w, &KAsyncOutputEvent::flushWrite,
            Qt::QueuedConnection);
    connect(this, &KOutputDistributorManage::sigCheckOpen, w, &KAsyncOutputEvent::checkOpen);
    connect(this, &KOutputDistributorManage::sigDropSubDb, w, &KAsyncOutputEvent::onDropSubDb,
            Qt::QueuedConnection);
    connect(this, &KOutputDistributorManage::sigOverwrite, w, &KAsyncOutputEvent::onOverwrite,
            Qt::QueuedConnection);
    connect(this, &KOutputDistributorManage::sigMultiOverwrite, w,
            &KAsyncOutputEvent::onMutliOverwrite, Qt::QueuedConnection);
    connect(w, &KAsyncOutputEvent::sigFlushTime, this, &KOutputDistributorManage::onFlushTime);
    m_asyncThread = new QThread(nullptr);
    w->moveToThread(m_asyncThread);
    connect(m_asyncThread, &QThread::started, w, &KAsyncOutputEvent::onThreadStarted,
            Qt::QueuedConnection);
    // The worker is deleted on its own thread as that thread finishes. This
    // does not need the thread's event loop, which no longer delivers events
    // once the application object is gone (a handler deleted at exit).
    connect(
        m_asyncThread, &QThread::finished, m_asyncThread, [w] { delete w; }, Qt::DirectConnection);
    m_asyncThread->start();
    KCC_LOG_ALWAYS("KOutputDistributorManage::initAsyncOutputEvent",
                   QStringLiteral("asyncthread is created and start."));
}

void KOutputDistributorManage::uninit()
{
    KCC_ASSERT_ON_THREAD_OF(this);
    if (m_uninitRunning)
        return;  // called from a callback this uninit delivers: it goes on
    m_uninitRunning = true;
    uninitOnce();
    m_uninitRunning = false;
}

void KOutputDistributorManage::uninitOnce()
{
    KCC_LOG_ALWAYS("KOutputDistributorManage::uninit", QStringLiteral("asyncthread uninit."));
    {
        KccMutexLocker locker(&m_requestsLock);
        m_accepting = false;
    }
    if (m_workerAbandoned)
        return;  // a worker still running keeps everything it uses
    if (m_asyncThread)
        stopWorker();
    if (m_workerAbandoned) {
        // The database stays open for the worker, whose timer no longer
        // runs: what callers queued is written now or never.
        if (m_db) {
            if (const int left = m_db->flushAllRetrying(KMdDb::kCloseFlushMs))
                KCC_LOG_ALWAYS("KOutputDistributorManage::uninit",
                               kccMessage("%1 queued records not written", left));
        }
        return;
    }
    if (KAsyncOutputEvent* w = m_asyncOutputEvent) {  // a worker without a thread
        releaseWorker();
        delete w;
    }
    // The last flush comes before the final backup, so that the backup holds
    // every change this process made; the presence token goes last, so that
    // no process starting meanwhile takes this one's database for abandoned.
    if (m_db)
        m_db->flushAll();
    if (m_mishapMgr)
        m_mishapMgr->finalBackup();
    if (m_db)
        m_db->closeDb();
    if (m_mishapMgr)
        m_mishapMgr->releaseProcessMutex();
}

template <typename Done>
bool KOutputDistributorManage::waitForWorker(int ms, Done done)
{
    QElapsedTimer timer;
    timer.start();
    KccMutexLocker locker(&m_requestsLock);
    while (!done()) {
        const qint64 left = ms - timer.elapsed();
        if (left <= 0)
            return false;
        m_requestDone.wait(&m_requestsLock, int(left));
    }
    return true;
}

// Drains the worker, then stops its thread. Draining waits on the requests
// themselves (not on a marker through the event loop, which no longer runs
// once the application object is gone, e.g. in an exit handler). The worker
// is deleted on its own thread as the thread finishes.
void KOutputDistributorManage::stopWorker()
{
    static const char* const tag = "KOutputDistributorManage::uninit";
    if (m_asyncOutputEvent)
        m_asyncOutputEvent->myThreadExist();  // logs what it finds
    // Without an application object (a handler deleted at exit) the worker's
    // event loop drops what reaches it: requests not begun never will be.
    const bool canStart = QCoreApplication::instance() != nullptr;
    const bool drained = waitForWorker(drainMs, [this, canStart]() KCC_REQUIRES(m_requestsLock) {
        return (m_pending.isEmpty() || !canStart) && !m_running;
    });
    if (!drained) {
        KCC_LOG_ALWAYS(tag, kccMessage("asyncthread did not finish its requests within %1 ms, "
                                       "cancelling the rest",
                                       drainMs));
        m_cancelling.store(true, std::memory_order_release);
    }
    // Requests not yet begun are reported below; the one running is asked
    // to stop at its next item. They are taken in the same hold of the lock
    // as the last look at the worker: a cancelled request it claims after
    // that look would be taken for one that does not end.
    QList<Pending> left;
    bool busy = false;
    {
        QElapsedTimer timer;
        timer.start();
        KccMutexLocker locker(&m_requestsLock);
        while (!drained && m_running) {
            const qint64 rest = cancelMs - timer.elapsed();
            if (rest <= 0)
                break;
            m_requestDone.wait(&m_requestsLock, int(rest));
        }
        left.swap(m_pending);  // the worker's later claims find nothing
        busy = m_running;
        m_workStopped = true;  // and its timers' work does not begin
    }
    // Results the worker sent back run their host callbacks here, on this
    // thread, before uninit returns; then those of requests never begun.
    deliverFinished();
    if (!left.isEmpty())
        KCC_LOG_ALWAYS(
            tag, kccMessage("%1 requests not carried out, reported failed", int(left.size())));
    for (const Pending& p : qAsConst(left)) {
        // A write-through a flush wrote already (or a plain change after it
        // replaced) is beyond taking back: it is reported done.
        const bool done =
            p.flushWrite && withdrawFlushWrite(p.key, p.valueOptions, p.ticket, p.cacheStamp);
        releaseMarks(p.marks);
        if (p.callback) {
            ++m_delivering;
            p.callback(done, p.key, p.flushWrite ? p.value : QVariant(QString()), p.userData);
            --m_delivering;
        }
    }
    if (busy) {
        // Still inside a request (host code that does not return): free
        // nothing it may touch. The thread ends when the request returns.
        m_workerAbandoned = true;
        KCC_LOG_ALWAYS(tag, QStringLiteral("asyncthread is still busy and is left running"));
        m_asyncThread->quit();
        return;
    }
    const QPointer<KAsyncOutputEvent> worker = m_asyncOutputEvent;
    releaseWorker();
    m_asyncThread->quit();
    KCC_LOG_ALWAYS(tag, QStringLiteral("asyncthread is quiting."));
    m_asyncThread->wait();  // not inside a request: only its event loop's exit is left
    kccHandoffAcquire();
    delete worker.data();  // a thread that never ran did not delete it
    delete m_asyncThread;
    m_asyncThread = nullptr;
}

KOutputDistributorManage::Claim KOutputDistributorManage::claimRequest(quint64* ticket,
                                                                       quint64* cacheStamp,
                                                                       KDataBaseMarks* marks)
{
    KccMutexLocker locker(&m_requestsLock);
    if (m_pending.isEmpty())
        return Claim::Gone;
    const Pending p = m_pending.takeFirst();
    if (ticket)
        *ticket = p.ticket;
    if (cacheStamp)
        *cacheStamp = p.cacheStamp;
    if (marks)
        *marks = p.marks;
    m_running = true;
    return isCancelling() ? Claim::Cancelled : Claim::Run;
}

void KOutputDistributorManage::releaseMarks(const KDataBaseMarks& marks)
{
    if (m_db && !marks.isEmpty())
        m_db->releaseMarks(marks);
}

bool KOutputDistributorManage::beginWork()
{
    KccMutexLocker locker(&m_requestsLock);
    if (m_workStopped)
        return false;
    m_running = true;
    return true;
}

void KOutputDistributorManage::finishRequest()
{
    KccMutexLocker locker(&m_requestsLock);
    m_running = false;
    m_requestDone.wakeAll();
}

// The request is registered and its signal emitted under m_requestsLock, so
// the worker's claims meet the requests in the order of their signals.
bool KOutputDistributorManage::requestFlushWrite(const QString& key, const QVariant& value,
                                                 const FlushOptions& options, quint64 ticket,
                                                 quint64 cacheStamp)
{
    KccMutexLocker locker(&m_requestsLock);
    if (!m_accepting || !m_asyncOutputEvent)
        return false;
    m_pending.append({options.callback, key, value, options.userData, true, options.isRemove,
                      ticket, cacheStamp, options.valueOptions});
    kccHandoffRelease();
    emit sigFlushWrite(key, value, options);
    return true;
}

// The marks are taken and the request registered under m_requestsLock (then
// the queues' locks, as everywhere): a change queued in between is later than
// the request, and a write-through queued then registers after it, so its
// turn comes after the request (another host thread's write-through could
// otherwise run first and be undone by the request).
template <typename Emit>
bool KOutputDistributorManage::requestWholeTable(orx::kcc::CompletionCallback callback,
                                                 const QVariantMap& userData,
                                                 const QStringList& names, Emit emitSignal)
{
    Pending p;
    p.callback = callback;
    p.userData = userData;
    KccMutexLocker locker(&m_requestsLock);
    if (!m_accepting || !m_asyncOutputEvent || m_writesRefused.load(std::memory_order_relaxed))
        return false;
    if (m_db)
        p.marks = m_db->holdMarks(names);
    m_pending.append(p);
    kccHandoffRelease();
    emitSignal();
    return true;
}

bool KOutputDistributorManage::requestDropSubDb(const BatchOptions& options)
{
    return requestWholeTable(options.callback, options.userData, {options.subDbName},
                             [&] { emit sigDropSubDb(options); });
}

bool KOutputDistributorManage::requestOverwrite(const QList<VantorelBatchData>& items,
                                                const BatchOptions& options)
{
    return requestWholeTable(options.callback, options.userData,
                             {subDbNameFor(options.scope, options.subDbName)},
                             [&] { emit sigOverwrite(items, options); });
}

bool KOutputDistributorManage::requestMultiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                                     const MultiBatchOptions& options)
{
    QStringList names;
    for (const VantorelMultiBatchData& t : tables)
        names.append(t.subDbName);
    return requestWholeTable(options.callback, options.userData, names,
                             [&] { emit sigMultiOverwrite(tables, options); });
}

void KOutputDistributorManage::releaseWorker()
{
    KAsyncOutputEvent* w = m_asyncOutputEvent;
    disconnect(this, &KOutputDistributorManage::sigFlushWrite, w, &KAsyncOutputEvent::flushWrite);
    disconnect(this, &KOutputDistributorManage::sigCheckOpen, w, &KAsyncOutputEvent::checkOpen);
    disconnect(this, &KOutputDistributorManage::sigDropSubDb, w, &KAsyncOutputEvent::onDropSubDb);
    disconnect(this, &KOutputDistributorManage::sigOverwrite, w, &KAsyncOutputEvent::onOverwrite);
    disconnect(this, &KOutputDistributorManage::sigMultiOverwrite, w,
               &KAsyncOutputEvent::onMutliOverwrite);
    disconnect(w, &KAsyncOutputEvent::sigFlushTime, this, &KOutputDistributorManage::onFlushTime);
    kccHandoffRelease();  // the worker is deleted on its own thread
    m_asyncOutputEvent = nullptr;
}

bool KOutputDistributorManage::distributRead(const QString& key, QVariant& value,
                                             const KInputRequest& request, quint64* snapshot)
{
    perfMarker("KOutputDistributorManage::distributRead", __LINE__);
    if (snapshot)
        *snapshot = 0;
    if (request.dbIndex != 0 || !m_db)
        return false;
    return m_db->getValue(request.subDbName, key, value, snapshot);
}

bool KOutputDistributorManage::distributWrite(const QString& key, const QVariant& value,
                                              const KInputRequest& request,
                                              KDataBaseQueuedHook* onQueued)
{
    perfMarker("KOutputDistributorManage::distributWrite", __LINE__);
    if (request.dbIndex != 0 || !m_db || m_writesRefused.load(std::memory_order_relaxed))
        return false;
    return m_db->setValue(request.subDbName, key, value, request.immediate, onQueued);
}

bool KOutputDistributorManage::distributRemove(const QString& key, const KInputRequest& request,
                                               KDataBaseQueuedHook* onQueued)
{
    perfMarker("KOutputDistributorManage::distributRemove", __LINE__);
    if (request.dbIndex != 0 || !m_db || m_writesRefused.load(std::memory_order_relaxed))
        return false;
    return m_db->remove(request.subDbName, key, request.immediate, onQueued);
}

namespace {
// Takes a withdrawn write-through's cache entry back with its change.
class CacheWithdraw final : public KDataBaseWithdrawHook {
public:
    CacheWithdraw(KCCCache* table, const QString& key, quint64 stamp)
        : m_table(table), m_key(key), m_stamp(stamp)
    {}
    void withdrawn() override
    {
        if (m_table)
            m_table->withdraw(m_key, m_stamp);
    }

private:
    KCCCache* const m_table;
    const QString& m_key;
    const quint64 m_stamp;
};
}  // namespace

bool KOutputDistributorManage::withdrawFlushWrite(const QString& key, const ValueOptions& options,
                                                  quint64 ticket, quint64 cacheStamp)
{
    if (!m_db || !m_inputProcessor || ticket == 0)
        return false;
    const KInputRequest req = m_inputProcessor->readRequest(key, nullptr, options);
    CacheWithdraw withdraw(m_cache ? m_cache->tableFor(req.subDbName) : nullptr, key, cacheStamp);
    return m_db->withdraw(req.subDbName, req.storageKey, ticket, &withdraw);
}

bool KOutputDistributorManage::distributFlushKey(const QString& key, const KInputRequest& request,
                                                 quint64 ticket, const QString& hostKey,
                                                 quint64 cacheStamp)
{
    if (request.dbIndex != 0 || !m_db)
        return false;
    CacheWithdraw withdraw(m_cache ? m_cache->tableFor(request.subDbName) : nullptr, hostKey,
                           cacheStamp);
    return m_db->flushKey(request.subDbName, key, ticket, &withdraw);
}

bool KOutputDistributorManage::batchRead(const KBatchInputRequest& request,
                                         const BatchOptions& options, QVariantMap& result)
{
    if (!m_db)
        return false;
    return m_db->batchRead(request.keyMap, options, result);
}

KDataBase* KOutputDistributorManage::database(int index) const
{
    return index == 0 ? m_db : nullptr;
}

void KOutputDistributorManage::flushDb()
{
    if (m_db)
        m_db->flushAll();
}

bool KOutputDistributorManage::backupDbInto(int fd, const QString& targetFile)
{
    return m_db && m_db->backupDbInto(fd, targetFile);
}

void KOutputDistributorManage::setOpenTimesForTesting(qint64 startMs, qint64 endMs)
{
    m_openStartMs = startMs;
    m_openEndMs = endMs;
}

void KOutputDistributorManage::checkOpenTimeout(qint64 limitMs)
{
    const qint64 start = m_openStartMs.load();
    const qint64 end = m_openEndMs.load();
    if (start <= 0)
        return;
    if (end <= 0 || end < start || end - start > limitMs)
        KCCEnv::setSetupMode(1);
}

void KOutputDistributorManage::postReport()
{
    if (m_report)
        m_report->post();
}

void KOutputDistributorManage::setReportField(Field field, const QString& value)
{
    if (m_report)
        m_report->setField(field, value);
}

void KOutputDistributorManage::tryWriteData() { tryWriteData(m_db); }

void KOutputDistributorManage::tryWriteData(KDataBase* db) { probeDb(db); }

// `counted`: a failure is one of the database's failed writes (reported).
KCCOutcome KOutputDistributorManage::probe(KDataBase* db, bool counted)
{
    static const char* const tag = "KOutputDistributorManage::tryWriteData";
    perfMarker(tag, __LINE__);
    if (!db)
        return KCCOutcome::Failed;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    KInputRequest req =
        buildWriteRequest(QLatin1String(kccnames::kProbeKey), QVariant(now), ValueOptions());
    req.immediate = true;
    if (req.storageKey.isEmpty() || !req.storedValue.isValid() || req.storedValue.isNull()) {
        // Without a key or a converted value there is nothing to write: that
        // says nothing about the database.
        KCC_LOG(tag, QStringLiteral("tryWriteData skipped, the probe record cannot be formed"));
        db->setWritable(false);
        return KCCOutcome::NotFormed;
    }
    QVariant stored;
    if (db->getValue(req.subDbName, req.storageKey, stored)) {
        QVariant v;
        const orx::KXOR* x = orx::KXORInstance();
        if (x && x->fromStoredForm(stored, &v)) {
            bool converted = false;
            const qint64 last = v.toLongLong(&converted);
            if (converted && now - last > 0 && now - last < 30) {
                db->setWritable(true);
                return KCCOutcome::Ok;
            }
        }
    }
    // Another process's writer holds the lock only for its commit: retry
    // for a bounded time before calling it busy.
    QElapsedTimer waited;
    waited.start();
    int rc = db->probeWrite(req.subDbName, req.storageKey, req.storedValue);
    while (rc == MDBX_BUSY && waited.elapsed() < kProbeBusyMs) {
        QThread::msleep(2);
        rc = db->probeWrite(req.subDbName, req.storageKey, req.storedValue);
    }
    const KCCOutcome outcome = kccoutcome::ofCode(rc);
    if (outcome != KCCOutcome::Ok) {
        if (counted) {
            const int count = ++m_writeFailCount;
            KCC_LOG(tag, kccMessage("tryWriteData fail! conuts=%1", count));
        }
        KCC_LOG(tag, kccMessage("probe write failed, rc=%1, outcome=%2", rc,
                                QLatin1String(kccoutcome::name(outcome))));
    }
    db->setWritable(outcome == KCCOutcome::Ok);
    return outcome;
}

bool KOutputDistributorManage::isDbWriteOk() { return isDbWriteOk(m_db); }

bool KOutputDistributorManage::isDbWriteOk(KDataBase* db)
{
    // A run that takes no write writes no probe either (nor a backup).
    if (!db || (db == m_db && m_writesRefused.load(std::memory_order_relaxed)))
        return false;
    tryWriteData(db);
    return db->isValid();
}

bool KOutputDistributorManage::acceptsFlushWrite(const QString& key, const QVariant& value,
                                                 const FlushOptions& options)
{
    static const char* const tag = "KOutputDistributorManage::acceptsFlushWrite";
    if (!m_db || !m_inputProcessor)
        return true;
    // The request the worker will build.
    const KInputRequest req =
        options.isRemove ? m_inputProcessor->removeRequest(key, options.valueOptions)
                         : m_inputProcessor->writeRequest(key, value, options.valueOptions);
    return m_db->acceptsRecord(tag, req.storageKey,
                               options.isRemove ? nullptr : &req.storedValue) &&
           m_db->acceptsTables(tag, {req.subDbName}, true);
}

bool KOutputDistributorManage::acceptsDropSubDb(const BatchOptions& options)
{
    return !m_db || m_db->acceptsTables("KOutputDistributorManage::acceptsDropSubDb",
                                        {options.subDbName}, false);
}

namespace {
// Every key of an all-or-nothing overwrite, in storage form.
bool acceptsKeys(KDataBase* db, const char* tag, const QList<VantorelBatchData>& items,
                 int batchMode)
{
    if (batchMode != 1)
        return true;  // other modes skip what cannot be written
    for (const VantorelBatchData& item : items)
        if ((item.op == 1 || item.op == 2) &&
            !db->acceptsRecord(tag, toStorageItemKey(item.key), nullptr))
            return false;
    return true;
}
}  // namespace

bool KOutputDistributorManage::acceptsOverwrite(const QList<VantorelBatchData>& items,
                                                const BatchOptions& options)
{
    static const char* const tag = "KOutputDistributorManage::acceptsOverwrite";
    if (!m_db)
        return true;
    return acceptsKeys(m_db, tag, items, options.batchMode) &&
           m_db->acceptsTables(tag, {subDbNameFor(options.scope, options.subDbName)}, true);
}

bool KOutputDistributorManage::acceptsMultiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                                     const MultiBatchOptions& options)
{
    static const char* const tag = "KOutputDistributorManage::acceptsMultiOverwrite";
    if (!m_db)
        return true;
    if (tables.isEmpty()) {
        KCC_LOG(tag, QStringLiteral("refused, no sub-database"));
        return false;
    }
    QStringList names;
    for (const VantorelMultiBatchData& t : tables) {
        if (!acceptsKeys(m_db, tag, t.items, options.batchMode))
            return false;
        names.append(t.subDbName);
    }
    return m_db->acceptsTables(tag, names, true);
}

// After a request that changed whole tables in the file (or may have):
// their cached values and misses go, before the host hears the outcome, and
// reads that began earlier do not put theirs back. Queued changes stay
// visible through the database's own read.
void KOutputDistributorManage::invalidateCached(const QStringList& names)
{
    if (!m_cache)
        return;
    for (const QString& name : names)
        m_cache->invalidate(name);
}

void KOutputDistributorManage::dropSubDb(const BatchOptions& options, const KDataBaseMarks* marks)
{
    perfMarker("KOutputDistributorManage::dropSubDb", __LINE__);
    if (!m_db) {
        callBack(options.callback, false, options.userData);
        return;
    }
    const bool ok = m_db->dropSubDb(options.subDbName, marks);
    invalidateCached({options.subDbName});
    callBack(options.callback, ok, options.userData);
}

void KOutputDistributorManage::overwrite(const QList<VantorelBatchData>& items,
                                         const BatchOptions& options, const KDataBaseMarks* marks)
{
    perfMarker("KOutputDistributorManage::overwrite", __LINE__);
    if (!m_db) {
        callBack(options.callback, false, options.userData);
        return;
    }
    const QString name = subDbNameFor(options.scope, options.subDbName);
    QList<VantorelBatchData> converted;
    // A close that gave up waiting writes what was queued after this request
    // (it waits no longer): a request still converting then must not follow.
    if (!toStorageItems(items, converted, &m_cancelling, options.batchMode) || isCancelling()) {
        callBack(options.callback, false, options.userData);
        return;
    }
    const bool ok = m_db->overwrite(name, converted, options, marks);
    invalidateCached({name});
    callBack(options.callback, ok, options.userData);
}

void KOutputDistributorManage::multiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                              const MultiBatchOptions& options,
                                              const KDataBaseMarks* marks)
{
    perfMarker("KOutputDistributorManage::multiOverwrite", __LINE__);
    if (!m_db) {
        callBack(options.callback, false, options.userData);
        return;
    }
    QList<VantorelMultiBatchData> converted;
    for (const VantorelMultiBatchData& t : tables) {
        VantorelMultiBatchData entry;
        entry.subDbName = t.subDbName;
        if (!toStorageItems(t.items, entry.items, &m_cancelling, options.batchMode,
                            "KOutputDistributorManage::multiOverwrite")) {
            callBack(options.callback, false, options.userData);
            return;
        }
        converted.append(entry);
    }
    if (isCancelling()) {  // as in overwrite
        callBack(options.callback, false, options.userData);
        return;
    }
    const bool ok = m_db->multiOverwrite(converted, options, marks);
    QStringList names;
    for (const VantorelMultiBatchData& t : qAsConst(converted))
        names.append(t.subDbName);
    invalidateCached(names);
    callBack(options.callback, ok, options.userData);
}

void KOutputDistributorManage::finishFlushWrite(bool ok, const QString& key, const QVariant& value,
                                                const FlushOptions& options)
{
    {
        KccMutexLocker locker(&m_requestsLock);
        m_finished.append({ok, key, value, options});
    }
    // Dropped with this object if it is gone first; finding nothing is fine.
    QMetaObject::invokeMethod(this, "deliverFinished", Qt::QueuedConnection);
}

// One outcome at a time, taken under the lock: a callback that calls uninit
// has the rest delivered by it, before it returns.
void KOutputDistributorManage::deliverFinished()
{
    KCC_ASSERT_ON_THREAD_OF(this);
    for (;;) {
        Finished f;
        {
            KccMutexLocker locker(&m_requestsLock);
            if (m_finished.isEmpty())
                return;
            f = m_finished.takeFirst();
        }
        kccHandoffAcquire();
        KCC_LOG("KOutputDistributorManage::onFinishedFlushWrite",
                kccMessage("isRemove=%1, key=%2, value=%3, result=%4", f.options.isRemove ? 1 : 0,
                           f.key, f.value.toString(), f.ok ? 1 : 0));
        if (f.options.callback) {
            ++m_delivering;
            f.options.callback(f.ok, f.key, f.value, f.options.userData);
            --m_delivering;
        }
    }
}

void KOutputDistributorManage::onFlushTime()
{
    KCC_LOG("KOutputDistributorManage::onFlushTime", QStringLiteral("onFlushTime"));
}

namespace {
// Where a start would open, going by the settings as they are now: the
// recorded location when it has its file, else the preferred folder.
QString nextStartDbPath(const KCCEnv* env)
{
    const QString used = env->usedDbPath();
    if (used.isEmpty() || KCCEnv::dbFilePath(used, true).isEmpty())
        return env->priorityDbPath();
    return used;
}
}  // namespace

void KOutputDistributorManage::initPriorityDb()
{
    static const char* const tag = "KOutputDistributorManage::initPriorityDb";
    if (m_db || !m_env || !m_mishapMgr)
        return;
    const KCCEnv* env = m_env;
    // Held until the location is recorded: a process starting beside this
    // one reads where this one went, not where the store was before.
    // A start still holding it past the wait may be moving the database:
    // opening any location now could split the processes between two.
    const KCCStartGate gate(KCCEnv::startGateFile(), kStartGateWaitMs);
    const bool gated = !gate.timedOut();
    QString dbDir = env->usedDbPath();
    if (dbDir.isEmpty()) {
        // The recorded location cannot be used (a temporary root that is not
        // private, say): the preferred folder serves instead.
        dbDir = env->priorityDbPath();
        KCC_LOG(tag, kccMessage("used db path is not usable, use priorityDbPath=%1", dbDir));
    }
    KCC_LOG(tag, kccMessage("initDb start, usedDbName=%1", dbDir));
    // Also what each copy a move back or a refresh would install is opened
    // and probed with, before it goes in.
    auto* db = new KMdDb;
    db->setLockFileMode(KCCEnv::setupMode());

    // Back to the preferred folder, unless another process may have the
    // recorded location open.
    if (gated && !env->isPriorityDbPath(dbDir)) {
        m_mishapMgr->createProcessMutex();
        if (m_mishapMgr->isAnotherProcessRunning()) {
            KCC_LOG(tag, kccMessage("another process running, not use default Db, usedDbName=%1",
                                    dbDir));
        } else {
            const QString prio = env->priorityDbPath();
            // The move back counts only once the settings say so: a start
            // that still read the old location would move back again, over
            // what this process then wrote in the preferred folder.
            bool recorded = false;
            if (!KCCEnv::settingsWritable()) {
                // Checked first: a copy made only to be left out would cost
                // the whole copy, and keep one more folder aside, per start.
                KCC_LOG(tag,
                        kccMessage("settings not writable, no move back, usedDbName=%1", dbDir));
            } else if (m_mishapMgr->restoreDbFile(prio, db)) {
                env->setUsedDbPathType(prio, &recorded);
                if (!recorded)
                    KCC_LOG(tag, kccMessage("default Db Path not recorded, stay at usedDbName=%1",
                                            dbDir));
            }
            if (recorded) {
                dbDir = prio;
                setReportField(Field::IsResetDefault, QLatin1String(kccreport::kSucceeded));
                KCC_LOG(tag, kccMessage("reset to default Db Path, priorityDbPath=%1", prio));
            } else {
                setReportField(Field::IsResetDefault, QLatin1String(kccreport::kFailed));
                KCC_LOG(tag, kccMessage("reset to default Db Path failed, usedDbName=%1", dbDir));
            }
        }
    }

    const QString dbFile = KCCEnv::dbFilePath(dbDir, true);
    m_db = db;
    m_openStartMs = QDateTime::currentMSecsSinceEpoch();
    kccHandoffRelease();
    emit sigCheckOpen();

    if (gated && dbFile.isEmpty()) {
        KCC_LOG(tag, kccMessage("%1 is not find, try restore db file",
                                KCCEnv::dbFilePath(dbDir, false)));
        if (!env->isPriorityDbPath(dbDir))
            dbDir = env->priorityDbPath();
        // The preferred folder's own database, when it has one, is replaced
        // only by a copy that is not older (a backup taken at the location
        // lost), never by an older one.
        quint64 own = 0;
        if (KMdFolder::inspect(dbDir, &own) != KMdFolder::DataFile::Usable)
            m_mishapMgr->restoreDbFile(dbDir, m_db, true);
        else if (!m_mishapMgr->refreshFromNewer(dbDir, own, m_db))
            KCC_LOG(tag, kccMessage("use priorityDbPath=%1 as it is", dbDir));
    }
    m_mishapMgr->createProcessMutex();

    bool opened = gated && m_db->openDb(dbDir);
    const int onceError = gated ? m_db->lastError() : int(MDBX_BUSY);
    int finalError = onceError;
    const KCCOutcome outcome = opened ? probeDb(m_db) : kccoutcome::ofCode(onceError);
    if (gated && (!opened || !m_db->isValid())) {
        KCC_LOG(tag, kccMessage("open or write db failed, try reopen db, %1, errCode=%2",
                                m_db->dbPath(), onceError));
        opened = m_mishapMgr->retryOpenDb(m_db, outcome);
        finalError = m_db->lastError();
    }

    setReportField(Field::IsAnotherProcessRun,
                   QString::number(m_mishapMgr->isAnotherProcessRunning() ? 1 : 0));
    if (opened) {
        bool recorded = false;
        const int type = env->setUsedDbPathType(m_db->dbPath(), &recorded);
        const QString next = nextStartDbPath(env);
        if (!recorded && !KCCEnv::samePath(next, m_db->dbPath())) {
            // The next start opens another location (after a switch, the
            // one that failed): a write taken here would be left behind.
            // What is here is read; nothing is written on this run.
            m_writesRefused.store(true);
            KCC_LOG(tag, kccMessage("db path not recorded, next start opens %1, no writes to %2",
                                    next, m_db->dbPath()));
        }
        m_mishapMgr->updateBackupPath(m_db);
        setReportField(Field::PathType, QString::number(type));
    } else {
        m_mishapMgr->releaseProcessMutex();
    }
    KCC_LOG(tag, kccMessage("initDb end, bOpen=%1, dbName=%2, onceErrorType=%3, finalErrorType=%4",
                            opened ? 1 : 0, m_db->dbPath(), onceError, finalError));
    m_openEndMs = QDateTime::currentMSecsSinceEpoch();
    setReportField(Field::IsWriteDbOk, QString::number(m_writeFailCount.load()));
    setReportField(Field::OnceErrorType, QString::number(onceError));
    setReportField(Field::FinalErrorType, QString::number(finalError));
    setReportField(Field::LockfileMode, QString::number(KCCEnv::setupMode()));
}
