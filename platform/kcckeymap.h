// A map from QString keys to values for what is looked up on every read or
// write (a sub-database's queue, the names of tables). Entries are kept in a
// dense array in the order their keys were first inserted, found through an
// open-addressing index (linear probing over a power-of-two array, at most
// half full): a lookup needs neither a division nor a chain walk, an insert
// no allocation once the arrays have grown, and a walk goes in insertion
// order (a flush writes keys in the order they came, which keeps libmdbx's
// pages hot when they came sorted). Not thread-safe for writers: its owner's
// lock guards it; const lookups may run concurrently on a map nobody changes
// any more (one published for readers).
#pragma once

#include "platform/kcchash.h"

#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

template <typename V>
class KccKeyMap {
    struct Entry {
        QString key;
        V value{};
        uint hash = 0;
        bool live = false;
    };

public:
    bool isEmpty() const { return m_size == 0; }
    int size() const { return m_size; }

    const V* find(const QString& key) const
    {
        if (m_size == 0)
            return nullptr;
        const int32_t e = m_index[size_t(slotOf(key, kccHash(key)))];
        return e >= 0 ? &m_entries[size_t(e)].value : nullptr;
    }
    V* find(const QString& key)
    {
        return const_cast<V*>(static_cast<const KccKeyMap*>(this)->find(key));
    }
    bool contains(const QString& key) const { return find(key) != nullptr; }

    // The value of `key`, default-constructed when it was not there.
    V& upsert(const QString& key) { return upsert(key, kccHash(key)); }
    // The same, with `hash` = kccHash(key) computed already.
    V& upsert(const QString& key, uint hash)
    {
        if (m_size > 0) {
            const int32_t e = m_index[size_t(slotOf(key, hash))];
            if (e >= 0)
                return m_entries[size_t(e)].value;
        }
        if ((m_entries.size() + 1) * 2 > m_index.size())
            rebuild(m_size + 1);
        const size_t slot = size_t(slotOf(key, hash));  // empty: the key is not there
        m_index[slot] = int32_t(m_entries.size());
        m_entries.push_back(Entry{key, V(), hash, true});
        ++m_size;
        return m_entries.back().value;
    }

    void erase(const QString& key)
    {
        if (m_size == 0)
            return;
        size_t i = size_t(slotOf(key, kccHash(key)));
        const int32_t e = m_index[i];
        if (e < 0)
            return;
        m_entries[size_t(e)] = Entry();  // dead: skipped by walks, dropped by a rebuild
        --m_size;
        // Moves later index slots of the probe run back over the hole, so
        // every run stays unbroken.
        m_index[i] = -1;
        const size_t mask = m_index.size() - 1;
        for (size_t j = (i + 1) & mask; m_index[j] >= 0; j = (j + 1) & mask) {
            const size_t home = m_entries[size_t(m_index[j])].hash & mask;
            const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                m_index[i] = m_index[j];
                m_index[j] = -1;
                i = j;
            }
        }
        if (m_size * 2 < int(m_entries.size()) && m_entries.size() > 64)
            rebuild(m_size);
    }

    void clear()
    {
        std::vector<Entry>().swap(m_entries);
        std::vector<int32_t>().swap(m_index);
        m_size = 0;
    }
    void swap(KccKeyMap& other)
    {
        m_entries.swap(other.m_entries);
        m_index.swap(other.m_index);
        std::swap(m_size, other.m_size);
    }

    // Inserts every entry of `other` whose key is not here, in its order.
    void addMissing(const KccKeyMap& other)
    {
        for (const Entry& e : other.m_entries)
            if (e.live && !contains(e.key))
                upsert(e.key) = e.value;
    }

    // Walks the entries in insertion order.
    template <typename F>
    void forEach(F&& f) const
    {
        for (const Entry& e : m_entries)
            if (e.live)
                f(e.key, e.value);
    }

    // The values, for a range-for (insertion order).
    class ValueIterator {
    public:
        ValueIterator(const Entry* at, const Entry* end) : m_at(at), m_end(end) { skip(); }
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
            while (m_at != m_end && !m_at->live)
                ++m_at;
        }
        const Entry* m_at;
        const Entry* m_end;
    };
    struct Values {
        ValueIterator begin() const
        {
            const Entry* b = map->m_entries.data();
            return ValueIterator(b, b + map->m_entries.size());
        }
        ValueIterator end() const
        {
            const Entry* e = map->m_entries.data() + map->m_entries.size();
            return ValueIterator(e, e);
        }
        const KccKeyMap* map;
    };
    Values values() const { return Values{this}; }

private:
    // The index slot of `key`, or the empty slot where it would go.
    int slotOf(const QString& key, uint hash) const
    {
        const size_t mask = m_index.size() - 1;
        size_t i = hash & mask;
        for (int32_t e; (e = m_index[i]) >= 0; i = (i + 1) & mask) {
            const Entry& en = m_entries[size_t(e)];
            if (en.hash == hash && kccSameText(en.key, key))
                break;
        }
        return int(i);
    }

    // Drops dead entries and sizes the index for `room` live ones.
    void rebuild(int room)
    {
        std::vector<Entry> live;
        live.reserve(size_t(room));
        for (Entry& e : m_entries)
            if (e.live)
                live.push_back(std::move(e));
        m_entries.swap(live);
        size_t capacity = 16;
        while (capacity < size_t(room) * 2)
            capacity *= 2;
        m_index.assign(capacity, -1);
        const size_t mask = capacity - 1;
        for (size_t k = 0; k < m_entries.size(); ++k) {
            size_t i = m_entries[k].hash & mask;
            while (m_index[i] >= 0)
                i = (i + 1) & mask;
            m_index[i] = int32_t(k);
        }
    }

    std::vector<Entry> m_entries;
    std::vector<int32_t> m_index;
    int m_size = 0;
};
