// talvodesk: the administration console. One per user: a second start brings the
// running console forward and ends, unless sig_gen.ini allows several.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QMessageBox>

#include "console/core/ConsoleEnv.h"
#include "console/core/Workers.h"
#include "console/ui/ConsoleApplication.h"
#include "console/ui/InstanceGuard.h"
#include "console/ui/MainWindow.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/StartupChecks.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "data/fb/Firebird.h"

namespace {
// How long the end of the program waits for its background tasks.
constexpr std::chrono::milliseconds kWorkersEndWait{5000};

// The workers use the database library, the code page and the log, which end with
// the process: each stops at its next step and is joined, then the engine is shut
// down. One that waits on a peer is cut off with the process, which then skips
// every clean-up (with `code`). Runs once, at the end of main or, when something
// ends the process through exit() (Qt does when its display goes), before the
// libraries' own exit handlers.
void EndWorkers(int code) {
    using namespace talvo;
    using namespace talvo::console;
    static std::atomic<bool> ended{false};
    if (ended.exchange(true)) return;
    if (!Workers::Process().StopAndJoin(kWorkersEndWait)) {
        ProgramLogMessage(text::Format("%d background task(s) did not end in time; the console ends without them",
                                       Workers::Process().Running()),
                          llInfo);
        std::_Exit(code);
    }
    fb::ShutdownEngine();
}

void EndWorkersAtExit() { EndWorkers(EXIT_FAILURE); }
}  // namespace

int main(int argc, char** argv) {
    using namespace talvo;
    using namespace talvo::console;
    // Before any thread exists, so that the database library's threads and handlers
    // never see SIGTERM or SIGINT: the event loop reads them and the console ends.
    ConsoleApplication::BlockTerminationSignals();
    Workers::Process().EndAtExit(&EndWorkersAtExit);
    ConsoleApplication app(argc, argv);
    app.QuitOnTerminationSignals();
    QApplication::setApplicationName(QStringLiteral("talvodesk"));
    QApplication::setApplicationDisplayName(QString::fromUtf8(kApplicationTitle));
    QApplication::setQuitOnLastWindowClosed(false);

    InstanceGuard guard;
    SystemServiceControl services;
    ConsoleContext context;
    bool several = false;
    try {
        several = MultipleInstanceAllowed(paths::ExtractFilePath(paths::ExecutablePath()));
        if (!several && guard.RaiseRunningInstance()) return 0;
        const std::string appDir = ApplicationPath();
        // The same checks, in the same words, as the services make.
        std::vector<std::string> problems = startup::RegistryProblems();
        if (problems.empty()) problems = startup::InstallationProblems(appDir);
        if (!problems.empty()) return ConsoleApplication::StartupFailure(text::Join(problems, "; "));
        // Root never attaches to a database its group shares: it says whom to run as,
        // and writes nothing into the installation.
        if (const auto root = startup::RootProblem(appDir)) {
            const std::string text =
                text::Format(_("The console does not run as root here (%s): run it as %s.").c_str(),
                             root->reason.c_str(), root->Members().c_str());
            std::fprintf(stderr, "talvodesk: %s\n", text.c_str());
            QMessageBox::critical(nullptr, QString::fromStdString(_(kApplicationTitle)), QString::fromStdString(text));
            return 1;
        }
        TSystemUtils::UseInstallation(appDir);
        Installation(appDir).Apply();
    } catch (const std::exception& e) {
        return ConsoleApplication::StartupFailure(e.what());
    }
    context.applicationPath = [] { return ApplicationPath(); };
    context.services = &services;
    context.programPath = paths::ExecutablePath();

    int code = 0;
    {
        // Only the first console answers later ones; it listens before the window
        // exists, so that a start that waits on a box is still answered afterwards.
        TSDIAppForm* shown = nullptr;
        bool raiseWhenReady = false;
        if (!several)
            guard.Listen([&shown, &raiseWhenReady] {
                ProgramLogMessage("Another start of the console brought this one forward", llInfo);
                if (shown)
                    shown->Showpanel1Click();
                else
                    raiseWhenReady = true;
            });
        std::unique_ptr<TSDIAppForm> window;
        try {
            window = std::make_unique<TSDIAppForm>(context);
        } catch (const std::exception& e) {
            code = ConsoleApplication::StartupFailure(e.what());
        }
        if (window) {
            shown = window.get();
            if (!window->ShouldStartHidden() || raiseWhenReady) window->show();
            code = QApplication::exec();
            shown = nullptr;
        }
    }
    EndWorkers(code);
    return code;
}
