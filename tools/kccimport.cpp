#include "kccimport.h"

#include "kccoutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QSet>

using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {

QString place(const QByteArray& text, int offset)
{
    int line = 1, column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2 (byte %3)").arg(line).arg(column).arg(offset);
}

QString shown(const QString& s) { return '"' + QString::fromUtf8(kccEscaped(s.toUtf8())) + '"'; }

// A name, key or value of an export: UTF-8 text, as a string or in base64.
bool text(const QJsonValue& v, QString* out, QString* error)
{
    QByteArray bytes;
    if (!kccFromJsonText(v, &bytes, error))
        return false;
    if (!kccIsUtf8(bytes)) {
        *error = QStringLiteral("bytes that are not UTF-8 text (the store keeps text only)");
        return false;
    }
    *out = QString::fromUtf8(bytes.constData(), bytes.size());
    return true;
}

bool name(const QJsonValue& v, QString* out, QString* error)
{
    if (!text(v, out, error))
        return false;
    if (out->isEmpty())
        *error = QStringLiteral("an empty sub-database name");
    else if (out->contains(QChar(0)))
        *error = QStringLiteral("a sub-database name with a NUL character");
    else
        return true;
    return false;
}

bool key(const QJsonValue& v, QString* out, QString* error)
{
    if (!text(v, out, error))
        return false;
    if (!out->isEmpty())
        return true;
    *error = QStringLiteral("an empty key");
    return false;
}

// A value of a plain object: its text as the store will hold it.
bool scalar(const QJsonValue& v, VantorelBatchData* item, QString* error)
{
    item->op = 1;
    if (v.isNull()) {
        item->op = 2;
    } else if (v.isBool()) {
        item->value = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    } else if (v.isDouble()) {
        const double d = v.toDouble();
        item->value = d >= -9.0e15 && d <= 9.0e15 && d == double(qint64(d))
                          ? QString::number(qint64(d))
                          : QString::number(d, 'g', QLocale::FloatingPointShortest);
    } else if (v.isString()) {
        QString s;
        if (!text(v, &s, error))
            return false;
        item->value = s;
    } else {
        *error = QStringLiteral("not a string, number, boolean or null");
        return false;
    }
    return true;
}

bool plainObject(const QJsonObject& obj, const QString& at, QList<VantorelBatchData>* items,
                 QString* error)
{
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        VantorelBatchData item;
        QString why;
        if (!key(QJsonValue(it.key()), &item.key, &why) || !scalar(it.value(), &item, &why)) {
            *error = QStringLiteral("%1key %2: %3").arg(at, shown(it.key()), why);
            return false;
        }
        items->append(item);
    }
    return true;
}

bool exportDocument(const QJsonObject& root, KccImport* out, QString* error)
{
    if (root.value(QLatin1String("version")).toInt() != 1) {
        *error = QStringLiteral("an export of version %1; this kcc reads version 1")
                     .arg(root.value(QLatin1String("version")).toVariant().toString());
        return false;
    }
    const QJsonArray tables = root.value(QLatin1String("tables")).toArray();
    QSet<QString> seen;
    for (int t = 0; t < tables.size(); ++t) {
        const QJsonObject table = tables[t].toObject();
        const QString at = QStringLiteral("tables[%1]").arg(t);
        VantorelMultiBatchData entry;
        QString why;
        if (!tables[t].isObject() || !table.value(QLatin1String("entries")).isArray()) {
            *error = at + QStringLiteral(": expected {\"name\": ..., \"entries\": [...]}");
            return false;
        }
        if (!name(table.value(QLatin1String("name")), &entry.subDbName, &why)) {
            *error = QStringLiteral("%1.name: %2").arg(at, why);
            return false;
        }
        if (seen.contains(entry.subDbName)) {
            *error = QStringLiteral("%1: the sub-database %2 appears twice")
                         .arg(at, shown(entry.subDbName));
            return false;
        }
        seen.insert(entry.subDbName);
        const QJsonArray entries = table.value(QLatin1String("entries")).toArray();
        for (int e = 0; e < entries.size(); ++e) {
            const QJsonArray pair = entries[e].toArray();
            const QString ate = QStringLiteral("%1.entries[%2]").arg(at).arg(e);
            VantorelBatchData item;
            item.op = 1;
            QString value;
            if (!entries[e].isArray() || pair.size() != 2) {
                *error = ate + QStringLiteral(": expected [KEY, VALUE]");
                return false;
            }
            if (!key(pair[0], &item.key, &why) || !text(pair[1], &value, &why)) {
                *error = QStringLiteral("%1: %2").arg(ate, why);
                return false;
            }
            item.value = value;
            entry.items.append(item);
        }
        out->tables.append(entry);
    }
    out->namesTables = true;
    return true;
}

bool jsonLines(const QByteArray& input, KccImport* out, QString* error)
{
    QMap<QString, int> index;  // name -> position in out->tables
    int offset = 0;
    for (const QByteArray& line : input.split('\n')) {
        const int lineOffset = offset;
        offset += line.size() + 1;
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &pe);
        const QString at = place(input, lineOffset + (pe.error ? pe.offset : 0));
        if (pe.error != QJsonParseError::NoError) {
            *error = QStringLiteral("not JSON lines: %1 at %2").arg(pe.errorString(), at);
            return false;
        }
        const QJsonArray a = doc.array();
        QString table, why;
        if (!doc.isArray() || (a.size() != 1 && a.size() != 3)) {
            *error = QStringLiteral("%1: expected [NAME, KEY, VALUE] or [NAME]").arg(at);
            return false;
        }
        if (!name(a[0], &table, &why)) {
            *error = QStringLiteral("%1: %2").arg(at, why);
            return false;
        }
        if (!index.contains(table)) {
            index.insert(table, out->tables.size());
            out->tables.append(VantorelMultiBatchData{{}, table});
        }
        if (a.size() == 1)
            continue;
        VantorelBatchData item;
        item.op = 1;
        QString value;
        if (!key(a[1], &item.key, &why) || !text(a[2], &value, &why)) {
            *error = QStringLiteral("%1: %2").arg(at, why);
            return false;
        }
        item.value = value;
        out->tables[index.value(table)].items.append(item);
    }
    out->namesTables = true;
    return true;
}

}  // namespace

bool parseImport(const QByteArray& text, bool multi, KccImport& out, QString* error)
{
    out = KccImport();
    int first = 0;
    while (first < text.size() && QByteArray(" \t\r\n").contains(text[first]))
        ++first;
    if (first == text.size()) {
        *error = QStringLiteral("the input is empty");
        return false;
    }
    if (text[first] == '[' && !multi)
        return jsonLines(text, &out, error);
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at %2").arg(pe.errorString(), place(text, pe.offset));
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral(
            "expected a JSON object (of keys, of sub-databases with "
            "--multi, or an export) or JSON lines");
        return false;
    }
    const QJsonObject root = doc.object();
    if (root.value(QLatin1String("format")) == QLatin1String("kcc-export") &&
        root.value(QLatin1String("tables")).isArray())
        return exportDocument(root, &out, error);
    if (!multi)
        return plainObject(root, QString(), &out.items, error);
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        VantorelMultiBatchData t;
        QString why;
        if (!name(QJsonValue(it.key()), &t.subDbName, &why)) {
            *error = QStringLiteral("sub-database %1: %2").arg(shown(it.key()), why);
            return false;
        }
        if (!it.value().isObject()) {
            *error = QStringLiteral("sub-database %1: not an object of keys").arg(shown(it.key()));
            return false;
        }
        if (!plainObject(it.value().toObject(),
                         QStringLiteral("sub-database %1: ").arg(shown(it.key())), &t.items, error))
            return false;
        out.tables.append(t);
    }
    return true;
}
