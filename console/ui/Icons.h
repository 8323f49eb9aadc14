#pragma once
// The console's images, drawn at run time: the status bar's list (0 running,
// 1 gateway on, 2 stopped, 3 gateway off, 4 mail on, 5 mail off), the SMS types of
// the journal (0 sent, 1 other, 2 incoming) and the program icon.
#include <QIcon>
#include <QPixmap>

namespace talvo::console {

QPixmap StatusImage(int index, int size = 16);
QIcon SmsTypeImage(int index);
QIcon ProgramIcon();

}  // namespace talvo::console
