#pragma once
// What every console test program with windows needs: one QApplication on the
// offscreen platform with dates pinned to one locale, and a wait that keeps the
// event loop turning.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QThread>
#include <functional>

#include "console/ui/ConsoleApplication.h"

namespace talvo::console {

class QtTestApp : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "console_tests";
        static char* argv[] = {name, nullptr};
        app_ = new ConsoleApplication(argc, argv);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    }
    void TearDown() override { delete app_; }

private:
    QApplication* app_ = nullptr;
};
inline ::testing::Environment* const kQtTestApp = ::testing::AddGlobalTestEnvironment(new QtTestApp);

// Runs the event loop until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace talvo::console
