// The intake road of request mails, end to end: N single-SMS request mails wait
// unread in a private dovecot mailbox; they are fetched over IMAPS, parsed, checked
// against the sender's limits and journalled in the embedded Firebird database, then
// marked read and moved. Timed on an empty database and on one that already holds a
// large journal and user list. Beside the request rate it prints the transactions one
// request costs and, on the same database in the same run, the rate of bare
// single-row committed inserts: the floor that no request can beat.
//
//   bench_intake [--requests N] [--seed-rows N] [--seed-users N] [--only empty|seeded]
//
// Build with Release flags for figures worth comparing.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/EmptyAndSeeded.h"
#include "common/JournalSeed.h"
#include "mail/MailPeers.h"
#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "data/FBConnection.h"
#include "messages/TemplateProvider.h"
#include "server/MailIntake.h"
#include "server/Replies.h"
#include "server/ServerHost.h"
#include "server/SmsAcceptance.h"
#include "mail/ImapProvider.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "support/FirebirdTestDb.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

struct Options {
    int requests = 1000;
    int seedRows = 1000000;
    int seedUsers = 10000;
    std::string only;  // "empty", "seeded" or both when empty
};

// Senders of the request mails: the first users of the list in both databases.
constexpr int kSenders = 10;
constexpr const char* kSmsFolder = "SMS";

std::string UserEmail(int k) { return "u" + std::to_string(k) + "@bench.example"; }

// The server's connection with its failure lines counted instead of logged.
class BenchConnection : public FBConnection {
public:
    using FBConnection::FBConnection;
    ~BenchConnection() override { Disconnect(); }
    void LogError(const std::string& text) override {
        if (errors++ < 5) std::fprintf(stderr, "database error: %s\n", text.c_str());
    }
    using TDBRootConnection::DB;
    using TDBRootConnection::ExecSQL;
    using TDBRootConnection::PrepareQuery;
    using TDBRootConnection::QuerySQL;

    int errors = 0;
};

// The service as the intake and acceptance steps see it: the bench's database, the
// default settings (SMS folder "SMS", mails kept) and the connected mailbox. Panel
// lines go to the database as the service writes them; nothing else is recorded.
class BenchHost : public ServerHost, public RequestHandlers {
public:
    BenchHost(BenchConnection& db, std::shared_ptr<IMailProvider> provider)
        : db_(db), provider_(std::move(provider)), profile_(Newprofile()) {
        profile_->SetDefault();
        profile_->Get_Server()->SetLogLevel(llError);
    }

    FBConnection& Database() override { return db_; }
    IXMLProfileType& Profile() override { return *profile_; }
    TTemplateProvider& Templates() override { return templates_; }
    std::shared_ptr<IMailProvider> MailProvider() override { return provider_; }
    bool MailProviderConnected() override { return true; }
    bool ReconnectMailProvider() override { return true; }
    void EnableOperateQueueTimer() override {}
    GatewayAccess& Gateway() override { return gateway_; }
    void SendRestartMeMessageToWatchdog() override {}
    GatewayConfig GatewaySettings() override { return {}; }
    void WriteToLog(const std::string& text, bool toPanel, bool) override {
        db_.SendMessageToAdminPanel(text, toPanel ? 1 : 0);
    }
    void SendAdminNotification(const std::string&, bool, bool) override {}
    bool CheckIfServicePauseOrStop() override { return false; }
    bool FirstTimeCheck() override { return false; }
    std::optional<std::string> userSenderId(const std::string& user) override { return db_.userSenderId(user); }

    // Only single SMS come: any other kind is a fault of the bench.
    void ProceedJournalRequest(const std::string&, TSmsJournalRequset&, bool) override { Unexpected(); }
    void ProceedDiscussionThreadRequest(const std::string&, TDiscussionThreadRequest&) override { Unexpected(); }
    void ProceedScheduledSmsListRequest(const std::string&, TScheduledSmsListRequest&) override { Unexpected(); }
    void ProceedScheduledSmsCommand(const std::string&, TScheduledSmsCommand&) override { Unexpected(); }
    void ProceedMailAsBulkSMS(const std::string&, TBulkSms&) override { Unexpected(); }
    void ProceedMailAsSMS(const std::string& sender, TSms& sms) override {
        auto start = Clock::now();
        acceptance_.ProceedMailAsSMS(sender, sms);
        acceptanceTime += Clock::now() - start;
    }

    Clock::duration acceptanceTime{};

private:
    [[noreturn]] static void Unexpected() { throw std::runtime_error("a bench mail was not a single SMS"); }

    BenchConnection& db_;
    std::vector<std::pair<std::string, bool>> panel_;
    std::shared_ptr<IMailProvider> provider_;
    std::shared_ptr<IXMLProfileType> profile_;
    TTemplateProvider templates_;
    GatewayAccess gateway_{*this};
    Replies replies_{*this};
    SmsAcceptance acceptance_{*this, replies_};
};

// ---------------------------------------------------------------- the mailbox

// Writes the request mails straight into the account's Maildir, as a local delivery
// agent does: a thousand doveadm processes would take longer than the run itself.
void DeliverRequests(const test::MailPeers& peers, int count) {
    peers.Doveadm("expunge -u '" + peers.User() + "' mailbox '*' all");
    namespace fs = std::filesystem;
    fs::path mailRoot = fs::path(peers.Conf()).parent_path() / "mail";
    fs::path maildir = mailRoot / peers.User();
    struct stat owner {};
    if (::stat(mailRoot.c_str(), &owner) != 0) throw std::runtime_error("no mail folder " + mailRoot.string());
    for (const char* sub : {"", "new", "cur", "tmp"}) {
        fs::path d = sub[0] ? maildir / sub : maildir;
        fs::create_directories(d);
        if (::chown(d.c_str(), owner.st_uid, owner.st_gid) != 0) throw std::runtime_error("chown " + d.string());
    }
    const std::string host = "bench";
    for (int i = 0; i < count; ++i) {
        std::string body = text::Format(
            "<SMS><PhoneNumber>+4917%07d</PhoneNumber><NameRecipient>Recipient %d</NameRecipient>"
            "<Text>Bench request %d: the meeting moves to room 4.</Text><Subject>Bench %d</Subject>"
            "<Guid>{BENCH-%06d}</Guid><Id>%d</Id><IsDelivery>1</IsDelivery></SMS>\r\n",
            i, i, i, i, i, i);
        std::string message = "From: Sender " + std::to_string(i % kSenders) + " <" + UserEmail(i % kSenders) +
                              ">\r\nTo: " + peers.User() + "\r\nSubject: SMS request " + std::to_string(i) +
                              "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench-" +
                              std::to_string(i) + "@bench.example>\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
        std::string name = text::Format("%d.M%dP%d.%s", 1800000000 + i, i, ::getpid(), host.c_str());
        fs::path tmp = maildir / "tmp" / name, dst = maildir / "new" / name;
        {
            std::ofstream out(tmp, std::ios::binary);
            out << message;
        }
        if (::chown(tmp.c_str(), owner.st_uid, owner.st_gid) != 0) throw std::runtime_error("chown " + tmp.string());
        fs::rename(tmp, dst);
    }
}

std::shared_ptr<TIMAPProvider> ConnectProvider(const test::MailPeers& peers) {
    auto p = std::make_shared<TIMAPProvider>();
    p->TrustedCAFile = peers.CAFile();
    p->TimeoutMs = 30000;
    p->SMTP_Login = peers.User();
    p->SMTP_Password = peers.Password();
    p->SMTP_Domain = "localhost";
    p->SMTP_Port = peers.Port("submission");
    p->Connect(peers.User(), peers.Password(), "localhost", peers.Port("imaps"), "", "", "", "", true);
    return p;
}

// ---------------------------------------------------------------- the database

// Users u0..u(count-1) in one statement: limited users with a large allowance (every
// tenth unlimited), periods that started 0 to 30 days ago, a per-number daily limit.
void AddUsers(BenchConnection& db, int count) {
    db.ExecSQL(text::Format(
        "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN\n"
        "  WHILE (i < %d) DO BEGIN\n"
        "    INSERT INTO USERS (email, name, limits_for_period, limits_left, period, period_begin, sender_id,\n"
        "                       limit_send_to_one_number)\n"
        "    VALUES ('u' || :i || '@bench.example', 'User ' || :i, IIF(MOD(:i, 10) = 5, -1, 1000000),\n"
        "            IIF(MOD(:i, 10) = 5, -1, 1000000), 30, DATEADD(-MOD(:i, 31) DAY TO CURRENT_DATE),\n"
        "            'BENCH' || MOD(:i, 7), 5);\n"
        "    i = i + 1;\n"
        "  END\n"
        "END",
        count));
}

// Sent journal rows spread over the users and the last year (some today).
void AddJournal(BenchConnection& db, int rows, int users) {
    bench::LoadJournal(db, rows, [&](int from, int to) {
        return text::Format(
            "EXECUTE BLOCK AS DECLARE i INTEGER = %d; BEGIN\n"
            "  WHILE (i < %d) DO BEGIN\n"
            "    INSERT INTO HISTORY (user_id, receipient, text, original_email_subject, sms_count, delivered_id,\n"
            "                         is_sent, date_time, send_date, client_sms_guid, client_sms_id, sender_id,\n"
            "                         mail_count_in_sms, auto_journal, suppress_response,\n"
            "                         status_expired_email_sent, recipient_name)\n"
            "    VALUES ('u' || MOD(:i, %d) || '@bench.example', '+4916' || LPAD(MOD(:i * 7919, 10000000), 7, '0'),\n"
            "            'c2VlZGVkIGpvdXJuYWwgcm93', 'c3ViamVjdA==', 1, IIF(MOD(:i, 13) = 0, 9, 11), 1,\n"
            "            DATEADD(-MOD(:i, 1440) MINUTE TO DATEADD(-MOD(:i, 365) DAY TO CAST('NOW' AS TIMESTAMP))),\n"
            "            DATEADD(-MOD(:i, 365) DAY TO CAST('NOW' AS TIMESTAMP)), '{SEED-' || :i || '}', :i,\n"
            "            'BENCH', 1, 0, 0, 2, 'Seeded');\n"
            "    i = i + 1;\n"
            "  END\n"
            "END",
            from, to, users);
    });
}

// The marks of the mails handled in the last two weeks, at the journal's daily rate:
// what the server keeps so that a mail read again after a crash is not handled twice.
void AddHandledMails(BenchConnection& db, int journalRows) {
    const int count = static_cast<int>(static_cast<int64_t>(journalRows) * FBConnection::kHandledMailDays / 365);
    db.ExecSQL(text::Format(
        "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN\n"
        "  WHILE (i < %d) DO BEGIN\n"
        "    INSERT INTO handled_mails (mail_key, date_time)\n"
        "    VALUES ('seeded-' || :i, DATEADD(-MOD(:i * 7, %d) MINUTE TO CAST('NOW' AS TIMESTAMP)));\n"
        "    i = i + 1;\n"
        "  END\n"
        "END",
        count, FBConnection::kHandledMailDays * 1440));
}

// Bare single-row committed inserts per second on the same database: one prepared
// insert, each row in its own transaction, nothing else.
double FloorInsertsPerSecond(BenchConnection& db, int count) {
    db.ExecSQL("CREATE TABLE bench_floor (id INTEGER, note VARCHAR(50) CHARACTER SET NONE)");
    auto prepareTx = db.PrepareQuery();
    auto stmt = db.DB().Prepare(*prepareTx, "INSERT INTO bench_floor (id, note) VALUES (:id, :note)");
    prepareTx->Commit();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto tx = db.PrepareQuery();
        stmt->Execute(*tx, {{"id", int64_t{i}}, {"note", std::string("floor")}});
        tx->Commit();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return count / seconds;
}

// The number the engine gives its next transaction.
int64_t NextTransaction(BenchConnection& db) {
    return db.QuerySQL("SELECT MON$NEXT_TRANSACTION FROM MON$DATABASE").FieldByIndex(0).AsInt64();
}

struct Figures {
    double requestsPerSecond = 0;
    double transactionsPerRequest = 0;
    double engineTransactionsPerRequest = 0;  // by the engine's next-transaction number
    double floorPerSecond = 0;
    double seedSeconds = 0;
    double acceptanceShare = 0;  // of the request time
    int stored = 0;
    int errors = 0;
};

Figures RunOnce(const test::MailPeers& peers, const Options& o, bool seeded) {
    Figures f;
    test::TempAppDir app;
    BenchConnection db(app.path());
    if (!db.ConnectToDB()) throw std::runtime_error("cannot open the bench database");
    auto seedStart = Clock::now();
    AddUsers(db, seeded ? o.seedUsers : kSenders);
    if (seeded) {
        AddJournal(db, o.seedRows, o.seedUsers);
        AddHandledMails(db, o.seedRows);
    }
    f.seedSeconds = std::chrono::duration<double>(Clock::now() - seedStart).count();
    // A fresh connection, as the server has after a start.
    db.Disconnect();
    if (!db.ConnectToDB()) throw std::runtime_error("cannot reopen the bench database");

    DeliverRequests(peers, o.requests);
    auto provider = ConnectProvider(peers);
    Installation(app.path()).Apply();
    BenchHost host(db, provider);
    MailIntake intake(host, host);

    // The server's own path: fetch, the formats in their order, acceptance, disposal,
    // in as many ticks as the tick's bound needs.
    const int64_t engineBefore = NextTransaction(db);
    uint64_t txBefore = fb::StartedTransactionCount();
    auto start = Clock::now();
    const size_t perTick = intake.maxMailsPerTick;
    for (size_t done = 0; done < static_cast<size_t>(o.requests); done += perTick) {
        intake.ProcessNewMails();
        db.FlushPanelMessages();  // the tick's end, as in the server
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t txAfter = fb::StartedTransactionCount();
    // The engine's own count; the reading of it is one transaction.
    f.engineTransactionsPerRequest = static_cast<double>(NextTransaction(db) - engineBefore - 1) / o.requests;
    provider->CloseSession();
    const int stored = static_cast<int>(
        db.QuerySQL("SELECT COUNT(*) FROM HISTORY WHERE is_sent = 0").FieldByIndex(0).AsInt64());
    const int moved = static_cast<int>(peers.Messages(kSmsFolder).size());

    f.requestsPerSecond = o.requests / seconds;
    f.transactionsPerRequest = static_cast<double>(txAfter - txBefore) / o.requests;
    f.acceptanceShare = std::chrono::duration<double>(host.acceptanceTime).count() / seconds;
    f.stored = stored;
    f.floorPerSecond = FloorInsertsPerSecond(db, o.requests);
    f.errors = db.errors;
    if (stored != o.requests || moved != o.requests)
        std::fprintf(stderr, "warning: %d of %d requests stored, %d mails moved\n", stored, o.requests, moved);
    return f;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-8s %10.1f %10.2f %10.2f %12.1f %10.3f %10.0f%% %8d %8d\n", name, f.requestsPerSecond,
                f.transactionsPerRequest, f.engineTransactionsPerRequest, f.floorPerSecond,
                f.requestsPerSecond / f.floorPerSecond,
                f.acceptanceShare * 100, f.stored, f.errors);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    auto number = [](int& to) { return [&to](const std::string& v) { to = std::atoi(v.c_str()); }; };
    if (!bench::ReadOptions(argc, argv,
                            {{"--requests", number(o.requests)},
                             {"--seed-rows", number(o.seedRows)},
                             {"--seed-users", number(o.seedUsers)},
                             {"--only", [&](const std::string& v) { o.only = v; }}}))
        return 2;
    if (o.seedUsers < kSenders) o.seedUsers = kSenders;
    std::unique_ptr<test::MailPeers> peers;
    return bench::RunEmptyAndSeeded<Figures>(
        "bench_intake", o.only,
        [&](bool seeded) {
            if (!peers) peers = std::make_unique<test::MailPeers>();
            return RunOnce(*peers, o, seeded);
        },
        [&](const Figures* empty, const Figures* seeded) {
            std::printf("%d request mails per run; seeded: %d journal rows, %d users, two weeks of handled mails (seeded in "
                        "%.1f s)\n",
                        o.requests, o.seedRows, o.seedUsers, seeded ? seeded->seedSeconds : 0.0);
            std::printf("%-8s %10s %10s %10s %12s %10s %11s %8s %8s\n", "database", "req/s", "tx/req", "engine tx",
                        "floor ins/s", "req/floor", "in accept.", "stored", "errors");
            if (empty) Print("empty", *empty);
            if (seeded) Print("seeded", *seeded);
            if (empty && seeded)
                std::printf("seeded/empty request rate: %.3f\n", seeded->requestsPerSecond / empty->requestsPerSecond);
        });
}
