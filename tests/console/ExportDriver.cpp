// Preloaded (LD_PRELOAD) into the real talvodesk by ConsoleEndTest.cpp, in place of
// a person at the screen: once the window can export, it chooses "Export users to
// *.csv" and answers the save dialog with the file TALVO_TEST_EXPORT_FILE names
// (with TALVO_TEST_IMPORT_FILE set, "Import users from *.csv" with that file);
// when the run's progress has moved and is not complete, it writes "exporting"
// into the file TALVO_TEST_EXPORT_MARK names. It replaces QApplication::exec,
// QFileDialog::getSaveFileName and getOpenFileName, which the program calls in
// Qt's library.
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

QString QFileDialog::getOpenFileName(QWidget*, const QString&, const QString&, const QString&, QString*,
                                     QFileDialog::Options) {
    return QString::fromLocal8Bit(qgetenv("TALVO_TEST_IMPORT_FILE"));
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
                const bool import = !qgetenv("TALVO_TEST_IMPORT_FILE").isEmpty();
                QAction* run = w->findChild<QAction*>(import ? QStringLiteral("UactImportUsers")
                                                             : QStringLiteral("UactExportUsers"));
                if (!run || !run->isEnabled()) continue;
                chosen = true;
                run->trigger();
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
