// Hostile IMAP servers: the scripted IMAP server misbehaves by a seeded generator
// (tests/peers/mail/scriptimap.py --chaos: connections dropped before, after or in
// the middle of a command, or closed right after its tagged OK, NO or BAD to a
// FETCH, literals above the limit or shorter or longer than the body behind them, a
// BYE inside a literal, bodies that trickle, sizes missing or lying, untagged
// EXPUNGE, unasked FETCH, responses without their UID, twice or about messages that
// are not there, SEARCH answers with UIDs twice or unknown, SELECT without
// UIDVALIDITY (also one after which a fetch finds INBOX numbered anew unseen and
// the connection dropped), refused disposals, STORE, MOVE and COPY answered OK but not done, a
// COPYUID naming other UIDs, INBOX rebuilt with a new UIDVALIDITY (at a SELECT, or
// with the connection dropped in a FETCH or at a STORE, MOVE or COPY), UIDs given
// again under the same UIDVALIDITY, other clients expunging or moving mails between
// commands, the SMS folder renamed away), while the real intake and send queue with
// the real database and a fake gateway work through a mailbox of requests and mails
// that are no requests, tick after tick, each tick with a new provider as the
// service makes. Some mails carry raw 8-bit headers, and each run moves the handled
// mails into an SMS folder of another odd name. One mail is never given (NO to its
// fetch, 40 MB by its size), as a server does with a mail it cannot convert.
//
// After every run, once the server behaves again:
// - every request has exactly one outcome: its SMS at the gateway, or its error reply;
// - no mail that is no request was moved, flagged read or deleted by the intake,
//   and the mail never given is still there, unread;
// - every request the server can give is handled within a few ticks (no mail holds
//   the others back), and none is left unread where it was moved;
// - no tick held more than its bound of bytes (but one mail), and none lasted much
//   longer than its time bound.
// A request without a Message-ID may be handled again inside the documented windows
// only: handled, then not yet disposed of when the server rebuilt the inbox, or
// fetched from a folder whose UIDVALIDITY the server did not tell; the tally counts
// those apart, and one handled again outside them fails the run, as does a request
// with a Message-ID handled twice. A mail that arrived under a UID the server gave
// before (a breach of RFC 3501 the intake cannot see) may be taken for the mail that
// had it: counted apart. The tally also counts the requests that have a second copy
// in the SMS folder: a server without MOVE that copied a mail and then failed to
// remove the original leaves it to be disposed of (copied) once more.
//
// TALVO_FAULTS_HOSTILE_RUNS runs (default 40) of TALVO_FAULTS_HOSTILE_TICKS hostile
// ticks each (default 100); run i has the seed TALVO_FAULTS_SEED + i (random when
// unset, printed), so TALVO_FAULTS_SEED=<seed> TALVO_FAULTS_HOSTILE_RUNS=1 replays
// one run; TALVO_FAULTS_LOG_DIR keeps the intake's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "faults/HangGuard.h"
#include "faults/Knobs.h"
#include "mail/GmailMail.h"
#include "mail/ImapProvider.h"
#include "mail/ScriptImap.h"
#include "mail/net/Socket.h"
#include "server/MailIntake.h"
#include "server/QueryRequests.h"
#include "server/Replies.h"
#include "server/RoadHandlers.h"
#include "server/RoadRig.h"
#include "server/SendQueue.h"
#include "server/SmsAcceptance.h"

namespace talvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr uint64_t kTickBytes = 64 * 1024;
constexpr auto kTickTime = std::chrono::seconds(2);
// A tick may go beyond its time by the mail under way and the disposal.
constexpr auto kLongestTick = std::chrono::seconds(15);
constexpr const char* kSenders[] = {"alice@example.test", "bob@example.test"};
constexpr const char* kNever = "never given";
// What the server's generator draws from (scriptimap.py), so that the summary says
// which of them never came up.
const char* const kMisbehaviours[] = {
    "drop-before", "drop-after", "close-after-ok", "expunge-other", "move-other", "sms-missing", "reuse-uids",
    "drop-literal", "no-fetch", "bad-fetch", "oversize", "trickle", "rebuild-drop", "literal-short",
    "literal-long", "bye-literal", "expunge-mid-fetch", "fetch-unasked", "fetch-no-uid", "fetch-duplicate",
    "fetch-unknown", "sizes-missing", "sizes-understated", "sizes-overstated", "rebuild", "no-uidvalidity",
    "no-uidvalidity-renumber", "refuse", "lie", "copyuid-wrong", "search-duplicate", "search-unknown"};

// The SMS folder of a run, by its seed: names a server must quote, send as literals
// or in modified UTF-7.
const char* const kSmsFolders[] = {"SMS", "SMS Übersicht", "Sms/Archiv 2026", "\"Quoted\" SMS", "SMS&Co",
                                   "Сообщения"};

// The IMAP4/SMTP provider, telling what each fetch held.
class MeasuredImap : public TIMAPProvider {
public:
    MailList FetchNewMails(const FetchBound& bound) override {
        MailList mails = TIMAPProvider::FetchNewMails(bound);
        uint64_t bytes = 0;
        for (const auto& m : mails) bytes += static_cast<TGmailMail&>(*m).Size();
        held = std::max(held, bytes);
        if (mails.size() > 1 && bytes > bound.maxBytes) ++overBound;
        return mails;
    }
    uint64_t held = 0;
    int overBound = 0;
};

class HostileRig : public RoadRig {
public:
    HostileRig() {
        for (const char* sender : kSenders)
            if (!db.AddUser(sender, "user", -1, 1000000, "", "user", "", "", "", 0))
                throw std::runtime_error("cannot add a user");
        profile->Get_Server()->Set_ProcessNonSmsMails(0);
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        gateway.SetSMSGateway(GetTalvoRelaygateSoap(false, fake.Url()));
        gateway.ShowGatewayAccessible(true);
    }
    std::shared_ptr<IMailProvider> MailProvider() override { return imap; }
    bool MailProviderConnected() override { return imap && imap->Connected(); }
    GatewayConfig GatewaySettings() override {
        GatewayConfig c;
        c.serviceLogin = "acme";
        c.servicePassword = "s3cret";
        return c;
    }

    // The SMS the gateway took, by number.
    std::map<std::string, int> Sent() const {
        std::map<std::string, int> sent;
        for (const TFakeCall& c : fake.Calls("GWT_NewSendSMSCrypt"))
            if (c.outcome.starts_with("answer: ") && !c.outcome.starts_with("answer: 0|")) ++sent[c.Plain("Recipient")];
        return sent;
    }

    std::shared_ptr<MeasuredImap> imap;
    TFakeGateway fake;
};

// One mail of a run's mailbox.
enum class Kind { Sms, Bulk, WrongNumber, News, Never };

struct Mail {
    std::string subject;
    Kind kind = Kind::News;
    bool keyless = false;
    int recipients = 0;  // the SMS rows a request is due
    bool delivered = false;
    int number = 0;      // its place in the run's mailbox

    bool IsRequest() const { return kind != Kind::News && kind != Kind::Never; }

    // The numbers its SMS go to, as the gateway gets them.
    static std::string Base(int run, int number) {
        return "4179" + std::to_string(100000 + run % 900000) + std::to_string(100 + number);
    }
    std::vector<std::string> Numbers(int run) const {
        const std::string base = Base(run, number);
        if (kind == Kind::Sms) return {base};
        if (kind == Kind::Bulk) return {base + "1", base + "2"};
        return {};
    }

    std::string Text(int run) const {
        const std::string base = Base(run, number);
        std::string body, headers = "X-Script-Request: yes\r\n";
        switch (kind) {
        case Kind::Sms:
            body = "<SMS><PhoneNumber>+" + base + "</PhoneNumber><Text>" + subject + "</Text><Guid>" + subject +
                   "</Guid></SMS>";
            break;
        case Kind::Bulk:
            body = "<BulkSMS><Recipients><R><P>+" + base + "1</P></R><R><P>+" + base +
                   "2</P></R></Recipients><Text>" + subject + "</Text><Guid>" + subject + "</Guid></BulkSMS>";
            break;
        case Kind::WrongNumber:
            body = "<SMS><PhoneNumber>12ab" + std::to_string(number) + "</PhoneNumber><Text>" + subject +
                   "</Text></SMS>";
            break;
        case Kind::News:
            headers.clear();
            // Some larger than a tick's bound: they come alone.
            body = "Nothing to send, " + subject + ".\r\n" +
                   std::string(number % 7 == 0 ? 100 * 1024 : 2 * 1024 + 97 * number, 'n');
            break;
        case Kind::Never:
            body = "<SMS><PhoneNumber>+" + base + "</PhoneNumber><Text>never</Text></SMS>";
            headers += "X-Script-Size: 41943040\r\nX-Script-Fetch: no\r\n";
            break;
        }
        const std::string sender = kSenders[number % 2];
        // Every third mail with raw 8-bit headers, as some mailers send them: UTF-8 in
        // the sender's name, Latin-1 in another field.
        const std::string from = number % 3 == 0 ? "J\xc3\xbc" "rgen M\xc3\xbc" "ller <" + sender + ">" : sender;
        if (number % 3 == 0) headers += "X-Note: Gr\xfc\xdf" "e aus K\xf6" "ln\r\n";
        return "From: " + from + "\r\nTo: sms@example.test\r\nSubject: " + subject + "\r\n" +
               (keyless ? std::string() : "Message-ID: <" + subject + "@hostile.test>\r\n") + headers +
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    }
};

struct Tally {
    int runs = 0, ticks = 0, calmTicks = 0, mostCalmTicks = 0;
    int requests = 0, handled = 0, keylessTwice = 0, copiedTwice = 0, connectFailures = 0;
    int reused = 0, reusedOtherFate = 0;  // mails under a UID given before, and of those the ones mistaken
    int unreadInRenamedFolder = 0;        // handled, moved, and the folder renamed before the mark
    int keylessWindows = 0;               // chances a keyless request had to be handled twice
    uint64_t mostHeld = 0;
    Clock::duration longestTick{};
    std::map<std::string, int> chaos;
};

class HostileRun {
public:
    HostileRun(HostileRig& rig, RoadHandlers& handlers, int run, unsigned seed, int ticks, Tally& tally)
        : rig_(rig), handlers_(handlers), run_(run), seed_(seed), ticks_(ticks), tally_(tally), random_(seed) {}

    void Go() {
        std::bernoulli_distribution oneIn4(0.25);
        // The mail never given comes first, where it would hold every other back.
        mails_.push_back({Subject("never", 0), Kind::Never});
        for (int i = 1; i <= 16; ++i) {
            Mail m{Subject("req", i), static_cast<Kind>(i % 3), oneIn4(random_)};
            m.recipients = m.kind == Kind::Sms ? 1 : m.kind == Kind::Bulk ? 2 : 0;
            mails_.push_back(m);
        }
        for (int i = 1; i <= 10; ++i) mails_.push_back({Subject("news", i), Kind::News, oneIn4(random_)});
        std::shuffle(mails_.begin() + 1, mails_.end(), random_);
        for (size_t i = 0; i < mails_.size(); ++i) mails_[i].number = static_cast<int>(i);
        // A third arrive while the server misbehaves.
        std::vector<ScriptMail> first;
        std::vector<size_t> later;
        for (size_t i = 0; i < mails_.size(); ++i) {
            if (i > 0 && i % 3 == 0) {
                later.push_back(i);
                continue;
            }
            first.push_back({mails_[i].Text(run_)});
            mails_[i].delivered = true;
        }
        std::vector<std::string> options = {"--chaos", std::to_string(seed_), "--chaos-rate", "0.1"};
        const int caps = static_cast<int>(seed_ % 10);
        if (caps == 0) options.insert(options.end(), {"--caps", "IMAP4rev1 UIDPLUS"});
        if (caps == 1) options.insert(options.end(), {"--caps", "IMAP4rev1"});
        rig_.profile->Get_Server()->Set_IsNeedDeleteSMS(seed_ % 5 == 0 ? 1 : 0);
        smsFolder_ = kSmsFolders[(seed_ / 5) % std::size(kSmsFolders)];
        rig_.profile->Get_Server()->Set_SmsFolder(smsFolder_);
        ScriptImap server(first, options);
        sentBefore_ = rig_.Sent();

        MailIntake intake(rig_, handlers_);
        intake.maxMailsPerTick = 8;
        intake.maxBytesPerTick = kTickBytes;
        intake.maxTimePerTick = kTickTime;
        std::uniform_int_distribution<int> when(0, std::max(1, ticks_ - 1));
        std::map<int, std::vector<size_t>> arrivals;
        for (size_t i : later) arrivals[when(random_)].push_back(i);

        for (int t = 0; t < ticks_; ++t) {
            for (size_t i : arrivals[t]) {
                server.Deliver({mails_[i].Text(run_)});
                mails_[i].delivered = true;
            }
            Tick(server, intake);
        }
        ASSERT_TRUE(server.Calm()) << "the server did not calm down";
        const int calmLimit = PassedOverMails::kMaxSetAsideFetches + 4;
        int calm = 0;
        while (calm < calmLimit && !Settled(server)) {
            Tick(server, intake);
            ++calm;
        }
        tally_.calmTicks += calm;
        tally_.mostCalmTicks = std::max(tally_.mostCalmTicks, calm);
        // One more: what the last handled mails left for their disposal.
        Tick(server, intake);
        Check(server, calm < calmLimit || Settled(server));
        const json state = server.State();
        for (const auto& [kind, count] : state["chaos"].items()) tally_.chaos[kind] += count.get<int>();
        ++tally_.runs;
    }

private:
    std::string Subject(const char* what, int i) const {
        return std::string(what) + "-" + std::to_string(run_) + "-" + std::to_string(i);
    }

    void Tick(const ScriptImap& server, MailIntake& intake) {
        ++tally_.ticks;
        auto imap = std::make_shared<MeasuredImap>();
        imap->SMTP_Domain = "127.0.0.1";
        imap->SMTP_Port = smtp_.Port();
        const auto start = Clock::now();
        try {
            // A mailbox of its own per run: a run's server may listen on the port of an
            // earlier run's, and its INBOX starts at the same UIDVALIDITY, so under one
            // login its UIDs would name the earlier mails, which no server may do.
            imap->Connect("smsbox-" + std::to_string(run_), "secret", "127.0.0.1", server.Port(), "", "", "", "",
                          false);
        } catch (const std::exception&) {
            // The service logs it and tries again next tick.
            ++tally_.connectFailures;
            return;
        }
        rig_.imap = imap;
        intake.ProcessNewMails();
        imap->Free();
        rig_.imap.reset();
        const auto took = Clock::now() - start;
        // The send tick follows the read-mail tick, as in the service.
        queue_.OperateQueue();
        tally_.longestTick = std::max(tally_.longestTick, took);
        EXPECT_LT(took, kLongestTick) << "a tick lasted " << std::chrono::duration<double>(took).count() << " s";
        tally_.mostHeld = std::max(tally_.mostHeld, imap->held);
        EXPECT_EQ(imap->overBound, 0) << "a tick held more than its bound";
    }

    // The outcomes of a request: its SMS at the gateway, or its error replies.
    int64_t Rows(const Mail& m) {
        return rig_.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE client_sms_guid = :g", {{"g", m.subject}});
    }
    int64_t Sends(const Mail& m, const std::map<std::string, int>& sent) {
        int64_t n = 0;
        for (const std::string& number : m.Numbers(run_)) {
            const auto it = sent.find(number);
            n += (it == sent.end() ? 0 : it->second) - (sentBefore_.count(number) ? sentBefore_.at(number) : 0);
        }
        return n;
    }
    // The chances a mail without a Message-ID had to be handled again inside the
    // documented windows: fetched (and handled), then, before a disposal took it out
    // of the inbox (moved, or expunged after its copy) or marked it read there, the
    // inbox rebuilt, or fetched where the server told no UIDVALIDITY; each chance
    // counts when it was fetched again, and a fetch without UIDVALIDITY is one itself
    // (the mail has no identity there to find its mark by). The events are those of
    // the mail in the inbox: its copies elsewhere share its subject.
    static int Windows(const std::vector<std::string>& events) {
        int windows = 0;
        bool fetched = false, open = false;
        for (const std::string& e : events) {
            if (e.starts_with("fetched")) {
                const bool unvouched = e == "fetched without UIDVALIDITY";
                if (fetched && (open || unvouched)) ++windows;
                fetched = true;
                open = unvouched;
            } else if (e == "rebuilt") {
                open = open || fetched;
            } else if (e.starts_with("move ") || e == "expunge" || e == "+FLAGS \\Seen") {
                // Disposed of (a copy is not: its original stays until it is expunged).
                fetched = open = false;
            }
        }
        return windows;
    }
    int64_t ErrorReplies(const Mail& m) {
        return rig_.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE subject_field = :s",
                              {{"s", "Stat: " + m.subject}});
    }
    bool Handled(const Mail& m) {
        return m.kind == Kind::WrongNumber ? ErrorReplies(m) > 0 : Rows(m) > 0;
    }
    bool AllHandled(const ScriptImap& server) {
        const std::set<std::string> reused = Reused(server.State());
        for (const Mail& m : mails_)
            if (m.IsRequest() && !reused.count(m.subject) && !Handled(m)) return false;
        return true;
    }
    // Every request handled and disposed of: none left unread in the inbox, nor in the
    // SMS folder. A handled mail whose disposal failed is fetched again, and one the
    // server would not give meanwhile is set aside for a while: the calm ticks wait
    // for it too.
    bool Settled(const ScriptImap& server) {
        if (!AllHandled(server)) return false;
        const json state = server.State();
        const std::set<std::string> reused = Reused(state);
        const auto places = Places(state);
        for (const Mail& m : mails_) {
            if (!m.IsRequest() || reused.count(m.subject)) continue;
            auto it = places.find(m.subject);
            if (it == places.end()) continue;
            for (const Place& p : it->second)
                if (p.Live() && p.Unread() && !p.RenamedAway()) return false;
        }
        return true;
    }
    struct Place {
        std::string folder, flags;
        bool Live() const { return flags.find("\\Deleted") == std::string::npos; }
        bool Unread() const { return flags.find("\\Seen") == std::string::npos; }
        // An SMS folder renamed away: no longer the SMS folder.
        bool RenamedAway() const { return folder.find("-gone-") != std::string::npos; }
    };
    // Where each mail is now, and how, by its subject.
    static std::map<std::string, std::vector<Place>> Places(const json& state) {
        std::map<std::string, std::vector<Place>> places;
        for (const auto& [folder, f] : state["folders"].items())
            for (const auto& msg : f["messages"]) {
                std::string flags;
                for (const auto& flag : msg["flags"]) flags += flag.get<std::string>() + " ";
                places[msg["subject"].get<std::string>()].push_back({folder, flags});
            }
        return places;
    }
    // The mails that arrived under a UID the server gave before: the intake may take
    // them for the mails that had it (counted apart).
    static std::set<std::string> Reused(const json& state) {
        std::set<std::string> reused;
        for (const auto& e : state["events"])
            if (e[1].get<std::string>() == "arrived under a UID given before") reused.insert(e[0].get<std::string>());
        return reused;
    }
    void Check(const ScriptImap& server, bool inTime) {
        const std::string replay =
            " (replay: TALVO_FAULTS_SEED=" + std::to_string(seed_) + " TALVO_FAULTS_HOSTILE_RUNS=1)";
        EXPECT_TRUE(inTime) << "requests still waiting after the server calmed down" << replay;
        const json state = server.State();
        // What the clients did to each mail, and where each mail is now, and how.
        std::map<std::string, std::vector<std::string>> done;
        std::map<std::string, std::vector<std::string>> doneInInbox, history;
        for (const auto& e : state["events"]) {
            const std::string subject = e[0].get<std::string>(), what = e[1].get<std::string>();
            done[subject].push_back(what);
            if (e[2] == "INBOX") doneInInbox[subject].push_back(what);
            history[subject].push_back(what + " (" + e[2].get<std::string>() + ")");
        }
        auto places = Places(state);
        const std::set<std::string> reused = Reused(state);
        const std::map<std::string, int> sent = rig_.Sent();
        for (const Mail& m : mails_) {
            if (!m.IsRequest()) continue;
            const int64_t rows = Rows(m), replies = ErrorReplies(m);
            const int64_t due = m.kind == Kind::WrongNumber ? 1 : m.recipients;
            const int64_t got = m.kind == Kind::WrongNumber ? replies : Sends(m, sent);
            if (reused.count(m.subject)) {
                // Under the UID of a mail gone before: the intake may take it for that one.
                ++tally_.reused;
                if (got != due) ++tally_.reusedOtherFate;
                continue;
            }
            ++tally_.requests;
            if (got > 0) ++tally_.handled;
            if (m.keyless && got > due && got % due == 0) {
                const int again = static_cast<int>(got / due) - 1;
                const int windows = Windows(doneInInbox[m.subject]);
                if (again <= windows) {
                    tally_.keylessTwice += again;
                    tally_.keylessWindows += windows;
                    continue;
                }
                ADD_FAILURE() << m.subject << " (no Message-ID) handled " << got / due
                              << " times, outside the documented windows (" << windows << " of them)" << replay
                              << "; what was done to it: " << json(history[m.subject]).dump();
                continue;
            }
            EXPECT_EQ(got, due) << m.subject << (m.keyless ? " (no Message-ID)" : "") << replay
                                << "; what was done to it: " << json(history[m.subject]).dump();
            if (m.kind == Kind::WrongNumber) {
                EXPECT_EQ(rows, 0) << m.subject << replay;
            }
        }
        // What the intake did to mails it did not handle: only marking them unread.
        std::set<std::string> takenByOthers;
        for (const Mail& m : mails_) {
            if (m.IsRequest() || reused.count(m.subject)) continue;
            for (const std::string& what : done[m.subject]) {
                if (what.rfind("other ", 0) == 0) {
                    takenByOthers.insert(m.subject);
                    continue;
                }
                if (what == "rebuilt" || what.starts_with("fetched")) continue;
                EXPECT_EQ(what, "-FLAGS \\Seen") << m.subject << replay;
            }
        }
        for (const Mail& m : mails_) {
            const auto& where = places[m.subject];
            if (m.kind == Kind::News) {
                if (takenByOthers.count(m.subject) || reused.count(m.subject)) continue;
                ASSERT_EQ(where.size(), 1u) << m.subject << replay;
                EXPECT_EQ(where[0].folder, "INBOX") << m.subject << replay;
                EXPECT_EQ(where[0].flags, "") << m.subject << replay;
            } else if (m.kind == Kind::Never) {
                ASSERT_EQ(where.size(), 1u) << kNever << replay;
                EXPECT_EQ(where[0].folder, "INBOX") << kNever << replay;
                EXPECT_EQ(where[0].flags, "") << kNever << replay;
            } else if (!reused.count(m.subject)) {
                // Handled: out of the inbox, or marked read there where it could not
                // leave; read where it went.
                int live = 0;
                for (const Place& place : where) {
                    if (!place.Live()) continue;
                    ++live;
                    const std::string& folder = place.folder;
                    const bool unread = place.Unread();
                    EXPECT_FALSE(folder == "INBOX" && unread) << m.subject << " still waits unread in the inbox" << replay;
                    if (folder == "INBOX" || !unread) continue;
                    // The folder renamed away before the mark: no longer the SMS folder.
                    if (place.RenamedAway()) {
                        ++tally_.unreadInRenamedFolder;
                        continue;
                    }
                        ADD_FAILURE() << m.subject << " was left unread in \"" << folder << "\"" << replay;
                }
                // A copy whose original the server would not expunge is listed again,
                // found handled, and copied once more: no SMS, a second copy.
                if (live > 1) ++tally_.copiedTwice;
            }
        }
    }

    HostileRig& rig_;
    RoadHandlers& handlers_;
    const int run_;
    const unsigned seed_;
    const int ticks_;
    Tally& tally_;
    std::mt19937 random_;
    std::vector<Mail> mails_;
    AnySmtp smtp_;
    std::string smsFolder_;
    std::map<std::string, int> sentBefore_;  // the gateway's sends before the run
    ::talvo::Replies queueReplies_{rig_};
    SendQueue queue_{rig_, queueReplies_, [](const std::string&, const TSms&) { return true; }};
};

TEST(HostileImap, NoServerBehaviourLosesARequestOrHoldsTheIntake) {
    // Its own counts, not the kill campaigns': one run takes a second or two.
    const int runs = std::max(1, EnvInt("TALVO_FAULTS_HOSTILE_RUNS", 40));
    const int ticks = std::max(5, EnvInt("TALVO_FAULTS_HOSTILE_TICKS", 100));
    const unsigned base = EnvSeed();
    std::cout << "hostile IMAP: " << runs << " runs of " << ticks << " ticks, seed " << base << std::endl;
    GuardAgainstHang(std::chrono::seconds(600 + 2 * runs * (ticks + PassedOverMails::kMaxSetAsideFetches)));

    // A mail's reply must end within a second (and the time its reported size takes
    // at 256 KB a second): a trickling body is cut off soon.
    const mail::TransportDefaults saved = mail::MailTransportDefaults();
    mail::TransportDefaults transport = saved;
    transport.timeoutMs = 1000;
    transport.minRateBytesPerSecond = 256 * 1024;
    mail::SetMailTransportDefaults(transport);

    LogCapture log;
    // TALVO_FAULTS_LOG_DIR keeps the intake's log of the runs.
    if (const char* keep = std::getenv("TALVO_FAULTS_LOG_DIR"); keep && *keep) {
        std::filesystem::create_directories(keep);
        SetLogFileName(std::string(keep) + "/hostile-imap-" + std::to_string(base) + ".log");
    }
    HostileRig rig;
    ::talvo::Replies replies(rig);
    SmsAcceptance acceptance(rig, replies);
    QueryRequests queries(rig, replies, [&](const std::string& s) { return acceptance.CheckUserInWhiteList(s); },
                          rig.app.path());
    RoadHandlers handlers(acceptance, queries);
    Tally tally;
    for (int run = 0; run < runs && !::testing::Test::HasFatalFailure(); ++run) {
        const unsigned seed = base + static_cast<unsigned>(run);
        SCOPED_TRACE("seed " + std::to_string(seed));
        HostileRun(rig, handlers, run, seed, ticks, tally).Go();
        rig.panel.clear();
        if (::testing::Test::HasFailure()) {
            std::cout << "run " << run << " failed: replay with TALVO_FAULTS_SEED=" << seed
                      << " TALVO_FAULTS_HOSTILE_RUNS=1" << std::endl;
            break;
        }
    }
    mail::SetMailTransportDefaults(saved);

    std::cout << "---- hostile IMAP summary ----\n"
              << tally.runs << " runs, " << tally.ticks << " ticks (" << tally.calmTicks
              << " after the server calmed down, at most " << tally.mostCalmTicks << " in a run), "
              << tally.connectFailures << " without a connection\n"
              << tally.requests << " requests, " << tally.handled << " handled (SMS counted at the gateway); "
              << "without a Message-ID and handled again inside the documented windows: " << tally.keylessTwice
              << " (of " << tally.keylessWindows << " chances)" << (tally.keylessWindows == 0 ? ", no window came up" : "")
              << "; with a second copy in the SMS folder: " << tally.copiedTwice << "\n"
              << "under a UID given before (not among the requests above): " << tally.reused << " requests, "
              << tally.reusedOtherFate
              << " of them taken for another mail" << (tally.reused == 0 ? " (no UID was given again)" : "")
              << "; left unread in an SMS folder renamed away: " << tally.unreadInRenamedFolder << "\n"
              << "most bytes one tick held: " << tally.mostHeld << " (bound " << kTickBytes << ", but one mail)"
              << "; longest tick: " << std::chrono::duration<double>(tally.longestTick).count() << " s\n"
              << "misbehaviours:";
    for (const auto& [kind, count] : tally.chaos) std::cout << " " << kind << "=" << count;
    std::string never;
    for (const char* kind : kMisbehaviours)
        if (!tally.chaos.count(kind)) never += std::string(" ") + kind;
    std::cout << "\nnot given in these runs:" << (never.empty() ? " none" : never) << std::endl;
    EXPECT_EQ(tally.handled, tally.requests);
}

}  // namespace
}  // namespace talvo::test
