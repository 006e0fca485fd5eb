#pragma once

#include "host/orxkcc.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The JSON accepted by `kcc import`, validated whole before anything is
// written: an object of key to string, number, boolean or null (null
// removes the key); with `multi`, an object of sub-database name to such
// objects.
struct KccImport {
    QList<orx::kcc::VantorelBatchData> items;        // single sub-database
    QList<orx::kcc::VantorelMultiBatchData> tables;  // multi
};

bool parseImport(const QByteArray& text, bool multi, KccImport& out, QString* error);
