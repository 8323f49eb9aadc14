#pragma once
// Conversions between the system's values and Qt's.
#include <QColor>
#include <QDateTime>
#include <QString>
#include <string>

#include "console/core/Styles.h"
#include "core/DateTime.h"
#include "core/Translate.h"

namespace talvo::console {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
// A translated text of the system's own.
inline QString T(const char* key) { return Q(_(key)); }
inline std::string S(const QString& s) { return s.toStdString(); }
inline QColor ToColor(const Rgb& c) { return QColor(c.r, c.g, c.b); }

inline QDateTime ToQDateTime(TDateTime dt) {
    const DateParts p = datetime::Decode(dt);
    return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second, p.msec));
}
inline TDateTime FromQDate(const QDate& d) { return datetime::EncodeDate(d.year(), d.month(), d.day()); }
// Date and time in the user's locale; "" for the empty date 0.
QString LocaleDateTime(TDateTime dt);

}  // namespace talvo::console
