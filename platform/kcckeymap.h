// A map from QString keys to values for what is looked up on every read or
// write (a sub-database's queue, the names of tables): open addressing with
// linear probing over a power-of-two array, at most half full, so that a
// lookup needs neither a division nor a chain walk and an insert no
// allocation once the array has grown. Not thread-safe for writers: its
// owner's lock guards it; const lookups may run concurrently on a map
// nobody changes any more (one published for readers).
#pragma once

#include "platform/kcchash.h"

#include <QString>
#include <utility>
#include <vector>

template <typename V>
class KccKeyMap {
public:
    bool isEmpty() const { return m_size == 0; }
    int size() const { return m_size; }

    const V* find(const QString& key) const
    {
        if (m_size == 0)
            return nullptr;
        const int i = indexOf(key, kccHash(key));
        return m_slots[size_t(i)].used ? &m_slots[size_t(i)].value : nullptr;
    }
    V* find(const QString& key)
    {
        return const_cast<V*>(static_cast<const KccKeyMap*>(this)->find(key));
    }
    bool contains(const QString& key) const { return find(key) != nullptr; }

    // The value of `key`, default-constructed when it was not there.
    V& upsert(const QString& key)
    {
        if (size_t(m_size + 1) * 2 > m_slots.size())
            grow();
        const uint hash = kccHash(key);
        const int i = indexOf(key, hash);
        Slot& s = m_slots[size_t(i)];
        if (!s.used) {
            s.used = true;
            s.key = key;
            s.hash = hash;
            s.value = V();
            ++m_size;
        }
        return s.value;
    }

    void erase(const QString& key)
    {
        if (m_size == 0)
            return;
        int i = indexOf(key, kccHash(key));
        if (!m_slots[size_t(i)].used)
            return;
        m_slots[size_t(i)] = Slot();
        --m_size;
        // Moves later entries of the probe run back over the hole, so every
        // run stays unbroken.
        const size_t mask = m_slots.size() - 1;
        for (size_t j = (size_t(i) + 1) & mask; m_slots[j].used; j = (j + 1) & mask) {
            const size_t home = m_slots[j].hash & mask;
            const bool movable =
                (j > size_t(i)) ? (home <= size_t(i) || home > j) : (home <= size_t(i) && home > j);
            if (movable) {
                m_slots[size_t(i)] = std::move(m_slots[j]);
                m_slots[j] = Slot();
                i = int(j);
            }
        }
    }

    void clear()
    {
        std::vector<Slot>().swap(m_slots);
        m_size = 0;
    }
    void swap(KccKeyMap& other)
    {
        m_slots.swap(other.m_slots);
        std::swap(m_size, other.m_size);
    }

    // Inserts every entry of `other` whose key is not here.
    void addMissing(const KccKeyMap& other)
    {
        for (const Slot& s : other.m_slots)
            if (s.used && !contains(s.key))
                upsert(s.key) = s.value;
    }

    template <typename F>
    void forEach(F&& f) const
    {
        for (const Slot& s : m_slots)
            if (s.used)
                f(s.key, s.value);
    }

    // The values, for a range-for (skipping empty slots).
    class ValueIterator;
    struct Values {
        ValueIterator begin() const;
        ValueIterator end() const;
        const KccKeyMap* map;
    };
    Values values() const { return Values{this}; }

private:
    struct Slot {
        QString key;
        V value{};
        uint hash = 0;
        bool used = false;
    };

    // The slot of `key`, or the empty slot where it would go.
    int indexOf(const QString& key, uint hash) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t i = hash & mask;
        while (m_slots[i].used && !(m_slots[i].hash == hash && kccSameText(m_slots[i].key, key)))
            i = (i + 1) & mask;
        return int(i);
    }

    void grow()
    {
        std::vector<Slot> old(m_slots.empty() ? 16 : m_slots.size() * 2);
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (Slot& s : old) {
            if (!s.used)
                continue;
            size_t i = s.hash & mask;
            while (m_slots[i].used)
                i = (i + 1) & mask;
            m_slots[i] = std::move(s);
        }
    }

    std::vector<Slot> m_slots;
    int m_size = 0;
};

template <typename V>
class KccKeyMap<V>::ValueIterator {
public:
    ValueIterator(const Slot* at, const Slot* end) : m_at(at), m_end(end) { skip(); }
    const V& operator*() const { return m_at->value; }
    ValueIterator& operator++()
    {
        ++m_at;
        skip();
        return *this;
    }
    bool operator!=(const ValueIterator& o) const { return m_at != o.m_at; }

private:
    void skip()
    {
        while (m_at != m_end && !m_at->used)
            ++m_at;
    }
    const Slot* m_at;
    const Slot* m_end;
};

template <typename V>
typename KccKeyMap<V>::ValueIterator KccKeyMap<V>::Values::begin() const
{
    const Slot* b = map->m_slots.data();
    return ValueIterator(b, b + map->m_slots.size());
}

template <typename V>
typename KccKeyMap<V>::ValueIterator KccKeyMap<V>::Values::end() const
{
    const Slot* e = map->m_slots.data() + map->m_slots.size();
    return ValueIterator(e, e);
}
