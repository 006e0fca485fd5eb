// Read-only access to a database folder with libmdbx alone, for what kcc
// reads without the plug-in (export, list, tables, status, watch, and the
// read-back after a write). A process must never have one database open
// twice: open this only while the plug-in of this process has no database
// open (after uninit and deleteCCHandlerCallback). One thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

struct MDBX_env;

struct KccEntry {
    QByteArray key;
    QByteArray value;
};

class KccOfflineDb {
public:
    KccOfflineDb() = default;
    ~KccOfflineDb();
    KccOfflineDb(const KccOfflineDb&) = delete;
    KccOfflineDb& operator=(const KccOfflineDb&) = delete;

    // Opens the database in `folder` read-only; false with the reason.
    bool open(const QString& folder, QString* error);
    void close();
    bool isOpen() const { return m_env != nullptr; }
    QString folder() const { return m_folder; }

    // The names of all sub-databases, in byte order.
    bool tables(QList<QByteArray>* names, QString* error) const;
    // The entries of `table` in byte order; `exists` false when there is no
    // such sub-database (the call still succeeds).
    bool entries(const QByteArray& table, QList<KccEntry>* out, bool* exists, QString* error) const;
    bool value(const QByteArray& table, const QByteArray& key, QByteArray* out, bool* found,
               QString* error) const;
    // The id of the last committed write transaction; 0 on failure.
    uint64_t lastTxnId() const;
    // libmdbx's limits for this file's page size.
    int maxKeySize() const;
    int maxValueSize() const;

    // The store's own records, never shown or copied: the write probe.
    static bool isInternal(const QByteArray& table, const QByteArray& key);
    // The limits for a database libmdbx would create now (default page size).
    static int defaultMaxKeySize();
    static int defaultMaxValueSize();
    static int defaultMaxNameSize();

private:
    bool openWith(int maxTables, QString* error);

    MDBX_env* m_env = nullptr;
    QString m_folder;
};

// libmdbx's text for a result code.
QString kccMdbxText(int rc);
