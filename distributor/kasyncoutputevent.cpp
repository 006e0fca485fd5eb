#include "kasyncoutputevent.h"

#include "cache/kinputprocessor.h"
#include "distributor/koutputdistributormanage.h"
#include "platform/kcclock.h"
#include "platform/kccplatform.h"
#include "recovery/kccmishapmgr.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccperf.h"

#include <QTimer>

using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {
KOutputDistributorManage* liveDistributor()
{
    KCCHandler* h = KCCHandler::instance();
    return h ? h->distributor() : nullptr;
}
}  // namespace

KAsyncOutputEvent::KAsyncOutputEvent(QObject* parent) : QObject(parent)
{
    m_flushTimer = new QTimer(this);
    connect(m_flushTimer, &QTimer::timeout, this, &KAsyncOutputEvent::onFlushTimeout);
    m_flushTimer->setInterval(flushIntervalMs);
    // Started here; moving the worker to its thread moves the running timer.
    m_flushTimer->start();
}

KAsyncOutputEvent::~KAsyncOutputEvent()
{
    kccHandoffAcquire();
    if (m_flushTimer)
        m_flushTimer->stop();
}

void KAsyncOutputEvent::flushWrite(QString key, QVariant value, FlushOptions options)
{
    kccHandoffAcquire();
    KCCHandler* h = KCCHandler::instance();
    if (!h || !h->inputProcessor() || !h->distributor())
        return;
    KOutputDistributorManage* d = h->distributor();
    KCC_LOG("KAsyncOutputEvent::flushWrite", QStringLiteral("isRemove=%1, key=%2, value=%3")
                                                 .arg(options.isRemove ? 1 : 0)
                                                 .arg(key, value.toString()));
    bool ok = false;
    if (options.isRemove) {
        KInputRequest req = h->inputProcessor()->removeRequest(key, options.valueOptions);
        req.immediate = true;
        ok = d->distributRemove(req.storageKey, req);
    } else {
        KInputRequest req = h->inputProcessor()->writeRequest(key, value, options.valueOptions);
        req.immediate = true;
        ok = d->distributWrite(req.storageKey, req.storedValue, req);
    }
    kccHandoffRelease();
    emit sigFinishedFlushWrite(ok, key, value, options);
}

void KAsyncOutputEvent::checkOpen()
{
    QTimer::singleShot(openCheckMs, this, &KAsyncOutputEvent::onCheckOpenIsBlock);
}

void KAsyncOutputEvent::onCheckOpenIsBlock()
{
    kccHandoffAcquire();
    KOutputDistributorManage* d = liveDistributor();
    if (!d)
        return;
    KCC_LOG("KAsyncOutputEvent::onCheckOpenIsBlock", QStringLiteral("onCheckOpenIsBlock"));
    d->checkOpenTimeout(openCheckMs);
    postInitReport();
}

void KAsyncOutputEvent::onFlushTimeout()
{
    kccHandoffAcquire();
    KOutputDistributorManage* d = liveDistributor();
    if (!d)
        return;
    perfMarker("KAsyncOutputEvent::onFlushTimeout", __LINE__);
    KCC_LOG("KAsyncOutputEvent::onFlushTimeout", QStringLiteral("onFlushTimeout"));
    d->flushDb();
    ++m_flushTicks;
    if (m_flushTicks != 0 && m_flushTicks % 4 == 0) {
        m_flushTicks = 0;
        KCCMishapMgr* mgr = d->mishapMgr();
        if (mgr && mgr->needBackup())
            mgr->doBackup();
    }
    emit sigFlushTime();
}

void KAsyncOutputEvent::onDropSubDb(BatchOptions options)
{
    kccHandoffAcquire();
    KOutputDistributorManage* d = liveDistributor();
    if (!d)
        return;
    perfMarker("KAsyncOutputEvent::onDropSubDb", __LINE__);
    d->dropSubDb(options);
}

void KAsyncOutputEvent::onOverwrite(QList<VantorelBatchData> items, BatchOptions options)
{
    kccHandoffAcquire();
    KOutputDistributorManage* d = liveDistributor();
    if (!d)
        return;
    perfMarker("KAsyncOutputEvent::onOverwrite", __LINE__);
    d->overwrite(items, options);
}

void KAsyncOutputEvent::onMutliOverwrite(QList<VantorelMultiBatchData> tables,
                                         MultiBatchOptions options)
{
    kccHandoffAcquire();
    KOutputDistributorManage* d = liveDistributor();
    if (!d)
        return;
    perfMarker("KAsyncOutputEvent::onMutliOverwrite", __LINE__);
    d->multiOverwrite(tables, options);
}

void KAsyncOutputEvent::onThreadStarted()
{
    KccWriteLocker locker(&m_threadLock);
    m_threadHandle = kccplatform::ThreadHandle::current();
    KCC_LOG_ALWAYS("KAsyncOutputEvent::onThreadStarted",
                   QStringLiteral("asyncthread is started successful, handle is %1")
                       .arg(static_cast<uint>(m_threadHandle->nativeId())));
}

bool KAsyncOutputEvent::myThreadExist()
{
    KccReadLocker locker(&m_threadLock);
    if (!m_threadHandle) {
        KCC_LOG_ALWAYS("KAsyncOutputEvent::myThreadExist",
                       QStringLiteral("asyncthread is nullptr or start failed."));
        return false;
    }
    if (m_threadHandle->isAlive()) {
        KCC_LOG_ALWAYS("KAsyncOutputEvent::myThreadExist",
                       QStringLiteral("asyncthread is exist, handle is %1.")
                           .arg(static_cast<uint>(m_threadHandle->nativeId())));
        return true;
    }
    KCC_LOG_ALWAYS("KAsyncOutputEvent::myThreadExist",
                   QStringLiteral("asyncthread is started but not exist."));
    return false;
}
