// What kcc prints, byte for byte: standard output written as bytes (values
// may hold any byte), messages on standard error, and the escaped, JSON and
// NUL-separated forms of stored bytes.
#pragma once

#include "platform/kccutf8.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// Writes bytes to standard output. A failed write is remembered: kccFlush
// then returns false with the error (a full disk, a closed pipe).
void kccPrint(const QByteArray& bytes);
bool kccFlush(QString* error = nullptr);
// "kcc: MESSAGE" on standard error; returns `code`.
int kccFail(int code, const QString& message);
void kccNote(const QString& message);

// The text form: backslash, tab, newline, carriage return and NUL as
// \\ \t \n \r \0, other control bytes and bytes that are not UTF-8 as \xHH.
QByteArray kccEscaped(const QByteArray& bytes);
// A JSON string for UTF-8 text, else {"base64": "..."}.
QByteArray kccJsonText(const QByteArray& bytes);
// The bytes of a JSON string or {"base64": "..."}; false with `error` for
// anything else (a lone surrogate escape included: it is no UTF-8 text).
bool kccFromJsonText(const QJsonValue& v, QByteArray* bytes, QString* error);

// Output of one field in the mode the command line chose.
enum class KccMode { Text, Zero, Json };
// Text: escaped; Zero: raw. Refuses (false) a raw field that holds a NUL.
bool kccField(KccMode mode, const QByteArray& bytes, QByteArray* out);
