/*
 * Runs the distributor's queued requests and its periodic work on the thread this object lives in.
 * Each request or timer entry point checks the thread and hands its body to runRequest, which lets
 * one body run at a time. A request body first claims its request from the distributor, then
 * carries it out or reports it cancelled, and ends with finishRequest; timer bodies are bracketed
 * by beginWork and endWork instead. The thread handle is separate state under its own lock, so
 * that liveness can be asked from elsewhere.
 */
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
    // As a child, the timer follows this object through moveToThread and is deleted with it. It is
    // only configured here, because a QTimer must be started on the thread it lives in;
    // startFlushTimer does that.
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

// A request delivered while another runs (by an event loop run by host code
// that request calls) is kept and run right after it, before the event loop
// delivers anything newer: requests never nest and keep their order.
template <typename Run>
void KAsyncOutputEvent::runRequest(Run run)
{
    // The caller returns at once with its request not yet run, so `run` must own what it uses.
    // That is why the entry points capture their arguments by value.
    if (m_inRequest) {
        m_deferred.emplace_back(std::move(run));
        return;
    }
    m_inRequest = true;
    run();
    // The size is read again on each pass because a deferred request may defer another: if B, at
    // index 0, adds C, the loop goes on to index 1 and runs C.
    for (size_t i = 0; i < m_deferred.size(); ++i) {
        // Moved out before the call, since an append made while it runs may relocate the stored
        // functions.
        const std::function<void()> next = std::move(m_deferred[i]);
        next();
    }
    m_deferred.clear();
    // Cleared only after the queue is drained; earlier, a request delivered during the drain would
    // run nested and ahead of those still waiting.
    m_inRequest = false;
}

void KAsyncOutputEvent::flushWrite(QString key, QVariant value, FlushOptions options)
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    runRequest([=] { runFlushWrite(key, value, options); });
}

// Settles one accepted key change. Once the claim is not Gone, both branches must reach
// finishFlushWrite and finishRequest, so no early return belongs between them.
void KAsyncOutputEvent::runFlushWrite(const QString& key, const QVariant& value,
                                      const FlushOptions& options)
{
    KOutputDistributorManage* d = m_distributor;
    if (!d)
        return;
    quint64 ticket = 0;
    quint64 cacheStamp = 0;
    const KOutputDistributorManage::Claim claim = d->claimRequest(&ticket, &cacheStamp);
    // A request that is Gone is not this call's to finish: neither a callback nor finishRequest
    // follows.
    if (claim == KOutputDistributorManage::Claim::Gone)
        return;
    KInputProcessorHolder* input = d->inputProcessor();
    KCC_LOG("KAsyncOutputEvent::flushWrite",
            kccMessage("isRemove=%1, key=%2, value=%3", options.isRemove ? 1 : 0, key,
                       value.toString()));
    // The change was queued when the request was accepted, in order with
    // every other change of the key; it is written now, alone. Not written
    // (or cancelled by the shutdown), it is taken back: false means the key
    // is as it was. One a flush wrote already is beyond taking back: done.
    bool ok = false;
    // Without an input processor no storage key can be built, so the change is taken back just as
    // a cancelled one is.
    if (claim == KOutputDistributorManage::Claim::Cancelled || !input) {
        ok = d->withdrawFlushWrite(key, options.valueOptions, ticket, cacheStamp);
    } else {
        // A read request is enough although this is a write: the value was queued at acceptance,
        // and the ticket and cache stamp identify that change.
        const KInputRequest req = input->readRequest(key, nullptr, options.valueOptions);
        ok = d->distributFlushKey(req.storageKey, req, ticket, key, cacheStamp);
    }
    kccHandoffRelease();
    d->finishFlushWrite(ok, key, value, options);
    d->finishRequest();
}

// Tells the host that a batch request did not run. The third argument is a valid variant holding
// an empty string, not an invalid variant.
void KAsyncOutputEvent::reportCancelled(orx::kcc::CompletionCallback callback,
                                        const QVariantMap& userData)
{
    if (callback)
        callback(false, QString(), QVariant(QString()), userData);
}

void KAsyncOutputEvent::checkOpen()
{
    // Fires once per call. With `this` as context it runs on this object's thread, and not at all
    // if the object is destroyed first.
    QTimer::singleShot(openCheckMs, this, &KAsyncOutputEvent::onCheckOpenIsBlock);
}

// The timers' work calls host code too (the post function, the service's
// conversions in the write probe): it runs as a request does, never inside
// one, and the shutdown's drain waits for it as for one.
void KAsyncOutputEvent::onCheckOpenIsBlock()
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    runRequest([this] {
        KOutputDistributorManage* d = m_distributor;
        // A refused beginWork must not be matched by endWork; an accepted one must be, or the
        // shutdown's drain would keep waiting.
        if (!d || !d->beginWork())
            return;
        KCC_LOG("KAsyncOutputEvent::onCheckOpenIsBlock", QStringLiteral("onCheckOpenIsBlock"));
        d->checkOpenTimeout(openCheckMs);
        d->postReport();
        d->endWork();
    });
}

void KAsyncOutputEvent::onFlushTimeout()
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    runRequest([this] { runFlushTimeout(); });
}

void KAsyncOutputEvent::runFlushTimeout()
{
    KOutputDistributorManage* d = m_distributor;
    if (!d || !d->beginWork())
        return;  // the shutdown writes the queues itself
    perfMarker("KAsyncOutputEvent::onFlushTimeout", __LINE__);
    KCC_LOG("KAsyncOutputEvent::onFlushTimeout", QStringLiteral("onFlushTimeout"));
    // Flushed before the backup check, so a backup made on this tick comes after the queued
    // changes were handled.
    d->flushDb();
    ++m_flushTicks;
    // Ticks 1, 2 and 3 only flush; the fourth resets the counter to 0 and asks whether a backup is
    // needed. A tick refused by beginWork does not count.
    if (m_flushTicks != 0 && m_flushTicks % 4 == 0) {
        m_flushTicks = 0;
        KCCMishapMgr* mgr = d->mishapMgr();
        if (mgr && mgr->needBackup())
            mgr->doBackup();
    }
    d->endWork();
    // Emitted after endWork but still inside runRequest, so a request that a directly connected
    // slot delivers here is deferred, not nested.
    emit sigFlushTime();
}

void KAsyncOutputEvent::onDropSubDb(BatchOptions options)
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    runRequest([=] { runDropSubDb(options); });
}

// The claim fills `marks`, which dropSubDb uses and which are released on both the cancelled and
// the executed path, before finishRequest. The two null arguments are the ticket and cache stamp,
// which only a single-key write needs.
void KAsyncOutputEvent::runDropSubDb(const BatchOptions& options)
{
    KOutputDistributorManage* d = m_distributor;
    if (!d)
        return;
    KDataBaseMarks marks;
    const KOutputDistributorManage::Claim claim = d->claimRequest(nullptr, nullptr, &marks);
    if (claim == KOutputDistributorManage::Claim::Gone)
        return;
    perfMarker("KAsyncOutputEvent::onDropSubDb", __LINE__);
    if (claim == KOutputDistributorManage::Claim::Cancelled)
        reportCancelled(options.callback, options.userData);
    else
        d->dropSubDb(options, &marks);
    d->releaseMarks(marks);
    d->finishRequest();
}

void KAsyncOutputEvent::onOverwrite(QList<VantorelBatchData> items, BatchOptions options)
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    // The copied list shares its data with the original through Qt's implicit sharing, so
    // deferring a long batch does not duplicate its items.
    runRequest([=] { runOverwrite(items, options); });
}

void KAsyncOutputEvent::runOverwrite(const QList<VantorelBatchData>& items,
                                     const BatchOptions& options)
{
    KOutputDistributorManage* d = m_distributor;
    if (!d)
        return;
    KDataBaseMarks marks;
    const KOutputDistributorManage::Claim claim = d->claimRequest(nullptr, nullptr, &marks);
    if (claim == KOutputDistributorManage::Claim::Gone)
        return;
    perfMarker("KAsyncOutputEvent::onOverwrite", __LINE__);
    // The items are left untouched on cancellation; the host still gets its callback, with false.
    if (claim == KOutputDistributorManage::Claim::Cancelled)
        reportCancelled(options.callback, options.userData);
    else
        d->overwrite(items, options, &marks);
    d->releaseMarks(marks);
    d->finishRequest();
}

void KAsyncOutputEvent::onMutliOverwrite(QList<VantorelMultiBatchData> tables,
                                         MultiBatchOptions options)
{
    kccHandoffAcquire();
    KCC_ASSERT_ON_THREAD_OF(this);
    runRequest([=] { runMultiOverwrite(tables, options); });
}

void KAsyncOutputEvent::runMultiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                          const MultiBatchOptions& options)
{
    KOutputDistributorManage* d = m_distributor;
    if (!d)
        return;
    KDataBaseMarks marks;
    const KOutputDistributorManage::Claim claim = d->claimRequest(nullptr, nullptr, &marks);
    if (claim == KOutputDistributorManage::Claim::Gone)
        return;
    perfMarker("KAsyncOutputEvent::onMutliOverwrite", __LINE__);
    // A cancelled request reports one failure for the whole list, not one per table.
    if (claim == KOutputDistributorManage::Claim::Cancelled)
        reportCancelled(options.callback, options.userData);
    else
        d->multiOverwrite(tables, options, &marks);
    d->releaseMarks(marks);
    d->finishRequest();
}

// Must run on the started thread itself, because current() records whichever thread calls it. The
// write lock keeps myThreadExist from reading a half-set handle.
void KAsyncOutputEvent::onThreadStarted()
{
    KccWriteLocker locker(&m_threadLock);
    m_threadHandle = kccplatform::ThreadHandle::current();
    KCC_LOG_ALWAYS("KAsyncOutputEvent::onThreadStarted",
                   kccMessage("asyncthread is started successful, handle is %1",
                              static_cast<uint>(m_threadHandle->nativeId())));
}

// False covers two cases that only the log tells apart: no handle was recorded yet, or the
// recorded thread has ended. The answer is a snapshot, as the thread may end right after it.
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
