/*
 * Reads a store's database file directly through libmdbx, in read-only mode. open() must succeed
 * before tables(), entries() or value() is called; each of these then runs in its own short read
 * transaction and copies what it finds, so results outlive the transaction. A missing sub-database
 * or key is an ordinary answer, not an error; other libmdbx codes become a message and a false
 * return. The size limits also work without an open database, falling back to those of the default
 * page size.
 */
#include "kccoffline.h"

#include "env/kcclayout.h"
#include "env/kccsettingkeys.h"
#include "kccplaces.h"
#include "mdb/kmdbxext.h"
#include "mdb/kmdlimits.h"
#include "mdb/kmdlockfile.h"
#include "platform/kccutf8.h"
#include "sdk/kccnames.h"

#include <mdbx.h>
#include <QFile>
#include <QFileInfo>

namespace {

// Ends a read-only transaction on every path.
class ReadTxn {
public:
    // A failed begin is only recorded: callers must test rc() before they use get().
    explicit ReadTxn(MDBX_env* env)
    {
        m_rc = mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &m_txn);
    }
    // Aborting is the normal end of a read-only transaction, as there is nothing to commit. It
    // frees the reader slot, which would otherwise hold back the reuse of old pages.
    ~ReadTxn()
    {
        if (m_txn)
            mdbx_txn_abort(m_txn);
    }
    // A copy would abort the same transaction a second time.
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    int rc() const { return m_rc; }
    MDBX_txn* get() const { return m_txn; }

private:
    MDBX_txn* m_txn = nullptr;
    int m_rc = 0;
};

// Borrows the array's memory without copying, so b must outlive every use of the result. The cast
// is needed because iov_base is not const; the calls here only read through it.
MDBX_val val(const QByteArray& b)
{
    MDBX_val v;
    v.iov_base = const_cast<char*>(b.constData());
    v.iov_len = size_t(b.size());
    return v;
}

// Makes a deep copy, because libmdbx hands out pointers into its mapped file that are valid only
// while the transaction lasts.
QByteArray bytes(const MDBX_val& v)
{
    return QByteArray(static_cast<const char*>(v.iov_base), int(v.iov_len));
}

// Opens `table` in `txn`: 0, MDBX_NOTFOUND when there is none, else an error.
int openTable(MDBX_txn* txn, const QByteArray& table, MDBX_dbi* dbi)
{
    MDBX_val name = val(table);
    // The name goes in with its length, so it needs no terminating NUL. MDBX_INCOMPATIBLE is what
    // a plain record of the main database gives, and it is turned into "not found" so that callers
    // skip it.
    const int rc = mdbx_dbi_open2(txn, &name, MDBX_DB_ACCEDE, dbi);
    return rc == MDBX_INCOMPATIBLE ? MDBX_NOTFOUND : rc;
}

// The catalogue of the main database: one record per sub-database (other
// tools may also keep plain records there, which are no sub-databases).
int catalogue(MDBX_txn* txn, QList<QByteArray>* names)
{
    MDBX_dbi main = 0;
    // A null name opens the main database itself.
    int rc = mdbx_dbi_open(txn, nullptr, MDBX_DB_ACCEDE, &main);
    MDBX_cursor* c = nullptr;
    if (rc == MDBX_SUCCESS)
        rc = mdbx_cursor_open(txn, main, &c);
    if (rc != MDBX_SUCCESS)
        return rc;
    MDBX_val k, d;
    // Running off the end gives MDBX_NOTFOUND, which is the normal finish and is returned as
    // success. Plain records are collected too; tables() sorts them out by opening each name.
    for (rc = mdbx_cursor_get(c, &k, &d, MDBX_FIRST); rc == MDBX_SUCCESS;
         rc = mdbx_cursor_get(c, &k, &d, MDBX_NEXT))
        names->append(bytes(k));
    mdbx_cursor_close(c);
    return rc == MDBX_NOTFOUND ? MDBX_SUCCESS : rc;
}

}  // namespace

QString kccMdbxText(int rc) { return QString::fromLocal8Bit(mdbx_strerror(rc)); }

KccOfflineDb::~KccOfflineDb() { close(); }

void KccOfflineDb::close()
{
    // The pointer is cleared afterwards, so close() may run again from open() or the destructor
    // without harm.
    if (m_env)
        mdbx_env_close_ex(m_env, false);
    m_env = nullptr;
}

// Needs m_folder set and no open environment. Each step runs only if the one before succeeded, and
// both options have to be set before mdbx_env_open.
bool KccOfflineDb::openWith(int maxTables, QString* error)
{
    int rc = mdbx_env_create(&m_env);
    if (rc == MDBX_SUCCESS)
        rc = mdbx_env_set_option(m_env, MDBX_opt_max_db, uint64_t(maxTables));
    // The reader table's size is fixed by whoever sets up the lock file:
    // the same as the plug-in's.
    if (rc == MDBX_SUCCESS)
        rc = mdbx_env_set_option(m_env, MDBX_opt_max_readers, 256);
    // On a full disk the lock file could not take libmdbx's first write.
    if (rc == MDBX_SUCCESS)
        rc = kmdlockfile::allocate(QFile::encodeName(m_folder).constData(), 256);
    if (rc == MDBX_SUCCESS) {
        // As the plug-in would, should this process set up the lock file.
        mdbx_kcc_set_lockfile_mode(kccReadSetting(kccsettings::kSetupMode, 0).toInt());
        // MDBX_ACCEDE joins a database that another process already has open, taking over its mode
        // instead of failing on a mismatch.
        rc = mdbx_env_open(m_env, QFile::encodeName(m_folder).constData(),
                           MDBX_RDONLY | MDBX_ACCEDE, 0640);
    }
    if (rc != MDBX_SUCCESS) {
        // An environment that failed to open still has to be closed. Clearing m_env then lets the
        // size limits fall back to their defaults.
        if (m_env)
            mdbx_env_close_ex(m_env, false);
        m_env = nullptr;
        *error =
            QStringLiteral("cannot open the database in %1 (%2)").arg(m_folder, kccMdbxText(rc));
        return false;
    }
    return true;
}

bool KccOfflineDb::open(const QString& folder, QString* error)
{
    close();
    m_folder = folder;
    if (folder.isEmpty()) {
        *error = QStringLiteral("the store has no database folder");
        return false;
    }
    const QFileInfo file(kcclayout::dbFilePath(folder));
    if (!file.exists() || !file.isFile()) {
        *error = file.exists()
                     ? QStringLiteral("%1 is not a regular file").arg(file.filePath())
                     : QStringLiteral("there is no database file %1").arg(file.filePath());
        return false;
    }
    if (!openWith(1024, error))
        return false;
    // Enough handles for every sub-database of the file.
    QList<QByteArray> names;
    int rc = MDBX_SUCCESS;
    {
        // The inner block ends the transaction before any close() below, since an environment must
        // not be closed while a transaction is using it.
        ReadTxn txn(m_env);
        rc = txn.rc() != MDBX_SUCCESS ? txn.rc() : catalogue(txn.get(), &names);
    }
    if (rc != MDBX_SUCCESS) {
        *error = QStringLiteral("cannot read the database in %1 (%2)").arg(folder, kccMdbxText(rc));
        close();
        return false;
    }
    // The handle limit is fixed once the environment is open, so a larger one means opening it
    // again: 1500 records lead to 1564 handles. Up to 1000 records, the first 1024 suffice.
    if (names.size() > 1000) {
        close();
        return openWith(qMin(names.size() + 64, int(MDBX_MAX_DBI)), error);
    }
    return true;
}

bool KccOfflineDb::tables(QList<QByteArray>* names, QString* error) const
{
    ReadTxn txn(m_env);
    QList<QByteArray> all;
    int rc = txn.rc();
    if (rc == MDBX_SUCCESS)
        rc = catalogue(txn.get(), &all);
    for (const QByteArray& n : qAsConst(all)) {
        if (rc != MDBX_SUCCESS)
            break;
        MDBX_dbi dbi = 0;
        const int open = openTable(txn.get(), n, &dbi);
        // Names are appended as they are confirmed, so after an error the list may hold a part of
        // them.
        if (open == MDBX_SUCCESS)
            names->append(n);
        else if (open != MDBX_NOTFOUND)
            rc = open;
    }
    if (rc != MDBX_SUCCESS) {
        *error = QStringLiteral("cannot read the sub-databases of %1 (%2)")
                     .arg(m_folder, kccMdbxText(rc));
        return false;
    }
    return true;
}

bool KccOfflineDb::entries(const QByteArray& table, QList<KccEntry>* out, bool* exists,
                           QString* error) const
{
    *exists = false;
    ReadTxn txn(m_env);
    MDBX_dbi dbi = 0;
    int rc = txn.rc();
    if (rc == MDBX_SUCCESS)
        rc = openTable(txn.get(), table, &dbi);
    // No such sub-database: success with exists left false and nothing added to out.
    if (rc == MDBX_NOTFOUND)
        return true;
    MDBX_cursor* c = nullptr;
    if (rc == MDBX_SUCCESS)
        rc = mdbx_cursor_open(txn.get(), dbi, &c);
    if (rc == MDBX_SUCCESS) {
        *exists = true;
        MDBX_val k, d;
        for (rc = mdbx_cursor_get(c, &k, &d, MDBX_FIRST); rc == MDBX_SUCCESS;
             rc = mdbx_cursor_get(c, &k, &d, MDBX_NEXT))
            out->append({bytes(k), bytes(d)});
        mdbx_cursor_close(c);
        // The cursor reached the end. Any other code falls through to the error, with the entries
        // read so far still in out.
        if (rc == MDBX_NOTFOUND)
            return true;
    }
    *error = QStringLiteral("cannot read the sub-database %1 (%2)")
                 .arg(kccFromUtf8(table), kccMdbxText(rc));
    return false;
}

bool KccOfflineDb::value(const QByteArray& table, const QByteArray& key, QByteArray* out,
                         bool* found, QString* error) const
{
    *found = false;
    ReadTxn txn(m_env);
    MDBX_dbi dbi = 0;
    int rc = txn.rc();
    if (rc == MDBX_SUCCESS)
        rc = openTable(txn.get(), table, &dbi);
    if (rc == MDBX_SUCCESS) {
        MDBX_val k = val(key), d;
        rc = mdbx_get(txn.get(), dbi, &k, &d);
        if (rc == MDBX_SUCCESS) {
            *out = bytes(d);
            *found = true;
        }
    }
    // A missing sub-database and a missing key look the same to the caller: true, with found left
    // false.
    if (rc == MDBX_SUCCESS || rc == MDBX_NOTFOUND)
        return true;
    *error = QStringLiteral("cannot read %1 (%2)").arg(m_folder, kccMdbxText(rc));
    return false;
}

// Returns 0 both without an open database and when the query fails.
uint64_t KccOfflineDb::lastTxnId() const
{
    MDBX_envinfo info;
    if (!m_env || mdbx_env_info_ex(m_env, nullptr, &info, sizeof info) != MDBX_SUCCESS)
        return 0;
    return info.mi_recent_txnid;
}

int KccOfflineDb::maxKeySize() const
{
    // An open database answers for its own page size, which may differ from the default one.
    return m_env ? mdbx_env_get_maxkeysize_ex(m_env, MDBX_DB_DEFAULTS) : defaultMaxKeySize();
}

int KccOfflineDb::maxValueSize() const
{
    return m_env ? mdbx_env_get_maxvalsize_ex(m_env, MDBX_DB_DEFAULTS) : defaultMaxValueSize();
}

int KccOfflineDb::defaultMaxKeySize() { return int(mdbx_limits_keysize_max(-1, MDBX_DB_DEFAULTS)); }

// The store's own limits at the default page, which sit below libmdbx's.
int KccOfflineDb::defaultMaxValueSize()
{
    // The smaller of the two limits wins; -1 asks libmdbx for its default page size.
    return int(qMin<qint64>(mdbx_limits_valsize_max(-1, MDBX_DB_DEFAULTS),
                            kmdlimits::valueLimitFor(qint64(mdbx_default_pagesize()))));
}

int KccOfflineDb::defaultMaxNameSize()
{
    return kmdlimits::nameLimit(int(mdbx_limits_keysize_max(-1, MDBX_DB_DEFAULTS)),
                                int(mdbx_limits_pairsize4page_max(-1, MDBX_DB_DEFAULTS)));
}

bool KccOfflineDb::isInternal(const QByteArray& table, const QByteArray& key)
{
    // checkLimits() and verify() share this test, so what an import may not write is also what the
    // read-back ignores.
    return table == kccnames::kDefaultSubDb && key == kccnames::kProbeKey;
}
