#pragma once

#include "mdb/kmdtable.h"
#include "mdb/kmdval.h"

#include <mdbx.h>
#include <QByteArray>
#include "platform/kcclock.h"

class KMdEnv;
class KMdCursor;

// One libmdbx transaction working on one table. Owned by its creator for
// one operation; destroying a transaction that is still open commits it.
// Threads: a transaction and its cursors are used by the thread that began
// it, and must end on that thread (the per-thread counts of KMdEnv, and
// libmdbx's reader slots, are keyed by it).
// A read-only transaction without a parent is the thread's kept one
// (KMdEnv::beginReadTxn): renewed when it begins, reset when it ends.
// Rules: a read-only transaction is refused while the same thread holds any
// transaction; a write transaction is refused while any thread of the
// process holds one; across processes write starts never wait
// (MDBX_TXN_TRY gives MDBX_BUSY at once).
// Locks: m_mutex and the environment's dbi mutex (order in
// platform/kcclock.h).
class KMdTxn {
public:
    KMdTxn();
    virtual ~KMdTxn();
    KMdTxn(const KMdTxn&) = delete;
    KMdTxn& operator=(const KMdTxn&) = delete;

    virtual KMdCursor* createCursor();
    virtual bool isOpen() const;
    virtual bool begin(KMdEnv* env, KMdTxn* parent, unsigned flags);
    virtual bool renew();
    virtual bool openTable(const QByteArray& name, unsigned dbFlags);
    virtual bool attachTable(int dbi);
    virtual void closeTable();
    virtual bool isReadOnly() const;
    virtual bool abort();
    // Ends the transaction; true whenever one was open (see endResult()).
    virtual bool commit();
    virtual bool value(const KMdVal& key, KMdVal& data);
    virtual bool setValue(const KMdVal& key, KMdVal& data, unsigned putFlags);
    virtual bool remove(const KMdVal& key, KMdVal& data);
    virtual bool remove(const KMdVal& key);
    virtual bool dropDb();
    virtual bool emptyDb();
    virtual bool reopenTable(const QByteArray& name, unsigned dbFlags);

    // libmdbx result of the last commit or abort (0 before any).
    int endResult() const { return m_endResult; }
    // libmdbx result of the last data operation, or of a failed begin or
    // table open (MDBX_BUSY when another thread of this process writes).
    int lastResult() const { return m_lastResult; }
    // A data operation met MDBX_MAP_FULL: the transaction is spoiled.
    bool sawMapFull() const { return m_sawMapFull; }
    int dbi() const;
    // libmdbx's number of the snapshot this transaction reads (0 when none
    // is open).
    quint64 txnId() const;
    // Whether the open table was made with flags other than libmdbx's
    // defaults (sorted duplicates, reversed keys, ...), which this store's
    // writes do not use: libmdbx refuses them the table, or, once this
    // process has opened the table with its own flags, every put. False
    // when that cannot be told (the write then finds out).
    bool tableRefusesPlainWrites() const;

    // A libmdbx transaction of `env` (a plain read: the thread's kept one),
    // with up to three attempts while the map cannot be extended; logged
    // and null on failure (its code in *result when given).
    static MDBX_txn* startTxn(KMdEnv* env, MDBX_txn* parent, unsigned flags, int* result = nullptr);

protected:
    virtual MDBX_txn* openTxn(KMdEnv* env, KMdTxn* parent, unsigned flags);
    virtual MDBX_txn* createTxn(KMdEnv* env, KMdTxn* parent, unsigned flags);
    virtual void setFlags(unsigned f);
    virtual void aboutToEnd();
    virtual void aboutToEndWrite();

    // Ends the libmdbx transaction; shared by commit, abort and destructors.
    int endTxn(bool commit, const char* tag, const char* prefix);
    bool writable() const;
    void noteResult(int rc);
    // createTable, then tableAlive (the dbi mutex held): false (lastResult
    // set) when libmdbx refused the table or handed back a dropped one.
    bool createLiveTable(const QByteArray& name, unsigned dbFlags) KCC_NO_THREAD_SAFETY_ANALYSIS;
    // False when the table opened for a write is one another process dropped
    // since this process opened it (lastResult MDBX_BAD_DBI; KMdDb logs it
    // when it closes the handle).
    bool tableAlive(const QByteArray& name, unsigned dbFlags);
    // Hands the dead handle to the environment (its dbi mutex held).
    void forgetDroppedTable(const QByteArray& name) KCC_NO_THREAD_SAFETY_ANALYSIS;

    // Held while the table handle is created, replaced or closed; the
    // handle itself is used by this transaction's thread only.
    KccMutex m_mutex;
    KMdEnv* m_env = nullptr;
    KMdTxn* m_parent = nullptr;
    MDBX_txn* m_txn = nullptr;
    KMdTable* m_table = nullptr;  // points at m_tableStorage once a table is opened
    KMdTable m_tableStorage;
    unsigned m_flags = MDBX_TXN_RDONLY;
    int m_endResult = 0;
    int m_lastResult = 0;
    bool m_sawMapFull = false;
};

class KMdReadOnlyTxn : public KMdTxn {
public:
    ~KMdReadOnlyTxn() override;
    KMdCursor* createCursor() override;
    bool renew() override;
    bool abort() override;
    bool commit() override;

protected:
    MDBX_txn* openTxn(KMdEnv* env, KMdTxn* parent, unsigned flags) override;
    void setFlags(unsigned f) override;
};

class KMdReadWriteTxn : public KMdTxn {
public:
    ~KMdReadWriteTxn() override;
    KMdCursor* createCursor() override;
    bool renew() override;
    bool abort() override;
    bool commit() override;

protected:
    MDBX_txn* openTxn(KMdEnv* env, KMdTxn* parent, unsigned flags) override;
};

// The calling thread's kept read transaction for one scope, begun (renewed)
// under the rules and with the log lines of KMdReadOnlyTxn and reset when
// the scope ends: the lean form for one read through a table handle the
// caller already holds. Used on the thread that made it.
class KMdReadScope {
public:
    explicit KMdReadScope(KMdEnv* env);
    ~KMdReadScope();
    KMdReadScope(const KMdReadScope&) = delete;
    KMdReadScope& operator=(const KMdReadScope&) = delete;

    // Null when the transaction could not begin.
    MDBX_txn* txn() const { return m_txn; }

private:
    KMdEnv* const m_env;
    int* m_reads = nullptr;  // the thread's count of read transactions here
    MDBX_txn* m_txn = nullptr;
    bool m_kept = false;  // the thread's kept transaction: reset at the end
};
