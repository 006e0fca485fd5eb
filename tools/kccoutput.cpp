/*
 * Carries result bytes to standard output and messages to standard error, and converts stored
 * bytes to and from their printable forms. Results go through kccPrint, which only records a
 * failed write, so a caller learns of it when it calls kccFlush. kccFail goes through kccNote,
 * which flushes first so that results and messages keep their order. The text and JSON forms share
 * one hex table and the same UTF-8 rules, and kccField picks between them by mode.
 */
#include "kccoutput.h"

#include "platform/kccutf8.h"

#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const unsigned char* bytesOf(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

// Set once and never cleared, so after one failed write each later kccFlush returns false too.
int g_outputError = 0;  // errno of the first write of standard output that failed

void noteOutputError()
{
    // Later failures are often only consequences of the first, so the first is kept. EIO stands in
    // when the library left errno at 0, because 0 here means that nothing failed.
    if (g_outputError == 0)
        g_outputError = errno != 0 ? errno : EIO;
}

}  // namespace

void kccPrint(const QByteArray& bytes)
{
    errno = 0;
    if (fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        noteOutputError();
}

bool kccFlush(QString* error)
{
    // Cleared so that an errno left by some earlier, unrelated call is not reported as the reason.
    errno = 0;
    // The stream's error flag is sticky: ferror also catches a write that failed earlier, even
    // when this fflush has nothing left to write.
    if (fflush(stdout) != 0 || ferror(stdout))
        noteOutputError();
    if (g_outputError == 0)
        return true;
    if (error)
        *error = QStringLiteral("cannot write standard output: %1")
                     .arg(QString::fromLocal8Bit(strerror(g_outputError)));
    return false;
}

int kccFail(int code, const QString& message)
{
    kccNote(message);
    return code;
}

void kccNote(const QString& message)
{
    kccFlush();  // what was printed comes first
    const QByteArray m = "kcc: " + message.toUtf8() + "\n";
    fwrite(m.constData(), 1, size_t(m.size()), stderr);
}

namespace {

const char kHex[] = "0123456789abcdef";

// Two lower-case digits in each case: 0x1B becomes \x1b.
void appendHex(QByteArray& out, unsigned char c)
{
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

// Walks the bytes once, taking one control byte, one invalid byte or one whole UTF-8 sequence at a
// time. The backslash itself is doubled, so a stored backslash followed by n cannot be mistaken
// for a newline.
QByteArray kccEscaped(const QByteArray& bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (int i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case 0:
            out += "\\0";
            ++i;
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            appendHex(out, c);
            ++i;
            continue;
        }
        const int n = kccUtf8SequenceAt(bytesOf(bytes) + i, bytesOf(bytes) + bytes.size());
        // Only the one bad byte is consumed, so reading picks up again at the next: 41 FF 42 gives
        // A\xffB.
        if (n == 0) {
            appendHex(out, c);
            ++i;
            continue;
        }
        out += bytes.mid(i, n);
        i += n;
    }
    return out;
}

QByteArray kccJsonText(const QByteArray& bytes)
{
    // One invalid byte turns the whole value into base64, since a JSON string cannot carry it.
    if (!kccIsUtf8(bytes))
        return "{\"base64\":\"" + bytes.toBase64() + "\"}";
    QByteArray out = "\"";
    out.reserve(bytes.size() + 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

bool kccFromJsonText(const QJsonValue& v, QByteArray* bytes, QString* error)
{
    if (v.isString()) {
        const QString s = v.toString();
        for (int i = 0; i < s.size(); ++i) {
            // A proper pair is skipped as a unit; otherwise its low half would be taken for a lone
            // surrogate in the next round.
            if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
                ++i;
            } else if (s[i].isSurrogate()) {
                *error = QStringLiteral("a lone surrogate (\\u%1) is no UTF-8 text")
                             .arg(s[i].unicode(), 4, 16, QLatin1Char('0'));
                return false;
            }
        }
        *bytes = s.toUtf8();
        return true;
    }
    const QJsonObject o = v.toObject();
    // An object with a second member is refused rather than having that member ignored.
    if (v.isObject() && o.size() == 1 && o.value(QLatin1String("base64")).isString()) {
        const QByteArray text = o.value(QLatin1String("base64")).toString().toLatin1();
        const auto decoded =
            QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            *error = QStringLiteral("invalid base64");
            return false;
        }
        *bytes = decoded.decoded;
        return true;
    }
    *error = QStringLiteral("expected a string or {\"base64\": \"...\"}");
    return false;
}

bool kccField(KccMode mode, const QByteArray& bytes, QByteArray* out)
{
    if (mode == KccMode::Zero) {
        // NUL separates the fields in this mode, so a field holding one would read as two. The
        // output is left untouched then.
        if (bytes.contains('\0'))
            return false;
        *out = bytes;
        return true;
    }
    *out = mode == KccMode::Json ? kccJsonText(bytes) : kccEscaped(bytes);
    return true;
}
