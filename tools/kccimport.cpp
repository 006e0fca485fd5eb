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

// The input as QJsonDocument reads it. Its parser drops a U+FEFF written
// as raw bytes at the start of a string, so every one is handed to it as
// the escape \ufeff (the same character); one at the very start of the
// input is a byte-order mark and is left out. One that follows a backslash
// left unpaired stays as it is: that backslash escapes nothing valid, and
// the parse must fail rather than read "\\ufeff" as an escaped backslash.
struct Source {
    explicit Source(const QByteArray& raw) : raw(raw)
    {
        static const QByteArray kMark("\xef\xbb\xbf");
        int from = raw.startsWith(kMark) ? 3 : 0;
        lead = from;
        json.reserve(raw.size());
        for (int at; (at = raw.indexOf(kMark, from)) >= 0; from = at + 3) {
            int backslashes = 0;
            while (at - backslashes > lead && raw[at - backslashes - 1] == '\\')
                ++backslashes;
            if (backslashes % 2 == 1) {
                json += raw.mid(from, at + 3 - from);
                continue;
            }
            json += raw.mid(from, at - from);
            marks << json.size();
            json += "\\ufeff";
        }
        json += raw.mid(from);
    }
    // The place in `raw` of an offset in `json`.
    QString place(int offset) const;

    const QByteArray& raw;
    QByteArray json;
    QList<int> marks;  // offsets in `json` of the escapes put in
    int lead = 0;
};

QString placeIn(const QByteArray& text, int offset)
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

QString Source::place(int offset) const
{
    int original = offset + lead;
    for (const int m : marks)
        if (m < offset)
            original -= 3;  // 6 bytes of escape for 3 of the input
    return placeIn(raw, original);
}

QString shown(const QString& s) { return '"' + kccFromUtf8(kccEscaped(s.toUtf8())) + '"'; }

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
    *out = kccFromUtf8(bytes);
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

// The text the store keeps for a JSON number: a whole number up to 2^53 in
// digits, any other in the shortest form that reads back as the same double.
constexpr double kExactInteger = 9007199254740992.0;  // 2^53: every integer up to it is a double

QString numberText(double d)
{
    return d >= -kExactInteger && d <= kExactInteger && d == double(qint64(d))
               ? QString::number(qint64(d))
               : QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// A decimal number as sign, digits without leading or trailing zeros and
// exponent, so that "1.50", "15e-1" and "1.5" compare equal.
QByteArray canonical(const QByteArray& number)
{
    int i = 0;
    const bool negative = number.startsWith('-');
    if (negative || number.startsWith('+'))
        ++i;
    QByteArray digits;
    int exponent = 0;
    bool fraction = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        if (number[i] == '.') {
            fraction = true;
            continue;
        }
        digits += number[i];
        exponent -= fraction ? 1 : 0;
    }
    if (i < number.size())
        exponent += number.mid(i + 1).toInt();
    int lead = 0;
    while (lead < digits.size() && digits[lead] == '0')
        ++lead;
    digits = digits.mid(lead);
    while (digits.endsWith('0')) {
        digits.chop(1);
        ++exponent;
    }
    if (digits.isEmpty())
        return "0";
    return (negative ? "-" : "") + digits + 'e' + QByteArray::number(exponent);
}

// A number literal the store would not keep as written: an integer beyond
// 2^53 (a double does not hold each one), or a number whose text as stored
// has another value (0.30000000000000001 would be 0.3).
bool inexact(const QByteArray& literal, QString* why)
{
    const bool integer = !literal.contains('.') && !literal.contains('e') && !literal.contains('E');
    const double d = literal.toDouble();
    const QString stored = numberText(d);
    if (canonical(literal) == canonical(stored.toLatin1()) &&
        (!integer || qAbs(d) <= kExactInteger))
        return false;
    *why = QStringLiteral(
               "the number %1 is not held exactly (it would be stored as %2); write it "
               "as a string")
               .arg(QString::fromLatin1(literal), stored);
    return true;
}

// The end of the JSON string that starts at `at` (after its closing quote).
int stringEnd(const QByteArray& s, int at)
{
    int i = at + 1;
    while (i < s.size() && s[i] != '"')
        i += s[i] == '\\' ? 2 : 1;
    return i + 1;
}

// QJsonDocument takes a backslash before any character as an escape of that
// character; JSON has only \" \\ \/ \b \f \n \r \t and \u with four hex
// digits. A backslash can only stand inside a string, so the text is
// scanned as it is.
bool checkEscapes(const Source& src, QString* error)
{
    const QByteArray& s = src.json;
    static const QByteArray kSingle("\"\\/bfnrt");
    static const QByteArray kHex("0123456789abcdefABCDEF");
    for (int i = s.indexOf('\\'); i >= 0; i = s.indexOf('\\', i)) {
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        bool valid = next != '\0' && kSingle.contains(next);
        if (next == 'u') {
            valid = i + 5 < s.size();
            for (int k = 2; valid && k < 6; ++k)
                valid = kHex.contains(s[i + k]);
        }
        if (!valid) {
            *error =
                QStringLiteral("not JSON: an escape JSON does not have at %1").arg(src.place(i));
            return false;
        }
        i += next == 'u' ? 6 : 2;
    }
    return true;
}

// What QJsonDocument does not tell, in a document it parsed: a member name
// given twice in one object (it keeps the last one silently) and a number
// the store would not keep as written.
bool checkLiterals(const Source& src, QString* error)
{
    const QByteArray& s = src.json;
    struct Level {
        bool object;
        bool wantName;
        QSet<QString> names;
    };
    QVector<Level> open;
    for (int i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '[') {
            open.append({c == '{', c == '{', {}});
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open.isEmpty())
                open.removeLast();
            ++i;
        } else if (c == ',') {
            if (!open.isEmpty() && open.last().object)
                open.last().wantName = true;
            ++i;
        } else if (c == '"') {
            const int end = stringEnd(s, i);
            if (!open.isEmpty() && open.last().wantName) {
                open.last().wantName = false;
                const QByteArray token = s.mid(i, end - i);
                const QString name =
                    token.contains('\\')
                        ? QJsonDocument::fromJson('[' + token + ']').array().first().toString()
                        : kccFromUtf8(token.mid(1, token.size() - 2));
                if (open.last().names.contains(name)) {
                    *error =
                        QStringLiteral("%1: the name %2 appears twice in one object")
                            .arg(src.place(i), '"' + kccFromUtf8(kccEscaped(name.toUtf8())) + '"');
                    return false;
                }
                open.last().names.insert(name);
            }
            i = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            int end = i + 1;
            while (end < s.size() && QByteArray("0123456789.eE+-").contains(s[end]))
                ++end;
            QString why;
            if (inexact(s.mid(i, end - i), &why)) {
                *error = QStringLiteral("%1: %2").arg(src.place(i), why);
                return false;
            }
            i = end;
        } else {
            ++i;
        }
    }
    return true;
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
        item->value = numberText(v.toDouble());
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

// A key given twice for one sub-database: which value would win is no
// choice a file should leave to the order of its lines.
bool once(QSet<QString>* keys, const QString& key, const QString& table, QString* why)
{
    if (keys->contains(key)) {
        *why = QStringLiteral("the key %1 appears twice in the sub-database %2")
                   .arg(shown(key), shown(table));
        return false;
    }
    keys->insert(key);
    return true;
}

bool exportDocument(const QJsonObject& root, KccImport* out, QString* error)
{
    if (root.value(QLatin1String("version")).toInt() != 1) {
        *error = QStringLiteral("an export of version %1; this kcc reads version 1")
                     .arg(root.value(QLatin1String("version")).toVariant().toString());
        return false;
    }
    if (!root.value(QLatin1String("tables")).isArray()) {
        *error = QStringLiteral("an export without its \"tables\" array");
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
        QSet<QString> keys;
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
            if (!once(&keys, item.key, entry.subDbName, &why)) {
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

bool jsonLines(const Source& src, KccImport* out, QString* error)
{
    QMap<QString, int> index;  // name -> position in out->tables
    QMap<QString, QSet<QString>> keys;
    int offset = 0;
    for (const QByteArray& line : src.json.split('\n')) {
        const int lineOffset = offset;
        offset += line.size() + 1;
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &pe);
        const QString at = src.place(lineOffset + (pe.error ? pe.offset : 0));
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
        if (!key(a[1], &item.key, &why) || !text(a[2], &value, &why) ||
            !once(&keys[table], item.key, table, &why)) {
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

bool parseImport(const QByteArray& input, bool multi, KccImport& out, QString* error)
{
    out = KccImport();
    const Source src(input);
    const QByteArray& text = src.json;
    int first = 0;
    while (first < text.size() && QByteArray(" \t\r\n").contains(text[first]))
        ++first;
    if (first == text.size()) {
        *error = QStringLiteral("the input is empty");
        return false;
    }
    if (!checkEscapes(src, error))
        return false;
    if (text[first] == '[' && !multi)
        return checkLiterals(src, error) && jsonLines(src, &out, error);
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at %2").arg(pe.errorString(), src.place(pe.offset));
        return false;
    }
    if (!checkLiterals(src, error))
        return false;
    if (!doc.isObject()) {
        *error = QStringLiteral(
            "expected a JSON object (of keys, of sub-databases with "
            "--multi, or an export) or JSON lines");
        return false;
    }
    const QJsonObject root = doc.object();
    // A document that says it is an export is read as one (and refused when
    // it is not a sound one), never as plain keys.
    if (root.value(QLatin1String("format")) == QLatin1String("kcc-export"))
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
