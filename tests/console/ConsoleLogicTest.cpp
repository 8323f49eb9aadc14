// The console's logic without Qt: the scanner's rules, the log view, the service
// monitor with its ten-hour restart, the grids' styles, and the start-up helpers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "console/core/ConsoleEnv.h"
#include "console/core/Indicators.h"
#include "console/core/LogScanner.h"
#include "console/core/MailConnectionCheck.h"
#include "console/core/ServiceMonitor.h"
#include "console/core/Styles.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "tests/console/FakeServices.h"

namespace talvo::console {
namespace {

using test::FakeServiceControl;
using test::FakeSteadyClock;

// ---------------------------------------------------------------- scanner rules

struct ClassifyCase {
    // Rows hold string literals, so a bare pointer is enough: the text outlives the generated
    // tests.
    const char* text;
    // The same text can classify differently by this flag: the GMail login error is PanelLine with
    // true and MailAvailable with false, while "Exchange: available" is MailAvailable either way.
    bool showInPanel;
    MessageKind kind;
};

// The fixture is empty because ClassifyMessage gets all it needs as arguments. It exists to tie
// the TEST_P body to the table of rows below.
class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, Rule) {
    const ClassifyCase& c = GetParam();
    // The failure text carries the message and the flag, since the generated test name does not
    // tell which row broke.
    EXPECT_EQ(ClassifyMessage(c.text, c.showInPanel), c.kind) << c.text << " panel=" << c.showInPanel;
}

// Texts that are statuses are recognised before the flag counts; the flag then decides what
// happens to the rest. "Sms to +41791234567 sent" matches no status, so it becomes PanelLine with
// true and Hidden with false.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"", true, MessageKind::Empty}, ClassifyCase{"", false, MessageKind::Empty},
        ClassifyCase{"Sms service: Available", false, MessageKind::GatewayAvailable},
        ClassifyCase{"Sms service: Not available", true, MessageKind::GatewayNotAvailable},
        // Exact and case-sensitive: the label's own spelling is no status.
        ClassifyCase{"SMS service: Available", true, MessageKind::PanelLine},
        ClassifyCase{"GMail: not available", false, MessageKind::MailNotAvailable},
        ClassifyCase{"Exchange: available", false, MessageKind::MailAvailable},
        ClassifyCase{"IMAP4/SMTP: available", false, MessageKind::MailAvailable},
        ClassifyCase{"GroupWise: not available", true, MessageKind::MailNotAvailable},
        ClassifyCase{"Exchange: available", true, MessageKind::MailAvailable},
        // A panel error that names a provider is a log line and never lights the indicator.
        ClassifyCase{"Error connection to GMail: (EImapError) login refused", true, MessageKind::PanelLine},
        ClassifyCase{"Error connection to GMail: (EImapError) login refused", false, MessageKind::MailAvailable},
        ClassifyCase{"Queue updated", false, MessageKind::QueueUpdated},
        ClassifyCase{"Responses updated", false, MessageKind::ResponsesUpdated},
        ClassifyCase{"Sms to +41791234567 sent", true, MessageKind::PanelLine},
        ClassifyCase{"Sms to +41791234567 sent", false, MessageKind::Hidden}));

// ---------------------------------------------------------------- log view

TEST(LogViewBuffer, RepeatsShowOnceUnlessTheyHoldAnAddress) {
    // The time formatter is replaced by a fixed "t", so a stored line is exactly "[t]: " plus the
    // text and can be compared whatever the clock says.
    LogViewBuffer log([](TDateTime) { return std::string("t"); });
    for (int i = 0; i < 3; ++i) log.AddLogLine("Server started", 0);
    // An address exempts a line from the repeat rule, since two mails from one sender are two
    // events and both must show.
    for (int i = 0; i < 3; ++i) log.AddLogLine("Mail from anna@example.com", 0);
    log.AddLogLine("Server started", 0);
    // The count is 1 + 3 + 1: the first three calls collapse into one line, the three with an
    // address all stay, and the last "Server started" is kept because the line before it differs.
    // Only neighbouring repeats are dropped.
    ASSERT_EQ(log.Lines().size(), 5u);
    EXPECT_EQ(log.Lines().front(), "[t]: Server started");
    EXPECT_EQ(log.Lines().back(), "[t]: Server started");
}

TEST(LogViewBuffer, KeepsTheNewestTwoThousandLines) {
    LogViewBuffer log([](TDateTime) { return std::string("t"); });
    // The running number makes the lines differ from one another; equal texts would be collapsed
    // by the repeat rule and the buffer would not fill up.
    for (int i = 0; i < 2000; ++i) log.AddLogLine("line " + std::to_string(i), 0);
    EXPECT_EQ(log.Trim(), 0u);
    log.AddLogLine("line 2000", 0);
    EXPECT_EQ(log.Trim(), 1u);
    ASSERT_EQ(log.Lines().size(), 2000u);
    EXPECT_EQ(log.Lines().front(), "[t]: line 1");
    EXPECT_EQ(log.Lines().back(), "[t]: line 2000");
}

TEST(Indicators, LabelsAndImages) {
    // The first argument is whether the server runs, and it outranks the others: a stopped server
    // gives the "Start server" text even when the gateway is passed as available or, through the
    // third argument, as unknown.
    EXPECT_EQ(GatewayStatusText(false, true), "Sms service: Start server to connect");
    EXPECT_EQ(GatewayStatusText(true, true), "SMS service: Available");
    EXPECT_EQ(GatewayStatusText(true, false), "SMS service: Not available");
    // The optional third argument says whether the gateway's state is known. When it is false the
    // availability passed before it is ignored, so true, true, false gives "Unknown" and not
    // "Available".
    EXPECT_EQ(GatewayStatusText(true, true, false), "SMS service: Unknown");
    EXPECT_EQ(GatewayStatusText(false, true, false), "Sms service: Start server to connect");
    EXPECT_EQ(MailStatusText(mpsConnecting, "GMail"), "GMail: Trying to connect...");
    EXPECT_EQ(MailStatusText(mpsNotAvailable, "Exchange"), "Exchange: Not available");
    // A fresh Indicators must already show sensible labels, because nothing has polled the
    // services or read a log at that point.
    Indicators ind;
    EXPECT_EQ(ind.serverLabel, "Server: Stopped");
    EXPECT_EQ(ind.modemLabel, "Modem service: Stopped");
    EXPECT_EQ(ind.gatewayLabel, "Sms service: Start server to connect");
    EXPECT_EQ(ind.mailLabel, "Unknown email provider");
    EXPECT_EQ(ind.repliesLabel, "Not sent replies: 0");
    EXPECT_EQ(ind.queueLabel, "SMS in queue: 0");
    // The first argument picks the panel, and the panel picks the one state that matters to it.
    // Panel 2 follows the gateway flag, for example: image 1 when it is set and 3 when not,
    // although the server flag is true both times.
    EXPECT_EQ(StatusPanelImage(0, true, false, false, mpsNotAvailable), 0);
    EXPECT_EQ(StatusPanelImage(1, true, false, false, mpsNotAvailable), 2);
    EXPECT_EQ(StatusPanelImage(2, true, false, true, mpsNotAvailable), 1);
    EXPECT_EQ(StatusPanelImage(2, true, false, false, mpsNotAvailable), 3);
    EXPECT_EQ(StatusPanelImage(3, false, false, false, mpsAvailable), 4);
    EXPECT_EQ(StatusPanelImage(3, false, false, false, mpsConnecting), 5);
    // A panel number outside 0 to 3 has no image and yields -1, even with all states on.
    EXPECT_EQ(StatusPanelImage(4, true, true, true, mpsAvailable), -1);
}

// ---------------------------------------------------------------- service monitor

class MonitorTest : public ::testing::Test {
protected:
    // The two names are the keys of the fake's state table and also the words after the verb in
    // its recorded calls, such as "stop " + server.
    const std::string server = TSystemUtils::cTalvoRelaygateName;
    const std::string modem = TSystemUtils::cTalvoModemgateName;

    void SetUp() override {
        services.states[server] = ssStopped;
        services.states[modem] = ssStopped;
    }
    // The monitor is built at the first call and then reused, so a test can prepare the fakes
    // beforehand and later polls still meet the state left by earlier ones. A test that needs a
    // fresh monitor resets monitor_ first.
    ServiceMonitor& Monitor() {
        if (!monitor_) {
            ServiceMonitor::Options o;
            o.applicationPath = "/opt/talvo/";
            // The option is a callback into the fixture, so a test may flip modemWithServer after
            // the monitor exists and the next request follows the new value.
            o.startModemWithServer = [this] { return modemWithServer; };
            // All files count as present except the one named in missingFile, so no program has to
            // lie under /opt/talvo/.
            o.fileExists = [this](const std::string& f) { return f != missingFile; };
            // The wall-clock time stands still here. The restart interval is measured by the
            // steady clock below, which the tests move on by hand, so ten hours pass without
            // waiting.
            o.now = [] { return 46000.5; };
            o.clock = clock.Function();
            ServiceMonitorEvents events;
            // Caption and text are joined with "|" so that one string comparison checks both, and
            // the vector keeps the order in which the boxes came.
            events.warning = [this](const std::string& c, const std::string& t) { warnings.push_back(c + "|" + t); };
            events.startRefreshTimer = [this] { ++refreshStarts; };
            monitor_ = std::make_unique<ServiceMonitor>(services, ind, log, o, events);
        }
        return *monitor_;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        // Cuts the time stamp off: in "[t]: Server started" the mark "]: " begins at index 2, so
        // the text starts at index 5.
        for (const auto& l : log.Lines()) out.push_back(l.substr(l.find("]: ") + 3));
        return out;
    }

    FakeServiceControl services;
    FakeSteadyClock clock;
    Indicators ind;
    LogViewBuffer log{[](TDateTime) { return std::string("t"); }};
    bool modemWithServer = false;
    std::string missingFile;
    std::vector<std::string> warnings;
    int refreshStarts = 0;
    // Declared last so that it is destroyed first. The monitor was given services, ind and log,
    // and its callbacks point into this fixture, so all of them must outlive it.
    std::unique_ptr<ServiceMonitor> monitor_;
};

TEST_F(MonitorTest, PollFollowsTheStatesOnce) {
    // An unforced poll reports changes against what the monitor has seen so far, and a stopped
    // server is its starting assumption.
    Monitor().CheckServicesState(false);
    EXPECT_TRUE(log.Lines().empty());  // nothing was seen running: nothing to report
    EXPECT_TRUE(Monitor().ExitEnabled());
    services.states[server] = ssRunning;
    Monitor().CheckServicesState(false);
    // The second poll finds the same state, so it must leave the labels and the log as the first
    // one set them.
    Monitor().CheckServicesState(false);
    EXPECT_EQ(ind.serverLabel, "Server: Active");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Server started"}));
    EXPECT_FALSE(Monitor().ExitEnabled());
    EXPECT_TRUE(Monitor().Actions().stopServer);
    EXPECT_FALSE(Monitor().Actions().startServer);
    // Seeing the server run switches the restart timer on; seeing it stopped switches it off again
    // further down.
    EXPECT_TRUE(Monitor().RestartTimerOn());

    services.states[server] = ssStopPending;  // pending changes nothing
    Monitor().CheckServicesState(false);
    EXPECT_EQ(ind.serverLabel, "Server: Active");

    // Set by hand because no log scanner feeds the indicators here. It gives the stop below a live
    // gateway whose label has to fall back.
    ind.fIsSMSGatewayActive = true;
    services.states[server] = ssStopped;
    Monitor().CheckServicesState(false);
    EXPECT_EQ(ind.serverLabel, "Server: Stopped");
    EXPECT_EQ(ind.gatewayLabel, "Sms service: Start server to connect");
    EXPECT_EQ(Lines().back(), "Server stopped");
    EXPECT_FALSE(Monitor().RestartTimerOn());
    EXPECT_TRUE(Monitor().ExitEnabled());
}

// Exit waits for the services to be stopped first; a user who cannot stop them
// (they run as another account, or the manager refused) would wait for ever.
TEST_F(MonitorTest, ExitWaitsOnlyForServicesThisUserCanStop) {
    services.states[server] = ssRunning;
    services.states[modem] = ssRunning;
    // Both services run, yet neither can be stopped by this user, so there is nothing for Exit to
    // wait for.
    services.mayNotStop = {server, modem};
    Monitor().CheckServicesState(false);
    EXPECT_TRUE(Monitor().ExitEnabled());
    services.mayNotStop = {server};
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().ExitEnabled());  // the modem driver can be stopped first

    // Under a manager that asks only when requested, a refused stop tells.
    services.mayNotStop.clear();
    services.refuseAll = true;
    // Only the modem driver's refusal is known after this call. The server has not been asked and
    // still counts as stoppable, so Exit stays disabled until StopServer is refused as well.
    Monitor().StopModemService();
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().ExitEnabled());
    Monitor().StopServer();
    Monitor().CheckServicesState(false);
    EXPECT_TRUE(Monitor().ExitEnabled());
    // A remembered refusal frees Exit but does not take the stop action away, so the user can ask
    // again.
    EXPECT_TRUE(Monitor().Actions().stopServer);  // it may still be tried
    // Once a stop is accepted, Exit waits again for what runs.
    services.refuseAll = false;
    // The fake now accepts the stop but leaves the service running. That separates an accepted
    // request from a finished one: acceptance alone must wipe the server's refusal, and the server
    // still running then holds Exit back.
    services.stopIgnored = true;
    Monitor().StopServer();
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().ExitEnabled());
}

TEST_F(MonitorTest, ForcedPollWritesTheStatesAgain) {
    services.states[modem] = ssRunning;
    Monitor().CheckServicesState(false);
    // A forced poll reports both services whatever was seen before, the server first. This is why
    // "Server stopped" appears although the server never ran, and why the second "Modem service
    // started" is no neighbouring repeat and survives in the log view.
    Monitor().CheckServicesState(true);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Modem service started", "Server stopped", "Modem service started"}));
    EXPECT_FALSE(Monitor().ExitEnabled());  // the modem driver runs
}

TEST_F(MonitorTest, TenHourRestartKeepsTheServerLabelAndStartsTheModemAgain) {
    services.states[server] = ssRunning;
    services.states[modem] = ssRunning;
    Monitor().CheckServicesState(false);
    ASSERT_EQ(Lines(), (std::vector<std::string>{"Server started", "Modem service started"}));

    // One minute short of the interval. The next step lands on ten hours exactly, which shows that
    // reaching the interval is enough and it need not be exceeded.
    clock.now += std::chrono::hours(9) + std::chrono::minutes(59);
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().NeedRestartService());

    clock.now += std::chrono::minutes(1);
    services.calls.clear();
    Monitor().CheckServicesState(false);  // the timer stops both, the poll starts both again
    // The order matters: both stops come from the timer, and the same poll then finds the services
    // stopped while a restart is pending and starts them, the server first.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop " + server, "stop " + modem, "start " + server,
                                                        "start " + modem}));
    // The flag stays on after the start requests. It is cleared by a later poll that sees the
    // server running, and until then the label is kept at "Active" so that the user sees no stop.
    EXPECT_TRUE(Monitor().NeedRestartService());
    EXPECT_EQ(ind.serverLabel, "Server: Active");
    // This line also keeps the two "Modem service started" entries apart. Without something
    // between them the log view would drop the second as a repeat and the expected list below
    // would be one short.
    log.AddLogLine("Service is started", 0);  // what the server writes to the panel meanwhile
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().NeedRestartService());
    EXPECT_EQ(ind.serverLabel, "Server: Active");
    EXPECT_EQ(ind.modemLabel, "Modem service: Active");
    // The server leaves no "Server stopped" or second "Server started", as its restart is hidden,
    // while the modem driver's return is reported.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Server started", "Modem service started", "Service is started",
                                                 "Modem service started"}));
    EXPECT_TRUE(warnings.empty());

    // The next cycle counts from the server's return.
    clock.now += std::chrono::hours(9);
    // Nine hours into the new count is under the ten, so no second restart may begin here.
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().NeedRestartService());
}

// A member's console: the services run as an account this user may not signal, or
// the service manager refuses this user's stop. The ten-hour restart would only be
// refused, with a box every ten hours: it is not tried (a refusal of the first try
// goes to the log), and the log says once that it is skipped.
TEST_F(MonitorTest, TheTenHourRestartIsSkippedForAUserWhoMayNotStopTheServices) {
    // Three intervals pass in each case. If the monitor can tell beforehand that the user may not
    // stop the services, it makes no call at all. Otherwise the first interval costs one refused
    // stop with one log line, and the remaining two are skipped because of that refusal.
    const struct Case {
        const char* what;
        bool mayNotSignal;
        std::vector<std::string> calls;
        size_t refusalLines;
    } cases[] = {
        {"the built-in manager: another account's daemons", true, {}, 0},
        {"a manager that asks when requested", false, {"stop " + server}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        // Each case logs to a file in a folder of its own, so the counts at the end begin at zero.
        SetLogFileName(dir / "talvodesk.log");
        // The monitor remembers refusals and whether the skip was logged, so it is dropped between
        // cases. It goes before the fake behind it is replaced, and the next Monitor() call builds
        // a new one.
        monitor_.reset();
        services = test::FakeServiceControl();
        services.states[server] = ssRunning;
        services.states[modem] = ssRunning;
        if (c.mayNotSignal) services.mayNotStop = {server, modem};
        // Set in both cases, but in the first the monitor must not get as far as asking.
        services.refuseAll = true;  // what the manager answers this user
        Monitor().CheckServicesState(false);
        for (int period = 0; period < 3; ++period) {
            clock.now += ServiceMonitor::kRestartInterval;
            Monitor().CheckServicesState(false);
            // A restart that could not stop the server must not stay pending, or a later stop
            // would be answered with a start.
            EXPECT_FALSE(Monitor().NeedRestartService());
        }
        EXPECT_EQ(services.calls, c.calls);
        // The streamed text is evaluated only when the check fails, so front() is not called on
        // the empty vector.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        EXPECT_EQ(ind.serverLabel, "Server: Active");
        // This local string hides the fixture's log view of the same name: the skip and the
        // refusal are looked for in the program's log file.
        const std::string log = test::ReadAll(dir / "talvodesk.log");
        auto count = [&log](const std::string& text) {
            size_t n = 0;
            // The search goes on one character after the last hit, so each occurrence is counted
            // once and the loop ends when find returns npos.
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("The periodic restart of the services is skipped: this user may not stop them"), 1u) << log;
        EXPECT_EQ(count("Cannot stop the service \"TalvoService\" for the periodic restart."), c.refusalLines) << log;
        // The log file name is taken back before this round's folder goes out of scope.
        SetLogFileName("");
    }
}

// A modem driver that does not run is not stopped (the manager would refuse, and a box
// would say so every ten hours), nor started by the restart.
TEST_F(MonitorTest, TheTenHourRestartLeavesAModemDriverThatDoesNotRunAlone) {
    // The modem driver keeps the ssStopped that SetUp gave it.
    services.states[server] = ssRunning;
    Monitor().CheckServicesState(false);
    clock.now += ServiceMonitor::kRestartInterval;
    Monitor().CheckServicesState(false);
    // The exact list matters: a stop or a start of the modem driver anywhere in the cycle would
    // add an entry.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop " + server, "start " + server}));
    EXPECT_TRUE(warnings.empty());
}

// The server reports the gateway once when it starts, and another console may read
// that report: a server seen running again has an unknown gateway until this
// console reads a report, not "Start server to connect" beside "Server: Active".
TEST_F(MonitorTest, AServerSeenRunningAgainHasAnUnknownGatewayUntilItReports) {
    services.states[server] = ssRunning;
    Monitor().CheckServicesState(false);
    // Both fields belong together: one says that the gateway is up, the other that a report about
    // it has been read at all.
    ind.fIsSMSGatewayActive = ind.gatewayKnown = true;  // its report, as the log scanner takes it
    ind.ShowGatewayStatus(true, true);
    ASSERT_EQ(ind.gatewayLabel, "SMS service: Available");
    services.states[server] = ssStopped;  // relaygate --stop, by root
    Monitor().CheckServicesState(false);
    EXPECT_EQ(ind.gatewayLabel, "Sms service: Start server to connect");
    services.states[server] = ssRunning;  // --start; the report goes to the other console
    Monitor().CheckServicesState(false);
    EXPECT_EQ(ind.serverLabel, "Server: Active");
    EXPECT_EQ(ind.gatewayLabel, "SMS service: Unknown");
    // The flag must fall together with the label, because the status panel's picture is chosen
    // from the flag. Left on, it would give image 1 beside the text "Unknown"; off, it gives 3.
    EXPECT_FALSE(ind.fIsSMSGatewayActive);
    EXPECT_EQ(StatusPanelImage(2, ind.fIsServerActive, false, ind.fIsSMSGatewayActive, mpsNotAvailable), 3);
}

TEST_F(MonitorTest, SwitchingTheTimerOnAgainKeepsItsCountdown) {
    services.states[server] = ssRunning;
    Monitor().CheckServicesState(false);
    for (int i = 0; i < 9; ++i) {
        clock.now += std::chrono::hours(1);
        // Each forced poll finds the server running and switches the timer on once more. If that
        // began the count anew, the tenth hour below would be hour one and no restart would come.
        Monitor().CheckServicesState(true);  // forced polls switch it on again and again
    }
    EXPECT_TRUE(services.calls.empty());
    clock.now += std::chrono::hours(1);
    Monitor().CheckServicesState(true);
    EXPECT_TRUE(Monitor().NeedRestartService());
    ASSERT_FALSE(services.calls.empty());
    // Only the first call is compared, since the order of the whole cycle has its own test above.
    EXPECT_EQ(services.calls.front(), "stop " + server);
}

TEST_F(MonitorTest, StopServerStopsTheModemOnlyWhenTheyGoTogether) {
    services.states[server] = ssRunning;
    services.states[modem] = ssRunning;
    Monitor().CheckServicesState(false);
    Monitor().StopServer();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop " + server}));
    // With the option off, a stop of the server leaves the modem driver alone even though it runs.
    EXPECT_EQ(services.states[modem], ssRunning);

    services.calls.clear();
    // The first stop has put the server to ssStopped in the fake, so it is set running again for
    // the second half.
    services.states[server] = ssRunning;
    modemWithServer = true;
    Monitor().StopServer();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop " + server, "stop " + modem}));
}

TEST_F(MonitorTest, StartServerNeedsTheDatabaseAndTheProgramFile) {
    // The argument says whether the database can be reached. Without it the start is given up
    // before the service manager is asked, and the user gets a box instead.
    Monitor().StartServer(false);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Database|Cannot connect to DB. Please restart server"}));
    EXPECT_TRUE(services.calls.empty());

    warnings.clear();
    // The program looked for is the application path plus "relaygate", here "/opt/talvo/" +
    // "relaygate".
    missingFile = "/opt/talvo/relaygate";
    Monitor().StartServer(true);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"TalvoSMS Service|TalvoSMS Service cannot be found. Please reinstall software"}));
    EXPECT_EQ(refreshStarts, 1);

    warnings.clear();
    missingFile.clear();
    modemWithServer = true;
    // A paused driver must be resumed and not started, so the expected second call is "resume"
    // although the user asked for a start.
    services.states[modem] = ssPaused;
    Monitor().StartServer(true);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"start " + server, "resume " + modem}));
}

TEST_F(MonitorTest, AHungRestartDoesNotTurnALaterStopIntoARestart) {
    services.states[server] = ssRunning;
    Monitor().CheckServicesState(false);
    services.refuseStart = true;  // the restart's start never succeeds
    clock.now += ServiceMonitor::kRestartInterval;
    // One poll does it all: the timer stops the server, the poll tries to start it, and the fake
    // refuses. The restart is left pending with the server down.
    Monitor().CheckServicesState(false);
    ASSERT_TRUE(Monitor().NeedRestartService());
    EXPECT_FALSE(ind.fIsServerActive);

    // The user starts it by hand; then stops it: that stop stays a stop.
    services.refuseStart = false;
    Monitor().StartServer(true);
    // Checked before the next poll: the start by hand ends the pending restart itself and does not
    // wait until the server is seen running.
    EXPECT_FALSE(Monitor().NeedRestartService());
    Monitor().CheckServicesState(false);
    services.calls.clear();
    Monitor().StopServer();
    Monitor().CheckServicesState(false);
    // With the restart still pending, the poll after the stop would have taken the stopped server
    // for its own doing and added a "start" here.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop " + server}));
    EXPECT_EQ(ind.serverLabel, "Server: Stopped");
}

TEST_F(MonitorTest, ARestartThatNeverSeesTheServerBackIsGivenUp) {
    services.states[server] = ssRunning;
    Monitor().CheckServicesState(false);
    services.refuseStart = true;
    clock.now += ServiceMonitor::kRestartInterval;
    Monitor().CheckServicesState(false);
    ASSERT_TRUE(Monitor().NeedRestartService());
    // One second past the limit. A restart that stays pending must end at some point, since while
    // it lasts the label hides that the server is down.
    clock.now += ServiceMonitor::kRestartCycleTimeout + std::chrono::seconds(1);
    Monitor().CheckServicesState(false);
    EXPECT_FALSE(Monitor().NeedRestartService());
    EXPECT_EQ(ind.serverLabel, "Server: Stopped");  // the truth, not the stale "Active"
}

// A request the service manager refuses is shown and logged, not dropped.
TEST_F(MonitorTest, RefusedRequestsAreShownAndLogged) {
    test::TempDir dir;
    SetLogFileName(dir / "talvodesk.log");
    services.refuseAll = true;
    // Couples the two services, so one start or stop by the user makes two requests and two
    // refusals.
    modemWithServer = true;
    Monitor().StartServer(true);
    // Put to running by hand because the refused start left it stopped. The modem driver is still
    // ssStopped, yet its stop is requested and refused too: unlike the periodic restart, a stop by
    // the user does not leave out a driver that is not running.
    services.states[server] = ssRunning;
    Monitor().StopServer();
    services.states[modem] = ssPaused;
    Monitor().StartModemService();
    // Five boxes in the order of the requests: two starts, two stops and the resume of the paused
    // driver. A refusal for the server does not keep the modem driver's request from being made.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "TalvoSMS Service|Cannot start the service \"TalvoService\". The service may not be "
                            "installed, or this user may not control it.",
                            "TalvoSMS Service|Cannot start the service \"TalvoModemgate\". The service may not be "
                            "installed, or this user may not control it.",
                            "TalvoSMS Service|Cannot stop the service \"TalvoService\". The service may not be "
                            "installed, or this user may not control it.",
                            "TalvoSMS Service|Cannot stop the service \"TalvoModemgate\". The service may not be "
                            "installed, or this user may not control it.",
                            "TalvoSMS Service|Cannot resume the service \"TalvoModemgate\". The service may not be "
                            "installed, or this user may not control it."}));
    const std::string log = test::ReadAll(dir / "talvodesk.log");
    EXPECT_NE(log.find("[ERROR]  Cannot start the service \"TalvoService\"."), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]  Cannot resume the service \"TalvoModemgate\"."), std::string::npos) << log;
    SetLogFileName("");
}

// The built-in manager runs a daemon as whoever started it (or the installation's
// account): another user may not signal it, so Exit need not wait for it there.
TEST(SystemServices, OnlyAUserWhoMaySignalTheDaemonMayStopIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    // Both folders lie inside the temporary one, so the daemon's run files stay apart from those
    // of a real installation.
    const std::string app = tmp / "app/", run = tmp / "run/";
    std::filesystem::create_directories(app);
    test::WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nRunFolder=" + run + "\n");
    // A test daemon takes the place of the server under the program name the service is looked up
    // by.
    std::filesystem::copy_file(TALVO_TESTDAEMON, app + "relaygate");
    ::chmod((app + "relaygate").c_str(), 0755);
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    test::WriteAll(app + "relaygate.ini", "[Service]\nName=" + name + "\n[Behaviour]\n");
    // SystemServiceControl takes no arguments, so the installation has to be chosen here, before
    // the first request is made.
    TSystemUtils::UseInstallation(app);
    ASSERT_EQ(test::Reap(test::SpawnChild({app + "relaygate", "--install"})), 0);
    SystemServiceControl services;
    // A service that does not run has no process whose owner could forbid a signal, so the answer
    // is yes.
    EXPECT_TRUE(services.MayStop(name));  // not running
    ASSERT_TRUE(services.Start(name));
    // Start returns once the request is accepted; the state follows when the daemon is up, hence
    // the wait.
    ASSERT_TRUE(test::WaitUntil([&] { return services.State(name) == ssRunning; }, std::chrono::seconds(30)));
    EXPECT_TRUE(services.MayStop(name));
    // Giving up root cannot be undone, so a child process does it and the parent stays root to
    // stop the daemon afterwards.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Status 2 tells a failed switch apart from a wrong answer, which is 1; 0 means
        // that MayStop said no, as it should.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(services.MayStop(name) ? 1 : 0);
    }
    const int status = test::Reap(other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Root may still stop the daemon after the other user was turned down, and the wait below
    // makes sure that no process outlives the test.
    EXPECT_TRUE(services.Stop(name));
    EXPECT_TRUE(test::WaitUntil([&] { return services.State(name) == ssStopped; }, std::chrono::seconds(30)));
}

// A start or stop the service manager refuses says who may start and stop the
// services there: under the built-in manager root and the account they run as.
TEST(SystemServices, ARefusalSaysWhoMayStartAndStopTheServices) {
    test::TempDir tmp;
    const std::string app = tmp / "app/";
    std::filesystem::create_directories(app);
    // The slash binds tighter than the plus, so tmp / "run/" is joined to a path first and then
    // inserted into the text. The Account value is the name that the refusal below must quote.
    test::WriteAll(app + "installation.ini",
                   "[Service]\nManager=builtin\nRunFolder=" + tmp / "run/" + "\nAccount=talvosms\n");
    TSystemUtils::UseInstallation(app);
    SystemServiceControl services;
    Indicators ind;
    LogViewBuffer log{[](TDateTime) { return std::string("t"); }};
    std::vector<std::string> warnings;
    ServiceMonitorEvents events;
    events.warning = [&](const std::string&, const std::string& text) { warnings.push_back(text); };
    ServiceMonitor::Options options;
    options.applicationPath = app;
    // With the file reported as present, the request gets past the check for the program and
    // reaches the manager, whose refusal is the thing under test.
    options.fileExists = [](const std::string&) { return true; };
    ServiceMonitor monitor(services, ind, log, options, events);
    // The folder holds nothing but installation.ini, so there is no modem driver installed that
    // could be started.
    monitor.StartModemService();
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Cannot start the service \"TalvoModemgate\". The service may not be installed, or this "
                            "user may not control it. Under the built-in service manager only root or the account "
                            "talvosms, which the services run as, may start or stop them."}));
}

// A user who may write neither the file nor its folder (the installation's folder
// is root's) is told who may save, not given a bare system error; a member of the
// group writes the file itself.
TEST(SaveFailure, AUserWhoMayNotWriteIsToldWhoMay) {
    test::TempDir dir;  // 0700, root's: like the installation's folder to another user
    const std::string file = dir / "settings.xml";
    // For a user who may write there, the cause lies elsewhere, so the system's reason is passed
    // on unchanged.
    EXPECT_EQ(SaveFailureText(file, "Permission denied"), "Permission denied");  // root may write: the reason
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir.path().c_str(), 0755);
    // With the folder at 0755 and the file at 0644, the other user can reach the file and read it
    // but can write neither, which is the case that calls for the longer text.
    test::WriteAll(file, "<x/>");
    ::chmod(file.c_str(), 0644);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The child compares the text itself and answers with its exit status, since a failed
        // check recorded in the child would not reach the parent's test result. It leaves through
        // _exit so that the parent's exit handlers do not run twice.
        if (SaveFailureText(file, "Permission denied") !=
            "This user may not change \"settings.xml\" in \"" + dir.path() +
                "/\". The members of the installation's group save the settings and the reply templates once "
                "root has run the installer (scripts/install-appdir) for this installation.")
            ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct WatchdogCase {
    TServiceState state;
    WatchdogPrompt::Kind kind;
    WatchdogPrompt::Action action;
    const char* text;
};

TEST(Watchdog, PromptPerState) {
    // A settled state offers the one action that leads out of it: start, stop or resume. A missing
    // service and the pending states offer none, so their boxes have nothing to confirm.
    const WatchdogCase cases[] = {
        {ssNotFound, WatchdogPrompt::Error, WatchdogPrompt::None,
         "Watchdog service cannot be found. Please reinstall software."},
        {ssStopped, WatchdogPrompt::Question, WatchdogPrompt::Start, "Watchdog service is stopped. Start now?"},
        {ssRunning, WatchdogPrompt::Question, WatchdogPrompt::Stop, "Watchdog service is running. Stop now?"},
        {ssPaused, WatchdogPrompt::Question, WatchdogPrompt::Resume, "Watchdog service is paused. Resume now?"},
        {ssStartPending, WatchdogPrompt::Information, WatchdogPrompt::None,
         "Watchdog service is in Pending state. Please wait."},
        {ssPausePending, WatchdogPrompt::Information, WatchdogPrompt::None,
         "Watchdog service is in Pending state. Please wait."},
    };
    for (const auto& c : cases) {
        const WatchdogPrompt p = PromptForWatchdog(c.state);
        EXPECT_EQ(p.kind, c.kind) << c.state;
        EXPECT_EQ(p.action, c.action) << c.state;
        EXPECT_EQ(p.text, c.text);
    }
}

// ---------------------------------------------------------------- styles

TEST(UserRowStyle, UnlimitedAndLowRows) {
    // -1 stands for no limit and is shown as a word. It must not be taken for a small number,
    // which the checks below make sure of for the colour too.
    EXPECT_EQ(UserRowStyle::LimitsText(-1), "Unlim");
    EXPECT_EQ(UserRowStyle::LimitsText(3), "3");
    // No value: none left, as the user dialog shows it.
    EXPECT_EQ(UserRowStyle::LimitsText(std::nullopt), "0");
    // The arguments are the limit left, the address, and whether the row is selected and the grid
    // focused. A missing limit counts as 0 and is therefore marked as low.
    EXPECT_EQ(UserRowStyle::Style(std::nullopt, "a@b.c", false, true).background, kLowLimits);
    EXPECT_EQ(UserRowStyle::Style(-1, "a@b.c", false, true).text, kUnlimitedText);
    EXPECT_FALSE(UserRowStyle::Style(-1, "a@b.c", false, true).background);
    EXPECT_EQ(UserRowStyle::Style(3, "a@b.c", false, true).background, kLowLimits);
    EXPECT_EQ(UserRowStyle::Style(10, "a@b.c", false, true).background, std::nullopt);
    // A row without an address is no real user row, so even a low limit of 3 leaves its background
    // alone.
    EXPECT_EQ(UserRowStyle::Style(3, "", false, true).background, std::nullopt);
    // The selection takes the background over from the low-limit mark, so the warning moves to the
    // text colour, which stays red.
    EXPECT_EQ(UserRowStyle::Style(3, "a@b.c", true, true).background, kSelectedFocused);
    EXPECT_EQ(UserRowStyle::Style(3, "a@b.c", true, true).text, kRed);
    // 50 is not low, so this shows the plain look of a selected row in a grid without focus: its
    // own background and bold text.
    const CellStyle unfocused = UserRowStyle::Style(50, "a@b.c", true, false);
    EXPECT_EQ(unfocused.background, kSelectedUnfocused);
    EXPECT_TRUE(unfocused.bold);
    EXPECT_EQ(UserRowStyle::UserText("", "a@b.c"), "a@b.c");
    EXPECT_EQ(UserRowStyle::UserText("Anna", "a@b.c"), "Anna");
}

TEST(JournalCellStyle, ColumnsPerViewAndCells) {
    using V = JournalView;
    // The three lists are indexed by column number and the loop below runs to kJournalColumnCount,
    // so a new column needs an entry in each of them.
    const bool history[] = {true, true, true, true, true, false, true, false, false};
    const bool queue[] = {false, true, true, true, true, true, false, false, false};
    const bool scheduled[] = {false, true, true, true, true, false, false, true, true};
    for (int c = 0; c < kJournalColumnCount; ++c) {
        EXPECT_EQ(JournalCellStyle::Visible(V::History, c), history[c]) << c;
        EXPECT_EQ(JournalCellStyle::Visible(V::Queue, c), queue[c]) << c;
        EXPECT_EQ(JournalCellStyle::Visible(V::Scheduled, c), scheduled[c]) << c;
    }
    EXPECT_STREQ(JournalCellStyle::Title(jcTo), "To");
    EXPECT_STREQ(JournalCellStyle::Title(jcIcon), "");
    // A missing status is drawn with icon 0, the same as 10 and 11; 8 and 3 have pictures of their
    // own.
    EXPECT_EQ(JournalCellStyle::IconIndex(std::nullopt), 0);
    EXPECT_EQ(JournalCellStyle::IconIndex(10), 0);
    EXPECT_EQ(JournalCellStyle::IconIndex(11), 0);
    EXPECT_EQ(JournalCellStyle::IconIndex(8), 2);
    EXPECT_EQ(JournalCellStyle::IconIndex(3), 1);
    EXPECT_EQ(JournalCellStyle::StatusText(1), "on hold");
    EXPECT_EQ(JournalCellStyle::StatusText(0), "scheduled");
    // A row without a status reads like status 0.
    EXPECT_EQ(JournalCellStyle::StatusText(std::nullopt), "scheduled");
}

TEST(GradientHint, RowColoursAndPlace) {
    EXPECT_EQ(GradientHintMaths::RowColour(0, 50), (Rgb{255, 255, 255}));
    EXPECT_EQ(GradientHintMaths::RowColour(49, 50), (Rgb{229, 229, 237}));
    // The colour runs evenly from the first row to the last, over rows - 1 steps. Row 1 of 3 is
    // halfway between (255, 255, 255) and (229, 229, 237): 255 - 26 / 2 = 242 and 255 - 18 / 2 =
    // 246.
    EXPECT_EQ(GradientHintMaths::RowColour(1, 3), (Rgb{242, 242, 246}));
    // The hint is wider than the 200 given by 9 and higher than the 40 by 5. It opens to the left
    // of the cursor: 500 - 4 - 209 puts its left edge at 287.
    const HintGeometry g = GradientHintMaths::Place(500, 300, 200, 40);
    EXPECT_EQ(g.left + g.width, 496);  // right edge 4 pixels left of the cursor
    EXPECT_EQ(g.width, 209);
    EXPECT_EQ(g.top, 300);
    EXPECT_EQ(g.height, 45);
}

// ---------------------------------------------------------------- start-up helpers

TEST(ConsoleEnv, MultipleInstanceFromSigGenIni) {
    test::TempDir dir;
    // No sig_gen.ini at all means a single instance, the same as an explicit 0.
    EXPECT_FALSE(MultipleInstanceAllowed(dir.path()));
    test::WriteAll(dir / "sig_gen.ini", "[Options]\r\nMultipleInstance=0\r\n");
    EXPECT_FALSE(MultipleInstanceAllowed(dir.path()));
    test::WriteAll(dir / "sig_gen.ini", "[Options]\r\nMultipleInstance=1\r\n");
    // The folder is accepted with or without a closing slash.
    EXPECT_TRUE(MultipleInstanceAllowed(dir.path() + "/"));
}

TEST(ConsoleEnv, SettingsProfileIsCreatedOnceThenLoaded) {
    test::TempDir dir;
    auto created = LoadSettingsProfile(dir.path());
    EXPECT_EQ(created->Get_Path(), dir.path() + "/settings.xml");
    ASSERT_TRUE(std::filesystem::exists(dir / "settings.xml"));
    // A value changed and saved here proves that the second call reads the file; writing a new
    // profile over it would bring the default language back.
    created->Get_Server()->Set_Default_language("German");
    created->SaveProfile(created->Get_Path());
    auto loaded = LoadSettingsProfile(dir.path() + "/");
    EXPECT_EQ(loaded->Get_Server()->Get_Default_language(), "German");
    // The folder was passed with a closing slash this time, and the path must still not contain a
    // double one.
    EXPECT_EQ(loaded->Get_Path(), dir.path() + "/settings.xml");
}

TEST(ConsoleEnv, MailProviderNames) {
    EXPECT_EQ(MailProviderName(1), "GroupWise");
    EXPECT_EQ(MailProviderName(2), "GMail");
    EXPECT_EQ(MailProviderName(3), "IMAP4/SMTP");
    EXPECT_EQ(MailProviderName(4), "Exchange");
    // Numbers just outside 1 to 4 give an empty name and no error.
    EXPECT_EQ(MailProviderName(0), "");
    EXPECT_EQ(MailProviderName(5), "");
}

TEST(ConsoleEnv, FirstCloseOnceAndQuietWhenTheMarkerCannotBeWritten) {
    test::TempDir dir;
    {
        test::ScopedEnv env("TALVOSMS_REGISTRY", (dir.path() + "/registry.ini").c_str());
        EXPECT_TRUE(IsFirstClosingQuietly());
        // The first call has left its marker, so the second one knows that the console was closed
        // before.
        EXPECT_FALSE(IsFirstClosingQuietly());
    }
    // A folder that is a file: no one, root included, can write the marker there.
    test::WriteAll(dir / "file", "");
    test::ScopedEnv env("TALVOSMS_REGISTRY", (dir.path() + "/file/registry.ini").c_str());
    // If the marker cannot be stored the answer is no. A yes would come back at each close, since
    // nothing would record that it had been given.
    EXPECT_FALSE(IsFirstClosingQuietly());
}

TEST(ConsoleEnv, DocumentErrors) {
    test::TempDir dir;
    const std::string path = DocumentPath(dir.path(), "Guide.pdf");
    EXPECT_EQ(path, dir.path() + "/Docs/Guide.pdf");
    // The missing folder is told apart from the missing file: 3 while Docs does not exist, 2 once
    // it does, and 0 when the document is there.
    EXPECT_EQ(CheckDocument(path), 3);
    std::filesystem::create_directory(dir / "Docs");
    EXPECT_EQ(CheckDocument(path), 2);
    test::WriteAll(path, "%PDF");
    EXPECT_EQ(CheckDocument(path), 0);
    EXPECT_EQ(OpenDocumentErrorText(2, "Guide.pdf"), "File not found.");
    EXPECT_EQ(OpenDocumentErrorText(3, "Guide.pdf"), "Path not found.");
    // Zero means something else here than in CheckDocument: there it says that the document was
    // found, here it is an error with a text of its own. The result of a successful check must not
    // be passed on to this function.
    EXPECT_EQ(OpenDocumentErrorText(0, "Guide.pdf"), "Not enough system resources to complete operation.");
    // The extension in the message is taken from the file name, so the name has to be passed even
    // though the other texts do not use it.
    EXPECT_EQ(OpenDocumentErrorText(31, "Guide.pdf"), "You have no application associated with extension \".pdf\".");
    EXPECT_EQ(OpenDocumentErrorText(42, "Guide.pdf"), "");
}

TEST(ConsoleEnv, AutostartEntryIsWrittenKeptAndRemoved) {
    test::TempDir dir;
    // The folder does not exist yet, so switching the entry on must create it as well.
    const std::string folder = dir.path() + "/autostart/";
    const std::string file = folder + kAutostartFileName;
    ASSERT_TRUE(SetStartupShortcut(true, "/opt/talvo sms/talvodesk", folder));
    const std::string entry = test::ReadAll(file);
    // The program path contains a space and has to be quoted, or the desktop would take
    // "/opt/talvo" for the program and the rest for an argument.
    EXPECT_NE(entry.find("Exec=\"/opt/talvo sms/talvodesk\"\n"), std::string::npos);
    EXPECT_NE(entry.find("Name=TalvoSMS Server\n"), std::string::npos);

    test::WriteAll(file, "mine");
    // Keeping an existing entry counts as success, although the new program path is not written.
    ASSERT_TRUE(SetStartupShortcut(true, "/other/talvodesk", folder));
    EXPECT_EQ(test::ReadAll(file), "mine");  // an entry already there is kept

    ASSERT_TRUE(SetStartupShortcut(false, "", folder));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(SetStartupShortcut(false, "", folder));  // nothing to delete is no failure
}

// The autostart folder is the user's own, never a shared folder such as /tmp where
// another user could plant the entry first.
TEST(ConsoleEnv, AutostartFolderIsTheUsersOwn) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // The last resort is the home folder from the user database, which does not depend on the
    // environment.
    const std::string own = std::string(pw->pw_dir) + "/.config/autostart/";
    struct Case {
        const char* config;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/cfg", "/home/x", "/cfg/autostart/"},
        {nullptr, "/home/x", "/home/x/.config/autostart/"},
        {nullptr, nullptr, own},
        {"", "", own},
        {"relative", "also-relative", own},
    };
    for (const auto& c : cases) {
        // A null pointer stands for an unset variable and must be replaced before a std::string is
        // made from it.
        SCOPED_TRACE(std::string(c.config ? c.config : "unset") + " " + (c.home ? c.home : "unset"));
        test::ScopedEnv config("XDG_CONFIG_HOME", c.config);
        test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(AutostartFolder(), c.folder);
    }
}

TEST(ConsoleEnv, AboutVersionsComeFromTheInstallationDirectory) {
    test::TempDir dir;
    // Started from elsewhere, the box still reads the installation's programs.
    std::filesystem::copy_file(paths::ExecutablePath(), dir / "relaygate");
    const AboutTexts t = AboutVersions(dir.path());
    EXPECT_EQ(t.serviceVersion, std::string("TalvoService version: ") + ProgramVersion());
    // No modem program lies in the folder, so the label stays without a number and no error is
    // raised.
    EXPECT_EQ(t.modemVersion, "Modem Service version: ");
    EXPECT_EQ(t.version, "Version: ");
}

// ---------------------------------------------------------------- mail check

class FakeProvider : public IMailProvider {
public:
    // With accept set to false, Connect throws as a server that refuses the login would.
    explicit FakeProvider(TProviderType type, bool accept = true) : type_(type), accept_(accept) {}
    void Free() override { ++frees; }
    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string&, const std::string&,
                 const std::string&, bool) override {
        // The arguments are recorded before the refusal, so a test can also read what a failed
        // attempt was given. The separators make the string non-empty after any call, so an empty
        // one proves that Connect was not reached.
        connectArgs = login + "|" + password + "|" + domain + "|" + port + "|" + proxyDomain;
        if (!accept_) throw EConvertError("refused by the server");
        connected = true;
    }
    void CloseSession() override {}
    bool SendMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const TAttachment*) override {
        return false;
    }
    MailList GetNewMails() override { return {}; }
    std::vector<std::string> GetAddressBookList() override { return {}; }
    bool SetCurrentAddressBook(const std::string&) override { return false; }
    std::vector<ContactPair> GetContacts(const std::string&) override { return {}; }
    bool GetIsProviderConnected() override { return connected; }
    TProviderType GetProviderType() override { return type_; }
    std::string GetProviderName() override { return ProviderNameOf(type_); }

    // Atomic because a check that runs on its own thread releases the provider while the test's
    // thread reads the count.
    std::atomic<int> frees{0};
    bool connected = false;
    std::string connectArgs;

private:
    TProviderType type_;
    bool accept_;
};

class MailCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFileName(dir / "console.log");
        gLogLevel = llDebug;
    }
    std::string LogText() { return test::ReadAll(dir / "console.log"); }
    // Checks run on threads of their own: each gets the provider made for it, and
    // made (read after a single check) is the last one.
    MailProviderFactory Factory(bool accept = true) {
        // The factory refers to this fixture, so no check may still be running when the fixture
        // goes away.
        return [this, accept](int kind) {
            auto provider = std::make_shared<FakeProvider>(static_cast<TProviderType>(kind), accept);
            std::lock_guard<std::mutex> lock(madeMutex);
            made = provider;
            return provider;
        };
    }
    test::TempDir dir;
    // Guards made against two checks that create their providers at the same time. Tests that call
    // RunMailConnectionCheck directly read made without the lock, because the check has ended when
    // the call returns.
    std::mutex madeMutex;
    std::shared_ptr<FakeProvider> made;
};

TEST_F(MailCheckTest, MissingSettingsAreLoggedWithoutConnecting) {
    MailCheckSettings s;
    s.connectionType = GMailProvider;
    s.gmailLogin = "admin@example.com";  // no refresh token
    auto previous = std::make_shared<FakeProvider>(IMAP4Provider);
    MailCheckResult r = RunMailConnectionCheck(s, previous, Factory());
    // The old provider is released even though the new check fails on its settings, so the caller
    // must not use it afterwards.
    EXPECT_EQ(previous->frees, 1);
    // The new provider is handed over although it is not connected; the connected flag and not the
    // pointer tells success.
    ASSERT_EQ(r.provider, made);
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.providerName, "GMail");
    EXPECT_TRUE(made->connectArgs.empty());
    EXPECT_NE(LogText().find("Error connection to GMail: Please check settings"), std::string::npos);
}

TEST_F(MailCheckTest, ConnectsWithTheKindsArgumentsAndReportsFailures) {
    MailCheckSettings s;
    s.connectionType = ExchangeProvider;
    s.ewsLogin = "admin";
    s.ewsUrl = "https://mail.example.com/EWS/Exchange.asmx";
    s.proxyDomain = "proxy.example.com";
    s.useProxy = false;  // the proxy counts only when it is switched on
    MailCheckResult r = RunMailConnectionCheck(s, nullptr, Factory());
    EXPECT_TRUE(r.connected);
    // Reads as login, password, domain, port and proxy. Exchange passes its URL in the place of
    // the domain and leaves password and port empty, and the proxy is empty because useProxy is
    // off, although a proxy domain is set.
    EXPECT_EQ(made->connectArgs, "admin||https://mail.example.com/EWS/Exchange.asmx||");

    s.connectionType = IMAP4Provider;
    s.imapLogin = "u";
    s.imapPassword = "p";
    s.imapDomain = "imap.example.com";
    s.imapPort = "993";
    s.useProxy = true;
    // This provider refuses. The check must catch the exception, report it as not connected and
    // log the exception's class name with its text.
    r = RunMailConnectionCheck(s, nullptr, Factory(false));
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(made->connectArgs, "u|p|imap.example.com|993|proxy.example.com");
    EXPECT_NE(LogText().find("Error connection to IMAP: (EConvertError) refused by the server"), std::string::npos);
}

TEST_F(MailCheckTest, AnUnknownKindHandsOverNoProvider) {
    MailCheckSettings s;
    s.connectionType = 0;
    MailCheckResult r = RunMailConnectionCheck(s, nullptr, Factory());
    EXPECT_FALSE(r.provider);
    EXPECT_FALSE(r.connected);
    // The kind is rejected before the factory is asked, so no provider was made.
    EXPECT_FALSE(made);
}

TEST_F(MailCheckTest, ASupersededCheckReleasesTheOldProviderOnceAndIsNotCurrent) {
    MailCheckLauncher launcher(Factory());
    MailCheckSettings s;
    s.connectionType = ExchangeProvider;
    s.ewsLogin = "admin";
    auto old = std::make_shared<FakeProvider>(ExchangeProvider);
    std::atomic<int> done{0};
    std::vector<uint64_t> reported(2);
    // The first check takes over the old provider and releases it. Starting another check does not
    // cancel this one: both callbacks come, and a receiver has to ask IsCurrent whether a result
    // still counts.
    const uint64_t first = launcher.Start(s, old, [&](uint64_t c, MailCheckResult) { reported[0] = c, ++done; });
    // The window holds no provider while the first check runs: the second gets none.
    const uint64_t second = launcher.Start(s, nullptr, [&](uint64_t c, MailCheckResult) { reported[1] = c, ++done; });
    // The callbacks count up from the checks' own threads and in no fixed order, so the test waits
    // for the total and not for one of them.
    ASSERT_TRUE(test::WaitUntil([&] { return done == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(old->frees, 1);
    EXPECT_FALSE(launcher.IsCurrent(first));
    EXPECT_TRUE(launcher.IsCurrent(second));
    // A check may still count as running for a moment after its callback, hence a wait and not a
    // plain comparison. The threads use the fixture through the factory, so they should be gone
    // before the test ends.
    EXPECT_TRUE(test::WaitUntil([&] { return launcher.Running() == 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace talvo::console
