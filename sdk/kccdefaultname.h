// The default sub-database's name as one static string for the whole
// library: copies of it share its data (no reference count is touched, so
// threads that read at once share nothing they write), and a copy compares
// equal to it by that data alone.
#pragma once

#include "sdk/kccnames.h"

#include <QString>

inline const QString& kccDefaultSubDbName()
{
    static const QString name = QStringLiteral(KCC_DEFAULT_SUBDB);
    return name;
}
