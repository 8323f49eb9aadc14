// The EWS client's request building and reply reading, with in-process answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>

#include "core/DateTime.h"
#include "core/Text.h"
#include "mail/ews/EwsCommunicator.h"
#include "mail/ews/ExchangeProvider.h"
#include "support/TempDir.h"

namespace talvo::ews {
namespace {

// Messages declares both URIs on the response element under the prefixes m and t, so fragments
// pasted inside it may use these prefixes without declaring them. Text put anywhere else, such as
// the SOAP header, has to bring its own declaration.
constexpr const char* kM = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr const char* kT = "http://schemas.microsoft.com/exchange/services/2006/types";

// Both arguments are pasted in unescaped, so they must already be XML text. The header argument
// exists for the server version, which is read from there and not from the body.
std::string Reply(const std::string& body, const std::string& header = "") {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>") +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// ResponseClass is the same meaningless text for good and bad results. The tests thereby show that
// the outcome is decided by the ResponseCode and not by the class attribute.
std::string ResponseMessage(const std::string& op, const std::string& code, const std::string& inner = "",
                            const std::string& after = "") {
    return "<m:" + op + "ResponseMessage ResponseClass=\"x\">" + inner + "<m:ResponseCode>" + code +
           "</m:ResponseCode>" + after + "</m:" + op + "ResponseMessage>";
}

// Takes response messages that are already built and joined, so one reply can carry several
// results, as the IsError table needs. Message wraps the usual case of a single result.
std::string Messages(const std::string& op, const std::string& messages) {
    return Reply("<m:" + op + "Response xmlns:m=\"" + kM + "\" xmlns:t=\"" + kT + "\"><m:ResponseMessages>" +
                 messages + "</m:ResponseMessages></m:" + op + "Response>");
}

// One response message: inner before the code (a text), after it the payload.
std::string Message(const std::string& op, const std::string& code, const std::string& inner = "",
                    const std::string& after = "") {
    return Messages(op, ResponseMessage(op, code, inner, after));
}

std::string Version(int major) {
    // The header lies outside the element on which Messages declares its prefixes, so h is
    // declared on this element itself.
    return "<h:ServerVersionInfo MajorVersion=\"" + std::to_string(major) + "\" xmlns:h=\"" + kT + "\"/>";
}

// Answers the requests from a list, in order, and keeps them.
struct Script {
    // An entry is the full reply text, except for the word THROW, which makes the poster fail as a
    // lost connection would.
    std::deque<std::string> answers;
    std::vector<std::string> requests;

    // The returned function holds a pointer to this Script, so the Script must stay at its address
    // and outlive calls made through the connection or provider that was given the function.
    RequestPoster Poster() {
        return [this](const std::string& request) {
            // The request is recorded before anything can throw, so requests that fail are counted
            // too. The tests rely on this when they check how many tries were made.
            requests.push_back(request);
            // A request beyond the script fails as a transport error instead of getting an empty
            // reply, which the client would read in its own way.
            if (answers.empty()) throw EEWSTransportError("no answer scripted");
            std::string a = answers.front();
            answers.pop_front();
            // The entry has been taken off the list by now, so a later request would get the
            // answer after it.
            if (a == "THROW") throw EEWSTransportError("Could not connect to server");
            return a;
        };
    }
};

// ---------------------------------------------------------------- error rule

struct IsErrorCase {
    const char* name;
    std::string reply;
    bool error;
    // The text expected in the output argument afterwards. It is empty for good replies, and also
    // for a blank reply, which is an error without any text.
    std::string message;
};

TEST(EwsConnection, IsErrorTable) {
    // The fault carries both a code and a violation text. The expected message is the violation,
    // because it says what was wrong with the request while the code is just a category.
    const std::string fault =
        Reply("<s:Fault><faultcode>a:ErrorSchemaValidation</faultcode><detail><e:ResponseCode xmlns:e=\"x\">"
              "ErrorSchemaValidation</e:ResponseCode><t:MessageXml xmlns:t=\"y\"><t:Violation>Bad element"
              "</t:Violation></t:MessageXml></detail></s:Fault>");
    const std::string noText = Message("GetFolder", "ErrorAccessDenied");
    // The code for several matches is forgiven when it comes with a namespace prefix, as in the
    // ResolveNames row. Without the prefix the same code is an error, and as there is no
    // MessageText the whole reply becomes the message.
    const std::string plainMultiple = Reply("<X><ResponseCode>ErrorNameResolutionMultipleResults</ResponseCode></X>");
    // These two replies hold the same pair of results in opposite order. The first result decides
    // for the whole reply: good then bad is no error, bad then good is an error with the text
    // "gone".
    const std::string firstGood = Messages(
        "GetItem", ResponseMessage("GetItem", "NoError") +
                       ResponseMessage("GetItem", "ErrorItemNotFound", "<m:MessageText>gone</m:MessageText>"));
    const std::string firstBad = Messages(
        "GetItem", ResponseMessage("GetItem", "ErrorItemNotFound", "<m:MessageText>gone</m:MessageText>") +
                       ResponseMessage("GetItem", "NoError"));
    const std::vector<IsErrorCase> cases = {
        {"no error", Message("GetFolder", "NoError"), false, ""},
        {"no error in other case", Message("GetFolder", "noerror"), false, ""},
        {"several matches count as good", Message("ResolveNames", "ErrorNameResolutionMultipleResults"), false, ""},
        {"error with text", Message("GetFolder", "ErrorFolderNotFound", "<m:MessageText>Not found</m:MessageText>"),
         true, "Not found"},
        // The whole reply, cut to the length a user is shown.
        {"error without text gives the reply", noText, true, noText.substr(0, kMaxErrorTextUnits) + "..."},
        {"fault gives the violation", fault, true, "Bad element"},
        {"fault with NoError", Reply("<e:ResponseCode xmlns:e=\"x\">NoError</e:ResponseCode>"), false, ""},
        {"unprefixed code", Reply("<FindPeopleResponse><ResponseCode>NoError</ResponseCode></FindPeopleResponse>"),
         false, ""},
        {"unprefixed multiple results is an error", plainMultiple, true, plainMultiple},
        {"the first of several good", firstGood, false, ""},
        {"the first of several bad", firstBad, true, "gone"},
        {"empty reply", " \r\n", true, ""},
        {"no code at all, short", Reply("<x/>"), true, Reply("<x/>")},
    };
    // No poster is set, because IsError works on the text it is given and needs no server.
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    for (const auto& k : cases) {
        // Starting from a leftover text proves that IsError also clears the message when the reply
        // is good, so a caller may reuse one variable.
        std::string message = "stale";
        EXPECT_EQ(c.IsError(k.reply, message), k.error) << k.name;
        EXPECT_EQ(message, k.message) << k.name;
    }
}

TEST(EwsConnection, LongErrorTextsAreCapped) {
    // 1000 letters are meant to exceed the cap. The three dots are added after the cut, so the
    // result is three characters longer than kMaxErrorTextUnits, not equal to it.
    const std::string reply = Message("GetFolder", "ErrorX", "<m:MessageText>" + std::string(1000, 'a') +
                                                                 "</m:MessageText>");
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    std::string message;
    ASSERT_TRUE(c.IsError(reply, message));
    EXPECT_EQ(message, std::string(kMaxErrorTextUnits, 'a') + "...");
}

// ---------------------------------------------------------------- version

TEST(EwsConnection, MajorVersionTable) {
    // Two failure values are kept apart: -1 when a reply exists but holds no readable number, as
    // for "fifteen", and 0 when the reply is blank.
    const struct {
        std::string reply;
        int major;
    } cases[] = {
        {Reply("", Version(14)), 14},
        {Reply("", Version(15)), 15},
        {Reply("<x/>"), -1},
        {Reply("", "<h:ServerVersionInfo MajorVersion=\"fifteen\" xmlns:h=\"x\"/>"), -1},
        {"  ", 0},
    };
    for (const auto& k : cases) EXPECT_EQ(TEWSConnection::GetServerMajorVersion(k.reply), k.major) << k.reply;
}

TEST(EwsConnection, CheckConnectionLearnsTheVersionOnce) {
    const struct {
        int major;
        // The border lies between 14 and 15: 8 and 14 give sv2010Minus, 15 and 16 give sv2013Plus.
        TServerVersion version;
    } cases[] = {{14, sv2010Minus}, {8, sv2010Minus}, {15, sv2013Plus}, {16, sv2013Plus}};
    for (const auto& k : cases) {
        Script s;
        s.answers = {Reply(Message("GetFolder", "NoError"), Version(k.major))};
        TEWSConnection c("u", "p", "https://h/", "", "", "", "");
        c.SetPoster(s.Poster());
        EXPECT_EQ(c.GetServerVersion(), k.version);
        // The second call must be served from the remembered version. The script holds one answer,
        // so another request would fail and would also show up in the count below.
        EXPECT_EQ(c.GetServerVersion(), k.version);
        EXPECT_EQ(s.requests.size(), 1u);
        EXPECT_NE(s.requests[0].find("<t:DistinguishedFolderId Id=\"inbox\"/>"), std::string::npos);
        EXPECT_NE(s.requests[0].find("<t:BaseShape>IdOnly</t:BaseShape>"), std::string::npos);
        // This request is what finds out the server's version, so it names an old schema version
        // whatever the server turns out to be.
        EXPECT_NE(s.requests[0].find("Version=\"Exchange2007_SP1\""), std::string::npos);
    }
}

TEST(EwsConnection, WithoutVersionTheServerIsAskedAgain) {
    Script s;
    // Two answers are needed because a good reply without version information leaves svUndefined,
    // and that value is not remembered. A later call therefore gets another chance to learn the
    // version.
    s.answers = {Message("GetFolder", "NoError"), Message("GetFolder", "NoError")};
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    EXPECT_EQ(c.GetServerVersion(), svUndefined);
    EXPECT_EQ(c.GetServerVersion(), svUndefined);
    EXPECT_EQ(s.requests.size(), 2u);
}

// ---------------------------------------------------------------- paging

std::string Page(const std::string& attributes, const std::string& entries = "<t:Message/>") {
    // The attributes go onto RootFolder as they are, so a test can leave the paging offset or the
    // last-item flag out. The default entry keeps the page from being empty; passing an empty text
    // for the entries makes an empty page.
    return Message("FindItem", "NoError", "",
                   "<m:RootFolder " + attributes + "><t:Items>" + entries + "</t:Items></m:RootFolder>");
}

// IsLastPageOfResponse reports what the reply says and updates the offset. IsLastPage also ends
// the paging when the offset has not grown or the page is empty, since otherwise a caller could
// ask for the same page forever. With offset 100 and a reply saying 50, the first gives false and
// the second true.
TEST(EwsConnection, PagingTable) {
    const struct {
        const char* name;
        std::string reply;
        // With the offset missing from the reply the result is 100, whatever came in. Starting at
        // 0 that is progress, but starting at 100 it stands still, and the guarded function then
        // ends the paging.
        int offsetIn;
        bool last;
        int offsetOut;
        bool guardedLast;
    } cases[] = {
        {"last page", Page("IndexedPagingOffset=\"250\" IncludesLastItemInRange=\"TRUE\""), 200, true, 250, true},
        {"more pages", Page("IndexedPagingOffset=\"100\" IncludesLastItemInRange=\"false\""), 0, false, 100, false},
        {"offset missing", Page("IncludesLastItemInRange=\"false\""), 0, false, 100, false},
        {"offset missing again does not advance", Page("IncludesLastItemInRange=\"false\""), 100, false, 100, true},
        {"offset going back", Page("IndexedPagingOffset=\"50\""), 100, false, 50, true},
        {"empty page", Page("IndexedPagingOffset=\"200\"", ""), 100, false, 200, true},
        {"no root folder", Message("FindItem", "NoError"), 0, true, 0, true},
    };
    for (const auto& k : cases) {
        int offset = k.offsetIn;
        EXPECT_EQ(TEWSConnection::IsLastPageOfResponse(k.reply, offset), k.last) << k.name;
        EXPECT_EQ(offset, k.offsetOut) << k.name;
        // The offset is both input and output, and the call above has changed it. Without this
        // reset the second function would compare the reply with the new offset and see no
        // progress.
        offset = k.offsetIn;
        EXPECT_EQ(TEWSConnection::IsLastPage(k.reply, offset), k.guardedLast) << k.name;
    }
}

// ---------------------------------------------------------------- text helpers

TEST(EwsText, HtmlSpecialCharsTable) {
    // Escaping is not idempotent: "&lt;" becomes "&amp;lt;", so a text must be escaped once.
    // Characters that XML 1.0 forbids, such as 0x01, NUL and U+FFFE, are dropped, while tab, CR
    // and LF stay. A byte that is not valid UTF-8 becomes U+FFFD, and accented or Chinese letters
    // pass unchanged.
    const struct {
        std::string in, out;
    } cases[] = {
        {"a&b<c>", "a&amp;b&lt;c&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it&#039;s"},
        {"\u00abx\u00bb", "&#171;x&#187;"},
        {"&lt;", "&amp;lt;"},
        {"bell\x01 and nul", "bell and nul"},
        {std::string("nul\0here", 8), "nulhere"},
        {"tab\tline\r\nend", "tab\tline\r\nend"},
        {"\xef\xbf\xbe", ""},
        {"\xff", "\xef\xbf\xbd"},
        {"\u00e9\u4e2d", "\u00e9\u4e2d"},
    };
    for (const auto& k : cases) EXPECT_EQ(HtmlSpecialChars(k.in), k.out) << k.in;
}

TEST(EwsText, ItemIdAndFolderNames) {
    EXPECT_EQ(TItemID("AA=", "CK").ToString(), "Id=\"AA=\" ChangeKey=\"CK\"");
    EXPECT_EQ(TItemID("A", "B").ItemIdElement(), "<t:ItemId Id=\"A\" ChangeKey=\"B\"/>");
    // An id built without values counts as empty, which is how the absence of an item is told from
    // a real id.
    EXPECT_TRUE(TItemID().IsEmpty());
    EXPECT_EQ(GetRegularFolderName(rfinbox), "inbox");
    EXPECT_EQ(GetRegularFolderName(rfdrafts), "drafts");
    EXPECT_EQ(GetRegularFolderName(rfmsgfolderroot), "msgfolderroot");
    EXPECT_EQ(GetRegularFolderName(rffavorites), "favorites");
    // Pins the number of this enumerator, so a change to the order of the enumeration does not go
    // unnoticed.
    EXPECT_EQ(static_cast<int>(rfdirectory), 37);
}

TEST(EwsText, NodeValueDefaults) {
    pugi::xml_document doc;
    doc.load_string("<a x=\"1\">text</a>");
    EXPECT_EQ(GetNodeValueDef(doc.child("a"), "def"), "text");
    // For a missing child pugixml returns a null node, which can be passed on like a real one. The
    // default text is what comes back for it.
    EXPECT_EQ(GetNodeValueDef(doc.child("b"), "def"), "def");
    EXPECT_EQ(GetNodeAttributeValueDef(doc.child("a"), "x", "def"), "1");
    // The default applies when the node is missing, not when the attribute is: element a exists
    // without y, so the result is empty. Element b does not exist, so the next line gets "def".
    EXPECT_EQ(GetNodeAttributeValueDef(doc.child("a"), "y", "def"), "");
    EXPECT_EQ(GetNodeAttributeValueDef(doc.child("b"), "x", "def"), "def");
}

TEST(EwsText, RepliesWithEntityDeclarationsAreNotExpanded) {
    // The declared entity would expand to ten letters a. As the code then is not NoError the reply
    // counts as an error, and its message must not hold the expanded text, or nested declarations
    // could blow up a small reply.
    const std::string reply =
        "<!DOCTYPE x [<!ENTITY big \"aaaaaaaaaa\">]><s:Envelope xmlns:s=\"s\"><s:Body><m:ResponseCode>&big;"
        "</m:ResponseCode><m:MessageText>&big;</m:MessageText></s:Body></s:Envelope>";
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    std::string message;
    EXPECT_TRUE(c.IsError(reply, message));
    EXPECT_EQ(message.find("aaaaaaaaaa"), std::string::npos);
}

TEST(EwsText, EmptyChangeKeyExistsWithoutARequest) {
    Script s;
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    // A folder built from a null node has no id. That must be enough to answer IsExist without
    // asking the server.
    TMessagesFolder folder(&c, pugi::xml_node());
    EXPECT_FALSE(folder.IsExist());
    pugi::xml_document doc;
    // The item has an Id but an empty ChangeKey, and still counts as not existing. Both parts of
    // the id are needed.
    doc.load_string("<t:Message><t:ItemId Id=\"A\" ChangeKey=\"\"/></t:Message>");
    TEWSMessage m(&c, nullptr, doc.first_child());
    EXPECT_FALSE(m.IsExist());
    EXPECT_TRUE(s.requests.empty());
}

// ---------------------------------------------------------------- addresses, Base64, dates

TEST(EwsMessages, AddressParseTable) {
    const struct {
        std::string in, name, email;
    } cases[] = {
        {"\"John Doe\" <jd@example.com>", "John Doe", "jd@example.com"},
        {"John Doe <jd@example.com>", "John Doe ", "jd@example.com"},
        {"<jd@example.com>", "", "jd@example.com"},
        {"jd@example.com", "", "jd@example.com"},
        {"j@example.com", "", "j@example.com"},
        {"john.doe+sms@mail.example.com", "", "john.doe+sms@mail.example.com"},
        {"ops@example.technology", "", "ops@example.technology"},
        {"a@b.c", "a@b.c", ""},
        {"John & Co", "John &amp; Co", ""},
        {"first.last-1@sub-domain.example.org", "", "first.last-1@sub-domain.example.org"},
        {"jd@example.com\n", "jd@example.com\n", ""},
    };
    for (const auto& k : cases) {
        TMailAddress a(k.in);
        EXPECT_EQ(a.Name, k.name) << k.in;
        EXPECT_EQ(a.Email, k.email) << k.in;
        EXPECT_EQ(a.RoutingType, "") << k.in;
    }
    // Angle brackets inside the quotes belong to the name and must not be taken for the start of
    // the address. In the XML they come out escaped, and the empty RoutingType produces no
    // element.
    TMailAddress named("\"A <b>\" <ab@example.com>");
    EXPECT_EQ(named.ToString(),
              "<t:Mailbox><t:Name>A &lt;b&gt;</t:Name><t:EmailAddress>ab@example.com</t:EmailAddress></t:Mailbox>");
}

TEST(EwsMessages, Base64LinesOf76) {
    // 120 bytes are 160 characters: lines of 76, 76 and 8.
    const std::string encoded = EncodeBase64Lines(std::string(120, 'x'));
    EXPECT_EQ(encoded.find("\r\n"), 76u);
    // The first break takes positions 76 and 77, so the second line fills 78 to 153 and its break
    // is at 154. The last line then starts at 156.
    EXPECT_EQ(encoded.find("\r\n", 77), 154u);
    // 160 characters and two breaks of two characters make 164, so no break follows the last line.
    EXPECT_EQ(encoded.size(), 164u);
    EXPECT_EQ(encoded.substr(156), "eHh4eHh4");
    // 57 bytes give exactly 76 characters. A line that is just full gets no break when nothing
    // follows it.
    EXPECT_EQ(EncodeBase64Lines(std::string(57, 'x')).find('\r'), std::string::npos);
    EXPECT_EQ(EncodeBase64Lines(""), "");
}

TEST(EwsMessages, DateTimesBecomeLocalTime) {
    const char* oldTz = std::getenv("TZ");
    // The value is copied because the memory getenv points to may change with the next setenv. The
    // pointer itself is kept to tell a variable that was not set from one set to an empty text.
    const std::string saved = oldTz ? oldTz : "";
    // The results depend on the time zone of the process, so it is fixed here. Helsinki is three
    // hours ahead of UTC in May and two in January, which shows that the rule of the date itself
    // is used and not the current offset.
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
    const struct {
        std::string in;
        // An offset in the input is taken off first: 10:20:30-01:30 is 11:50:30 UTC and so
        // 13:50:30 local time. A time without offset is read as UTC, so 10:20:30 becomes 12:20:30.
        // A day that does not exist, such as 30 February, gives 0.
        std::string out;  // dd.mm.yyyy hh:nn:ss.zzz, or "" for 0
    } cases[] = {
        {"2026-05-01T10:20:30Z", "01.05.2026 13:20:30.000"},
        {"2026-01-15T10:20:30.5Z", "15.01.2026 12:20:30.500"},
        {"2026-01-15T10:20:30+02:00", "15.01.2026 10:20:30.000"},
        {"2026-01-15T10:20:30-01:30", "15.01.2026 13:50:30.000"},
        {"2026-01-15T10:20:30", "15.01.2026 12:20:30.000"},
        {"not a date", ""},
        {"2026-02-30T10:20:30Z", ""},
    };
    for (const auto& k : cases) {
        const TDateTime dt = ParseXmlDateTime(k.in);
        if (k.out.empty())
            EXPECT_EQ(dt, 0) << k.in;
        else
            EXPECT_EQ(datetime::Format("dd.mm.yyyy hh:nn:ss.zzz", dt), k.out) << k.in;
    }
    // The time zone belongs to the whole process, so later tests would see it if it were left. The
    // loop uses EXPECT and not ASSERT, because a failed ASSERT would return before this point.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(EwsMessages, RecipientListsKeepTheirOrder) {
    pugi::xml_document doc;
    doc.load_string(
        "<t:Message><t:ItemId Id=\"I\" ChangeKey=\"K\"/><t:Subject>S</t:Subject><t:IsRead>true</t:IsRead>"
        "<t:ToRecipients><t:Mailbox><t:Name>A</t:Name><t:EmailAddress>a@example.com</t:EmailAddress>"
        "<t:RoutingType>SMTP</t:RoutingType></t:Mailbox><t:Mailbox><t:EmailAddress>b@example.com</t:EmailAddress>"
        "</t:Mailbox><t:Mailbox><t:Name>C</t:Name></t:Mailbox></t:ToRecipients></t:Message>");
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    TEWSMessage m(&c, nullptr, doc.first_child());
    // The third mailbox has a name but no address and is still listed. The check has to stop the
    // test on failure, because the lines below index into the list.
    ASSERT_EQ(m.ToRecipients().size(), 3u);
    EXPECT_EQ(m.ToRecipients()[0].Name, "A");
    EXPECT_EQ(m.ToRecipients()[0].RoutingType, "SMTP");
    EXPECT_EQ(m.ToRecipients()[1].Email, "b@example.com");
    EXPECT_EQ(m.ToRecipients()[2].Name, "C");
    EXPECT_TRUE(m.CcRecipients().empty());
    EXPECT_TRUE(m.Readed());
    EXPECT_FALSE(m.HasAttachments());
    // A field missing from the XML reads as a neutral value: no recipients, no attachments, and 0
    // for the time.
    EXPECT_EQ(m.SentTime(), 0);
}

TEST(EwsMessages, TheKeyOfTheUpdateServesTheNextRequest) {
    Script s;
    // The server gives an item a new ChangeKey with each change, here K2 in place of K1. The
    // message must take it over from the update's answer, since a request with the old key could
    // be refused.
    s.answers = {Message("UpdateItem", "NoError", "",
                         "<m:Items><t:Message><t:ItemId Id=\"I\" ChangeKey=\"K2\"/></t:Message></m:Items>"),
                 Message("DeleteItem", "NoError")};
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    pugi::xml_document doc;
    doc.load_string("<t:Message><t:ItemId Id=\"I\" ChangeKey=\"K1\"/></t:Message>");
    TEWSMessage m(&c, nullptr, doc.first_child());
    std::string error;
    ASSERT_TRUE(m.MarkReaded(true, error)) << error;
    EXPECT_TRUE(m.Readed());
    ASSERT_TRUE(m.Delete(error)) << error;
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_NE(s.requests[0].find("<t:ItemId Id=\"I\" ChangeKey=\"K1\"/>"), std::string::npos);
    EXPECT_NE(s.requests[0].find("<t:IsRead>true</t:IsRead>"), std::string::npos);
    // Deleting moves the mail to the deleted items instead of removing it for good.
    EXPECT_NE(s.requests[1].find("<m:DeleteItem DeleteType=\"MoveToDeletedItems\">"), std::string::npos);
    // The proof that the key was replaced: the message was built with K1, but the deletion names
    // K2.
    EXPECT_NE(s.requests[1].find("<t:ItemId Id=\"I\" ChangeKey=\"K2\"/>"), std::string::npos);
}

TEST(EwsMessages, SendWithAnAttachmentUsesTheKeyOfTheAttachment) {
    test::TempDir dir;
    {
        // The stream lives in its own block so that it is closed, and its content written out,
        // before AddAttachment reads the file.
        std::ofstream f(dir / "a.htm", std::ios::binary);
        f << "<p>x</p>";
    }
    Script s;
    // The answers follow the order in which Send works: find the drafts folder, create the item
    // there, attach the file, send. Each step needs an id from the one before, and the item's key
    // moves from N1 to N2 when the attachment is added.
    s.answers = {
        Message("GetFolder", "NoError", "",
                "<m:Folders><t:Folder><t:FolderId Id=\"D\" ChangeKey=\"DK\"/></t:Folder></m:Folders>"),
        Message("CreateItem", "NoError", "", "<m:Items><t:Message><t:ItemId Id=\"N\" ChangeKey=\"N1\"/>"
                                             "</t:Message></m:Items>"),
        Message("CreateAttachment", "NoError", "",
                "<m:Attachments><t:FileAttachment><t:AttachmentId Id=\"A\" RootItemId=\"N\" "
                "RootItemChangeKey=\"N2\"/></t:FileAttachment></m:Attachments>"),
        Message("SendItem", "NoError")};
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    TMessagesFolder drafts(&c, pugi::xml_node());
    auto m = drafts.AddItem();
    m->SetSubject("S");
    m->AddAttachment(dir / "a.htm");
    // A file that cannot be read is left out without an exception, so one attachment remains and
    // the sending goes on.
    m->AddAttachment(dir / "missing.htm");
    ASSERT_EQ(m->Attachments().size(), 1u);
    EXPECT_EQ(m->Attachments()[0].Name, "a.htm");
    std::string error;
    ASSERT_TRUE(m->Send(error)) << error;
    ASSERT_EQ(s.requests.size(), 4u);
    EXPECT_NE(s.requests[0].find("<t:DistinguishedFolderId Id=\"drafts\"/>"), std::string::npos);
    EXPECT_NE(s.requests[1].find("<m:SavedItemFolderId><t:FolderId Id=\"D\" ChangeKey=\"DK\"/>"),
              std::string::npos);
    // The attachment goes to the item as it was just created, so this request still carries N1.
    EXPECT_NE(s.requests[2].find("<m:ParentItemId Id=\"N\" ChangeKey=\"N1\"/>"), std::string::npos);
    // The Base64 text is the eight bytes of the file, "<p>x</p>". The space between the two
    // elements is part of the compared text, so a change in the spacing of the request fails here.
    EXPECT_NE(s.requests[2].find("<t:Name>a.htm</t:Name> <t:Content>PHA+eDwvcD4=</t:Content>"), std::string::npos);
    // Sending must use N2 from the attachment's answer. N1 from the creation is out of date by
    // then.
    EXPECT_NE(s.requests[3].find("<m:SendItem SaveItemToFolder=\"true\"><m:ItemIds><t:ItemId Id=\"N\" "
                                 "ChangeKey=\"N2\"/>"),
              std::string::npos);
}

TEST(EwsMessages, SaveWithoutAnItemIdFails) {
    Script s;
    // The server reports success but returns no item id. Without the id there is nothing to attach
    // the file to, so saving has to fail despite the good code.
    s.answers = {Message("CreateItem", "NoError")};
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    TMessagesFolder drafts(&c, pugi::xml_node());
    auto m = drafts.AddItem();
    // The attachment is put straight into the list with content already in Base64, so the test
    // needs no file on disk.
    m->Attachments().push_back(TAttachment{"", "a.txt", "", "eA=="});
    std::string error;
    EXPECT_FALSE(m->SaveTo(drafts, error));
    EXPECT_EQ(error, "IdItem not found");
    // The failure is noticed before an attachment request goes out.
    EXPECT_EQ(s.requests.size(), 1u);
}

// ---------------------------------------------------------------- contacts

TEST(EwsContacts, SmtpPrefixIsStrippedWithoutARequest) {
    Script s;
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    pugi::xml_document doc;
    doc.load_string(
        "<t:Contact><t:DisplayName>Ann</t:DisplayName><t:EmailAddresses><t:Entry Key=\"EmailAddress1\">"
        "SMTP:ann@example.com</t:Entry><t:Entry Key=\"EmailAddress2\">x@example.com</t:Entry></t:EmailAddresses>"
        "</t:Contact>");
    TLocalContact contact(&c, doc.first_child(), nullptr);
    // The first entry is taken and the second ignored. Its SMTP prefix already marks it as a mail
    // address, so cutting the prefix is enough and the server need not be asked.
    EXPECT_EQ(contact.Email(), "ann@example.com");
    EXPECT_TRUE(s.requests.empty());
}

TEST(EwsContacts, NonSmtpAddressIsResolved) {
    Script s;
    // The code for several matches counts as success here, so the first resolved mailbox supplies
    // the address.
    s.answers = {Message("ResolveNames", "ErrorNameResolutionMultipleResults",
                         "<m:ResolutionSet><t:Resolution><t:Mailbox><t:EmailAddress>bob@example.com"
                         "</t:EmailAddress></t:Mailbox></t:Resolution></m:ResolutionSet>")};
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    c.SetPoster(s.Poster());
    pugi::xml_document doc;
    // The entry is an Exchange directory name and not a mail address. It has to be sent to the
    // server to get an address that mail can go to.
    doc.load_string("<t:Contact><t:EmailAddresses><t:Entry>/o=Org/cn=bob</t:Entry></t:EmailAddresses></t:Contact>");
    TLocalContact contact(&c, doc.first_child(), nullptr);
    // Listing the address book keeps the lenient rule.
    EXPECT_EQ(contact.Email(), "bob@example.com");
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_NE(s.requests[0].find("<m:UnresolvedEntry>/o=Org/cn=bob</m:UnresolvedEntry>"), std::string::npos);
}

TEST(EwsContacts, DisplayNameFallbacks) {
    const struct {
        std::string xml, name;
    } cases[] = {
        {"<t:Contact><t:DisplayName>Ann A</t:DisplayName><t:GivenName>X</t:GivenName></t:Contact>", "Ann A"},
        {"<t:Contact><t:GivenName>Ann</t:GivenName><t:Surname>Lee</t:Surname></t:Contact>", "Ann Lee"},
        {"<t:Contact/>", " "},
    };
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    for (const auto& k : cases) {
        pugi::xml_document doc;
        doc.load_string(k.xml.c_str());
        TLocalContact contact(&c, doc.first_child(), nullptr);
        EXPECT_EQ(contact.GetDisplayName(), k.name) << k.xml;
    }
}

TEST(EwsContacts, AllSeventeenPhoneKeys) {
    std::string mailbox = "<t:Contact><t:PhoneNumbers>";
    std::string persona = "<Persona><PersonaId Id=\"P1\"/>";
    // Each number carries its index, "m3" in the mailbox form and "p3" in the persona form, so a
    // key that lands in the wrong field shows up as a wrong index. Even indexes use the key in
    // lower case, odd ones as it stands in the table.
    for (size_t i = 0; i < 17; ++i) {
        // Mailbox keys are compared without regard to case.
        const std::string key = i % 2 ? std::string(kPhoneKeys[i].entryKey) : text::AsciiLower(kPhoneKeys[i].entryKey);
        mailbox += "<t:Entry Key=\"" + key + "\">m" + std::to_string(i) + "</t:Entry>";
        persona += "<" + std::string(kPhoneKeys[i].personaElement) + "><PhoneNumberAttributedValue><Value><Number>p" +
                   std::to_string(i) + "</Number></Value></PhoneNumberAttributedValue></" +
                   kPhoneKeys[i].personaElement + ">";
    }
    // A key that is not in the table must be passed over without changing a known field.
    mailbox += "<t:Entry Key=\"Unknown\">zz</t:Entry></t:PhoneNumbers></t:Contact>";
    persona += "</Persona>";
    TEWSConnection c("u", "p", "https://h/", "", "", "", "");
    pugi::xml_document d1, d2;
    d1.load_string(mailbox.c_str());
    d2.load_string(persona.c_str());
    TLocalContact local(&c, d1.first_child(), nullptr);
    TGALContact gal(&c, d2.first_child());
    // The pointers must stand in the order of kPhoneKeys, because the loop below pairs them by
    // index. The same holds for galFields.
    const std::string* localFields[] = {
        &local.fBusinessFax,   &local.fOtherFax,  &local.fBusinessPhone, &local.fMobilePhone,  &local.fHomeFax,
        &local.fHomePhone,     &local.fOtherPhone, &local.FRadioPhone,   &local.FCallbackPhone, &local.FAssistantPhone,
        &local.FTelex,         &local.FTTYTDDPhone, &local.FPager,       &local.FCarPhone,     &local.FOfficePhone2,
        &local.FHomePhone2,    &local.FCompanyPhone};
    const std::string* galFields[] = {
        &gal.fBusinessFax,   &gal.fOtherFax,   &gal.fBusinessPhone, &gal.fMobilePhone,  &gal.fHomeFax,
        &gal.fHomePhone,     &gal.fOtherPhone, &gal.FRadioPhone,    &gal.FCallbackPhone, &gal.FAssistantPhone,
        &gal.FTelex,         &gal.FTTYTDDPhone, &gal.FPager,        &gal.FCarPhone,     &gal.FOfficePhone2,
        &gal.FHomePhone2,    &gal.FCompanyPhone};
    for (size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(*localFields[i], "m" + std::to_string(i)) << kPhoneKeys[i].entryKey;
        EXPECT_EQ(*galFields[i], "p" + std::to_string(i)) << kPhoneKeys[i].personaElement;
    }
}

TEST(EwsContacts, PersonaTakesTheFirstSmtpAddress) {
    pugi::xml_document doc;
    doc.load_string(
        "<Persona><PersonaId Id=\"P1\"/><DisplayName>Bob</DisplayName><Title>Boss</Title><EmailAddresses>"
        "<EmailAddress><EmailAddress>/o=Org/cn=bob</EmailAddress><RoutingType>EX</RoutingType></EmailAddress>"
        "<EmailAddress><EmailAddress></EmailAddress><RoutingType>SMTP</RoutingType></EmailAddress>"
        "<EmailAddress><EmailAddress>bob@example.com</EmailAddress><RoutingType>smtp</RoutingType></EmailAddress>"
        "</EmailAddresses></Persona>");
    // The contact is built without a connection, so reading a persona must not need the server.
    TGALContact gal(nullptr, doc.first_child());
    // The first entry is skipped for its routing type EX and the second because its address is
    // empty. The third is taken although its type is in lower case, so the type is compared
    // without regard to case.
    EXPECT_EQ(gal.Email(), "bob@example.com");
    EXPECT_EQ(gal.ID().ID, "P1");
    EXPECT_EQ(gal.FTitle, "Boss");
    EXPECT_TRUE(gal.ReadOnly());
    std::string message;
    // Contacts from the global list cannot be changed. Save reports this through its message and
    // result, without an exception and without needing a connection.
    EXPECT_FALSE(gal.Save(message));
    EXPECT_EQ(message, "This contact is readonly.");
}

// ---------------------------------------------------------------- provider with scripted answers

struct ProviderRig {
    // Declared before the provider so that it is destroyed after it, as the provider's poster
    // points into this object. For the same reason a rig must not be copied or moved.
    Script script;
    TExchangeEWSProvider provider;

    // The poster has to be in place before Connect, which already sends requests to check the
    // server.
    ProviderRig() { provider.Poster = script.Poster(); }
    void Connect(const std::string& url = "https://ews.example.com/EWS/Exchange.asmx",
                 const std::string& login = "u", const std::string& password = "p") {
        provider.Connect(login, password, url, "", "", "", "", "", false);
    }
};

TEST(EwsExchangeProvider, MissingSettingsTable) {
    const struct {
        std::string login, password, url, message;
    } cases[] = {
        {"", "p", "https://h/", "Please fill the Exchange Login in Settings window."},
        {"u", "", "https://h/", "Please fill the Exchange Password in Settings window."},
        {"u", "p", "", "Please fill the Exchange URL in Settings window."},
        {"", "", "", "Please fill the Exchange Login in Settings window."},
    };
    // The settings are checked in the order login, password, URL, and the first empty one is
    // reported. With all three empty the message is therefore about the login.
    for (const auto& k : cases) {
        ProviderRig rig;
        try {
            rig.Connect(k.url, k.login, k.password);
            ADD_FAILURE() << "no exception for " << k.message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        // The check comes before any traffic, so incomplete settings do not reach the server.
        EXPECT_TRUE(rig.script.requests.empty());
        EXPECT_FALSE(rig.provider.GetIsProviderConnected());
    }
}

TEST(EwsExchangeProvider, ConnectsOnTheThirdTry) {
    ProviderRig rig;
    // An error in the server's answer is worth another try. Two busy replies use up two of the
    // three tries, and the last one connects.
    rig.script.answers = {Message("GetFolder", "ErrorServerBusy", "<m:MessageText>busy</m:MessageText>"),
                          Message("GetFolder", "ErrorServerBusy", "<m:MessageText>busy</m:MessageText>"),
                          Message("GetFolder", "NoError")};
    rig.Connect();
    EXPECT_TRUE(rig.provider.GetIsProviderConnected());
    EXPECT_EQ(rig.script.requests.size(), 3u);
    EXPECT_EQ(rig.provider.GetProviderName(), "Exchange");
    EXPECT_EQ(rig.provider.GetProviderType(), ExchangeProvider);
}

TEST(EwsExchangeProvider, ThreeFailedChecksRaiseWithTheServersText) {
    ProviderRig rig;
    for (int i = 0; i < 3; ++i)
        rig.script.answers.push_back(
            Message("GetFolder", "ErrorAccessDenied", "<m:MessageText>Access is denied.</m:MessageText>"));
    try {
        rig.Connect();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The text is put between "Exception: " and a full stop. The server's text has a full stop
        // of its own, hence the two at the end.
        EXPECT_EQ(std::string(e.what()), "Exception: Access is denied..");
    }
    EXPECT_EQ(rig.script.requests.size(), 3u);
    EXPECT_FALSE(rig.provider.GetIsProviderConnected());
}

TEST(EwsExchangeProvider, TransportFailureEndsTheTriesAtOnce) {
    ProviderRig rig;
    // The good answer is there to show that it is not fetched. A transport failure ends the
    // connecting at the first try, unlike an error code from the server, which is tried three
    // times.
    rig.script.answers = {"THROW", Message("GetFolder", "NoError")};
    try {
        rig.Connect();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The name of the exception's class is part of the message, so renaming the class changes
        // what the user reads.
        EXPECT_EQ(std::string(e.what()), "EEWSTransportError: Could not connect to server.");
    }
    EXPECT_EQ(rig.script.requests.size(), 1u);
}

TEST(EwsExchangeProvider, ContactsBeforeConnectAreEmptyWithoutRequests) {
    ProviderRig rig;
    // Without a connection the call returns an empty list instead of raising.
    EXPECT_TRUE(rig.provider.GetContacts("Global Address List").empty());
    EXPECT_TRUE(rig.script.requests.empty());
}

TEST(EwsExchangeProvider, SendBuildsTheMessageClassAndLeavesTheSenderOut) {
    ProviderRig rig;
    // The first answer is for the check in Connect, the second for the lookup of the drafts folder
    // and the third for the message itself.
    rig.script.answers = {Message("GetFolder", "NoError"),
                          Message("GetFolder", "NoError", "<m:Folders><t:Folder><t:FolderId Id=\"D\" "
                                                          "ChangeKey=\"K\"/></t:Folder></m:Folders>"),
                          Message("CreateItem", "NoError")};
    rig.Connect();
    EXPECT_TRUE(rig.provider.SendMessage("Text & more", "\"Ann\" <ann@example.com>", "Re: <1>", "Boss <b@x.com>",
                                         "TalvoSMSOK", nullptr));
    ASSERT_EQ(rig.script.requests.size(), 3u);
    const std::string& create = rig.script.requests[2];
    // A mail without attachments is created and sent in one request. With attachments it must be
    // saved first, because they need the item's id.
    EXPECT_NE(create.find("<m:CreateItem MessageDisposition=\"SendOnly\">"), std::string::npos);
    // The given class is appended to "IPM.Note.", so a caller passes the last part and not the
    // full name.
    EXPECT_NE(create.find("<t:ItemClass>IPM.Note.TalvoSMSOK</t:ItemClass>"), std::string::npos);
    EXPECT_NE(create.find("<t:Subject>Re: &lt;1&gt;</t:Subject>"), std::string::npos);
    EXPECT_NE(create.find("<t:Body BodyType=\"Text\">Text &amp; more</t:Body>"), std::string::npos);
    EXPECT_NE(create.find("<t:Name>Ann</t:Name><t:EmailAddress>ann@example.com</t:EmailAddress>"),
              std::string::npos);
    // The sender handed to SendMessage must not appear in the request, neither as address nor as
    // name.
    EXPECT_EQ(create.find("b@x.com"), std::string::npos);
    EXPECT_EQ(create.find("Boss"), std::string::npos);
}

// A mail whose GetItem answer is too large even alone is set aside: the others of
// its page come, its failure is logged once, and the next fetches pass it over
// before they try it again.
TEST(EwsExchangeProvider, AMailTooLargeEvenAloneIsSetAside) {
    ProviderRig rig;
    std::vector<std::string> getItems;
    // The answers depend on the request's content and not on a fixed list, because splitting a
    // batch changes how many GetItem requests come and what they hold.
    rig.provider.Poster = [&](const std::string& request) -> std::string {
        if (request.find("<m:FindItem") != std::string::npos) {
            std::string items;
            for (const char* id : {"A", "BIG", "C", "D"})
                items += std::string("<t:Message><t:ItemId Id=\"") + id +
                         "\" ChangeKey=\"K\"/><t:IsRead>false</t:IsRead></t:Message>";
            return Message("FindItem", "NoError", "",
                           "<m:RootFolder IncludesLastItemInRange=\"true\"><t:Items>" + items +
                               "</t:Items></m:RootFolder>");
        }
        if (request.find("<m:GetItem") == std::string::npos) return Message("GetFolder", "NoError");
        getItems.push_back(request);
        // The failure hits whatever batch contains BIG, so the provider has to divide the batch
        // until BIG is alone to save the other three.
        if (request.find("Id=\"BIG\"") != std::string::npos) throw EEWSAnswerTooLarge("too large");
        std::string messages;
        for (const char* id : {"A", "C", "D"})
            if (request.find(std::string("Id=\"") + id + "\"") != std::string::npos)
                messages += std::string("<t:Message><t:ItemId Id=\"") + id +
                            "\" ChangeKey=\"K\"/><t:Subject>" + id + "</t:Subject></t:Message>";
        return Message("GetItem", "NoError", "", "<m:Items>" + messages + "</m:Items>");
    };
    rig.Connect();
    // The record of set-aside mails lives outside the fetch and is handed in through the bound.
    // Using the same one for all three fetches is what lets the second know about the failure in
    // the first.
    PassedOverMails passedOver;
    FetchBound bound;
    bound.passedOver = &passedOver;
    auto subjects = [](const MailList& mails) {
        std::string out;
        for (const auto& m : mails) out += m->GetSubject();
        return out;
    };
    // The subjects are joined in the order of the result, so this also checks that splitting the
    // batch keeps the order of the page.
    EXPECT_EQ(subjects(rig.provider.FetchNewMails(bound)), "ACD");
    getItems.clear();
    EXPECT_EQ(subjects(rig.provider.FetchNewMails(bound)), "ACD");
    // With BIG passed over, the other three fit into one request and nothing has to be split.
    ASSERT_EQ(getItems.size(), 1u);
    EXPECT_EQ(getItems[0].find("Id=\"BIG\""), std::string::npos);
    EXPECT_EQ(subjects(rig.provider.FetchNewMails(bound)), "ACD");
    // The third fetch tries BIG again. Its batch fails and is split, which takes more than one
    // request, and the others still arrive.
    EXPECT_GT(getItems.size(), 1u);
}

// A fetch starts no page after its answers passed its bound of bytes, nor after its
// time: the rest waits for the next fetch.
TEST(EwsExchangeProvider, AFetchEndsOnceItsAnswersPassTheBoundOrItsTime) {
    ProviderRig rig;
    std::vector<std::string> finds;
    rig.provider.Poster = [&](const std::string& request) -> std::string {
        if (request.find("<m:FindItem") != std::string::npos) {
            finds.push_back(request);
            // The page is chosen by the offset in the request. The first page names 2 as the next
            // offset and says that more follows, and the second says it is the last.
            const bool first = request.find("Offset=\"0\"") != std::string::npos;
            const std::string page = first ? "1" : "2";
            return Message("FindItem", "NoError", "",
                           std::string("<m:RootFolder IndexedPagingOffset=\"2\" IncludesLastItemInRange=\"") +
                               (first ? "false" : "true") + "\"><t:Items><t:Message><t:ItemId Id=\"" + page +
                               "a\" ChangeKey=\"K\"/><t:IsRead>false</t:IsRead></t:Message><t:Message><t:ItemId Id=\"" +
                               page + "b\" ChangeKey=\"K\"/><t:IsRead>false</t:IsRead></t:Message></t:Items>"
                               "</m:RootFolder>");
        }
        if (request.find("<m:GetItem") == std::string::npos) return Message("GetFolder", "NoError");
        std::string messages;
        for (const char* id : {"1a", "1b", "2a", "2b"})
            if (request.find(std::string("Id=\"") + id + "\"") != std::string::npos)
                messages += std::string("<t:Message><t:ItemId Id=\"") + id + "\" ChangeKey=\"K\"/><t:Body>" +
                            std::string(30 * 1024, 'b') + "</t:Body></t:Message>";
        return Message("GetItem", "NoError", "", "<m:Items>" + messages + "</m:Items>");
    };
    rig.Connect();
    FetchBound bound;
    // The default bound is wide enough for both pages, which gives the count to compare the
    // limited fetches with.
    EXPECT_EQ(rig.provider.FetchNewMails(bound).size(), 4u);
    EXPECT_EQ(finds.size(), 2u);
    finds.clear();
    // The first page's answer passes 50 KiB, but its two mails are still delivered. The bound
    // stops the next page from being started and does not cut the page in hand.
    bound.maxBytes = 50 * 1024;
    EXPECT_EQ(rig.provider.FetchNewMails(bound).size(), 2u);
    EXPECT_EQ(finds.size(), 1u);
    finds.clear();
    // With no time at all not even the first page is asked for, so the time is checked before a
    // page starts and not just between pages.
    bound.maxTime = std::chrono::seconds(0);
    EXPECT_TRUE(rig.provider.FetchNewMails(bound).empty());
    EXPECT_TRUE(finds.empty());
}

TEST(EwsExchangeProvider, SendWithoutDraftsGivesFalse) {
    ProviderRig rig;
    // The second answer is for the drafts folder. Its failure comes back as false and not as an
    // exception, unlike a failure while connecting.
    rig.script.answers = {Message("GetFolder", "NoError"), Message("GetFolder", "ErrorFolderNotFound")};
    rig.Connect();
    EXPECT_FALSE(rig.provider.SendMessage("t", "a@example.com", "s", "", "X", nullptr));
}

TEST(EwsExchangeProvider, ContactWithoutNameIsListedUnderItsAddress) {
    ProviderRig rig;
    const std::string contacts =
        "<m:ResolutionSet><t:Resolution><t:Contact><t:EmailAddresses><t:Entry>SMTP:nn@example.com</t:Entry>"
        "</t:EmailAddresses></t:Contact></t:Resolution><t:Resolution><t:Contact><t:DisplayName>Ann</t:DisplayName>"
        "<t:EmailAddresses><t:Entry>SMTP:ann@example.com</t:Entry></t:EmailAddresses></t:Contact></t:Resolution>"
        "<t:Resolution><t:Contact><t:DisplayName>No mail</t:DisplayName></t:Contact></t:Resolution>"
        "</m:ResolutionSet>";
    // Version 14 counts as sv2010Minus, and the contacts then come from ResolveNames. The version
    // is learned from the check in Connect, so listing them takes no further request for it.
    rig.script.answers = {Reply(Message("GetFolder", "NoError"), Version(14)),
                          Message("ResolveNames", "ErrorNameResolutionMultipleResults", contacts)};
    rig.Connect();
    // The name of the list is accepted in lower case.
    const auto pairs = rig.provider.GetContacts("global address list");
    // Three contacts come in and two go out: the one without an address is dropped, as it could
    // not be written to. The one without a name stays and is shown under its address.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].Key, "nn@example.com");
    EXPECT_EQ(pairs[0].Value, "nn@example.com");
    EXPECT_EQ(pairs[1].Key, "ann@example.com");
    EXPECT_EQ(pairs[1].Value, "Ann");
}

}  // namespace
}  // namespace talvo::ews
