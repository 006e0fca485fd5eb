#include "kccinitreport.h"

#include "host/orxruntime.h"
#include "sdk/kcchandler.h"
#include "sdk/kcclog.h"

KCCInitReport::KCCInitReport()
{
    m_fields = {
        {QStringLiteral("once_error_type"), QStringLiteral("-1")},
        {QStringLiteral("final_error_type"), QStringLiteral("-1")},
        {QStringLiteral("path_type"), QStringLiteral("0")},
        {QStringLiteral("is_reset_default"), QStringLiteral("0")},
        {QStringLiteral("is_switch"), QStringLiteral("0")},
        {QStringLiteral("is_perform_restore"), QStringLiteral("0")},
        {QStringLiteral("is_another_processrun"), QStringLiteral("0")},
        {QStringLiteral("lockfile_mode"), QStringLiteral("0")},
        {QStringLiteral("is_write_db_ok"), QStringLiteral("0")},
    };
}

void KCCInitReport::setField(const QString& name, const QString& value)
{
    KccMutexLocker locker(&m_mutex);
    m_fields.insert(name, value);
}

QString KCCInitReport::field(const QString& name) const
{
    KccMutexLocker locker(&m_mutex);
    return m_fields.value(name);
}

QMap<QString, QString> KCCInitReport::fields() const
{
    KccMutexLocker locker(&m_mutex);
    return m_fields;
}

void KCCInitReport::post()
{
    QMap<QString, QString> copy;
    int samplingBase = 1;
    {
        KccMutexLocker locker(&m_mutex);
        samplingBase =
            m_fields.value(QStringLiteral("once_error_type")) == QLatin1String("0") ? 1000 : 1;
        m_fields.insert(QStringLiteral("pb"), QString::number(samplingBase));
        m_fields.insert(QStringLiteral("process_name"), orx::appName());
        m_fields.insert(QStringLiteral("is_shellless_mode"),
                        QString::number(orx::product::isQuenorShelllessMode(false) ? 1 : 0));
        copy = m_fields;
    }
    // Posted outside the lock: the host function may take its time.
    kccPost(QStringLiteral("vantorel_database_bak"), copy, samplingBase, 0, 0);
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
    if (!h || !h->initReport())
        return;
    h->initReport()->post();
}
