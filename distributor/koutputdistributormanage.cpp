#include "koutputdistributormanage.h"

#include "distributor/kasyncoutputevent.h"
#include "env/kccenv.h"
#include "host/orxruntime.h"
#include "mdb/kmddb.h"
#include "platform/kcclock.h"
#include "platform/kccplatform.h"
#include "recovery/kccmishapmgr.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"
#include "sdk/kccperf.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

using kccreport::Field;

namespace {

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
}

void KOutputDistributorManage::initAsyncOutputEvent()
{
    if (m_asyncOutputEvent)
        return;
    m_asyncOutputEvent = new KAsyncOutputEvent(this, nullptr);
    KAsyncOutputEvent* w = m_asyncOutputEvent;
    connect(this, &KOutputDistributorManage::sigFlushWrite, w, &KAsyncOutputEvent::flushWrite);
    connect(this, &KOutputDistributorManage::sigCheckOpen, w, &KAsyncOutputEvent::checkOpen);
    connect(this, &KOutputDistributorManage::sigDropSubDb, w, &KAsyncOutputEvent::onDropSubDb);
    connect(this, &KOutputDistributorManage::sigOverwrite, w, &KAsyncOutputEvent::onOverwrite);
    connect(this, &KOutputDistributorManage::sigMultiOverwrite, w,
            &KAsyncOutputEvent::onMutliOverwrite);
    connect(w, &KAsyncOutputEvent::sigFinishedFlushWrite, this,
            &KOutputDistributorManage::onFinishedFlushWrite);
    connect(w, &KAsyncOutputEvent::sigFlushTime, this, &KOutputDistributorManage::onFlushTime);
    m_asyncThread = new QThread(nullptr);
    w->moveToThread(m_asyncThread);
    connect(m_asyncThread, &QThread::started, w, &KAsyncOutputEvent::onThreadStarted,
            Qt::QueuedConnection);
    m_asyncThread->start();
    KCC_LOG_ALWAYS("KOutputDistributorManage::initAsyncOutputEvent",
                   QStringLiteral("asyncthread is created and start."));
}

// Shutdown order: release the worker and stop its thread (no periodic
// backup can start any more), final backup, then flush and close the
// database after the last asynchronous write could have run. A running
// worker is scheduled for deletion before its thread quits, so that it is
// deleted on its own thread when that thread finishes (a deferred delete
// posted to a finished thread never runs).
void KOutputDistributorManage::uninit()
{
    KCC_ASSERT_ON_THREAD_OF(this);
    KCC_LOG_ALWAYS("KOutputDistributorManage::uninit", QStringLiteral("asyncthread uninit."));
    if (m_asyncThread && m_asyncOutputEvent && m_asyncOutputEvent->myThreadExist()) {
        releaseWorker();
        m_asyncThread->quit();
        KCC_LOG_ALWAYS("KOutputDistributorManage::uninit",
                       QStringLiteral("asyncthread is quiting."));
        if (!m_asyncThread->wait(2000)) {
            m_asyncThread->terminate();
            KCC_LOG_ALWAYS("KOutputDistributorManage::uninit",
                           QStringLiteral("asyncthread is terminating."));
            m_asyncThread->wait(2000);
        }
        m_asyncThread->deleteLater();
        m_asyncThread = nullptr;
    }
    if (m_asyncOutputEvent)
        releaseWorker();
    if (m_mishapMgr)
        m_mishapMgr->finalBackup();
    if (m_db)
        m_db->closeDb();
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
    disconnect(w, &KAsyncOutputEvent::sigFinishedFlushWrite, this,
               &KOutputDistributorManage::onFinishedFlushWrite);
    disconnect(w, &KAsyncOutputEvent::sigFlushTime, this, &KOutputDistributorManage::onFlushTime);
    kccHandoffRelease();  // the worker is deleted on its own thread
    w->deleteLater();
    m_asyncOutputEvent = nullptr;
}

bool KOutputDistributorManage::distributRead(const QString& key, QVariant& value,
                                             const KInputRequest& request)
{
    perfMarker("KOutputDistributorManage::distributRead", __LINE__);
    if (request.dbIndex != 0 || !m_db)
        return false;
    return m_db->getValue(request.subDbName, key, value);
}

bool KOutputDistributorManage::distributWrite(const QString& key, const QVariant& value,
                                              const KInputRequest& request)
{
    perfMarker("KOutputDistributorManage::distributWrite", __LINE__);
    if (request.dbIndex != 0 || !m_db)
        return false;
    return m_db->setValue(request.subDbName, key, value, request.immediate);
}

bool KOutputDistributorManage::distributRemove(const QString& key, const KInputRequest& request)
{
    perfMarker("KOutputDistributorManage::distributRemove", __LINE__);
    if (request.dbIndex != 0 || !m_db)
        return false;
    return m_db->remove(request.subDbName, key, request.immediate);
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

bool KOutputDistributorManage::backupDb(const QString& targetFile)
{
    return m_db && m_db->backupDb(targetFile);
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

KCCOutcome KOutputDistributorManage::probeDb(KDataBase* db)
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
        const int count = ++m_writeFailCount;
        KCC_LOG(tag, kccMessage("tryWriteData fail! conuts=%1", count));
        KCC_LOG(tag, kccMessage("probe write failed, rc=%1, outcome=%2", rc,
                                QLatin1String(kccoutcome::name(outcome))));
    }
    db->setWritable(outcome == KCCOutcome::Ok);
    return outcome;
}

bool KOutputDistributorManage::isDbWriteOk() { return isDbWriteOk(m_db); }

bool KOutputDistributorManage::isDbWriteOk(KDataBase* db)
{
    if (!db)
        return false;
    tryWriteData(db);
    return db->isValid();
}

void KOutputDistributorManage::dropSubDb(const BatchOptions& options)
{
    perfMarker("KOutputDistributorManage::dropSubDb", __LINE__);
    if (!m_db) {
        callBack(options.callback, false, options.userData);
        return;
    }
    const bool ok = m_db->dropSubDb(options.subDbName);
    callBack(options.callback, ok, options.userData);
}

void KOutputDistributorManage::overwrite(const QList<VantorelBatchData>& items,
                                         const BatchOptions& options)
{
    perfMarker("KOutputDistributorManage::overwrite", __LINE__);
    if (!m_db) {
        callBack(options.callback, false, options.userData);
        return;
    }
    const QString name = subDbNameFor(options.scope, options.subDbName);
    QList<VantorelBatchData> converted;
    toStorageItems(items, converted);
    const bool ok = m_db->overwrite(name, converted, options);
    callBack(options.callback, ok, options.userData);
}

void KOutputDistributorManage::multiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                              const MultiBatchOptions& options)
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
        toStorageItems(t.items, entry.items);
        converted.append(entry);
    }
    const bool ok = m_db->multiOverwrite(converted, options);
    callBack(options.callback, ok, options.userData);
}

void KOutputDistributorManage::onFinishedFlushWrite(bool result, QString key, QVariant value,
                                                    FlushOptions options)
{
    KCC_ASSERT_ON_THREAD_OF(this);
    kccHandoffAcquire();
    KCC_LOG("KOutputDistributorManage::onFinishedFlushWrite",
            kccMessage("isRemove=%1, key=%2, value=%3, result=%4", options.isRemove ? 1 : 0, key,
                       value.toString(), result ? 1 : 0));
    if (options.callback)
        options.callback(result, key, value, options.userData);
}

void KOutputDistributorManage::onFlushTime()
{
    KCC_LOG("KOutputDistributorManage::onFlushTime", QStringLiteral("onFlushTime"));
}

void KOutputDistributorManage::initPriorityDb()
{
    static const char* const tag = "KOutputDistributorManage::initPriorityDb";
    if (m_db || !m_env || !m_mishapMgr)
        return;
    const KCCEnv* env = m_env;
    QString dbDir = env->usedDbPath();
    if (dbDir.isEmpty()) {
        // The recorded location cannot be used (a temporary root that is not
        // private, say): the preferred folder serves instead.
        dbDir = env->priorityDbPath();
        KCC_LOG(tag, kccMessage("used db path is not usable, use priorityDbPath=%1", dbDir));
    }
    KCC_LOG(tag, kccMessage("initDb start, usedDbName=%1", dbDir));

    // Back to the preferred folder, unless another process may have the
    // recorded location open.
    if (!env->isPriorityDbPath(dbDir)) {
        m_mishapMgr->createProcessMutex();
        if (m_mishapMgr->isAnotherProcessRunning()) {
            KCC_LOG(tag, kccMessage("another process running, not use default Db, usedDbName=%1",
                                    dbDir));
        } else {
            const QString prio = env->priorityDbPath();
            if (m_mishapMgr->restoreDbFile(prio)) {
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
    auto* db = new KMdDb;
    db->setLockFileMode(KCCEnv::setupMode());
    m_db = db;
    m_openStartMs = QDateTime::currentMSecsSinceEpoch();
    kccHandoffRelease();
    emit sigCheckOpen();

    if (dbFile.isEmpty()) {
        KCC_LOG(tag, kccMessage("%1 is not find, try restore db file",
                                KCCEnv::dbFilePath(dbDir, false)));
        if (!env->isPriorityDbPath(dbDir))
            dbDir = env->priorityDbPath();
        m_mishapMgr->restoreDbFile(dbDir, true);
    }
    m_mishapMgr->createProcessMutex();

    bool opened = m_db->openDb(dbDir);
    const int onceError = m_db->lastError();
    int finalError = onceError;
    const KCCOutcome outcome = opened ? probeDb(m_db) : kccoutcome::ofCode(onceError);
    if (!opened || !m_db->isValid()) {
        KCC_LOG(tag, kccMessage("open or write db failed, try reopen db, %1, errCode=%2",
                                m_db->dbPath(), onceError));
        opened = m_mishapMgr->retryOpenDb(m_db, outcome);
        finalError = m_db->lastError();
    }

    setReportField(Field::IsAnotherProcessRun,
                   QString::number(m_mishapMgr->isAnotherProcessRunning() ? 1 : 0));
    if (opened) {
        const int type = env->setUsedDbPathType(m_db->dbPath());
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
