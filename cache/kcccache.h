#pragma once

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include "platform/kcclock.h"

// One table of values, key to variant. Any thread may call it.
// An invalid variant is a value like any other here; the handler uses it
// to remember that the database holds no value for the key.
class KCCCache {
public:
    // Copies the entry into *value; false (value untouched) when absent or
    // the key is empty.
    bool getValue(const QString& key, QVariant* value) const;
    // Inserts or replaces; false only for an empty key.
    bool setValue(const QString& key, const QVariant& value);
    void clear();

private:
    mutable KccReadWriteLock m_lock;
    QHash<QString, QVariant> m_values KCC_GUARDED_BY(m_lock);
};

// The handler's cache: one table per sub-database name, created on first
// use and kept until destruction; the empty name has its own table,
// separate from "maintable".
// table() releases the group lock before the caller touches the table
// (lock order: platform/kcclock.h).
class KCCCacheGroup {
public:
    bool getValue(const QString& subDbName, const QString& key, QVariant* value);
    bool setValue(const QString& subDbName, const QString& key, const QVariant& value);
    // Empties every table; the tables themselves stay.
    void clear();
    // The table of `subDbName`, created when missing; never null.
    QSharedPointer<KCCCache> table(const QString& subDbName);

private:
    // The table of `subDbName`, created when missing. Tables live as long as
    // the group, so the pointer stays valid after the group lock is left.
    KCCCache* tableFor(const QString& subDbName);

    KccReadWriteLock m_lock;
    // The tables guard their own contents.
    QSharedPointer<KCCCache> m_defaultTable KCC_GUARDED_BY(m_lock);
    QHash<QString, QSharedPointer<KCCCache>> m_tables KCC_GUARDED_BY(m_lock);
};
