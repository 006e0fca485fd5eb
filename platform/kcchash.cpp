#include "kcchash.h"

#include <QRandomGenerator>

uint kccHash(const QString& s)
{
    static const uint seed = QRandomGenerator::system()->generate();
    return qHash(s, seed);
}
