#include "kmddb.h"

#include "mdb/kmddbsubdatabase.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdfolder.h"
#include "platform/kccplatform.h"
#include "sdk/kcclog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

using orx::kcc::BatchOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

KMdDb::KMdDb() = default;

KMdDb::~KMdDb()
{
    if (m_env)
        closeDb();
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
    if (folder.isEmpty())
        return false;
    if (!m_env)
        m_env = new KMdEnv;
    if (!QFileInfo::exists(folder))
        kccplatform::makePath(folder);
    m_folder = folder;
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
    return m_env->openEnvW(native.constData());
}

bool KMdDb::reopenDb()
{
    if (m_folder.isEmpty())
        return false;
    closeDb();
    return openDb(m_folder);
}

void KMdDb::closeDb()
{
    if (!m_env)
        return;
    // Another process may hold the write lock for a moment; give the last
    // flush a bounded chance instead of dropping what callers queued.
    for (int attempt = 0; !flushAllQueues() && attempt < 60 && ready(); ++attempt)
        QThread::msleep(50);
    if (const int left = pendingCount())
        KCC_LOG("KMdDb::closeDb", kccMessage("close with %1 queued records not written", left));
    {
        KccWriteLocker locker(&m_registryLock);
        m_subDatabases.clear();
    }
    delete m_env;
    m_env = nullptr;
    setWritable(false);
}

QSharedPointer<KMdDbSubDatabase> KMdDb::subDatabase(const QString& name)
{
    // libmdbx takes table names as C strings: a NUL would cut the name short
    // (aliasing another table, or none at all).
    if (name.isEmpty() || name.contains(QChar(0)))
        return {};
    {
        KccReadLocker locker(&m_registryLock);
        const auto it = m_subDatabases.constFind(name);
        if (it != m_subDatabases.constEnd())
            return it.value();
    }
    KccWriteLocker locker(&m_registryLock);
    auto it = m_subDatabases.find(name);
    if (it == m_subDatabases.end())
        it = m_subDatabases.insert(name, QSharedPointer<KMdDbSubDatabase>::create(name));
    return it.value();
}

bool KMdDb::getValue(const QString& subDb, const QString& key, QVariant& value)
{
    if (!ready() || subDb.isEmpty() || key.isEmpty())
        return false;
    const auto sub = subDatabase(subDb);
    return sub && sub->getValue(m_env, key, value);
}

bool KMdDb::setValue(const QString& subDb, const QString& key, const QVariant& value,
                     bool immediate)
{
    if (!ready() || subDb.isEmpty() || key.isEmpty())
        return false;
    const auto sub = subDatabase(subDb);
    return sub && sub->setValue(m_env, key, value, immediate);
}

int KMdDb::probeWrite(const QString& subDb, const QString& key, const QVariant& value)
{
    if (!ready())
        return MDBX_EINVAL;
    if (subDb.isEmpty() || key.isEmpty())
        return MDBX_EINVAL;
    const auto sub = subDatabase(subDb);
    return sub ? sub->probeWrite(m_env, key, value) : MDBX_EINVAL;
}

bool KMdDb::remove(const QString& subDb, const QString& key, bool immediate)
{
    if (!ready() || subDb.isEmpty() || key.isEmpty())
        return false;
    const auto sub = subDatabase(subDb);
    return sub && sub->remove(m_env, key, immediate);
}

bool KMdDb::flushAllQueues()
{
    if (!ready())
        return false;
    bool all = true;
    KccReadLocker locker(&m_registryLock);
    for (const auto& sub : qAsConst(m_subDatabases))
        all = sub->flush(m_env) && all;
    return all;
}

void KMdDb::flushAll() { flushAllQueues(); }

void KMdDb::flush(const QString& subDb)
{
    if (!ready())
        return;
    if (const auto sub = subDatabase(subDb))
        sub->flush(m_env);
}

int KMdDb::pendingCount()
{
    int n = 0;
    KccReadLocker locker(&m_registryLock);
    for (const auto& sub : qAsConst(m_subDatabases))
        n += sub->pendingCount();
    return n;
}

QString KMdDb::dbPath() { return m_folder; }

bool KMdDb::isValid() { return m_env && !m_folder.isEmpty() && isWritable() && m_env->isOpen(); }

bool KMdDb::isWritable() { return m_writable; }

void KMdDb::setWritable(bool writable) { m_writable = writable; }

bool KMdDb::backupDb(const QString& targetFile)
{
    if (!ready() || targetFile.isEmpty() || m_folder.isEmpty() || targetFile == m_folder)
        return false;
    const QByteArray target = QFile::encodeName(targetFile);
    const int rc = mdbx_env_copy(m_env->mdbxEnv(), target.constData(), MDBX_CP_COMPACT);
    KCC_LOG("KMdDb::backupDb",
            kccMessage("backup db, rc=%1, from=%2, to=%3", rc, m_folder, targetFile));
    return rc == MDBX_SUCCESS;
}

bool KMdDb::restoreDb(const QString& sourceFolder)
{
    return KMdFolder::restore(sourceFolder, dbPath());
}

bool KMdDb::cleanupDb()
{
    if (m_folder.isEmpty())
        return false;
    if (m_env && isValid())
        return false;
    if (m_env)
        closeDb();
    return KMdFolder::cleanup(dbPath());
}

int KMdDb::lastError() { return m_env ? m_env->lastResult() : 0; }

bool KMdDb::dropSubDb(const QString& subDb)
{
    if (!ready() || subDb.isEmpty())
        return false;
    const auto sub = subDatabase(subDb);
    return sub && sub->dropDbi(m_env);
}

bool KMdDb::overwrite(const QString& subDb, const QList<VantorelBatchData>& items,
                      const BatchOptions& options)
{
    if (!ready() || subDb.isEmpty())
        return false;
    const auto sub = subDatabase(subDb);
    return sub && sub->overwrite(m_env, items, options);
}

bool KMdDb::multiOverwrite(const QList<VantorelMultiBatchData>& lists,
                           const MultiBatchOptions& options)
{
    if (!ready() || lists.isEmpty())
        return false;
    for (const VantorelMultiBatchData& entry : lists) {
        BatchOptions o;
        o.subDbName = entry.subDbName;
        o.scope = 0;
        o.batchMode = options.batchMode;
        o.emptyFirst = options.emptyFirst;
        if (!overwrite(entry.subDbName, entry.items, o))
            return false;
    }
    return true;
}

bool KMdDb::batchRead(const QHash<QString, QString>& keys, const BatchOptions& options,
                      QVariantMap& values)
{
    if (!ready() || keys.isEmpty())
        return false;
    const QSharedPointer<KMdDbSubDatabase> sub = subDatabase(options.subDbName);
    if (!sub)
        return false;
    bool ok = true;
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        QVariant v;
        ok = sub->getValue(m_env, it.key(), v) && ok;
        if (!ok && options.batchMode == 1) {
            values = QVariantMap();
            return false;
        }
        values.insert(it.value(), v);
    }
    return true;
}
