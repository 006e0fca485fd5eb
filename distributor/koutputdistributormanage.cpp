#include "koutputdistributormanage.h"

#include "distributor/kasyncoutputevent.h"
#include "env/kccenv.h"
#include "host/orxruntime.h"
#include "mdb/kmddb.h"
#include "platform/kcclock.h"
#include "platform/kccplatform.h"
#include "recovery/kccmishapmgr.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccperf.h"

#include <QDateTime>
#include <QFileInfo>
#include <QThread>

using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {
const QString kProbeKey = QStringLiteral("quireoffice/plugins/vantorelsdk/mdbx_open_timestamp");

void callBack(orx::kcc::CompletionCallback cb, bool ok, const QVariantMap& userData)
{
    if (cb)
        cb(ok, QString(), QVariant(QString()), userData);
}
}  // namespace

KOutputDistributorManage::KOutputDistributorManage(QObject* parent) : QObject(parent)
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
    if (!m_mishapMgr)
        m_mishapMgr = new KCCMishapMgr;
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
    m_asyncOutputEvent = new KAsyncOutputEvent(nullptr);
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

void KOutputDistributorManage::setOpenTimes(qint64 startMs, qint64 endMs)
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

void KOutputDistributorManage::tryWriteData()
{
    perfMarker("KOutputDistributorManage::tryWriteData", __LINE__);
    if (!m_db)
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    KInputRequest req = buildWriteRequest(kProbeKey, QVariant(now), ValueOptions());
    req.immediate = true;
    QVariant stored;
    if (m_db->getValue(req.subDbName, req.storageKey, stored)) {
        QVariant v;
        const orx::KXOR* x = orx::KXORInstance();
        if (x && x->fromStoredForm(stored, &v)) {
            bool converted = false;
            const qint64 last = v.toLongLong(&converted);
            if (converted && now - last > 0 && now - last < 30) {
                m_db->setWritable(true);
                return;
            }
        }
    }
    const bool ok = m_db->setValue(req.subDbName, req.storageKey, req.storedValue, true);
    if (!ok) {
        const int count = ++m_writeFailCount;
        KCC_LOG("KOutputDistributorManage::tryWriteData",
                QStringLiteral("tryWriteData fail! conuts=%1").arg(count));
    }
    m_db->setWritable(ok);
}

bool KOutputDistributorManage::isDbWriteOk()
{
    if (!m_db)
        return false;
    tryWriteData();
    return m_db->isValid();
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
    kccHandoffAcquire();
    KCC_LOG("KOutputDistributorManage::onFinishedFlushWrite",
            QStringLiteral("isRemove=%1, key=%2, value=%3, result=%4")
                .arg(options.isRemove ? 1 : 0)
                .arg(key, value.toString())
                .arg(result ? 1 : 0));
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
    KCCHandler* handler = KCCHandler::instance();
    if (m_db || !handler || !handler->env() || !m_mishapMgr)
        return;
    const KCCEnv* env = handler->env();
    QString dbDir = env->usedDbPath();
    if (dbDir.isEmpty())
        return;
    KCC_LOG(tag, QStringLiteral("initDb start, usedDbName=%1").arg(dbDir));

    // Back to the preferred folder, unless another process may have the
    // recorded location open.
    if (!env->isPriorityDbPath(dbDir)) {
        m_mishapMgr->createProcessMutex();
        if (m_mishapMgr->isAnotherProcessRunning()) {
            KCC_LOG(tag,
                    QStringLiteral("another process running, not use default Db, usedDbName=%1")
                        .arg(dbDir));
        } else {
            const QString prio = env->priorityDbPath();
            if (m_mishapMgr->restoreDbFile(prio)) {
                dbDir = prio;
                setInitReportField(QStringLiteral("is_reset_default"), QStringLiteral("2"));
                KCC_LOG(tag,
                        QStringLiteral("reset to default Db Path, priorityDbPath=%1").arg(prio));
            } else {
                setInitReportField(QStringLiteral("is_reset_default"), QStringLiteral("1"));
                KCC_LOG(
                    tag,
                    QStringLiteral("reset to default Db Path failed, usedDbName=%1").arg(dbDir));
            }
        }
    }

    const QString dbFile = KCCEnv::dbFilePath(dbDir, true);
    m_db = new KMdDb;
    m_openStartMs = QDateTime::currentMSecsSinceEpoch();
    kccHandoffRelease();
    emit sigCheckOpen();

    if (dbFile.isEmpty()) {
        KCC_LOG(tag, QStringLiteral("%1 is not find, try restore db file")
                         .arg(KCCEnv::dbFilePath(dbDir, false)));
        if (!env->isPriorityDbPath(dbDir))
            dbDir = env->priorityDbPath();
        m_mishapMgr->restoreDbFile(dbDir);
    }
    m_mishapMgr->createProcessMutex();

    bool opened = m_db->openDb(dbDir);
    const int onceError = m_db->lastError();
    int finalError = onceError;
    if (opened)
        tryWriteData();
    if (!opened || !m_db->isValid()) {
        KCC_LOG(tag, QStringLiteral("open or write db failed, try reopen db, %1, errCode=%2")
                         .arg(m_db->dbPath())
                         .arg(onceError));
        opened = m_mishapMgr->retryOpenDb(m_db);
        finalError = m_db->lastError();
    }

    setInitReportField(
        QStringLiteral("is_another_processrun"),
        m_mishapMgr->isAnotherProcessRunning() ? QStringLiteral("1") : QStringLiteral("0"));
    if (opened) {
        const int type = env->setUsedDbPathType(m_db->dbPath());
        m_mishapMgr->updateBackupPath(m_db);
        setInitReportField(QStringLiteral("path_type"), QString::number(type));
    } else {
        m_mishapMgr->releaseProcessMutex();
    }
    KCC_LOG(tag,
            QStringLiteral("initDb end, bOpen=%1, dbName=%2, onceErrorType=%3, finalErrorType=%4")
                .arg(opened ? 1 : 0)
                .arg(m_db->dbPath())
                .arg(onceError)
                .arg(finalError));
    m_openEndMs = QDateTime::currentMSecsSinceEpoch();
    setInitReportField(QStringLiteral("is_write_db_ok"), QString::number(m_writeFailCount.load()));
    setInitReportField(QStringLiteral("once_error_type"), QString::number(onceError));
    setInitReportField(QStringLiteral("final_error_type"), QString::number(finalError));
    setInitReportField(QStringLiteral("lockfile_mode"), QString::number(KCCEnv::setupMode()));
}
