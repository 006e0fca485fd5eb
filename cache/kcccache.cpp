#include "kcccache.h"

#include "sdk/kccperf.h"

bool KCCCache::getValue(const QString& key, QVariant* value) const
{
    if (key.isEmpty())
        return false;
    perfMarker("KCCCache::getValue", __LINE__);
    KccReadLocker locker(&m_lock);
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return false;
    if (value)
        *value = it.value();
    return true;
}

bool KCCCache::setValue(const QString& key, const QVariant& value)
{
    if (key.isEmpty())
        return false;
    perfMarker("KCCCache::setValue", __LINE__);
    KccWriteLocker locker(&m_lock);
    m_values.insert(key, value);
    return true;
}

void KCCCache::clear()
{
    perfMarker("KCCCache::clear", __LINE__);
    QHash<QString, QVariant> old;
    {
        KccWriteLocker locker(&m_lock);
        old.swap(m_values);
    }
    // `old` is released outside the lock.
}

QSharedPointer<KCCCache> KCCCacheGroup::table(const QString& subDbName)
{
    {
        KccReadLocker locker(&m_lock);
        if (subDbName.isEmpty()) {
            if (m_defaultTable)
                return m_defaultTable;
        } else {
            const auto it = m_tables.constFind(subDbName);
            if (it != m_tables.constEnd())
                return it.value();
        }
    }
    if (subDbName.isEmpty()) {
        KccWriteLocker locker(&m_lock);
        if (!m_defaultTable)
            m_defaultTable = QSharedPointer<KCCCache>::create();
        return m_defaultTable;
    }
    auto fresh = QSharedPointer<KCCCache>::create();
    KccWriteLocker locker(&m_lock);
    auto it = m_tables.find(subDbName);
    if (it == m_tables.end())
        it = m_tables.insert(subDbName, fresh);
    return it.value();
}

KCCCache* KCCCacheGroup::tableFor(const QString& subDbName)
{
    {
        KccReadLocker locker(&m_lock);
        if (subDbName.isEmpty()) {
            if (m_defaultTable)
                return m_defaultTable.data();
        } else {
            const auto it = m_tables.constFind(subDbName);
            if (it != m_tables.constEnd())
                return it.value().data();
        }
    }
    return table(subDbName).data();
}

bool KCCCacheGroup::getValue(const QString& subDbName, const QString& key, QVariant* value)
{
    KCCCache* t = tableFor(subDbName);
    if (!t || key.isEmpty())
        return false;
    return t->getValue(key, value);
}

bool KCCCacheGroup::setValue(const QString& subDbName, const QString& key, const QVariant& value)
{
    KCCCache* t = tableFor(subDbName);
    if (!t || key.isEmpty())
        return false;
    return t->setValue(key, value);
}

void KCCCacheGroup::clear()
{
    KccReadLocker locker(&m_lock);
    if (m_defaultTable)
        m_defaultTable->clear();
    for (const auto& t : qAsConst(m_tables))
        t->clear();
}
