/*
 * Adapts the Qt application to the process around it: exceptions from event handlers are logged,
 * termination signals become ordinary events of the main loop, and a failed start is reported. The
 * signals must be blocked first and only then picked up by QuitOnTerminationSignals, because a
 * signalfd delivers just the signals that are not handled the usual way.
 */
#include "console/ui/ConsoleApplication.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <QMessageBox>
#include <QSocketNotifier>

#include "console/core/ConsoleEnv.h"
#include "console/ui/Convert.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

namespace {
// Shared by the blocking and the signalfd, which must agree on the signals.
sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

// The mask applies to the calling thread and is inherited by threads it creates later, so this
// belongs before the first thread starts. Otherwise a thread with the signals unblocked could take
// one, and the default action would end the process.
void ConsoleApplication::BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ConsoleApplication::ConsoleApplication(int& argc, char** argv) : QApplication(argc, argv) {}

ConsoleApplication::~ConsoleApplication() {
    // The notifier goes before the descriptor it watches is closed.
    delete signals_;
    if (signalFd_ >= 0) ::close(signalFd_);
}

// Qt does not support exceptions passing through its event loop, so they stop here. The event then
// counts as not handled and the loop goes on.
bool ConsoleApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        TLogWriter::LogException(receiver ? receiver->metaObject()->className() : "", e);
    } catch (...) {
        TLogWriter::LogException(receiver ? receiver->metaObject()->className() : "",
                                 std::runtime_error("unknown exception"));
    }
    return false;
}

void ConsoleApplication::QuitOnTerminationSignals() {
    const sigset_t set = TerminationSignals();
    // Non-blocking, so that the read loop below ends once no signal is pending instead of freezing
    // the interface.
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) return;
    signals_ = new QSocketNotifier(signalFd_, QSocketNotifier::Read);
    connect(signals_, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info{};
        while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            ProgramLogMessage(text::Format("Signal %u received, the console ends", info.ssi_signo), llInfo);
            // exit, not quit: quit asks the windows first, and the main window only hides.
            exit(0);
        }
    });
}

// Writes to stderr and the log before the box, which blocks until it is closed. The result serves
// as the exit code.
int ConsoleApplication::StartupFailure(const std::string& text) {
    std::fprintf(stderr, "talvodesk: %s\n", text.c_str());
    std::fflush(stderr);
    ProgramLogMessage("The console cannot start: " + text, llError);
    QMessageBox::critical(nullptr, Q(_(kApplicationTitle)), Q(text));
    return 1;
}

}  // namespace talvo::console
