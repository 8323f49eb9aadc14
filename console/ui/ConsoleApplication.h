#pragma once
// The console's application object: an exception that leaves a slot or an event
// handler is written to the program log and the console carries on, and SIGTERM or
// SIGINT ends it the way Exit does.
#include <QApplication>
#include <string>

class QSocketNotifier;

namespace talvo::console {

class ConsoleApplication : public QApplication {
    Q_OBJECT
public:
    // Blocks SIGTERM and SIGINT in the calling thread and so in every thread started
    // after it, so that no library's handler takes them; call first thing in main.
    static void BlockTerminationSignals();

    ConsoleApplication(int& argc, char** argv);
    ~ConsoleApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // The blocked signals, read on the event loop: each quits the application.
    void QuitOnTerminationSignals();

    // A start-up that cannot go on: one line on standard error, the log, a box.
    // Returns the exit status 1.
    static int StartupFailure(const std::string& text);

private:
    int signalFd_ = -1;
    QSocketNotifier* signals_ = nullptr;
};

}  // namespace talvo::console
