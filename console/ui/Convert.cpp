/*
 * Turns a TDateTime into short text in Qt's default locale's format.
 */
#include "console/ui/Convert.h"

#include <QLocale>

namespace talvo::console {

QString LocaleDateTime(TDateTime dt) {
    if (dt == 0) return {};
    return QLocale().toString(ToQDateTime(dt), QLocale::ShortFormat);
}

}  // namespace talvo::console
