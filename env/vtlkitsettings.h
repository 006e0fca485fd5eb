#pragma once

#include <QSettings>

// The SDK's settings group "6.0/plugins/vantorelsdk" of organisation
// "Tarsel", application "Office", in Qt's native format. Each use builds a
// fresh object, so values written by another process are seen at once;
// between processes the last writer of a key wins.
class VtlkitSettings : public QSettings {
public:
    explicit VtlkitSettings(QSettings::Scope scope);
    ~VtlkitSettings() override;
};
