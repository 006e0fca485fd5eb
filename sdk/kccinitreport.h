#pragma once

#include <QMap>
#include <QString>
#include "platform/kcclock.h"

// How opening the database went, posted once per process to the host's
// telemetry. Field names and their codes reach the host: never rename them.
// Fields are set on the init thread and posted from the worker thread,
// possibly while initialisation still runs (a blocked open): m_mutex
// guards them.
class KCCInitReport {
public:
    KCCInitReport();

    void setField(const QString& name, const QString& value);
    QString field(const QString& name) const;
    // Adds "pb", "process_name", "is_shellless_mode" and posts the event.
    void post();
    QMap<QString, QString> fields() const;

private:
    mutable KccMutex m_mutex;
    QMap<QString, QString> m_fields;  // guarded by m_mutex
};

// Sets a field of the handler's report; nothing without a handler, a
// report or a name.
void setInitReportField(const QString& name, const QString& value);
// Posts the handler's report; nothing without a handler or a report.
void postInitReport();
