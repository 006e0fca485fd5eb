#include "kcchandler.h"

#include "cache/kcccache.h"
#include "cache/kinputprocessor.h"
#include "distributor/koutputdistributormanage.h"
#include "env/kccenv.h"
#include "host/orxruntime.h"
#include "mdb/kdatabase.h"
#include "mdb/kmddbsubdatabase.h"
#include "platform/kcchash.h"
#include "platform/kcclock.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccperf.h"

#include <QThread>
#include <atomic>
#include <new>
#include <vector>

namespace {
// Handlers of the process inside their shutdown, which still holds the
// database: no handler initialises until it is over.
std::atomic<int> g_closing{0};
}  // namespace

using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {
// Set only by createCCHandlerCallback, cleared only by deleteCCHandlerCallback.
std::atomic<KCCHandler*> g_handler{nullptr};

int flag(bool b) { return b ? 1 : 0; }

// Where logging finds the host's post function: the init option of the
// handler's env (registered while the handler has one).
bool postFunctionOption(void* context, QVariant& out)
{
    const KCCEnv* env = static_cast<const KCCEnv*>(context);
    return env && env->option(QStringLiteral("ccSdkPostFunc"), out);
}
}  // namespace

KCCHandler* KCCHandler::instance() { return g_handler.load(std::memory_order_acquire); }

void KCCHandler::setInstance(KCCHandler* handler)
{
    g_handler.store(handler, std::memory_order_release);
}

KCCHandler::KCCHandler() = default;

KCCHandler::~KCCHandler()
{
    uninit();
    clearPostFunctionLookup(m_env);
    if (!m_envInUse)
        delete m_env;
    m_env = nullptr;
    delete m_cache;
    m_cache = nullptr;
    if (m_inputProcessor)
        m_inputProcessor->reset();
    delete m_inputProcessor;
    m_inputProcessor = nullptr;
    delete m_distributor;
    m_distributor = nullptr;
    delete m_initReport;
    m_initReport = nullptr;
}

bool KCCHandler::isReady() const
{
    return m_inited && m_cache && m_inputProcessor && m_distributor;
}

bool KCCHandler::init(const QVariantMap& options)
{
    if (m_inited)
        return true;
    if (inCallback() || g_closing > 0) {
        // Its shutdown, or the delivery that called back, is still on the
        // stack and uses what a new init would replace; or another
        // handler's shutdown is, and still holds the database.
        KCC_LOG_ALWAYS("KCCHandler::init",
                       QStringLiteral("refused, called from a callback or during a shutdown"));
        return false;
    }
    perfMarker("KCCHandler::init", __LINE__);
    if (isLogEnabled()) {
        const auto it = options.constFind(QStringLiteral("ccSdkLogFunc"));
        if (it != options.constEnd() && it.value().isValid()) {
            m_logFunction = variantToPointer(it.value());
            installLogFunction(m_logFunction);
        }
    }
    if (!m_env)
        m_env = new (std::nothrow) KCCEnv(options);
    if (!m_env)
        return false;
    setPostFunctionLookup(&postFunctionOption, m_env);
    if (!m_cache)
        m_cache = new (std::nothrow) KCCCacheGroup;
    if (!m_cache)
        return false;
    m_mainTable = m_cache->tableFor(subDbNameFor(0, QString()));
    // Objects of an earlier init are released here: nothing references them
    // once uninit has stopped the worker.
    delete m_initReport;
    m_initReport = new KCCInitReport;
    delete m_inputProcessor;
    m_inputProcessor = new KInputProcessorHolder;
    delete m_distributor;
    m_distributor = new KOutputDistributorManage(m_env, m_inputProcessor, m_initReport, nullptr);
    m_distributor->setCache(m_cache);
    m_distributor->init();
    m_inited = true;
    KCC_LOG("KCCHandler::init", QStringLiteral("init"));
    return true;
}

// Stop order: stop accepting (the flag, then the distributor's own), drain
// and stop the worker, close the database, and only then release what the
// worker used (the input processor).
// A call from a callback that the running uninit delivers (a write-through's
// outcome, a request it reports failed) returns at once: the running one
// delivers the rest and ends the shutdown.
void KCCHandler::uninit()
{
    if (m_uninitRunning)
        return;
    m_uninitRunning = true;
    ++g_closing;
    m_inited = false;
    if (m_distributor) {
        m_distributor->uninit();
        if (!m_distributor->workerStopped())
            abandonWorkerParts();
    }
    if (m_inputProcessor)
        m_inputProcessor->reset();
    if (m_cache)
        m_cache->clear();
    clearLogFunction(m_logFunction);
    m_uninitRunning = false;
    --g_closing;
    if (m_deletePending) {
        m_deletePending = false;  // the destructor's own uninit is a plain one
        delete this;              // asked for by a callback this shutdown delivered
    }
}

bool KCCHandler::offInitThread() const
{
    return m_distributor && QThread::currentThread() != m_distributor->thread();
}

// From another thread (a drop's or overwrite's callback on the worker): the
// queues are written now, and the shutdown and the free are left to the init
// thread, where the worker can be waited for and the outcomes delivered.
void KCCHandler::deleteFromOtherThread()
{
    m_distributor->flushDb();
    freeOnInitThreadLater();
}

// The free at the init thread's next event loop turn: the distributor lives
// there (deleting it from its own event is what deleteLater does too).
void KCCHandler::freeOnInitThreadLater()
{
    QMetaObject::invokeMethod(
        m_distributor, [this] { delete this; }, Qt::QueuedConnection);
}

bool KCCHandler::inCallback() const
{
    return m_uninitRunning || (m_distributor && m_distributor->isDelivering());
}

// Shut down now; freed once the frame that delivers the callback is done
// with the handler: the running uninit, or the event loop's next turn on
// this thread (the distributor still delivers).
void KCCHandler::deleteFromCallback()
{
    uninit();
    if (m_uninitRunning) {
        m_deletePending = true;
        return;
    }
    if (m_distributor && m_distributor->isDelivering()) {
        freeOnInitThreadLater();
        return;
    }
    delete this;
}

// A worker that did not stop may still use the distributor, the input
// processor, the report, the env and the cache (a write-through withdraws
// its entry there): they are left allocated for the rest of the process
// (never freed under a running thread).
void KCCHandler::abandonWorkerParts()
{
    KCC_LOG_ALWAYS("KCCHandler::uninit",
                   QStringLiteral("the worker is still running; its parts are kept"));
    // Held from here for the rest of the process, so that they stay reachable
    // (not leaked) once the worker's thread has ended. Init thread only.
    struct Kept {
        KOutputDistributorManage* distributor;
        KInputProcessorHolder* inputProcessor;
        KCCInitReport* initReport;
        KCCCacheGroup* cache;
        KCCEnv* env;
    };
    static auto* const kept = new std::vector<Kept>;
    kept->push_back({m_distributor, m_inputProcessor, m_initReport, m_cache, m_env});
    m_distributor = nullptr;
    m_inputProcessor = nullptr;
    m_initReport = nullptr;
    m_cache = nullptr;
    m_mainTable = nullptr;
    m_envInUse = true;
}

bool KCCHandler::isInited() { return m_inited; }

bool KCCHandler::isSupported(const QString&, const QVariant&) { return true; }

namespace {
// Stores a write's cache entry at the instant its change is queued (see
// KDataBaseQueuedHook): every read path then agrees on the newest value.
class CacheOnQueued final : public KDataBaseQueuedHook {
public:
    CacheOnQueued(KCCCache* table, const QString& key, const QVariant& value,
                  bool writeThrough = false)
        : m_table(table), m_key(key), m_value(value), m_writeThrough(writeThrough)
    {}
    void queued(quint64 ticket, const QString& storedKey, uint storedKeyHash) override
    {
        m_ticket = ticket;
        // The host's conversion mostly hands the key back as it is: its
        // hash is known then.
        m_stored = kccSameText(storedKey, m_key)
                       ? m_table->setValueHashed(m_key, storedKeyHash, m_value, &m_stamp)
                       : m_table->setValue(m_key, m_value, &m_stamp);
    }
    bool writeThrough() const override { return m_writeThrough; }
    bool stored() const { return m_stored; }
    quint64 ticket() const { return m_ticket; }
    quint64 stamp() const { return m_stamp; }

private:
    KCCCache* const m_table;
    const QString& m_key;
    const QVariant& m_value;
    const bool m_writeThrough;
    bool m_stored = false;
    quint64 m_ticket = 0;
    quint64 m_stamp = 0;
};
}  // namespace

// A read of the database (which answers this process's queued changes as
// the file will hold them), remembered in the cache unless a write of the
// key came after the read began or the cache holds a read of a newer state
// of the file.
KCCCache* KCCHandler::tableOf(const ValueOptions& options)
{
    if (options.scope == 0 && options.subDbName.isEmpty())
        return m_mainTable;
    return m_cache->tableFor(subDbNameFor(options.scope, options.subDbName));
}

bool KCCHandler::databaseRead(const char* tag, KCCCache* table, const QString& key, QVariant* value,
                              const ValueOptions& options)
{
    const quint64 since = table->writeStamp();
    const KInputRequest req = m_inputProcessor->readRequest(key, value, options);
    QVariant stored;
    quint64 snapshot = 0;
    orx::kcc::IConfigService* service = orx::kcc::service();
    const bool found =
        service && m_distributor->distributRead(req.storageKey, stored, req, &snapshot);
    // A queued change is newer than any state of the file so far: ordered by
    // the write stamps alone (0 to the cache).
    const quint64 order = snapshot == KDataBase::kQueuedAnswer ? 0 : snapshot;
    if (!found) {
        // Nothing read at all (no database, no read transaction): no miss to
        // remember, the next read asks again.
        if (snapshot != 0)
            table->fillValue(key, QVariant(), since, order);
        KCC_LOG(tag, kccMessage("key=%1, value empty", key));
        return false;
    }
    QVariant v;
    service->fromStoredValue(stored, &v, options.transformArg);
    table->fillValue(key, v, since, order);
    if (!v.isValid()) {
        // The host reads the stored text as nothing: no value, as the cache
        // now answers every later read.
        KCC_LOG(tag, kccMessage("key=%1, value empty", key));
        return false;
    }
    KCC_LOG(tag, kccMessage("key=%1, value=%2", key, v.toString()));
    if (value)
        *value = std::move(v);
    return true;
}

bool KCCHandler::getValue(const QString& key, QVariant* value, const ValueOptions& options)
{
    KCC_LOG("KCCHandler::getValue", kccMessage("init=%1, key=%2", flag(m_inited), key));
    if (!isReady())
        return false;
    perfMarker("KCCHandler::getValue", __LINE__);
    KCCCache* table = tableOf(options);
    QVariant cached;
    if (table->getValue(key, &cached)) {
        if (!cached.isValid())
            return false;
        KCC_LOG("KCCHandler::getValue",
                kccMessage("key=%1, value=%2, hit cache", key, cached.toString()));
        if (value)
            *value = std::move(cached);
        return true;
    }
    return databaseRead("KCCHandler::getValue", table, key, value, options);
}

bool KCCHandler::flushRead(const QString& key, QVariant* value, const ValueOptions& options)
{
    KCC_LOG("KCCHandler::flushRead", kccMessage("init=%1, key=%2", flag(m_inited), key));
    if (!isReady())
        return false;
    perfMarker("KCCHandler::flushRead", __LINE__);
    return databaseRead("KCCHandler::flushRead", tableOf(options), key, value, options);
}

// The cache refuses an empty key. A host conversion may still give it a
// storage key the database takes: it is refused before anything is queued,
// since a write that returns false must leave the key as it was. (Without a
// storage key the database refuses it first, as before.)
bool KCCHandler::refusedByCache(const char* tag, const QString& key, const KInputRequest& req)
{
    if (!key.isEmpty() || req.storageKey.isEmpty())
        return false;
    KCC_LOG(tag, kccMessage("key=%1, cache failed", key));
    return true;
}

// What the cache holds for a write of `value` is the host's value, unless
// that is invalid (to the cache a remembered miss) while the file will hold
// the stored form's text: then what a read of that text gives back through
// the host's conversion (set in `readBack`), so that every read path of every
// process agrees. A valid value whose conversion gave no stored form is
// refused (true): the file would get an empty text the host never wrote.
bool KCCHandler::refusedWithoutStoredForm(const char* tag, const QString& key,
                                          const QVariant& value, const KInputRequest& req,
                                          int transformArg, QVariant* readBack)
{
    if (req.storageKey.isEmpty())
        return false;  // the database refuses it
    if (value.isValid()) {
        if (req.storedValue.isValid())
            return false;
        KCC_LOG(tag, kccMessage("key=%1, refused, the value has no stored form", key));
        return true;
    }
    if (orx::kcc::IConfigService* s = orx::kcc::service())
        s->fromStoredValue(QVariant(KMdDbSubDatabase::valueText(req.storedValue)), readBack,
                           transformArg);
    return false;
}

bool KCCHandler::setValue(const QString& key, const QVariant& value, const ValueOptions& options)
{
    KCC_LOG("KCCHandler::setValue",
            kccMessage("init=%1, key=%2, value=%3", flag(m_inited), key, value.toString()));
    if (!isReady())
        return false;
    perfMarker("KCCHandler::setValue", __LINE__);
    KInputRequest req = m_inputProcessor->writeRequest(key, value, options);
    req.immediate = false;
    if (refusedByCache("KCCHandler::setValue", key, req))
        return false;
    QVariant readBack;
    if (refusedWithoutStoredForm("KCCHandler::setValue", key, value, req, options.transformArg,
                                 &readBack))
        return false;
    CacheOnQueued cache(tableOf(options), key, value.isValid() ? value : readBack);
    if (!m_distributor->distributWrite(req.storageKey, req.storedValue, req, &cache)) {
        KCC_LOG("KCCHandler::setValue", kccMessage("key=%1, distributWrite failed", key));
        return false;
    }
    if (!cache.stored()) {
        KCC_LOG("KCCHandler::setValue", kccMessage("key=%1, cache failed", key));
        return false;
    }
    return true;
}

bool KCCHandler::remove(const QString& key, ValueOptions options)
{
    KCC_LOG("KCCHandler::remove", kccMessage("init=%1, key=%2", flag(m_inited), key));
    if (!isReady())
        return false;
    perfMarker("KCCHandler::remove", __LINE__);
    KInputRequest req = m_inputProcessor->removeRequest(key, options);
    req.immediate = false;
    if (refusedByCache("KCCHandler::remove", key, req))
        return false;
    const QVariant none;
    CacheOnQueued cache(tableOf(options), key, none);
    if (!m_distributor->distributRemove(req.storageKey, req, &cache)) {
        KCC_LOG("KCCHandler::remove", kccMessage("key=%1, distributRemove failed", key));
        return false;
    }
    if (!cache.stored()) {
        KCC_LOG("KCCHandler::remove", kccMessage("key=%1, cache failed", key));
        return false;
    }
    return true;
}

// The change is queued here, on the caller's thread, in order with every
// other change of the key, and cached with it (a removal as a remembered
// miss); the worker then writes the queue at once and reports.
bool KCCHandler::flushWrite(const QString& key, const QVariant& value, const FlushOptions& options)
{
    KCC_LOG("KCCHandler::flushWrite",
            kccMessage("init=%1, key=%2, value=%3", flag(m_inited), key, value.toString()));
    if (!isReady())
        return false;
    perfMarker("KCCHandler::flushWrite", __LINE__);
    if (!m_distributor->acceptsFlushWrite(key, value, options))
        return false;
    if (key.isEmpty()) {
        KCC_LOG("KCCHandler::flushWrite", kccMessage("key=%1, cache failed", key));
        return false;
    }
    if (!m_distributor->database(0)) {
        // Nothing to queue in: the worker reports the failure.
        if (!m_distributor->requestFlushWrite(key, value, options)) {
            KCC_LOG("KCCHandler::flushWrite", kccMessage("key=%1, request refused", key));
            return false;
        }
        return true;
    }
    const QVariant none;
    KInputRequest req = options.isRemove
                            ? m_inputProcessor->removeRequest(key, options.valueOptions)
                            : m_inputProcessor->writeRequest(key, value, options.valueOptions);
    req.immediate = false;
    QVariant readBack;
    if (!options.isRemove && refusedWithoutStoredForm("KCCHandler::flushWrite", key, value, req,
                                                      options.valueOptions.transformArg, &readBack))
        return false;
    const QVariant& cached = options.isRemove ? none : value.isValid() ? value : readBack;
    CacheOnQueued cache(tableOf(options.valueOptions), key, cached, true);
    const bool queued =
        options.isRemove
            ? m_distributor->distributRemove(req.storageKey, req, &cache)
            : m_distributor->distributWrite(req.storageKey, req.storedValue, req, &cache);
    if (!queued) {
        KCC_LOG("KCCHandler::flushWrite", kccMessage("key=%1, distributWrite failed", key));
        return false;
    }
    if (!cache.stored()) {
        KCC_LOG("KCCHandler::flushWrite", kccMessage("key=%1, cache failed", key));
        return false;
    }
    // Refused only once uninit began (no value operation may overlap it):
    // the change stays queued and uninit's last flush writes it.
    if (!m_distributor->requestFlushWrite(key, value, options, cache.ticket(), cache.stamp())) {
        KCC_LOG("KCCHandler::flushWrite", kccMessage("key=%1, request refused", key));
        return false;
    }
    return true;
}

QString KCCHandler::dbPath(const ValueOptions& options)
{
    if (!m_distributor)
        return QString();
    KDataBase* db =
        m_distributor->database(KOutputDistributorManage::dbIndexForScope(options.scope));
    return db ? db->dbPath() : QString();
}

void KCCHandler::setOption(const QString& key, const QVariant& value, int)
{
    if (m_env)
        m_env->setOption(key, value);
}

QVariant KCCHandler::option(const QString& key, int)
{
    if (!m_env || !m_distributor)
        return QVariant();
    return m_env->option(key);
}

bool KCCHandler::dropSubDb(const BatchOptions& options)
{
    return m_env && m_distributor && m_distributor->acceptsDropSubDb(options) &&
           m_distributor->requestDropSubDb(options);
}

bool KCCHandler::overwrite(const QList<VantorelBatchData>& items, const BatchOptions& options)
{
    return m_env && m_distributor && m_distributor->acceptsOverwrite(items, options) &&
           m_distributor->requestOverwrite(items, options);
}

bool KCCHandler::multiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                const MultiBatchOptions& options)
{
    return m_env && m_distributor && m_distributor->acceptsMultiOverwrite(tables, options) &&
           m_distributor->requestMultiOverwrite(tables, options);
}

bool KCCHandler::batchRead(const QStringList& keys, const BatchOptions& options, QVariantMap* out)
{
    if (!isReady())
        return false;
    perfMarker("KCCHandler::batchRead", __LINE__);
    ValueOptions vo;
    vo.scope = options.scope;
    vo.transformArg = 0;
    vo.subDbName = options.subDbName;
    const KBatchInputRequest req = m_inputProcessor->batchReadRequest(keys, vo);
    QVariantMap stored;
    if (!m_distributor->batchRead(req, options, stored))
        return false;
    if (stored.isEmpty())
        return true;
    // Without a converter no value can be converted: each counts as failed.
    const orx::KXOR* x = orx::KXORInstance();
    bool ok = true;
    QVariantMap converted;
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        QVariant v;
        if (!x || !x->fromStoredForm(it.value(), &v))
            ok = false;
        converted.insert(it.key(), v);
        if (!ok && options.batchMode == 1) {
            if (out)
                *out = QVariantMap();
            return false;
        }
    }
    if (out) {
        for (auto it = converted.constBegin(); it != converted.constEnd(); ++it)
            out->insert(it.key(), it.value());
    }
    return true;
}

int KCCHandler::handlerType() { return 0; }
