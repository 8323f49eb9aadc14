// The user dialogs and the main window's user, journal and CSV actions on the
// offscreen platform over a seeded real database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QMenu>
#include <QProgressDialog>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <fstream>

#include "console/core/ConsoleEnv.h"
#include "console/ui/MainWindow.h"
#include "console/ui/UserDialogs.h"
#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "tests/console/ConsoleDbFixture.h"
#include "tests/console/FakeServices.h"
#include "tests/console/QtTestSupport.h"
#include "tests/console/WindowFixture.h"

namespace talvo::console {
namespace {

// Runs `act` on the next modal dialog of type D once it is shown.
template <class D>
void OnModal(std::function<void(D&)> act) {
    // Must be called before the action that opens the dialog, because that action does not return
    // until the dialog closes. The timer lives on the heap since it has to fire later, from the
    // dialog's own event loop.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // The cast gives null while no modal dialog is open or when it is of another type, and the
        // timer then tries again after 10 ms.
        if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, so an event loop inside act cannot start it a second time.
            // The deletion is put off because the timer is still sending its signal.
            timer->stop();
            timer->deleteLater();
            act(*d);
        }
    });
    timer->start();
}

// ---------------------------------------------------------------- dialogs

class UserDialog : public ::testing::Test {
protected:
    // Built without a database and without a parent. The last argument makes it collect its
    // messages, which the tests read through Messages().
    TfrmUser dialog{nullptr, nullptr, true};
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& [caption, text] : dialog.Messages()) out.push_back(text);
        return out;
    }
};

TEST_F(UserDialog, TypedLettersAreDroppedButPastedOnesReachOk) {
    dialog.tbxEmail->setText("dora@example.com");
    // Switching to limited fills in the starting values 0 and 30 and enables the group.
    dialog.UrbLimitedSMS->click();
    EXPECT_EQ(dialog.tbxLimmitsCount->text(), "0");
    EXPECT_EQ(dialog.tbxDays->text(), "30");
    EXPECT_TRUE(dialog.gbxLimmits->isEnabled());
    dialog.tbxLimmitsCount->clear();
    QTest::keyClicks(dialog.tbxLimmitsCount, "1a2b");
    EXPECT_EQ(dialog.tbxLimmitsCount->text(), "12");
    // Unlike key presses, insert puts the letter past the filter, and the field now holds "12a".
    // OK has to check the text again.
    dialog.tbxLimmitsCount->insert("a");  // as a paste does
    dialog.btnOkClick();
    EXPECT_EQ(Texts(), std::vector<std::string>{"Please fill limits and period fields"});
    EXPECT_EQ(dialog.result(), 0);
    // The click replaces the bad text with "Unlimited", so OK passes although the field holds no
    // number. The result carries -1 and a period of 0.
    dialog.UrbUnlimitedSMS->click();
    EXPECT_EQ(dialog.tbxLimmitsCount->text(), "Unlimited");
    EXPECT_FALSE(dialog.gbxLimmits->isEnabled());
    dialog.btnOkClick();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Result().limits, -1);
    EXPECT_EQ(dialog.Result().days, 0);
}

TEST_F(UserDialog, SenderIdIsCutWhileTyping) {
    QTest::keyClicks(dialog.tbxSenderId, "+1234567890123456");
    EXPECT_EQ(dialog.tbxSenderId->text(), "+12345678901234");
    dialog.tbxSenderId->clear();
    QTest::keyClicks(dialog.tbxSenderId, "TALVO-SMS-SERVER");
    EXPECT_EQ(dialog.tbxSenderId->text(), "TALVO-SMS-S");
    // Text set by the program is cut as well, not just typed text: sixteen characters become
    // eleven.
    dialog.tbxSenderId->setText("TALVO-SMS-SERVER");
    EXPECT_EQ(dialog.tbxSenderId->text(), "TALVO-SMS-S");
    dialog.tbxSenderId->clear();
    // With the field empty the longer limit applies again. Otherwise a number typed after a name
    // would stop at eleven characters.
    EXPECT_EQ(dialog.tbxSenderId->maxLength(), 15);
}

TEST_F(UserDialog, EditFillsTheDialogAndItsCaption) {
    UserRecord u;
    u.email = "anna@example.com";
    u.name = "Anna";
    u.limits_for_period = 10;
    u.limits_left = 5;
    u.period = 30;
    // The period of 30 days from 1 March ends on 31 March, the date shown in the caption.
    u.period_begin = datetime::EncodeDate(2024, 3, 1);
    u.send_with = "COM4";  // no longer enabled
    u.default_template = "Short";
    // Templates and modems are set before PrepareForEdit, which picks the user's entries from
    // them.
    dialog.SetTemplates({"Long", "Short"});
    dialog.SetModems({{"COM3", "+41790000003"}});
    // The repeated "a" and the blank id are missing from the result below. As there are receiver
    // ids and no sender ids, the receiver page is in front.
    dialog.PrepareForEdit(u, {"a", "b", "a", " "}, {});
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "User info    (5 Sms left to 31/03/2024)");
    EXPECT_TRUE(dialog.UrbLimitedSMS->isChecked());
    EXPECT_EQ(dialog.tbxLimmitsCount->text(), "10");
    EXPECT_EQ(dialog.UpageCtrlReceive->currentWidget(), dialog.UlvReceiverIDs);
    EXPECT_EQ(dialog.UcbbTemplate->currentText(), "Short");
    // COM4 is not in the modem list, so the choice falls back to the first entry, and OK then
    // returns an empty value.
    EXPECT_EQ(dialog.UcbbSendWith->currentIndex(), 0);
    // Two fixed entries come before the modems, so the first modem is at index 2.
    EXPECT_EQ(dialog.UcbbSendWith->itemText(2), "COM3 (+41790000003)");
    dialog.btnOkClick();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Result().sendWith, "");
    EXPECT_EQ(dialog.Result().defaultTemplate, "Short");
    EXPECT_EQ(dialog.Result().receiverIDs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dialog.Result().limits, 10);
    EXPECT_EQ(dialog.Result().days, 30);
}

TEST_F(UserDialog, EditOfAnUnlimitedUser) {
    UserRecord u;
    u.email = "bob@example.com";
    // The remainder of -1 is what marks the user as unlimited; limit and period are not set here.
    // The caption has no suffix.
    u.limits_left = -1;
    dialog.PrepareForEdit(u, {}, {"+4179"});
    EXPECT_EQ(dialog.windowTitle(), "User info");
    EXPECT_TRUE(dialog.UrbUnlimitedSMS->isChecked());
    EXPECT_EQ(dialog.tbxLimmitsCount->text(), "Unlimited");
    // This time just the sender ids have an entry, so their page is brought to the front.
    EXPECT_EQ(dialog.UpageCtrlReceive->currentWidget(), dialog.UlvSenderIDs);
}

// A user without a stored remainder is limited with nothing left, as the server
// counts it: the dialog must not offer it as unlimited.
TEST_F(UserDialog, EditOfAUserWithoutARemainderShowsItLimited) {
    // limits_left is deliberately not set. The caption counts it as 0, while the limit of 10 is
    // shown and returned unchanged.
    UserRecord u;
    u.email = "nora@example.com";
    u.limits_for_period = 10;
    u.period = 30;
    u.period_begin = datetime::EncodeDate(2024, 3, 1);
    dialog.PrepareForEdit(u, {}, {});
    EXPECT_TRUE(dialog.UrbLimitedSMS->isChecked());
    EXPECT_EQ(dialog.tbxLimmitsCount->text(), "10");
    EXPECT_EQ(dialog.windowTitle(), "User info    (0 Sms left to 31/03/2024)");
    dialog.btnOkClick();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Result().limits, 10);
}

TEST(AddLimitsDialog, AcceptsOnlyANumber) {
    TfrmAddLimmits dialog(nullptr, true);
    // The field is still empty, which counts as invalid input.
    dialog.Button1Click();
    ASSERT_EQ(dialog.Messages().size(), 1u);
    EXPECT_EQ(dialog.Messages()[0].second, "Please provide valid input for this field");
    EXPECT_EQ(dialog.Messages()[0].first, "input invalid");
    // A pasted negative count would take SMS away, down to "unlimited".
    dialog.tbxLimmitsCount->setText(QStringLiteral("-6"));
    dialog.Button1Click();
    // The second message shows that "-6" was refused, and the dialog stays open.
    EXPECT_EQ(dialog.Messages().size(), 2u);
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    dialog.tbxLimmitsCount->clear();
    // The typed "x" is dropped, which leaves 25.
    QTest::keyClicks(dialog.tbxLimmitsCount, "2x5");
    dialog.Button1Click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.LimmitCount(), 25);
}

// ---------------------------------------------------------------- window

class UsersWindow : public test::ConsoleWindowFixture {
protected:
    // A CSV run still going is waited for before the window is destroyed. The window is inherited
    // from the base fixture and would otherwise outlive asked and answer, which its confirm
    // function uses.
    void TearDown() override {
        if (window_) WaitFor([this] { return !window_->CsvRunning(); });
        window_.reset();
    }
    // The window is built on the first call. A test can therefore write its rows first and call
    // this afterwards, and the window starts with them.
    TSDIAppForm& Window() {
        if (!window_) {
            ConsoleContext ctx = WindowContext();
            ctx.clock = clock.Function();
            window_ = std::make_unique<TSDIAppForm>(ctx);
            // Takes the place of the question box: the text is noted and the test's prepared
            // answer given, so nothing waits for a click.
            window_->confirm = [this](const std::string&, const std::string& text) {
                asked.push_back(text);
                return answer;
            };
        }
        return *window_;
    }
    // Chooses the row and refreshes at once, so journal and actions belong to this user when the
    // call returns. A failed assertion leaves just this helper, not the calling test.
    void Select(const std::string& email) {
        const int row = Window().Users().RowOf(email);
        ASSERT_GE(row, 0) << email;
        Window().UsersGrid()->setCurrentIndex(Window().Users().index(row, 0));
        Window().RefreshCurrentView(false);
    }
    // The tabs are 0 for the history, 1 for the queue and 2 for the scheduled SMS, as ClearByTab
    // shows by its questions.
    void Tab(int tab) {
        Window().Tabs()->setCurrentIndex(tab);
        Window().RefreshCurrentView(false);
    }
    void SelectJournalRow(int row) {
        Window().JournalGrid()->setCurrentIndex(Window().Journal().index(row, jcDate));
    }
    int64_t Left(const std::string& email) {
        return seed.Scalar("SELECT limits_left FROM USERS WHERE email = :e", {{"e", email}});
    }
    // With no box shown it returns two empty texts, so a comparison fails cleanly instead of
    // reading the end of an empty list.
    std::pair<std::string, std::string> LastBox() {
        return Window().Boxes().empty() ? std::pair<std::string, std::string>() : Window().Boxes().back();
    }

    std::vector<std::string> asked;
    // Questions are answered with yes unless a test changes this.
    bool answer = true;
};

TEST_F(UsersWindow, AddUserThroughTheDialog) {
    Window();
    // Prepared before the trigger below, which returns after the dialog has closed.
    OnModal<TfrmUser>([](TfrmUser& d) {
        d.tbxEmail->setText("dora@example.com");
        d.tbxName->setText("Dora");
        d.UedtLimitPerNumber->setValue(5);
        d.UlvSenderIDs->addItem("+41791111111");
        d.UlvSenderIDs->addItem("+41792222222");
        d.btnOkClick();
    });
    Window().Action("UactAddUser")->trigger();
    // The three seeded users and the new one.
    EXPECT_EQ(Window().Users().rowCount(), 4);
    EXPECT_EQ(db.GetIncomingSenderIDsByEmail("dora@example.com").size(), 2u);
    EXPECT_EQ(db.GetUserSmsLimitPerNumberPerDay("dora@example.com"), 5);

    // An address that exists is refused by the dialog and nothing is written.
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("anna@example.com", {"1111"}));
    OnModal<TfrmUser>([](TfrmUser& d) {
        d.tbxEmail->setText("ANNA@example.com");
        d.UlvReceiverIDs->addItem("9999");
        d.btnOkClick();
        // The message is counted inside the callback, while the dialog still exists.
        EXPECT_EQ(d.Messages().size(), 1u);
        // After the refusal the dialog is still open; without this the trigger would not return.
        d.reject();
    });
    Window().Action("UactAddUser")->trigger();
    EXPECT_EQ(db.GetReceiverIDsByEmail("anna@example.com"), std::vector<std::string>{"1111"});
}

TEST_F(UsersWindow, EditUserMovesItsListsAndRefillsAnUnlimitedOne) {
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("bob@example.com", {"1111"}));
    Window();
    Select("bob@example.com");
    EXPECT_TRUE(Window().Action("UactEditUser")->isEnabled());
    OnModal<TfrmUser>([](TfrmUser& d) {
        EXPECT_EQ(d.UlvReceiverIDs->count(), 1);
        // Address, limit and period change in the same edit. The receiver id already in the list
        // is left alone, so it has to move to the new address.
        d.tbxEmail->setText("robert@example.com");
        d.UrbLimitedSMS->click();
        d.tbxLimmitsCount->setText("100");
        d.tbxDays->setText("7");
        d.btnOkClick();
    });
    Window().Action("UactEditUser")->trigger();
    EXPECT_EQ(Left("robert@example.com"), 100);
    EXPECT_EQ(db.GetReceiverIDsByEmail("robert@example.com"), std::vector<std::string>{"1111"});
    EXPECT_TRUE(db.GetReceiverIDsByEmail("bob@example.com").empty());
    EXPECT_GE(Window().Users().RowOf("robert@example.com"), 0);
    // The grid was filled again and the row may be elsewhere. The selection has to follow the user
    // under the new address.
    EXPECT_EQ(Window().Users().Row(Window().UsersGrid()->currentIndex().row())->email, "robert@example.com");
}

TEST_F(UsersWindow, EditingAUserWithoutARemainderKeepsItLimited) {
    // NULL is a state of its own here, neither 0 nor the -1 of an unlimited user.
    seed.ExecSQL("UPDATE USERS SET limits_for_period = 10, period = 30, limits_left = NULL "
                 "WHERE email = 'carl@example.com'");
    Window();
    Select("carl@example.com");
    OnModal<TfrmUser>([](TfrmUser& d) {
        d.tbxName->setText("Carl");
        d.btnOkClick();
    });
    Window().Action("UactEditUser")->trigger();
    // The -99 stands in for NULL, so this proves that changing just the name wrote no remainder at
    // all.
    EXPECT_EQ(seed.Scalar("SELECT COALESCE(limits_left, -99) FROM USERS WHERE email = 'carl@example.com'"), -99);
    EXPECT_EQ(seed.Scalar("SELECT limits_for_period FROM USERS WHERE email = 'carl@example.com'"), 10);
}

TEST_F(UsersWindow, RemoveUserAsksFirst) {
    Window();
    Select("carl@example.com");
    // With a no the question is asked but the user stays; the same action with a yes then deletes.
    answer = false;
    Window().Action("UactRemoveUser")->trigger();
    EXPECT_EQ(asked, std::vector<std::string>{"Are you sure you want to delete selected user?"});
    EXPECT_EQ(db.UsersCount(), 3);
    answer = true;
    Window().Action("UactRemoveUser")->trigger();
    EXPECT_EQ(db.UsersCount(), 2);
    EXPECT_EQ(Window().Users().rowCount(), 2);
}

TEST_F(UsersWindow, AUserThatTheJournalStillNamesStays) {
    SentToday("carl@example.com", 1);
    Window();
    Select("carl@example.com");
    // The question is answered with yes by default, so it is the journal entry that keeps the
    // user, and the window says so in a box.
    Window().Action("UactRemoveUser")->trigger();
    EXPECT_EQ(LastBox().first, "Delete user");
    EXPECT_EQ(db.UsersCount(), 3);
}

TEST_F(UsersWindow, AnAddressWithoutLimitsIsStillTaken) {
    // Its limits_left is NULL, so a test by the remaining limits would call it free.
    seed.ExecSQL("UPDATE USERS SET limits_left = NULL WHERE email = 'carl@example.com'");
    // Unlike the dialogs of the UserDialog fixture this one gets the database, so it can look the
    // address up. The different case must not matter.
    TfrmUser dialog(&db, nullptr, true);
    dialog.tbxEmail->setText("Carl@example.com");
    dialog.btnOkClick();
    ASSERT_EQ(dialog.Messages().size(), 1u);
    EXPECT_EQ(dialog.Messages()[0].second, "This email address already exists");
}

TEST_F(UsersWindow, AddLimitsIsHiddenForUnlimitedUsers) {
    Window();
    Select("bob@example.com");
    // The call sets up the popup for the selected user and returns it, so the test can look at it
    // without a mouse click.
    QMenu* popup = Window().popupAdminPopup();
    ASSERT_NE(popup, nullptr);
    QMenu* limits = popup->findChild<QMenu*>("AddLimits");
    ASSERT_NE(limits, nullptr);
    EXPECT_FALSE(limits->menuAction()->isVisible());
    Select("anna@example.com");
    // Visibility is worked out when the popup is prepared. Selecting anna is not enough; the popup
    // has to be prepared again.
    Window().popupAdminPopup();
    EXPECT_TRUE(limits->menuAction()->isVisible());
    for (QAction* a : limits->actions())
        if (a->objectName() == "N10") a->trigger();
    // The entry N10 adds 10 to anna's 3.
    EXPECT_EQ(Left("anna@example.com"), 13);
    OnModal<TfrmAddLimmits>([](TfrmAddLimmits& d) {
        d.tbxLimmitsCount->setText("25");
        d.Button1Click();
    });
    Window().Other1Click();
    // The count typed in the dialog comes on top: 13 and 25 make 38.
    EXPECT_EQ(Left("anna@example.com"), 38);
    // Column 1 shows the remainder, and it has to be up to date without another selection.
    EXPECT_EQ(Window().Users().data(Window().Users().index(Window().Users().RowOf("anna@example.com"), 1),
                                    Qt::DisplayRole)
                  .toString(),
              "38");
}

TEST_F(UsersWindow, JournalPopupFollowsTheRowsAndTheTab) {
    // The last argument is the stored state, and 1 means on hold, as the text "Release" below
    // confirms.
    Scheduled("anna@example.com", 1, 1);
    Window();
    // Carl has no journal rows, so there is nothing to remove, and the hold entry is not shown on
    // the history tab.
    Select("carl@example.com");
    QMenu* popup = Window().popHistoryPopup();
    EXPECT_FALSE(Window().findChild<QAction*>("UmniRemoveSms")->isEnabled());
    EXPECT_FALSE(Window().findChild<QAction*>("UmniHoldRelease")->isVisible());
    ASSERT_NE(popup, nullptr);
    Select("anna@example.com");
    Tab(2);
    SelectJournalRow(0);
    Window().popHistoryPopup();
    QAction* hold = Window().findChild<QAction*>("UmniHoldRelease");
    EXPECT_TRUE(hold->isVisible());
    EXPECT_TRUE(hold->isEnabled());
    // The text names what a click will do, not the present state: an SMS on hold offers its
    // release.
    EXPECT_EQ(hold->text(), "Release");
    hold->trigger();
    EXPECT_EQ(seed.Scalar("SELECT scheduled_sms_state FROM HISTORY WHERE user_id = 'anna@example.com'"), 0);
    // The row is chosen again after the change, and the popup prepared again, before the text is
    // read from the same action.
    SelectJournalRow(0);
    Window().popHistoryPopup();
    EXPECT_EQ(hold->text(), "Put on hold");
    hold->trigger();
    EXPECT_EQ(seed.Scalar("SELECT scheduled_sms_state FROM HISTORY WHERE user_id = 'anna@example.com'"), 1);
}

TEST_F(UsersWindow, ClearByTab) {
    SentToday("anna@example.com", 3);
    SentToday("bob@example.com", 2);
    Queued("anna@example.com", 2);
    Queued("bob@example.com", 2);
    Scheduled("anna@example.com", 2, 0);
    Scheduled("bob@example.com", 1, 0);
    auto count = [this](const std::string& where) {
        return seed.Scalar("SELECT COUNT(*) FROM HISTORY WHERE " + where);
    };
    // Four queued and three scheduled SMS make 7. The two kinds share is_sent = 0 and differ by a
    // send date in the future.
    const int64_t queuedOrScheduled = count("is_sent = 0");
    Window();
    Select("anna@example.com");
    // Just anna's three sent SMS are listed, and clearing takes these alone; bob's two stay.
    ASSERT_EQ(Window().Journal().rowCount(), 3);
    Window().findChild<QAction*>("UmniClearHistory")->trigger();
    EXPECT_EQ(asked.back(), "Are you sure you want to clear history?");
    EXPECT_EQ(count("is_sent = 1 AND user_id = 'anna@example.com'"), 0);
    EXPECT_EQ(count("is_sent = 1 AND user_id = 'bob@example.com'"), 2);
    EXPECT_EQ(Window().Journal().rowCount(), 0);

    Tab(2);
    ASSERT_EQ(Window().Journal().rowCount(), 2);
    Window().findChild<QAction*>("UmniClearHistory")->trigger();
    EXPECT_EQ(asked.back(), "Are you sure you want to clear scheduled smses?");
    // Anna's two scheduled SMS are gone, which leaves 5 of the 7. Neither the queue nor bob's
    // scheduled SMS was touched.
    EXPECT_EQ(count("is_sent = 0"), queuedOrScheduled - 2);
    EXPECT_EQ(count("is_sent = 0 AND user_id = 'bob@example.com' AND send_date > CURRENT_TIMESTAMP"), 1);

    Tab(1);
    // The queue tab is not limited to the selected user: it lists two SMS of anna and two of bob.
    ASSERT_EQ(Window().Journal().rowCount(), 4);
    Window().findChild<QAction*>("UmniClearHistory")->trigger();
    EXPECT_EQ(asked.back(), "Are you sure you want to clear sms queue?");
    EXPECT_EQ(Window().Journal().rowCount(), 0);  // every user's queue
    // Bob's scheduled SMS is unsent like the queued ones and must survive the clearing of the
    // queue.
    EXPECT_EQ(count("is_sent = 0 AND user_id = 'bob@example.com' AND send_date > CURRENT_TIMESTAMP"), 1);
}

TEST_F(UsersWindow, RemoveSmsAndItsInformation) {
    SentToday("anna@example.com", 2);
    Window();
    Select("anna@example.com");
    SelectJournalRow(0);
    Window().UmniSMSInfoClick();
    // The information opens in a form that belongs to the window and does not block, so it is
    // found among the window's children.
    auto forms = Window().findChildren<TtextForm*>();
    ASSERT_EQ(forms.size(), 1);
    EXPECT_EQ(forms[0]->UedtSenderId->text(), "SENDER");
    forms[0]->close();
    // A no leaves both rows, and the yes that follows removes one of them.
    answer = false;
    Window().UmniRemoveSmsClick();
    EXPECT_EQ(asked.back(), "Are you sure you want to remove this SMS?");
    EXPECT_EQ(Window().Journal().rowCount(), 2);
    answer = true;
    Window().UmniRemoveSmsClick();
    EXPECT_EQ(Window().Journal().rowCount(), 1);
}

// A double-click on a journal row shows what "Sms info..." shows, on every tab.
TEST_F(UsersWindow, DoubleClickAndSmsInfoShowTheSameInformation) {
    SentToday("anna@example.com", 1);
    Queued("anna@example.com", 1);
    Scheduled("anna@example.com", 1, 1);
    Window();
    Select("anna@example.com");
    // Holds the five texts of the form. The defaulted comparison covers all of them, so a
    // difference in one is enough to fail.
    struct Seen {
        std::string from, to, date, sendDate, status;
        bool operator==(const Seen&) const = default;
    };
    auto shown = [this] {
        auto forms = Window().findChildren<TtextForm*>();
        Seen s;
        if (forms.size() != 1) return s;
        s = {forms[0]->UedtSenderId->text().toStdString(), forms[0]->tbxTo->text().toStdString(),
             forms[0]->tbxDate->text().toStdString(), forms[0]->UedtSendDate->text().toStdString(),
             forms[0]->memDeliveryStatus->toPlainText().toStdString()};
        // Deleted rather than closed, so that it is no longer a child of the window when the next
        // form is looked for.
        delete forms[0];
        return s;
    };
    for (int tab : {0, 1, 2}) {
        Tab(tab);
        ASSERT_EQ(Window().Journal().rowCount(), 1) << "tab " << tab;
        SelectJournalRow(0);
        Window().UmniSMSInfoClick();
        const Seen info = shown();
        // The signal is sent directly, which avoids depending on where the row is drawn.
        emit Window().JournalGrid()->doubleClicked(Window().Journal().index(0, jcDate));
        const Seen clicked = shown();
        EXPECT_EQ(clicked, info) << "tab " << tab;
        if (tab == 0) {
            EXPECT_EQ(info.sendDate, info.date);  // the history has no send date of its own
        }
        if (tab == 2) {
            EXPECT_EQ(info.status, "on hold");
        }
    }
}

TEST_F(UsersWindow, ExportThenImportReportsEveryUserAsExisting) {
    const std::string file = app.path() + "/users.csv";
    Window().ExportUsersToCsv(file);
    // Checked right after the start, while the run is still marked as going on: the action is
    // locked until it ends.
    EXPECT_FALSE(Window().Action("UactExportUsers")->isEnabled());  // one run at a time
    ASSERT_TRUE(WaitFor([this] { return !Window().CsvRunning(); }));
    EXPECT_EQ(LastBox(), std::make_pair(std::string("Export success"), std::string("3 user(s) successfuly exported.")));
    // The file holds the same three users, so none is added and all three are counted as existing.
    Window().ImportUsersFromCsv(file);
    ASSERT_TRUE(WaitFor([this] { return !Window().CsvRunning(); }));
    EXPECT_EQ(LastBox(), std::make_pair(std::string("Import success"),
                                        std::string("0 user(s) successfuly added.\r\n3 users already exist.")));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the import opens the file. Its first line is not the expected header.
    std::ofstream(file) << "nothing;here\r\n";
    Window().ImportUsersFromCsv(file);
    ASSERT_TRUE(WaitFor([this] { return !Window().CsvRunning(); }));
    EXPECT_EQ(LastBox(), std::make_pair(std::string("Import error"), std::string("Wrong file format.")));
}

// A name the code page cannot hold is never lost silently: the export says how
// many users lost characters and offers UTF-8, which the import reads back.
TEST_F(UsersWindow, AnExportThatCannotHoldANameSaysSoAndOffersUtf8) {
    seed.ExecSQL("UPDATE USERS SET name = 'Ольга Смирнова' WHERE email = 'carl@example.com'");
    const std::string file = app.path() + "/users.csv";
    // The first round declines the offer and keeps the code page file. The second accepts it and
    // leaves the UTF-8 file, which the import at the end needs.
    for (const bool takeUtf8 : {false, true}) {
        // Emptied for each round, so the size check counts the questions of this export alone.
        asked.clear();
        answer = takeUtf8;
        Window().ExportUsersToCsv(file);
        ASSERT_TRUE(WaitFor([this] { return !Window().CsvRunning(); }));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], "3 user(s) successfuly exported.\r\nThe code page WINDOWS-1252 cannot hold every "
                            "character of 1 user(s): they were written with \"?\" in their place. Export again as "
                            "UTF-8, which this console reads (older installations read only the code page)?");
        if (takeUtf8) {
            ASSERT_TRUE(WaitFor([this] { return !Window().CsvRunning(); }));
            // The second export loses no characters, so its text has no warning and no further
            // question.
            EXPECT_EQ(LastBox().second, "3 user(s) successfuly exported.");
        }
        const std::string bytes = test::ReadAll(file);
        // Searching backwards from position 0 looks at the start of the file alone. The three
        // bytes of the UTF-8 mark must be there after a yes and be missing after a no.
        EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF", 0) == 0, takeUtf8);
        EXPECT_EQ(bytes.find("Ольга Смирнова") != std::string::npos, takeUtf8) << bytes;
    }
    // Without the deletion carl would be skipped as existing, and the name read below would not
    // come from the file.
    seed.ExecSQL("DELETE FROM USERS WHERE email = 'carl@example.com'");
    Window().ImportUsersFromCsv(file);
    ASSERT_TRUE(WaitFor([this] { return !Window().CsvRunning(); }));
    EXPECT_EQ(seed.ScalarText("SELECT name FROM USERS WHERE email = 'carl@example.com'"), "Ольга Смирнова");
}

TEST_F(UsersWindow, TenThousandUsersImportWhileTheWindowStaysResponsive) {
    const std::string file = app.path() + "/many.csv";
    {
        // Binary mode keeps the written line ends as they are. The surrounding block closes the
        // file before the import starts.
        std::ofstream out(file, std::ios::binary);
        out << kUsersCsvHeader << "\r\n";
        for (int i = 0; i < 10000; ++i)
            out << "user" << i << "@example.com;User " << i << ";100;30;;;;;;0;+4179" << i << ";\r\n";
    }
    Window().ImportUsersFromCsv(file);
    // The progress dialog is expected right after the call, before the event loop has run again.
    auto* wait = Window().findChild<QProgressDialog*>("csvWait");
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    // The event loop keeps turning: a timer of the window's thread fires on time
    // again and again while the worker imports.
    int ticks = 0;
    // This timer lives in the test's own thread, which is also the window's. It can fire just when
    // that thread returns to its event loop, so a blocking import would leave ticks near 0.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    std::vector<int> seen;
    // Ten thousand commits wait for the disk (forced writes): on a machine whose disk
    // others keep busy that alone took more than five minutes.
    ASSERT_TRUE(WaitFor(
        [&] {
            const int done = Window().CsvProgressValue().first;
            // A value is noted when it differs from the last one, so the size of the list tells
            // how often the progress moved, however often it was asked.
            if (seen.empty() || seen.back() != done) seen.push_back(done);
            return !Window().CsvRunning();
        },
        900000));
    // The wait above allows 900000 ms, which is fifteen minutes, and returns as soon as the run
    // has ended.
    tick.stop();
    EXPECT_GT(ticks, 10);
    EXPECT_GT(seen.size(), 5u);  // progress moved in steps
    EXPECT_FALSE(wait->isVisible());
    EXPECT_EQ(LastBox(), std::make_pair(std::string("Import success"), std::string("10000 user(s) successfuly added.")));
    // The three seeded users come on top of the ten thousand, in the table as well as in the grid.
    EXPECT_EQ(db.UsersCount(), 10003);
    EXPECT_EQ(Window().Users().rowCount(), 10003);
    // The last row was written with "+4179" followed by its number 9999. Finding that id shows
    // that the lists were stored right to the end of the file.
    EXPECT_EQ(db.GetIncomingSenderIDsByEmail("user9999@example.com"), std::vector<std::string>{"+41799999"});
}

}  // namespace
}  // namespace talvo::console
