#pragma once

#include "host/orxkcc.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What `kcc import` reads, validated whole before anything is written:
// - an export: {"format": "kcc-export", "version": 1, "tables": [{"name":
//   NAME, "entries": [[KEY, VALUE], ...]}, ...]}, or its JSON lines, one
//   array [NAME, KEY, VALUE] (or [NAME] for an empty sub-database) per
//   line; names, keys and values are JSON strings or {"base64": "..."};
// - a JSON object of key to string, number, boolean or null (null removes
//   the key), for one sub-database;
// - with `multi`, an object of sub-database name to such objects.
// Every name and key is non-empty UTF-8 text (a name without NUL) and
// every value UTF-8 text: the store keeps text only.
struct KccImport {
    QList<orx::kcc::VantorelBatchData> items;        // a plain object
    QList<orx::kcc::VantorelMultiBatchData> tables;  // multi, or an export
    bool namesTables = false;                        // an export: tables from the file
};

bool parseImport(const QByteArray& text, bool multi, KccImport& out, QString* error);
