// The hash and equality of the keys and names looked up on every read and
// write.
#pragma once

#include <QHash>
#include <QString>
#include <cstring>

// A CRC-32C of the text (Qt's string hash where the processor lacks SSE
// 4.2) with a seed of this process's own, drawn once.
uint kccHash(const QString& s);

// QString's equality, inline: the same code units. Copies of one string
// (a key the host keeps, a literal) share their data, and are found equal
// without reading it.
inline bool kccSameText(const QString& a, const QString& b)
{
    if (a.isSharedWith(b))
        return true;
    return a.size() == b.size() &&
           (a.constData() == b.constData() ||
            std::memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0);
}
