// The main window on the offscreen platform over a seeded real database, with a
// service manager in memory: the grids, the tabs, the scanner's effect on the
// window, start hidden and the instance guard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QHeaderView>
#include <QLocale>
#include <QMenuBar>
#include <cstdlib>
#include <filesystem>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

#include "console/core/ConsoleEnv.h"
#include "console/ui/InstanceGuard.h"
#include "console/ui/MainWindow.h"
#include "console/ui/SmallForms.h"
#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "tests/console/ConsoleDbFixture.h"
#include "tests/console/FakeServices.h"
#include "tests/console/QtTestSupport.h"
#include "tests/console/WindowFixture.h"

namespace talvo::console {
namespace {

// Checks the console's main window by setting up rows, service states and the profile, driving the
// window through its actions, tabs and timer slot, then reading back models, labels, message boxes
// and the log file. The window is built by the first Window() call, so whatever it must find at
// start has to be in place before that call. Tests that need a different context build window_
// themselves, and Window() then returns that one. The journal helpers go through the same model
// and grid the user sees. LanguageTest adds message catalogues on top.
class WindowTest : public test::ConsoleWindowFixture {
protected:
    // Builds the window on the first call and hands back the same one afterwards. A test that
    // assigns window_ beforehand keeps its own context, since the block is then skipped. The
    // fixture's clock is put into the context before construction, because the window takes its
    // context there.
    TSDIAppForm& Window() {
        if (!window_) {
            ConsoleContext ctx = WindowContext();
            ctx.clock = clock.Function();
            window_ = std::make_unique<TSDIAppForm>(ctx);
        }
        return *window_;
    }
    // Makes the user's row current and then refreshes the view, so the journal is that user's when
    // the helper returns. A failed ASSERT_GE ends this helper but not the test that called it; the
    // test goes on with the old selection.
    void SelectUser(const std::string& email) {
        const int row = Window().Users().RowOf(email);
        ASSERT_GE(row, 0) << email;
        Window().UsersGrid()->setCurrentIndex(Window().Users().index(row, 0));
        Window().RefreshCurrentView(false);
    }
    // Returns the shown columns as column numbers in ascending order, so the expected lists in the
    // tests must be written in that order too.
    std::vector<int> VisibleColumns() {
        std::vector<int> out;
        for (int c = 0; c < kJournalColumnCount; ++c)
            if (!Window().JournalGrid()->isColumnHidden(c)) out.push_back(c);
        return out;
    }
    QString Cell(int row, int column, int role = Qt::DisplayRole) {
        return Window().Journal().data(Window().Journal().index(row, column), role).toString();
    }
    std::string LogText() { return Window().LogView()->toPlainText().toStdString(); }

};

TEST_F(WindowTest, UsersGridShowsNamesLimitsAndColours) {
    UsersModel& users = Window().Users();
    ASSERT_EQ(users.rowCount(), 3);
    EXPECT_EQ(users.columnCount(), 2);
    EXPECT_EQ(users.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "User");
    EXPECT_EQ(users.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Sms left");
    // Rows are looked up by e-mail, so the checks below don't depend on how the grid sorts its
    // users.
    const int anna = users.RowOf("anna@example.com"), bob = users.RowOf("bob@example.com"),
              carl = users.RowOf("carl@example.com");
    EXPECT_EQ(users.data(users.index(anna, 0), Qt::DisplayRole).toString(), "Anna");
    // Carl shows his e-mail where Anna shows a name: the address stands in when there is no name
    // to show.
    EXPECT_EQ(users.data(users.index(carl, 0), Qt::DisplayRole).toString(), "carl@example.com");
    EXPECT_EQ(users.data(users.index(anna, 1), Qt::DisplayRole).toString(), "3");
    // Three colour cases: Anna's remaining 3 gets a coloured background, Bob's unlimited account
    // gets green text, and Carl's cell has no background at all, which is why isValid() is tested
    // there instead of a colour.
    EXPECT_EQ(users.data(users.index(anna, 1), Qt::BackgroundRole).value<QBrush>().color(), QColor(240, 128, 128));
    EXPECT_EQ(users.data(users.index(bob, 1), Qt::DisplayRole).toString(), "Unlim");
    EXPECT_EQ(users.data(users.index(bob, 1), Qt::ForegroundRole).value<QBrush>().color(), QColor(0, 128, 0));
    EXPECT_FALSE(users.data(users.index(carl, 1), Qt::BackgroundRole).isValid());
    EXPECT_TRUE(Window().ExportUsersAllowed());
}

TEST_F(WindowTest, EachTabShowsItsRowsAndColumns) {
    SentToday("anna@example.com", 3);
    // A fourth row for Anna at 0.75 of a day, that is 18:00 today, with its own sender. It is
    // expected as the last row, index 3, after the three from SentToday, so the sender column can
    // be checked for both kinds of row.
    Rows("anna@example.com", 1, ", is_sent, date_time, delivered_id, sender_id",
         ", 1, CAST('TODAY' AS TIMESTAMP) + 0.75, 8, '+41790000000'");
    SentToday("bob@example.com", 4);
    Queued("bob@example.com", 2);
    Scheduled("anna@example.com", 1, 0);
    Scheduled("anna@example.com", 1, 1);
    SelectUser("anna@example.com");

    // The window is not shown in this test, so isVisible() would be false for every child.
    // isVisibleTo() tells whether the field would appear if the window were shown.
    EXPECT_TRUE(Window().FromDate()->isVisibleTo(&Window()));
    EXPECT_EQ(Window().Journal().rowCount(), 4);
    EXPECT_EQ(VisibleColumns(), (std::vector<int>{jcIcon, jcDate, jcFrom, jcTo, jcSmsCount, jcDeliveryStatus}));
    EXPECT_EQ(Cell(0, jcFrom), "SENDER");
    EXPECT_EQ(Cell(3, jcFrom), "+41790000000");
    EXPECT_FALSE(Cell(0, jcDeliveryStatus).isEmpty());
    EXPECT_TRUE(Window().Journal().data(Window().Journal().index(3, jcIcon), Qt::DecorationRole).isValid());

    Window().Tabs()->setCurrentIndex(1);
    EXPECT_FALSE(Window().FromDate()->isVisibleTo(&Window()));
    // Anna is still selected, yet the two rows are Bob's: the queue tab lists the whole queue
    // whatever the selected user, and its From column therefore holds the user's e-mail.
    EXPECT_EQ(Window().Journal().rowCount(), 2);
    EXPECT_EQ(VisibleColumns(), (std::vector<int>{jcDate, jcFrom, jcTo, jcSmsCount, jcSaveTo}));
    EXPECT_EQ(Cell(0, jcFrom), "bob@example.com");
    EXPECT_FALSE(Cell(0, jcSaveTo).isEmpty());
    EXPECT_EQ(Window().StatusLabel(5)->text(), "SMS in queue: 2");

    Window().Tabs()->setCurrentIndex(2);
    EXPECT_EQ(Window().Journal().rowCount(), 2);
    EXPECT_EQ(VisibleColumns(), (std::vector<int>{jcDate, jcFrom, jcTo, jcSmsCount, jcScheduledDate, jcStatus}));
    // Compared as a set because the order of the two scheduled rows is not part of what is
    // checked.
    std::set<QString> states{Cell(0, jcStatus), Cell(1, jcStatus)};
    EXPECT_EQ(states, (std::set<QString>{"on hold", "scheduled"}));
    EXPECT_EQ(Window().Journal().headerData(jcStatus, Qt::Horizontal, Qt::DisplayRole).toString(), "Status");
}

TEST_F(WindowTest, WithoutUsersTheUserViewsAreEmpty) {
    // Runs before the first Window() call, so the window is built over an empty user table and has
    // no user to select.
    seed.ExecSQL("DELETE FROM USERS");
    EXPECT_EQ(Window().Users().rowCount(), 0);
    EXPECT_EQ(Window().Journal().rowCount(), 0);
    Window().Tabs()->setCurrentIndex(2);
    EXPECT_EQ(Window().Journal().rowCount(), 0);
    EXPECT_FALSE(Window().ExportUsersAllowed());
}

TEST_F(WindowTest, HistoryKeepsItsRowOnRefresh) {
    SentToday("anna@example.com", 500);
    SelectUser("anna@example.com");
    ASSERT_EQ(Window().Journal().rowCount(), 500);
    // The current row is followed by its id and not by its number: row 321 becomes 322 once an
    // earlier row is added, and the id read here must be found there again. A refresh that
    // restored the bare number would land on the neighbouring row.
    Window().JournalGrid()->setCurrentIndex(Window().Journal().index(321, jcDate));
    const int id = Window().Journal().Row(321)->id;
    // One more row, earlier than all others: every row moves down by one.
    Rows("anna@example.com", 1, ", is_sent, date_time", ", 1, CAST('TODAY' AS TIMESTAMP) + 0.1");
    Window().RefreshAll();
    ASSERT_EQ(Window().Journal().rowCount(), 501);
    const int row = Window().JournalGrid()->currentIndex().row();
    EXPECT_EQ(row, 322);
    EXPECT_EQ(Window().Journal().Row(row)->id, id);
}

TEST_F(WindowTest, JournalModelReadsOnlyThePagesShown) {
    SentToday("anna@example.com", 1000);
    JournalModel model;
    JournalFilter f{JournalView::History, "anna@example.com", datetime::Date(), datetime::Date()};
    ASSERT_TRUE(model.Load(&db, f));
    EXPECT_EQ(model.rowCount(), 1000);
    // Load gets as far as the row count without reading a page. Row(999) then reads the last page,
    // Row(0) the first, and Row(kPageSize - 1) is still in the first, so three rows cost two page
    // reads.
    EXPECT_EQ(model.PagesRead(), 0);
    ASSERT_TRUE(model.Row(999));
    EXPECT_EQ(model.PagesRead(), 1);
    ASSERT_TRUE(model.Row(0));
    ASSERT_TRUE(model.Row(JournalModel::kPageSize - 1));
    EXPECT_EQ(model.PagesRead(), 2);
    EXPECT_EQ(model.RowOf(model.Row(999)->id), 999);

    // A row deleted after the keys were read shows as an empty line, not another row.
    const int32_t gone = model.IdAt(JournalModel::kPageSize + 1);
    seed.ExecSQL("DELETE FROM HISTORY WHERE id = :id", {{"id", int64_t{gone}}});
    EXPECT_EQ(model.Row(JournalModel::kPageSize + 1), nullptr);
    // The row after the gap must still carry its own id. Records are matched to rows by key;
    // filling the page by position would move each later row up by one.
    ASSERT_TRUE(model.Row(JournalModel::kPageSize + 2));
    EXPECT_EQ(model.Row(JournalModel::kPageSize + 2)->id, model.IdAt(JournalModel::kPageSize + 2));
}

TEST_F(WindowTest, ScannerTickUpdatesServicesLabelsAndLog) {
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    Queued("anna@example.com", 3);
    seed.SendMessageToAdminPanel("Sms service: Available", 0);
    seed.SendMessageToAdminPanel("Queue updated", 0);
    seed.SendMessageToAdminPanel("Sms to +41791234567 sent", 1);
    // The reports have to be flushed to the database before the tick, because the window reads
    // them from the MESSAGES table.
    ASSERT_TRUE(seed.FlushPanelMessages());
    // The slot is called directly, so the test needs no waiting for the timer. It must still leave
    // the timer active, or polling would end after one round.
    Window().timLogScannerTimer();
    EXPECT_TRUE(Window().ScannerTimerActive());
    EXPECT_EQ(Window().StatusLabel(0)->text(), "Server: Active");
    EXPECT_EQ(Window().StatusLabel(1)->text(), "Modem service: Stopped");
    EXPECT_EQ(Window().StatusLabel(2)->text(), "SMS service: Available");
    EXPECT_EQ(Window().StatusLabel(5)->text(), "SMS in queue: 3");
    EXPECT_NE(LogText().find("Server started"), std::string::npos);
    EXPECT_NE(LogText().find("Sms to +41791234567 sent"), std::string::npos);
    // While the server runs, Exit and Start are disabled and Stop is enabled; after the stop
    // further down, Exit is enabled again.
    EXPECT_FALSE(Window().Action("UactExit")->isEnabled());
    EXPECT_FALSE(Window().Action("UactStartServer")->isEnabled());
    EXPECT_TRUE(Window().Action("UactStopServer")->isEnabled());
    // The tick takes the messages it has read out of the table, so none of the three is left for
    // the next one.
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM MESSAGES"), 0);

    // Stop server: the next poll shows it stopped and lets Exit run again.
    Window().Action("UactStopServer")->trigger();
    Window().timLogScannerTimer();
    EXPECT_EQ(Window().StatusLabel(0)->text(), "Server: Stopped");
    // With the server stopped, the last gateway report no longer counts: the label drops
    // "Available" and asks for the server to be started.
    EXPECT_EQ(Window().StatusLabel(2)->text(), "Sms service: Start server to connect");
    EXPECT_TRUE(Window().Action("UactExit")->isEnabled());
}

// The server reports the gateway only when it changes; a console started later
// has not seen its last report and claims nothing until the next one.
TEST_F(WindowTest, AConsoleStartedWhileTheServerRunsShowsTheGatewayUnknownUntilReported) {
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    EXPECT_EQ(Window().StatusLabel(2)->text(), "SMS service: Unknown");
    // A tick that finds the server running but no report must change the server label and leave
    // the gateway label as it is.
    Window().timLogScannerTimer();
    EXPECT_EQ(Window().StatusLabel(0)->text(), "Server: Active");
    EXPECT_EQ(Window().StatusLabel(2)->text(), "SMS service: Unknown");
    for (const char* report : {"Sms service: Not available", "Sms service: Available"}) {
        seed.SendMessageToAdminPanel(report, 0);
        ASSERT_TRUE(seed.FlushPanelMessages());
        Window().timLogScannerTimer();
        // The report starts with "Sms" and the label with "SMS". Skipping three characters and
        // putting "SMS" in front turns "Sms service: Not available" into "SMS service: Not
        // available".
        EXPECT_EQ(Window().StatusLabel(2)->text().toStdString(), "SMS" + std::string(report + 3));
    }
}

TEST_F(WindowTest, RefusedWatchdogAndStartTypeRequestsAreShownAndLogged) {
    services.refuseAll = true;
    services.states[TSystemUtils::cTalvoWDServiceName] = ssStopped;
    // Replaces the question put to the user with a fixed yes, so the click goes on to the service
    // request, which refuseAll then turns down.
    Window().confirm = [](const std::string&, const std::string&) { return true; };
    Window().UmiWatchdogClick();
    ASSERT_FALSE(Window().Boxes().empty());
    EXPECT_EQ(Window().Boxes().back().first, "Watchdog Service");
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this sentence. What follows it, such as the reason for the refusal, is left open.
    EXPECT_EQ(Window().Boxes().back().second.rfind("Cannot start the service \"DADADaz\".", 0), 0u)
        << Window().Boxes().back().second;
    // Asks for a change of start type, which is refused as well and adds a second box. Reading
    // back() gives the newest one, so this check can't be met by the watchdog's message.
    Window().ApplySettings(nullptr, true, false, false);
    EXPECT_EQ(Window().Boxes().back().second.rfind("Cannot change the start type of the service \"TalvoService\".", 0),
              0u)
        << Window().Boxes().back().second;
    const std::string log = test::ReadAll(app / "talvodesk.log");
    EXPECT_NE(log.find("Cannot start the service \"DADADaz\"."), std::string::npos);
    EXPECT_NE(log.find("Cannot change the start type of the service \"TalvoService\"."), std::string::npos);
}

// At the window's default size every status panel shows its whole text.
TEST_F(WindowTest, StatusBarTextsReadWholeAtTheDefaultSize) {
    // Label widths are settled once the window is laid out, so it is shown, waited for and its
    // pending events handled before anything is measured.
    Window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window()));
    QCoreApplication::processEvents();
    for (int i = 0; i < 6; ++i) {
        QLabel* label = Window().StatusLabel(i);
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << i << ": " << label->text().toStdString();
        // A label can be wide enough and still run out of the window. Its right edge is therefore
        // mapped to window coordinates and compared with the window's width.
        EXPECT_LE(label->mapTo(&Window(), QPoint(label->width(), 0)).x(), Window().width())
            << i << ": " << label->text().toStdString();
    }
}

TEST_F(WindowTest, LogViewKeepsTwoThousandLines) {
    for (int i = 0; i <= 2000; ++i) Window().AddLogLine("line " + std::to_string(i), datetime::Now());
    EXPECT_EQ(Window().LogView()->document()->blockCount(), 2000);
    EXPECT_NE(LogText().find("line 2000"), std::string::npos);
    EXPECT_EQ(LogText().find("]: line 0\n"), std::string::npos);
}

TEST_F(WindowTest, WithoutATrayTheWindowShowsEvenWhileTheServerRuns) {
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    ConsoleContext ctx = WindowContext();
    // The context is filled in here because it must be complete before the window is built. The
    // server runs, so the missing tray is the one thing that keeps the window from starting
    // hidden: there would be no icon to bring it back with.
    ctx.trayAvailable = [] { return false; };
    window_ = std::make_unique<TSDIAppForm>(ctx);
    EXPECT_FALSE(window_->ShouldStartHidden());
}

TEST_F(WindowTest, StartsHiddenWhileTheServerRunsAndComesForwardOnRequest) {
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    {
        ConsoleContext ctx = WindowContext();
        ctx.clock = clock.Function();
        ctx.trayAvailable = [] { return true; };
        window_ = std::make_unique<TSDIAppForm>(ctx);
    }
    ASSERT_TRUE(Window().ShouldStartHidden());
    EXPECT_FALSE(Window().isVisible());
    // A hidden window goes on polling the services and messages but does not refresh its grids;
    // the refresh timer starts when the window is shown and stops when it is closed.
    EXPECT_TRUE(Window().ScannerTimerActive());
    EXPECT_FALSE(Window().RefreshTimerActive());

    // A second console asks this one to come forward.
    const QString name = QStringLiteral("talvodesk-test-%1").arg(QCoreApplication::applicationPid());
    InstanceGuard first(name);
    ASSERT_TRUE(first.Listen([this] { Window().Showpanel1Click(); }));
    InstanceGuard second(name);
    ASSERT_TRUE(second.RaiseRunningInstance());
    // The request reaches the first guard through the event loop, so the window may become visible
    // a little after RaiseRunningInstance has returned.
    ASSERT_TRUE(WaitFor([&] { return Window().isVisible(); }));
    EXPECT_TRUE(Window().RefreshTimerActive());

    // Closing hides (or minimises without a tray) and stops the refresh only. The
    // first close is noted in the test's own registry, never the machine's.
    Window().close();
    EXPECT_FALSE(Window().RefreshTimerActive());
    EXPECT_TRUE(Window().ScannerTimerActive());
    EXPECT_NE(test::ReadAll(app / "registry.ini").find("AlreadyWasClosed=1"), std::string::npos);
}

// A restarted database server or an engine that shut down leaves a handle that is
// no connection any more: the check finds out and connects again.
TEST_F(WindowTest, ALostConnectionIsOpenedAgain) {
    ConsoleConnection* connection = nullptr;
    ConsoleContext ctx = WindowContext();
    // The window gets ownership of the connection and the test keeps a plain pointer to it. The
    // variable is captured by reference, so if the factory is called again the pointer follows the
    // newest connection.
    ctx.makeConnection = [&connection](const std::string& appPath) {
        auto c = std::make_unique<ConsoleConnection>(appPath);
        connection = c.get();
        return c;
    };
    window_ = std::make_unique<TSDIAppForm>(ctx);
    ASSERT_TRUE(Window().CheckDBConnection());
    ASSERT_NE(connection, nullptr);
    // Deleting from this monitoring table makes Firebird close the attachments concerned. The
    // condition spares the seed's own connection, which runs the statement.
    seed.ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    ASSERT_TRUE(Window().CheckDBConnection());
    // A real query shows that the connection works again, which a true result from the check alone
    // would not.
    EXPECT_GE(connection->UsersCount(), 3);
}

TEST_F(WindowTest, AnExceptionThatLeavesASlotIsLoggedAndTheConsoleGoesOn) {
    QObject target;
    // Queued, so the exception is thrown from the event loop while a slot runs and not out of this
    // call. The blanks around the message are there on purpose: the expected log line has them
    // trimmed.
    QMetaObject::invokeMethod(&target, [] { throw EXMLDocError(" '<imapusessl>' is not a Boolean value "); },
                              Qt::QueuedConnection);
    const std::string expected =
        "Exception Class:EXMLDocError. Message:'<imapusessl>' is not a Boolean value. Sender:QObject.";
    ASSERT_TRUE(WaitFor([&] { return test::ReadAll(app / "talvodesk.log").find(expected) != std::string::npos; }))
        << test::ReadAll(app / "talvodesk.log");
    bool later = false;
    // A timer event handled after the exception shows that the event loop is still running.
    QTimer::singleShot(0, [&] { later = true; });
    EXPECT_TRUE(WaitFor([&] { return later; }));
}

// The guard's socket lies where no other user can listen in the console's place.
TEST_F(WindowTest, TheGuardsSocketLiesInAPrivateFolder) {
    test::TempDir runtime, tmp;
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR"), oldTmp = qgetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
    qputenv("TMPDIR", QByteArray::fromStdString(tmp.path()));
    // The default name ends in this variable's value, or in "Talvodesk.exe" when it is empty, so
    // the expected path is worked out from whatever the test run has set.
    const QString name = QString::fromLocal8Bit(qgetenv("TALVODESK_INSTANCE_NAME"));
    const QString inRuntime = InstanceGuard::DefaultName();
    // A runtime folder others may enter is not used: a private one in TMPDIR is made
    // with mkdtemp, and found again by the next start.
    ::chmod(runtime.path().c_str(), 0755);
    const QString inTmp = InstanceGuard::DefaultName();
    const QString again = InstanceGuard::DefaultName();
    const std::string own = paths::ExtractFilePath(inTmp.toStdString());
    struct stat st {};
    // The mode is read now, before the chmod below opens the folder to others, and checked at the
    // end. Exactly 0700 is wanted: full rights for the owner and none for anyone else.
    const bool made = ::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
    // A folder of ours that others may enter is passed over for a new one.
    ::chmod(own.c_str(), 0777);
    const QString other = InstanceGuard::DefaultName();
    // Both variables are put back before the checks, so the process has its old environment again
    // whatever they find.
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    qputenv("TMPDIR", oldTmp);
    EXPECT_EQ(inRuntime.toStdString(), runtime / (name.isEmpty() ? "Talvodesk.exe" : name.toStdString()));
    EXPECT_EQ(own.rfind(tmp / ("talvodesk-" + std::to_string(::getuid()) + "-"), 0), 0u) << own;
    EXPECT_EQ(again, inTmp);
    EXPECT_TRUE(made);
    EXPECT_FALSE(other.isEmpty());
    EXPECT_NE(other, inTmp);
    // An empty name switches the guard off: it finds no running console and does not listen, and
    // both calls say so by returning false.
    InstanceGuard off{QString()};
    EXPECT_FALSE(off.RaiseRunningInstance(200));
    EXPECT_FALSE(off.Listen([] {}));
}

TEST_F(WindowTest, NoRunningConsoleMeansNoAnswer) {
    // A name of its own, with the process id in it, that no guard listens on; the request must
    // come back false instead of waiting for good.
    InstanceGuard lonely(QStringLiteral("talvodesk-test-none-%1").arg(QCoreApplication::applicationPid()));
    EXPECT_FALSE(lonely.RaiseRunningInstance(200));
}

TEST_F(WindowTest, TypingInTheUsersGridSearches) {
    Window().show();
    Window().UsersGrid()->setFocus();
    QTest::keyClicks(Window().UsersGrid(), "bo");
    // Keys typed into the grid land in the search box at once, while the filtering comes later,
    // hence the wait on the row count: "bo" leaves Bob alone, and clearing the box brings back all
    // three users.
    EXPECT_EQ(Window().SearchBox()->text(), "bo");
    ASSERT_TRUE(WaitFor([&] { return Window().Users().rowCount() == 1; }));
    EXPECT_EQ(Window().Users().Row(0)->email, "bob@example.com");
    Window().SearchBox()->clear();
    EXPECT_TRUE(WaitFor([&] { return Window().Users().rowCount() == 3; }));
}

TEST_F(WindowTest, UnknownMailProviderStartsNoCheck) {
    // Set before the window exists, so the start itself meets a provider number it doesn't know.
    // It must say so and leave no check pending.
    profile->Get_Server()->Set_Mail_Connection_Type(5);
    EXPECT_EQ(Window().StatusLabel(3)->text(), "Unknown email provider");
    EXPECT_FALSE(Window().MailCheckPending());
}

TEST_F(WindowTest, MailCheckWithIncompleteSettingsReportsNotAvailable) {
    profile->Get_Server()->Set_Mail_Connection_Type(3);
    profile->Get_IMAP_connection()->Set_IMAPLogin("");
    // Read before any waiting, while the check has been announced but has not reported. Import
    // from mail is refused at this stage and still refused after the check has failed.
    EXPECT_EQ(Window().StatusLabel(3)->text(), "IMAP4/SMTP: Trying to connect...");
    EXPECT_FALSE(Window().ImportFromMailAllowed());
    EXPECT_TRUE(WaitFor([&] { return Window().StatusLabel(3)->text() == "IMAP4/SMTP: Not available"; }));
    EXPECT_FALSE(Window().ImportFromMailAllowed());
    EXPECT_NE(test::ReadAll(app / "talvodesk.log").find("Error connection to IMAP: Please check settings"),
              std::string::npos);
}

TEST_F(WindowTest, MissingDocumentIsReportedAndLogged) {
    Window().OpenDocument("Missing guide.pdf");
    ASSERT_FALSE(Window().Boxes().empty());
    EXPECT_EQ(Window().Boxes().back(), (std::pair<std::string, std::string>{"Error", "Path not found."}));
    // Without the Docs folder the message is about the path; with the folder there but the
    // document absent, it is about the file. The log adds the full path that was tried.
    std::filesystem::create_directory(app / "Docs");
    Window().OpenDocument("Missing guide.pdf");
    EXPECT_EQ(Window().Boxes().back().second, "File not found.");
    EXPECT_NE(test::ReadAll(app / "talvodesk.log").find("File not found. " + app / "Docs/Missing guide.pdf"),
              std::string::npos)
        << test::ReadAll(app / "talvodesk.log");
}

// Each Help item asks for its own document; one that is there goes to the desktop's
// viewer, and the offscreen platform has none, as a desktop without a PDF viewer.
TEST_F(WindowTest, HelpItemsOpenTheirDocumentsOrSayWhyNot) {
    std::filesystem::create_directory(app / "Docs");
    // Just one of the three documents is created, so the first item gets as far as looking for a
    // viewer while the other two stop at the missing file.
    test::WriteAll(app / ("Docs/" + TUtils::GuideDocName()), "%PDF-1.4\n%%EOF\n");
    const std::string noViewer = "You have no application associated with extension \".pdf\".";
    const struct {
        const char* action;
        std::string text;
    } cases[] = {{"Quickusersguide1", noViewer},
                 {"Quickconfigurationguide1", "File not found."},
                 {"SMSServermanual1", "File not found."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Boxes() keeps the messages of earlier cases, so each case must add exactly one. Without
        // the count, the second "File not found." could hide a third item that did nothing.
        const size_t before = Window().Boxes().size();
        QAction* item = Window().Action(QString::fromLatin1(c.action));
        ASSERT_NE(item, nullptr);
        item->trigger();
        ASSERT_EQ(Window().Boxes().size(), before + 1);
        EXPECT_EQ(Window().Boxes().back(), (std::pair<std::string, std::string>{"Error", c.text}));
    }
    EXPECT_NE(test::ReadAll(app / "talvodesk.log").find(noViewer), std::string::npos);
}

TEST_F(WindowTest, UnreachableDatabaseWarnsOnceAndTheWindowStillOpens) {
    seed.Disconnect();
    db.Disconnect();
    // Both test connections are closed and the settings file then points at a place where no
    // database answers. This has to happen before the first Window() call, which is where the
    // window tries to connect.
    test::WriteAll(app / "installation.ini", "[Database]\nLocation=127.0.0.1/1:/nowhere/SMSSERVER.FDB\n");
    EXPECT_EQ(Window().Users().rowCount(), 0);
    ASSERT_EQ(Window().Boxes().size(), 1u);
    EXPECT_EQ(Window().Boxes()[0], (std::pair<std::string, std::string>{"Database",
                                                                         "Cannot connect to DB. Please restart server"}));
    // Starting the server also needs the database: the attempt brings a second box and must stop
    // before any request reaches the service manager.
    Window().Action("UactStartServer")->trigger();
    EXPECT_EQ(Window().Boxes().size(), 2u);
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(WindowTest, SmsInformationWindowLeavesTheSendDateOfAnIncomingSmsEmpty) {
    // The main window is the form's parent and so owns it; the test doesn't delete it.
    auto* form = new TtextForm(&Window());
    // The date passed is 4 March 2026 at noon, half a day being added. It must appear in tbxDate,
    // which shows that the empty send date is not just a date that got lost.
    form->ShowFormText("+41790000000", "anna@example.com", datetime::EncodeDate(2026, 3, 4) + 0.5, 0, 2, "Incoming");
    EXPECT_TRUE(form->UedtSendDate->text().isEmpty());
    EXPECT_FALSE(form->tbxDate->text().isEmpty());
    EXPECT_EQ(form->uLblSmsCount->text(), "SMS count: 2");
    form->close();
}

TEST_F(WindowTest, HelpIconKeepsItsNormalPictureWhenTheHoverPictureIsEmpty) {
    TMultiImageButton button;
    QPixmap normal(8, 8);
    normal.fill(Qt::red);
    button.setImageNormal(normal);
    // The enter event is sent by hand, so the test doesn't depend on where the pointer is. The
    // state changes to hover although no hover picture was set.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.ButtonState(), mibsHover);
    // Copies of a pixmap share its cache key until one is changed, so equal keys mean that the
    // normal picture itself is shown.
    EXPECT_EQ(button.ShownImage().cacheKey(), normal.cacheKey());
    button.setEnabled(false);
    EXPECT_EQ(button.ButtonState(), mibsDisabled);
}

TEST_F(WindowTest, AboutBoxReadsTheInstallationsVersions) {
    // The test program's own file plays the modem service, so the version read from it must equal
    // ProgramVersion(). No such copy is made for TalvoService, and its label ends after the colon.
    std::filesystem::copy_file(paths::ExecutablePath(), app / "modemgate");
    TAboutBox box(app.path());
    EXPECT_EQ(box.UlblModemgateVer->text().toStdString(), std::string("Modem Service version: ") + ProgramVersion());
    EXPECT_EQ(box.UlblServiceVersion->text(), "TalvoService version: ");
}

}  // namespace
}  // namespace talvo::console

namespace talvo::console {
namespace {

// Adds translations to the window tests. The language in use belongs to the whole process and not
// to a window, so it is reset after each test; otherwise later tests would compare their English
// texts with translated ones.
class LanguageTest : public WindowTest {
protected:
    void TearDown() override { i18n::UseLanguage("", ""); }
    // Writes a catalogue under locale/<language>/LC_MESSAGES in the test's folder and compiles it
    // to default.mo with msgfmt, which must be installed where the tests run. A failed compile is
    // reported here but ends just this helper.
    void Catalogue(const std::string& language, const std::string& po) {
        const std::string folder = app.path() + "/locale/" + language + "/LC_MESSAGES";
        std::filesystem::create_directories(folder);
        test::WriteAll(folder + "/default.po", po);
        const std::string cmd = "msgfmt -o '" + folder + "/default.mo' '" + folder + "/default.po'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};

TEST_F(LanguageTest, TheProfilesLanguageTranslatesTheWindowAndCanChange) {
    // The entry with the empty msgid is the catalogue's header. It declares UTF-8, which the
    // accented bytes in the last entry need to be read correctly. "Sms history" is left out on
    // purpose to show the fallback.
    Catalogue("French", "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                        "msgid \"Server\"\nmsgstr \"Serveur\"\n\n"
                        "msgid \"Sms queue\"\nmsgstr \"File d'attente\"\n\n"
                        "msgid \"Server: Stopped\"\nmsgstr \"Serveur : arr\xC3\xAAt\xC3\xA9\"\n");
    // The window takes its language from the profile while it is built, so this comes before the
    // first Window() call.
    profile->Get_Server()->Set_Default_language("French");
    EXPECT_EQ(Window().menuBar()->actions().at(0)->text(), "Serveur");
    EXPECT_EQ(Window().Tabs()->tabText(1), "File d'attente");
    EXPECT_EQ(Window().Tabs()->tabText(0), "Sms history");  // no translation: the text itself
    EXPECT_EQ(Window().StatusLabel(0)->text(), "Serveur : arr\u00eat\u00e9");

    const QDate from = QDate(2026, 3, 1), to = QDate(2026, 3, 9);
    // A range other than the default is set so that the end of the test can tell whether changing
    // the language kept the user's dates or reset them.
    Window().FromDate()->setDate(from);
    Window().ToDate()->setDate(to);
    // Changing the profile alone does not touch the open window; ApplyLanguage() reads the new
    // value and sets the texts again. An empty language means the untranslated texts.
    profile->Get_Server()->Set_Default_language("");
    Window().ApplyLanguage();
    EXPECT_EQ(Window().menuBar()->actions().at(0)->text(), "Server");
    EXPECT_EQ(Window().Tabs()->tabText(1), "Sms queue");
    EXPECT_EQ(Window().StatusLabel(0)->text(), "Server: Stopped");
    EXPECT_EQ(Window().FromDate()->date(), from);
    EXPECT_EQ(Window().ToDate()->date(), to);
}

}  // namespace
}  // namespace talvo::console
