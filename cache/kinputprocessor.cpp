/*
 * Turns host keys, values and options into the storage form the distributor works with. The free
 * build functions convert through the host service; the processor's virtual methods forward to
 * them, and the holder forwards to its processor for as long as it has one. Overwrite lists take
 * another path, toStorageItems, which converts values through KXOR and can stop between items. A
 * missing service raises no error here: it shows only as an empty storage key or map.
 */
#include "kinputprocessor.h"

#include "env/kcclayout.h"
#include "host/orxruntime.h"
#include "sdk/kcclog.h"

#include <new>

using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;

QString subDbNameFor(int scope, const QString& name) { return kcclayout::subDbName(scope, name); }

KInputRequest buildReadRequest(const QString& key, const ValueOptions& options)
{
    KInputRequest r;
    r.subDbName = subDbNameFor(options.scope, options.subDbName);
    if (orx::kcc::IConfigService* s = orx::kcc::service())
        s->toStorageKey(key, &r.storageKey, options.transformArg);
    return r;
}

KInputRequest buildWriteRequest(const QString& key, const QVariant& value,
                                const ValueOptions& options)
{
    // Starting from the read request puts the value under the same sub-database name and storage
    // key that a read with equal options looks up.
    KInputRequest r = buildReadRequest(key, options);
    if (orx::kcc::IConfigService* s = orx::kcc::service())
        s->toStoredValue(value, &r.storedValue, options.transformArg);
    return r;
}

KBatchInputRequest buildBatchReadRequest(const QStringList& keys, const ValueOptions& options)
{
    KBatchInputRequest r;
    orx::kcc::IConfigService* s = orx::kcc::service();
    if (!s)
        return r;
    for (const QString& key : keys) {
        QString storageKey;
        s->toStorageKey(key, &storageKey, options.transformArg);
        // The map runs backwards so that a stored record can be traced to the host's key. Insert
        // replaces: if "a" and "b" both convert to "x", only x -> "b" remains.
        r.keyMap.insert(storageKey, key);
    }
    return r;
}

QString toStorageItemKey(const QString& key)
{
    QString out;
    if (orx::kcc::IConfigService* s = orx::kcc::service())
        s->toStorageKey(key, &out, 0);
    return out;
}

// Appends to `out` without clearing it, so the caller passes an empty list and ignores its
// contents after false.
bool toStorageItems(const QList<VantorelBatchData>& items, QList<VantorelBatchData>& out,
                    const std::atomic<bool>* cancel, int batchMode, const char* tag)
{
    const orx::KXOR* x = orx::KXORInstance();
    for (const VantorelBatchData& item : items) {
        if (cancel && cancel->load(std::memory_order_acquire))
            return false;
        if (item.op != 1 && item.op != 2)
            continue;
        VantorelBatchData converted;
        converted.op = item.op;
        converted.key = toStorageItemKey(item.key);
        // An op-2 item keeps an invalid value. So does an op-1 item when there is no KXOR, which
        // the check below relies on to refuse it.
        if (item.op == 1 && x)
            x->toStoredForm(item.value, &converted.value);
        // An invalid value is stored as empty text, as setValue stores it;
        // a valid one with no stored form would be written as text it never was.
        if (item.op == 1 && item.value.isValid() && !converted.value.isValid()) {
            KCC_LOG(tag, kccMessage("refused, the value has no stored form, key=%1", item.key));
            // With three op-1 items of which the second has no stored form, mode 1 returns false
            // with one item in `out`; another mode goes on and returns true with the first and
            // third.
            if (batchMode == 1)
                return false;
            continue;
        }
        out.append(converted);
    }
    return true;
}

KInputProcessor::~KInputProcessor() = default;

KInputRequest KInputProcessor::readRequest(const QString& key, QVariant*,
                                           const ValueOptions& options)
{
    return buildReadRequest(key, options);
}

KBatchInputRequest KInputProcessor::batchReadRequest(const QStringList& keys,
                                                     const ValueOptions& options)
{
    return buildBatchReadRequest(keys, options);
}

KInputRequest KInputProcessor::writeRequest(const QString& key, const QVariant& value,
                                            const ValueOptions& options)
{
    return buildWriteRequest(key, value, options);
}

// A removal needs only the name and the key, so it is a read request and its storedValue stays
// invalid.
KInputRequest KInputProcessor::removeRequest(const QString& key, ValueOptions options)
{
    return buildReadRequest(key, options);
}

// If the allocation fails the pointer is null, and the holder then behaves as it does after
// reset().
KInputProcessorHolder::KInputProcessorHolder()
    : m_processor(new (std::nothrow) KGlobalInputProcessor)
{}

KInputProcessorHolder::~KInputProcessorHolder() { delete m_processor; }

void KInputProcessorHolder::reset()
{
    delete m_processor;
    // The null keeps the destructor from deleting the processor twice and is what the forwarding
    // methods test.
    m_processor = nullptr;
}

KInputRequest KInputProcessorHolder::readRequest(const QString& key, QVariant* value,
                                                 const ValueOptions& options)
{
    return m_processor ? m_processor->readRequest(key, value, options) : KInputRequest();
}

KBatchInputRequest KInputProcessorHolder::batchReadRequest(const QStringList& keys,
                                                           const ValueOptions& options)
{
    return m_processor ? m_processor->batchReadRequest(keys, options) : KBatchInputRequest();
}

KInputRequest KInputProcessorHolder::writeRequest(const QString& key, const QVariant& value,
                                                  const ValueOptions& options)
{
    return m_processor ? m_processor->writeRequest(key, value, options) : KInputRequest();
}

KInputRequest KInputProcessorHolder::removeRequest(const QString& key, ValueOptions options)
{
    return m_processor ? m_processor->removeRequest(key, options) : KInputRequest();
}
