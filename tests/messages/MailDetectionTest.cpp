/*
 * Pins down which request format takes a mail, which fields it reads and which errors leave a
 * conversion. One table sends whole mails through Detect, which tries the formats in a fixed order
 * and treats an exception as a refusal. The other tests call the conversions directly, because
 * only there can false be told from an exception. FakeMail supplies the subject, the body and the
 * failures, and a fixed clock keeps dates that depend on the current time predictable.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "DetectRequest.h"
#include "FakeMail.h"
#include "FixedClock.h"
#include "core/Text.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"

using namespace talvo;
using talvo::test::At;
using talvo::test::Detect;
using talvo::test::Detected;
using talvo::test::FakeMail;
using talvo::test::FixedClock;
using talvo::test::Stamp;

namespace {

// One conversion with a fresh request object of its own.
using Conversion = std::function<bool(TAbstractMail&)>;
// Wraps a conversion method so that methods with different request types fit into one table
// column. The request is destroyed when the call returns, so only the result or the exception can
// be checked.
template <class Request>
Conversion Calling(bool (TAbstractMail::*convert)(std::unique_ptr<Request>&)) {
    return [convert](TAbstractMail& m) {
        std::unique_ptr<Request> request;
        return (m.*convert)(request);
    };
}

const char* kSmsXml = "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>";

}  // namespace

TEST(MailDetection, FirstFormInTheServersOrder) {
    // Dates missing from a mail are derived from this time: a list without an end date ends at
    // 2018-11-15 12:30, a thread one day later, at 2018-11-16 12:30. An end date given in the mail
    // moves to the next midnight, 2018-11-30 to 2018-12-01 00:00, so the named day is covered in
    // full.
    FixedClock clock(At(2018, 11, 15, 12, 30, 0));
    // Longer than the 160 units a subject taken from the body may have. In the case that uses it,
    // "<SMS></SMS> no number " takes 22 of them, which leaves room for 138 of the 200 letters.
    const std::string longBody(200, 'b');
    struct Case {
        const char* what;
        std::string subject;
        std::string body;
        const char* kind;
        // Compared as one string in exactly the form Detect builds, so a change of labels or
        // separators there has to be made here too. It is empty for kind "none".
        std::string fields;
    } cases[] = {
        {"single SMS in the body", "Hello", std::string("Dear server,\r\n") + kSmsXml + "\r\n-- \r\nsig",
         "sms", "to=0791234567 text=Hi subject=Hello"},
        {"its own subject wins", "Hello",
         "<SMS><PhoneNumber>0791234567</PhoneNumber><Subject>Own</Subject></SMS>", "sms",
         "to=0791234567 text= subject=Own"},
        {"lower-case tags are no SMS", "Hello", "<sms><PhoneNumber>0791234567</PhoneNumber></sms>",
         "none", ""},
        {"an attribute hides the marker", "",
         "<SMS xmlns=\"urn:x\"><PhoneNumber>0791234567</PhoneNumber></SMS>", "none", ""},
        {"SMS from the subject, subject from the body", kSmsXml,
         std::string("<SMS></SMS> no number ") + longBody, "sms",
         "to=0791234567 text=Hi subject=<SMS></SMS> no number " + longBody.substr(0, 160 - 22)},
        {"closing tag first: no load, subject not tried", kSmsXml,
         "</SMS><PhoneNumber>1</PhoneNumber></PhoneNumber><SMS>", "none", ""},
        {"broken SMS XML", "", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>x</SMS>", "none", ""},
        {"bulk SMS", "Team",
         "<BulkSMS><Recipients><R><P>0791234567</P></R><R><P>0797654321</P></R></Recipients>"
         "<Text>All</Text></BulkSMS>",
         "bulk", "to=0791234567|0797654321 text=All subject=Team"},
        {"bulk SMS without Recipients", "", "<BulkSMS><Text>All</Text></BulkSMS>", "none", ""},
        {"e-mail SMS", "[sms] Meeting", "@@rc 0791234567@@ Hello", "emailsms",
         "to=0791234567 text=Hello subject=Meeting"},
        {"e-mail SMS in any case", "Fwd: [Sms] hello", "@@rc 0791234567,0797654321@@ Hi all",
         "emailsms", "to=0791234567|0797654321 text=Hi all subject=Fwd: [Sms] hello"},
        {"e-mail SMS without recipients", "[sms] Meeting", "Hello", "none", ""},
        {"recipients but no [sms]", "Meeting", "@@rc 0791234567@@ Hello", "none", ""},
        {"journal in XML", "", "<Journal><Id>1,2</Id><Guid>{A1}</Guid></Journal>", "journal",
         "ids=1|2 guids={A1}"},
        {"broken journal XML, tag form", "", "<Journal><Id>1</Journal> @@jr {A1}@@", "journal",
         "ids= guids={A1}"},
        {"journal tag", "any", "@@jr {B2}@@", "journal", "ids= guids={B2}"},
        {"journal tag without identifier", "", "@@jr@@", "none", ""},
        {"journal beats an e-mail SMS", "[sms] x", "@@rc 0791234567@@ @@jr {A1}@@", "journal",
         "ids= guids={A1}"},
        {"last type tag makes it an e-mail SMS", "[sms] x", "@@jr {A1}@@ @@rc 0791234567@@ t",
         "emailsms", "to=0791234567 text=t subject=x"},
        {"thread in XML", "",
         "<DiscussionThreadRequest><FromDate>2018-11-01</FromDate><ToDate>2018-11-30</ToDate>"
         "<Interlocutors><I><P>0791234567</P><N>Anna</N></I></Interlocutors>"
         "</DiscussionThreadRequest>",
         "thread", "with=0791234567=Anna from=2018-11-01 00:00:00 to=2018-12-01 00:00:00"},
        {"thread tag", "", "@@dtr 0791234567;0797654321@@ @@fd 2018-11-01@@", "thread",
         "with=0791234567=|0797654321= from=2018-11-01 00:00:00 to=2018-11-16 12:30:00"},
        {"thread tag without numbers", "", "@@dtr@@", "none", ""},
        {"repeated number: the error passes the mail on", "", "@@dtr 0791234567,0791234567@@",
         "none", ""},
        {"list tag", "", "@@sslr@@ @@td 2018-11-30@@", "list",
         "from=1899-12-30 00:00:00 to=2018-12-01 00:00:00"},
        {"list in XML", "", "<ScheduledSmsListRequest></ScheduledSmsListRequest>", "list",
         "from=1899-12-30 00:00:00 to=2018-11-15 12:30:00"},
        {"command tag", "", "@@ssc {A1};{B2}@@ @@del@@", "command", "cmd=1 guids={A1}|{B2}"},
        {"command tag without identifiers", "", "@@ssc@@ @@del@@", "none", ""},
        {"command in XML", "",
         "<ScheduledSmsCommand><Command>3</Command><GuidList>{A1}</GuidList></ScheduledSmsCommand>",
         "command", "cmd=3 guids={A1}"},
        {"plain mail", "Lunch?", "See you at noon.", "none", ""},
        {"empty mail", "", "", "none", ""},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh mail, and the checks do not stop the loop, so one run reports all
        // rows that differ.
        FakeMail mail(c.subject, c.body);
        const Detected d = Detect(mail);
        EXPECT_EQ(d.kind, c.kind) << c.what;
        EXPECT_EQ(d.fields, c.fields) << c.what;
    }
}

TEST(MailDetection, SubjectOfAnSmsFromTheSubjectCountsUtf16Units) {
    // 159 units and then a character of two units: the pair is not split.
    const std::string body = std::string(159, 'a') + "\xF0\x9F\x98\x80" + "tail";
    // The body has no SMS markup, so the request comes from the subject and the start of the body
    // becomes the SMS subject. The 159 letters and the two units of the last character make 161,
    // one over the limit of 160, so that character is dropped whole.
    FakeMail mail(kSmsXml, body);
    std::unique_ptr<TSms> sms;
    ASSERT_TRUE(mail.ConvertToSMS(sms));
    EXPECT_EQ(sms->Subject(), std::string(159, 'a'));
    // Each of these characters is two bytes but one UTF-16 unit. 158 letters and two of them make
    // exactly 160 units, though 162 bytes, so the third is cut; a limit counted in bytes would
    // keep only one.
    FakeMail mail2(kSmsXml, std::string(158, 'a') + "\xC3\xA4\xC3\xA4\xC3\xA4");
    ASSERT_TRUE(mail2.ConvertToSMS(sms));
    EXPECT_EQ(sms->Subject(), std::string(158, 'a') + "\xC3\xA4\xC3\xA4");
}

TEST(MailDetection, RemovedMailGivesFalseAndANewObject) {
    // The mail carries the marks of an SMS, an e-mail SMS and a journal request, so for these
    // three the false below comes from the removal and not from a lack of content.
    FakeMail mail("[sms] hi", std::string(kSmsXml) + " @@rc 0791234567@@ @@jr {A1}@@");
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
    // A refused conversion still leaves an object in its pointer, so callers must go by the
    // returned bool and not by a null test. This is an assertion because the lines below
    // dereference the pointers.
    ASSERT_TRUE(sms && bulk && email && journal && thread && list && command);
    EXPECT_TRUE(sms->Recipient().empty());
    EXPECT_TRUE(bulk->Recipients().empty());
    EXPECT_TRUE(journal->ListOfRequestedGUIDs().empty());
    EXPECT_EQ(thread->Interlocutors().Count(), 0u);
    EXPECT_TRUE(command->GuidList().empty());

    // A second conversion replaces the object it is given.
    FakeMail live("", kSmsXml);
    // Filled with other values first, to show that nothing of the earlier request survives the
    // conversion.
    std::unique_ptr<TSms> again = std::make_unique<TSms>();
    again->SetRecipient("old");
    again->SetText("old text");
    ASSERT_TRUE(live.ConvertToSMS(again));
    EXPECT_EQ(again->Recipient(), "0791234567");
    EXPECT_EQ(again->Text(), "Hi");
}

// The SMS conversion answers false when either part of the mail cannot be read. The journal and
// command conversions answer false for an unreadable body but let the error of an unreadable
// subject out, as do thread and list. A caller that tries several formats in turn therefore has to
// catch exceptions, as Detect does.
TEST(MailDetection, WhichErrorsEscape) {
    const Conversion sms = Calling(&TAbstractMail::ConvertToSMS);
    const Conversion bulk = Calling(&TAbstractMail::ConvertToBulkSMS);
    const Conversion email = Calling(&TAbstractMail::ConvertToEmailSMS);
    const Conversion journal = Calling(&TAbstractMail::ConvertToJournalRequest);
    const Conversion thread = Calling(&TAbstractMail::ConvertToDiscussionThreadRequest);
    const Conversion list = Calling(&TAbstractMail::ConvertToScheduledSmsListRequest);
    const Conversion command = Calling(&TAbstractMail::ConvertToScheduledSmsCommand);
    enum Outcome { False, Throws, True };
    struct Case {
        const char* what;
        // The repeated-number rows show that the source matters: in tags the error escapes, while
        // in XML it is swallowed and the tags are tried next. There "@@dtr 2@@" makes the
        // conversion succeed, and without any tag the result is false.
        Conversion convert;
        std::string subject, body;
        // The body flag comes first in each row. The last row sets both: the unreadable body
        // already gives false, so the subject's error, which would escape on its own, does not
        // come out.
        bool bodyFails, subjectFails;
        Outcome outcome;
    } cases[] = {
        {"sms: body unreadable", sms, "", kSmsXml, true, false, False},
        {"sms: subject unreadable", sms, "", kSmsXml, false, true, False},
        {"bulk: subject unreadable", bulk, "", "<BulkSMS><Recipients/></BulkSMS>", false, true, False},
        {"email: body unreadable", email, "[sms]", "@@rc 1@@", true, false, False},
        {"journal: body unreadable", journal, "", "@@jr {A1}@@", true, false, False},
        {"journal: subject unreadable", journal, "", "@@jr {A1}@@", false, true, Throws},
        {"journal: XML read, subject never asked", journal, "", "<Journal><Id>1</Id></Journal>",
         false, true, True},
        {"thread: subject unreadable", thread, "", "@@dtr 1@@", false, true, Throws},
        {"thread: repeated number in tags", thread, "", "@@dtr 1;1@@", false, false, Throws},
        {"thread: repeated number in XML falls back to the tags", thread, "",
         "<DiscussionThreadRequest><Interlocutors><I><P>1</P></I><I><P>1</P></I></Interlocutors>"
         "</DiscussionThreadRequest> @@dtr 2@@",
         false, false, True},
        {"thread: repeated number in XML, no tags", thread, "",
         "<DiscussionThreadRequest><Interlocutors><I><P>1</P></I><I><P>1</P></I></Interlocutors>"
         "</DiscussionThreadRequest>",
         false, false, False},
        {"list: subject unreadable", list, "", "@@sslr@@", false, true, Throws},
        {"command: subject unreadable", command, "", "plain", false, true, Throws},
        {"command: body unreadable", command, "", "@@ssc {A1}@@", true, true, False},
    };
    for (const auto& c : cases) {
        FakeMail mail(c.subject, c.body);
        // The flags are set after construction and before the conversion, since FakeMail checks
        // them each time a part is read.
        mail.throwOnText_ = c.bodyFails;
        mail.throwOnSubject_ = c.subjectFails;
        switch (c.outcome) {
            case Throws:
                // Any exception type is accepted; the table fixes only that an error leaves the
                // conversion, not which one.
                EXPECT_ANY_THROW(c.convert(mail)) << c.what;
                break;
            case False:
                // An unexpected exception here fails the test and leaves the loop, so the rows
                // after it are not run.
                EXPECT_FALSE(c.convert(mail)) << c.what;
                break;
            case True:
                EXPECT_TRUE(c.convert(mail)) << c.what;
                break;
        }
    }
}
