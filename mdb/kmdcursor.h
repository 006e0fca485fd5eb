#pragma once

#include "mdb/kmdval.h"

#include <mdbx.h>

// One libmdbx cursor over a transaction's table, made by the transaction's
// createCursor() and used only by that transaction's thread while it lasts.
// Positioning results are libmdbx codes; MDBX_NOTFOUND (end of data, missing
// key) is returned without a log line. Without a cursor every operation
// answers MDBX_EINVAL.
class KMdCursor {
public:
    KMdCursor() = default;
    virtual ~KMdCursor();
    KMdCursor(const KMdCursor&) = delete;
    KMdCursor& operator=(const KMdCursor&) = delete;

    bool init(MDBX_txn* txn, int dbi);

    virtual bool isReadOnly() const;
    virtual int get(KMdVal& key, KMdVal& data, MDBX_cursor_op op);
    // Position at exactly `key`; `foundKey` receives the key landed on.
    virtual int find(const KMdVal& key, KMdVal& foundKey, KMdVal& data);
    // Position at the first key not below `key`.
    virtual int lowerBound(const KMdVal& key, KMdVal& foundKey, KMdVal& data);
    virtual int nextprev(KMdVal& key, KMdVal& data, MDBX_cursor_op op);
    virtual int next(KMdVal& key, KMdVal& data);
    virtual int prev(KMdVal& key, KMdVal& data);
    virtual int currentlast(KMdVal& key, KMdVal& data, MDBX_cursor_op op);
    virtual int current(KMdVal& key, KMdVal& data);
    virtual int last(KMdVal& key, KMdVal& data);
    virtual int first(KMdVal& key, KMdVal& data);
    virtual void close();
    virtual int put(const KMdVal& key, KMdVal& data, unsigned putFlags);
    virtual int put(KMdVal& key, KMdVal& data, unsigned putFlags);
    virtual int del(unsigned delFlags);
    virtual bool eof();

protected:
    int position(KMdVal& key, KMdVal& data, MDBX_cursor_op op, const char* tag, const char* prefix);

    MDBX_cursor* m_cursor = nullptr;
};

class KMdReadOnlyCursor : public KMdCursor {
public:
    bool isReadOnly() const override;
};

class KMdReadWriteCursor : public KMdCursor {
public:
    bool isReadOnly() const override;
};
