#include <gtest/gtest.h>

#include "FakeMail.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"

using namespace talvo;
using talvo::test::FakeMail;

TEST(MailDetectionRemoved, EveryConversionGivesFalseAndANewObject) {
    FakeMail mail("[sms] hi", "<SMS><PhoneNumber>0791234567</PhoneNumber></SMS> @@rc 0791234567@@");
    mail.Remove();
    std::unique_ptr<TSms> sms;
    std::unique_ptr<TBulkSms> bulk;
    std::unique_ptr<TEmailSMS> email;
    std::unique_ptr<TSmsJournalRequset> journal;
    std::unique_ptr<TDiscussionThreadRequest> thread;
    std::unique_ptr<TScheduledSmsListRequest> list;
    std::unique_ptr<TScheduledSmsCommand> command;
    EXPECT_FALSE(mail.ConvertToSMS(sms));
    EXPECT_FALSE(mail.ConvertToBulkSMS(bulk));
    EXPECT_FALSE(mail.ConvertToEmailSMS(email));
    EXPECT_FALSE(mail.ConvertToJournalRequest(journal));
    EXPECT_FALSE(mail.ConvertToDiscussionThreadRequest(thread));
    EXPECT_FALSE(mail.ConvertToScheduledSmsListRequest(list));
    EXPECT_FALSE(mail.ConvertToScheduledSmsCommand(command));
    ASSERT_TRUE(sms && bulk && email && journal && thread && list && command);
    EXPECT_TRUE(sms->Recipient().empty());
    EXPECT_TRUE(bulk->Recipients().empty());
    EXPECT_TRUE(journal->ListOfRequestedGUIDs().empty());
    EXPECT_EQ(thread->Interlocutors().Count(), 0u);
    EXPECT_TRUE(command->GuidList().empty());
}
