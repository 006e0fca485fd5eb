// UTF-8 to QString that keeps a leading U+FEFF: Qt 5's QString::fromUtf8
// (and QFile::decodeName, QJsonDocument) drop it as a byte-order mark, so
// stored and typed bytes "EF BB BF v" would turn into "v". Header-only: the
// plug-in and kcc share it.
#pragma once

#include <QByteArray>
#include <QString>

inline QString kccFromUtf8(const char* p, int n)
{
    auto bomAt = [p, n](int i) {
        return i + 3 <= n && static_cast<unsigned char>(p[i]) == 0xEF &&
               static_cast<unsigned char>(p[i + 1]) == 0xBB &&
               static_cast<unsigned char>(p[i + 2]) == 0xBF;
    };
    if (!bomAt(0))
        return QString::fromUtf8(p, n);  // the usual case: nothing to keep
    int marks = 0;
    while (bomAt(3 * marks))
        ++marks;
    return QString(marks, QChar(0xFEFF)) + QString::fromUtf8(p + 3 * marks, n - 3 * marks);
}

inline QString kccFromUtf8(const QByteArray& b) { return kccFromUtf8(b.constData(), b.size()); }
