// Copies of the values every write hands on (to its queued change and its
// cache entry). Nearly all are text: a QVariant copy reaches a QString
// through Qt's per-type handlers, while these copy it as a QString.
#pragma once

#include <QString>
#include <QVariant>

// A copy of `v`: equal in type, value and null state.
inline QVariant kccCopyVariant(const QVariant& v)
{
    if (v.userType() == QMetaType::QString && !v.data_ptr().is_null)
        return QVariant(*static_cast<const QString*>(v.constData()));
    return v;
}

// `to = from`, text to text assigned as a QString.
inline void kccAssignVariant(QVariant& to, const QVariant& from)
{
    if (from.userType() == QMetaType::QString && to.userType() == QMetaType::QString &&
        !from.data_ptr().is_null && !to.data_ptr().is_null)
        *static_cast<QString*>(to.data()) = *static_cast<const QString*>(from.constData());
    else
        to = from;
}
