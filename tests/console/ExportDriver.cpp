// Preloaded (LD_PRELOAD) into the real talvodesk by ConsoleEndTest.cpp, in place of
// a person at the screen: once the window can export, it chooses "Export users to
// *.csv" and answers the save dialog with the file TALVO_TEST_EXPORT_FILE names;
// when the export's progress has moved and is not complete, it writes "exporting"
// into the file TALVO_TEST_EXPORT_MARK names. It replaces QApplication::exec and
// QFileDialog::getSaveFileName, which the program calls in Qt's library.
#include <dlfcn.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QProgressDialog>
#include <QTimer>
#include <fstream>

QString QFileDialog::getSaveFileName(QWidget*, const QString&, const QString&, const QString&, QString*,
                                     QFileDialog::Options) {
    return QString::fromLocal8Bit(qgetenv("TALVO_TEST_EXPORT_FILE"));
}

int QApplication::exec() {
    using Exec = int (*)();
    static const auto real = reinterpret_cast<Exec>(::dlsym(RTLD_NEXT, "_ZN12QApplication4execEv"));
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        static bool chosen = false;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!chosen) {
                QAction* exportUsers = w->findChild<QAction*>(QStringLiteral("UactExportUsers"));
                if (!exportUsers || !exportUsers->isEnabled()) continue;
                chosen = true;
                exportUsers->trigger();
                return;
            }
            auto* progress = qobject_cast<QProgressDialog*>(w);
            if (!progress || progress->objectName() != QStringLiteral("csvWait")) continue;
            if (progress->value() > 0 && progress->value() < progress->maximum()) {
                std::ofstream(qgetenv("TALVO_TEST_EXPORT_MARK").toStdString()) << "exporting\n";
                timer->stop();
                return;
            }
        }
    });
    timer->start();
    return real();
}
