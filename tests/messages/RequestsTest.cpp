/*
 * Pins down how the SMS request objects turn XML documents, mail tags and plain setter calls into
 * fields. The first groups cover the shared date and list readers, whose rules show up again in
 * the later groups for single, bulk, mail and query requests. Most cases load text into a fresh
 * object and compare its getters with literal values. Where a result depends on the current time,
 * a FixedClock set to kNow is created before the object, because constructors and loaders already
 * read the time. Bad values normally fall back to a default, while broken XML and repeated
 * interlocutors raise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "FixedClock.h"
#include "core/Exceptions.h"
#include "messages/RequestXml.h"
#include "messages/Requests.h"
#include "messages/Sms.h"

using namespace talvo;
using talvo::test::At;
using talvo::test::FixedClock;
using talvo::test::Stamp;
using ::testing::ElementsAre;

namespace {

// The time of day is deliberately part of this value: expected results ending in 12:30:00 come
// from the clock, those ending in 00:00:00 from a date without a time.
const TDateTime kNow = At(2018, 11, 15, 12, 30, 0);

// The children go in without escaping, so nested elements can be passed, and the caller has to
// escape text that should stay text.
std::string Xml(const char* root, const std::string& children) {
    return std::string("<") + root + ">" + children + "</" + root + ">";
}

// The value reaches the parser exactly as written. The Text cases with &lt; and CDATA and the
// nested Interlocutors rely on that.
std::string El(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

}  // namespace

// ---- dates and lists of the request forms ----

TEST(RequestsDates, DateWithOptionalTime) {
    // Short dates are resolved against the current year, so the expected values hold only with
    // this clock. For 2018 the two-digit window runs from 1968 to 2067, which gives each two-digit
    // year exactly one meaning.
    FixedClock clock(kNow);
    struct Case {
        const char* text;
        const char* expected;  // nullptr: unreadable
    } cases[] = {
        {"2018-11-30 14:05", "2018-11-30 14:05:00"},
        {"2018-11-30", "2018-11-30 00:00:00"},
        {"2018-11-30 14:05:07", "2018-11-30 14:05:07"},
        {"2018-11-30 9", "2018-11-30 09:00:00"},
        {"  2018-11-30  14:05  ", "2018-11-30 14:05:00"},
        {"2018-1-3", "2018-01-03 00:00:00"},
        {"18-11-30", "2018-11-30 00:00:00"},   // two-digit year, window around now
        {"68-01-01", "1968-01-01 00:00:00"},   // 50 years back is the window's start
        {"67-01-01", "2067-01-01 00:00:00"},
        {"12-24", "2018-12-24 00:00:00"},      // month and day of the current year
        {"2016-02-29", "2016-02-29 00:00:00"},
        {"2018-02-29", nullptr},
        {"2018-13-01", nullptr},
        {"2018-11-30 24:00", nullptr},
        {"2018-11-30 14:60", nullptr},
        {"2018-11-30T14:05", nullptr},
        {"2018/11/30", nullptr},
        {"30.11.2018", nullptr},
        {"tomorrow", nullptr},
        {"0", nullptr},
        {"", nullptr},
        {"2018-11-30 14:05 x", nullptr},
        {"2018-11-3014:05", nullptr},
    };
    for (const auto& c : cases) {
        // Starts from a value that is no expected result, so a reader that returns true without
        // setting the date fails the comparison below.
        TDateTime d = -1;
        const bool ok = requests::TryReadDateTime(c.text, d);
        EXPECT_EQ(ok, c.expected != nullptr) << c.text;
        // Both conditions are needed: Stamp makes sense only after a successful read, and a null
        // expected pointer must not reach the string comparison.
        if (ok && c.expected) {
            EXPECT_EQ(Stamp(d), c.expected) << c.text;
        }
    }
}

// Period limits are whole days. Blanks around the date are accepted, but a time makes the text
// unreadable here, although TryReadDateTime takes the same form.
TEST(RequestsDates, PeriodDateHasNoTime) {
    FixedClock clock(kNow);
    // Left without a value, so it may be looked at only after a read that succeeded.
    TDateTime d;
    EXPECT_TRUE(requests::TryReadPeriodDate("2018-11-01", d));
    EXPECT_EQ(Stamp(d), "2018-11-01 00:00:00");
    EXPECT_TRUE(requests::TryReadPeriodDate(" 2018-11-01 ", d));
    EXPECT_FALSE(requests::TryReadPeriodDate("2018-11-01 10:00", d));
    EXPECT_FALSE(requests::TryReadPeriodDate("yesterday", d));
}

// Blanks, tabs and line breaks separate items just as commas do, and doubled quotes inside a
// quoted item stand for one quote. The end of the text is the subtle part: "a," yields a second,
// empty item, but "a, " yields only "a". A missing closing quote is tolerated, and text right
// after a closing quote starts a new item.
TEST(RequestsCommaText, SplitsAsTheListFormat) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"{A1},{B2}", {"{A1}", "{B2}"}},
        {"{A1},{B2}, {C3}", {"{A1}", "{B2}", "{C3}"}},
        {"a b", {"a", "b"}},
        {"  a", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {",,", {"", "", ""}},
        {"a,", {"a", ""}},
        {"a, ", {"a"}},
        {"\"a b\",c", {"a b", "c"}},
        {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
        {"\"open", {"open"}},
        {"\"a\"b", {"a", "b"}},
        {"1\t2\n3", {"1", "2", "3"}},
        {"", {}},
        {"   ", {}},
        {"a\0b", {"a"}},  // as a C string the text ends at the NUL
    };
    // The text is a C string here, so the conversion to std::string already drops what follows a
    // NUL. The splitter itself does not see it.
    for (const auto& c : cases) EXPECT_EQ(requests::SplitCommaText(c.text), c.expected) << c.text;
    // The explicit length of 6 keeps the NUL and the ",c" behind it in the string, so this line
    // checks that the splitter itself stops at the NUL.
    EXPECT_EQ(requests::SplitCommaText(std::string("a,b\0,c", 6)), (std::vector<std::string>{"a", "b"}));
}

// ---- single SMS ----

TEST(RequestsSms, Defaults) {
    // The default send date is the time of construction, so the clock must be in place before
    // either object is created.
    FixedClock clock(kNow);
    TSms sms;
    EXPECT_EQ(sms.ClientSmsId(), -1);
    EXPECT_EQ(sms.AutoJournal(), 0);
    EXPECT_EQ(sms.MailCountInSms(), 0);
    EXPECT_FALSE(sms.WithDelivery());
    EXPECT_FALSE(sms.OnHold());
    EXPECT_EQ(sms.RemoveIn(), 0);
    EXPECT_EQ(Stamp(sms.SendDate()), Stamp(kNow));
    TBulkSms bulk;
    // The two classes differ in this default: a bulk SMS starts with 1, a single SMS with 0.
    EXPECT_EQ(bulk.AutoJournal(), 1);
    EXPECT_EQ(bulk.ClientSmsId(), -1);
    EXPECT_EQ(Stamp(bulk.SendDate()), Stamp(kNow));
}

TEST(RequestsSms, ElementValues) {
    FixedClock clock(kNow);
    using Get = std::function<std::string(const TSms&)>;
    // std::to_string turns the bool into an int, so the result is "1" or "0" and fits the same
    // string comparison as the numeric getters.
    const Get delivery = [](const TSms& s) { return std::to_string(s.WithDelivery()); };
    const Get id = [](const TSms& s) { return std::to_string(s.ClientSmsId()); };
    const Get count = [](const TSms& s) { return std::to_string(s.MailCountInSms()); };
    const Get journal = [](const TSms& s) { return std::to_string(s.AutoJournal()); };
    const Get suppress = [](const TSms& s) { return std::to_string(s.SuppressResponse()); };
    const Get hold = [](const TSms& s) { return std::to_string(s.OnHold()); };
    const Get sendDate = [](const TSms& s) { return Stamp(s.SendDate()); };
    const Get text = [](const TSms& s) { return s.Text(); };
    // Expected wherever a send date cannot be read, because the field then shows the current time.
    const std::string now = Stamp(kNow);
    // IsDelivery is compared as exact text, so only "1" switches it on, while OnHold is read as a
    // number and accepts " 1", "$1" or "01". Numbers may have leading blanks but no trailing ones,
    // and $ or 0x marks hex: $1F is 16 + 15 = 31. Up to eight hex digits wrap to 32 bits, so
    // $FFFFFFFF is -1 and -$FFFFFFFF is 1, which sets OnHold. Sixteen digits are unreadable and
    // leave it off.
    struct Case {
        const char* element;
        std::string value;
        Get get;
        std::string expected;
    } cases[] = {
        {"IsDelivery", "1", delivery, "1"},
        {"IsDelivery", "true", delivery, "0"},
        {"IsDelivery", " 1", delivery, "0"},
        {"IsDelivery", "01", delivery, "0"},
        {"Id", "42", id, "42"},
        {"Id", " 42", id, "42"},
        {"Id", "42 ", id, "-1"},
        {"Id", "abc", id, "-1"},
        {"Id", "$1F", id, "31"},
        {"Id", "0x10", id, "16"},
        {"Id", "-7", id, "-7"},
        {"Id", "99999999999", id, "-1"},
        {"Id", "$FFFFFFFF", id, "-1"},
        {"Id", "-$80000000", id, "-2147483648"},
        {"Id", "$8000000000000000", id, "-1"},   // more than eight hex digits
        {"Id", "$000000001", id, "-1"},
        {"Count", "abc", count, "0"},
        {"Count", "3", count, "3"},
        {"AutoJournal", "1", journal, "1"},
        {"AutoJournal", "yes", journal, "0"},
        {"SuppressResponse", "2", suppress, "2"},
        {"SuppressResponse", "x", suppress, "0"},
        {"OnHold", "1", hold, "1"},
        {"OnHold", " 1", hold, "1"},
        {"OnHold", "+1", hold, "1"},
        {"OnHold", "$1", hold, "1"},
        {"OnHold", "0x1", hold, "1"},
        {"OnHold", "-$FFFFFFFF", hold, "1"},
        {"OnHold", "-$FFFFFFFFFFFFFFFF", hold, "0"},
        {"OnHold", "01", hold, "1"},
        {"OnHold", "2", hold, "0"},
        {"OnHold", "yes", hold, "0"},
        {"OnHold", "1.0", hold, "0"},
        {"SendDate", "0", sendDate, now},
        {"SendDate", "tomorrow", sendDate, now},
        {"SendDate", "2018-11-30 14:05", sendDate, "2018-11-30 14:05:00"},
        {"SendDate", "2018-12-24", sendDate, "2018-12-24 00:00:00"},
        {"Text", "a &lt; b &amp; c", text, "a < b & c"},
        {"Text", "<![CDATA[<b>bold</b>]]>", text, "<b>bold</b>"},
        {"Text", " two  blanks ", text, " two  blanks "},
        {"Text", "Gr\xC3\xBC\xC3\x9F" "e &#128512;", text, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80"},
        {"Text", "   ", text, ""},  // whitespace only counts as empty
    };
    for (const auto& c : cases) {
        // A new object for each case, since a value left from the case before could hide a
        // fallback to the default.
        TSms sms;
        // Loading succeeds even when the value is unreadable; only the affected field shows it.
        ASSERT_TRUE(sms.LoadFromXml(Xml("SMS", El(c.element, c.value)))) << c.element;
        // The quotes in the message make leading and trailing blanks visible, which several cases
        // differ in.
        EXPECT_EQ(c.get(sms), c.expected) << c.element << " = '" << c.value << "'";
    }
}

TEST(RequestsSms, WholeDocument) {
    FixedClock clock(kNow);
    TSms sms;
    sms.LoadFromXml(
        "<SMS><PhoneNumber>+41791234567</PhoneNumber><IsDelivery>1</IsDelivery>"
        "<NameRecipient>Anna</NameRecipient><Text>Hi</Text><Subject>Re</Subject><Id>7</Id>"
        "<Guid>{A1}</Guid><AutoJournal>1</AutoJournal><SuppressResponse>1</SuppressResponse>"
        "<Count>2</Count><SendDate>2018-12-24 10:00</SendDate><OnHold>1</OnHold>"
        "<PhoneNumber>second</PhoneNumber><Unknown>x</Unknown></SMS>");
    EXPECT_EQ(sms.Recipient(), "+41791234567");  // the first element of a name counts
    EXPECT_TRUE(sms.WithDelivery());
    EXPECT_EQ(sms.RecipientName(), "Anna");
    EXPECT_EQ(sms.Text(), "Hi");
    EXPECT_EQ(sms.Subject(), "Re");
    EXPECT_EQ(sms.ClientSmsId(), 7);
    EXPECT_EQ(sms.ClientSmsGUID(), "{A1}");
    EXPECT_EQ(sms.AutoJournal(), 1);
    EXPECT_EQ(sms.SuppressResponse(), 1);
    EXPECT_EQ(sms.MailCountInSms(), 2);
    EXPECT_EQ(Stamp(sms.SendDate()), "2018-12-24 10:00:00");
    EXPECT_TRUE(sms.OnHold());
    // The recipient's name takes precedence over the phone number when both are present.
    EXPECT_EQ(sms.GetFromTitleInEmail(), "Anna");
}

TEST(RequestsSms, MissingAndEmptyElementsKeepTheFields) {
    FixedClock clock(kNow);
    TSms sms;
    // Both presets differ from the defaults, an empty text and -1, so the checks can tell a kept
    // field from one that was reset.
    sms.SetText("kept");
    sms.SetClientSmsId(5);
    sms.LoadFromXml("<SMS><Text></Text><Id/><phonenumber>1</phonenumber></SMS>");
    EXPECT_EQ(sms.Text(), "kept");
    EXPECT_EQ(sms.ClientSmsId(), 5);
    EXPECT_EQ(sms.Recipient(), "");  // names are case-sensitive
    EXPECT_EQ(sms.GetFromTitleInEmail(), "");
    sms.SetRecipient("0791234567");
    // Without a name the title falls back to the number. Before SetRecipient there was neither,
    // and the title was empty.
    EXPECT_EQ(sms.GetFromTitleInEmail(), "0791234567");
}

// Unlike an unreadable value, a document that is not well formed raises. That includes empty
// input, text without a root element and a second root.
TEST(RequestsSms, ErrorsRaiseAndKeepWhatWasRead) {
    struct Case {
        const char* xml;
    } cases[] = {
        {"<SMS><Text>x</SMS>"},
        {"<SMS><PhoneNumber>1</PhoneNumber>"},
        {""},
        {"plain text"},
        {"<SMS></SMS><SMS></SMS>"},
    };
    for (const auto& c : cases) {
        TSms sms;
        EXPECT_THROW(sms.LoadFromXml(c.xml), EXMLDocError) << c.xml;
    }
    TSms sms;
    try {
        sms.LoadFromXml("<SMS><PhoneNumber>0791234567</PhoneNumber><Text>a<b/>c</Text></SMS>");
        // Reached only if the load did not raise. FAIL also leaves the test, so the checks after
        // the catch block do not run on a wrong state.
        FAIL() << "an element with more than text must raise";
    } catch (const EXMLDocError& e) {
        // The exact wording is checked, including the name of the element concerned.
        EXPECT_STREQ(e.what(), "Element \"Text\" does not contain a single text node");
    }
    // The load is not undone on an error: the number had been read before Text failed and stays in
    // the object. A caller that catches the exception holds a partly filled SMS.
    EXPECT_EQ(sms.Recipient(), "0791234567");
    EXPECT_EQ(sms.Text(), "");
}

TEST(RequestsSms, NoDtdOrExternalEntities) {
    // A declared entity is neither fetched nor expanded: it stays text, or the
    // document is refused, and nothing outside the text is read.
    const char* docs[] = {
        "<!DOCTYPE SMS [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
        "<SMS><PhoneNumber>1</PhoneNumber><Text>&x;</Text></SMS>",
        "<!DOCTYPE SMS [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><SMS><Text>&c;&c;&c;</Text></SMS>",
    };
    for (const char* doc : docs) {
        TSms sms;
        try {
            sms.LoadFromXml(doc);
        } catch (const EXMLDocError&) {
            // Refusing the document is one of the two accepted outcomes, so there is no text to
            // check.
            continue;
        }
        // The bound separates unexpanded from expanded text. "&c;&c;&c;" has 9 characters, whereas
        // full expansion would give 3 * 8 * 8 * 10 = 1920.
        EXPECT_LT(sms.Text().size(), 16u) << sms.Text();
        EXPECT_EQ(sms.Text().find("aaaa"), std::string::npos);
    }
}

// ---- bulk SMS ----

TEST(RequestsBulk, RecipientsReadAndDuplicatesRemoved) {
    FixedClock clock(kNow);
    TBulkSms bulk;
    bulk.LoadFromXml(
        "<BulkSMS><Recipients>"
        "<R><P>+41791234567</P><N>Anna</N></R>"
        "<R><P>0041791234567</P><N>Anna again</N></R>"
        "<R><P>abc</P></R>"
        "<r><P>0790000000</P></r>"
        "<R><N>no number</N></R>"
        "<R><P></P></R>"
        "<R><P>0797654321</P></R>"
        "</Recipients><Text>Hello</Text><Count>9</Count><IsDelivery>1</IsDelivery>"
        "<Id>x</Id><AutoJournal>0</AutoJournal><OnHold>1</OnHold></BulkSMS>");
    // Four entries are dropped: "abc" is not a number, the lower-case r is a different element
    // name, and two entries have a missing or empty P. The two spellings of Anna's number both
    // stay, because loading does not look for duplicates.
    ASSERT_EQ(bulk.Recipients().size(), 3u);
    EXPECT_EQ(bulk.Recipients()[0], (TBulkSmsRecipient{"+41791234567", "Anna"}));
    EXPECT_EQ(bulk.Recipients()[2], (TBulkSmsRecipient{"0797654321", ""}));
    EXPECT_EQ(bulk.MailCountInSms(), 3);  // no Count element in this form
    EXPECT_EQ(bulk.Text(), "Hello");
    EXPECT_TRUE(bulk.WithDelivery());
    EXPECT_EQ(bulk.ClientSmsId(), -1);
    EXPECT_EQ(bulk.AutoJournal(), 0);
    EXPECT_TRUE(bulk.OnHold());

    // +41791234567 and 0041791234567 count as the same number, so one entry goes.
    EXPECT_EQ(bulk.RemoveDuplicateRecipients(), 1);
    ASSERT_EQ(bulk.Recipients().size(), 2u);
    EXPECT_EQ(bulk.Recipients()[0].name, "Anna");  // the first occurrence stays
    EXPECT_EQ(bulk.MailCountInSms(), 3);            // left for DeleteWrongRecipients
}

// Leading plus signs and zeros do not count in the comparison, so 079, 79, +79 and 0079 are one
// number. "+0", "0" and an empty number also coincide, as nothing is left of them. The entry that
// stays keeps its own spelling.
TEST(RequestsBulk, DuplicatesByNormalisedNumber) {
    struct Case {
        std::vector<std::string> numbers;
        int removed;
        std::vector<std::string> left;
    } cases[] = {
        {{"+41791234567", "0041791234567", "41791234567"}, 2, {"+41791234567"}},
        {{"1", "2", "1", "2", "1"}, 3, {"1", "2"}},
        {{"+0", "0", ""}, 2, {"+0"}},
        {{"079", "79", "+79", "0079"}, 3, {"079"}},
        {{"1", "2", "3"}, 0, {"1", "2", "3"}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        TBulkSms bulk;
        // Filling the list directly bypasses the checks of the XML form, which is how an empty
        // number gets in. Names differ between spellings, so the removals show that the number
        // alone decides.
        for (const auto& n : c.numbers) bulk.Recipients().push_back({n, "n" + n});
        EXPECT_EQ(bulk.RemoveDuplicateRecipients(), c.removed);
        std::vector<std::string> left;
        for (const auto& r : bulk.Recipients()) left.push_back(r.phoneNumber);
        EXPECT_EQ(left, c.left);
    }
}

// Each entry passed in removes at most one recipient, the first whose number and name both match.
// The result is true only if all entries were found, and the mail count goes down with the list.
TEST(RequestsBulk, DeleteWrongRecipients) {
    TBulkSms bulk;
    bulk.Recipients() = {{"1", "a"}, {"2", "b"}, {"1", "a"}, {"3", ""}};
    bulk.SetMailCountInSms(4);
    EXPECT_TRUE(bulk.DeleteWrongRecipients({{"1", "a"}, {"3", ""}}));
    EXPECT_EQ(bulk.Recipients(), (std::vector<TBulkSmsRecipient>{{"2", "b"}, {"1", "a"}}));
    EXPECT_EQ(bulk.MailCountInSms(), 2);
    // Same number, other name: not the entry asked for.
    EXPECT_FALSE(bulk.DeleteWrongRecipients({{"2", "x"}, {"1", "a"}}));
    EXPECT_EQ(bulk.Recipients(), (std::vector<TBulkSmsRecipient>{{"2", "b"}}));
    EXPECT_EQ(bulk.MailCountInSms(), 1);
    EXPECT_TRUE(bulk.DeleteWrongRecipients({}));
    EXPECT_EQ(bulk.MailCountInSms(), 1);
    // A recipient named twice removes two entries, in list order; a third is not found.
    bulk.Recipients() = {{"1", "a"}, {"2", "b"}, {"1", "a"}, {"1", "a"}, {"12", ""}};
    // {"1", "2"} must not match {"12", ""}: number and name are compared separately, although
    // joined together they would read the same.
    EXPECT_FALSE(bulk.DeleteWrongRecipients({{"1", "a"}, {"1", "a"}, {"1", "2"}}));
    EXPECT_EQ(bulk.Recipients(), (std::vector<TBulkSmsRecipient>{{"2", "b"}, {"1", "a"}, {"12", ""}}));
}

TEST(RequestsBulk, IncomingSmsInfoFields) {
    const TIncomingSMSInfo info(12, 2, kNow, "+41791234567", "0790000000", "Hi", iisDB);
    EXPECT_EQ(info.smsID, 12);
    EXPECT_EQ(info.smsCount, 2);
    EXPECT_EQ(info.smsDate, kNow);
    EXPECT_EQ(info.smsSender, "+41791234567");
    EXPECT_EQ(info.smsReceiver, "0790000000");
    EXPECT_EQ(info.smsText, "Hi");
    EXPECT_EQ(info.source, iisDB);
    // Fixes the numeric value of the enumerator, so reordering the enum is noticed.
    EXPECT_EQ(static_cast<int>(iisGateway), 1);
}

// ---- e-mail SMS ----

TEST(RequestsEmailSms, NewGuidForm) {
    // Braces and upper-case hex digits are required, and regex_match has to cover the whole
    // string, so extra characters around the GUID fail too.
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    // The GUID is already there after construction. Collecting 50 of them in a set shows repeats,
    // because a duplicate would leave the set smaller than 50.
    for (int i = 0; i < 50; ++i) {
        TEmailSMS e;
        EXPECT_TRUE(std::regex_match(e.BulkSms().ClientSmsGUID(), form)) << e.BulkSms().ClientSmsGUID();
        seen.insert(e.BulkSms().ClientSmsGUID());
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Only the first lower-case "[sms]" is cut out, and then the ends are trimmed. Blanks inside stay,
// which is why "Fwd:" is followed by two of them.
TEST(RequestsEmailSms, Subjects) {
    struct Case {
        const char* subject;
        const char* expected;
    } cases[] = {
        {"[sms] Meeting", "Meeting"},
        {"[SMS] Meeting", "[SMS] Meeting"},
        {"[Sms] Meeting", "[Sms] Meeting"},
        {"Fwd: [sms] hello [sms]", "Fwd:  hello [sms]"},
        {"[sms]", ""},
        {"  [sms]  ", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        TEmailSMS e;
        e.SetSubject(c.subject);
        EXPECT_EQ(e.Subject(), c.expected) << c.subject;
    }
    TEmailSMS e;
    e.SetSubject("first");
    // A subject with nothing left after cleaning does not overwrite an earlier one. On a fresh
    // object the same input simply leaves the subject empty.
    e.SetSubject("[sms]");
    EXPECT_EQ(e.Subject(), "first");
}

TEST(RequestsEmailSms, ParsingEmail) {
    FixedClock clock(kNow);
    {
        TEmailSMS e;
        e.SetSubject("[sms]");
        // Tags between @@ pairs set the fields and are taken out of the body; what remains,
        // trimmed, is the SMS text.
        ASSERT_TRUE(e.ParsingEmail("@@rc 0791234567@@ @@hld@@ @@sd 2018-12-24@@ Hello"));
        const TBulkSms& b = e.BulkSms();
        ASSERT_EQ(b.Recipients().size(), 1u);
        EXPECT_EQ(b.Recipients()[0], (TBulkSmsRecipient{"0791234567", ""}));
        EXPECT_EQ(b.Text(), "Hello");
        EXPECT_TRUE(b.OnHold());
        EXPECT_EQ(Stamp(b.SendDate()), "2018-12-24 00:00:00");
        // This mail ends with 0, although a plain TBulkSms starts with 1. The next mail, with
        // other tags, ends with 1.
        EXPECT_EQ(b.AutoJournal(), 0);
        EXPECT_EQ(b.MailCountInSms(), 1);
        EXPECT_EQ(b.Subject(), "Hello");  // an empty subject becomes the text
    }
    {
        TEmailSMS e;
        // The subject has to be set before parsing, because @@sbj@@ takes it as the SMS text in
        // place of the body.
        e.SetSubject("[sms] Team news");
        ASSERT_TRUE(e.ParsingEmail(
            "@@rc 0791234567;0797654321@@ @@dn ja@@ @@nosr@@ @@sd soon@@ @@sbj@@ body words"));
        const TBulkSms& b = e.BulkSms();
        EXPECT_EQ(b.Recipients().size(), 2u);
        EXPECT_EQ(b.Text(), "Team news");  // the subject as text uses the cleaned subject
        EXPECT_TRUE(b.WithDelivery());
        EXPECT_EQ(b.SuppressResponse(), 1);
        EXPECT_EQ(b.AutoJournal(), 1);
        EXPECT_FALSE(b.OnHold());
        EXPECT_EQ(Stamp(b.SendDate()), Stamp(kNow));  // unreadable send date
        EXPECT_EQ(b.Subject(), "Team news");
    }
    {
        TEmailSMS e;
        // Without recipients parsing returns false, and the body is not taken over as text, as the
        // checks on the same object show.
        EXPECT_FALSE(e.ParsingEmail("@@jr {A1}@@ no recipients"));
        EXPECT_FALSE(e.ParsingEmail(""));
        EXPECT_TRUE(e.BulkSms().Recipients().empty());
        EXPECT_EQ(e.BulkSms().Text(), "");
    }
}

// ---- query requests ----

TEST(RequestsJournal, XmlAndAutomaticForms) {
    TSmsJournalRequset r;
    // Both lists follow the comma text rules: the blank in "1,2 3" separates, while the quotes
    // keep "{A 1}" together.
    EXPECT_TRUE(r.LoadFromXml(Xml("Journal", El("Id", "1,2 3") + El("Guid", "\"{A 1}\",{B2}"))));
    EXPECT_THAT(r.ListOfRequestedId(), ElementsAre("1", "2", "3"));
    EXPECT_THAT(r.ListOfRequestedGUIDs(), ElementsAre("{A 1}", "{B2}"));
    TSmsJournalRequset onlyGuid;
    onlyGuid.LoadFromXml(Xml("Journal", El("Guid", "{C3}")));
    EXPECT_TRUE(onlyGuid.ListOfRequestedId().empty());
    EXPECT_THAT(onlyGuid.ListOfRequestedGUIDs(), ElementsAre("{C3}"));
    // The numeric id is stored as text, so this form and the XML form give the same kind of list.
    const TSmsJournalRequset automatic(17, "{D4}");
    EXPECT_THAT(automatic.ListOfRequestedId(), ElementsAre("17"));
    EXPECT_THAT(automatic.ListOfRequestedGUIDs(), ElementsAre("{D4}"));
}

TEST(RequestsDiscussionThread, XmlForm) {
    FixedClock clock(kNow);
    TDiscussionThreadRequest fresh;
    // Zero stands for a period without a start date.
    EXPECT_EQ(fresh.FromDate(), 0);
    EXPECT_EQ(Stamp(fresh.ToDate()), Stamp(kNow));

    TDiscussionThreadRequest r;
    r.LoadFromXml(Xml("DiscussionThreadRequest",
                      El("FromDate", "2018-11-01") + El("ToDate", "2018-11-30") +
                          El("Interlocutors", "<I><P>0791234567</P><N>Anna</N></I>"
                                              "<I><P>+41797654321</P></I>"
                                              "<I><P>abc</P></I><i><P>0790000000</P></i>"
                                              "<I><N>nobody</N></I><X/>")));
    EXPECT_EQ(Stamp(r.FromDate()), "2018-11-01 00:00:00");
    // The end moves on by one day, from 30 November to 1 December 00:00, so that the whole of the
    // named day lies before it.
    EXPECT_EQ(Stamp(r.ToDate()), "2018-12-01 00:00:00");
    // "abc", the lower-case i, the entry without P and the foreign X element are skipped without
    // an error. The ASSERT also stops the test before Find results are dereferenced on a list of
    // the wrong size.
    ASSERT_EQ(r.Interlocutors().Count(), 2u);
    EXPECT_EQ(*r.Interlocutors().Find("0791234567"), "Anna");
    EXPECT_EQ(*r.Interlocutors().Find("+41797654321"), "");

    TDiscussionThreadRequest unreadable;
    unreadable.LoadFromXml(Xml("DiscussionThreadRequest",
                               El("FromDate", "first") + El("ToDate", "last")));
    EXPECT_EQ(unreadable.FromDate(), 0);
    // An unreadable end date becomes now plus one day with the time of day kept, not midnight.
    EXPECT_EQ(Stamp(unreadable.ToDate()), "2018-11-16 12:30:00");

    TDiscussionThreadRequest dup;
    // A repeated number raises here, whereas a bulk SMS accepts it on loading and removes it in a
    // separate step.
    EXPECT_THROW(dup.LoadFromXml(Xml("DiscussionThreadRequest",
                                     El("Interlocutors", "<I><P>0791234567</P></I>"
                                                         "<I><P>0791234567</P><N>B</N></I>"))),
                 EListError);
}

TEST(RequestsDiscussionThread, TagForm) {
    FixedClock clock(kNow);
    TDiscussionThreadRequest r;
    // The tag form takes the numbers as they are: "not checked" stays in the list, while the XML
    // form dropped "abc".
    r.SetRequestData({{"0791234567", ""}, {"not checked", ""}}, "2018-11-01", "");
    EXPECT_EQ(r.Interlocutors().Count(), 2u);
    EXPECT_TRUE(r.Interlocutors().ContainsKey("not checked"));
    EXPECT_EQ(Stamp(r.FromDate()), "2018-11-01 00:00:00");
    EXPECT_EQ(Stamp(r.ToDate()), "2018-11-16 12:30:00");
    // A second call replaces the earlier data: the old interlocutors are gone and the empty start
    // date goes back to 0.
    r.SetRequestData({{"1", ""}}, "", "2018-11-30");
    EXPECT_EQ(r.Interlocutors().Count(), 1u);
    EXPECT_EQ(r.FromDate(), 0);
    EXPECT_EQ(Stamp(r.ToDate()), "2018-12-01 00:00:00");
    EXPECT_THROW(r.SetRequestData({{"1", ""}, {"1", ""}}, "", ""), EListError);
}

TEST(RequestsScheduledList, EndOfPeriod) {
    FixedClock clock(kNow);
    // Without a usable end date the result depends on the form: XML without the element keeps now,
    // an unreadable XML value gives the next midnight, and empty tags give now plus one day. A
    // start shown as 1899-12-30 is the date value 0.
    struct Case {
        const char* what;
        std::function<void(TScheduledSmsListRequest&)> fill;
        const char* from;
        const char* to;
    } cases[] = {
        {"xml without ToDate", [](auto& r) { r.LoadFromXml("<ScheduledSmsListRequest/>"); },
         "1899-12-30 00:00:00", "2018-11-15 12:30:00"},
        {"xml with ToDate",
         [](auto& r) {
             r.LoadFromXml(Xml("ScheduledSmsListRequest",
                               El("FromDate", "2018-11-01") + El("ToDate", "2018-11-30")));
         },
         "2018-11-01 00:00:00", "2018-12-01 00:00:00"},
        {"xml with unreadable ToDate",
         [](auto& r) { r.LoadFromXml(Xml("ScheduledSmsListRequest", El("ToDate", "soon"))); },
         "1899-12-30 00:00:00", "2018-11-16 00:00:00"},
        {"tags without dates", [](auto& r) { r.SetRequestData("", ""); }, "1899-12-30 00:00:00",
         "2018-11-16 12:30:00"},
        {"tags with dates", [](auto& r) { r.SetRequestData("2018-11-01", "2018-11-30"); },
         "2018-11-01 00:00:00", "2018-12-01 00:00:00"},
    };
    for (const auto& c : cases) {
        TScheduledSmsListRequest r;
        // Both forms fill the same class, so the lambda is the only thing that differs between the
        // cases.
        c.fill(r);
        EXPECT_EQ(Stamp(r.FromDate()), c.from) << c.what;
        EXPECT_EQ(Stamp(r.ToDate()), c.to) << c.what;
    }
}

TEST(RequestsScheduledCommand, XmlAndTagForms) {
    FixedClock clock(kNow);
    TScheduledSmsCommand c;
    EXPECT_EQ(c.Command(), sscUnknown);
    EXPECT_EQ(c.NewSendDate(), 0);
    c.LoadFromXml(Xml("ScheduledSmsCommand", El("GuidList", "{A1};{B2}, {C3}") +
                                                 El("Command", "2") +
                                                 El("NewSendDate", "2018-12-24 10:00")));
    // Semicolons separate GUIDs as well as commas, and the blank after the comma adds no empty
    // item.
    EXPECT_THAT(c.GuidList(), ElementsAre("{A1}", "{B2}", "{C3}"));
    EXPECT_EQ(c.Command(), sscPutOnHold);
    EXPECT_EQ(Stamp(c.NewSendDate()), "2018-12-24 10:00:00");

    // The command is read as a number, so "$2" works as 2, and values outside the known commands
    // become sscUnknown. 257 is 256 + 1 and would turn into the delete command if it were cut to
    // one byte. A send date one minute ahead of the clock is kept unchanged.
    struct Case {
        const char* command;
        const char* newSendDate;
        TScheduledCommand expectedCommand;
        const char* expectedDate;  // nullptr: 0
    } cases[] = {
        {"1", "2000-01-01 10:00", sscDelete, "2018-11-15 12:30:00"},  // past becomes now
        {"3", "later", sscRelease, nullptr},
        {"abc", "2018-11-15 12:31", sscUnknown, "2018-11-15 12:31:00"},
        {"$2", "", sscPutOnHold, nullptr},
        {"4", "", sscUnknown, nullptr},
        {"257", "", sscUnknown, nullptr},  // not folded onto a command
        {"-1", "", sscUnknown, nullptr},
    };
    for (const auto& k : cases) {
        TScheduledSmsCommand x;
        // An empty date in the table leaves the element out altogether, so those rows test a
        // missing NewSendDate rather than an empty one.
        x.LoadFromXml(Xml("ScheduledSmsCommand", El("Command", k.command) +
                                                     (*k.newSendDate ? El("NewSendDate", k.newSendDate) : "")));
        EXPECT_EQ(x.Command(), k.expectedCommand) << k.command;
        if (k.expectedDate) {
            EXPECT_EQ(Stamp(x.NewSendDate()), k.expectedDate) << k.newSendDate;
        } else {
            // Compared as a number, because 0 means that no new date was given. An unreadable date
            // such as "later" ends there too and does not become now.
            EXPECT_EQ(x.NewSendDate(), 0) << k.newSendDate;
        }
    }

    TScheduledSmsCommand t;
    t.SetRequestData(1, "{A1};{B2}", "2018-12-24 10:00");
    EXPECT_EQ(t.Command(), sscDelete);
    EXPECT_THAT(t.GuidList(), ElementsAre("{A1}", "{B2}"));
    EXPECT_EQ(Stamp(t.NewSendDate()), "2018-12-24 10:00:00");
    // The object still holds the date of the previous call, so this shows that an empty date
    // clears it.
    t.SetRequestData(0, "{A1}", "");
    EXPECT_EQ(t.NewSendDate(), 0);
}
