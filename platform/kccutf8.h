// UTF-8 shared by the plug-in and kcc (header-only): a strict check, and a
// decoder that keeps a leading U+FEFF.
#pragma once

#include <QByteArray>
#include <QString>

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0.
inline int kccUtf8SequenceAt(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = *p;
    if (c < 0x80)
        return 1;
    int n = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 1;
        min = 0x80;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        min = 0x800;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (end - p <= n)
        return 0;
    for (int i = 1; i <= n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n + 1;
}

// Well-formed UTF-8 throughout: no overlong form, surrogate or code point
// past U+10FFFF, no sequence cut short.
inline bool kccIsUtf8(const char* data, int size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    while (p < end) {
        const int n = kccUtf8SequenceAt(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

inline bool kccIsUtf8(const QByteArray& b) { return kccIsUtf8(b.constData(), b.size()); }

// Qt 5's QString::fromUtf8 (and QFile::decodeName, QJsonDocument) drop a
// leading U+FEFF as a byte-order mark, so stored and typed bytes
// "EF BB BF v" would turn into "v"; this keeps it.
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
