#include "kccimport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

QVariant fromJson(const QJsonValue& v)
{
    if (v.isBool())
        return v.toBool();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<qint64>(d)))
            return static_cast<qint64>(d);
        return d;
    }
    return v.toString();
}

bool toItems(const QJsonObject& obj, QList<orx::kcc::VantorelBatchData>& items, QString* error)
{
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        const QJsonValue v = it.value();
        if (it.key().isEmpty()) {
            *error = QStringLiteral("empty key");
            return false;
        }
        if (v.isObject() || v.isArray() || v.isUndefined()) {
            *error = QStringLiteral("value of \"%1\" is not a string, number, boolean or null")
                         .arg(it.key());
            return false;
        }
        orx::kcc::VantorelBatchData item;
        item.key = it.key();
        item.op = v.isNull() ? 2 : 1;
        if (!v.isNull())
            item.value = fromJson(v);
        items.append(item);
    }
    return true;
}

}  // namespace

bool parseImport(const QByteArray& text, bool multi, KccImport& out, QString* error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("not a JSON object (%1)").arg(pe.errorString());
        return false;
    }
    const QJsonObject root = doc.object();
    if (!multi)
        return toItems(root, out.items, error);
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        if (!it.value().isObject()) {
            *error = QStringLiteral("\"%1\" is not an object of keys").arg(it.key());
            return false;
        }
        orx::kcc::VantorelMultiBatchData t;
        t.subDbName = it.key();
        if (!toItems(it.value().toObject(), t.items, error))
            return false;
        out.tables.append(t);
    }
    return true;
}
