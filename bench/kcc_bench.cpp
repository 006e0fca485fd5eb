// Side-by-side measurements of the store's hot paths against the stores a
// user would pick instead. Run through scripts/bench.sh, which sandboxes
// every folder and turns the results into ratios.
#include "cache/kcccache.h"
#include "host/orxkcc.h"
#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <mdbx.h>
#include <sqlite3.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLibrary>
#include <QReadWriteLock>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kKeys = 1000;  // per reader thread: each thread reads keys of its own
constexpr int kMaxThreads = 8;

QString keyAt(int i)
{
    return QStringLiteral("quireoffice/plugins/x/key_%1").arg(i, 6, 10, QChar('0'));
}
QString valueAt(int i) { return QStringLiteral("value-%1-abcdefghijk").arg(i, 6, 10, QChar('0')); }

// A value never written before in this run: a put of an unchanged value
// commits nothing, which would measure no write at all.
QString freshValue()
{
    static std::atomic<int> next{1000000};
    return QStringLiteral("value-%1-abcdefghijk").arg(next.fetch_add(1));
}

QString benchRoot()
{
    static const QString root = QDir::tempPath() + "/kccbench";
    QDir().mkpath(root);
    return root;
}

// --- the plug-in as a host loads it --------------------------------------------

// The plug-in under test: this build's, or another build's (--kcc_plugin=),
// for rows measured against an earlier version.
QString& pluginPath()
{
    static QString path = QStringLiteral(KCC_PLUGIN_PATH);
    return path;
}

struct Plugin {
    QLibrary lib{pluginPath()};
    orx::kcc::IConfigHandler* (*create)() = nullptr;
    void (*destroy)() = nullptr;
    orx::kcc::IConfigHandler* handler = nullptr;

    static Plugin& get()
    {
        static Plugin p;
        return p;
    }
    Plugin()
    {
        lib.load();
        create = reinterpret_cast<orx::kcc::IConfigHandler* (*)()>(
            lib.resolve("createCCHandlerCallback"));
        destroy = reinterpret_cast<void (*)()>(lib.resolve("deleteCCHandlerCallback"));
        start();
    }
    void start()
    {
        handler = create();
        handler->init(QVariantMap());
        ++generation;
    }
    int generation = 0;  // a new handler (an empty cache) each start
    void stop()
    {
        handler->uninit();
        destroy();
        handler = nullptr;
    }
};

orx::kcc::ValueOptions mainOptions() { return orx::kcc::ValueOptions(); }

// Benchmarks run in any order (their repetitions interleaved), and some
// restart the plug-in: each one sets up what it measures.
void warmPluginCache()
{
    static std::mutex mutex;
    static int warmed = -1;
    std::lock_guard<std::mutex> l(mutex);
    Plugin& p = Plugin::get();
    if (warmed == p.generation)
        return;
    for (int i = 0; i < kKeys * kMaxThreads; ++i)
        p.handler->setValue(keyAt(i), valueAt(i), mainOptions());
    warmed = p.generation;
}

// The keys one reader thread reads: its own thousand.
std::vector<QString> threadKeys(int thread)
{
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(thread * kKeys + k));
    return keys;
}

// --- anchors -------------------------------------------------------------------------

struct LockedHash {
    QReadWriteLock lock;
    QHash<QString, QVariant> values;
    static LockedHash& get()
    {
        static LockedHash h;
        static std::once_flag once;
        std::call_once(once, [] {
            for (int i = 0; i < kKeys * kMaxThreads; ++i)
                h.values.insert(keyAt(i), valueAt(i));
        });
        return h;
    }
};

QString iniPath() { return benchRoot() + "/bench.ini"; }

void prepareIni()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QFile::remove(iniPath());
        QSettings s(iniPath(), QSettings::IniFormat);
        for (int i = 0; i < kKeys * kMaxThreads; ++i)
            s.setValue(keyAt(i), valueAt(i));
        s.sync();
    });
}

struct BareMdbx {
    MDBX_env* env = nullptr;
    MDBX_dbi dbi = 0;
    explicit BareMdbx(const QString& folder, bool fill)
    {
        QDir().mkpath(folder);
        mdbx_env_create(&env);
        mdbx_env_set_option(env, MDBX_opt_max_db, 256);
        mdbx_env_set_geometry(env, -1, -1, 0xE000000, -1, -1, -1);
        mdbx_env_open(env, QFile::encodeName(folder).constData(), MDBX_ACCEDE | MDBX_WRITEMAP,
                      0640);
        MDBX_txn* txn = nullptr;
        mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn);
        mdbx_dbi_open(txn, "maintable", MDBX_CREATE, &dbi);
        if (fill)
            for (int i = 0; i < kKeys; ++i)
                put(txn, keyAt(i), valueAt(i));
        mdbx_txn_commit(txn);
    }
    ~BareMdbx() { mdbx_env_close(env); }
    void put(MDBX_txn* txn, const QString& k, const QString& v)
    {
        const QByteArray kb = k.toUtf8(), vb = v.toUtf8();
        MDBX_val key{const_cast<char*>(kb.constData()), size_t(kb.size())};
        MDBX_val val{const_cast<char*>(vb.constData()), size_t(vb.size())};
        mdbx_put(txn, dbi, &key, &val, MDBX_UPSERT);
    }
};

struct Sqlite {
    sqlite3* db = nullptr;
    explicit Sqlite(const QString& file)
    {
        QFile::remove(file);
        sqlite3_open(QFile::encodeName(file).constData(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr);
    }
    ~Sqlite() { sqlite3_close(db); }
};

// --- 1, 2: cached reads --------------------------------------------------------------

// Cached reads of this thread's keys for the whole run.
void readCachedKeys(benchmark::State& state)
{
    auto* h = Plugin::get().handler;
    const auto o = mainOptions();
    const std::vector<QString> keys = threadKeys(state.thread_index());
    int i = 0;
    QVariant v;
    for (auto _ : state) {
        h->getValue(keys[size_t(i++ % kKeys)], &v, o);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedGet_Handler(benchmark::State& state)
{
    warmPluginCache();
    readCachedKeys(state);
}

// One more thread writes the same table all the time (fresh values of keys
// no reader reads), as a host does while others read.
class BackgroundWriter {
public:
    void start()
    {
        m_stop = false;
        m_thread = std::thread([this] {
            auto* h = Plugin::get().handler;
            const auto o = mainOptions();
            std::vector<QString> keys;
            for (int k = 0; k < kKeys; ++k)
                keys.push_back(QStringLiteral("quireoffice/plugins/x/writer_%1").arg(k));
            const QString values[2] = {valueAt(1), valueAt(2)};
            for (int i = 0; !m_stop.load(std::memory_order_relaxed); ++i)
                h->setValue(keys[size_t(i % kKeys)], values[(i / kKeys) % 2], o);
        });
    }
    void stop()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_CachedGet_HandlerWithWriter(benchmark::State& state)
{
    warmPluginCache();
    static BackgroundWriter writer;
    if (state.thread_index() == 0)
        writer.start();
    readCachedKeys(state);
    if (state.thread_index() == 0)
        writer.stop();
}

void BM_CachedGet_LockedQHash(benchmark::State& state)
{
    LockedHash& hash = LockedHash::get();
    const std::vector<QString> keys = threadKeys(state.thread_index());
    int i = 0;
    QVariant v;
    for (auto _ : state) {
        {
            QReadLocker l(&hash.lock);
            v = hash.values.value(keys[size_t(i++ % kKeys)]);
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedGet_QSettings(benchmark::State& state)
{
    prepareIni();
    QSettings s(iniPath(), QSettings::IniFormat);
    const std::vector<QString> keys = threadKeys(state.thread_index());
    int i = 0;
    s.value(keys[0]);
    QVariant v;
    for (auto _ : state) {
        v = s.value(keys[size_t(i++ % kKeys)]);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedGet_CacheGroup(benchmark::State& state)
{
    static KCCCacheGroup group;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < kKeys; ++i)
            group.setValue("maintable", keyAt(i), valueAt(i));
    });
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    const QString table = QStringLiteral("maintable");
    int i = 0;
    QVariant v;
    for (auto _ : state) {
        group.getValue(table, keys[size_t(i++ % kKeys)], &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

// Percentiles of latencies in nanoseconds, as counters.
void reportLatencies(benchmark::State& state, std::vector<qint64>& ns, const char* prefix = "")
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return double(ns[std::min(ns.size() - 1, size_t(q * ns.size()))]); };
    const std::string p(prefix);
    state.counters[p + "p50_ns"] = at(0.50);
    state.counters[p + "p99_ns"] = at(0.99);
    state.counters[p + "p999_ns"] = at(0.999);
    state.counters[p + "max_ns"] = double(ns.back());
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a user feels: single cached reads on one thread while four host
// threads write and the worker writes batches of 10,000 queued records.
void BM_CachedGetLatency_DuringFlush(benchmark::State& state)
{
    warmPluginCache();
    auto* h = Plugin::get().handler;
    const auto o = mainOptions();
    std::atomic<bool> stop{false};
    std::atomic<int> flushes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            std::vector<QString> keys;
            for (int k = 0; k < kKeys; ++k)
                keys.push_back(QStringLiteral("quireoffice/plugins/x/w%1_%2").arg(w).arg(k));
            const QString values[2] = {valueAt(1), valueAt(2)};
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
                h->setValue(keys[size_t(i % kKeys)], values[(i / kKeys) % 2], o);
        });
    // 10,000 records queued in a table of their own, then a write-through
    // there: the worker writes the whole queue in one transaction.
    std::thread flusher([&] {
        orx::kcc::ValueOptions bulk;
        bulk.subDbName = QStringLiteral("bulk");
        orx::kcc::FlushOptions f;
        f.valueOptions = bulk;
        std::vector<QString> keys;
        for (int k = 0; k < 10000; ++k)
            keys.push_back(keyAt(k));
        while (!stop.load(std::memory_order_relaxed)) {
            const QString v = freshValue();
            for (const QString& k : keys)
                h->setValue(k, v, bulk);
            h->flushWrite(keys[0], v, f);
            ++flushes;
            QThread::msleep(20);
        }
    });
    QThread::msleep(50);
    const std::vector<QString> keys = threadKeys(0);
    std::vector<qint64> ns;
    ns.reserve(4000000);
    for (auto _ : state) {
        const qint64 end = nowNs() + 1500000000LL;  // 1.5 s of reads
        QVariant v;
        for (int i = 0;; ++i) {
            const qint64 t0 = nowNs();
            h->getValue(keys[size_t(i % kKeys)], &v, o);
            const qint64 t1 = nowNs();
            ns.push_back(t1 - t0);
            benchmark::DoNotOptimize(v);
            if (t1 > end)
                break;
        }
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    flusher.join();
    state.counters["flushes"] = flushes.load();
    reportLatencies(state, ns);
    QCoreApplication::processEvents();
}

// --- 3: uncached reads -----------------------------------------------------------------

void BM_UncachedGet_Handler(benchmark::State& state)
{
    // flushRead is getValue without the cache lookup: every call reads the
    // file and refreshes the cache entry. A sub-database of its own, which
    // nothing else writes: nothing of it is queued, every read is the
    // file's, and it holds what the bare anchor's table holds.
    orx::kcc::ValueOptions o;
    o.subDbName = QStringLiteral("uncached");
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    static std::once_flag filled;
    std::call_once(filled, [&] {
        for (int k = 0; k < kKeys; ++k)
            Plugin::get().handler->setValue(keys[size_t(k)], valueAt(k), o);
        Plugin::get().stop();  // the queued values reach the file
        Plugin::get().start();
    });
    auto* h = Plugin::get().handler;
    int i = 0;
    QVariant v;
    for (auto _ : state) {
        h->flushRead(keys[size_t(i++ % kKeys)], &v, o);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

KMdDb* filledDb(const QString& folder)
{
    auto* d = new KMdDb;
    d->openDb(folder);
    for (int i = 0; i < kKeys; ++i)
        d->setValue("maintable", keyAt(i), valueAt(i), false);
    d->flushAll();
    return d;
}

// What the bare read anchor has: a table of a thousand keys nothing writes
// during the run.
KMdDb& readDb()
{
    static KMdDb* db = filledDb(benchRoot() + "/kmddb-read");
    return *db;
}

// The immediate writes' database.
KMdDb& storageDb()
{
    static KMdDb* db = filledDb(benchRoot() + "/kmddb");
    return *db;
}

void BM_UncachedGet_KMdDb(benchmark::State& state)
{
    KMdDb& db = readDb();
    const QString table = QStringLiteral("maintable");
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    int i = 0;
    QVariant v;
    for (auto _ : state) {
        db.getValue(table, keys[size_t(i++ % kKeys)], v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

// The least a miss costs here: the steps it cannot leave out, taken one
// after the other on the library's own objects and nothing else (no
// handler, no request, no distributor): the host's key conversion, the
// store's read of a named table, the host's value conversion, and the cache
// table found by name and filled with what was read. The store's table and
// keys are the bare anchor's.
void BM_UncachedGet_StepsAlone(benchmark::State& state)
{
    KMdDb& db = readDb();
    static KCCCacheGroup group;
    const QString table = QStringLiteral("maintable");
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    orx::kcc::IConfigService* service = orx::kcc::service();
    int i = 0;
    QVariant out;
    for (auto _ : state) {
        const QString& key = keys[size_t(i++ % kKeys)];
        KCCCache* cache = group.tableFor(table);
        const quint64 since = cache->writeStamp();
        QString storageKey;
        service->toStorageKey(key, &storageKey, 0);
        QVariant stored;
        db.getValue(table, storageKey, stored);
        QVariant v;
        service->fromStoredValue(stored, &v, 0);
        cache->fillValue(key, v, since);
        out = std::move(v);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UncachedGet_BareMdbx(benchmark::State& state)
{
    static BareMdbx bare(benchRoot() + "/bare-read", true);
    std::vector<QByteArray> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k).toUtf8());
    int i = 0;
    for (auto _ : state) {
        const QByteArray& kb = keys[size_t(i++ % kKeys)];
        MDBX_txn* txn = nullptr;
        mdbx_txn_begin(bare.env, nullptr, MDBX_TXN_RDONLY, &txn);
        MDBX_val key{const_cast<char*>(kb.constData()), size_t(kb.size())};
        MDBX_val val;
        mdbx_get(txn, bare.dbi, &key, &val);
        // The same work a store does with what it found: copy it out.
        QString out = QString::fromUtf8(static_cast<const char*>(val.iov_base), int(val.iov_len));
        mdbx_txn_abort(txn);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UncachedGet_Sqlite(benchmark::State& state)
{
    static Sqlite s(benchRoot() + "/read.sqlite");
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(s.db, "INSERT OR REPLACE INTO kv VALUES(?,?)", -1, &ins, nullptr);
        for (int i = 0; i < kKeys; ++i) {
            const QByteArray k = keyAt(i).toUtf8(), v = valueAt(i).toUtf8();
            sqlite3_bind_text(ins, 1, k.constData(), k.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, v.constData(), v.size(), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
    });
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(s.db, "SELECT v FROM kv WHERE k=?", -1, &sel, nullptr);
    std::vector<QByteArray> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k).toUtf8());
    int i = 0;
    for (auto _ : state) {
        const QByteArray& kb = keys[size_t(i++ % kKeys)];
        sqlite3_bind_text(sel, 1, kb.constData(), kb.size(), SQLITE_STATIC);
        QString out;
        if (sqlite3_step(sel) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)),
                                    sqlite3_column_bytes(sel, 0));
        sqlite3_reset(sel);
        benchmark::DoNotOptimize(out);
    }
    sqlite3_finalize(sel);
    state.SetItemsProcessed(state.iterations());
}

// --- 4: queued writes --------------------------------------------------------------------

void BM_QueuedSet_Handler(benchmark::State& state)
{
    auto* h = Plugin::get().handler;
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    int i = 0;
    const QVariant v = valueAt(1);
    // The queue keeps the newest change of each key: it stays at a thousand
    // entries however long this runs.
    for (auto _ : state)
        h->setValue(keys[size_t(i++ % kKeys)], v, mainOptions());
    state.SetItemsProcessed(state.iterations());
}

void BM_QueuedSet_CacheGroup(benchmark::State& state)
{
    KCCCacheGroup group;
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    const QString table = QStringLiteral("maintable");
    const QVariant v = valueAt(1);
    int i = 0;
    for (auto _ : state)
        group.setValue(table, keys[size_t(i++ % kKeys)], v);
    state.SetItemsProcessed(state.iterations());
}

void BM_QueuedSet_QSettings(benchmark::State& state)
{
    prepareIni();
    QSettings s(iniPath(), QSettings::IniFormat);
    std::vector<QString> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(keyAt(k));
    const QVariant v = valueAt(1);
    int i = 0;
    for (auto _ : state)
        s.setValue(keys[size_t(i++ % kKeys)], v);
    state.SetItemsProcessed(state.iterations());
}

// --- 5: a flush of 10,000 records ----------------------------------------------------------

constexpr int kFlushRecords = 10000;

void BM_Flush10k_KMdDb(benchmark::State& state)
{
    KMdDb db;
    QDir(benchRoot() + "/flush").removeRecursively();
    db.openDb(benchRoot() + "/flush");
    std::vector<QString> keys;
    for (int k = 0; k < kFlushRecords; ++k)
        keys.push_back(keyAt(k));
    for (auto _ : state) {
        state.PauseTiming();
        const QString v = freshValue();
        for (const QString& k : keys)
            db.setValue("maintable", k, v, false);
        state.ResumeTiming();
        db.flushAll();
    }
    state.SetItemsProcessed(state.iterations() * kFlushRecords);
}

void BM_Flush10k_BareMdbx(benchmark::State& state)
{
    QDir(benchRoot() + "/bare-flush").removeRecursively();
    BareMdbx bare(benchRoot() + "/bare-flush", false);
    std::vector<QString> keys;
    for (int k = 0; k < kFlushRecords; ++k)
        keys.push_back(keyAt(k));
    for (auto _ : state) {
        const QString v = freshValue();
        MDBX_txn* txn = nullptr;
        mdbx_txn_begin(bare.env, nullptr, MDBX_TXN_READWRITE, &txn);
        for (const QString& k : keys)
            bare.put(txn, k, v);
        mdbx_txn_commit(txn);
    }
    state.SetItemsProcessed(state.iterations() * kFlushRecords);
}

void BM_Flush10k_Sqlite(benchmark::State& state)
{
    Sqlite s(benchRoot() + "/flush.sqlite");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(s.db, "INSERT OR REPLACE INTO kv VALUES(?,?)", -1, &ins, nullptr);
    std::vector<QByteArray> keys;
    for (int k = 0; k < kFlushRecords; ++k)
        keys.push_back(keyAt(k).toUtf8());
    for (auto _ : state) {
        const QByteArray v = freshValue().toUtf8();
        sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
        for (const QByteArray& k : keys) {
            sqlite3_bind_text(ins, 1, k.constData(), k.size(), SQLITE_STATIC);
            sqlite3_bind_text(ins, 2, v.constData(), v.size(), SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
    state.SetItemsProcessed(state.iterations() * kFlushRecords);
}

void BM_Flush10k_QSettingsSync(benchmark::State& state)
{
    const QString path = benchRoot() + "/flush.ini";
    QFile::remove(path);
    QSettings s(path, QSettings::IniFormat);
    std::vector<QString> keys;
    for (int k = 0; k < kFlushRecords; ++k)
        keys.push_back(keyAt(k));
    for (auto _ : state) {
        state.PauseTiming();
        const QString v = freshValue();
        for (const QString& k : keys)
            s.setValue(k, v);
        state.ResumeTiming();
        s.sync();
    }
    state.SetItemsProcessed(state.iterations() * kFlushRecords);
}

// --- 6: write-through -------------------------------------------------------------------

// The event loop waiting in awaitChange, if any. Replies run on the
// benchmark's thread, inside that loop, and end it.
QEventLoop* g_waiting = nullptr;
void replied()
{
    if (g_waiting)
        g_waiting->quit();
}

// As a host waits for its callback: in its event loop, not spinning on a
// core the worker may need. A loop of its own, ended by the reply: polling
// with processEvents outside any loop misses the wake-up under Qt's
// non-GLib event dispatcher. False when `count` still equals `before` after
// 10 s.
bool awaitChange(const std::atomic<int>& count, int before)
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(10000);
    g_waiting = &loop;
    while (count.load() == before && limit.isActive())
        loop.exec();
    g_waiting = nullptr;
    return count.load() != before;
}

std::atomic<int> g_callbacks{0};
std::atomic<int> g_failures{0};
void onDone(bool ok, const QString&, const QVariant&, const QVariantMap&)
{
    g_failures += ok ? 0 : 1;
    ++g_callbacks;
    replied();
}

void BM_FlushWrite_Handler(benchmark::State& state)
{
    auto* h = Plugin::get().handler;
    orx::kcc::FlushOptions f;
    f.callback = &onDone;
    // A sub-database of its own, like the anchors' tables: the commits
    // write the same shape of tree.
    f.valueOptions.subDbName = QStringLiteral("writethrough");
    int i = 0;
    std::vector<qint64> ns;
    for (auto _ : state) {
        const QString v = freshValue();
        const int before = g_callbacks.load();
        const qint64 t0 = nowNs();
        if (!h->flushWrite(keyAt(i % kKeys), v, f)) {
            const QString why = QStringLiteral("flushWrite refused the request (inited=%1, db=%2)")
                                    .arg(h->isInited())
                                    .arg(h->dbPath(f.valueOptions));
            state.SkipWithError(why.toLocal8Bit().constData());
            break;
        }
        ++i;
        if (!awaitChange(g_callbacks, before)) {
            state.SkipWithError("no callback within 10 s of an accepted flushWrite");
            break;
        }
        ns.push_back(nowNs() - t0);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = g_failures.load();
    reportLatencies(state, ns);
}

void BM_FlushWrite_KMdDbImmediate(benchmark::State& state)
{
    KMdDb& db = storageDb();
    const QString table = QStringLiteral("maintable");
    int i = 0;
    for (auto _ : state) {
        db.setValue(table, keyAt(i % kKeys), freshValue(), true);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FlushWrite_BareMdbx(benchmark::State& state)
{
    static BareMdbx bare(benchRoot() + "/bare-put", false);
    int i = 0;
    std::vector<qint64> ns;
    for (auto _ : state) {
        const QString v = freshValue();
        const qint64 t0 = nowNs();
        MDBX_txn* txn = nullptr;
        if (mdbx_txn_begin(bare.env, nullptr, MDBX_TXN_READWRITE, &txn) != MDBX_SUCCESS) {
            state.SkipWithError("mdbx_txn_begin failed");
            break;
        }
        bare.put(txn, keyAt(i % kKeys), v);
        if (mdbx_txn_commit(txn) != MDBX_SUCCESS) {
            state.SkipWithError("mdbx_txn_commit failed");
            break;
        }
        ns.push_back(nowNs() - t0);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    reportLatencies(state, ns);
}

// The least a write-through costs on this machine: the bare put+commit on
// a thread of its own, asked for and answered by queued calls, the host
// waiting in its event loop as above. What the handler adds is the
// difference to this; what the hand-offs cost is its difference to the bare
// put+commit.
// What the hand-off thread uses. Kept past the benchmark when a reply never
// came: the thread may still be inside the commit, using all of it.
struct Handoff {
    Handoff()
    {
        worker.moveToThread(&thread);
        thread.start();
    }
    QThread thread;
    QObject worker;  // lives on `thread`
    QObject host;    // lives on the benchmark's thread
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
};

void BM_FlushWrite_BareMdbxHandoff(benchmark::State& state)
{
    static BareMdbx bare(benchRoot() + "/bare-handoff", false);
    auto* h = new Handoff;
    bool gaveUp = false;
    int i = 0;
    std::vector<qint64> ns;
    for (auto _ : state) {
        const QString k = keyAt(i++ % kKeys);
        const QString v = freshValue();
        const int before = h->done.load();
        const qint64 t0 = nowNs();
        QMetaObject::invokeMethod(
            &h->worker,
            [h, k, v] {
                MDBX_txn* txn = nullptr;
                bool ok =
                    mdbx_txn_begin(bare.env, nullptr, MDBX_TXN_READWRITE, &txn) == MDBX_SUCCESS;
                if (ok) {
                    bare.put(txn, k, v);
                    ok = mdbx_txn_commit(txn) == MDBX_SUCCESS;
                }
                QMetaObject::invokeMethod(
                    &h->host,
                    [h, ok] {
                        h->failed += ok ? 0 : 1;
                        ++h->done;
                        replied();
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        if (!awaitChange(h->done, before)) {
            state.SkipWithError("no reply within 10 s from the hand-off thread");
            gaveUp = true;
            break;
        }
        ns.push_back(nowNs() - t0);
    }
    h->thread.quit();
    if (gaveUp)
        return;  // `h` stays allocated: the thread may never come back
    h->thread.wait();
    if (h->failed.load() > 0)
        state.SkipWithError("a bare put+commit on the hand-off thread failed");
    delete h;
    state.SetItemsProcessed(state.iterations());
    reportLatencies(state, ns);
}

// --- 7: start-up -------------------------------------------------------------------------

void BM_Startup_Handler(benchmark::State& state)
{
    Plugin& p = Plugin::get();
    p.stop();  // the database exists; each iteration is a process start
    for (auto _ : state) {
        p.start();
        state.PauseTiming();
        p.stop();
        state.ResumeTiming();
    }
    p.start();
}

void BM_Startup_BareMdbx(benchmark::State& state)
{
    const QString folder = benchRoot() + "/bare-start";
    {
        BareMdbx warm(folder, true);
    }
    for (auto _ : state) {
        auto bare = std::make_unique<BareMdbx>(folder, false);
        MDBX_txn* txn = nullptr;
        mdbx_txn_begin(bare->env, nullptr, MDBX_TXN_READWRITE, &txn);
        bare->put(txn, "start", "1");
        mdbx_txn_commit(txn);
        state.PauseTiming();
        bare.reset();
        state.ResumeTiming();
    }
}

void BM_Startup_QSettings(benchmark::State& state)
{
    prepareIni();
    for (auto _ : state) {
        QSettings s(iniPath(), QSettings::IniFormat);
        benchmark::DoNotOptimize(s.value(keyAt(1)));
    }
}

// --- uninit with nothing pending ---------------------------------------------

void BM_Uninit_Handler(benchmark::State& state)
{
    Plugin& p = Plugin::get();
    p.stop();
    for (auto _ : state) {
        state.PauseTiming();
        auto* h = p.create();
        h->init(QVariantMap());
        state.ResumeTiming();
        h->uninit();
        state.PauseTiming();
        p.destroy();
        state.ResumeTiming();
    }
    p.start();
}

// The least a stop of a worker thread costs: a thread started, asked to
// quit and waited for.
void BM_Uninit_QThreadAnchor(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QThread t;
        t.start();
        state.ResumeTiming();
        t.quit();
        t.wait();
    }
}

// --- 8: memory per cached entry ------------------------------------------------------------

// Bytes the allocator has handed out and not taken back.
qint64 residentBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}

constexpr int kMemoryEntries = 100000;

void BM_Memory_Handler(benchmark::State& state)
{
    Plugin& p = Plugin::get();
    for (auto _ : state) {
        auto* h = p.handler;
        orx::kcc::ValueOptions o;
        o.subDbName = QStringLiteral("memory");
        // Fill the file, restart with an empty cache, then read every key.
        for (int i = 0; i < kMemoryEntries; ++i)
            h->setValue(keyAt(i), valueAt(i), o);
        p.stop();
        p.start();
        h = p.handler;
        const qint64 before = residentBytes();
        QVariant v;
        for (int i = 0; i < kMemoryEntries; ++i)
            h->getValue(keyAt(i), &v, o);
        const qint64 after = residentBytes();
        state.counters["bytes_per_entry"] = double(after - before) / kMemoryEntries;
    }
}

void BM_Memory_QHash(benchmark::State& state)
{
    for (auto _ : state) {
        const qint64 before = residentBytes();
        auto* hash = new QHash<QString, QVariant>;
        for (int i = 0; i < kMemoryEntries; ++i)
            hash->insert(keyAt(i), QVariant(valueAt(i)));
        const qint64 after = residentBytes();
        state.counters["bytes_per_entry"] = double(after - before) / kMemoryEntries;
        benchmark::DoNotOptimize(hash);
        // Kept: freeing would hand pages back to the next measurement.
    }
}

}  // namespace

BENCHMARK(BM_CachedGet_Handler)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_CachedGet_HandlerWithWriter)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_CachedGet_LockedQHash)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_CachedGet_QSettings)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_CachedGet_CacheGroup);
BENCHMARK(BM_CachedGetLatency_DuringFlush)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncachedGet_Handler);
BENCHMARK(BM_UncachedGet_KMdDb);
BENCHMARK(BM_UncachedGet_StepsAlone);
BENCHMARK(BM_UncachedGet_BareMdbx);
BENCHMARK(BM_UncachedGet_Sqlite);
BENCHMARK(BM_QueuedSet_Handler);
BENCHMARK(BM_QueuedSet_CacheGroup);
BENCHMARK(BM_QueuedSet_QSettings);
BENCHMARK(BM_Flush10k_KMdDb)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Flush10k_BareMdbx)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Flush10k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Flush10k_QSettingsSync)->Unit(benchmark::kMillisecond)->Iterations(10);
// A durable commit's time moves with the disk: a second per repetition
// averages more of it than the default.
BENCHMARK(BM_FlushWrite_Handler)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FlushWrite_KMdDbImmediate)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FlushWrite_BareMdbx)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FlushWrite_BareMdbxHandoff)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_Startup_Handler)->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_Startup_BareMdbx)->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_Startup_QSettings)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_Uninit_Handler)->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_Uninit_QThreadAnchor)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_Memory_Handler)->Iterations(1);
BENCHMARK(BM_Memory_QHash)->Iterations(1);

int main(int argc, char** argv)
{
    // --kcc_plugin=PATH: measure another build's plug-in.
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--kcc_plugin=")) {
            pluginPath() = QString::fromLocal8Bit(a.mid(int(strlen("--kcc_plugin="))));
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Plugin::get().stop();
    benchmark::Shutdown();
    return 0;
}
