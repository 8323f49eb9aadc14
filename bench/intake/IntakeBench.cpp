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

#include "mail/MailPeers.h"
#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "data/FBConnection.h"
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

// What the road needs besides the mail: the database and the installation's values.
struct Road {
    BenchConnection& db;
    std::string passPhrase;
    int stored = 0;
    int blocked = 0;
    Clock::duration acceptance{};  // time spent in the acceptance step
};

// ---------------------------------------------------------------------------------
// The acceptance of one single SMS: the data-layer sequence of the server's check
// and store, in the server's order, with the same decisions.
void AcceptSms(Road& road, const std::string& sender, const TSms& sms) {
    FBConnection& db = road.db;
    if (!TUtils::CheckPhoneNumber(sms.Recipient())) {
        ++road.blocked;
        return;
    }
    db.RestoreUsersLimitsForNextPeriod();
    // The limits read also gives the user's key, which the count and the store take
    // instead of looking the user up by e-mail again.
    UserId user;
    int64_t limit = db.GetLimmits(sender, user);
    int64_t need = int64_t{TUtils::GetSmsCount(sms.Text())} * TUtils::GetReceipientsCount(sms.Recipient());
    if (limit < -1 || (limit >= 0 && limit < need)) {
        ++road.blocked;
        return;
    }
    std::string senderId = db.GetUserSenderId(sender);
    if (senderId.empty()) senderId = "TalvoSMS";
    int32_t perNumber = db.GetUserSmsLimitPerNumberPerDay(sender);
    if (perNumber >= 1 &&
        db.GetMessagesSentToOneNumberPerDay(user, sms.Recipient(), datetime::Now()) >= perNumber) {
        ++road.blocked;
        return;
    }
    TDateTime sendDate = sms.SendDate() > 0 ? sms.SendDate() : datetime::Now();
    int32_t n = db.SaveHistory(user, sms.Recipient(), TCryptoUtils::EncryptText(sms.Text(), road.passPhrase),
                               false, sendDate, sendDate + 24.0 / 24.0, sms.WithDelivery(), sms.RecipientName(),
                               TCryptoUtils::EncryptText(sms.Subject(), road.passPhrase), sms.ClientSmsId(),
                               sms.ClientSmsGUID(), sms.AutoJournal() == 1, sms.MailCountInSms(),
                               TUtils::GetSmsCount(sms.Text()), senderId, sms.SuppressResponse(), 2, sms.OnHold());
    if (n > 0) {
        road.stored += n;
        db.SendMessageToAdminPanel("Message from " + sender + ". Message was enqueued.", 1);
        db.SendMessageToAdminPanel("Queue updated", 0);
    }
}

// ======================= HANDLING OF ONE FETCHED MAIL =============================
// The one place that stands for the server's intake and acceptance steps: offer the
// mail to the request formats in the intake's order, accept what it carries, then
// dispose of it. To be replaced by the real intake and acceptance classes.
void HandleFetchedMail(Road& road, TAbstractMail& mail) {
    const std::string sender = mail.Sender();
    auto tryFormat = [&](auto convert) {
        try {
            return convert();
        } catch (const std::exception&) {
            return false;
        }
    };
    bool handled = false;
    if (tryFormat([&] {
            std::unique_ptr<TSmsJournalRequset> r;
            return mail.ConvertToJournalRequest(r);
        }) ||
        tryFormat([&] {
            std::unique_ptr<TEmailSMS> r;
            return mail.ConvertToEmailSMS(r);
        }) ||
        tryFormat([&] {
            std::unique_ptr<TDiscussionThreadRequest> r;
            return mail.ConvertToDiscussionThreadRequest(r);
        }) ||
        tryFormat([&] {
            std::unique_ptr<TScheduledSmsListRequest> r;
            return mail.ConvertToScheduledSmsListRequest(r);
        }) ||
        tryFormat([&] {
            std::unique_ptr<TScheduledSmsCommand> r;
            return mail.ConvertToScheduledSmsCommand(r);
        }) ||
        tryFormat([&] {
            std::unique_ptr<TBulkSms> r;
            return mail.ConvertToBulkSMS(r);
        })) {
        handled = false;  // the bench sends single SMS only; anything else is a fault
    } else {
        std::unique_ptr<TSms> sms;
        if (tryFormat([&] { return mail.ConvertToSMS(sms); })) {
            auto start = Clock::now();
            AcceptSms(road, sender, *sms);
            road.acceptance += Clock::now() - start;
            handled = true;
        }
    }
    if (!handled) throw std::runtime_error("a bench mail was not taken as a single SMS");
    mail.SetIsRead(true);
    if (!mail.MoveToFolder(kSmsFolder)) throw std::runtime_error("cannot move a mail to " + std::string(kSmsFolder));
}
// ==================================================================================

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

// Sent journal rows spread over the users and the last year (some today), each in a
// block of one transaction per hundred thousand rows. The journal's own indexes are
// switched off meanwhile and rebuilt at the end in one sorted pass: kept up row by row
// through the engine's small page cache, they would make seeding take most of an hour.
void AddJournal(BenchConnection& db, int rows, int users) {
    fb::Dataset indexes = db.QuerySQL(
        "SELECT i.RDB$INDEX_NAME AS N FROM RDB$INDICES i WHERE i.RDB$RELATION_NAME = 'HISTORY' "
        "AND COALESCE(i.RDB$SYSTEM_FLAG, 0) = 0 AND NOT EXISTS (SELECT 1 FROM RDB$RELATION_CONSTRAINTS rc "
        "WHERE rc.RDB$INDEX_NAME = i.RDB$INDEX_NAME)");
    std::vector<std::string> names;
    for (indexes.First(); !indexes.Eof(); indexes.Next()) names.push_back(text::Trim(indexes.FieldByName("N").AsString()));
    for (const auto& n : names) db.ExecSQL("ALTER INDEX " + n + " INACTIVE");
    const int kBlock = 100000;
    for (int from = 0; from < rows; from += kBlock) {
        int to = std::min(rows, from + kBlock);
        db.ExecSQL(text::Format(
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
            from, to, users));
    }
    for (const auto& n : names) db.ExecSQL("ALTER INDEX " + n + " ACTIVE");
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

struct Figures {
    double requestsPerSecond = 0;
    double transactionsPerRequest = 0;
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
    if (seeded) AddJournal(db, o.seedRows, o.seedUsers);
    f.seedSeconds = std::chrono::duration<double>(Clock::now() - seedStart).count();
    // A fresh connection, as the server has after a start.
    db.Disconnect();
    if (!db.ConnectToDB()) throw std::runtime_error("cannot reopen the bench database");

    DeliverRequests(peers, o.requests);
    auto provider = ConnectProvider(peers);
    Road road{db, TInstallation(app.path()).PassPhrase()};

    uint64_t txBefore = fb::StartedTransactionCount();
    auto start = Clock::now();
    TMailList mails = provider->GetNewMails();
    if (static_cast<int>(mails.size()) != o.requests)
        throw std::runtime_error(text::Format("fetched %zu mails, expected %d", mails.size(), o.requests));
    for (auto& mail : mails) HandleFetchedMail(road, *mail);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t txAfter = fb::StartedTransactionCount();
    mails.clear();
    provider->CloseSession();

    f.requestsPerSecond = o.requests / seconds;
    f.transactionsPerRequest = static_cast<double>(txAfter - txBefore) / o.requests;
    f.acceptanceShare = std::chrono::duration<double>(road.acceptance).count() / seconds;
    f.stored = road.stored;
    f.floorPerSecond = FloorInsertsPerSecond(db, o.requests);
    f.errors = db.errors;
    if (road.stored != o.requests)
        std::fprintf(stderr, "warning: %d of %d requests stored, %d blocked\n", road.stored, o.requests,
                     road.blocked);
    return f;
}

// The machine's one-minute load: synchronous page writes and the wake-ups after
// them make every figure here sensitive to what else the machine runs.
double LoadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-8s %10.1f %10.2f %12.1f %10.3f %10.0f%% %8d %8d\n", name, f.requestsPerSecond,
                f.transactionsPerRequest, f.floorPerSecond, f.requestsPerSecond / f.floorPerSecond,
                f.acceptanceShare * 100, f.stored, f.errors);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--requests") o.requests = std::atoi(v.c_str());
        else if (a == "--seed-rows") o.seedRows = std::atoi(v.c_str());
        else if (a == "--seed-users") o.seedUsers = std::atoi(v.c_str());
        else if (a == "--only") o.only = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.seedUsers < kSenders) o.seedUsers = kSenders;
    try {
        test::MailPeers peers;
        double loadBefore = LoadAverage();
        Figures empty, seeded;
        bool runEmpty = o.only.empty() || o.only == "empty";
        bool runSeeded = o.only.empty() || o.only == "seeded";
        if (runEmpty) empty = RunOnce(peers, o, false);
        if (runSeeded) seeded = RunOnce(peers, o, true);
        std::printf("%d request mails per run; seeded: %d journal rows, %d users (seeded in %.1f s)\n", o.requests,
                    o.seedRows, o.seedUsers, seeded.seedSeconds);
        std::printf("machine load average: %.1f at the start, %.1f at the end\n", loadBefore, LoadAverage());
        std::printf("%-8s %10s %10s %12s %10s %11s %8s %8s\n", "database", "req/s", "tx/req", "floor ins/s",
                    "req/floor", "in accept.", "stored", "errors");
        if (runEmpty) Print("empty", empty);
        if (runSeeded) Print("seeded", seeded);
        if (runEmpty && runSeeded)
            std::printf("seeded/empty request rate: %.3f\n", seeded.requestsPerSecond / empty.requestsPerSecond);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_intake: %s\n", e.what());
        return 1;
    }
    return 0;
}
