/*
 * Keeps a map of named text fields and posts it as one event through kccPost. Setters and readers
 * share the map under one mutex. The free functions reach the report through the current handler
 * and do nothing while either is absent.
 */
#include "kccinitreport.h"

#include "host/orxruntime.h"
#include "sdk/kcchandler.h"
#include "sdk/kcclog.h"

using kccreport::Field;

KCCInitReport::KCCInitReport()
{
    for (const Field f : kccreport::kFields)
        m_fields.insert(QLatin1String(kccreport::name(f)),
                        QLatin1String(kccreport::defaultValue(f)));
}

void KCCInitReport::setField(Field field, const QString& value)
{
    KccMutexLocker locker(&m_mutex);
    m_fields.insert(QLatin1String(kccreport::name(field)), value);
}

bool KCCInitReport::setField(const QString& name, const QString& value)
{
    // A name outside kFields leaves the map unchanged and returns false.
    for (const Field f : kccreport::kFields) {
        if (name == QLatin1String(kccreport::name(f))) {
            setField(f, value);
            return true;
        }
    }
    return false;
}

QMap<QString, QString> KCCInitReport::fields() const
{
    KccMutexLocker locker(&m_mutex);
    return m_fields;
}

void KCCInitReport::post()
{
    QMap<QString, QString> copy;
    int samplingBase = kccreport::kSampleBaseOther;
    {
        KccMutexLocker locker(&m_mutex);
        // Compared as text: "0" selects kSampleBaseClean, while "1", "00" or a missing field keeps
        // kSampleBaseOther.
        if (m_fields.value(QLatin1String(kccreport::name(Field::OnceErrorType))) ==
            QLatin1String("0"))
            samplingBase = kccreport::kSampleBaseClean;
        // These entries go into the member map, so fields() returns them after a post and the next
        // post overwrites them.
        m_fields.insert(QLatin1String(kccreport::kSampleBase), QString::number(samplingBase));
        m_fields.insert(QLatin1String(kccreport::kProcessName), orx::appName());
        m_fields.insert(QLatin1String(kccreport::kShelllessMode),
                        QString::number(orx::product::isQuenorShelllessMode(false) ? 1 : 0));
        copy = m_fields;
    }
    // Posted outside the lock: the host function may take its time.
    kccPost(QLatin1String(kccreport::kEvent), copy, samplingBase, 0, 0);
}

void setInitReportField(const QString& name, const QString& value)
{
    KCCHandler* h = KCCHandler::instance();
    if (!h || !h->initReport() || name.isEmpty())
        return;
    h->initReport()->setField(name, value);
}

void postInitReport()
{
    KCCHandler* h = KCCHandler::instance();
    // The handler has no report before its first init, nor after abandonWorkerParts until another
    // init.
    if (!h || !h->initReport())
        return;
    h->initReport()->post();
}
