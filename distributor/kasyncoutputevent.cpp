#include "kasyncoutputevent.h"

#include "cache/kinputprocessor.h"
#include "distributor/koutputdistributormanage.h"
#include "platform/kcclock.h"
#include "platform/kccplatform.h"
#include "recovery/kccmishapmgr.h"
#include "sdk/kcclog.h"
#include "sdk/kccperf.h"

#include <QThread>
#include <QTimer>

using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

KAsyncOutputEvent::KAsyncOutputEvent(KOutputDistributorManage* distributor, QObject* parent)
    : QObject(parent), m_distributor(distributor)
{
    m_flushTimer = new QTimer(this);
    connect(m_flushTimer, &QTimer::timeout, this, &KAsyncOutputEvent::onFlushTimeout);
    m_flushTimer->setInterval(flushIntervalMs);
}

void KAsyncOutputEvent::startFlushTimer()
{
    KCC_ASSERT_ON_THREAD_OF(this);
    m_flushTimer->start();
}

KAsyncOutputEvent::~KAsyncOutputEvent()
{
    kccHandoffAcquire();
    if (m_flushTimer)
        m_flushTimer->stop();
    // Deleted on the worker thread as it finishes: what the worker did is
    // handed to the thread that waits for that end.
    kccHandoffRelease();
}

// One accepted request per signal, the oldest first. A signal delivered
// while a request runs (by an event loop in host code it calls) waits for
// that request's end: requests never nest.
void KAsyncOutputEvent::runRequest()
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    if (m_inRequest) {
        ++m_deferred;
        return;
    }
    m_inRequest = true;
    runOneRequest();
    m_inRequest = false;
    for (; m_deferred > 0; --m_deferred)
        QMetaObject::invokeMethod(this, "runRequest", Qt::QueuedConnection);
}

void KAsyncOutputEvent::runOneRequest()
{
    KOutputDistributorManage* d = m_distributor;
    if (!d)
        return;
    KOutputDistributorManage::Pending r;
    const KOutputDistributorManage::Claim claim = d->claimRequest(&r);
    if (claim == KOutputDistributorManage::Claim::Gone)
        return;
    const bool cancelled = claim == KOutputDistributorManage::Claim::Cancelled;
    switch (r.kind) {
    case KOutputDistributorManage::Kind::FlushWrite:
        flushWrite(d, r, cancelled);
        return;  // its end is reported with its outcome
    case KOutputDistributorManage::Kind::DropSubDb:
        perfMarker("KAsyncOutputEvent::onDropSubDb", __LINE__);
        if (cancelled)
            reportCancelled(r.callback, r.userData);
        else
            d->dropSubDb(r.batchOptions, &r.marks);
        break;
    case KOutputDistributorManage::Kind::Overwrite:
        perfMarker("KAsyncOutputEvent::onOverwrite", __LINE__);
        if (cancelled)
            reportCancelled(r.callback, r.userData);
        else
            d->overwrite(r.items, r.batchOptions, &r.marks);
        break;
    case KOutputDistributorManage::Kind::MultiOverwrite:
        perfMarker("KAsyncOutputEvent::onMutliOverwrite", __LINE__);
        if (cancelled)
            reportCancelled(r.callback, r.userData);
        else
            d->multiOverwrite(r.tables, r.multiOptions, &r.marks);
        break;
    }
    d->releaseMarks(r.marks);
    d->finishRequest();
}

void KAsyncOutputEvent::flushWrite(KOutputDistributorManage* d,
                                   const KOutputDistributorManage::Pending& r, bool cancelled)
{
    KInputProcessorHolder* input = d->inputProcessor();
    KCC_LOG(
        "KAsyncOutputEvent::flushWrite",
        kccMessage("isRemove=%1, key=%2, value=%3", r.isRemove ? 1 : 0, r.key, r.value.toString()));
    // The change was queued when the request was accepted, in order with
    // every other change of the key; it is written now, alone. Not written
    // (or cancelled by the shutdown), it is taken back: false means the key
    // is as it was. One a flush wrote already is beyond taking back: done.
    bool ok = false;
    if (cancelled || !input) {
        ok = d->withdrawFlushWrite(r.key, r.valueOptions, r.ticket, r.cacheStamp);
    } else {
        const KInputRequest req = input->readRequest(r.key, nullptr, r.valueOptions);
        ok = d->distributFlushKey(req.storageKey, req, r.ticket, r.key, r.cacheStamp);
    }
    kccHandoffRelease();
    d->finishFlushWrite(ok, r.key, r.value, r.flushOptions());
}

void KAsyncOutputEvent::reportCancelled(orx::kcc::CompletionCallback callback,
                                        const QVariantMap& userData)
{
    if (callback)
        callback(false, QString(), QVariant(QString()), userData);
}

void KAsyncOutputEvent::checkOpen()
{
    QTimer::singleShot(openCheckMs, this, &KAsyncOutputEvent::onCheckOpenIsBlock);
}

void KAsyncOutputEvent::onCheckOpenIsBlock()
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    KOutputDistributorManage* d = m_distributor;
    if (!d)
        return;
    KCC_LOG("KAsyncOutputEvent::onCheckOpenIsBlock", QStringLiteral("onCheckOpenIsBlock"));
    d->checkOpenTimeout(openCheckMs);
    d->postReport();
}

void KAsyncOutputEvent::onFlushTimeout()
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    KOutputDistributorManage* d = m_distributor;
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

void KAsyncOutputEvent::onThreadStarted()
{
    KccWriteLocker locker(&m_threadLock);
    m_threadHandle = kccplatform::ThreadHandle::current();
    KCC_LOG_ALWAYS("KAsyncOutputEvent::onThreadStarted",
                   kccMessage("asyncthread is started successful, handle is %1",
                              static_cast<uint>(m_threadHandle->nativeId())));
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
                       kccMessage("asyncthread is exist, handle is %1.",
                                  static_cast<uint>(m_threadHandle->nativeId())));
        return true;
    }
    KCC_LOG_ALWAYS("KAsyncOutputEvent::myThreadExist",
                   QStringLiteral("asyncthread is started but not exist."));
    return false;
}
