#pragma once

#include "host/orxkcc.h"

class KCCCache;
class KCCCacheGroup;
class KCCEnv;
class KInputProcessorHolder;
struct KInputRequest;
class KOutputDistributorManage;
class KCCInitReport;

// The process's one configuration handler. Value operations may run on any
// host thread at once and take no lock of their own (the cache, the
// database layer and the stateless input processor guard themselves).
// init, uninit and destruction run on one host thread with a Qt event loop
// and never overlap value operations. The handler hands its parts (env,
// input processor, report) to the distributor it creates; nothing below the
// handler reaches back through instance(). uninit and the destructor stop
// the worker before the parts go.
class KCCHandler : public orx::kcc::IConfigHandler {
public:
    KCCHandler();
    ~KCCHandler() override;
    KCCHandler(const KCCHandler&) = delete;
    KCCHandler& operator=(const KCCHandler&) = delete;

    // The handler of the process, null when there is none.
    static KCCHandler* instance();
    static void setInstance(KCCHandler* handler);

    // Refused (false) when called from a callback of this handler.
    bool init(const QVariantMap& options) override;
    // A call from a callback that a running uninit delivers returns at once.
    void uninit() override;
    // Init thread: inside a callback this handler delivers (or its uninit).
    bool inCallback() const;
    // deleteCCHandlerCallback from such a callback: shuts down now, frees
    // the handler once the delivering frame is done with it.
    void deleteFromCallback();
    // Whether the caller is on another thread than init's (the worker).
    bool offInitThread() const;
    // deleteCCHandlerCallback there: writes the queues now and leaves the
    // shutdown and the free to the init thread's event loop.
    void deleteFromOtherThread();
    bool isInited() override;
    bool isSupported(const QString& feature, const QVariant& argument) override;
    // Every read returns the newest value this process wrote or removed
    // (queued, being written or written); the database answers this
    // process's own queued changes as the file will hold them, and what it
    // answers is remembered in the cache unless a write of the key came
    // after the read began. Other processes' writes show at the next miss,
    // or through flushRead.
    bool getValue(const QString& key, QVariant* value,
                  const orx::kcc::ValueOptions& options) override;
    // Queued: true means the change is queued and will be written by the
    // next flush unless the process dies first. False: nothing was queued
    // and the cache is unchanged (a key, value or name that can never be
    // stored is refused here, never at the flush).
    bool setValue(const QString& key, const QVariant& value,
                  const orx::kcc::ValueOptions& options) override;
    // Queued, as setValue; false: nothing queued, the cache unchanged.
    bool remove(const QString& key, orx::kcc::ValueOptions options) override;
    // getValue without the cache lookup: always asks the database.
    bool flushRead(const QString& key, QVariant* value,
                   const orx::kcc::ValueOptions& options) override;
    // Write-through: true means the change is queued and cached now, in
    // order with every other change of the key (so every read returns it),
    // and the worker writes it at once and calls options.callback with
    // whether it is in the file. A change it could not write (another
    // process writing, say) is taken back with its cache entry: after a
    // false the key is as it was before the call.
    // False: refused at the call (not ready, or a key, value or name that
    // can never be stored, logged once); nothing is cached or queued and no
    // callback follows.
    bool flushWrite(const QString& key, const QVariant& value,
                    const orx::kcc::FlushOptions& options) override;
    QString dbPath(const orx::kcc::ValueOptions& options) override;
    void setOption(const QString& key, const QVariant& value, int flags) override;
    QVariant option(const QString& key, int flags) override;
    // Whole-table requests, carried out on the worker, which calls
    // options.callback with the outcome (what stays as it was on false:
    // KDataBase in mdb/kdatabase.h). False at the call: the request could
    // never succeed (a name libmdbx cannot hold, no room for a new named
    // database, an empty multi-overwrite, and with batchMode 1 a key that
    // can never be stored), logged once; nothing changes and no callback
    // follows. Overwrite values are checked on the worker after their
    // conversion and reported through the callback.
    bool dropSubDb(const orx::kcc::BatchOptions& options) override;
    bool overwrite(const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options) override;
    bool multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& tables,
                        const orx::kcc::MultiBatchOptions& options) override;
    // Reads the database (this process's queued changes included, as for
    // getValue) and converts with orx::KXOR; without a KXOR instance every
    // conversion fails (batchMode 1: false).
    bool batchRead(const QStringList& keys, const orx::kcc::BatchOptions& options,
                   QVariantMap* out) override;
    int handlerType() override;

    KCCEnv* env() const { return m_env; }
    KInputProcessorHolder* inputProcessor() const { return m_inputProcessor; }
    KOutputDistributorManage* distributor() const { return m_distributor; }
    KCCInitReport* initReport() const { return m_initReport; }

private:
    bool isReady() const;
    void abandonWorkerParts();
    bool databaseRead(const char* tag, KCCCache* table, const QString& key, QVariant* value,
                      const orx::kcc::ValueOptions& options);
    // The cache table of the options' sub-database (found without a lookup
    // for the default one).
    KCCCache* tableOf(const orx::kcc::ValueOptions& options);
    // True (logged) when the cache would refuse a change the database takes.
    static bool refusedByCache(const char* tag, const QString& key, const KInputRequest& req);
    static bool refusedWithoutStoredForm(const char* tag, const QString& key, const QVariant& value,
                                         const KInputRequest& req, int transformArg,
                                         QVariant* readBack);

    void freeOnInitThreadLater();

    bool m_inited = false;
    bool m_uninitRunning = false;   // init thread only
    void* m_logFunction = nullptr;  // the log function this handler installed
    bool m_deletePending = false;   // init thread only: freed when the running uninit ends
    KCCCacheGroup* m_cache = nullptr;
    KCCCache* m_mainTable = nullptr;  // m_cache's table of the default sub-database
    KCCEnv* m_env = nullptr;
    KInputProcessorHolder* m_inputProcessor = nullptr;
    KOutputDistributorManage* m_distributor = nullptr;
    KCCInitReport* m_initReport = nullptr;
    bool m_envInUse = false;  // a worker left running may still read it
};
