// The EWS client and the Exchange provider against the fake EWS server, over
// real HTTP and HTTPS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/Crypto.h"
#include "core/Text.h"
#include "mail/ews/EwsCommunicator.h"
#include "mail/ews/ExchangeProvider.h"
#include "mail/FakeEws.h"

namespace talvo::ews {
namespace {

using nlohmann::json;
using test::FakeEws;

// tinyproxy with Basic authentication on loopback.
class Tinyproxy {
public:
    // Finds the program, then starts it on a free port with a configuration written for that port.
    // Both ways to fail throw, so a test that needs the proxy fails visibly instead of running
    // without one.
    Tinyproxy(const std::string& user, const std::string& password) {
        std::string program;
        // The two fixed directories are searched after PATH because tinyproxy is often installed
        // in /usr/sbin, which an ordinary user's PATH may lack. With PATH unset the list is
        // ":/usr/bin:/usr/sbin"; its empty entry is skipped, since it would otherwise stand for
        // "/tinyproxy" in the root. The first match wins, because a later directory is tried only
        // while program is still empty.
        for (const auto& d : text::Split(std::string(std::getenv("PATH") ? std::getenv("PATH") : "") +
                                             ":/usr/bin:/usr/sbin",
                                         ":"))
            if (!d.empty() && program.empty() && ::access((d + "/tinyproxy").c_str(), X_OK) == 0)
                program = d + "/tinyproxy";
        if (program.empty()) throw std::runtime_error("tinyproxy is not installed (scripts/setup installs it)");
        // A port taken between FreePort and tinyproxy's bind makes it exit; try again.
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = test::FreePort();
            // Rewritten on each attempt, because the port is part of the configuration. The "/"
            // that joins a path binds tighter than the "+" that joins the text, so each dir_ /
            // "name" is a complete path before it is put between the quotation marks.
            test::WriteAll(dir_ / "tinyproxy.conf",
                           "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                           "Allow 127.0.0.1\nBasicAuth " + user + " " + password + "\nLogLevel Connect\n"
                           "LogFile \"" + dir_ / "tinyproxy.log" + "\"\nPidFile \"" + dir_ / "tinyproxy.pid" + "\"\n");
            // With -d tinyproxy stays in the foreground, so the child held here is the proxy
            // itself and not a parent that forks and exits. Destroying the holder can then end the
            // proxy.
            auto p = std::make_unique<test::TChildProcess>(
                std::vector<std::string>{program, "-d", "-c", dir_ / "tinyproxy.conf"}, false);
            // process_ doubles as the sign of success: it is set only once the port answers, and
            // that ends the loop. After a failed attempt p is destroyed at the end of the pass,
            // before the next port is chosen.
            if (test::WaitForPort(port_, 5000, p.get())) process_ = std::move(p);
        }
        if (!process_) throw std::runtime_error("tinyproxy did not start");
    }
    std::string Port() const { return std::to_string(port_); }
    std::string Log() const { return test::ReadAll(dir_ / "tinyproxy.log"); }

private:
    // Declared before process_ and so destroyed after it: the proxy goes first, and then the
    // directory that holds its configuration, log and pid file.
    test::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<test::TChildProcess> process_;
};

// The clients keep the system's own time-out of silence (60 s), except where a test
// is about it: the fake server is a Python process, and on a busy machine it can
// take many seconds to make a large answer.
class EwsFake : public ::testing::Test {
protected:
    // An empty url means the fake's HTTPS address. The four empty strings are the proxy's host,
    // port, user and password. The CA file can be set after construction because the constructor
    // sends no request; without it the first HTTPS request would be refused.
    std::unique_ptr<TEWSCommunicator> Communicator(const std::string& url = "") {
        auto c = std::make_unique<TEWSCommunicator>(fake_.User(), fake_.Password(), url.empty() ? fake_.HttpsUrl() : url,
                                                    "", "", "", "");
        c->Connection()->Options().trustedCAFile = fake_.CAFile();
        return c;
    }

    // Connect already talks to the server, so the CA file has to be in Transport before it is
    // called. For the same reason a fault meant for connecting is queued before Provider(), one
    // meant for a later step after it, and tests that count requests clear the log in between.
    std::unique_ptr<TExchangeEWSProvider> Provider() {
        auto p = std::make_unique<TExchangeEWSProvider>();
        p->Transport.trustedCAFile = fake_.CAFile();
        p->Connect(fake_.User(), fake_.Password(), fake_.HttpsUrl(), "", "", "", "", "", false);
        return p;
    }

    // The log entries of one operation.
    std::vector<json> Requests(const std::string& op) {
        // The entries keep the order of the log, so index 0 is the earliest request of that
        // operation. A request that failed authentication is not in the log and therefore not
        // counted here.
        std::vector<json> out;
        for (const auto& e : fake_.Log())
            if (e["op"] == op) out.push_back(e);
        return out;
    }

    // A plain substring search in the raw request, not an XML comparison: prefixes, quotation
    // marks and spacing in the expected text must be exactly those the client writes.
    static bool Has(const json& entry, const std::string& text) {
        return entry["xml"].get<std::string>().find(text) != std::string::npos;
    }

    // Google Test builds a new fixture for each test, so each test has its own fake, and a
    // mailbox, log or unused fault left by one test cannot reach the next.
    FakeEws fake_;
};

// ---------------------------------------------------------------- transport

TEST_F(EwsFake, BasicAuthenticationOverHttps) {
    auto c = Communicator();
    std::string error;
    EXPECT_TRUE(c->CheckConnection(error)) << error;
    EXPECT_EQ(c->Connection()->ServerVersion(), sv2013Plus);
    const auto log = fake_.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["auth"], "Basic " + fake_.User());
    // The request goes out under the oldest schema the client speaks here, although the server
    // proves to be newer: the version is learned from the answer, so the first request cannot
    // depend on it.
    EXPECT_EQ(log[0]["version"], "Exchange2007_SP1");
}

TEST_F(EwsFake, WrongPasswordIsATransportFailure) {
    TEWSConnection c(fake_.User(), "wrong", fake_.HttpsUrl(), "", "", "", "");
    c.Options().trustedCAFile = fake_.CAFile();
    std::string error;
    // EXPECT_THROW checks the type but gives no access to the exception. The inner handler
    // therefore compares the text and throws the same exception on, so that the outer check still
    // sees it.
    EXPECT_THROW(
        {
            try {
                c.CheckConnection(error);
            } catch (const EEWSTransportError& e) {
                EXPECT_STREQ(e.what(), "HTTP error 401");
                throw;
            }
        },
        EEWSTransportError);
}

TEST_F(EwsFake, BasicIsNotSentOverPlainHttp) {
    auto c = Communicator(fake_.HttpUrl());
    std::string error;
    try {
        c->CheckConnection(error);
        ADD_FAILURE() << "no exception";
    } catch (const EEWSTransportError& e) {
        // The text is compared because the type alone would also fit a refused connection or a
        // 401, neither of which would show that the client itself held the password back.
        EXPECT_NE(std::string(e.what()).find("Basic authentication is not used over plain http://"),
                  std::string::npos);
    }
    // The fake logs only what passed its authentication: nothing did.
    EXPECT_TRUE(fake_.Log().empty());
}

TEST_F(EwsFake, UntrustedCertificateIsRefusedUntilTheCaIsGiven) {
    TEWSConnection c(fake_.User(), fake_.Password(), fake_.HttpsUrl(), "", "", "", "");
    std::string error;
    EXPECT_THROW(c.CheckConnection(error), EEWSTransportError);
    // The same connection object is used again, so this also shows that the options are read for
    // each request and not fixed at construction or by the first failure.
    c.Options().trustedCAFile = fake_.CAFile();
    EXPECT_TRUE(c.CheckConnection(error)) << error;
}

TEST_F(EwsFake, HttpsThroughAnAuthenticatingProxy) {
    Tinyproxy proxy("proxyuser", "pr0xy-Pass.9");
    TEWSConnection c(fake_.User(), fake_.Password(), fake_.HttpsUrl(), "127.0.0.1", proxy.Port(), "proxyuser",
                     "pr0xy-Pass.9");
    c.Options().trustedCAFile = fake_.CAFile();
    std::string error;
    EXPECT_TRUE(c.CheckConnection(error)) << error;
    // The proxy's log is the proof that the request went through it: the server's answer alone
    // would look the same if the client had ignored the proxy settings and connected directly.
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
    EXPECT_EQ(fake_.Log().size(), 1u);

    TEWSConnection refused(fake_.User(), fake_.Password(), fake_.HttpsUrl(), "127.0.0.1", proxy.Port(), "proxyuser",
                           "wrong");
    refused.Options().trustedCAFile = fake_.CAFile();
    EXPECT_THROW(refused.CheckConnection(error), EEWSTransportError);
    // Still one entry, the one from the accepted proxy login. The refused connection neither
    // reached the server through the proxy nor fell back to a direct connection.
    EXPECT_EQ(fake_.Log().size(), 1u);
}

TEST_F(EwsFake, AnswerFaultsTable) {
    // The column throws separates the two ways to fail. An answer that could be read as a reply
    // makes CheckConnection return false and give a message; a dropped connection or an HTTP error
    // status raises EEWSTransportError, and then message is not looked at.
    struct Case {
        const char* kind;
        const char* text;
        bool throws;
        std::string message;
    };
    const Case cases[] = {
        {"code", "Mailbox is busy", false, "Mailbox is busy"},
        {"fault", "The request failed schema validation", false, "The request failed schema validation"},
        {"empty", "", false, ""},
        {"drop", "", true, ""},
        {"401", "", true, ""},
    };
    for (const auto& k : cases) {
        fake_.Fault("GetFolder", k.kind, 1, "ErrorServerBusy", k.text);
        auto c = Communicator();
        // Filled beforehand so that the "empty" case means something: its expected message is the
        // empty string, which holds only if CheckConnection replaces the old text even when it has
        // nothing to report.
        std::string error = "stale";
        if (k.throws) {
            EXPECT_THROW(c->CheckConnection(error), EEWSTransportError) << k.kind;
        } else {
            EXPECT_FALSE(c->CheckConnection(error)) << k.kind;
            EXPECT_EQ(error, k.message) << k.kind;
        }
        // The fault was used up: the next request is answered.
        EXPECT_TRUE(c->CheckConnection(error)) << k.kind << ": " << error;
    }
}

TEST_F(EwsFake, CodeWithoutTextGivesTheWholeReplyCut) {
    // The answer carries a response code but no message text. The client then hands over the reply
    // itself, from its XML declaration on, shortened and marked with "..." at the cut.
    fake_.Fault("GetFolder", "code-notext", 1, "ErrorAccessDenied");
    auto c = Communicator();
    std::string error;
    EXPECT_FALSE(c->CheckConnection(error));
    EXPECT_TRUE(error.starts_with("<?xml")) << error;
    EXPECT_TRUE(error.ends_with("...")) << error;
}

TEST_F(EwsFake, ServerWithoutVersionGivesNoGlobalAddressList) {
    // The directory has an entry on purpose. An empty result then comes from the unknown version
    // and not from an empty directory.
    fake_.Reset({{"major_version", nullptr}, {"directory", json::array({{{"name", "Ann"}, {"smtp", "ann@example.com"}}})}});
    auto c = Communicator();
    ContactList contacts;
    std::string error;
    EXPECT_FALSE(c->GetGlobalAddressList(contacts, error));
    EXPECT_TRUE(contacts.empty());
    // ResolveNames is what the client uses for version 14 and FindPeople for version 15. With no
    // version it cannot choose, so it returns false without sending either one.
    EXPECT_TRUE(Requests("ResolveNames").empty());
    EXPECT_TRUE(Requests("FindPeople").empty());
}

// ---------------------------------------------------------------- messages

TEST_F(EwsFake, UnreadMailsOfALargeInboxInThreePages) {
    // The meeting request is unread too but must not be returned, so three messages are expected
    // and not four. Of the bulk mails, 3 and 4 lie on the first page of 100 and 240 on the third,
    // which leaves a page in the middle with no unread bulk mail.
    fake_.Reset({{"bulk_messages", {{"count", 250}, {"unread", {3, 4, 240}}}},
                 {"messages", json::array({{{"kind", "MeetingRequest"}, {"subject", "Meet"}, {"is_read", false}}})}});
    auto c = Communicator();
    std::unique_ptr<TMessagesFolder> inbox;
    std::string error;
    ASSERT_TRUE(c->GetMessageFolder(rfinbox, inbox, error)) << error;
    MessageList messages;
    ASSERT_TRUE(c->GetMessages(inbox.get(), &messages, true, error)) << error;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]->Subject(), "Mail 3");
    EXPECT_EQ(messages[1]->Subject(), "Mail 4");
    EXPECT_EQ(messages[2]->Subject(), "Mail 240");
    EXPECT_EQ(messages[2]->Body(), "Body 240");
    ASSERT_EQ(messages[2]->Sender().size(), 1u);
    EXPECT_EQ(messages[2]->Sender()[0].Email, "sender240@example.com");
    EXPECT_FALSE(messages[2]->Readed());

    const auto pages = Requests("FindItem");
    ASSERT_EQ(pages.size(), 3u);
    // The offsets advance by the page size of 100: 0, 100, 200. The list is walked to its end
    // although the middle page yields nothing, because a page without unread mail says nothing
    // about the pages after it.
    EXPECT_TRUE(Has(pages[0], "Offset=\"0\""));
    EXPECT_TRUE(Has(pages[1], "Offset=\"100\""));
    EXPECT_TRUE(Has(pages[2], "Offset=\"200\""));
    EXPECT_TRUE(Has(pages[0], "message:IsRead"));
    // One GetItem per page holding unread mail: the first and the last.
    const auto fetches = Requests("GetItem");
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_TRUE(Has(fetches[0], "<t:BodyType>Text</t:BodyType>"));
    EXPECT_TRUE(Has(fetches[0], "message:BccRecipients"));
}

TEST_F(EwsFake, PagingWithoutEndMarkOrOffsetStops) {
    // Without an end mark and a next offset in the answer, nothing the server says would end the
    // loop. The client has to notice that its own fallback offset no longer grows: 0, then 100,
    // then 100 again. The unread mail is on the first page, so it is found in spite of the early
    // stop.
    fake_.Reset({{"bulk_messages", {{"count", 250}, {"unread", {1}}}}, {"omit_last", true}, {"omit_offset", true}});
    auto c = Communicator();
    std::unique_ptr<TMessagesFolder> inbox;
    std::string error;
    ASSERT_TRUE(c->GetMessageFolder(rfinbox, inbox, error)) << error;
    MessageList messages;
    ASSERT_TRUE(c->GetMessages(inbox.get(), &messages, true, error)) << error;
    EXPECT_EQ(messages.size(), 1u);
    // Offset 0, then the default 100, which does not advance again.
    EXPECT_EQ(Requests("FindItem").size(), 2u);
}

// The intake reads no attachment contents: a listed message names its
// attachments as the listing gives them and costs no further request.
TEST_F(EwsFake, ListedAttachmentsAreNamedWithoutFetchingTheirContents) {
    const std::string content = base64::Encode("hello file");
    // Three kinds of attachment: a file, an attached item, and a file marked missing. None of them
    // may make a difference here, since the listing alone has to be enough.
    fake_.Reset({{"messages", json::array({{{"subject", "With files"},
                                            {"attachments", json::array({{{"name", "a.txt"}, {"content", content}},
                                                                         {{"name", "fwd"}, {"item", true}},
                                                                         {{"name", "gone.txt"}, {"missing", true},
                                                                          {"type", "application/pdf"}}})}}})}});
    auto c = Communicator();
    std::unique_ptr<TMessagesFolder> inbox;
    std::string error;
    ASSERT_TRUE(c->GetMessageFolder(rfinbox, inbox, error)) << error;
    MessageList messages;
    ASSERT_TRUE(c->GetMessages(inbox.get(), &messages, true, error)) << error;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0]->HasAttachments());
    const auto& atts = messages[0]->Attachments();
    // Must be an ASSERT: the loop below indexes expected, which has three entries, by the size of
    // atts.
    ASSERT_EQ(atts.size(), 3u);
    // The type given in the listing counts, not the file extension: gone.txt is expected as
    // application/pdf. The other two are given no type in the mailbox and come out as text/plain.
    const std::pair<const char*, const char*> expected[] = {
        {"a.txt", "text/plain"}, {"fwd", "text/plain"}, {"gone.txt", "application/pdf"}};
    for (size_t i = 0; i < atts.size(); ++i) {
        EXPECT_EQ(atts[i].Name, expected[i].first);
        EXPECT_EQ(atts[i].ContentType, expected[i].second);
        EXPECT_FALSE(atts[i].id.empty());
        // The name, the type and the id are filled in while the content stays empty, so an empty
        // Content on a listed attachment does not mean that the file itself is empty.
        EXPECT_EQ(atts[i].Content, "");
    }
    EXPECT_EQ(Requests("GetAttachment").size(), 0u);
}

// An attachment too large to fetch (over the answer's size limit) costs the
// intake nothing: the message is listed with it and read like any other.
TEST_F(EwsFake, AMailWithAHugeAttachmentIsListedWithoutFetchingIt) {
    // 70 MiB is above the 64 MB the client reads in one answer, so any attempt to fetch this
    // attachment would fail and show up as an exception or as a logged GetAttachment.
    fake_.Reset({{"messages", json::array({{{"subject", "Large"},
                                            {"attachments", json::array({{{"name", "huge.bin"},
                                                                          {"contentBytes", 70 * 1024 * 1024}},
                                                                         {{"name", "b.txt"}, {"content", "eA=="}}})}}})}});
    auto provider = Provider();
    ASSERT_TRUE(provider->GetIsProviderConnected());
    fake_.ClearLog();
    MailList mails;
    ASSERT_NO_THROW(mails = provider->GetNewMails());
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]->GetSubject(), "Large");
    EXPECT_EQ(Requests("GetAttachment").size(), 0u);
}

// A page of unread mails whose GetItem answer is larger than the client reads
// (64 MB) is fetched half at a time, instead of failing every fetch as a whole.
TEST_F(EwsFake, APageTooLargeForOneAnswerIsFetchedHalfAtATime) {
    // Chosen so that one large body fits into an answer of 64 MB and two do not: 33 + 33 = 66.
    const int big = 33 * 1024 * 1024;
    fake_.Reset({{"messages", json::array({{{"subject", "small-1"}},
                                           {{"subject", "big-1"}, {"bodyBytes", big}},
                                           {{"subject", "big-2"}, {"bodyBytes", big}},
                                           {{"subject", "small-2"}}})}});
    auto provider = Provider();
    fake_.ClearLog();
    MailList mails;
    ASSERT_NO_THROW(mails = provider->GetNewMails());
    std::vector<std::string> subjects;
    for (const auto& m : mails) subjects.push_back(m->GetSubject());
    // Halving must not disturb the order. The page of four splits into small-1 with big-1 and
    // big-2 with small-2, and the two results are joined in that sequence.
    EXPECT_EQ(subjects, (std::vector<std::string>{"small-1", "big-1", "big-2", "small-2"}));
    // One request for all four mails, whose answer is too large, and one for each half. Each half
    // holds a single large body and fits, so there is no further split.
    EXPECT_EQ(Requests("GetItem").size(), 3u);
}

// The time-out is one of silence: an answer that keeps coming for longer than
// the time-out is read whole, one that stops half-way is cut off.
TEST_F(EwsFake, TheTimeOutCutsSilenceNotASlowAnswer) {
    auto c = Communicator();
    c->Connection()->Options().timeoutMs = 2000;
    std::string error;
    using Clock = std::chrono::steady_clock;

    // Eight pieces half a second apart take about 3.5 to 4 seconds, longer than the time-out of 2
    // seconds, while no single pause comes near it. The lower bound of 3 seconds below makes sure
    // the answer really outlasted the time-out.
    fake_.Fault("GetFolder", "trickle", 1, "", "", {{"pieces", 8}, {"interval", 0.5}});
    auto start = Clock::now();
    EXPECT_TRUE(c->CheckConnection(error)) << error;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3000));

    // The stall would last 120 seconds. The limit of 60 seconds is far from both that and the 2
    // second time-out, so a slow machine does not fail the test, yet waiting out the stall would.
    fake_.Fault("GetFolder", "stall", 1, "", "", {{"seconds", 120}});
    start = Clock::now();
    EXPECT_THROW(c->CheckConnection(error), EEWSTransportError);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

// A request as a whole has a bound: an answer that trickles a few bytes at a time
// (well above curl's own low-speed limit) is given up after a few time-outs, and so
// is the fetch of the mailbox that waits for it.
TEST_F(EwsFake, ATricklingAnswerIsGivenUpWithinTheRequestsBound) {
    using Clock = std::chrono::steady_clock;
    // A pause of 0.9 seconds stays just below the time-out of 1 second set below, so the silence
    // rule never applies. The answer would drip for 40 seconds; being done within 8 can only come
    // from the bound on the whole request.
    const json drip = {{"bytes", 3}, {"interval", 0.9}, {"for", 40}};
    auto c = Communicator();
    c->Connection()->Options().timeoutMs = 1000;
    std::string error;
    fake_.Fault("GetFolder", "trickle", 1, "", "", drip);
    auto start = Clock::now();
    EXPECT_THROW(c->CheckConnection(error), EEWSTransportError);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));

    fake_.Deliver(json::array({{{"subject", "Waiting"}, {"body", "<SMS></SMS>"}}}));
    // Built by hand instead of with Provider(), because the short time-out has to be in Transport
    // before Connect is called.
    auto p = std::make_unique<TExchangeEWSProvider>();
    p->Transport.trustedCAFile = fake_.CAFile();
    p->Transport.timeoutMs = 1000;
    p->Connect(fake_.User(), fake_.Password(), fake_.HttpsUrl(), "", "", "", "", "", false);
    // Queued after Connect and on FindItem, so it hits the listing inside GetNewMails. The failed
    // fetch must leave the mail unread, otherwise the second fetch would not find it.
    fake_.Fault("FindItem", "trickle", 1, "", "", drip);
    start = Clock::now();
    EXPECT_THROW(p->GetNewMails(), Exception);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    // The next fetch finds the mail.
    EXPECT_EQ(p->GetNewMails().size(), 1u);
}

TEST_F(EwsFake, SendWithAnAttachmentMakesTheFourRequestsInOrder) {
    fake_.Reset({{"strict", true}});
    test::TempDir dir;
    {
        // The inner block closes the stream, which writes out its buffer, before the attachment is
        // read from the file.
        std::ofstream f(dir / "reply.htm", std::ios::binary);
        f << "<html><body>Sent &amp; done</body></html>";
    }
    auto provider = Provider();
    fake_.ClearLog();
    // The file on disk is called reply.htm but the mail shows the second argument, Text.htm, as
    // the check of the outbox confirms.
    talvo::TAttachment attachment(dir / "reply.htm", "Text.htm");
    // The control character is not allowed in XML 1.0, so the client has to drop it: "Body\x01
    // text" arrives as "Body text". The space after the escape matters, because a hexadecimal
    // digit there would be taken as part of it. The argument TalvoSMSOK becomes the end of the
    // item class, IPM.Note.TalvoSMSOK.
    ASSERT_TRUE(provider->SendMessage("Body\x01 text", "ann@example.com", "Re: 1", "", "TalvoSMSOK", &attachment));
    // The order is forced by the protocol: an attachment can only be added to an item that exists,
    // so the mail is first saved unsent, then given its attachment, then sent. Adding the
    // attachment changes the item's change key, and SendItem has to use the new one.
    const std::vector<std::string> expected = {"GetFolder", "GetFolder", "CreateItem", "CreateAttachment", "SendItem"};
    EXPECT_EQ(fake_.Operations(), expected);
    const auto log = fake_.Log();
    EXPECT_TRUE(Has(log[2], "MessageDisposition=\"SaveOnly\""));
    // The fake in strict mode refuses any key but the one CreateAttachment returned.
    const auto outbox = fake_.Outbox();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0]["item_class"], "IPM.Note.TalvoSMSOK");
    EXPECT_EQ(outbox[0]["subject"], "Re: 1");
    EXPECT_EQ(outbox[0]["body"], "Body text");
    ASSERT_EQ(outbox[0]["attachments"].size(), 1u);
    EXPECT_EQ(outbox[0]["attachments"][0]["name"], "Text.htm");
    EXPECT_EQ(base64::DecodeLenient(outbox[0]["attachments"][0]["content"].get<std::string>()),
              "<html><body>Sent &amp; done</body></html>");
    // A sent mail must not leave its saved copy behind in Drafts.
    for (const auto& item : fake_.Items()) EXPECT_NE(item["folder"], "Drafts");
}

TEST_F(EwsFake, FailedSendDeletesTheDraft) {
    test::TempDir dir;
    {
        std::ofstream f(dir / "reply.htm");
        f << "x";
    }
    auto provider = Provider();
    // The fault is for one request, and still the call fails: SendItem is not tried again, as a
    // second attempt would have succeeded. The saved draft already exists at this point, so the
    // failure has something to clean up.
    fake_.Fault("SendItem", "code", 1, "ErrorQuotaExceeded", "The mailbox is full.");
    talvo::TAttachment attachment(dir / "reply.htm", "reply.htm");
    try {
        provider->SendMessage("t", "ann@example.com", "s", "", "X", &attachment);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The server's text for the failed SendItem reaches the caller unchanged; deleting the
        // draft afterwards does not replace it.
        EXPECT_STREQ(e.what(), "The mailbox is full.");
    }
    EXPECT_TRUE(fake_.Outbox().empty());
    const auto items = fake_.Items();
    ASSERT_EQ(items.size(), 1u);
    // The draft is moved to Deleted Items, not erased, so it is the one item left in the mailbox.
    EXPECT_EQ(items[0]["folder"], "Deleted Items");
}

TEST_F(EwsFake, SendToANameOnlyIsRefusedByTheServer) {
    auto provider = Provider();
    EXPECT_THROW(provider->SendMessage("t", "Not An Address", "s", "", "X", nullptr), Exception);
    EXPECT_TRUE(fake_.Outbox().empty());
}

TEST_F(EwsFake, AnExistingSubFolderIsReused) {
    fake_.Reset({{"folders", json::array({{{"name", "SMS"}, {"parent", "inbox"}}})}});
    auto c = Communicator();
    std::unique_ptr<TMessagesFolder> inbox, sub;
    std::string error;
    ASSERT_TRUE(c->GetMessageFolder(rfinbox, inbox, error)) << error;
    // The name is matched without regard to case: "sms" finds the existing SMS, and the folder
    // returned carries the server's spelling.
    ASSERT_TRUE(inbox->CreateSubFolder("sms", sub, error)) << error;
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->DisplayName(), "SMS");
    ASSERT_TRUE(inbox->CreateSubFolder("Archive", sub, error)) << error;
    EXPECT_FALSE(sub->Id().IsEmpty());
    // The first FindFolder finds SMS and nothing more is needed. The second finds no Archive, so
    // CreateFolder follows. Searching first is what keeps a repeated call from making a second
    // folder.
    const std::vector<std::string> expected = {"GetFolder", "FindFolder", "FindFolder", "CreateFolder"};
    EXPECT_EQ(fake_.Operations(), expected);
}

// ---------------------------------------------------------------- the provider's mails

json Mail(const std::string& subject, const json& sender) {
    // The body is derived from the subject, so a test can tell from the text alone which mail it
    // holds. Both from and sender are set to the same person, and the tests need not care which
    // one the client reads.
    return {{"subject", subject}, {"body", "Text of " + subject}, {"from", sender}, {"sender", sender}};
}

TEST_F(EwsFake, ReadMarkMoveAndRemoveWithFreshChangeKeys) {
    // In strict mode the fake refuses an outdated change key. Marking a mail read gives it a new
    // one, so the move that follows works only if the mail object has taken over the key from the
    // UpdateItem answer.
    fake_.Reset({{"strict", true},
                 {"messages", json::array({Mail("one", {{"name", "Ann"}, {"email", "ann@example.com"}}),
                                           Mail("two", {{"name", "Bob"}, {"email", "bob@example.com"}}),
                                           Mail("three", {{"email", "cy@example.com"}})})}});
    auto provider = Provider();
    MailList mails = provider->GetNewMails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0]->GetSender(), "ann@example.com");
    EXPECT_EQ(mails[0]->GetSubject(), "one");
    EXPECT_EQ(mails[0]->GetText(), "Text of one");

    fake_.ClearLog();
    mails[0]->SetMailRead(true);
    EXPECT_TRUE(mails[0]->MoveToFolder("SMS"));
    // After the read mark, the first FindFolder looks for SMS and finds nothing. The provider then
    // gets the inbox, searches below it, creates the folder there and moves the mail.
    const std::vector<std::string> first = {"UpdateItem", "FindFolder", "GetFolder", "FindFolder", "CreateFolder",
                                            "MoveItem"};
    EXPECT_EQ(fake_.Operations(), first);

    fake_.ClearLog();
    mails[1]->SetMailRead(true);
    EXPECT_TRUE(mails[1]->MoveToFolder("sms"));
    // The folder exists by now, so one search is enough and the steps that create it fall away.
    // The different spelling must not lead to a second folder.
    const std::vector<std::string> second = {"UpdateItem", "FindFolder", "MoveItem"};
    EXPECT_EQ(fake_.Operations(), second);

    mails[2]->SetMailRead(true);
    EXPECT_FALSE(mails[2]->GetRemoved());
    EXPECT_TRUE(mails[2]->Remove());
    EXPECT_TRUE(mails[2]->GetRemoved());

    int smsFolders = 0;
    std::string inboxId;
    // The inbox is found by its distinguished mark and not by its display name; its id is then
    // needed to prove that SMS was created directly below it.
    for (const auto& f : fake_.Folders())
        if (f["distinguished"] == "inbox") inboxId = f["id"];
    for (const auto& f : fake_.Folders())
        if (f["name"] == "SMS") {
            ++smsFolders;
            EXPECT_EQ(f["parent"], inboxId);
        }
    EXPECT_EQ(smsFolders, 1);
    std::map<std::string, std::string> where;
    for (const auto& item : fake_.Items()) where[item["subject"]] = item["folder"];
    EXPECT_EQ(where["one"], "SMS");
    EXPECT_EQ(where["two"], "SMS");
    EXPECT_EQ(where["three"], "Deleted Items");
    // The read mark has to survive the move and the removal, which is why it is checked at the end
    // and for the removed mail as well.
    for (const auto& item : fake_.Items()) EXPECT_TRUE(item["is_read"].get<bool>()) << item["subject"];
}

TEST_F(EwsFake, MailsCarryTheirInternetMessageId) {
    json given = Mail("one", {{"email", "ann@example.com"}});
    given["internet_message_id"] = "<CAF=one.42@mail.example.com>";
    fake_.Reset({{"messages", json::array({given, Mail("two", {{"email", "bob@example.com"}})})}});
    auto provider = Provider();
    MailList mails = provider->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);
    // Without the angle brackets, as the IMAP mail gives it.
    EXPECT_EQ(mails[0]->MessageId(), "CAF=one.42@mail.example.com");
    // This mail was given no id in the test, so there is no exact value to compare with: it has to
    // be present, different from the other one and, below, the same on the next fetch.
    EXPECT_FALSE(mails[1]->MessageId().empty());
    EXPECT_NE(mails[1]->MessageId(), mails[0]->MessageId());
    const auto fetches = Requests("GetItem");
    ASSERT_FALSE(fetches.empty());
    EXPECT_TRUE(Has(fetches[0], "message:InternetMessageId"));

    // The same mail fetched again is known by the same id.
    MailList again = provider->GetNewMails();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]->MessageId(), mails[0]->MessageId());
    EXPECT_EQ(again[1]->MessageId(), mails[1]->MessageId());
}

// A mail moved first is marked read in its new folder: the move gives it a new id.
TEST_F(EwsFake, AMovedMailIsMarkedReadWhereItWent) {
    fake_.Reset({{"strict", true}, {"messages", json::array({Mail("one", {{"email", "ann@example.com"}})})}});
    auto provider = Provider();
    MailList mails = provider->GetNewMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0]->MoveToFolder("SMS"));
    mails[0]->SetMailRead(true);
    ASSERT_EQ(fake_.Items().size(), 1u);
    EXPECT_EQ(fake_.Items()[0]["folder"], "SMS");
    EXPECT_TRUE(fake_.Items()[0]["is_read"].get<bool>());
}

TEST_F(EwsFake, MailActionsTryThreeTimesThenRaise) {
    fake_.Reset({{"messages", json::array({Mail("one", {{"email", "ann@example.com"}})})}});
    auto provider = Provider();
    MailList mails = provider->GetNewMails();
    ASSERT_EQ(mails.size(), 1u);
    // Two error answers and then success: the third attempt gets through and SetMailRead returns
    // normally, after three requests.
    fake_.Fault("UpdateItem", "code", 2, "ErrorServerBusy", "busy");
    mails[0]->SetMailRead(true);
    // Three dropped connections use up the three attempts, so the last failure is raised. Together
    // with the case above this shows that both kinds of failure, an error in the answer and a lost
    // connection, are tried again.
    fake_.Fault("MoveItem", "drop", 3);
    try {
        mails[0]->MoveToFolder("Inbox");
        ADD_FAILURE() << "no exception";
    } catch (const Exception&) {
    }
    EXPECT_EQ(Requests("UpdateItem").size(), 3u);
    EXPECT_EQ(Requests("MoveItem").size(), 3u);
}

TEST_F(EwsFake, ExchangeSendersResolveOnlyToASingleMailbox) {
    // The first sender matches Ann by her Exchange address. "Sales" fits both Sales East and Sales
    // West, and cn=nobody fits no entry. In the last two cases GetSender has to give back the
    // address as it stood in the mail.
    fake_.Reset({{"directory", json::array({{{"name", "Ann Lee"}, {"smtp", "ann@example.com"}, {"ex", "/o=Org/cn=ann"}},
                                            {{"name", "Sales East"}, {"smtp", "east@example.com"}},
                                            {{"name", "Sales West"}, {"smtp", "west@example.com"}}})},
                 {"messages", json::array({Mail("ex", {{"email", "/o=Org/cn=ann"}, {"routing", "EX"}}),
                                           Mail("ambiguous", {{"email", "Sales"}, {"routing", "EX"}}),
                                           Mail("unknown", {{"email", "/o=Org/cn=nobody"}, {"routing", "EX"}})})}});
    auto provider = Provider();
    MailList mails = provider->GetNewMails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0]->GetSender(), "ann@example.com");
    // Two candidates: the mail is not attributed to either.
    EXPECT_EQ(mails[1]->GetSender(), "Sales");
    EXPECT_EQ(mails[2]->GetSender(), "/o=Org/cn=nobody");
    // Taken after each sender has been asked for once. Asking again for the ambiguous one must not
    // raise the count: a failed resolution is remembered like a successful one, so reading the
    // sender repeatedly costs no requests.
    const size_t resolutions = Requests("ResolveNames").size();
    EXPECT_EQ(mails[1]->GetSender(), "Sales");
    EXPECT_EQ(Requests("ResolveNames").size(), resolutions);
}

TEST_F(EwsFake, MissingInboxRaisesWithTheServersText) {
    auto provider = Provider();
    // Queued after Provider(), so that Connect does not use it up. A single fault is enough to
    // make GetNewMails fail: the lookup of the inbox is not repeated there, unlike the one made
    // while connecting.
    fake_.Fault("GetFolder", "code", 1, "ErrorFolderNotFound", "The specified folder could not be found.");
    try {
        provider->GetNewMails();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The specified folder could not be found.");
    }
    fake_.Fault("GetFolder", "drop", 1);
    try {
        provider->GetNewMails();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // For a lost connection there is no server text to pass on, so the test asks only that the
        // message is not empty.
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST_F(EwsFake, ProviderConnectsAfterTwoErrors) {
    // Queued before the provider exists, since Connect sends the requests. Two failures and one
    // success make the three GetFolder requests counted below.
    fake_.Fault("GetFolder", "code", 2, "ErrorServerBusy", "busy");
    auto provider = Provider();
    EXPECT_TRUE(provider->GetIsProviderConnected());
    EXPECT_EQ(Requests("GetFolder").size(), 3u);
}

TEST_F(EwsFake, ProviderConnectFailureTexts) {
    // Three faults cover each of the attempts Connect makes; with two it would succeed, as the
    // test above shows.
    fake_.Fault("GetFolder", "code", 3, "ErrorAccessDenied", "Access is denied.");
    try {
        Provider();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The text is made of the exception's class name, the server's message and a closing full
        // stop. The server's message ends with a full stop of its own, hence the two.
        EXPECT_STREQ(e.what(), "Exception: Access is denied..");
    }
    fake_.ClearLog();
    fake_.Fault("GetFolder", "drop", 1);
    try {
        Provider();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("EEWSTransportError: ")) << e.what();
    }
    // A transport failure is not tried again while connecting: one request and the exception
    // follows. An error answer from the server gets three attempts, so the two cases must be kept
    // apart.
    EXPECT_EQ(Requests("GetFolder").size(), 1u);
}

// ---------------------------------------------------------------- contacts and address lists

TEST_F(EwsFake, ContactFolderOfManyContacts) {
    // 230 contacts fill pages of 100, 100 and 30, which gives the three FindItem and three GetItem
    // requests below. The numbers in the names have leading zeros and start at 000, so entry 229
    // of the result is person229 if the order was kept.
    fake_.Reset({{"bulk_contacts", {{"count", 230}}}});
    auto provider = Provider();
    fake_.ClearLog();
    const auto pairs = provider->GetContacts("Contacts");
    ASSERT_EQ(pairs.size(), 230u);
    // In the pairs the address is the key and the display name is the value, not the other way
    // round.
    EXPECT_EQ(pairs[0].Key, "person000@example.com");
    EXPECT_EQ(pairs[0].Value, "Person 000");
    EXPECT_EQ(pairs[229].Key, "person229@example.com");
    EXPECT_EQ(Requests("FindItem").size(), 3u);
    EXPECT_EQ(Requests("GetItem").size(), 3u);
    EXPECT_TRUE(Has(Requests("GetItem")[0], "FieldIndex=\"CompanyMainPhone\""));
}

TEST_F(EwsFake, AddressBooksListTheGlobalListFirst) {
    // Partners is placed below the inbox, so it is listed only if the search covers the whole
    // folder tree.
    fake_.Reset({{"contact_folders", json::array({{{"name", "Team"}}, {{"name", "Partners"}, {"parent", "inbox"}}})}});
    auto provider = Provider();
    // The folders in the server's order (depth first), after the global list.
    const std::vector<std::string> expected = {"Global Address List", "Partners", "Contacts", "Team"};
    EXPECT_EQ(provider->GetAddressBookList(), expected);
    // The request restricts the search to contact folders by their class; otherwise mail folders
    // such as the inbox would be offered as address books.
    EXPECT_TRUE(Has(Requests("FindFolder")[0], "IPF.Contact"));
}

TEST_F(EwsFake, UnknownContactFolder) {
    auto c = Communicator();
    ContactList contacts;
    std::string error;
    EXPECT_FALSE(c->GetContacts("Nowhere", contacts, error));
    EXPECT_EQ(error, "Folder doesn't found.");
    auto provider = Provider();
    // The same condition is reported in two ways: the communicator returns false and fills in the
    // error, the provider turns that into an exception.
    EXPECT_THROW(provider->GetContacts("Nowhere"), Exception);
}

TEST_F(EwsFake, ContactFolderFoundOnTheServerByName) {
    fake_.Reset({{"contact_folders", json::array({{{"name", "Team"}}})},
                 {"contacts", json::array({{{"folder", "Team"}, {"given", "Ann"}, {"surname", "Lee"},
                                            {"email", "ann@example.com"}}})}});
    auto c = Communicator();
    ContactList contacts;
    std::string error;
    ASSERT_TRUE(c->GetContacts("team", contacts, error)) << error;
    ASSERT_EQ(contacts.size(), 1u);
    // The contact was set up with a given name and a surname but no display name, and comes out as
    // "Ann Lee".
    EXPECT_EQ(contacts[0]->GetDisplayName(), "Ann Lee");
    // The name goes to the server as the caller wrote it, in lower case, and still finds Team.
    EXPECT_TRUE(Has(Requests("FindFolder")[0], "<t:Constant Value=\"team\"/>"));
}

// Shared by the two tests of the global list so that both ways of reading it are measured against
// the same people. Room 1 has no address and must be left out, since a contact without one cannot
// be used as a sender or recipient.
json Directory() {
    return json::array({{{"name", "Ann Lee"}, {"given", "Ann"}, {"surname", "Lee"}, {"smtp", "ann@example.com"},
                         {"ex", "/o=Org/cn=ann"}, {"phones", {{"MobilePhone", "+3585001"}}}},
                        {{"name", "Bob"}, {"smtp", "bob@example.com"}},
                        {{"name", "Room 1"}}});
}

TEST_F(EwsFake, GlobalAddressListOnAVersion14Server) {
    fake_.Reset({{"major_version", 14}, {"directory", Directory()}});
    auto provider = Provider();
    fake_.ClearLog();
    // "Global Address List" is a name the provider handles itself: no folder search is sent, and
    // ResolveNames is the only operation in the log.
    const auto pairs = provider->GetContacts("Global Address List");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].Key, "ann@example.com");
    EXPECT_EQ(pairs[0].Value, "Ann Lee");
    EXPECT_EQ(pairs[1].Key, "bob@example.com");
    const std::vector<std::string> expected = {"ResolveNames"};
    EXPECT_EQ(fake_.Operations(), expected);
    EXPECT_TRUE(Has(fake_.Log()[0], "<m:UnresolvedEntry>SMTP</m:UnresolvedEntry>"));
}

TEST_F(EwsFake, GlobalAddressListOnAVersion15Server) {
    json directory = Directory();
    // This entry is listed like the others, but its details cannot be read. It must cost the list
    // nothing more than itself.
    directory.push_back({{"name", "Broken"}, {"smtp", "broken@example.com"}, {"broken", true}});
    fake_.Reset({{"major_version", 15}, {"directory", directory}});
    auto c = Communicator();
    ContactList contacts;
    std::string error;
    ASSERT_TRUE(c->GetGlobalAddressList(contacts, error)) << error;
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0]->Email(), "ann@example.com");
    EXPECT_EQ(contacts[0]->fMobilePhone, "+3585001");
    EXPECT_EQ(contacts[1]->Email(), "bob@example.com");
    const auto find = Requests("FindPeople");
    ASSERT_EQ(find.size(), 1u);
    // FindPeople and GetPersona exist from Exchange 2013 on, so these requests have to name that
    // schema. Under the older version used for the first contact the server would not know them.
    EXPECT_EQ(find[0]["version"], "Exchange2013");
    EXPECT_TRUE(Has(find[0], "MaxEntriesReturned=\"10000\""));
    EXPECT_TRUE(Has(find[0], "<t:DistinguishedFolderId Id=\"directory\"/>"));
    const auto personas = Requests("GetPersona");
    // Four people in the directory, three requests for details and two contacts: Room 1 has no
    // address, and the broken entry is dropped after the attempt to read it.
    ASSERT_EQ(personas.size(), 3u);
    for (const auto& p : personas) EXPECT_EQ(p["version"], "Exchange2013");
}

// ---------------------------------------------------------------- NTLM

// The fake with NTLM only: libcurl's NTLM handshake, checked by the fake
// against its account (NTLMv2 with a real NT hash).
class EwsNtlm : public EwsFake {
protected:
    static constexpr const char* kDomain = "TALVO";

    // One mail is unread and one is read, so a test that finds a single message has also shown
    // that the filter works over NTLM.
    void SetUp() override {
        fake_.Reset({{"auth", json::array({"NTLM"})},
                     {"domain", kDomain},
                     {"messages", json::array({{{"subject", "Hello over NTLM"}, {"body", "Text"}, {"is_read", false}},
                                               {{"subject", "Already read"}, {"is_read", true}}})}});
    }

    // Domain, backslash, user name, the usual form of a Windows account. The fake writes the same
    // form into its log after "NTLMv2 ".
    std::string Login() { return std::string(kDomain) + "\\" + fake_.User(); }

    // Every authentication step the fake saw, in order.
    json AuthSteps() {
        // The control address is made from the plain HTTP one: everything from "/EWS/" on is
        // replaced by "/control/auth". Plain HTTP is enough here and spares this helper the CA
        // file. Unlike the log, this list also holds the attempts that were refused.
        std::string url = fake_.HttpUrl();
        url = url.substr(0, url.find("/EWS/")) + "/control/auth";
        CURL* c = curl_easy_init();
        std::string answer;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // An empty string switches proxies off, including any that the environment names in
        // http_proxy. Without it the request for a loopback address could be sent to a proxy.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        // The plus turns the lambda into a plain function pointer, which is needed because
        // curl_easy_setopt takes variable arguments and would otherwise receive the lambda object.
        // Returning any number other than the bytes offered would make libcurl abort the transfer.
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
        const CURLcode rc = curl_easy_perform(c);
        // Done before the result is checked, so the handle is also freed when the next line
        // throws.
        curl_easy_cleanup(c);
        if (rc != CURLE_OK) throw std::runtime_error("fake EWS /control/auth failed");
        return json::parse(answer);
    }
};

TEST_F(EwsNtlm, FindAndFetchOverHttpsAndHttp) {
    const std::string account = "NTLMv2 " + Login();
    for (const std::string& url : {fake_.HttpsUrl(), fake_.HttpUrl()}) {
        SCOPED_TRACE(url);
        // Clears the authentication steps together with the log. The second round compares the two
        // counts again, and steps left over from HTTPS would upset the ratio.
        fake_.ClearLog();
        TEWSCommunicator c(Login(), fake_.Password(), url, "", "", "", "");
        c.Connection()->Options().trustedCAFile = fake_.CAFile();
        std::unique_ptr<TMessagesFolder> inbox;
        std::string error;
        ASSERT_TRUE(c.GetMessageFolder(rfinbox, inbox, error)) << error;
        MessageList messages;
        ASSERT_TRUE(c.GetMessages(inbox.get(), &messages, true, error)) << error;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]->Subject(), "Hello over NTLM");
        EXPECT_EQ(messages[0]->Body(), "Text");

        const auto log = fake_.Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(Requests("FindItem").size(), 1u);
        EXPECT_EQ(Requests("GetItem").size(), 1u);
        for (const auto& e : log) EXPECT_EQ(e["auth"], account) << e["op"];

        // Each request: an anonymous try (libcurl closes its connection, as
        // reuse is forbidden), then type 1 and type 3 on one connection, a new
        // one for every request.
        const auto steps = AuthSteps();
        // Must be an ASSERT: the loop reads three steps at a time and would run past the end if
        // the number were not a multiple of three. Three requests, for example, give nine steps.
        ASSERT_EQ(steps.size(), 3 * log.size()) << steps.dump();
        std::set<int> connections;
        for (size_t i = 0; i < steps.size(); i += 3) {
            const auto &anonymous = steps[i], &negotiate = steps[i + 1], &authenticate = steps[i + 2];
            EXPECT_EQ(anonymous["step"], "anonymous");
            // The 401 in the first two steps is the normal course of NTLM and no failure: the
            // first makes the server name its methods, the second carries its challenge. The third
            // step alone is answered with 200.
            EXPECT_EQ(anonymous["status"], 401);
            EXPECT_EQ(negotiate["step"], "negotiate");
            EXPECT_EQ(negotiate["status"], 401);
            EXPECT_EQ(authenticate["step"], "authenticate");
            EXPECT_EQ(authenticate["status"], 200);
            EXPECT_EQ(authenticate["variant"], "NTLMv2");
            // NTLM authenticates a connection and not a request, so the answer to the challenge
            // has to arrive on the connection that received the challenge.
            EXPECT_EQ(negotiate["conn"], authenticate["conn"]) << steps.dump();
            // insert reports false for a number already in the set, so this fails as soon as two
            // requests share an authenticated connection.
            EXPECT_TRUE(connections.insert(authenticate["conn"].get<int>()).second) << steps.dump();
        }
    }
}

TEST_F(EwsNtlm, RefusedAccountsGiveTheHttpError) {
    struct Case {
        std::string login;
        std::string password;
        std::string refusal;
    };
    // The first case has the right account and a wrong password. The others keep the right
    // password and change the account: no domain, a different domain, an unknown user. The refusal
    // shows how the login was split: without a domain the part before the backslash is empty, and
    // an address after the backslash stays whole as the user name.
    const Case cases[] = {
        {Login(), "wrong", "wrong NTLMv2 response for TALVO\\" + fake_.User()},
        {fake_.User(), fake_.Password(), "unknown account \\" + fake_.User()},
        {"OTHER\\" + fake_.User(), fake_.Password(), "unknown account OTHER\\" + fake_.User()},
        {std::string(kDomain) + "\\someone@example.com", fake_.Password(),
         "unknown account TALVO\\someone@example.com"},
    };
    // NTLM does not send the password, so plain http:// gets the same answer.
    for (const std::string& url : {fake_.HttpsUrl(), fake_.HttpUrl()})
        for (const auto& k : cases) {
            SCOPED_TRACE(url + " " + k.login + " / " + k.password);
            fake_.ClearLog();
            TEWSConnection c(k.login, k.password, url, "", "", "", "");
            c.Options().trustedCAFile = fake_.CAFile();
            std::string error;
            try {
                c.CheckConnection(error);
                ADD_FAILURE() << "no exception";
            } catch (const EEWSTransportError& e) {
                EXPECT_STREQ(e.what(), "HTTP error 401");
            }
            EXPECT_TRUE(fake_.Log().empty());
            // The log is empty for a refused login, so the list of steps is the only place that
            // shows how far it got. It must end with a complete authenticate step: the client sent
            // its answer and the server turned it down, which a missing handshake would not show.
            const auto steps = AuthSteps();
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.back()["step"], "authenticate");
            EXPECT_EQ(steps.back()["status"], 401);
            EXPECT_EQ(steps.back()["error"], k.refusal);
        }
}

TEST_F(EwsNtlm, BasicAndNtlmOfferedOverPlainHttpUsesNtlm) {
    // Basic is named first on purpose. Over plain HTTP the client must not simply take the first
    // method offered, but the one that does not send the password.
    fake_.Reset({{"auth", json::array({"Basic", "NTLM"})}, {"domain", kDomain}});
    TEWSConnection c(Login(), fake_.Password(), fake_.HttpUrl(), "", "", "", "");
    std::string error;
    EXPECT_TRUE(c.CheckConnection(error)) << error;
    const auto log = fake_.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["auth"], "NTLMv2 " + Login());

    // Refused although Basic was offered too: the hint about Basic over
    // http:// would mislead.
    TEWSConnection refused(Login(), "wrong", fake_.HttpUrl(), "", "", "", "");
    try {
        refused.CheckConnection(error);
        ADD_FAILURE() << "no exception";
    } catch (const EEWSTransportError& e) {
        // The exact text matters: it excludes the longer message about Basic that the client gives
        // when the server offers nothing else over plain HTTP.
        EXPECT_STREQ(e.what(), "HTTP error 401");
    }
    // The refused login did not fall back to Basic and get through that way: the log still holds
    // just the first request.
    EXPECT_EQ(fake_.Log().size(), 1u);
}

}  // namespace
}  // namespace talvo::ews
