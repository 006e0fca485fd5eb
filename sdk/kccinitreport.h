#pragma once

#include "platform/kcclock.h"
#include "sdk/kccreportfields.h"

#include <QMap>
#include <QString>

// How opening the database went, posted once per process to the host's
// telemetry. It holds the fields of kccreport::Field (names and codes in
// sdk/kccreportfields.h) and, once posted, the three posting adds.
// Fields are set on the init thread and posted from the worker thread,
// possibly while initialisation still runs (a blocked open).
class KCCInitReport {
public:
    KCCInitReport();

    void setField(kccreport::Field field, const QString& value) KCC_EXCLUDES(m_mutex);
    // By name: refused (nothing changes) unless `name` is one of the fields.
    bool setField(const QString& name, const QString& value) KCC_EXCLUDES(m_mutex);
    // Adds "pb", "process_name", "is_shellless_mode" and posts the event.
    void post() KCC_EXCLUDES(m_mutex);
    QMap<QString, QString> fields() const KCC_EXCLUDES(m_mutex);

private:
    mutable KccMutex m_mutex;
    QMap<QString, QString> m_fields KCC_GUARDED_BY(m_mutex);
};

// The design's free functions, forwarding to the process handler's report:
// nothing without a handler or a report; an unknown or empty name changes
// nothing.
void setInitReportField(const QString& name, const QString& value);
void postInitReport();
