#include "kcccache.h"

#include "platform/kcchash.h"
#include "platform/kccvariant.h"
#include "sdk/kccperf.h"

#include <QRandomGenerator>
#include <cstring>
#include <new>

struct KCCCache::Node {
    const QString key;
    const QVariant value;
    const uint hash;
    const bool absent;       // a withdrawn entry: reads as none
    const quint64 stamp;     // setValue's stamp; fills keep the one they replace
    const quint64 snapshot;  // a fill's order of the file state it read; 0 for a write
};

// Linear probing over a power-of-two array kept at most half full, so every
// probe sequence ends at an empty slot. Entries are never removed (clear
// publishes a new array), so no tombstones are needed.
struct KCCCache::Slots {
    explicit Slots(quint32 capacity) : mask(capacity - 1), slot(new std::atomic<Node*>[capacity]())
    {}
    ~Slots() { delete[] slot; }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    quint32 capacity() const { return mask + 1; }

    const quint32 mask;
    quint32 used = 0;  // writers only
    std::atomic<Node*>* const slot;
};

namespace {
constexpr quint32 kFirstCapacity = 16;
}

uint KCCCache::hashOf(const QString& key) { return kccHash(key); }

namespace {
bool sameKey(const QString& a, const QString& b) { return kccSameText(a, b); }

// The value equality a fill needs to skip a write: same type and equal,
// strings compared inline.
bool sameValue(const QVariant& a, const QVariant& b)
{
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::QString)
        return kccSameText(*static_cast<const QString*>(a.constData()),
                           *static_cast<const QString*>(b.constData()));
    return a == b;
}
}  // namespace

namespace {
constexpr size_t kSpareNodes = 256;
}

KCCCache::~KCCCache()
{
    KccMutexLocker locker(&m_writeLock);
    if (Slots* s = m_read.array.load(std::memory_order_relaxed))
        destroySlotsAndNodes(s, nullptr);
    m_retired.freeAll();
    for (void* n : m_spareNodes)
        ::operator delete(n);
}

KCCCache::Node* KCCCache::newNode(const QString& key, uint hash, const QVariant& value,
                                  quint64 stamp, bool absent, quint64 snapshot)
{
    void* memory = nullptr;
    if (!m_spareNodes.empty()) {
        memory = m_spareNodes.back();
        m_spareNodes.pop_back();
    } else {
        memory = ::operator new(sizeof(Node));
    }
    return new (memory) Node{key, kccCopyVariant(value), hash, absent, stamp, snapshot};
}

// The retire list runs this under the table's writer lock, which the
// analysis cannot see through the callback.
void KCCCache::recycleNode(void* n, void* table) KCC_NO_THREAD_SAFETY_ANALYSIS
{
    static_cast<Node*>(n)->~Node();
    KCCCache* t = static_cast<KCCCache*>(table);
    if (t->m_spareNodes.size() < kSpareNodes)
        t->m_spareNodes.push_back(n);
    else
        ::operator delete(n);
}

const KCCCache::Node* KCCCache::find(const Slots* s, const QString& key, uint hash)
{
    if (!s)
        return nullptr;
    for (quint32 i = hash & s->mask;; i = (i + 1) & s->mask) {
        const Node* n = s->slot[i].load(std::memory_order_acquire);
        if (!n)
            return nullptr;
        if (n->hash == hash && sameKey(n->key, key))
            return n;
    }
}

void KCCCache::destroySlots(void* s, void*) { delete static_cast<Slots*>(s); }

void KCCCache::destroySlotsAndNodes(void* p, void*)
{
    Slots* s = static_cast<Slots*>(p);
    for (quint32 i = 0; i < s->capacity(); ++i)
        delete s->slot[i].load(std::memory_order_relaxed);
    delete s;
}

void KCCCache::put(const QString& key, uint hash, const QVariant& value, quint64 stamp, bool absent,
                   quint64 snapshot)
{
    Slots* s = m_read.array.load(std::memory_order_relaxed);
    if (!s) {
        s = new Slots(kFirstCapacity);
        m_read.array.store(s, std::memory_order_release);
    }
    quint32 i = hash & s->mask;
    for (;; i = (i + 1) & s->mask) {
        Node* n = s->slot[i].load(std::memory_order_relaxed);
        if (!n)
            break;
        if (n->hash == hash && sameKey(n->key, key)) {
            s->slot[i].store(newNode(key, hash, value, stamp, absent, snapshot),
                             std::memory_order_release);
            m_retired.retire(n, &recycleNode, this, sizeof(Node));
            return;
        }
    }
    if ((s->used + 1) * 2 > s->capacity()) {
        // Readers still on the old array reach the same nodes; only the
        // array is retired.
        Slots* grown = new Slots(s->capacity() * 2);
        for (quint32 j = 0; j < s->capacity(); ++j) {
            Node* n = s->slot[j].load(std::memory_order_relaxed);
            if (!n)
                continue;
            quint32 k = n->hash & grown->mask;
            while (grown->slot[k].load(std::memory_order_relaxed))
                k = (k + 1) & grown->mask;
            grown->slot[k].store(n, std::memory_order_relaxed);
        }
        grown->used = s->used;
        m_read.array.store(grown, std::memory_order_release);
        m_retired.retire(s, &destroySlots, nullptr, s->capacity() * sizeof(void*));
        s = grown;
        for (i = hash & s->mask; s->slot[i].load(std::memory_order_relaxed);)
            i = (i + 1) & s->mask;
    }
    s->slot[i].store(newNode(key, hash, value, stamp, absent, snapshot), std::memory_order_release);
    ++s->used;
}

bool KCCCache::getValue(const QString& key, QVariant* value) const
{
    if (key.isEmpty())
        return false;
    KccEpochPin pin;
    return getValuePinned(key, value);
}

bool KCCCache::getValuePinned(const QString& key, QVariant* value) const
{
    if (key.isEmpty())
        return false;
    perfMarker("KCCCache::getValue", __LINE__);
    const Node* n = find(m_read.array.load(std::memory_order_acquire), key, hashOf(key));
    if (!n || n->absent)
        return false;
    if (value)
        *value = n->value;
    return true;
}

bool KCCCache::setValue(const QString& key, const QVariant& value, quint64* stamp)
{
    return setValueHashed(key, hashOf(key), value, stamp);
}

bool KCCCache::setValueHashed(const QString& key, uint hash, const QVariant& value, quint64* stamp)
{
    if (key.isEmpty())
        return false;
    perfMarker("KCCCache::setValue", __LINE__);
    KccMutexLocker locker(&m_writeLock);
    const quint64 next = m_stamp.load(std::memory_order_relaxed) + 1;
    put(key, hash, value, next);
    m_stamp.store(next, std::memory_order_release);  // after the node: see fillValue
    if (stamp)
        *stamp = next;
    return true;
}

void KCCCache::withdraw(const QString& key, quint64 stamp)
{
    if (key.isEmpty())
        return;
    const uint hash = hashOf(key);
    KccMutexLocker locker(&m_writeLock);
    const Node* n = find(m_read.array.load(std::memory_order_relaxed), key, hash);
    // Nothing to take back when a later write replaced the entry or it went
    // before this write. An invalidation since dropped it, but a read after
    // that may hold the withdrawn value: the new stamp keeps its fill out,
    // and a fill made since the invalidation (its stamp is older than it;
    // every write after it is newer) is taken back too.
    const bool invalidatedSince = stamp < m_invalidatedAt;
    if (n ? n->stamp != stamp && !(invalidatedSince && n->stamp < m_invalidatedAt)
          : !invalidatedSince)
        return;
    // A new stamp, as a write: a fill that read the withdrawn value before
    // does not put it back.
    const quint64 next = m_stamp.load(std::memory_order_relaxed) + 1;
    put(key, hash, QVariant(), next, true);
    m_stamp.store(next, std::memory_order_release);
}

bool KCCCache::fillValue(const QString& key, const QVariant& value, quint64 since, quint64 snapshot)
{
    if (key.isEmpty())
        return false;
    perfMarker("KCCCache::setValue", __LINE__);
    const uint hash = hashOf(key);
    // A write after the read began, or a fill of a newer state of the file
    // (a read that began later and finished first): the value stays out. A
    // value that is no read of the file (snapshot 0: this process's queued
    // change) is ordered by the write stamps alone.
    auto newer = [since, snapshot](const Node* n) {
        return n->stamp > since || (snapshot != 0 && n->snapshot > snapshot);
    };
    // The same value from the same state: nothing to replace. From a newer
    // state it is stored again, so that an older read cannot cover it.
    auto same = [&value, snapshot](const Node* n) {
        return !n->absent && n->snapshot == snapshot && sameValue(n->value, value);
    };
    {
        // Most fills find the value already there: no lock needed to see it.
        KccEpochPin pin;
        const Node* n = find(m_read.array.load(std::memory_order_acquire), key, hash);
        if (n && (newer(n) || same(n)))
            return !newer(n);
    }
    KccMutexLocker locker(&m_writeLock);
    if (m_invalidatedAt > since)
        return false;  // the whole table changed after the value was read
    const Node* n = find(m_read.array.load(std::memory_order_relaxed), key, hash);
    if (n && newer(n))
        return false;
    if (n && same(n))
        return true;
    put(key, hash, value, n ? n->stamp : 0, false, snapshot);
    return true;
}

void KCCCache::dropArray()
{
    Slots* old = m_read.array.exchange(nullptr, std::memory_order_acq_rel);
    if (old)
        m_retired.retire(old, &destroySlotsAndNodes, nullptr, old->capacity() * 64);
    m_retired.collect();
}

void KCCCache::clear()
{
    perfMarker("KCCCache::clear", __LINE__);
    KccMutexLocker locker(&m_writeLock);
    dropArray();
}

void KCCCache::invalidate()
{
    KccMutexLocker locker(&m_writeLock);
    const quint64 next = m_stamp.load(std::memory_order_relaxed) + 1;
    m_invalidatedAt = next;
    dropArray();
    m_stamp.store(next, std::memory_order_release);
}

// --- the group ---------------------------------------------------------------

KCCCacheGroup::~KCCCacheGroup()
{
    KccMutexLocker locker(&m_lock);
    delete m_names.load(std::memory_order_relaxed);
    m_retired.freeAll();
}

void KCCCacheGroup::destroyNames(void* names, void*) { delete static_cast<const Names*>(names); }

KCCCache* KCCCacheGroup::findPinned(const QString& subDbName) const
{
    if (subDbName.isEmpty())
        return m_default.load(std::memory_order_acquire);
    if (const Names* names = m_names.load(std::memory_order_acquire)) {
        if (KCCCache* const* t = names->find(subDbName))
            return *t;
    }
    return nullptr;
}

KCCCache* KCCCacheGroup::tableFor(const QString& subDbName)
{
    {
        KccEpochPin pin;
        if (KCCCache* t = findPinned(subDbName))
            return t;
    }
    return table(subDbName).data();
}

void KCCCacheGroup::invalidate(const QString& subDbName) { tableFor(subDbName)->invalidate(); }

QSharedPointer<KCCCache> KCCCacheGroup::table(const QString& subDbName)
{
    KccMutexLocker locker(&m_lock);
    if (subDbName.isEmpty()) {
        if (!m_defaultTable) {
            m_defaultTable = QSharedPointer<KCCCache>::create();
            m_default.store(m_defaultTable.data(), std::memory_order_release);
        }
        return m_defaultTable;
    }
    const auto it = m_tables.constFind(subDbName);
    if (it != m_tables.constEnd())
        return it.value();
    const auto fresh = QSharedPointer<KCCCache>::create();
    m_tables.insert(subDbName, fresh);
    // Readers keep using the map they found; the new one replaces it.
    const Names* old = m_names.load(std::memory_order_relaxed);
    auto* names = new Names(old ? *old : Names());  // a copy: readers keep the old one
    names->upsert(subDbName) = fresh.data();
    m_names.store(names, std::memory_order_release);
    if (old)
        m_retired.retire(const_cast<Names*>(old), &destroyNames, nullptr, size_t(old->size()) * 32);
    return fresh;
}

bool KCCCacheGroup::getValue(const QString& subDbName, const QString& key, QVariant* value)
{
    {
        KccEpochPin pin;  // one pin for the table and the entry
        if (KCCCache* t = findPinned(subDbName))
            return t->getValuePinned(key, value);
    }
    table(subDbName);  // looking a name up creates its table
    return false;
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
    KccMutexLocker locker(&m_lock);
    if (m_defaultTable)
        m_defaultTable->clear();
    for (const auto& t : qAsConst(m_tables))
        t->clear();
}
