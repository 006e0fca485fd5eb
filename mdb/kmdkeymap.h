// A small map from QString keys to values for one sub-database's queue:
// open addressing with linear probing over a power-of-two array, at most
// half full, so that the per-write insert needs neither a division nor a
// chain walk nor an allocation (once the array has grown). Not thread-safe:
// its owner's lock guards it.
#pragma once

#include "platform/kcchash.h"

#include <QString>
#include <utility>
#include <vector>

template <typename V>
class KMdKeyMap {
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
    void swap(KMdKeyMap& other)
    {
        m_slots.swap(other.m_slots);
        std::swap(m_size, other.m_size);
    }

    // Inserts every entry of `other` whose key is not here.
    void addMissing(const KMdKeyMap& other)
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
