// What one request mail changes commits together: its journal rows, the limit it
// was checked against, the mark that it was handled and the replies it earned go
// in one write transaction, and the reads of the tick share one more. A failure
// anywhere in the request leaves nothing of it and the mail unread.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "IntakeSupport.h"
#include "RoadHandlers.h"
#include "RoadRig.h"
#include "core/Crypto.h"
#include "core/DateTime.h"
#include "data/fb/Firebird.h"
#include "server/MailIntake.h"
#include "server/QueryRequests.h"
#include "server/Replies.h"
#include "server/SmsAcceptance.h"

namespace talvo::test {
namespace {

const std::string kAnna = "anna@example.com";

class RequestUnit : public ::testing::Test {
protected:
    RequestUnit() {
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        for (const char* page : {"LightBlue.html", "ScheduledSmsCommand.html"})
            std::filesystem::copy_file(std::string(TALVO_SOURCE_DIR) + "/templates/" + page,
                                       rig.app.path() + "/Templates/" + page);
        // Limited, with a period that ended long ago: each request renews it first.
        EXPECT_TRUE(rig.db.AddUser(kAnna, "Anna", 50, 30, "", "anna", "", "", "", 0));
        rig.db.ExecSQL("UPDATE USERS SET limits_left = 3, period_begin = DATE '2020-01-01'");
    }
    std::shared_ptr<MailRecord> Put(const std::string& body, const std::string& messageId) {
        auto record = std::make_shared<MailRecord>();
        auto mail = std::make_unique<RecordingMail>("Req", body, record, kAnna);
        mail->messageId = messageId;
        rig.provider->inbox.push_back(std::move(mail));
        return record;
    }
    std::string SingleSms(int i) {
        return "<SMS><PhoneNumber>+4179" + std::to_string(1000000 + i) + "</PhoneNumber><Text>Hi " +
               std::to_string(i) + "</Text></SMS>";
    }
    // The transactions one tick of the intake starts.
    uint64_t TransactionsOfATick() {
        const uint64_t before = fb::StartedTransactionCount();
        MailIntake(rig, handlers).ProcessNewMails();
        return fb::StartedTransactionCount() - before;
    }

    IntakeLogCapture log;
    RoadRig rig;
    Replies replies{rig};
    SmsAcceptance acceptance{rig, replies};
    QueryRequests queries{rig, replies, [this](const std::string& s) { return acceptance.CheckUserInWhiteList(s); },
                          rig.app.path()};
    RoadHandlers handlers{acceptance, queries};
};

TEST_F(RequestUnit, AnAcceptedSmsCostsAtMostTwoTransactionsTheTicksReadsIncluded) {
    for (const int mails : {1, 10}) {
        SCOPED_TRACE(std::to_string(mails) + " request mails");
        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.db.ExecSQL("UPDATE USERS SET limits_left = -1, limits_for_period = -1");
        for (int i = 0; i < mails; ++i) Put(SingleSms(i), "count-" + std::to_string(mails) + "-" + std::to_string(i));
        const uint64_t transactions = TransactionsOfATick();
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), mails);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE mail_key IS NOT NULL"), mails);
        EXPECT_LE(transactions, 2u * mails);
    }
}

// A bulk SMS with one wrong number: a journal row, a renewed limit, its reply
// and the handled mark, broken at the journal row or at the mark.
TEST_F(RequestUnit, AFailureAnywhereLeavesNothingOfTheRequestAndTheMailUnread) {
    const std::string bulk =
        "<BulkSMS><Recipients><R><P>0</P></R><R><P>0791234567</P></R></Recipients><Text>All</Text></BulkSMS>";
    struct Case {
        const char* name;
        const char* table;
    };
    const Case cases[] = {{"the journal row fails", "HISTORY"}, {"the handled mark fails", "HANDLED_MAILS"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.db.ExecSQL("CREATE EXCEPTION broken_request 'broken'");
        rig.db.ExecSQL(std::string("CREATE TRIGGER broken_request FOR ") + c.table +
                       " ACTIVE BEFORE INSERT POSITION 9 AS BEGIN EXCEPTION broken_request; END");
        const auto record = Put(bulk, "broken-" + std::to_string(++n));

        MailIntake(rig, handlers).ProcessNewMails();

        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 0);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM handled_mails"), 0);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue"), 0);
        EXPECT_EQ(rig.db.Scalar("SELECT limits_left FROM USERS"), 3);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM USERS WHERE period_begin = DATE '2020-01-01'"), 1);
        EXPECT_EQ(record->calls, std::vector<std::string>{"unread"});

        // Mended, the next tick handles the mail whole.
        rig.db.ExecSQL("DROP TRIGGER broken_request");
        rig.db.ExecSQL("DROP EXCEPTION broken_request");
        Put(bulk, "broken-" + std::to_string(n));
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 1);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM handled_mails"), 1);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue"), 1);
        EXPECT_EQ(rig.db.Scalar("SELECT limits_left FROM USERS"), 50);

        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.db.ExecSQL("DELETE FROM handled_mails");
        rig.db.ExecSQL("DELETE FROM response_queue");
        rig.db.ExecSQL("UPDATE USERS SET limits_left = 3, period_begin = DATE '2020-01-01'");
    }
}

// A scheduled-SMS command changes its SMS in its mail's unit: when the mail cannot
// be marked handled, the SMS stays as it was and the mail unread; handled again, the
// command finds it and answers as it would have the first time.
TEST_F(RequestUnit, AScheduledSmsCommandChangesNothingWhenItsMailCannotBeMarked) {
    struct Case {
        const char* name;
        int command;
        const char* newDate;
        const char* before;  // the SMS as the failed mail must leave it
        const char* after;   // the SMS as the command leaves it
    };
    const Case cases[] = {
        {"delete", 1, "", "COUNT(*) = 1", "COUNT(*) = 0"},
        {"put on hold", 2, "", "MAX(scheduled_sms_state) = 0", "MAX(scheduled_sms_state) = 1"},
        {"new send date", 0, "2035-01-01", "MAX(send_date) < TIMESTAMP '2035-01-01'",
         "MAX(send_date) = TIMESTAMP '2035-01-01'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = TCryptoUtils::EncryptText("Hi", rig.PassPhrase());
        ASSERT_EQ(1, rig.db.SaveHistory(kAnna, "+41791111111", text, false, datetime::IncDay(datetime::Now(), 1),
                                        datetime::IncDay(datetime::Now(), 2), false, "", text, 0, "G1", false, 1, 1,
                                        "", 0, 2, false));
        auto smsIs = [&](const char* condition) {
            return rig.db.Scalar(std::string("SELECT IIF(") + condition +
                                 ", 1, 0) FROM HISTORY WHERE client_sms_guid = 'G1'") == 1;
        };
        const std::string mail = "<ScheduledSmsCommand><Command>" + std::to_string(c.command) + "</Command>" +
                                 (*c.newDate ? std::string("<NewSendDate>") + c.newDate + "</NewSendDate>" : "") +
                                 "<GuidList>G1</GuidList></ScheduledSmsCommand>";
        const std::string id = "command-" + std::to_string(++n);
        rig.db.ExecSQL("CREATE EXCEPTION broken_mark 'broken'");
        rig.db.ExecSQL("CREATE TRIGGER broken_mark FOR HANDLED_MAILS ACTIVE BEFORE INSERT POSITION 9 AS BEGIN "
                       "EXCEPTION broken_mark; END");
        const auto record = Put(mail, id);
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_EQ(record->calls, std::vector<std::string>{"unread"});
        EXPECT_TRUE(smsIs(c.before));
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue"), 0);

        rig.db.ExecSQL("DROP TRIGGER broken_mark");
        rig.db.ExecSQL("DROP EXCEPTION broken_mark");
        Put(mail, id);
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_TRUE(smsIs(c.after));
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue"), 1);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE mail_text CONTAINING 'doesn'"), 0);

        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.db.ExecSQL("DELETE FROM response_queue");
    }
}

// A lost connection in the middle of a request: nothing of it is committed, and the
// next tick (reconnected) reads in a fresh transaction and handles the mail.
TEST_F(RequestUnit, ALostConnectionMidRequestLeavesNothingAndTheNextTickStartsAfresh) {
    rig.db.ExecSQL("UPDATE USERS SET limits_left = -1, limits_for_period = -1");
    struct DisconnectingHandlers : RoadHandlers {
        using RoadHandlers::RoadHandlers;
        void ProceedMailAsSMS(const std::string& sender, TSms& sms) override {
            RoadHandlers::ProceedMailAsSMS(sender, sms);
            if (db) db->Disconnect();
        }
        FBConnection* db = nullptr;
    } breaking{acceptance, queries};
    breaking.db = &rig.db;
    const auto record = Put(SingleSms(1), "lost-1");
    MailIntake(rig, breaking).ProcessNewMails();
    EXPECT_EQ(record->calls, std::vector<std::string>{"unread"});

    ASSERT_TRUE(rig.db.ConnectToDB());
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 0);
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM handled_mails"), 0);

    breaking.db = nullptr;
    Put(SingleSms(1), "lost-1");
    MailIntake(rig, breaking).ProcessNewMails();
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 1);
}

}  // namespace
}  // namespace talvo::test
