// The host's configuration-service interfaces and the records it passes.
// This is what a host sees of the plug-in; nothing of the plug-in's own
// implementation belongs here.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace orx {
namespace kcc {

// Outcome of an asynchronous request. `userData` is the request's own map,
// handed back unchanged. A null pointer means "no notification".
using CompletionCallback = void (*)(bool ok, const QString& key, const QVariant& value,
                                    const QVariantMap& userData);

// Selects the sub-database of a single-key request.
struct ValueOptions {
    int scope = 0;         // 1: name gets the prefix "knc_"; 0 + empty name: "maintable"
    int transformArg = 0;  // passed unchanged to the service's conversions
    QString subDbName;
};

// One asynchronous write or removal.
struct FlushOptions {
    CompletionCallback callback = nullptr;
    bool isRemove = false;
    QVariantMap userData;
    ValueOptions valueOptions;
};

// Batch read, drop and overwrite of one sub-database.
struct BatchOptions {
    QString subDbName;  // overwrite applies the naming rule; drop and batch read do not
    int scope = 0;
    int batchMode = 1;  // 1: all or nothing; other: go on past failing keys
    bool emptyFirst = false;
    CompletionCallback callback = nullptr;
    QVariantMap userData;
};

// Overwrite of several sub-databases in one request.
struct MultiBatchOptions {
    int scope = 0;
    int batchMode = 1;
    CompletionCallback callback = nullptr;
    bool emptyFirst = false;
    QVariantMap userData;
};

// One overwrite item: op 1 writes `value` under `key`, op 2 removes `key`;
// items with any other op are left out.
struct VantorelBatchData {
    QString key;
    QVariant value;
    int op = 0;
};

// One sub-database of a multi-overwrite; the name is used unchanged.
struct VantorelMultiBatchData {
    QList<VantorelBatchData> items;
    QString subDbName;
};

// The host's key and value conversions. Results the operations return are
// not used by callers; only the filled outputs count.
class IConfigService {
public:
    virtual ~IConfigService() = default;
    virtual QString serviceName() const = 0;
    virtual void toStorageKey(const QString& key, QString* out, int transformArg) = 0;
    virtual int serviceVersion() const = 0;
    virtual void toStoredValue(const QVariant& value, QVariant* out, int transformArg) = 0;
    virtual void fromStoredValue(const QVariant& stored, QVariant* out, int transformArg) = 0;
};

// The installed service, asked anew at each use; null means no conversion.
IConfigService* service();

// The handler a configuration back end hands to the host. Every operation
// may be called from any host thread, except init, uninit and destruction,
// which the host calls from one thread running a Qt event loop.
class IConfigHandler {
public:
    virtual ~IConfigHandler() = default;
    virtual bool init(const QVariantMap& options) = 0;
    virtual void uninit() = 0;
    virtual bool isInited() = 0;
    virtual bool isSupported(const QString& feature, const QVariant& argument) = 0;
    virtual bool getValue(const QString& key, QVariant* value, const ValueOptions& options) = 0;
    virtual bool setValue(const QString& key, const QVariant& value,
                          const ValueOptions& options) = 0;
    virtual bool remove(const QString& key, ValueOptions options) = 0;
    virtual bool flushRead(const QString& key, QVariant* value, const ValueOptions& options) = 0;
    virtual bool flushWrite(const QString& key, const QVariant& value,
                            const FlushOptions& options) = 0;
    virtual QString dbPath(const ValueOptions& options) = 0;
    virtual void setOption(const QString& key, const QVariant& value, int flags) = 0;
    virtual QVariant option(const QString& key, int flags) = 0;
    virtual bool dropSubDb(const BatchOptions& options) = 0;
    virtual bool overwrite(const QList<VantorelBatchData>& items, const BatchOptions& options) = 0;
    virtual bool multiOverwrite(const QList<VantorelMultiBatchData>& tables,
                                const MultiBatchOptions& options) = 0;
    virtual bool batchRead(const QStringList& keys, const BatchOptions& options,
                           QVariantMap* out) = 0;
    virtual int handlerType() = 0;
};

}  // namespace kcc
}  // namespace orx

// Records are relocatable: containers may move them with memcpy.
Q_DECLARE_TYPEINFO(orx::kcc::VantorelBatchData, Q_MOVABLE_TYPE);
Q_DECLARE_TYPEINFO(orx::kcc::VantorelMultiBatchData, Q_MOVABLE_TYPE);

Q_DECLARE_METATYPE(orx::kcc::FlushOptions)
Q_DECLARE_METATYPE(orx::kcc::BatchOptions)
Q_DECLARE_METATYPE(orx::kcc::MultiBatchOptions)
Q_DECLARE_METATYPE(orx::kcc::VantorelBatchData)
Q_DECLARE_METATYPE(orx::kcc::VantorelMultiBatchData)
