// Hostile IMAP servers: the scripted IMAP server misbehaves by a seeded generator
// (tests/peers/mail/scriptimap.py --chaos: connections dropped before, after or in
// the middle of a command, NO or BAD to a FETCH, literals above the limit, bodies
// that trickle, sizes missing or lying, refused disposals, INBOX rebuilt with a new
// UIDVALIDITY, other clients expunging or moving mails between commands, the SMS
// folder renamed away), while the real intake with the real database works through
// a mailbox of requests and mails that are no requests, tick after tick, each tick
// with a new provider as the service makes. One mail is never given (NO to its
// fetch, 40 MB by its size), as a server does with a mail it cannot convert.
//
// After every run, once the server behaves again:
// - every request has exactly one outcome: its SMS rows, or its error reply;
// - no mail that is no request was moved, flagged read or deleted by the intake,
//   and the mail never given is still there, unread;
// - every request the server can give is handled within a few ticks (no mail holds
//   the others back);
// - no tick held more than its bound of bytes (but one mail), and none lasted much
//   longer than its time bound.
// A request without a Message-ID that is still unread in a rebuilt mailbox may be
// handled again where the intake knows such mails by their place in the mailbox; the
// tally counts those apart (they are not failures), while a request with a
// Message-ID handled twice is one. It also counts the requests that have a second
// copy in the SMS folder: a server without MOVE that copied a mail and then failed
// to remove the original leaves it to be disposed of (copied) once more.
//
// TALVO_FAULTS_HOSTILE_RUNS runs (else TALVO_FAULTS_K, default 40) of
// TALVO_FAULTS_HOSTILE_TICKS hostile ticks each (else TALVO_FAULTS_N, default 100);
// run i has the seed TALVO_FAULTS_SEED + i (random when unset, printed), so
// TALVO_FAULTS_SEED=<seed> TALVO_FAULTS_HOSTILE_RUNS=1 replays one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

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
    }
    std::shared_ptr<IMailProvider> MailProvider() override { return imap; }
    bool MailProviderConnected() override { return imap && imap->Connected(); }

    std::shared_ptr<MeasuredImap> imap;
};

// One mail of a run's mailbox.
enum class Kind { Sms, Bulk, WrongNumber, News, Never };

struct Mail {
    std::string subject;
    Kind kind = Kind::News;
    bool keyless = false;
    int recipients = 0;  // the SMS rows a request is due
    bool delivered = false;

    bool IsRequest() const { return kind != Kind::News && kind != Kind::Never; }

    std::string Text(int run, int number) const {
        const std::string base = "4179" + std::to_string(100000 + run % 900000) + std::to_string(100 + number);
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
        return "From: " + sender + "\r\nTo: sms@example.test\r\nSubject: " + subject + "\r\n" +
               (keyless ? std::string() : "Message-ID: <" + subject + "@hostile.test>\r\n") + headers +
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    }
};

struct Tally {
    int runs = 0, ticks = 0, calmTicks = 0, mostCalmTicks = 0;
    int requests = 0, handled = 0, keylessTwice = 0, copiedTwice = 0, connectFailures = 0;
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
        // A third arrive while the server misbehaves.
        std::vector<ScriptMail> first;
        std::vector<size_t> later;
        for (size_t i = 0; i < mails_.size(); ++i) {
            if (i > 0 && i % 3 == 0) {
                later.push_back(i);
                continue;
            }
            first.push_back({mails_[i].Text(run_, static_cast<int>(i))});
            mails_[i].delivered = true;
        }
        std::vector<std::string> options = {"--chaos", std::to_string(seed_), "--chaos-rate", "0.1"};
        const int caps = static_cast<int>(seed_ % 10);
        if (caps == 0) options.insert(options.end(), {"--caps", "IMAP4rev1 UIDPLUS"});
        if (caps == 1) options.insert(options.end(), {"--caps", "IMAP4rev1"});
        rig_.profile->Get_Server()->Set_IsNeedDeleteSMS(seed_ % 5 == 0 ? 1 : 0);
        ScriptImap server(first, options);

        MailIntake intake(rig_, handlers_);
        intake.maxMailsPerTick = 8;
        intake.maxBytesPerTick = kTickBytes;
        intake.maxTimePerTick = kTickTime;
        std::uniform_int_distribution<int> when(0, std::max(1, ticks_ - 1));
        std::map<int, std::vector<size_t>> arrivals;
        for (size_t i : later) arrivals[when(random_)].push_back(i);

        for (int t = 0; t < ticks_; ++t) {
            for (size_t i : arrivals[t]) {
                server.Deliver({mails_[i].Text(run_, static_cast<int>(i))});
                mails_[i].delivered = true;
            }
            Tick(server, intake);
        }
        ASSERT_TRUE(server.Calm()) << "the server did not calm down";
        const int calmLimit = PassedOverMails::kMaxSetAsideFetches + 4;
        int calm = 0;
        while (calm < calmLimit && !AllHandled()) {
            Tick(server, intake);
            ++calm;
        }
        tally_.calmTicks += calm;
        tally_.mostCalmTicks = std::max(tally_.mostCalmTicks, calm);
        // One more: what the last handled mails left for their disposal.
        Tick(server, intake);
        Check(server, calm < calmLimit || AllHandled());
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
            imap->Connect("smsbox", "secret", "127.0.0.1", server.Port(), "", "", "", "", false);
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
        tally_.longestTick = std::max(tally_.longestTick, took);
        EXPECT_LT(took, kLongestTick) << "a tick lasted " << std::chrono::duration<double>(took).count() << " s";
        tally_.mostHeld = std::max(tally_.mostHeld, imap->held);
        EXPECT_EQ(imap->overBound, 0) << "a tick held more than its bound";
    }

    // The outcomes of a request: its SMS rows, or its error replies.
    int64_t Rows(const Mail& m) {
        return rig_.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE client_sms_guid = :g", {{"g", m.subject}});
    }
    int64_t ErrorReplies(const Mail& m) {
        return rig_.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE subject_field = :s",
                              {{"s", "Stat: " + m.subject}});
    }
    bool Handled(const Mail& m) {
        return m.kind == Kind::WrongNumber ? ErrorReplies(m) > 0 : Rows(m) > 0;
    }
    bool AllHandled() {
        for (const Mail& m : mails_)
            if (m.IsRequest() && !Handled(m)) return false;
        return true;
    }

    void Check(const ScriptImap& server, bool inTime) {
        const std::string replay =
            " (replay: TALVO_FAULTS_SEED=" + std::to_string(seed_) + " TALVO_FAULTS_HOSTILE_RUNS=1)";
        EXPECT_TRUE(inTime) << "requests still waiting after the server calmed down" << replay;
        for (const Mail& m : mails_) {
            if (!m.IsRequest()) continue;
            ++tally_.requests;
            const int64_t rows = Rows(m), replies = ErrorReplies(m);
            const int64_t due = m.kind == Kind::WrongNumber ? 1 : m.recipients;
            const int64_t got = m.kind == Kind::WrongNumber ? replies : rows;
            if (got > 0) ++tally_.handled;
            if (m.keyless && got > due && got % due == 0) {
                ++tally_.keylessTwice;
                std::cout << m.subject << " (no Message-ID) handled " << got / due << " times" << replay << std::endl;
                continue;
            }
            EXPECT_EQ(got, due) << m.subject << (m.keyless ? " (no Message-ID)" : "") << replay;
            if (m.kind == Kind::WrongNumber) {
                EXPECT_EQ(rows, 0) << m.subject << replay;
            }
        }
        const json state = server.State();
        // What the intake did to mails it did not handle: only marking them unread.
        std::map<std::string, std::vector<std::string>> done;
        for (const auto& e : state["events"]) done[e[0].get<std::string>()].push_back(e[1].get<std::string>());
        std::set<std::string> takenByOthers;
        for (const Mail& m : mails_) {
            if (m.IsRequest()) continue;
            for (const std::string& what : done[m.subject]) {
                if (what.rfind("other ", 0) == 0) {
                    takenByOthers.insert(m.subject);
                    continue;
                }
                EXPECT_EQ(what, "-FLAGS \\Seen") << m.subject << replay;
            }
        }
        // Where each mail is now, and how.
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> places;
        for (const auto& [folder, f] : state["folders"].items())
            for (const auto& msg : f["messages"]) {
                std::string flags;
                for (const auto& flag : msg["flags"]) flags += flag.get<std::string>() + " ";
                places[msg["subject"].get<std::string>()].emplace_back(folder, flags);
            }
        for (const Mail& m : mails_) {
            const auto& where = places[m.subject];
            if (m.kind == Kind::News) {
                if (takenByOthers.count(m.subject)) continue;
                ASSERT_EQ(where.size(), 1u) << m.subject << replay;
                EXPECT_EQ(where[0].first, "INBOX") << m.subject << replay;
                EXPECT_EQ(where[0].second, "") << m.subject << replay;
            } else if (m.kind == Kind::Never) {
                ASSERT_EQ(where.size(), 1u) << kNever << replay;
                EXPECT_EQ(where[0], (std::pair<std::string, std::string>{"INBOX", ""})) << kNever << replay;
            } else {
                // Handled: out of the inbox, or marked read there where it could not leave.
                int live = 0;
                for (const auto& [folder, flags] : where) {
                    if (flags.find("\\Deleted") != std::string::npos) continue;
                    ++live;
                    EXPECT_FALSE(folder == "INBOX" && flags.find("\\Seen") == std::string::npos)
                        << m.subject << " still waits unread in the inbox" << replay;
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
};

TEST(HostileImap, NoServerBehaviourLosesARequestOrHoldsTheIntake) {
    const int runs = std::max(1, EnvInt("TALVO_FAULTS_HOSTILE_RUNS", EnvInt("TALVO_FAULTS_K", 40)));
    const int ticks = std::max(5, EnvInt("TALVO_FAULTS_HOSTILE_TICKS", EnvInt("TALVO_FAULTS_N", 100)));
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
              << tally.requests << " requests, " << tally.handled << " handled; without a Message-ID and handled "
              << "again: " << tally.keylessTwice << "; with a second copy in the SMS folder: " << tally.copiedTwice
              << "\n"
              << "most bytes one tick held: " << tally.mostHeld << " (bound " << kTickBytes << ", but one mail)"
              << "; longest tick: " << std::chrono::duration<double>(tally.longestTick).count() << " s\n"
              << "misbehaviours:";
    for (const auto& [kind, count] : tally.chaos) std::cout << " " << kind << "=" << count;
    std::cout << std::endl;
    EXPECT_EQ(tally.handled, tally.requests);
}

}  // namespace
}  // namespace talvo::test
