/*
 * Opens the settings in the given scope and enters the nested groups in array order, so callers
 * pass bare key names.
 */
#include "vtlkitsettings.h"

#include "env/kccsettingkeys.h"

VtlkitSettings::VtlkitSettings(QSettings::Scope scope)
    : QSettings(QSettings::NativeFormat, scope, QString::fromLatin1(kccsettings::kOrganization),
                QString::fromLatin1(kccsettings::kApplication), nullptr)
{
    for (const char* group : kccsettings::kGroups)
        beginGroup(QString::fromLatin1(group));
}

VtlkitSettings::~VtlkitSettings() = default;
