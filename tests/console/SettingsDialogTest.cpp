// The settings dialog on the offscreen platform over a real database: gateway
// checks against the fake gateway, the OK checks, export and import through the
// main window, the Google sign-in seam and the template sections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "console/core/ConsoleEnv.h"
#include "console/core/GatewayCheck.h"
#include "console/ui/MainWindow.h"
#include "console/ui/SettingsDialog.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "peers/gateway/FakeGateway.h"
#include "tests/console/ConsoleDbFixture.h"
#include "tests/console/FakeServices.h"
#include "tests/console/QtTestSupport.h"

namespace talvo::console {
namespace {

// Drives the settings dialog as a user would, first on its own and then inside the main window,
// and checks the list texts, message boxes, profile and files that result. Each test starts from a
// settings.xml that SetUp has just written. The dialog is built on the first call of Dialog(), so
// a test puts its values in the profile before that call. Edits stay in the dialog until accept()
// checks them and writes them to the profile. The window tests go on to the file on disk, where a
// save must respect what others wrote meanwhile.
class SettingsDialogTest : public test::ConsoleDbFixture {
protected:
    void SetUp() override {
        ConsoleDbFixture::SetUp();
        SetLogFileName(app / "talvodesk.log");
        profile = LoadSettingsProfile(app.path() + "/");
        // The stored type is one more than the row in the provider list: type 3 opens on row 2,
        // which ProviderSwitchKeepsTypedValues relies on, and row 1 is saved as type 2 in the
        // Google test.
        profile->Get_Server()->Set_Mail_Connection_Type(3);
        // A file as the console leaves it: every value the dialog reads is in it.
        ReadSettings(*profile, {});
        profile->SaveProfile(profile->Get_Path());
    }
    // Built once and then reused, so later calls reach the same open dialog. With quiet boxes on,
    // each message lands in Boxes() as a pair of title and text instead of waiting for a click.
    TfrmSettings& Dialog() {
        if (!dialog_) {
            dialog_ = std::make_unique<TfrmSettings>(false);
            dialog_->SetApplicationPath(app.path() + "/");
            dialog_->SetQuietBoxes(true);
            dialog_->Prepare(profile, &db);
        }
        return *dialog_;
    }
    // Shown and active, so that focus moves as it does for a user.
    void Activate() {
        Dialog().show();
        QApplication::setActiveWindow(&Dialog());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Dialog()));
    }
    // The row texts in list order, read afresh on each call, so a WaitFor condition that calls it
    // sees the state a running check has reached.
    std::vector<std::string> Items() {
        std::vector<std::string> out;
        for (int i = 0; i < Dialog().Gateways()->count(); ++i) out.push_back(Dialog().Gateways()->item(i)->text().toStdString());
        return out;
    }
    // Delivery and incoming templates share this one file; the tests load both kinds from it.
    std::string TemplatesFile() { return DeliveryTemplatesPath(app.path() + "/"); }

    std::shared_ptr<IXMLProfileType> profile;
    // Declared after profile and so destroyed before it.
    std::unique_ptr<TfrmSettings> dialog_;
};

TEST_F(SettingsDialogTest, GatewayChecksRunInParallelOnePerIndex) {
    test::TFakeGateway up;
    up.Start();
    // Two endpoints that accept the connection and then say nothing until the
    // test lets them go: both checks are in flight at once.
    QTcpServer holder;
    // Port 0 lets the system pick a free port, read back below with serverPort(), so parallel test
    // runs do not collide.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    // One signal may stand for several waiting connections, hence the loop. The sockets belong to
    // the server as its children, so the list holds plain pointers and deletes nothing.
    QObject::connect(&holder, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* c = holder.nextPendingConnection()) held.push_back(c);
    });
    const std::string silent = "http://127.0.0.1:" + std::to_string(holder.serverPort());
    // The list is separated by commas and its order gives the names: the first is "Primary", the
    // second "Secondary", and the third, at index 2, "User defined2".
    profile->Get_Server()->Set_All_GateWays(up.Url() + "," + silent + "/a.asmx," + silent + "/b.asmx");
    profile->Get_Server()->Set_Sms_GateWay("");
    Dialog().show();
    EXPECT_EQ((std::vector<std::string>{"Primary [Default]", "Secondary", "User defined2"}), Items());

    Dialog().CheckGateways();
    // No event loop runs between the call and this line, so the "checking" texts must be set
    // before CheckGateways returns, not when a check gets going.
    EXPECT_EQ((std::vector<std::string>{"Primary [Default] - checking...", "Secondary - checking...",
                                        "User defined2 - checking..."}),
              Items());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);
    // Both silent connections are open before either is answered. Checks run one after the other
    // would stop at one held socket and time out here.
    ASSERT_TRUE(WaitFor([&] { return held.size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return Items()[0] == "Primary [Default] - Available"; }));
    // A second press while those two run starts no second check for them.
    Dialog().CheckGateways();
    // Time for a wrongly started check to connect, which would make a third held socket. It also
    // gives the 20 ms ticker room for about fifteen ticks, of which the test asks for only three.
    QTest::qWait(300);
    EXPECT_EQ(2u, held.size());
    EXPECT_EQ("Secondary - checking...", Items()[1]);
    EXPECT_EQ("User defined2 - checking...", Items()[2]);
    // The window kept running meanwhile.
    EXPECT_GE(ticks, 3);
    // Closing without a reply is what makes these two checks fail.
    for (QTcpSocket* c : held) c->close();
    ASSERT_TRUE(WaitFor([&] {
        return Items()[1] == "Secondary - Not available" && Items()[2] == "User defined2 - Not available";
    }));
    // The second press did check Primary again, as its first check was over. Waiting for the
    // answer here settles the call count below: one call for each press, two in all.
    ASSERT_TRUE(WaitFor([&] { return Items()[0] == "Primary [Default] - Available"; }));
    EXPECT_EQ(2u, held.size());
    EXPECT_EQ(2u, up.CallCount("WebservicesEnabled"));

    // "Set default" moves the mark and checks both items again.
    Dialog().Gateways()->clearSelection();
    Dialog().Gateways()->item(1)->setSelected(true);
    Dialog().SetDefaultGateway();
    EXPECT_EQ("Primary - checking...", Items()[0]);
    EXPECT_EQ("Secondary [Default] - checking...", Items()[1]);
    // Only the Secondary connects to the holder this time, so the count goes from two to three.
    // Its text must still say "checking" because nobody has answered it.
    ASSERT_TRUE(WaitFor([&] { return Items()[1] == "Secondary [Default] - checking..." && held.size() == 3; }));
    // The newest socket is the last one; the two before it are already closed.
    held.back()->close();
    ASSERT_TRUE(WaitFor([&] { return Items()[1] == "Secondary [Default] - Not available"; }));
    EXPECT_TRUE(Dialog().IsChangedSettings());
}

// The same gateway is checked twice and only the check box differs. The box is read as it stands
// in the dialog: nothing is accepted between the two checks, so the profile still says no proxy.
TEST_F(SettingsDialogTest, GatewayCheckUsesTheProxyOnlyWhenChecked) {
    test::TFakeGateway up;
    up.Start();
    profile->Get_Server()->Set_All_GateWays(up.Url());
    profile->Get_Server()->Set_Proxy_Address("127.0.0.1");
    profile->Get_Server()->Set_Proxy_Port(1);  // nothing listens there
    profile->Get_Server()->Set_Use_Proxy(0);
    Dialog();
    Dialog().CheckGateways();
    ASSERT_TRUE(WaitFor([&] { return Items()[0] == "Primary [Default] - Available"; }));
    Dialog().chkUseProxy->setChecked(true);
    Dialog().CheckGateways();
    ASSERT_TRUE(WaitFor([&] { return Items()[0] == "Primary [Default] - Not available"; }));
    // One call, from the first check. The second went to the dead proxy port and did not fall back
    // to a direct connection.
    EXPECT_EQ(1u, up.CallCount("WebservicesEnabled"));
}

TEST_F(SettingsDialogTest, InvalidInputKeepsTheDialogOpenAndWritesNothing) {
    const std::string before = test::ReadAll(app / "settings.xml");
    // open() returns at once, unlike exec(), so the test can go on to fill the fields and press OK
    // itself.
    Dialog().open();
    Dialog().edtServiceLogin->setText(QStringLiteral("changed@example.com"));
    Dialog().cbbQueueHours->setEditText(QStringLiteral("abc"));  // pasted
    // The login is valid and the queue hours are not. Everything has to be checked before anything
    // is stored, or the login would reach the profile although the dialog stayed open.
    Dialog().accept();
    EXPECT_TRUE(Dialog().isVisible());
    ASSERT_FALSE(Dialog().Boxes().empty());
    EXPECT_EQ("input invalid", Dialog().Boxes().back().first);
    EXPECT_EQ("Please provide valid input for field \"Save sms in queue for\"", Dialog().Boxes().back().second);
    EXPECT_NE("changed@example.com", profile->Get_Server()->Get_Service_login());
    // Saving the refused profile under another name and comparing the bytes with the file from
    // SetUp finds a change in any setting, not just in the login.
    profile->SaveProfile(app / "after.xml");
    EXPECT_EQ(before, test::ReadAll(app / "after.xml"));

    Dialog().cbbQueueHours->setEditText(QStringLiteral("24"));
    // The same dialog accepts once the field is mended, and the login typed before the refusal is
    // still there to be stored.
    Dialog().accept();
    EXPECT_EQ(QDialog::Accepted, Dialog().result());
    EXPECT_EQ("changed@example.com", profile->Get_Server()->Get_Service_login());
    EXPECT_EQ(24, profile->Get_Server()->Get_Sms_live_time_in_server());
}

TEST_F(SettingsDialogTest, ChangeFlags) {
    Dialog();
    // Filling the fields from the profile must not count as a change, otherwise each OK would look
    // like an edit.
    EXPECT_FALSE(Dialog().IsChangedSettings());
    Dialog().edtShortNameStart->setText(QStringLiteral("<"));
    QTest::keyClick(Dialog().edtShortNameEnd, Qt::Key_Greater);
    EXPECT_TRUE(Dialog().IsChangedSettings());
    // A short name mark concerns neither the mail connection nor the services, so only the general
    // flag is up. The proxy box further down raises the other two.
    EXPECT_FALSE(Dialog().NeedMailReconect());
    EXPECT_FALSE(Dialog().IsServiceSettingsChanged());
    Dialog().chkUseProxy->toggle();
    EXPECT_TRUE(Dialog().NeedMailReconect());
    EXPECT_TRUE(Dialog().IsServiceSettingsChanged());
    // Letters typed into a digits-only field do not arrive; digits do.
    Dialog().edtProxyPort->clear();
    // The keys are filtered one by one: of 8, a, 0, x, 8 the digits remain and give 808.
    QTest::keyClicks(Dialog().edtProxyPort, QStringLiteral("8a0x8"));
    EXPECT_EQ("808", Dialog().edtProxyPort->text().toStdString());
    // Pasted text gets through; OK then names the field.
    QGuiApplication::clipboard()->setText(QStringLiteral("abc"));
    Dialog().edtProxyPort->selectAll();
    QTest::keyClick(Dialog().edtProxyPort, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ("abc", Dialog().edtProxyPort->text().toStdString());
    // Since a paste passes the key filter, OK has to check the field on its own.
    Dialog().accept();
    EXPECT_EQ("Please provide valid input for field \"Proxy port\"", Dialog().Boxes().back().second);
}

TEST_F(SettingsDialogTest, PasswordsAreMasked) {
    Dialog();
    for (QLineEdit* e : {Dialog().edtServicePassword, Dialog().edtProxyPassword, Dialog().edtGwPassword,
                         Dialog().edtImapPassword, Dialog().edtSmtpPassword, Dialog().edtExchangePassword})
        EXPECT_EQ(QLineEdit::Password, e->echoMode());
}

TEST_F(SettingsDialogTest, ScannerTimeBelowFifteenBecomesFifteen) {
    Activate();
    Dialog().ShowSection(ssEmail);
    Dialog().sedScannerTime->setFocus();
    // The spin box types into an inner line edit. With its text selected the 5 replaces the old
    // value; otherwise it would be added to the digits already there.
    Dialog().sedScannerTime->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(Dialog().sedScannerTime, QStringLiteral("5"));
    // The value is raised when the focus leaves the field, so a user can still type a number that
    // begins with a low digit. This needs the active window that Activate() provides.
    Dialog().cbbChooseEmailProvider->setFocus();
    EXPECT_EQ(15, Dialog().sedScannerTime->value());
}

TEST_F(SettingsDialogTest, ProviderSwitchKeepsTypedValues) {
    Dialog().show();
    Dialog().ShowSection(ssEmail);
    ASSERT_EQ(2, Dialog().cbbChooseEmailProvider->currentIndex());
    Dialog().edtImapLogin->setText(QStringLiteral("typed-imap"));
    Dialog().edtSmtpPort->setText(QStringLiteral("587"));
    // Choosing a provider that cannot be used only disables its fields and says why. The values
    // typed for IMAP must survive the way there and back.
    Dialog().cbbChooseEmailProvider->setCurrentIndex(0);  // GroupWise: no client here
    EXPECT_FALSE(Dialog().edtGwLogin->isEnabled());
    EXPECT_EQ("GroupWise is not available on Linux. GroupWise mailboxes are reached with the IMAP4/SMTP connection, "
              "which GroupWise serves.",
              Dialog().Boxes().back().second);
    EXPECT_EQ("Start when the system starts", Dialog().chkStartWithWindows->text().toStdString());
    Dialog().cbbChooseEmailProvider->setCurrentIndex(2);
    EXPECT_EQ("typed-imap", Dialog().edtImapLogin->text().toStdString());
    EXPECT_EQ("587", Dialog().edtSmtpPort->text().toStdString());
    EXPECT_TRUE(Dialog().NeedMailReconect());
    Dialog().accept();
    EXPECT_EQ(QDialog::Accepted, Dialog().result());
    // What was typed before the switch reaches the profile, not just the fields on the screen.
    EXPECT_EQ("typed-imap", profile->Get_IMAP_connection()->Get_IMAPLogin());
    EXPECT_EQ(587, profile->Get_IMAP_connection()->Get_SMTPPort());
}

TEST_F(SettingsDialogTest, ExchangeUrlIsCompletedWhileTyping) {
    Dialog().show();
    Dialog().ShowSection(ssEmail);
    Dialog().cbbChooseEmailProvider->setCurrentIndex(3);
    QLineEdit* url = Dialog().edtExchangeUrl;
    url->clear();
    url->setFocus();
    QTest::keyClicks(url, QStringLiteral("mail.example.com/"));
    EXPECT_EQ("https://mail.example.com/EWS/Exchange.asmx", url->text().toStdString());
    // The added part is left selected, so the next key typed replaces it and a user with another
    // path can simply type on.
    EXPECT_EQ("EWS/Exchange.asmx", url->selectedText().toStdString());
}

TEST_F(SettingsDialogTest, GoogleSignInSetsTheAccount) {
    Dialog();
    EXPECT_FALSE(Dialog().SignInButton()->isEnabled());  // no sign-in window yet
    GoogleSignInRequest seen;
    // Stands in for the sign-in window: true means the user signed in, and the result carries the
    // account. The request is copied because it is only lent for the call. The runner keeps a
    // reference to a local of this test, so the dialog must not call it after the test body ends.
    Dialog().SetGoogleSignInRunner([&seen](QWidget*, const GoogleSignInRequest& r, GoogleSignInResult& result) {
        seen = r;
        result.userEmail = QStringLiteral("office@gmail.example");
        result.refreshToken = QStringLiteral("refresh-1");
        return true;
    });
    ASSERT_TRUE(Dialog().SignInButton()->isEnabled());
    // Typed but not saved, and still expected in the request: signing in uses the proxy fields as
    // they stand on the screen.
    Dialog().edtProxyAddress->setText(QStringLiteral("proxy.example.com"));
    Dialog().cbbChooseEmailProvider->setCurrentIndex(1);
    Dialog().SignInButton()->click();
    EXPECT_EQ("proxy.example.com", seen.proxyAddress.toStdString());
    EXPECT_EQ("office@gmail.example", Dialog().edtGmailLogin->text().toStdString());
    EXPECT_TRUE(Dialog().NeedMailReconect());
    Dialog().accept();
    EXPECT_EQ("office@gmail.example", profile->Get_GMail_connection()->Get_Login());
    EXPECT_EQ("refresh-1", profile->Get_GMail_connection()->GetRefreshToken());
    EXPECT_EQ(2, profile->Get_Server()->Get_Mail_Connection_Type());
}

TEST_F(SettingsDialogTest, ReportUsersComeFromTheDatabase) {
    // Set before the first Dialog() call, because the ticks are taken from the profile when the
    // dialog is prepared.
    profile->Get_Reports()->SetUsersForReport("bob@example.com");
    Dialog();
    ASSERT_EQ(3, Dialog().lstReportUsers->count());
    // Bob is ticked through the profile and this row is ticked by hand, so the saved text must
    // hold two users with a semicolon between them.
    Dialog().lstReportUsers->item(0)->setCheckState(Qt::Checked);
    Dialog().accept();
    EXPECT_EQ(QDialog::Accepted, Dialog().result());
    const std::string users = profile->Get_Reports()->GetUsersForReport();
    EXPECT_NE(std::string::npos, users.find("bob@example.com"));
    EXPECT_NE(std::string::npos, users.find(";"));
}

TEST_F(SettingsDialogTest, TemplatesFromNothingToAFile) {
    Activate();
    Dialog().ShowSection(ssDeliveryTemplates);
    TemplateSection* s = Dialog().DeliveryTemplates();
    ASSERT_FALSE(Dialog().Boxes().empty());
    EXPECT_EQ("Templates not found. Please enter name for the first template", Dialog().Boxes().back().second);
    ASSERT_TRUE(s->InNewTemplateMode());
    // While a name is pending the other sections are locked, so the user cannot walk away from a
    // template without a name.
    EXPECT_FALSE(Dialog().SectionButton(ssServer)->isEnabled());
    s->NewName()->setText(QStringLiteral("Office"));
    ASSERT_TRUE(s->CommitNewTemplate());
    EXPECT_TRUE(Dialog().SectionButton(ssServer)->isEnabled());
    EXPECT_EQ(3, s->Tabs()->count());  // built-in, Office, "+"
    EXPECT_EQ("Office", s->Tabs()->tabText(1).toStdString());
    s->Editor()->setPlainText(QStringLiteral("Sent to %phone_number%"));
    s->StatusField(tpDeliveredToMobile)->setFocus();
    QTest::keyClicks(s->StatusField(tpDeliveredToMobile), QStringLiteral("Arrived"));
    // A second one of the same name is refused.
    s->StartNewTemplate();
    // Differs from "Office" in case only: names are compared without regard to case.
    s->NewName()->setText(QStringLiteral("office"));
    EXPECT_FALSE(s->CommitNewTemplate());
    EXPECT_EQ("Template with such name already exists. Please enter new name.", Dialog().Boxes().back().second);
    // Giving up the new name goes back to the template shown before it.
    s->CancelNewTemplate();
    EXPECT_EQ("Office", s->Tabs()->tabText(s->Tabs()->currentIndex()).toStdString());
    // The same name is fine for an incoming template.
    Dialog().ShowSection(ssIncomingMessages);
    TemplateSection* in = Dialog().IncomingTemplates();
    ASSERT_TRUE(in->InNewTemplateMode());
    in->NewName()->setFocus();
    QTest::keyClicks(in->NewName(), QStringLiteral("Office"));
    // Leaving the name field commits it.
    Dialog().edtDefaultIncoming->setFocus();
    // The commit may come only after the focus change has been handled, so the test waits for it
    // instead of checking at once.
    ASSERT_TRUE(WaitFor([&] { return !in->InNewTemplateMode(); }));
    EXPECT_EQ("Office", in->Tabs()->tabText(1).toStdString());
    in->SetDefaultBox()->click();
    EXPECT_EQ("* Office", in->Tabs()->tabText(1).toStdString());
    Dialog().accept();
    ASSERT_EQ(QDialog::Accepted, Dialog().result());

    // Fresh models read the file back, so these checks rest on what OK wrote and not on what the
    // dialog still holds in memory.
    TemplateEditorModel delivery(ttDelivery), incoming(ttIncoming);
    ASSERT_TRUE(delivery.Load(TemplatesFile()));
    ASSERT_TRUE(incoming.Load(TemplatesFile()));
    ASSERT_EQ(2, delivery.Count());
    // Index 0 is the built-in template, which counts here too; that is why one added template
    // gives a count of 2.
    const TemplateFields f = delivery.Fields(1);
    EXPECT_EQ("Sent to %phone_number%", f.text);
    EXPECT_EQ("Arrived", f.statuses[tpDeliveredToMobile]);
    // Not touched in this test: a new template brings its own status texts, and editing one of
    // them leaves the others alone.
    EXPECT_EQ("Delivered upstream", f.statuses[tpDeliveredUpstream]);
    ASSERT_EQ(2, incoming.Count());
    EXPECT_EQ("* Office", incoming.TabCaption(1));
}

TEST_F(SettingsDialogTest, ChoosingAnotherTabCommitsThePendingName) {
    TemplateEditorModel seed(ttDelivery);
    // The result is not checked, as there is no template file yet at this point.
    seed.Load(TemplatesFile());
    seed.AddTemplate("Day");
    std::string error;
    ASSERT_EQ(TemplateSaveResult::Saved, SaveReplyTemplates(TemplatesFile(), &seed, nullptr, false, error));
    Activate();
    Dialog().ShowSection(ssDeliveryTemplates);
    TemplateSection* s = Dialog().DeliveryTemplates();
    ASSERT_EQ(3, s->Tabs()->count());
    s->Tabs()->setCurrentIndex(2);  // "+"
    ASSERT_TRUE(s->InNewTemplateMode());
    s->NewName()->setText(QStringLiteral("Night"));
    // Night is committed on the way out and goes in before "+". The tabs are then built-in, Day,
    // Night and "+", four in all, and index 1 is still Day, the tab the user chose.
    s->Tabs()->setCurrentIndex(1);
    EXPECT_FALSE(s->InNewTemplateMode());
    ASSERT_EQ(4, s->Tabs()->count());
    EXPECT_EQ("Night", s->Tabs()->tabText(2).toStdString());
    EXPECT_EQ(1, s->Tabs()->currentIndex());
    EXPECT_EQ(1, s->Model().Shown());
    // The model keeps line ends as CR LF and the editor gives back LF alone, so the text is
    // converted before the two are compared.
    EXPECT_EQ(QString::fromStdString(s->Model().Fields(1).text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
              s->Editor()->toPlainText());
    // Removing it from the tab menu's path asks first.
    s->RemoveTemplate(2);
    EXPECT_EQ("Are you sure you want to remove this template?", Dialog().Boxes().back().second);
    EXPECT_EQ(3, s->Tabs()->count());
    EXPECT_EQ(1, s->Tabs()->currentIndex());
}

TEST_F(SettingsDialogTest, OkCommitsANameStillBeingTyped) {
    Dialog().ShowSection(ssDeliveryTemplates);
    ASSERT_TRUE(Dialog().DeliveryTemplates()->InNewTemplateMode());
    Dialog().DeliveryTemplates()->NewName()->setText(QStringLiteral("Evening"));
    // The focus has not left the name field, so nothing has committed the name yet; accept() must
    // do it before it saves.
    Dialog().accept();
    ASSERT_EQ(QDialog::Accepted, Dialog().result());
    TemplateEditorModel saved(ttDelivery);
    ASSERT_TRUE(saved.Load(TemplatesFile()));
    ASSERT_EQ(2, saved.Count());
    EXPECT_EQ("Evening", saved.TabCaption(1));
}

TEST_F(SettingsDialogTest, CancelWritesNothing) {
    Dialog().ShowSection(ssDeliveryTemplates);
    Dialog().DeliveryTemplates()->NewName()->setText(QStringLiteral("Night"));
    // Committing a name changes the dialog's model only. The file comes into being with OK, so
    // after a cancel it must not exist.
    Dialog().DeliveryTemplates()->CommitNewTemplate();
    Dialog().edtSenderId->setText(QStringLiteral("CANCELLED"));
    Dialog().reject();
    EXPECT_FALSE(paths::FileExists(TemplatesFile()));
    EXPECT_NE("CANCELLED", profile->Get_Server()->Get_Global_Sender_Id());
}

// Through the main window: export right after opening, import, OK.
class SettingsThroughWindow : public SettingsDialogTest {
protected:
    // This window opens a settings dialog of its own, apart from the one Dialog() builds. The
    // first call sets both services to stopped, so a test that wants another state has to set it
    // after that call.
    TSDIAppForm& Window() {
        if (!window_) {
            ConsoleContext ctx;
            const std::string dir = app.path() + "/";
            // The folder is captured by value, since the window keeps this function after the
            // block has ended.
            ctx.applicationPath = [dir] { return dir; };
            ctx.profile = profile;
            ctx.services = &services;
            ctx.quietBoxes = true;
            services.states[TSystemUtils::cTalvoRelaygateName] = ssStopped;
            services.states[TSystemUtils::cTalvoModemgateName] = ssStopped;
            window_ = std::make_unique<TSDIAppForm>(ctx);
        }
        return *window_;
    }
    test::FakeServiceControl services;
    // Holds a pointer to services and is therefore declared after it, so that it is destroyed
    // first.
    std::unique_ptr<TSDIAppForm> window_;
};

TEST_F(SettingsThroughWindow, ExportImportThenOkSavesTheImportedProfile) {
    const std::string loaded = test::ReadAll(app / "settings.xml");
    auto other = Newprofile();
    other->SetDefault();
    other->Get_Server()->Set_Global_Sender_Id("IMPORTED");
    other->Get_Server()->Set_Start_with_Windows(1);
    ExportProfile(*other, app / "other.smssrv");

    std::string exported;
    Window().SetSettingsDialogHook([&](TfrmSettings& dialog) {
        // UmniSettingsClick returns only when the dialog has closed. The steps are queued here and
        // run once the dialog's own event loop turns; they must end in accept(), or the click
        // would not come back.
        QTimer::singleShot(0, &dialog, [&] {
            // Unsaved edits are not part of an export.
            dialog.edtSenderId->setText(QStringLiteral("UNSAVED"));
            EXPECT_TRUE(dialog.ExportTo(app / "Settings.smssrv"));
            // Read before the import, so that it shows the export by itself.
            exported = test::ReadAll(app / "Settings.smssrv");
            EXPECT_TRUE(dialog.ImportFrom(app / "other.smssrv"));
            EXPECT_EQ("IMPORTED", dialog.edtSenderId->text().toStdString());
            // The imported profile already has the box ticked. Off and on again leaves the same
            // value but counts as a toggle, which is what sets the start type of the services.
            dialog.chkStartWithWindows->setChecked(false);
            dialog.chkStartWithWindows->setChecked(true);
            dialog.accept();
        });
    });
    Window().UmniSettingsClick();
    EXPECT_EQ(loaded, exported);
    struct stat st {};
    ASSERT_EQ(0, ::stat((app / "Settings.smssrv").c_str(), &st));
    // The mask drops the file type bits. An export holds the whole profile, so only its owner may
    // read or write it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The window holds the imported profile and saved it to the old path.
    EXPECT_NE(profile, Window().Profile());
    EXPECT_EQ(app / "settings.xml", Window().Profile()->Get_Path());
    auto saved = Loadprofile(app / "settings.xml");
    EXPECT_EQ("IMPORTED", saved->Get_Server()->Get_Global_Sender_Id());
    // "Start with Windows" was toggled: the start type follows it.
    EXPECT_NE(std::find(services.calls.begin(), services.calls.end(), std::string("auto ") + TSystemUtils::cTalvoRelaygateName),
              services.calls.end());
}

TEST_F(SettingsThroughWindow, RunningServerIsToldToRestart) {
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    Window();
    // Building the window set this service to stopped, so the state is set again before the window
    // is told to look.
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    Window().CheckServicesState(true);
    Window().SetSettingsDialogHook([](TfrmSettings& dialog) {
        QTimer::singleShot(0, &dialog, [&dialog] {
            dialog.edtSenderId->setText(QStringLiteral("NEWID"));
            dialog.accept();
        });
    });
    Window().UmniSettingsClick();
    EXPECT_EQ("NEWID", Loadprofile(app / "settings.xml")->Get_Server()->Get_Global_Sender_Id());
    ASSERT_FALSE(Window().Boxes().empty());
    EXPECT_EQ("To apply new settings please restart TalvoSMS server.", Window().Boxes().back().second);
}

// settings.xml edited by hand while the console runs (as docs/SETTINGS.md allows):
// a later OK in the dialog keeps that edit, made before the dialog opened or while
// it was open; the same setting changed both ways is refused, said so, and the
// server is not told to restart for settings that were not saved.
TEST_F(SettingsThroughWindow, AHandEditIsKeptAcrossAConsoleSave) {
    Window();
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    Window().CheckServicesState(true);
    // Goes past the window: it loads a profile of its own from the file, changes it and saves it,
    // so the window's profile knows nothing of the edit.
    auto handEdit = [this](const std::function<void(IXMLServerType&)>& edit) {
        auto file = Loadprofile(app / "settings.xml");
        edit(*file->Get_Server());
        file->SaveProfile(app / "settings.xml");
    };
    handEdit([](IXMLServerType& s) { s.Set_Scanner_Time(45); });
    Window().SetSettingsDialogHook([&](TfrmSettings& dialog) {
        QTimer::singleShot(0, &dialog, [&] {
            EXPECT_EQ(dialog.edtSenderId->text().toStdString(),
                      Loadprofile(app / "settings.xml")->Get_Server()->Get_Global_Sender_Id());
            // The dialog was filled before this edit and knows only the old folder. OK must write
            // the sender id alone, not its stale copy of the other settings.
            handEdit([](IXMLServerType& s) { s.Set_SmsFolder("Done"); });  // while the dialog is open
            dialog.edtSenderId->setText(QStringLiteral("NEWID"));
            dialog.accept();
        });
    });
    Window().UmniSettingsClick();
    auto saved = Loadprofile(app / "settings.xml");
    EXPECT_EQ(saved->Get_Server()->Get_Scanner_Time(), 45);
    EXPECT_EQ(saved->Get_Server()->Get_SmsFolder(), "Done");
    EXPECT_EQ(saved->Get_Server()->Get_Global_Sender_Id(), "NEWID");
    ASSERT_FALSE(Window().Boxes().empty());
    EXPECT_EQ(Window().Boxes().back().second, "To apply new settings please restart TalvoSMS server.");

    // Counted so that the refused save can be shown to add exactly one box: the refusal, with no
    // restart message beside it.
    const size_t boxes = Window().Boxes().size();
    Window().SetSettingsDialogHook([&](TfrmSettings& dialog) {
        QTimer::singleShot(0, &dialog, [&] {
            handEdit([](IXMLServerType& s) { s.Set_Global_Sender_Id("HAND"); });
            dialog.edtSenderId->setText(QStringLiteral("MINE"));
            dialog.accept();
        });
    });
    Window().UmniSettingsClick();
    EXPECT_EQ(Loadprofile(app / "settings.xml")->Get_Server()->Get_Global_Sender_Id(), "HAND");
    // After a refusal the window takes over the value from the file, so the next save starts from
    // what is really there.
    EXPECT_EQ(Window().Profile()->Get_Server()->Get_Global_Sender_Id(), "HAND");
    ASSERT_EQ(Window().Boxes().size(), boxes + 1);
    EXPECT_EQ(Window().Boxes().back().first, "Settings");
    EXPECT_NE(Window().Boxes().back().second.find("server/global_sender_id"), std::string::npos)
        << Window().Boxes().back().second;
}

// The fields the configuration guide names (in bold) after "**Tools > Settings >
// <section>**", up to the end of that paragraph or of the list after it, are on
// that section of the dialog; "..." in a name stands for the field between texts.
TEST_F(SettingsDialogTest, TheGuideNamesEachFieldOnItsSection) {
    // In the order of the pages in the stacked widget, since the loop below pairs them by index,
    // and spelled as the guide spells them. A new or moved page needs a change here as well.
    const char* const sections[] = {"Server",     "Proxy", "E-mail", "Delivery Templates", "Admin Notifications",
                                    "Incoming Messages"};
    auto* stack = Dialog().findChild<QStackedWidget*>();
    ASSERT_NE(stack, nullptr);
    std::map<std::string, std::vector<std::string>> shown;
    for (int i = 0; i < 6; ++i) {
        std::vector<std::string>& texts = shown[sections[i]];
        for (QWidget* w : stack->widget(i)->findChildren<QWidget*>()) {
            QString t;
            if (auto* label = qobject_cast<QLabel*>(w)) t = label->text();
            else if (auto* button = qobject_cast<QAbstractButton*>(w)) t = button->text();
            else if (auto* group = qobject_cast<QGroupBox*>(w)) t = group->title();
            // The ampersand marks a shortcut key and is not shown, so the guide does not have it
            // either.
            if (!t.isEmpty()) texts.push_back(t.remove(QLatin1Char('&')).toStdString());
        }
    }
    // Collects the text between pairs of "**": "set **A** and **B**" gives A and B. A mark without
    // a partner ends the search, so bold text must open and close on one line.
    auto bold = [](const std::string& line) {
        std::vector<std::string> spans;
        for (size_t open = line.find("**"); open != std::string::npos;) {
            const size_t close = line.find("**", open + 2);
            if (close == std::string::npos) break;
            spans.push_back(line.substr(open + 2, close - open - 2));
            open = line.find("**", close + 2);
        }
        return spans;
    };
    std::istringstream guide(test::ReadAll(std::string(TALVO_SOURCE_DIR) + "/docs/help/configuration-guide.md"));
    std::string line, section;
    bool blank = false;
    int named = 0;
    while (std::getline(guide, line)) {
        const size_t marker = line.find("**Tools > Settings > ");
        if (marker != std::string::npos) {
            // The marker text is 21 characters long. In "**Tools > Settings > Proxy**" the closing
            // mark is at 26, and 26 - 0 - 21 = 5 characters give "Proxy".
            section = line.substr(marker + 21, line.find("**", marker + 21) - marker - 21);
            ASSERT_TRUE(shown.count(section)) << section;
            // Drops everything up to the end of the section mark, so that the mark itself is not
            // taken for a field name while the rest of the line is still searched.
            line.erase(0, line.find("**", marker + 2) + 2);
        } else if (line.empty()) {
            // A blank line alone does not end the section, because a list may follow; the next
            // line with text decides.
            blank = true;
            continue;
        } else if (section.empty() || line[0] == '#' || (blank && line.rfind("- ", 0) != 0)) {
            // A heading ends the section, and so does a line after a blank one that is not a list
            // item. A wrapped line with no blank before it still belongs to the paragraph.
            section.clear();
            continue;
        }
        blank = false;
        if (section.empty()) continue;
        for (const std::string& name : bold(line)) {
            // The dots become a single character that the guide's text does not use, and the name
            // is split there: "Wait ... minutes" is looked up as "Wait" and as "minutes".
            for (std::string part : text::Split(text::ReplaceAll(name, "...", "\x01"), "\x01")) {
                part = text::Trim(part);
                while (!part.empty() && part.back() == ':') part.pop_back();
                if (part.empty()) continue;
                ++named;
                bool found = false;
                // A part of a label is enough, so a label that ends in a colon still matches a
                // name that has lost its own.
                for (const std::string& t : shown[section]) found = found || t.find(part) != std::string::npos;
                EXPECT_TRUE(found) << "\"" << part << "\" is not on the section " << section;
            }
        }
    }
    // Without this the test would pass if the guide were reworded and no section mark were
    // recognised any more.
    EXPECT_GT(named, 20);
}

}  // namespace
}  // namespace talvo::console
