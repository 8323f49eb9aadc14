#pragma once
// The campaign rig: a private installation with the real relaygate, the private
// dovecot and SMTP sink and the fake gateway program; a burst of numbered request
// mails, and the tally of what became of each.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "core/Text.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "e2e/RoadKit.h"
#include "faults/HangGuard.h"
#include "faults/Knobs.h"
#include "mail/MailPeers.h"
#include "support/ChildProcess.h"
#include "support/EngineTables.h"
#include "support/FirebirdServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {

// The kinds of request in a burst, in turn.
enum class RequestKind { Xml, Bulk, EmailSms, WrongNumber };
constexpr int kKinds = 4;

inline const char* KindName(RequestKind k) {
    switch (k) {
    case RequestKind::Xml: return "XML SMS";
    case RequestKind::Bulk: return "bulk SMS";
    case RequestKind::EmailSms: return "e-mail SMS";
    case RequestKind::WrongNumber: return "wrong number";
    }
    return "?";
}

// One request of the burst: number i decides its kind, sender and recipients.
struct Request {
    int number = 0;
    RequestKind kind = RequestKind::Xml;
    std::string sender;
    std::vector<std::string> phones;  // as the gateway sees them (no plus)
    bool keyless = false;             // sent without a Message-ID, as alert scripts often are

    static Request Make(int i) {
        Request r;
        r.number = i;
        r.kind = static_cast<RequestKind>(i % kKinds);
        const std::string base = "41790" + Pad(i, 6);
        switch (r.kind) {
        case RequestKind::Xml: r.sender = "alice@example.test"; r.phones = {base + "0"}; break;
        case RequestKind::Bulk:
            r.sender = "bob@example.test";
            r.phones = {base + "1", base + "2", base + "3"};
            break;
        case RequestKind::EmailSms: r.sender = "carol@example.test"; r.phones = {base + "4"}; break;
        case RequestKind::WrongNumber: r.sender = "alice@example.test"; break;
        }
        return r;
    }
    bool ExpectsRows() const { return !phones.empty(); }
    // The XML SMS ask for a delivery report, so each gets one status mail.
    bool WantsDeliveryReport() const { return kind == RequestKind::Xml; }

    // The request mail.
    std::string Mail() const {
        const std::string tag = "Req " + std::to_string(number);
        std::string subject = tag, body;
        switch (kind) {
        case RequestKind::Xml:
            body = "<SMS><PhoneNumber>+" + phones[0] + "</PhoneNumber><Text>Text " + tag + "</Text><Guid>G-" +
                   std::to_string(number) + "</Guid>" + (WantsDeliveryReport() ? "<IsDelivery>1</IsDelivery>" : "") +
                   "</SMS>";
            break;
        case RequestKind::Bulk:
            body = "<BulkSMS><Recipients>";
            for (const auto& p : phones) body += "<R><P>+" + p + "</P></R>";
            body += "</Recipients><Text>Text " + tag + "</Text><Guid>G-" + std::to_string(number) + "</Guid></BulkSMS>";
            break;
        case RequestKind::EmailSms:
            subject = "[sms] " + tag;
            body = "@@rc +" + phones[0] + "@@ Text " + tag;
            break;
        case RequestKind::WrongNumber:
            body = "<SMS><PhoneNumber>12ab" + std::to_string(number) + "</PhoneNumber><Text>Text " + tag +
                   "</Text></SMS>";
            break;
        }
        const std::string messageId =
            keyless ? std::string() : "Message-ID: <req-" + std::to_string(number) + "@campaign.test>\r\n";
        return "From: " + sender + "\r\nTo: sms@example.test\r\nSubject: " + subject + "\r\n" + messageId +
               "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    }

    static std::string Pad(int i, size_t width) {
        std::string s = std::to_string(i);
        return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
    }
};

// An alert storm: alike request mails without a Message-ID (the same sender,
// subject and text, one SMS to one number each), more than one disposal takes, all
// waiting when relaygate starts, so that one tick handles them.
struct Storm {
    static constexpr const char* kPhone = "41799990000";  // as the gateway sees it
    static constexpr const char* kSubject = "Alert: disk full on db1";
    int mails = 0;

    static std::string Mail() {
        return std::string("From: alice@example.test\r\nTo: sms@example.test\r\nSubject: ") + kSubject +
               "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "<SMS><PhoneNumber>+" + kPhone + "</PhoneNumber><Text>Disk full on db1</Text></SMS>\r\n";
    }
};

// What became of a burst.
struct Tally {
    int requests = 0;
    int kills = 0;
    std::map<std::string, int> outcomes;      // per kind of outcome
    std::vector<std::string> sentTwice;       // one line per SMS sent more than once
    int sentTwiceInWindow = 0;                // of those: the kill came right after the gateway accepted
    int sentTwiceOutsideWindow = 0;
    int rowsTwice = 0;                        // numbers with more than one journal row
    int mailsLost = 0;                        // requests with no outcome
    int unreadLeft = 0;                       // mails still unread in the inbox
    int readLeftInInbox = 0;                  // handled, marked read, not yet moved when the kill came
    int unreadInSmsFolder = 0;                // moved to the SMS folder and left unread there
    int repliesLost = 0;
    int repliesDuplicated = 0;
    int repliesQueuedTwice = 0;               // of those: the reply queue got the reply more than once
    int repliesDuplicatedInWindow = 0;        // of the rest: the kill came right after the SMTP server took it
    int partialRequests = 0;                  // some but not all rows of a request
    int sentWithoutReply = 0;                 // of repliesLost: the SMS went, its status reply did not
    int keylessMails = 0;                     // requests sent without a Message-ID
    int keylessTwice = 0;                     // of those: journalled or answered more than once
    int alikeKeyless = 0;                     // the storm's alike mails without a Message-ID
    int alikeKeylessTwice = 0;                // of those: journalled more than once
    int failedCloses = 0;                     // SMS the gateway took whose close failed
    int sentTwiceAfterFailedClose = 0;        // of those: sent again
    int consoleChanges = 0;                   // queued SMS the console deleted or held during the burst
    int sentAfterChange = 0;                  // of those: sent although the change came first
    std::vector<std::string> details;

    std::string Summary() const {
        std::string s;
        s += "requests: " + std::to_string(requests) + "\n";
        s += "kills: " + std::to_string(kills) + "\n";
        s += "outcomes:";
        for (const auto& [k, n] : outcomes) s += " " + k + "=" + std::to_string(n);
        s += "\n";
        s += "SMS sent twice: " + std::to_string(sentTwice.size()) + " (after a kill between the gateway's "
             "acceptance and its commit: " + std::to_string(sentTwiceInWindow) + ", elsewhere: " +
             std::to_string(sentTwiceOutsideWindow) + ")\n";
        for (const auto& l : sentTwice) s += "  " + l + "\n";
        s += "numbers journalled twice: " + std::to_string(rowsTwice) + "\n";
        s += "requests stored in part: " + std::to_string(partialRequests) + "\n";
        s += "mails lost: " + std::to_string(mailsLost) + " (left unread: " + std::to_string(unreadLeft) +
             "; handled and read but left in the inbox: " + std::to_string(readLeftInInbox) +
             "; handled and left unread in the SMS folder: " + std::to_string(unreadInSmsFolder) + ")\n";
        s += "replies lost: " + std::to_string(repliesLost) + " (SMS sent without its status reply: " +
             std::to_string(sentWithoutReply) + ")\n";
        s += "replies duplicated: " + std::to_string(repliesDuplicated) + " (queued twice: " +
             std::to_string(repliesQueuedTwice) + "; sent again after a kill between the SMTP server's acceptance "
             "and the reply's removal from the queue: " + std::to_string(repliesDuplicatedInWindow) + ")\n";
        s += "keyless mails handled twice: " + std::to_string(keylessTwice) + " (of " + std::to_string(keylessMails) +
             " keyless mails)\n";
        s += "alike keyless mails handled twice: " + std::to_string(alikeKeylessTwice) + " (of " +
             std::to_string(alikeKeyless) + " alike keyless mails of a storm)\n";
        s += "SMS sent twice after a failed close: " + std::to_string(sentTwiceAfterFailedClose) + " (of " +
             std::to_string(failedCloses) + " SMS whose close failed)\n";
        s += "rows sent after their delete or hold: " + std::to_string(sentAfterChange) + " (of " +
             std::to_string(consoleChanges) + " rows the console deleted or held)\n";
        for (const auto& l : details) s += "  " + l + "\n";
        return s;
    }
    bool Clean() const {
        return sentTwiceOutsideWindow == 0 && rowsTwice == 0 && mailsLost == 0 && unreadLeft == 0 &&
               readLeftInInbox == 0 && unreadInSmsFolder == 0 && repliesLost == 0 && repliesQueuedTwice == 0 &&
               repliesDuplicated == repliesDuplicatedInWindow && partialRequests == 0 && keylessTwice == 0 &&
               alikeKeylessTwice == 0 && sentTwiceAfterFailedClose == 0 && sentAfterChange == 0;
    }
};

// A queued SMS the console deleted or put on hold during the burst, and how many
// sends the gateway had taken when the change was committed.
struct ConsoleChange {
    std::string phone;  // as the gateway sees it
    bool deleted = false;
    size_t sendsBefore = 0;
};

// One moment relaygate was killed: how many gateway sends and replies there were by then.
struct KillMark {
    int number = 0;
    size_t sendsBefore = 0;
    size_t repliesBefore = 0;
    bool inReplyWindow = false;  // a queued reply was being sent, not yet removed from the queue
};

// Whether the log ends inside the send of a queued reply: from its hand-over to
// the SMTP server until its removal from the queue is committed. The removal logs
// nothing after it, so the window is open until the pass logs its next line.
inline bool LogEndsInReplySend(const std::string& log) {
    const size_t send = log.rfind("OperateResponseQueue: SendMessage");
    if (send == std::string::npos) return false;
    const size_t remove = log.find("OperateResponseQueue: RemoveResponseFromQueue", send);
    if (remove == std::string::npos) return true;
    const size_t lineEnd = log.find('\n', remove);
    return lineEnd == std::string::npos || log.find_first_not_of("\r\n", lineEnd) == std::string::npos;
}

class Campaign {
public:
    // throughServer: the database is reached through a Firebird server of the test
    // (which the test can stop) instead of the embedded engine.
    explicit Campaign(bool throughServer = false) {
        // What an earlier campaign of this process left, but for the engine folder.
        if (std::filesystem::exists(appDir))
            for (const auto& entry : std::filesystem::directory_iterator(appDir))
                if (entry.path().filename() != "firebird") std::filesystem::remove_all(entry.path());
        std::filesystem::create_directories(appDir);
        std::filesystem::copy_file(RELAYGATE_PROGRAM, appDir + "/relaygate");
        std::filesystem::permissions(appDir + "/relaygate", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        Installation installation(appDir);
        installation.Set("Mail", "TrustedCAFile", Peers().CAFile());
        installation.Set("Mail", "Timeout", "10");
        installation.Apply();
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");
        std::filesystem::remove_all(Peers().SinkDir());
        std::filesystem::create_directories(Peers().SinkDir());
        CopyTemplates(appDir, TALVO_SOURCE_DIR);

        if (throughServer) {
            dbServer = std::make_unique<FirebirdServer>();
            const std::string file = appDir + "/DB/SMSSERVER.FDB";
            if (!dbServer->ready() || !dbServer->CreateDatabase(file))
                throw std::runtime_error("the database server did not start");
            dbServer->UseFor(appDir, file);
        }
        fb::UseEngineFolder(appDir + "/firebird");
        if (!Reconnect()) throw std::runtime_error("database: " + (db->errors.empty() ? "" : db->errors.back()));
        for (const char* user : {"alice", "bob", "carol"})
            if (!db->AddUser(std::string(user) + "@example.test", user, -1, 30, "", user, "", "", "", 0))
                throw std::runtime_error("cannot add a user");
        // Every reply as the reply queue got it, kept after it is sent: a reply queued
        // twice is told from one queued once and sent twice.
        db->ExecSQL("CREATE TABLE campaign_queued (subject_field VARCHAR(350) CHARACTER SET NONE, "
                    "mail_text BLOB SUB_TYPE TEXT CHARACTER SET NONE)");
        db->ExecSQL("CREATE TRIGGER campaign_queued_ai FOR response_queue AFTER INSERT AS BEGIN "
                    "INSERT INTO campaign_queued (subject_field, mail_text) VALUES (NEW.subject_field, "
                    "NEW.mail_text); END");
    }
    ~Campaign() {
        // TALVO_FAULTS_LOG_DIR keeps relaygate's log of the run.
        if (const char* keep = std::getenv("TALVO_FAULTS_LOG_DIR"); keep && *keep) {
            std::error_code ec;
            std::filesystem::create_directories(keep, ec);
            std::filesystem::copy_file(appDir + "/Log/relaygate.log",
                                       std::string(keep) + "/relaygate-" + std::to_string(::getpid()) + ".log",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        if (relaygate) {
            relaygate->Signal(SIGTERM);
            WaitUntil([&] { return relaygate->Exited(); }, std::chrono::seconds(20), std::chrono::milliseconds(50));
            relaygate->Terminate();
        }
    }

    static MailPeers& Peers() { return MailPeers::Shared(); }

    // The test's own connection made anew (after the database server was gone).
    bool Reconnect() {
        db.reset();
        db = std::make_unique<TestConnection>(appDir);
        return db->ConnectToDB();
    }

    void StartGateway(const std::string& script) {
        gateway = std::make_unique<FakeGatewayProcess>(FAKE_GATEWAY_PROGRAM, gatewayDir, script);
        WriteRoadSettings(appDir, Peers(), gateway->Url());
    }

    // Starts relaygate and waits until it says it runs.
    bool Start() {
        const size_t before = Count(Log(), "Service started");
        relaygate = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/relaygate"}, false);
        return WaitUntil([&] { return Count(Log(), "Service started") > before; }, std::chrono::seconds(90),
                         std::chrono::milliseconds(20));
    }
    void Kill() {
        KillOutsideTheEngineTables(relaygate->Pid(), EngineLockFolder());
        WaitUntil([&] { return relaygate->Exited(); }, std::chrono::seconds(20), std::chrono::milliseconds(5));
        relaygate.reset();
    }
    bool Running() { return relaygate && !relaygate->Exited(); }
    // Where the programs' embedded engine keeps the tables they share.
    std::string EngineLockFolder() const { return appDir + "/firebird/lock"; }
    // Stops relaygate as the service manager does (SIGTERM), killing it when it takes
    // too long.
    void Stop() {
        relaygate->Signal(SIGTERM);
        if (!WaitUntil([&] { return relaygate->Exited(); }, std::chrono::seconds(60), std::chrono::milliseconds(20)))
            KillOutsideTheEngineTables(relaygate->Pid(), EngineLockFolder());
        WaitUntil([&] { return relaygate->Exited(); }, std::chrono::seconds(20), std::chrono::milliseconds(5));
        relaygate.reset();
    }

    void Deliver(const Request& r) { Peers().Deliver(r.Mail()); }
    // The storm's mails into the IMAP inbox.
    void DeliverStorm(int mails) {
        Peers().DeliverMany(std::vector<std::string>(static_cast<size_t>(mails), Storm::Mail()));
        storm.mails += mails;
    }

    // Waits until relaygate's log holds `line` after position `from`; the position
    // after it, or nothing at the limit.
    std::optional<size_t> WaitForLogLine(const std::string& line, size_t from, std::chrono::seconds limit) {
        std::optional<size_t> at;
        WaitUntil(
            [&] {
                std::ifstream in(appDir + "/Log/relaygate.log", std::ios::binary);
                in.seekg(static_cast<std::streamoff>(from));
                const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const size_t p = tail.find(line);
                if (p != std::string::npos) at = from + p + line.size();
                return at.has_value();
            },
            limit, std::chrono::milliseconds(2));
        return at;
    }

    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }
    static size_t Count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }
    size_t GatewaySends() const { return gateway ? gateway->Calls("GWT_NewSendSMSCrypt").size() : 0; }
    // The same, once the gateway's log holds no line half written.
    size_t GatewaySendsLogged() const {
        for (int i = 0; gateway && i < 100; ++i) {
            const std::string log = ReadAll(gateway->LogFile());
            if (log.empty() || log.back() == '\n') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return GatewaySends();
    }

    // What is left to do: unread mails in the inbox, queued rows (rows the console put
    // on hold stay), queued replies; nothing known while the database cannot be read.
    std::optional<std::vector<int64_t>> Outstanding() {
        try {
            int64_t unread = 0;
            for (const auto& [uid, flags] : Peers().Messages("INBOX"))
                if (flags.find("\\Seen") == std::string::npos) ++unread;
            return std::vector<int64_t>{
                unread,
                db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE is_sent = 0 AND COALESCE(scheduled_sms_state, 0) = 0"),
                db->Scalar("SELECT COUNT(*) FROM response_queue")};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    bool Settled() { return Done(Outstanding()); }
    // Settled, and the sink unchanged for a while.
    bool WaitSettled(std::chrono::seconds stall) {
        return WaitWhileMoving([&] { return Outstanding(); }, stall, "mails unread, rows and replies queued");
    }
    static bool Done(const std::optional<std::vector<int64_t>>& left) {
        return left && std::all_of(left->begin(), left->end(), [](int64_t n) { return n == 0; });
    }
    // Waits until left() tells nothing is left and the mails sent (the sink's, unless
    // mailed() counts them elsewhere) stayed the same for a few seconds. A busy machine
    // may take many times longer than a quiet one, so only a run that stopped moving
    // fails: neither what is left nor the mails sent changed for stall (the hang guard
    // bounds the whole).
    template <class Left>
    static bool WaitWhileMoving(Left left, std::chrono::seconds stall, const char* what) {
        return WaitWhileMoving(left, stall, what, [] { return Peers().SinkMessages().size(); });
    }
    template <class Left, class Mailed>
    static bool WaitWhileMoving(Left left, std::chrono::seconds stall, const char* what, Mailed mailed) {
        using Clock = std::chrono::steady_clock;
        std::optional<std::vector<int64_t>> seen;
        size_t sink = 0;
        auto movedAt = Clock::now();
        for (bool first = true;; first = false) {
            const size_t messages = mailed();
            std::optional<std::vector<int64_t>> now = left();
            const auto t = Clock::now();
            if (first || messages != sink || now != seen) {
                sink = messages;
                seen = std::move(now);
                movedAt = t;
            } else if (Done(seen) && t - movedAt > std::chrono::seconds(4)) {
                return true;
            } else if (t - movedAt > stall) {
                std::cout << "nothing moved for " << stall.count() << " s; " << what << ":";
                if (seen)
                    for (int64_t n : *seen) std::cout << " " << n;
                else
                    std::cout << " (the database could not be read)";
                std::cout << std::endl;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    Tally Evaluate(const std::vector<Request>& requests, const std::vector<KillMark>& kills,
                   const std::vector<ConsoleChange>& changes = {});

    // The installation of every campaign of this process is in one folder: the engine
    // folder in it (and its lock folder), which relaygate shares, is this process's
    // for its whole life, as the embedded engine is.
    static const TempDir& InstallationRoot() {
        static const TempDir root;
        return root;
    }
    TempDir root;
    std::string appDir = InstallationRoot() / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    TempDir gatewayDir;
    std::unique_ptr<FakeGatewayProcess> gateway;
    std::unique_ptr<FirebirdServer> dbServer;
    std::unique_ptr<TestConnection> db;
    std::unique_ptr<TChildProcess> relaygate;
    Storm storm;  // the storm's mails delivered so far
};

inline bool IsReturnMail(const std::string& readableMail);

// Of the copies of one mail at these places in the sink, how many a kill inside a
// reply's send explains: one copy per kill, each kill used once.
inline int CopiesAfterReplyKills(const std::vector<size_t>& at, const std::vector<KillMark>& kills,
                                 std::set<int>& usedKills, int most = std::numeric_limits<int>::max()) {
    int n = 0;
    for (size_t i = 1; i < at.size() && n < most; ++i)
        for (const auto& k : kills)
            if (k.inReplyWindow && !usedKills.count(k.number) && k.repliesBefore <= at[i]) {
                usedKills.insert(k.number);
                ++n;
                break;
            }
    return n;
}

inline Tally Campaign::Evaluate(const std::vector<Request>& requests, const std::vector<KillMark>& kills,
                                const std::vector<ConsoleChange>& changes) {
    Tally t;
    t.requests = static_cast<int>(requests.size());
    t.kills = static_cast<int>(kills.size());
    t.consoleChanges = static_cast<int>(changes.size());
    std::set<std::string> changed;
    for (const ConsoleChange& ch : changes) changed.insert(ch.phone);

    // Journal rows per number.
    std::map<std::string, int> rows, sentRows;
    {
        fb::Dataset ds = db->QuerySQL("SELECT receipient, is_sent FROM HISTORY WHERE delivered_id IS DISTINCT FROM 8");
        for (ds.First(); !ds.Eof(); ds.Next()) {
            std::string phone = ds.FieldByIndex(0).AsString();
            if (!phone.empty() && phone[0] == '+') phone.erase(0, 1);
            ++rows[phone];
            if (ds.FieldByIndex(1).AsInteger() == 1) ++sentRows[phone];
        }
    }
    // The storm's mails all go to one number: one row per mail.
    const int stormRows = rows.count(Storm::kPhone) ? rows.at(Storm::kPhone) : 0;
    const int stormSent = sentRows.count(Storm::kPhone) ? sentRows.at(Storm::kPhone) : 0;
    rows.erase(Storm::kPhone);
    t.alikeKeyless = storm.mails;
    if (stormRows > storm.mails) {
        t.alikeKeylessTwice = stormRows - storm.mails;
        t.details.push_back("storm: " + std::to_string(stormRows) + " journal rows for " +
                            std::to_string(storm.mails) + " mails");
    } else if (stormRows < storm.mails) {
        t.mailsLost += storm.mails - stormRows;
        t.details.push_back("storm: " + std::to_string(storm.mails - stormRows) + " mails without a journal row");
    }
    for (const auto& [phone, n] : rows)
        if (n > 1) {
            ++t.rowsTwice;
            t.details.push_back("number " + phone + " journalled " + std::to_string(n) + " times");
        }

    // Sends the gateway accepted, per number, in the order the gateway saw them.
    std::map<std::string, std::vector<size_t>> sends;
    const auto calls = gateway->Calls("GWT_NewSendSMSCrypt");
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& d = calls[i]["deciphered"];
        const std::string outcome = calls[i].value("outcome", "");
        if (!outcome.starts_with("answer: ") || outcome.starts_with("answer: 0|")) continue;
        if (d.contains("Recipient")) sends[d["Recipient"].get<std::string>()].push_back(i);
    }
    // The storm's sends beyond its rows sent: each explained by a kill that came
    // right after a send of the storm.
    if (const auto it = sends.find(Storm::kPhone); it != sends.end()) {
        const std::vector<size_t>& at = it->second;
        const int extra = static_cast<int>(at.size()) - stormSent;
        int explained = 0;
        for (const auto& k : kills)
            if (explained < extra && k.sendsBefore > 0 &&
                std::find(at.begin(), at.end(), k.sendsBefore - 1) != at.end())
                ++explained;
        for (int i = 0; i < extra; ++i) {
            (i < explained ? t.sentTwiceInWindow : t.sentTwiceOutsideWindow)++;
            t.sentTwice.push_back(std::string(Storm::kPhone) + ": the storm's SMS sent " + std::to_string(at.size()) +
                                  " times for " + std::to_string(stormSent) + " rows sent");
        }
        sends.erase(it);
    }
    for (const auto& [phone, at] : sends) {
        if (at.size() < 2) continue;
        for (size_t s = 1; s < at.size(); ++s) {
            // The kill between the two sends.
            const KillMark* kill = nullptr;
            for (const auto& k : kills)
                if (k.sendsBefore > at[s - 1] && k.sendsBefore <= at[s]) {
                    kill = &k;
                    break;
                }
            const bool inWindow = kill && kill->sendsBefore == at[s - 1] + 1;
            (inWindow ? t.sentTwiceInWindow : t.sentTwiceOutsideWindow)++;
            t.sentTwice.push_back(phone + ": sends " + std::to_string(at[s - 1] + 1) + " and " +
                                  std::to_string(at[s] + 1) +
                                  (kill ? ", kill " + std::to_string(kill->number) +
                                              (inWindow ? " right after the first send" : " later")
                                        : ", no kill between"));
        }
    }

    // A row the console deleted or held is sent only when its send was under way:
    // the first send the gateway took after the change. Any later one came after
    // relaygate could have seen the change.
    {
        std::vector<std::string> callPhones;
        for (const auto& call : calls)
            callPhones.push_back(call["deciphered"].value("Recipient", std::string()));
        for (const ConsoleChange& ch : changes)
            for (size_t i = ch.sendsBefore + 1; i < callPhones.size(); ++i)
                if (callPhones[i] == ch.phone) {
                    ++t.sentAfterChange;
                    t.details.push_back("number " + ch.phone + (ch.deleted ? " deleted" : " held") +
                                        " by the console after send " + std::to_string(ch.sendsBefore) +
                                        ", sent as send " + std::to_string(i + 1));
                }
    }

    // Replies: per request number and number ("" for a reply about no number,
    // "journal" for the journal mail), with the places in the sink of each copy.
    using ReplyKey = std::pair<int, std::string>;
    std::map<ReplyKey, int> replies, queued;
    std::map<ReplyKey, std::vector<size_t>> replyPlaces;
    const std::regex subjectRe(R"(Subject: [^\r\n]*Req (\d+))");
    const std::regex phoneRe(R"(41790\d{7})");
    const std::regex journalRe(R"(>G-(\d+)<)");
    // What a reply (its subject line and text) answers.
    auto keysOf = [&](const std::string& data, const char* what) {
        std::vector<ReplyKey> keys;
        std::smatch sm;
        // A bulk SMS with a GUID is answered by one journal mail once all its SMS went.
        if (data.find("Subject: Re: Journal request") != std::string::npos) {
            if (std::regex_search(data, sm, journalRe))
                keys.push_back({std::stoi(sm[1]), "journal"});
            else
                t.details.push_back(std::string("a journal ") + what + " that names no request");
            return keys;
        }
        if (!std::regex_search(data, sm, subjectRe)) {
            t.details.push_back(std::string("a ") + what + " that names no request: " + data.substr(0, 300));
            return keys;
        }
        const int number = std::stoi(sm[1]);
        std::set<std::string> phones;
        for (auto it = std::sregex_iterator(data.begin(), data.end(), phoneRe); it != std::sregex_iterator(); ++it)
            phones.insert(it->str());
        if (phones.empty()) phones.insert("");
        for (const auto& p : phones) keys.push_back({number, p});
        return keys;
    };
    const std::string stormReply = std::string("Subject: Stat: ") + Storm::kSubject;
    std::vector<size_t> stormReplies;
    int stormQueued = 0;
    size_t place = 0;
    for (const auto& m : Peers().SinkMessages()) {
        const size_t at = place++;
        const std::string data = ReadableMail(m.data);
        if (IsReturnMail(data)) continue;  // tallied by EvaluateReturns
        if (data.find(stormReply) != std::string::npos) {
            stormReplies.push_back(at);
            continue;
        }
        for (const ReplyKey& key : keysOf(data, "reply")) {
            ++replies[key];
            replyPlaces[key].push_back(at);
        }
    }
    {
        fb::Dataset ds = db->QuerySQL("SELECT subject_field, mail_text FROM campaign_queued");
        for (ds.First(); !ds.Eof(); ds.Next()) {
            const std::string data =
                "Subject: " + ds.FieldByIndex(0).AsString() + "\r\n" + ds.FieldByIndex(1).AsString();
            if (IsReturnMail(data)) continue;
            if (data.find(stormReply) != std::string::npos) {
                ++stormQueued;
                continue;
            }
            for (const ReplyKey& key : keysOf(data, "queued reply")) ++queued[key];
        }
    }

    // A copy sent again after a kill that came inside a reply's send; each such kill
    // explains one copy. The sink gets mails from the submission server a little
    // later, so a kill is placed by the copies the sink had by then.
    std::set<int> usedKills;
    auto resentInWindow = [&](const ReplyKey& key, int most) {
        return CopiesAfterReplyKills(replyPlaces[key], kills, usedKills, most);
    };

    // n copies of one reply: those the queue got more than once, and of the rest
    // those a kill inside a reply's send explains.
    auto countDuplicates = [&](const ReplyKey& key, int n) {
        const auto it = queued.find(key);
        const int twice = it == queued.end() ? 0 : std::max(0, std::min(n, it->second) - 1);
        t.repliesDuplicated += n - 1;
        t.repliesQueuedTwice += twice;
        t.repliesDuplicatedInWindow += resentInWindow(key, n - 1 - twice);
    };
    auto queuedTimes = [&](const ReplyKey& key) {
        const auto it = queued.find(key);
        return " (queued " + std::to_string(it == queued.end() ? 0 : it->second) + " times)";
    };

    // One status reply per storm SMS sent.
    const int stormCopies = static_cast<int>(stormReplies.size());
    if (stormCopies < stormSent) {
        t.repliesLost += stormSent - stormCopies;
        t.details.push_back("storm: " + std::to_string(stormSent - stormCopies) + " SMS sent without a reply");
    } else if (stormCopies > stormSent) {
        const int extra = stormCopies - stormSent;
        const int twice = std::max(0, std::min(stormCopies, stormQueued) - stormSent);
        t.repliesDuplicated += extra;
        t.repliesQueuedTwice += twice;
        t.repliesDuplicatedInWindow += CopiesAfterReplyKills(stormReplies, kills, usedKills, extra - twice);
        t.details.push_back("storm: " + std::to_string(stormCopies) + " replies for " + std::to_string(stormSent) +
                            " SMS sent (queued " + std::to_string(stormQueued) + " times)");
    }

    // SMS whose close failed (relaygate says so), and of those the ones sent again.
    {
        const std::regex failedRe(R"(SMS (\d+) went to the gateway, but its close could not be written)");
        std::set<int64_t> ids;
        const std::string log = Log();
        for (auto it = std::sregex_iterator(log.begin(), log.end(), failedRe); it != std::sregex_iterator(); ++it)
            ids.insert(std::stoll((*it)[1].str()));
        t.failedCloses = static_cast<int>(ids.size());
        for (int64_t id : ids) {
            fb::Dataset ds = db->QuerySQL("SELECT receipient FROM HISTORY WHERE id = :id", {{"id", id}});
            if (ds.IsEmpty()) continue;
            std::string phone = ds.FieldByIndex(0).AsString();
            if (!phone.empty() && phone[0] == '+') phone.erase(0, 1);
            const auto it = sends.find(phone);
            if (it != sends.end() && it->second.size() > 1) {
                ++t.sentTwiceAfterFailedClose;
                t.details.push_back("number " + phone + ": sent again after its close failed (SMS " +
                                    std::to_string(id) + ")");
            }
        }
    }

    for (const Request& r : requests) {
        int have = 0, extra = 0;
        for (const auto& p : r.phones) {
            const int n = rows.count(p) ? rows.at(p) : 0;
            if (n > 0) ++have;
            if (n > 1) extra += n - 1;
        }
        if (r.keyless) {
            ++t.keylessMails;
            bool twice = extra > 0;
            for (const auto& [key, n] : queued) twice = twice || (key.first == r.number && n > 1);
            if (twice) {
                ++t.keylessTwice;
                t.details.push_back("request " + std::to_string(r.number) + " (no Message-ID): handled twice");
            }
        }
        // The console's change decides what became of it: nothing more to tell.
        if (r.phones.size() == 1 && changed.count(r.phones[0])) {
            ++t.outcomes[std::string(KindName(r.kind)) + ": deleted or held by the console"];
            continue;
        }
        const auto errorReply = replies.find({r.number, ""});
        const int errorReplies = errorReply == replies.end() ? 0 : errorReply->second;
        std::string outcome;
        if (r.ExpectsRows()) {
            if (have == static_cast<int>(r.phones.size()))
                outcome = extra ? "rows twice" : "journal rows";
            else if (have > 0) {
                outcome = "rows in part";
                ++t.partialRequests;
            } else
                outcome = "none";
            // One status reply per number; one journal mail for a bulk SMS.
            std::vector<std::string> expected = r.phones;
            if (r.kind == RequestKind::Bulk) expected = {"journal"};
            for (const auto& p : expected) {
                const auto it = replies.find({r.number, p});
                const int n = it == replies.end() ? 0 : it->second;
                const std::string& number = p == "journal" ? r.phones.back() : p;
                if (n == 0 && rows.count(number)) {
                    ++t.repliesLost;
                    if (sentRows.count(number)) ++t.sentWithoutReply;
                    t.details.push_back("request " + std::to_string(r.number) + ": no reply for " + p);
                }
                if (n > 1) {
                    countDuplicates({r.number, p}, n);
                    t.details.push_back("request " + std::to_string(r.number) + ": " + std::to_string(n) +
                                        " replies for " + p + queuedTimes({r.number, p}));
                }
            }
        } else {
            outcome = errorReplies ? "error reply" : "none";
            if (errorReplies > 1) {
                countDuplicates({r.number, ""}, errorReplies);
                t.details.push_back("request " + std::to_string(r.number) + ": " + std::to_string(errorReplies) +
                                    " error replies" + queuedTimes({r.number, ""}));
            }
        }
        if (outcome == "none") {
            ++t.mailsLost;
            t.details.push_back("request " + std::to_string(r.number) + " (" + KindName(r.kind) + "): no outcome");
        }
        ++t.outcomes[std::string(KindName(r.kind)) + ": " + outcome];
    }
    for (const auto& [uid, flags] : Peers().Messages("INBOX"))
        (flags.find("\\Seen") == std::string::npos ? t.unreadLeft : t.readLeftInInbox)++;
    for (const auto& [uid, flags] : Peers().Messages("SMS"))
        if (flags.find("\\Seen") == std::string::npos) ++t.unreadInSmsFolder;
    return t;
}

// ---------------------------------------------------------------- the console at work

// The console during a burst: from time to time it deletes or puts on hold an SMS
// still queued (one of an XML request, whose number ends in 0), as an administrator
// does in the queue view, through its own connection, and notes how many sends the
// gateway had taken once the change was committed.
class ConsoleWriter {
public:
    ConsoleWriter(Campaign& c, int most, unsigned seed) : c_(c), most_(most), random_(seed) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ConsoleWriter() { Stop(); }
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After Stop.
    const std::vector<ConsoleChange>& Changes() const { return changes_; }

private:
    void Run() {
        TestConnection console(c_.appDir);
        if (!console.ConnectToDB()) return;
        std::uniform_int_distribution<int> pause(20, 120);
        while (!stop_ && static_cast<int>(changes_.size()) < most_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random_)));
            try {
                // The second queued SMS, when there is one: the send pass under way
                // has read it and not yet handed it over.
                fb::Dataset ds = console.QuerySQL(
                    "SELECT FIRST 2 id, receipient FROM HISTORY WHERE is_sent = 0 AND incoming_id IS NULL AND "
                    "COALESCE(scheduled_sms_state, 0) = 0 AND receipient LIKE '+41790%0' ORDER BY id");
                if (ds.IsEmpty()) continue;
                ds.Last();
                const int64_t id = ds.FieldByIndex(0).AsInt64();
                const bool remove = changes_.size() % 2 == 0;
                const int64_t n = console.ExecSQL(
                    remove ? "DELETE FROM HISTORY WHERE id = :id AND is_sent = 0"
                           : "UPDATE HISTORY SET scheduled_sms_state = 1 WHERE id = :id AND is_sent = 0",
                    {{"id", id}});
                if (n == 0) continue;  // sent and closed meanwhile
                changes_.push_back({ds.FieldByIndex(1).AsString().substr(1), remove, c_.GatewaySendsLogged()});
            } catch (const std::exception&) {
                // A lock of relaygate's: the console's change fails, as it would there.
            }
        }
    }

    Campaign& c_;
    int most_;
    std::mt19937 random_;
    std::atomic<bool> stop_{false};
    std::vector<ConsoleChange> changes_;
    std::thread thread_;
};

// ---------------------------------------------------------------- what comes back
// Beside the requests, the burst gets delivery reports and incoming SMS: the
// gateway reports every SMS it took as delivered (the XML SMS asked for a report,
// so each gets one status mail), and incoming SMS from two senders, each sender
// known to two users, appear at the gateway as the sends go on.

// An incoming SMS of the burst and the users it belongs to.
struct IncomingSms {
    int id = 0;
    std::string sender;  // as the gateway gives it
    std::vector<std::string> users;
    int afterSends = 0;  // visible at the gateway once it took that many sends
    std::string Text() const { return "Incoming " + std::to_string(id) + " for you"; }
};

// `count` incoming SMS spread over the sends of `requests` requests.
inline std::vector<IncomingSms> MakeIncoming(int count, int requests) {
    std::vector<IncomingSms> out;
    for (int i = 0; i < count; ++i) {
        IncomingSms m;
        m.id = 5000 + i;
        if (i % 2 == 0) {
            m.sender = "+41795550000";
            m.users = {"alice@example.test", "bob@example.test"};
        } else {
            m.sender = "+41795550001";
            m.users = {"bob@example.test", "carol@example.test"};
        }
        m.afterSends = count > 1 ? i * requests / count : 0;
        out.push_back(std::move(m));
    }
    return out;
}

// The gateway's script with the reports and the incoming SMS.
inline std::string ReturnsScript(const std::vector<IncomingSms>& incoming) {
    nlohmann::json script{{"login", "acme"}, {"password", "s3cret"}, {"sendAnswer", "1|OK"},
                          {"deliveryAfterSend", 11}};
    script["incoming"] = nlohmann::json::array();
    for (const IncomingSms& m : incoming)
        script["incoming"].push_back({{"ID", m.id},
                                      {"Date", "14.12.2026 10:00:" + Request::Pad(m.id % 60, 2)},
                                      {"Sender", m.sender},
                                      {"Recipient", "+41790000000"},
                                      {"Count", 1},
                                      {"Body", m.Text()},
                                      {"afterSends", m.afterSends}});
    return script.dump();
}

// Each user's incoming sender ids: who an incoming SMS belongs to.
inline void AddIncomingSenders(TestConnection& db) {
    const std::map<std::string, std::vector<std::string>> ids = {{"alice@example.test", {"41795550000"}},
                                                                 {"bob@example.test", {"41795550000", "41795550001"}},
                                                                 {"carol@example.test", {"41795550001"}}};
    for (const auto& [user, senders] : ids)
        if (!db.SaveIncomingSenderIDsForEmail(user, senders)) throw std::runtime_error("cannot add sender ids");
}

// A status mail of a delivery report or the mail of an incoming SMS.
inline bool IsReturnMail(const std::string& readableMail) {
    return readableMail.find("Subject: Deliv: ") != std::string::npos ||
           readableMail.find("Subject: You received an SMS from ") != std::string::npos;
}

// What came back and still waits: reports of SMS sent, owed status mails, incoming
// SMS not yet stored.
inline std::optional<std::vector<int64_t>> ReturnsOutstanding(TestConnection& db, size_t incoming) {
    try {
        return std::vector<int64_t>{
            db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE delivered_id = 10 AND is_sent = 1"),
            db.Scalar("SELECT COUNT(*) FROM pending_delivery_replies"),
            static_cast<int64_t>(incoming) -
                db.Scalar("SELECT COUNT(DISTINCT incoming_id) FROM HISTORY WHERE delivered_id = 8")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What became of the delivery reports and incoming SMS.
struct ReturnTally {
    int statuses = 0;                    // XML SMS sent and reported delivered
    int statusMailsLost = 0;
    int statusMailsDuplicated = 0;
    int statusMailsDuplicatedInWindow = 0;
    int incomingCopies = 0;              // incoming SMS times their users
    int incomingRowsLost = 0;
    int incomingRowsTwice = 0;
    int incomingMailsLost = 0;
    int incomingMailsDuplicated = 0;
    int incomingMailsDuplicatedInWindow = 0;
    std::vector<std::string> details;

    int DuplicatedInWindow() const { return statusMailsDuplicatedInWindow + incomingMailsDuplicatedInWindow; }
    std::string Summary() const {
        std::string s;
        s += "delivery statuses: " + std::to_string(statuses) + " (status mails lost: " +
             std::to_string(statusMailsLost) + ", duplicated: " + std::to_string(statusMailsDuplicated) +
             ", of those after a kill inside a reply's send: " + std::to_string(statusMailsDuplicatedInWindow) + ")\n";
        s += "incoming SMS per user: " + std::to_string(incomingCopies) + " (rows lost: " +
             std::to_string(incomingRowsLost) + ", rows twice: " + std::to_string(incomingRowsTwice) +
             "; mails lost: " + std::to_string(incomingMailsLost) + ", duplicated: " +
             std::to_string(incomingMailsDuplicated) + ", of those after a kill inside a reply's send: " +
             std::to_string(incomingMailsDuplicatedInWindow) + ")\n";
        for (const auto& l : details) s += "  " + l + "\n";
        return s;
    }
    bool Clean() const {
        return statusMailsLost == 0 && statusMailsDuplicated == statusMailsDuplicatedInWindow &&
               incomingRowsLost == 0 && incomingRowsTwice == 0 && incomingMailsLost == 0 &&
               incomingMailsDuplicated == incomingMailsDuplicatedInWindow;
    }
};

// Every delivery status mailed once, every incoming SMS stored and mailed once to
// each user it belongs to; a copy more only after a kill inside a reply's send.
// `replies` are the mails sent, as SinkMessage data, in the order they went.
inline ReturnTally EvaluateReturns(TestConnection& db, const std::vector<std::string>& replies,
                                   const std::vector<Request>& requests, const std::vector<IncomingSms>& incoming,
                                   const std::vector<KillMark>& kills) {
    ReturnTally t;
    // Status mails per request, incoming mails per (incoming id, user), with their places.
    std::map<int, std::vector<size_t>> statusMails;
    std::map<std::pair<int, std::string>, std::vector<size_t>> incomingMails;
    const std::regex delivRe(R"(Subject: Deliv: Req (\d+))");
    const std::regex incomingRe(R"(Incoming (\d+) for you)");
    const std::regex toRe(R"((?:^|\n)To:[^\r\n]*?([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+))");
    for (size_t at = 0; at < replies.size(); ++at) {
        const std::string data = ReadableMail(replies[at]);
        std::smatch sm;
        if (std::regex_search(data, sm, delivRe)) {
            statusMails[std::stoi(sm[1])].push_back(at);
        } else if (data.find("Subject: You received an SMS from ") != std::string::npos) {
            std::smatch to;
            if (!std::regex_search(data, sm, incomingRe) || !std::regex_search(data, to, toRe)) {
                t.details.push_back("an incoming SMS mail that names no SMS or user: " + data.substr(0, 300));
                continue;
            }
            incomingMails[{std::stoi(sm[1]), text::AsciiLower(to[1].str())}].push_back(at);
        }
    }
    std::set<int> usedKills;
    auto inWindow = [&](const std::vector<size_t>& at) { return CopiesAfterReplyKills(at, kills, usedKills); };

    // The XML SMS the gateway took, reported delivered.
    std::set<std::string> delivered;
    {
        fb::Dataset ds = db.QuerySQL("SELECT receipient FROM HISTORY WHERE is_sent = 1 AND delivered_id = 11");
        for (ds.First(); !ds.Eof(); ds.Next()) {
            std::string phone = ds.FieldByIndex(0).AsString();
            if (!phone.empty() && phone[0] == '+') phone.erase(0, 1);
            delivered.insert(phone);
        }
    }
    for (const Request& r : requests) {
        if (!r.WantsDeliveryReport() || !delivered.count(r.phones[0])) continue;
        ++t.statuses;
        const auto it = statusMails.find(r.number);
        const size_t n = it == statusMails.end() ? 0 : it->second.size();
        if (n == 0) {
            ++t.statusMailsLost;
            t.details.push_back("request " + std::to_string(r.number) + ": no status mail");
        } else if (n > 1) {
            t.statusMailsDuplicated += static_cast<int>(n) - 1;
            t.statusMailsDuplicatedInWindow += inWindow(it->second);
            t.details.push_back("request " + std::to_string(r.number) + ": " + std::to_string(n) + " status mails");
        }
    }

    // Incoming rows per (incoming id, user).
    std::map<std::pair<int, std::string>, int> rows;
    {
        fb::Dataset ds = db.QuerySQL("SELECT incoming_id, user_id FROM HISTORY WHERE delivered_id = 8");
        for (ds.First(); !ds.Eof(); ds.Next())
            ++rows[{ds.FieldByIndex(0).AsInteger(), text::AsciiLower(ds.FieldByIndex(1).AsString())}];
    }
    for (const IncomingSms& m : incoming)
        for (const std::string& user : m.users) {
            ++t.incomingCopies;
            const std::string who = "incoming SMS " + std::to_string(m.id) + " for " + user;
            const int n = rows.count({m.id, user}) ? rows.at({m.id, user}) : 0;
            if (n == 0) {
                ++t.incomingRowsLost;
                t.details.push_back(who + ": not stored");
            } else if (n > 1) {
                ++t.incomingRowsTwice;
                t.details.push_back(who + ": stored " + std::to_string(n) + " times");
            }
            const auto it = incomingMails.find({m.id, user});
            const size_t mails = it == incomingMails.end() ? 0 : it->second.size();
            if (mails == 0) {
                ++t.incomingMailsLost;
                t.details.push_back(who + ": no mail");
            } else if (mails > 1) {
                t.incomingMailsDuplicated += static_cast<int>(mails) - 1;
                t.incomingMailsDuplicatedInWindow += inWindow(it->second);
                t.details.push_back(who + ": " + std::to_string(mails) + " mails");
            }
        }
    return t;
}

}  // namespace talvo::test
