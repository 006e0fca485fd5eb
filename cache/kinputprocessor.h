#pragma once

#include "host/orxkcc.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <atomic>

// One single-key storage request, built from host arguments.
struct KInputRequest {
    int dbIndex = 0;         // the distributor refuses any other index
    bool immediate = false;  // set by the caller after building
    QString subDbName;       // after the naming rule
    QString storageKey;      // empty without a host service
    QVariant storedValue;    // write requests only
};

// A batch read: storage key to host key.
struct KBatchInputRequest {
    QHash<QString, QString> keyMap;
};

// The naming rule: scope 1 prefixes "knc_"; an empty name with scope 0 is
// "maintable"; an empty name with another scope stays empty.
QString subDbNameFor(int scope, const QString& name);

KInputRequest buildReadRequest(const QString& key, const orx::kcc::ValueOptions& options);
KInputRequest buildWriteRequest(const QString& key, const QVariant& value,
                                const orx::kcc::ValueOptions& options);
KBatchInputRequest buildBatchReadRequest(const QStringList& keys,
                                         const orx::kcc::ValueOptions& options);
// The storage key of an overwrite item: the host service's conversion with
// transform argument 0; empty without a service.
QString toStorageItemKey(const QString& key);
// Overwrite items in storage form: op 1 and 2 kept in order (keys converted
// by toStorageItemKey, op-1 values through orx::KXOR), others left out.
// Between items it looks at `cancel`: once that is set it stops and returns
// false (`out` then holds the items converted so far). A value the
// conversion gives no stored form (no KXOR, or one that failed) is refused
// as the store refuses a record it cannot hold: with `batchMode` 1 the list
// is (false, logged under `tag`), otherwise the item is left out.
bool toStorageItems(const QList<orx::kcc::VantorelBatchData>& items,
                    QList<orx::kcc::VantorelBatchData>& out,
                    const std::atomic<bool>* cancel = nullptr, int batchMode = 1,
                    const char* tag = "KOutputDistributorManage::overwrite");

// Stateless; any number of threads may build requests at once.
class KInputProcessor {
public:
    virtual ~KInputProcessor();
    virtual KInputRequest readRequest(const QString& key, QVariant* value,
                                      const orx::kcc::ValueOptions& options);
    virtual KBatchInputRequest batchReadRequest(const QStringList& keys,
                                                const orx::kcc::ValueOptions& options);
    virtual KInputRequest writeRequest(const QString& key, const QVariant& value,
                                       const orx::kcc::ValueOptions& options);
    virtual KInputRequest removeRequest(const QString& key, orx::kcc::ValueOptions options);
};

class KGlobalInputProcessor : public KInputProcessor {};

// Owns the processor; after reset() every request comes back empty.
// The pointer is written only by the handler's init, uninit and destructor.
class KInputProcessorHolder {
public:
    KInputProcessorHolder();
    ~KInputProcessorHolder();
    KInputProcessorHolder(const KInputProcessorHolder&) = delete;
    KInputProcessorHolder& operator=(const KInputProcessorHolder&) = delete;

    void reset();
    KInputRequest readRequest(const QString& key, QVariant* value,
                              const orx::kcc::ValueOptions& options);
    KBatchInputRequest batchReadRequest(const QStringList& keys,
                                        const orx::kcc::ValueOptions& options);
    KInputRequest writeRequest(const QString& key, const QVariant& value,
                               const orx::kcc::ValueOptions& options);
    KInputRequest removeRequest(const QString& key, orx::kcc::ValueOptions options);

private:
    KInputProcessor* m_processor = nullptr;
};
