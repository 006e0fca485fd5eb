#include "kmddb.h"

#include "mdb/kmdascii.h"
#include "mdb/kmdcursor.h"
#include "mdb/kmddbsubdatabase.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdfolder.h"
#include "mdb/kmdlimits.h"
#include "mdb/kmdtxn.h"
#include "platform/kccplatform.h"
#include "platform/kccutf8.h"
#include "sdk/kccdefaultname.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <memory>

using orx::kcc::BatchOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {

// The UTF-8 length of `s`, or -1 when `s` holds a lone surrogate: UTF-8
// cannot carry one (QString::toUtf8 writes '?' in its place, so two
// different strings would be stored as one).
qint64 utf8Length(const QString& s)
{
    const int ascii = kmdAsciiPrefix(s.constData(), s.size());
    const QChar* p = s.constData() + ascii;
    const QChar* const end = s.constData() + s.size();
    qint64 n = ascii;
    for (; p != end; ++p) {
        const ushort c = p->unicode();
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            n += 2;
        } else if (QChar::isHighSurrogate(c)) {
            if (p + 1 == end || !(p + 1)->isLowSurrogate())
                return -1;
            ++p;
            n += 4;
        } else if (QChar::isLowSurrogate(c)) {
            return -1;
        } else {
            n += 3;
        }
    }
    return n;
}

// Bytes that are not UTF-8 text, as valueTextLength's answer.
constexpr qint64 kNotUtf8 = -2;
// A valid value with no text form (a map, say): stored, it would be empty
// text it never was.
constexpr qint64 kNoText = -3;

// For a value whose text is empty: whether that text would lose what it
// holds (a map or list with items, several strings, a type with no text).
bool losesItsValue(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::QVariantMap:
        return !v.toMap().isEmpty();
    case QMetaType::QVariantHash:
        return !v.toHash().isEmpty();
    case QMetaType::QVariantList:
        return !v.toList().isEmpty();
    case QMetaType::QStringList:
        return v.toStringList().size() > 1;  // one string is its own text
    case QMetaType::QByteArrayList:
        return !v.value<QByteArrayList>().isEmpty();  // no text even for one item
    default: {
        // Qt may promise a conversion it then cannot make (a JSON number).
        QVariant text(v);
        return !text.convert(QMetaType::QString);
    }
    }
}

// The UTF-8 length of a value's text form (-1: a lone surrogate; kNotUtf8;
// kNoText). Numbers, booleans and an invalid variant (stored as empty text)
// give short ASCII text: nothing to check.
qint64 valueTextLength(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return 0;
    case QMetaType::QString:
        return utf8Length(*static_cast<const QString*>(v.constData()));
    case QMetaType::QByteArray: {
        // Stored as they are: only well-formed UTF-8 is text.
        const QByteArray& b = *static_cast<const QByteArray*>(v.constData());
        return kccIsUtf8(b) ? b.size() : kNotUtf8;
    }
    default: {
        // The text is what the store writes (toString). Empty text for a
        // value that holds something it cannot carry is refused; a null
        // value (a failed parse, say) is stored as empty text, as an
        // invalid one is.
        const QString text = v.toString();
        return text.isEmpty() && !v.isNull() && losesItsValue(v) ? kNoText : utf8Length(text);
    }
    }
}

// The default sub-database's name; callers mostly pass a copy of the
// naming rule's static string, which compares by its data at once.
bool isDefaultName(const QString& name) { return kccSameText(name, kccDefaultSubDbName()); }

}  // namespace

KMdDb::KMdDb() = default;

KMdDb::~KMdDb()
{
    KccWriteLocker state(&m_stateLock);
    if (m_env)
        closeLocked();
}

bool KMdDb::ready() const { return m_env && m_env->isOpen(); }

qint64 KMdDb::mapSizeForFile(qint64 fileSize)
{
    if (fileSize < 0)
        return 0x2000000;
    const qint32 size = static_cast<qint32>(fileSize);
    if (size < 16777216)
        return 0x2000000;
    if (size < 33554432)
        return 0x4000000;
    if (size < 67108864)
        return 0x8000000;
    return KMdEnv::maxDbSize();
}

bool KMdDb::openDb(const QString& folder)
{
    KccWriteLocker state(&m_stateLock);
    return openLocked(folder);
}

bool KMdDb::openLocked(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    if (!m_env)
        m_env = new KMdEnv;
    if (!QFileInfo::exists(folder))
        kccplatform::makePath(folder);
    m_folder = folder;
    // libmdbx takes a path naming a file as the data file itself: only a
    // folder is opened, never a file kept at its place (nor one a link
    // there points to).
    if (!QFileInfo(folder).isDir()) {
        KCC_LOG("KMdDb::openDb", kccMessage("open env refused, not a folder, dbName=%1", folder));
        m_env->refuseOpen(ENOTDIR);
        return false;
    }
    // No process opens files that another is replacing; an interrupted
    // replacement is finished (or dropped) first.
    const bool interrupted = KMdFolder::hasInterrupted(folder);
    KMdFolderLock lock(folder, interrupted, kFolderWaitMs);
    if (!lock.held()) {
        KCC_LOG("KMdDb::openDb",
                kccMessage("open env refused, the folder is being restored, dbName=%1", folder));
        m_env->refuseOpen(MDBX_BUSY);
        return false;
    }
    if (interrupted)
        KMdFolder::finishInterrupted(folder);
    const QFileInfo dataFile(KMdFolder::dataFile(folder, false));
    m_env->setDbSize(mapSizeForFile(dataFile.exists() ? dataFile.size() : -1));
    // libmdbx would make a new database of a file shorter than its meta
    // pages, and shorten one that is cut short: such a file is damage.
    const KMdFolder::DataFile state = KMdFolder::inspect(folder);
    if (state == KMdFolder::DataFile::Damaged || state == KMdFolder::DataFile::NotAFile) {
        KCC_LOG("KMdDb::openDb", kccMessage("open env refused, the data file is %1, dbName=%2",
                                            QLatin1String(KMdFolder::name(state)), folder));
        m_env->refuseOpen(state == KMdFolder::DataFile::Damaged ? MDBX_CORRUPTED : MDBX_INVALID);
        return false;
    }
    const int mode = m_lockFileMode;
    m_env->setLockFileMode(mode);
    KCC_LOG("KMdDb::openDb", kccMessage("open env, openLockFileMode=%1, dbName=%2", mode, folder));
    const QByteArray native = QFile::encodeName(folder);
    const bool opened = m_env->openEnvW(native.constData());
    if (opened)
        readLimits();
    return opened;
}

void KMdDb::readLimits()
{
    MDBX_env* env = m_env->mdbxEnv();
    const int key = mdbx_env_get_maxkeysize_ex(env, MDBX_DB_DEFAULTS);
    const int pair = mdbx_env_get_pairsize4page_max(env, MDBX_DB_DEFAULTS);
    const qint64 value = mdbx_env_get_maxvalsize_ex(env, MDBX_DB_DEFAULTS);
    MDBX_dbi tables = 0;
    if (mdbx_env_get_maxdbs(env, &tables) != MDBX_SUCCESS)
        tables = 0;
    m_keyLimit.store(key > 0 ? key : 0, std::memory_order_relaxed);
    m_nameLimit.store(kmdlimits::nameLimit(key, pair), std::memory_order_relaxed);
    // Unknown, the smallest page gives the smallest (safe) limit.
    MDBX_stat stat{};
    const qint64 page = mdbx_env_stat_ex(env, nullptr, &stat, sizeof(stat)) == MDBX_SUCCESS
                            ? qint64(stat.ms_psize)
                            : qint64(MDBX_MIN_PAGESIZE);
    m_valueLimit.store(qBound<qint64>(0, value, kmdlimits::valueLimitFor(page)),
                       std::memory_order_relaxed);
    m_tableLimit.store(int(tables), std::memory_order_relaxed);
}

bool KMdDb::reopenDb()
{
    KccWriteLocker state(&m_stateLock);
    if (m_folder.isEmpty())
        return false;
    closeLocked();
    return openLocked(m_folder);
}

void KMdDb::closeDb()
{
    KccWriteLocker state(&m_stateLock);
    closeLocked();
}

void KMdDb::closeLocked()
{
    if (!m_env)
        return;
    int left = flushRetryingLocked(kCloseFlushMs);
    if (left && rebindLocked())
        left = flushRetryingLocked(kCloseFlushMs);
    if (left)
        KCC_LOG("KMdDb::closeDb", kccMessage("close with %1 queued records not written", left));
    {
        KccWriteLocker locker(&m_registryLock);
        m_mainSub.store(nullptr, std::memory_order_release);
        m_subDatabases.clear();
    }
    delete m_env;
    m_env = nullptr;
    setWritable(false);
}

bool KMdDb::checkName(const char* tag, const QString& name) const
{
    // libmdbx takes table names as C strings: a NUL would cut the name short
    // (aliasing another table, or none at all).
    if (name.isEmpty()) {
        if (tag)
            KCC_LOG(tag, QStringLiteral("refused, empty sub-database name"));
        return false;
    }
    if (name.contains(QChar(0))) {
        if (tag)
            KCC_LOG(tag, kccMessage("refused, sub-database name holds NUL, name=%1", name));
        return false;
    }
    const qint64 bytes = utf8Length(name);
    if (bytes < 0) {
        if (tag)
            KCC_LOG(tag,
                    kccMessage("refused, sub-database name is not valid UTF-16, name=%1", name));
        return false;
    }
    const int limit = nameLimit();
    if (limit > 0 && bytes > limit) {
        if (tag)
            KCC_LOG(tag, kccMessage("refused, sub-database name longer than %1 bytes, name=%2",
                                    limit, name));
        return false;
    }
    return true;
}

bool KMdDb::checkRecord(const char* tag, const QString& key, const QVariant* value) const
{
    if (key.isEmpty()) {
        KCC_LOG(tag, QStringLiteral("refused, empty key"));
        return false;
    }
    const qint64 bytes = utf8Length(key);
    if (bytes < 0) {
        KCC_LOG(tag, kccMessage("refused, key is not valid UTF-16, key=%1", key));
        return false;
    }
    const int limit = keyLimit();
    if (limit > 0 && bytes > limit) {
        KCC_LOG(tag, kccMessage("refused, key longer than %1 bytes, key=%2", limit, key));
        return false;
    }
    if (!value)
        return true;
    const qint64 valueBytes = valueTextLength(*value);
    if (valueBytes == kNotUtf8) {
        KCC_LOG(tag, kccMessage("refused, value is not valid UTF-8, key=%1", key));
        return false;
    }
    if (valueBytes == kNoText) {
        KCC_LOG(tag, kccMessage("refused, value has no text form, key=%1", key));
        return false;
    }
    if (valueBytes < 0) {
        KCC_LOG(tag, kccMessage("refused, value is not valid UTF-16, key=%1", key));
        return false;
    }
    const qint64 valueMax = valueLimit();
    if (valueMax > 0 && valueBytes > valueMax) {
        KCC_LOG(tag, kccMessage("refused, value longer than %1 bytes, key=%2", valueMax, key));
        return false;
    }
    return true;
}

bool KMdDb::checkItems(const char* tag, const QList<VantorelBatchData>& items, int batchMode,
                       QList<VantorelBatchData>& out) const
{
    out.reserve(items.size());
    for (const VantorelBatchData& item : items) {
        if (item.op != 1 && item.op != 2)
            continue;
        if (checkRecord(tag, item.key, item.op == 1 ? &item.value : nullptr))
            out.append(item);
        else if (batchMode == 1)
            return false;
    }
    return true;
}

QSharedPointer<KMdDbSubDatabase> KMdDb::subDatabase(const QString& name, const char* tag)
{
    {
        KccReadLocker locker(&m_registryLock);
        if (const auto* sub = m_subDatabases.find(name))
            return *sub;
    }
    // Only names that can be held are registered, so a registered one needs
    // no check again.
    if (!checkName(tag, name))
        return {};
    KccWriteLocker locker(&m_registryLock);
    QSharedPointer<KMdDbSubDatabase>& sub = m_subDatabases.upsert(name);
    if (!sub) {
        sub = QSharedPointer<KMdDbSubDatabase>::create(name);
        if (isDefaultName(name))
            m_mainSub.store(sub.data(), std::memory_order_release);
    }
    return sub;
}

KMdDbSubDatabase* KMdDb::borrowSubDatabase(const QString& name, const char* tag)
{
    if (isDefaultName(name)) {
        if (KMdDbSubDatabase* sub = m_mainSub.load(std::memory_order_acquire))
            return sub;
    }
    {
        KccReadLocker locker(&m_registryLock);
        if (const auto* sub = m_subDatabases.find(name))
            return sub->data();
    }
    return subDatabase(name, tag).data();
}

bool KMdDb::inFile(const QByteArray& name)
{
    KMdReadOnlyTxn txn;
    if (!txn.begin(m_env, nullptr, MDBX_TXN_RDONLY) || !txn.openTable(QByteArray(), 0))
        return true;
    const std::unique_ptr<KMdCursor> cursor(txn.createCursor());
    KMdVal found, data;
    const int rc = cursor ? cursor->find(KMdVal(name), found, data) : MDBX_EINVAL;
    return rc != MDBX_NOTFOUND;
}

// A table another tool made with flags of its own cannot take this store's
// writes (libmdbx refuses them): what is asked of it is refused now, instead
// of being queued, retried at every flush and given up at close. Whether a
// table is such is learnt when this process first reads it or first writes
// to it, whichever comes first (both make it a table the process holds).
inline bool KMdDb::tableTakesWrites(const char* tag, KMdDbSubDatabase* sub)
{
    return (sub->holdsTable() && !sub->writesRefused()) || learnTableTakesWrites(tag, sub);
}

bool KMdDb::learnTableTakesWrites(const char* tag, KMdDbSubDatabase* sub)
{
    if (!sub->holdsTable() && inFile(sub->name())) {
        KMdReadOnlyTxn txn;
        if (txn.begin(m_env, nullptr, MDBX_TXN_RDONLY) && txn.openTable(sub->name(), 0))
            sub->setWritesRefused(txn.tableRefusesPlainWrites());
    }
    if (!sub->writesRefused())
        return true;
    KCC_LOG(tag, kccMessage("refused, sub-database made with flags this store cannot write, "
                            "name=%1",
                            kccFromUtf8(sub->name())));
    return false;
}

bool KMdDb::reserveTables(const char* tag, const QVector<KMdDbSubDatabase*>& subs)
{
    QVector<KMdDbSubDatabase*> needed;
    for (KMdDbSubDatabase* sub : subs)
        if (!sub->holdsTable() && !needed.contains(sub))
            needed.append(sub);
    if (needed.isEmpty())
        return true;
    const int limit = tableLimit();
    if (limit <= 0)
        return true;
    KccMutexLocker tableLocker(&m_tableLock);
    // What the file holds: the names in libmdbx's catalogue.
    QSet<QByteArray> names;
    {
        KMdReadOnlyTxn txn;
        if (txn.begin(m_env, nullptr, MDBX_TXN_RDONLY) && txn.openTable(QByteArray(), 0)) {
            const std::unique_ptr<KMdCursor> cursor(txn.createCursor());
            KMdVal key, data;
            for (int rc = cursor ? cursor->first(key, data) : MDBX_EINVAL; rc == MDBX_SUCCESS;
                 rc = cursor->next(key, data))
                names.insert(key.toByteArray());
        }
    }
    // What this process holds: handles, and tables that accepted writes
    // will create.
    QSet<QByteArray> held;
    {
        KccReadLocker locker(&m_registryLock);
        for (const auto& sub : m_subDatabases.values())
            if (sub->holdsTable() || sub->pendingCount() > 0)
                held.insert(sub->name());
    }
    bool someNew = false;
    for (KMdDbSubDatabase* sub : qAsConst(needed)) {
        someNew = someNew || !names.contains(sub->name());
        held.insert(sub->name());
    }
    // Every handle takes one of the environment's slots; a new table must
    // also leave the file within the limit that every process opens with.
    const int handles = held.size();
    const int inFile = (names | held).size();
    if (handles > limit || (someNew && inFile > limit)) {
        KCC_LOG(tag, kccMessage("refused, %1 named databases reached, name=%2", limit,
                                kccFromUtf8(needed.first()->name())));
        return false;
    }
    for (KMdDbSubDatabase* sub : qAsConst(needed))
        sub->setHoldsTable(true);
    return true;
}

bool KMdDb::acceptsTables(const char* tag, const QStringList& subDbs, bool write)
{
    KccReadLocker state(&m_stateLock);
    if (!ready()) {
        for (const QString& name : subDbs)
            if (!checkName(tag, name))
                return false;
        return true;
    }
    QVector<QSharedPointer<KMdDbSubDatabase>> keep;
    QVector<KMdDbSubDatabase*> subs;
    for (const QString& name : subDbs) {
        const auto sub = subDatabase(name, tag);
        if (!sub)
            return false;
        keep.append(sub);
        subs.append(sub.data());
    }
    return !write || reserveTables(tag, subs);
}

bool KMdDb::acceptsRecord(const char* tag, const QString& key, const QVariant* value)
{
    return checkRecord(tag, key, value);
}

bool KMdDb::getValue(const QString& subDb, const QString& key, QVariant& value, quint64* snapshot)
{
    static const char* const tag = "KMdDb::getValue";
    if (snapshot)
        *snapshot = 0;
    KccReadLocker state(&m_stateLock);
    if (!ready())
        return false;
    KMdDbSubDatabase* sub = borrowSubDatabase(subDb, tag);
    return sub && checkRecord(tag, key, nullptr) && sub->getValue(m_env, key, value, snapshot);
}

bool KMdDb::setValue(const QString& subDb, const QString& key, const QVariant& value,
                     bool immediate, KDataBaseQueuedHook* onQueued)
{
    static const char* const tag = "KMdDb::setValue";
    return rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) {
        if (!ready())
            return false;
        KMdDbSubDatabase* sub = borrowSubDatabase(subDb, tag);
        return sub && checkRecord(tag, key, &value) && tableTakesWrites(tag, sub) &&
               (sub->holdsTable() || reserveTables(tag, {sub})) &&
               sub->setValue(m_env, key, value, immediate, onQueued);
    });
}

int KMdDb::probeWrite(const QString& subDb, const QString& key, const QVariant& value)
{
    // The probe is not held to the named-database count: it proves the file
    // takes a write, whatever tables other tools put in it.
    return rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) {
        if (!ready())
            return int(MDBX_EINVAL);
        if (subDb.isEmpty() || key.isEmpty())
            return int(MDBX_EINVAL);
        const auto sub = subDatabase(subDb);
        return sub ? sub->probeWrite(m_env, key, value) : int(MDBX_EINVAL);
    });
}

bool KMdDb::remove(const QString& subDb, const QString& key, bool immediate,
                   KDataBaseQueuedHook* onQueued)
{
    static const char* const tag = "KMdDb::remove";
    return rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) {
        if (!ready())
            return false;
        // A removal's transaction creates the table, as a write's does.
        KMdDbSubDatabase* sub = borrowSubDatabase(subDb, tag);
        return sub && checkRecord(tag, key, nullptr) && tableTakesWrites(tag, sub) &&
               (sub->holdsTable() || reserveTables(tag, {sub})) &&
               sub->remove(m_env, key, immediate, onQueued);
    });
}

bool KMdDb::flushAllQueues(bool all)
{
    if (!ready())
        return false;
    bool ok = true;
    KccReadLocker locker(&m_registryLock);
    // What does not fit even alone at the largest map is not retried: no
    // retry within a close can make room for it.
    for (const auto& sub : m_subDatabases.values())
        ok = sub->flush(m_env, all) != KMdDbSubDatabase::FlushResult::Failed && ok;
    return ok;
}

void KMdDb::flushAll()
{
    rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) { return flushAllQueues(false); });
}

int KMdDb::flushAllRetrying(int ms)
{
    return rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) { return flushRetryingLocked(ms); });
}

// Other processes may hold the write lock most of the time (write starts
// never wait): the flush tries again at short, jittered intervals for a
// bounded time, so that it meets the lock free between their transactions
// instead of dropping what callers queued.
int KMdDb::flushRetryingLocked(int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!flushAllQueues(true) && ready() && !metDroppedTable() && waited.elapsed() < ms)
        QThread::usleep(500 + QRandomGenerator::global()->bounded(1500));
    return pendingCountLocked();
}

void KMdDb::flush(const QString& subDb)
{
    rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) {
        if (!ready())
            return false;
        if (const auto sub = subDatabase(subDb))
            sub->flush(m_env);
        return true;
    });
}

bool KMdDb::flushKey(const QString& subDb, const QString& key, quint64 ticket,
                     KDataBaseWithdrawHook* onWithdrawn)
{
    for (bool renewed = false;; renewed = true) {
        {
            KccReadLocker state(&m_stateLock);
            if (!ready())
                return false;
            KMdDbSubDatabase* sub = borrowSubDatabase(subDb, nullptr);
            bool dropped = false;
            const bool ok =
                sub && sub->flushKey(m_env, key, ticket, onWithdrawn, renewed ? nullptr : &dropped);
            if (!dropped)
                return ok;
        }
        KccWriteLocker state(&m_stateLock);
        rebindLocked();
    }
}

bool KMdDb::withdraw(const QString& subDb, const QString& key, quint64 ticket,
                     KDataBaseWithdrawHook* onWithdrawn)
{
    KccReadLocker state(&m_stateLock);
    if (!ready())
        return false;
    KMdDbSubDatabase* sub = borrowSubDatabase(subDb, nullptr);
    return sub && sub->withdraw(key, ticket, onWithdrawn);
}

int KMdDb::pendingCount()
{
    KccReadLocker state(&m_stateLock);
    return pendingCountLocked();
}

int KMdDb::pendingCountLocked()
{
    int n = 0;
    KccReadLocker locker(&m_registryLock);
    for (const auto& sub : m_subDatabases.values())
        n += sub->pendingCount();
    return n;
}

QString KMdDb::dbPath()
{
    KccReadLocker state(&m_stateLock);
    return m_folder;
}

bool KMdDb::isValid()
{
    KccReadLocker state(&m_stateLock);
    return m_env && !m_folder.isEmpty() && isWritable() && m_env->isOpen();
}

bool KMdDb::isWritable() { return m_writable.load(std::memory_order_acquire); }

void KMdDb::setWritable(bool writable) { m_writable.store(writable, std::memory_order_release); }

bool KMdDb::backupDb(const QString& targetFile)
{
    KccReadLocker state(&m_stateLock);
    if (!ready() || targetFile.isEmpty() || m_folder.isEmpty() || targetFile == m_folder)
        return false;
    const QByteArray target = QFile::encodeName(targetFile);
    const int rc = mdbx_env_copy(m_env->mdbxEnv(), target.constData(), MDBX_CP_COMPACT);
    KCC_LOG("KMdDb::backupDb",
            kccMessage("backup db, rc=%1, from=%2, to=%3", rc, m_folder, targetFile));
    return rc == MDBX_SUCCESS;
}

bool KMdDb::backupDbInto(int fd, const QString& targetFile)
{
    KccReadLocker state(&m_stateLock);
    if (!ready() || fd < 0 || m_folder.isEmpty())
        return false;
    const int rc = mdbx_env_copy2fd(m_env->mdbxEnv(), fd, MDBX_CP_COMPACT);
    KCC_LOG("KMdDb::backupDb",
            kccMessage("backup db, rc=%1, from=%2, to=%3", rc, m_folder, targetFile));
    return rc == MDBX_SUCCESS;
}

bool KMdDb::restoreDb(const QString& sourceFolder)
{
    KccWriteLocker state(&m_stateLock);
    return KMdFolder::restore(sourceFolder, m_folder);
}

bool KMdDb::cleanupDb()
{
    KccWriteLocker state(&m_stateLock);
    if (m_folder.isEmpty())
        return false;
    if (m_env && !m_folder.isEmpty() && isWritable() && m_env->isOpen())
        return false;  // a healthy database is never deleted
    if (m_env)
        closeLocked();
    return KMdFolder::cleanup(m_folder);
}

int KMdDb::lastError()
{
    KccReadLocker state(&m_stateLock);
    return m_env ? m_env->lastResult() : 0;
}

KDataBaseMarks KMdDb::holdMarks(const QStringList& subDbs)
{
    KDataBaseMarks marks;
    KccReadLocker state(&m_stateLock);
    if (!ready())
        return marks;
    for (const QString& name : subDbs) {
        if (marks.contains(name))
            continue;  // one mark per table and request
        // Registered now, so that a change queued after the request waits
        // for it even in a table that holds nothing yet.
        if (const auto sub = subDatabase(name))
            marks.insert(name, sub->holdMark());
    }
    return marks;
}

void KMdDb::releaseMarks(const KDataBaseMarks& marks)
{
    KccReadLocker state(&m_stateLock);
    KccReadLocker locker(&m_registryLock);
    for (auto it = marks.constBegin(); it != marks.constEnd(); ++it)
        if (const auto* sub = m_subDatabases.find(it.key()))
            (*sub)->releaseMark(it.value());
}

namespace {
// The mark a whole-table request of `sub` comes after: the one taken when
// it was made, or now.
quint64 markFor(const KDataBaseMarks* before, const QString& name, const KMdDbSubDatabase& sub)
{
    return before ? before->value(name, 0) : sub.currentMark();
}
}  // namespace

bool KMdDb::metDroppedTable() const { return ready() && m_env->sawDroppedTable(); }

bool KMdDb::rebindLocked()
{
    if (!metDroppedTable())
        return false;
    QVector<KMdEnv::DroppedTable> dropped;
    {
        KccMutexLocker dbiLocker(m_env->dbiMutex());
        dropped = m_env->takeDroppedTables();
        for (const KMdEnv::DroppedTable& t : qAsConst(dropped)) {
            const int rc = mdbx_dbi_close(m_env->mdbxEnv(), t.dbi);
            if (rc != MDBX_SUCCESS)
                KCC_LOG("KMdDb::rebindLocked", mdbxErrorText("closing a dropped table: rc=", rc));
        }
    }
    for (const KMdEnv::DroppedTable& t : qAsConst(dropped))
        KCC_LOG("KMdDb::rebindLocked",
                kccMessage("table %1 was dropped by another process, its handle is renewed",
                           QString::fromUtf8(t.name)));
    KccMutexLocker tableLocker(&m_tableLock);
    KccReadLocker registry(&m_registryLock);
    for (const auto& sub : m_subDatabases.values()) {
        for (const KMdEnv::DroppedTable& t : qAsConst(dropped)) {
            sub->forgetHandle(int(t.dbi));
            if (sub->name() == t.name)
                sub->setHoldsTable(sub->pendingCount() > 0);  // queued records create it again
        }
    }
    return !dropped.isEmpty();
}

bool KMdDb::dropSubDb(const QString& subDb, const KDataBaseMarks* before)
{
    static const char* const tag = "KMdDb::dropSubDb";
    // Exclusive: libmdbx frees the dropped handle's name, which reads of
    // the table look up (see KMdDbSubDatabase).
    KccWriteLocker state(&m_stateLock);
    if (!ready())
        return false;
    const auto sub = subDatabase(subDb, tag);
    if (!sub)
        return false;
    // A table that does not exist is dropped already; creating it only to
    // drop it would need a named database of its own.
    if (!sub->holdsTable() && !inFile(sub->name()))
        return true;
    const quint64 mark = markFor(before, subDb, *sub);
    bool dropped = sub->dropDbi(m_env, mark);
    // Another process dropped the table since this one opened it: with its
    // handle closed, the drop is done again, or is done already.
    if (!dropped && rebindLocked())
        dropped = (!sub->holdsTable() && !inFile(sub->name())) || sub->dropDbi(m_env, mark);
    if (!dropped)
        return false;
    KccMutexLocker tableLocker(&m_tableLock);
    sub->setHoldsTable(sub->pendingCount() > 0);  // queued records create it again
    return true;
}

bool KMdDb::overwrite(const QString& subDb, const QList<VantorelBatchData>& items,
                      const BatchOptions& options, const KDataBaseMarks* before)
{
    static const char* const tag = "KMdDb::overwrite";
    return rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) {
        if (!ready())
            return false;
        const auto sub = subDatabase(subDb, tag);
        QList<VantorelBatchData> checked;
        return sub && checkItems(tag, items, options.batchMode, checked) &&
               reserveTables(tag, {sub.data()}) &&
               KMdDbSubDatabase::overwrite(m_env,
                                           {{sub.data(), checked, markFor(before, subDb, *sub)}},
                                           options.batchMode, options.emptyFirst);
    });
}

bool KMdDb::multiOverwrite(const QList<VantorelMultiBatchData>& lists,
                           const MultiBatchOptions& options, const KDataBaseMarks* before)
{
    static const char* const tag = "KMdDb::multiOverwrite";
    return rebinding([&]() KCC_REQUIRES_SHARED(m_stateLock) {
        if (!ready() || lists.isEmpty())
            return false;
        // Every name, and room for every table, before anything is written.
        QVector<QSharedPointer<KMdDbSubDatabase>> keep;
        QVector<KMdDbSubDatabase::Batch> batches;
        QVector<KMdDbSubDatabase*> subs;
        for (const VantorelMultiBatchData& entry : lists) {
            const auto sub = subDatabase(entry.subDbName, tag);
            if (!sub)
                return false;
            KMdDbSubDatabase::Batch batch{sub.data(), {}, markFor(before, entry.subDbName, *sub)};
            if (!checkItems(tag, entry.items, options.batchMode, batch.items))
                return false;
            keep.append(sub);
            subs.append(sub.data());
            batches.append(std::move(batch));
        }
        if (!reserveTables(tag, subs))
            return false;
        if (options.batchMode == 1)
            return KMdDbSubDatabase::overwrite(m_env, batches, 1, options.emptyFirst);
        for (const KMdDbSubDatabase::Batch& batch : qAsConst(batches))
            if (!KMdDbSubDatabase::overwrite(m_env, {batch}, options.batchMode, options.emptyFirst))
                return false;
        return true;
    });
}

bool KMdDb::batchRead(const QHash<QString, QString>& keys, const BatchOptions& options,
                      QVariantMap& values)
{
    static const char* const tag = "KMdDb::batchRead";
    KccReadLocker state(&m_stateLock);
    if (!ready() || keys.isEmpty())
        return false;
    KMdDbSubDatabase* sub = borrowSubDatabase(options.subDbName, tag);
    if (!sub)
        return false;
    bool ok = true;
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        QVariant v;
        ok = checkRecord(tag, it.key(), nullptr) && sub->getValue(m_env, it.key(), v) && ok;
        if (!ok && options.batchMode == 1) {
            values = QVariantMap();
            return false;
        }
        values.insert(it.value(), v);
    }
    return true;
}
