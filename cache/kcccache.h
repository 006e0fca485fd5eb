#pragma once

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <atomic>
#include <vector>
#include "platform/kccepoch.h"
#include "platform/kcchash.h"
#include "platform/kcckeymap.h"
#include "platform/kcclock.h"

// One table of values, key to variant. Any thread may call it.
// Reads take no lock and write no memory another reader touches: entries
// are immutable nodes in an open-addressing array of atomic pointers; a
// write publishes a new node (or a larger array) and retires what it
// replaced through the epochs of platform/kccepoch.h. A value handed out is
// a copy (Qt's implicit sharing), valid after its entry is replaced.
// Writes are serialised by m_writeLock. Each setValue takes the next write
// stamp; fillValue stores a value read elsewhere only when no setValue of
// the key came after a stamp the caller took before it read that value, so
// a slow fill never covers a newer write.
// An invalid variant is a value like any other here; the handler uses it
// to remember that the database holds no value for the key.
class KCCCache {
public:
    KCCCache() = default;
    // No other thread may be inside the table.
    ~KCCCache();
    KCCCache(const KCCCache&) = delete;
    KCCCache& operator=(const KCCCache&) = delete;

    // Copies the entry into *value; false (value untouched) when absent or
    // the key is empty.
    bool getValue(const QString& key, QVariant* value) const;
    // getValue for a caller that is pinned already.
    bool getValuePinned(const QString& key, QVariant* value) const;
    // Inserts or replaces; false only for an empty key. `stamp`, when given,
    // receives the write's stamp.
    bool setValue(const QString& key, const QVariant& value, quint64* stamp = nullptr)
        KCC_EXCLUDES(m_writeLock);
    // setValue with `hash` = kccHash(key) computed already.
    bool setValueHashed(const QString& key, uint hash, const QVariant& value, quint64* stamp)
        KCC_EXCLUDES(m_writeLock);
    // Takes back the entry the setValue of `stamp` stored, unless a later
    // write replaced it: the key reads as not cached again.
    void withdraw(const QString& key, quint64 stamp) KCC_EXCLUDES(m_writeLock);
    // The stamp of the latest setValue (0 before any).
    quint64 writeStamp() const { return m_stamp.load(std::memory_order_acquire); }
    // Inserts or replaces, unless setValue stored the key after `since` (a
    // writeStamp() taken before the value was read), or the entry is a fill
    // of a newer state of the file than `snapshot` (the order of the state
    // read, see KDataBase::getValue; 0, a queued change or nothing read, is
    // ordered by the stamps alone): false then, and for an empty key.
    bool fillValue(const QString& key, const QVariant& value, quint64 since, quint64 snapshot = 0)
        KCC_EXCLUDES(m_writeLock);
    void clear() KCC_EXCLUDES(m_writeLock);
    // Empties the table as a write of every key: a fill whose value was read
    // before (a stamp taken earlier) is refused, so a request that changed
    // the whole table in the file leaves no older value behind.
    void invalidate() KCC_EXCLUDES(m_writeLock);

private:
    struct Node;
    struct Slots;
    static uint hashOf(const QString& key);
    // The node of `key` in `s`, or null. The caller is pinned or writes.
    static const Node* find(const Slots* s, const QString& key, uint hash);
    // Publishes a node for `key` (replacing one that is there); an absent
    // node reads as no entry.
    void put(const QString& key, uint hash, const QVariant& value, quint64 stamp,
             bool absent = false, quint64 snapshot = 0) KCC_REQUIRES(m_writeLock);
    static void destroySlots(void* s, void*);
    static void destroySlotsAndNodes(void* s, void*);
    void dropArray() KCC_REQUIRES(m_writeLock);
    // Gives a retired node's memory to the table it came from, for the next
    // write (called under its writer lock, see KccRetireList).
    static void recycleNode(void* n, void* table);
    Node* newNode(const QString& key, uint hash, const QVariant& value, quint64 stamp, bool absent,
                  quint64 snapshot) KCC_REQUIRES(m_writeLock);

    // Read by every lookup; kept apart from the writers' fields below, which
    // change with every write.
    struct ReadMostly {
        std::atomic<Slots*> array{nullptr};
        char apart[64];  // the writers' fields start a cache line later
    };
    ReadMostly m_read;
    mutable KccMutex m_writeLock;
    std::atomic<quint64> m_stamp{0};                          // written under m_writeLock
    quint64 m_invalidatedAt KCC_GUARDED_BY(m_writeLock) = 0;  // the stamp of the last invalidate
    KccRetireList m_retired KCC_GUARDED_BY(m_writeLock);
    std::vector<void*> m_spareNodes KCC_GUARDED_BY(m_writeLock);
};

// The handler's cache: one table per sub-database name, created on first
// use and kept until destruction; the empty name has its own table,
// separate from "maintable". Finding a table takes no lock (an immutable
// map published like the tables' entries); creating one takes m_lock.
// Lock order: platform/kcclock.h.
class KCCCacheGroup {
public:
    KCCCacheGroup() = default;
    // No other thread may be inside the group.
    ~KCCCacheGroup();
    KCCCacheGroup(const KCCCacheGroup&) = delete;
    KCCCacheGroup& operator=(const KCCCacheGroup&) = delete;

    bool getValue(const QString& subDbName, const QString& key, QVariant* value);
    bool setValue(const QString& subDbName, const QString& key, const QVariant& value);
    // Empties every table; the tables themselves stay.
    void clear() KCC_EXCLUDES(m_lock);
    // The table of `subDbName`, created when missing; never null.
    QSharedPointer<KCCCache> table(const QString& subDbName) KCC_EXCLUDES(m_lock);
    // Invalidates the table of `subDbName` (see KCCCache::invalidate).
    void invalidate(const QString& subDbName) KCC_EXCLUDES(m_lock);
    // The same table; tables live as long as the group, so the pointer
    // stays valid without holding anything.
    KCCCache* tableFor(const QString& subDbName) KCC_EXCLUDES(m_lock);

private:
    // The table of `subDbName` if it exists; the caller is pinned.
    KCCCache* findPinned(const QString& subDbName) const;
    using Names = KccKeyMap<KCCCache*>;
    static void destroyNames(void* names, void*);

    std::atomic<KCCCache*> m_default{nullptr};
    std::atomic<const Names*> m_names{nullptr};
    KccMutex m_lock;
    QSharedPointer<KCCCache> m_defaultTable KCC_GUARDED_BY(m_lock);
    QHash<QString, QSharedPointer<KCCCache>> m_tables KCC_GUARDED_BY(m_lock);
    KccRetireList m_retired KCC_GUARDED_BY(m_lock);
};
