// The send queue on a real database: the choice between the modems and the
// gateway, the hand-over to the modem table and to a fake gateway, what each
// outcome leaves in HISTORY, the charged limits and the replies to the sender.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeGateway.h"
#include "IntakeSupport.h"
#include "RoadHandlers.h"
#include "RoadRig.h"
#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/ModemSettings.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"
#include "messages/Requests.h"
#include "server/MailIntake.h"
#include "server/PendingCloses.h"
#include "server/QueryRequests.h"
#include "server/Replies.h"
#include "server/SendQueue.h"
#include "server/SmsAcceptance.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

const std::string kAnna = "anna@example.com";
const std::string kCarl = "carl@example.com";

// The replies the queue asks for, recorded instead of rendered and queued.
class RecordingReplies : public Replies {
public:
    struct Reply {
        std::string user, recipient, text;
        TSmsStatusType status;
        std::string type, prefix;
    };
    using Replies::Replies;
    bool QueueStatusReply(const std::string& user, const StatusReply& reply) override {
        if (renderFails) throw std::runtime_error("the template cannot be rendered");
        return Replies::QueueStatusReply(user, reply);
    }
    OwedReply SendJournalToUser(const std::string& user, const TSms& sms, TSmsStatusType status,
                                const std::string& replyType, const std::string& subjectPrefix,
                                const OwedReply& settles) override {
        replies.push_back({user, sms.Recipient(), sms.Text(), status, replyType, subjectPrefix});
        if (beforeQueueing) beforeQueueing();
        if (!queueForReal) return {};
        const OwedReply settled = Replies::SendJournalToUser(user, sms, status, replyType, subjectPrefix, settles);
        if (afterQueueing) afterQueueing();
        return settled;
    }
    std::vector<Reply> replies;
    // Queues the replies too, and then runs `afterQueueing`: the moment a kill
    // could come before the send queue goes on.
    bool queueForReal = false;
    bool renderFails = false;
    std::function<void()> beforeQueueing, afterQueueing;
};

using SendQueueRig = GatewayAccountRig;

struct HistoryRow {
    int isSent = 0;
    int deliveredId = 0;  // 0 for NULL
    int smsCount = 0;
    std::string senderId;
};

struct ModemRow {
    std::string comPort, senderPhone, receiverPhone, text;
    int smsType = 0, parts = 0;
    TDateTime expiredIn = 0;
};

ModemSettingsPtr Modem(const std::string& com, const std::string& phone, bool enabled, bool isDefault,
                        std::vector<std::string> prefixes = {}) {
    return std::make_shared<TModemSettings>(com, "", phone, enabled, isDefault, std::move(prefixes), 115200,
                                            smsptDontSend, std::vector<std::string>{}, "", "", 0);
}

class SendQueueTest : public ::testing::Test {
protected:
    SendQueueTest() {
        // "Modemgate.ini" is looked for beside the executable: the installation here.
        paths::SetExecutablePath(rig.app.path() + "/relaygate");
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        client = GetTalvoRelaygateSoap(false, fake.Url());
        SetGatewayUsable(true);
        EXPECT_TRUE(rig.db.AddUser(kAnna, "Anna", 100, 30, "", "", "", "", "", 0));
        EXPECT_TRUE(rig.db.AddUser(kCarl, "Carl", 100, 30, "", "", "", "", "", 0));
    }
    ~SendQueueTest() override { paths::SetExecutablePath(""); }

    void SetGatewayUsable(bool usable) {
        rig.gateway.SetSMSGateway(client);
        rig.gateway.ShowGatewayAccessible(usable);
    }

    // A due row of the user, text and subject enciphered as the acceptance step stores them.
    int32_t Queue(const std::string& user, const std::string& recipient, const std::string& text,
                  int suppressResponse = 0, bool withDelivery = false) {
        const std::string pass = rig.PassPhrase();
        const TDateTime now = datetime::Now();
        const int32_t stored = rig.db.SaveHistory(
            user, recipient, TCryptoUtils::EncryptText(text, pass), false, datetime::IncMinute(now, -1),
            datetime::IncMinute(now, 60), withDelivery, "Bob", TCryptoUtils::EncryptText("Dinner", pass), 7, "",
            false, 1, 0, "", suppressResponse, 0, false);
        EXPECT_EQ(stored, 1) << ::testing::PrintToString(rig.db.errors);
        return static_cast<int32_t>(rig.db.Scalar("SELECT MAX(id) FROM HISTORY"));
    }

    HistoryRow Row(int32_t id) {
        fb::Dataset ds = rig.db.QuerySQL(
            "SELECT is_sent, delivered_id, sms_count, sender_id FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}});
        if (ds.IsEmpty()) return {-1, -1, -1, "(deleted)"};
        return {ds.FieldByName("is_sent").AsInteger(), ds.FieldByName("delivered_id").AsInteger(),
                ds.FieldByName("sms_count").AsInteger(), ds.FieldByName("sender_id").AsString()};
    }
    std::vector<ModemRow> ModemRows(int32_t id) {
        fb::Dataset ds = rig.db.QuerySQL("SELECT * FROM modem_smses WHERE history_id = :id ORDER BY id",
                                         {{"id", int64_t{id}}});
        std::vector<ModemRow> rows;
        for (ds.First(); !ds.Eof(); ds.Next())
            rows.push_back({ds.FieldByName("com_port").AsString(), ds.FieldByName("sender_phone").AsString(),
                            ds.FieldByName("receiver_phone").AsString(), ds.FieldByName("text").AsString(),
                            ds.FieldByName("sms_type").AsInteger(), ds.FieldByName("sms_parts_count").AsInteger(),
                            ds.FieldByName("expired_in").AsDateTime()});
        return rows;
    }
    int64_t LimitLeft(const std::string& user) {
        return rig.db.Scalar("SELECT COALESCE(limits_left, -99) FROM USERS WHERE email = :e", {{"e", user}});
    }
    void SetLimitLeft(const std::string& user, int64_t left) {
        rig.db.ExecSQL("UPDATE USERS SET limits_left = :l WHERE email = :e", {{"l", left}, {"e", user}});
    }
    void SetSendWith(const std::string& user, const std::string& sendWith) {
        rig.db.ExecSQL("UPDATE USERS SET send_with = :s WHERE email = :e", {{"s", sendWith}, {"e", user}});
    }
    // The recipients of the gateway's sends since the last call, in arrival order.
    std::vector<std::string> GatewayRecipients() {
        std::vector<std::string> out;
        for (const TFakeCall& c : fake.Calls("GWT_NewSendSMSCrypt")) out.push_back(c.Plain("Recipient"));
        fake.ClearCalls();
        return out;
    }
    size_t ReplyCount(TSmsStatusType status) const {
        size_t n = 0;
        for (const auto& r : replies.replies) n += r.status == status;
        return n;
    }
    // The database refuses `event` ("HISTORY BEFORE UPDATE") where `condition` holds,
    // or, with `on` false, no longer.
    void Refuse(const std::string& name, const std::string& event, const std::string& condition, bool on) {
        if (on) {
            rig.db.ExecSQL("CREATE EXCEPTION " + name + " 'refused by the test'");
            rig.db.ExecSQL("CREATE TRIGGER " + name + " FOR " + event + " AS BEGIN IF (" + condition +
                           ") THEN EXCEPTION " + name + "; END");
        } else {
            rig.db.ExecSQL("DROP TRIGGER " + name);
            rig.db.ExecSQL("DROP EXCEPTION " + name);
        }
    }
    // The close of a handed-over row fails, or works again.
    void CloseFails(bool fails) {
        Refuse("no_close", "HISTORY BEFORE UPDATE", "NEW.is_sent = 1 AND OLD.is_sent = 0", fails);
    }
    bool PanelHas(const std::string& text, bool toPanel, bool toLog) const {
        for (const auto& l : rig.panel)
            if (l.text == text && l.toPanel == toPanel && l.toLog == toLog) return true;
        return false;
    }

    SendQueueRig rig;
    TFakeGateway fake;
    TalvoRelaygateSoapPtr client;
    RecordingReplies replies{rig};
    LimitCheck limits = [](const std::string&, const TSms&) { return true; };
    SendQueue queue{rig, replies, [this](const std::string& u, const TSms& s) { return limits(u, s); }};
};

// ---------------------------------------------------------------- routing

TEST_F(SendQueueTest, RoutingTable) {
    // COM9 is disabled although default and matching; COM1 is the default; COM2
    // serves the numbers beginning 49170, its prefix written with "+" and zeros.
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM9", "+4990", false, true, {"49"}));
    settings.AddModem(Modem("COM1", "+4911", true, true));
    settings.AddModem(Modem("COM2", "+4922", true, false, {"", "+00049170"}));

    struct Case {
        const char* name;
        std::string sendWith;
        TUseDefaultModemMode mode;
        bool gatewayUsable;
        std::string recipient;
        std::string route;  // a COM name, "gateway" or "waits"
    };
    const Case cases[] = {
        {"gateway-only user, default modem always", "SMS Service", udmAlways, true, "+49170111", "gateway"},
        {"gateway-only user, gateway unusable", "SMS Service", udmAlways, false, "+49170111", "waits"},
        {"associated modem wins over the default", "COM2", udmAlways, true, "+4930111", "COM2"},
        {"unknown COM port falls back to the default", "COM7", udmAlways, true, "+4930111", "COM1"},
        {"disabled associated modem falls back to the prefix", "COM9", udmNever, true, "+49170111", "COM2"},
        {"never: prefix match after + and zeros", "", udmNever, true, "+0049170111", "COM2"},
        {"never: no prefix, gateway", "", udmNever, true, "+4930111", "gateway"},
        {"never: no prefix, gateway unusable", "", udmNever, false, "+4930111", "waits"},
        {"if no gateway: gateway usable", "", udmIfNoGateway, true, "+4930111", "gateway"},
        {"if no gateway: gateway usable, prefix still chosen", "", udmIfNoGateway, true, "0049170111", "COM2"},
        {"if no gateway: gateway unusable", "", udmIfNoGateway, false, "+4930111", "COM1"},
        {"always: default before the prefix", "", udmAlways, true, "+49170111", "COM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSendWith(kAnna, c.sendWith);
        settings.SetUseDefaultModem(c.mode);
        SetGatewayUsable(c.gatewayUsable);
        fake.ClearCalls();
        const int32_t id = Queue(kAnna, c.recipient, "Hello");

        queue.OperateQueue();

        const std::vector<ModemRow> modem = ModemRows(id);
        const size_t sends = fake.CallCount("GWT_NewSendSMSCrypt");
        std::string route = "waits";
        if (!modem.empty()) route = modem[0].comPort;
        if (sends > 0) route = "gateway";
        EXPECT_EQ(route, c.route);
        EXPECT_LE(modem.size() + sends, 1u);
        EXPECT_EQ(Row(id).isSent, c.route == "waits" ? 0 : 1);
        rig.db.ExecSQL("DELETE FROM modem_smses");
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

TEST_F(SendQueueTest, ModemgateIniIsReadAgainForEachSms) {
    // The profile's default modem is used while there is no INI file.
    TSettingsXML profile(rig.profile);
    profile.AddModem(Modem("COM1", "+4911", true, true));
    profile.SetUseDefaultModem(udmAlways);
    const std::string iniFile = rig.app.path() + "/" + TSettingsIni::cFileName;

    int32_t id = Queue(kAnna, "+4930111", "one");
    queue.OperateQueue();
    ASSERT_EQ(ModemRows(id).size(), 1u);
    EXPECT_EQ(ModemRows(id)[0].comPort, "COM1");

    // An INI file beside the executable takes over at the next SMS.
    {
        TSettingsIni ini(iniFile);
        ini.SetUseDefaultModem(udmAlways);
        ini.AddModem(Modem("COM5", "+4955", true, true));
    }
    id = Queue(kAnna, "+4930111", "two");
    queue.OperateQueue();
    ASSERT_EQ(ModemRows(id).size(), 1u);
    EXPECT_EQ(ModemRows(id)[0].comPort, "COM5");

    // The administrator edits it: the change applies without a restart.
    {
        TSettingsIni ini(iniFile);
        ini.ClearModems();
        ini.AddModem(Modem("COM6", "+4966", true, true));
    }
    id = Queue(kAnna, "+4930111", "three");
    queue.OperateQueue();
    ASSERT_EQ(ModemRows(id).size(), 1u);
    EXPECT_EQ(ModemRows(id)[0].comPort, "COM6");
    EXPECT_EQ(Row(id).senderId, "+4966");

    // Switched to never in the file: the gateway takes it.
    {
        TSettingsIni ini(iniFile);
        ini.SetUseDefaultModem(udmNever);
    }
    id = Queue(kAnna, "+4930111", "four");
    queue.OperateQueue();
    EXPECT_TRUE(ModemRows(id).empty());
    EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{"4930111"}));
}

// ---------------------------------------------------------------- hand-over to a modem

TEST_F(SendQueueTest, ModemUsersSmsLandsInTheModemTable) {
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM2", "+4922", true, false));
    SetSendWith(kAnna, "COM2");
    const std::string text(170, 'x');  // two parts
    const int32_t id = Queue(kAnna, "+0049170111", text, 0, true);
    const TDateTime removeIn = rig.db.QuerySQL("SELECT remove_in FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}})
                                   .FieldByName("remove_in")
                                   .AsDateTime();

    queue.OperateQueue();

    const std::vector<ModemRow> rows = ModemRows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].comPort, "COM2");
    EXPECT_EQ(rows[0].senderPhone, "+4922");
    EXPECT_EQ(rows[0].receiverPhone, "49170111");
    EXPECT_EQ(rows[0].text, text);
    EXPECT_EQ(rows[0].smsType, 3);
    EXPECT_EQ(rows[0].parts, TUtils::GetSmsCount(text));
    EXPECT_NEAR(rows[0].expiredIn, removeIn, 1.0 / 86400);

    const HistoryRow row = Row(id);
    EXPECT_EQ(row.isSent, 1);
    EXPECT_EQ(row.deliveredId, 10);
    EXPECT_EQ(row.smsCount, 2);
    EXPECT_EQ(row.senderId, "+4922");
    EXPECT_EQ(LimitLeft(kAnna), 98);
    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 0u);
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies[0].status, tpDeliveredUpstream);
    EXPECT_EQ(replies.replies[0].type, "TalvoSMSOK");
    EXPECT_EQ(replies.replies[0].prefix, "Stat");
    EXPECT_EQ(replies.replies[0].recipient, "49170111");
    EXPECT_TRUE(PanelHas("Message from anna@example.com was sent to modem on COM2", true, true));
    EXPECT_TRUE(PanelHas("Queue updated", false, false));
}

TEST_F(SendQueueTest, ModemTableInsertFailureLeavesTheRowQueued) {
    TSettingsXML settings(rig.profile);
    // A COM name longer than the column: the insert fails.
    settings.AddModem(Modem(std::string(300, 'C'), "+4922", true, true));
    settings.SetUseDefaultModem(udmAlways);
    const int32_t id = Queue(kAnna, "+4930111", "Hello");

    queue.OperateQueue();

    // Nothing went to the modem: the row does not show its number either.
    EXPECT_TRUE(ModemRows(id).empty());
    EXPECT_EQ(Row(id).isSent, 0);
    EXPECT_EQ(Row(id).senderId, "");
    EXPECT_EQ(LimitLeft(kAnna), 100);
    EXPECT_TRUE(replies.replies.empty());
    EXPECT_TRUE(PanelHas("Message from anna@example.com could not be sent to modem. Message remains in queue.", true,
                         true));
}

TEST_F(SendQueueTest, ANationalNumberKeepsItsFormForTheModemOnly) {
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM2", "+4922", true, false));
    SetSendWith(kAnna, "COM2");
    struct Case {
        std::string written, forModem, forGateway;
    };
    const std::vector<Case> cases{
        {"0791234567", "0791234567", "791234567"},        // national: the modem's own network
        {"+41791234567", "41791234567", "41791234567"},   // international with "+"
        {"0041791234567", "41791234567", "41791234567"},  // international with "00"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        SetSendWith(kAnna, "COM2");
        const int32_t toModem = Queue(kAnna, c.written, "Hello");
        queue.OperateQueue();
        const std::vector<ModemRow> rows = ModemRows(toModem);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].receiverPhone, c.forModem);

        SetSendWith(kAnna, "");
        Queue(kAnna, c.written, "Hello");
        queue.OperateQueue();
        EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{c.forGateway}));
    }
}

// A close that fails after the hand-over (or a kill there) must not leave the SMS
// queued for the modem a second time by the next run of the queue.
TEST_F(SendQueueTest, AModemHandOverIsQueuedOnceWhenItsCloseFailsBeforeARestart) {
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM2", "+4922", true, false));
    SetSendWith(kAnna, "COM2");
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    CloseFails(true);

    queue.OperateQueue();
    EXPECT_EQ(Row(id).isSent, 0);
    EXPECT_TRUE(replies.replies.empty());

    // The close works again; a new run of the service knows nothing of the first.
    CloseFails(false);
    SendQueue restarted{rig, replies, limits};
    restarted.OperateQueue();
    restarted.OperateQueue();

    EXPECT_EQ(ModemRows(id).size(), 1u);
    EXPECT_EQ(Row(id).isSent, 1);
    EXPECT_EQ(Row(id).deliveredId, 10);
    EXPECT_EQ(LimitLeft(kAnna), 99);
    EXPECT_EQ(ReplyCount(tpDeliveredUpstream), 1u);
}

// The gateway took the SMS and its close is refused (the database in an outage):
// what the close must write is kept on disk, so that the service started again,
// still during the outage or after it, closes the row instead of sending it a
// second time. Closes that succeed write nothing to disk.
TEST_F(SendQueueTest, AGatewayHandOverWhoseCloseFailedIsClosedNotSentAgainAfterARestart) {
    const std::string file = rig.app.path() + "/run/" + PendingCloses::kFileName;
    const int32_t first = Queue(kAnna, "+4930111", "first");
    int32_t second = 0;
    {
        PendingCloses pending(file);
        SendQueue running{rig, replies, limits, &pending};
        running.OperateQueue();
        EXPECT_EQ(Row(first).isSent, 1);
        EXPECT_FALSE(std::filesystem::exists(file));

        second = Queue(kAnna, "+4930222", "second");
        CloseFails(true);
        running.OperateQueue();
        running.OperateQueue();
        EXPECT_EQ(pending.HandOvers().size(), 1u);
    }
    for (const bool outageGoesOn : {true, false}) {
        SCOPED_TRACE(outageGoesOn ? "started during the outage" : "started after it");
        if (!outageGoesOn) CloseFails(false);
        PendingCloses pending(file);
        SendQueue restarted{rig, replies, limits, &pending};
        restarted.OperateQueue();
        EXPECT_EQ(Row(second).isSent, outageGoesOn ? 0 : 1);
        EXPECT_EQ(pending.HandOvers().empty(), !outageGoesOn);
    }
    EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{"4930111", "4930222"}));
    EXPECT_EQ(LimitLeft(kAnna), 98);
    EXPECT_EQ(ReplyCount(tpDeliveredUpstream), 2u);
    EXPECT_TRUE(PendingCloses(file).HandOvers().empty());
}

// The run folder is the group's: a name planted there (a link, a folder with a
// file in it, a FIFO) is never written through, yet does not keep the close from
// reaching the disk: it is moved aside or removed, and the service started again
// closes the row instead of sending it a second time. A record of closes that
// anyone but the service could have written is not applied (it would mark SMS
// sent that never went).
TEST_F(SendQueueTest, APlantedPendingCloseFileIsNeitherFollowedNorBelieved) {
    const std::string run = rig.app.path() + "/run/";
    const std::string file = run + PendingCloses::kFileName;
    std::filesystem::create_directories(run);
    const std::string victim = rig.app.path() + "/victim";
    WriteAll(victim, "untouched\n");
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link", [&] { std::filesystem::create_symlink(victim, file); }},
        {"a folder with a file in it",
         [&] {
             std::filesystem::create_directory(file);
             WriteAll(file + "/inside", "kept\n");
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.plant();
        const int32_t id = Queue(kAnna, "+493011" + std::to_string(++n), "Hello");
        {
            PendingCloses pending(file);
            SendQueue running{rig, replies, limits, &pending};
            CloseFails(true);
            running.OperateQueue();
            CloseFails(false);
        }
        EXPECT_EQ(ReadAll(victim), "untouched\n");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_TRUE(log.Has("was not relaygate's own file")) << log.Text();
        PendingCloses pending(file);
        EXPECT_EQ(pending.HandOvers().count(id), 1u);
        SendQueue restarted{rig, replies, limits, &pending};
        restarted.OperateQueue();
        EXPECT_EQ(Row(id).isSent, 1);
        EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{"493011" + std::to_string(n)}));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    }
    // What stood in the way is kept aside, not followed.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(run))
        if (e.path().filename().string().find(".planted-") != std::string::npos)
            aside += ReadAll(e.path().string() + "/inside") == "kept\n";
    EXPECT_EQ(aside, 1);

    // Written by another hand (writable by the group): the row it names goes out.
    const int32_t named = Queue(kCarl, "+4930222", "named");
    WriteAll(file, "database " + rig.db.DatabaseIdentity() + "\nhandover " + std::to_string(named) + " 1 0 1 0 " +
                       std::string(32, 'a') + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
    PendingCloses planted(file);
    EXPECT_TRUE(planted.HandOvers().empty());
    SendQueue restarted{rig, replies, limits, &planted};
    restarted.OperateQueue();
    EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{"4930222"}));
    EXPECT_EQ(Row(named).isSent, 1);
}

// A pending close is believed only for the database and the row it was written
// for. A file of another database (a new one, or another site's), a file that
// names none (an earlier version's) and lines whose rows are others under the same
// ids (a database restored from a backup winds its generators back) are set aside,
// logged and never applied: the SMS goes to the gateway, the reply to its
// recipient. The database's own rows are closed as before.
TEST_F(SendQueueTest, APendingCloseOfAnotherDatabaseOrRowIsSetAsideNeverApplied) {
    const std::string file = rig.app.path() + "/run/" + PendingCloses::kFileName;
    std::filesystem::create_directories(rig.app.path() + "/run");
    rig.provider->connected = true;
    const std::string mine = rig.db.DatabaseIdentity();
    ASSERT_FALSE(mine.empty());
    auto markOf = [&](const char* table, int32_t id) {
        fb::Dataset ds = rig.db.QuerySQL(std::string("SELECT * FROM ") + table + " WHERE id = :id",
                                         {{"id", int64_t{id}}});
        return std::string(table) == "HISTORY" ? FBConnection::HistoryRowMark(ds) : FBConnection::ResponseRowMark(ds);
    };
    struct Case {
        const char* name;
        std::string database;  // "" for none
        bool rowsMarked;       // the lines carry their rows' marks
        bool applied;
    };
    const Case cases[] = {
        {"another database", "0123456789abcdef0123456789abcdef", true, false},
        {"no database named (an earlier version)", "", false, false},
        {"other rows under the same ids", mine, false, false},
        {"this database's own rows", mine, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string number = "4930333" + std::to_string(++n);
        const int32_t sms = Queue(kAnna, "+" + number, "never sent before");
        ASSERT_TRUE(rig.db.PutToResponseQueue("reply " + number, "free@example.com", "Stat: " + number, "",
                                              TUtils::SMS_SENT_OK, false, datetime::IncHour(datetime::Now(), 1)));
        const auto reply = static_cast<int32_t>(rig.db.Scalar("SELECT MAX(id) FROM response_queue"));
        std::string text = "# relaygate\n";
        if (!c.database.empty()) text += "database " + c.database + "\n";
        text += "handover " + std::to_string(sms) + " 1 0 1 0";
        if (!c.database.empty()) text += " " + (c.rowsMarked ? markOf("HISTORY", sms) : std::string(32, 'b'));
        text += "\nreply " + std::to_string(reply);
        if (!c.database.empty()) text += " " + (c.rowsMarked ? markOf("response_queue", reply) : std::string(32, 'c'));
        WriteAll(file, text + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const size_t mailed = rig.provider->sent.size();

        PendingCloses pending(file);
        SendQueue restarted{rig, replies, limits, &pending};
        talvo::Replies sender(rig, &pending);
        restarted.OperateQueue();
        sender.OperateResponseQueue();

        EXPECT_EQ(Row(sms).isSent, 1);
        EXPECT_EQ(GatewayRecipients(), c.applied ? std::vector<std::string>{} : std::vector<std::string>{number});
        EXPECT_EQ(rig.provider->sent.size() - mailed, c.applied ? 0u : 1u);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue"), 0);
        EXPECT_EQ(log.Has("set aside"), !c.applied) << log.Text();
        EXPECT_TRUE(PendingCloses(file).HandOvers().empty());
        EXPECT_TRUE(PendingCloses(file).RepliesSent().empty());
        std::filesystem::remove(file);
    }
}

// A number longer than the modem table holds is refused once, with the failure
// reply, instead of being retried on every tick until it expires; the longest
// number that fits goes through whole.
TEST_F(SendQueueTest, ANumberTooLongForTheModemTableIsRefusedOnce) {
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM2", "+4922", true, true));
    settings.SetUseDefaultModem(udmAlways);
    const std::string fits(30, '4');
    const int32_t whole = Queue(kAnna, "+" + fits, "fits");
    const int32_t tooLong = Queue(kAnna, "+" + fits + "5", "too long");

    queue.OperateQueue();
    queue.OperateQueue();

    ASSERT_EQ(ModemRows(whole).size(), 1u);
    EXPECT_EQ(ModemRows(whole)[0].receiverPhone, fits);
    EXPECT_TRUE(ModemRows(tooLong).empty());
    EXPECT_EQ(Row(tooLong).isSent, 1);
    EXPECT_EQ(Row(tooLong).deliveredId, 51);
    EXPECT_EQ(LimitLeft(kAnna), 99);
    EXPECT_EQ(ReplyCount(tpDeliveryFailed), 1u);
    EXPECT_TRUE(PanelHas("Message from anna@example.com could not be sent to modem: the number " + fits +
                             "5 is longer than the modem table holds (30). Message blocked.",
                         true, true));
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// The user's send_with cannot be read: the row waits rather than taking a default
// modem the user may not be allowed (a gateway-only user).
TEST_F(SendQueueTest, AnUnreadableSendWithLeavesTheRowQueued) {
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM2", "+4922", true, true));
    settings.SetUseDefaultModem(udmAlways);
    SetSendWith(kAnna, "SMS Service");
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    rig.db.ExecSQL("ALTER TABLE USERS DROP send_with");

    queue.OperateQueue();

    EXPECT_TRUE(ModemRows(id).empty());
    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 0u);
    EXPECT_EQ(Row(id).isSent, 0);
    EXPECT_EQ(LimitLeft(kAnna), 100);
}

// The user's sender id cannot be read: the row waits rather than going out under
// the global sender id.
TEST_F(SendQueueTest, AnUnreadableSenderIdLeavesTheGatewayRowQueued) {
    SetSendWith(kAnna, "SMS Service");
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    rig.db.ExecSQL("ALTER TABLE USERS DROP sender_id");

    queue.OperateQueue();

    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 0u);
    EXPECT_EQ(Row(id).isSent, 0);
    EXPECT_EQ(LimitLeft(kAnna), 100);
    EXPECT_TRUE(replies.replies.empty());
    ASSERT_EQ(rig.db.errors.size(), 1u) << ::testing::PrintToString(rig.db.errors);
    EXPECT_NE(rig.db.errors[0].find("Cannot get SenderID for user " + kAnna), std::string::npos);
}

// ---------------------------------------------------------------- the gateway's answers

TEST_F(SendQueueTest, GatewayAnswersApplied) {
    struct Case {
        const char* name;
        TFakeReaction reaction;
        int suppressResponse;
        HistoryRow row;  // is_sent, delivered_id, sms_count
        int64_t limitLeft;
        std::vector<std::pair<TSmsStatusType, std::string>> replies;
    };
    const Case cases[] = {
        {"success", {"2|OK", {}, 0, 0}, 0, {1, 0, 2, ""}, 98, {{tpDeliveredUpstream, "TalvoSMSOK"}}},
        {"success, no success reply wanted", {"2|OK", {}, 0, 0}, 1, {1, 0, 2, ""}, 98, {}},
        {"keep in queue", {"0|No credit|1", {}, 0, 0}, 0, {0, 0, 0, ""}, 100, {}},
        {"failed for good", {"0|Wrong number", {}, 0, 0}, 0, {1, 51, 0, ""}, 100,
         {{tpDeliveryFailed, "TalvoSMSERR"}}},
        {"failed for good, parts charged", {"2|Rejected", {}, 0, 0}, 1, {1, 51, 0, ""}, 98,
         {{tpDeliveryFailed, "TalvoSMSERR"}}},
        {"failed for good, no reply wanted", {"0|Wrong number", {}, 0, 0}, 2, {1, 51, 0, ""}, 100, {}},
        {"gateway fault", {{}, "Server busy", 0, 0}, 0, {0, 0, 0, ""}, 100, {}},
        // The gateway took the call and answered no result: sent again, it could go
        // out once per tick. It fails for good instead.
        {"empty answer", {"", {}, 0, 0}, 0, {1, 51, 0, ""}, 100, {{tpDeliveryFailed, "TalvoSMSERR"}}},
        {"blank answer", {"  ", {}, 0, 0}, 0, {1, 51, 0, ""}, 100, {{tpDeliveryFailed, "TalvoSMSERR"}}},
        {"HTTP error", {{}, {}, 503, 0}, 0, {0, 0, 0, ""}, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replies.replies.clear();
        SetLimitLeft(kAnna, 100);
        fake.Queue("GWT_NewSendSMSCrypt", c.reaction);
        const int32_t id = Queue(kAnna, "+4930111", "Hello", c.suppressResponse);

        queue.OperateQueue();

        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
        const HistoryRow row = Row(id);
        EXPECT_EQ(row.isSent, c.row.isSent);
        EXPECT_EQ(row.deliveredId, c.row.deliveredId);
        EXPECT_EQ(row.smsCount, c.row.smsCount);
        EXPECT_EQ(LimitLeft(kAnna), c.limitLeft);
        std::vector<std::pair<TSmsStatusType, std::string>> got;
        for (const auto& r : replies.replies) {
            got.emplace_back(r.status, r.type);
            EXPECT_EQ(r.user, kAnna);
            EXPECT_EQ(r.prefix, "Stat");
            EXPECT_EQ(r.text, "Hello");
        }
        EXPECT_EQ(got, c.replies);
        fake.ClearCalls();
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// A row marked sent whose status reply was not queued yet when the service was
// killed: the next tick queues the reply, once; a normal send leaves no debt.
TEST_F(SendQueueTest, AStatusReplyOwedFromBeforeARestartIsQueuedOnce) {
    struct Case {
        const char* name;
        int deliveredId;  // 0: NULL
        bool rowDeleted;
        std::vector<TSmsStatusType> replies;
    };
    const Case cases[] = {
        {"sent by the gateway", 0, false, {tpDeliveredUpstream}},
        {"waiting for its report", 10, false, {tpDeliveredUpstream}},
        {"failed at hand-over", 51, false, {tpDeliveryFailed}},
        {"row gone", 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replies.replies.clear();
        const int32_t id = Queue(kAnna, "+4930111", "Hello");
        ASSERT_EQ(RowChange::done, rig.db.CloseHandedOverRow(id, c.deliveredId, 0, true, "", 0));
        if (c.rowDeleted) rig.db.ExecSQL("DELETE FROM HISTORY");

        queue.OperateQueue();
        queue.OperateQueue();

        std::vector<TSmsStatusType> got;
        for (const auto& r : replies.replies) got.push_back(r.status);
        EXPECT_EQ(got, c.replies);
        EXPECT_TRUE(rig.db.GetPendingReplies().empty());
        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 0u);
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }

    // The ordinary way: sent, answered, nothing owed.
    replies.replies.clear();
    Queue(kAnna, "+4930111", "Hello");
    queue.OperateQueue();
    EXPECT_EQ(replies.replies.size(), 1u);
    EXPECT_TRUE(rig.db.GetPendingReplies().empty());
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// The owed status reply is settled in the commit that queues it: a kill right
// after the queueing must not leave the debt, or the restart queues it again.
TEST_F(SendQueueTest, AnOwedReplyIsSettledInTheCommitThatQueuesIt) {
    replies.queueForReal = true;
    std::vector<int32_t> owedWhenQueued;
    replies.afterQueueing = [&] {
        EXPECT_EQ(rig.db.ResponseQueueCount(), 1);
        owedWhenQueued = rig.db.GetPendingReplies();
    };
    for (const bool fromBeforeARestart : {false, true}) {
        SCOPED_TRACE(fromBeforeARestart ? "owed from before a restart" : "just handed over");
        replies.replies.clear();
        owedWhenQueued = {-1};
        const int32_t id = Queue(kAnna, "+4930111", "Hello");
        if (fromBeforeARestart) {
            ASSERT_EQ(RowChange::done, rig.db.CloseHandedOverRow(id, 0, 0, true, "", 0));
        }

        queue.OperateQueue();

        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_TRUE(owedWhenQueued.empty()) << ::testing::PrintToString(owedWhenQueued);
        rig.db.ExecSQL("DELETE FROM response_queue");
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// An SMS handed to the gateway or to a modem costs one commit: its close (with the
// modem's row and number) and its status reply go together; the reads of the tick
// share one transaction, whatever the number of SMS.
TEST_F(SendQueueTest, EachSmsHandedOverCostsOneTransaction) {
    replies.queueForReal = true;
    for (const bool toModem : {false, true}) {
        SCOPED_TRACE(toModem ? "to a modem" : "to the gateway");
        if (toModem) {
            TSettingsXML settings(rig.profile);
            settings.AddModem(Modem("COM2", "+4922", true, false));
            SetSendWith(kAnna, "COM2");
            SetSendWith(kCarl, "COM2");
        }
        auto transactionsFor = [&](int sms) {
            for (int i = 0; i < sms; ++i) Queue(i % 2 ? kAnna : kCarl, "+49301" + std::to_string(100 + i), "Hello");
            const uint64_t before = fb::StartedTransactionCount();
            queue.OperateQueue();
            const uint64_t spent = fb::StartedTransactionCount() - before;
            EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE is_sent = 0"), 0);
            EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM modem_smses"), toModem ? sms : 0);
            EXPECT_EQ(rig.db.ResponseQueueCount(), sms);
            EXPECT_TRUE(rig.db.GetPendingReplies().empty());
            rig.db.ExecSQL("DELETE FROM response_queue");
            rig.db.ExecSQL("DELETE FROM modem_smses");
            return spent;
        };
        const uint64_t one = transactionsFor(1);
        const uint64_t five = transactionsFor(5);
        EXPECT_LE(one, 2u);  // the tick's reads, the close with its reply
        EXPECT_LE(five - one, 4u);
        EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
    }
}

// The pass reads the due rows at its start and hands them over one by one: a row the
// console deletes, holds or reschedules meanwhile is not sent, not closed and not
// answered, whether it would go to the gateway or to a modem.
TEST_F(SendQueueTest, ARowChangedByAnotherProgramDuringThePassIsLeftAlone) {
    TestConnection console(rig.app.path() + "/");
    ASSERT_TRUE(console.ConnectToDB());
    struct Case {
        const char* name;
        const char* change;  // what the console does to the second row
        bool toModem;
        int isSentAfter;  // the second row's is_sent afterwards, -1 deleted
    };
    const Case cases[] = {
        {"deleted, gateway", "DELETE FROM HISTORY WHERE id = :id", false, -1},
        {"held, gateway", "UPDATE HISTORY SET scheduled_sms_state = 1 WHERE id = :id", false, 0},
        {"rescheduled, gateway", "UPDATE HISTORY SET send_date = DATEADD(1 DAY TO send_date) WHERE id = :id", false,
         0},
        {"deleted, modem", "DELETE FROM HISTORY WHERE id = :id", true, -1},
        {"held, modem", "UPDATE HISTORY SET scheduled_sms_state = 1 WHERE id = :id", true, 0},
    };
    TSettingsXML settings(rig.profile);
    settings.AddModem(Modem("COM2", "+4922", true, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSendWith(kAnna, c.toModem ? "COM2" : "");
        fake.ClearCalls();
        replies.replies.clear();
        rig.panel.clear();
        const int32_t first = Queue(kAnna, "+4930111", "first");
        const int32_t second = Queue(kAnna, "+4930222", "second");
        // While the first is answered, before the pass comes to the second.
        bool changed = false;
        replies.beforeQueueing = [&] {
            if (!std::exchange(changed, true)) console.ExecSQL(c.change, {{"id", int64_t{second}}});
        };

        queue.OperateQueue();

        EXPECT_EQ(Row(first).isSent, 1);
        EXPECT_EQ(Row(second).isSent, c.isSentAfter);
        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), c.toModem ? 0u : 1u);
        EXPECT_TRUE(ModemRows(second).empty());
        EXPECT_EQ(replies.replies.size(), 1u);
        int modemLines = 0;
        for (const auto& l : rig.panel)
            modemLines += l.text == "Message from anna@example.com was sent to modem on COM2";
        EXPECT_EQ(modemLines, c.toModem ? 1 : 0);
        EXPECT_EQ(LimitLeft(kAnna), 99);
        replies.beforeQueueing = nullptr;
        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.db.ExecSQL("DELETE FROM modem_smses");
        SetLimitLeft(kAnna, 100);
    }
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// The close of a row that is no longer queued changes nothing and says so: a modem
// gets no row for an SMS deleted, held or rescheduled meanwhile; the gateway's SMS,
// which went out already, is closed while its row is there unsent, held or not.
TEST_F(SendQueueTest, TheCloseOfARowNoLongerQueuedSaysSo) {
    struct Case {
        const char* name;
        const char* change;
        bool toModem;
        RowChange result;
    };
    const Case cases[] = {
        {"deleted, modem", "DELETE FROM HISTORY WHERE id = :id", true, RowChange::notQueued},
        {"held, modem", "UPDATE HISTORY SET scheduled_sms_state = 1 WHERE id = :id", true, RowChange::notQueued},
        {"rescheduled, modem", "UPDATE HISTORY SET send_date = DATEADD(1 DAY TO send_date) WHERE id = :id", true,
         RowChange::notQueued},
        {"deleted, gateway", "DELETE FROM HISTORY WHERE id = :id", false, RowChange::notQueued},
        {"closed before, gateway", "UPDATE HISTORY SET is_sent = 1 WHERE id = :id", false, RowChange::notQueued},
        {"held, gateway", "UPDATE HISTORY SET scheduled_sms_state = 1 WHERE id = :id", false, RowChange::done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = Queue(kAnna, "+4930111", "Hello");
        rig.db.ExecSQL(c.change, {{"id", int64_t{id}}});
        const ModemQueueRow modem{id, 1, "COM2", "+4922", "4930111", "Hello", datetime::Now() + 1};
        EXPECT_EQ(c.result, rig.db.CloseHandedOverRow(id, c.toModem ? 10 : 0, 1, true, kAnna, 1,
                                                      c.toModem ? &modem : nullptr));
        const bool closed = c.result == RowChange::done;
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM modem_smses"), 0);
        EXPECT_EQ(rig.db.GetPendingReplies().size(), closed ? 1u : 0u);
        EXPECT_EQ(LimitLeft(kAnna), closed ? 99 : 100);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.db.ExecSQL("DELETE FROM pending_replies");
        SetLimitLeft(kAnna, 100);
    }
}


// Seen from another connection (another program, or the database after a kill),
// an SMS handed to the gateway is either still queued with no reply, or sent with
// its reply queued and nothing owed: never sent without its reply or its debt.
TEST_F(SendQueueTest, TheCloseAndItsStatusReplyCommitTogether) {
    replies.queueForReal = true;
    TestConnection other(rig.app.path() + "/");
    ASSERT_TRUE(other.ConnectToDB());
    auto seenByOther = [&] {
        return std::to_string(other.Scalar("SELECT is_sent FROM HISTORY")) + " sent, " +
               std::to_string(other.ResponseQueueCount()) + " replies, " +
               std::to_string(other.Scalar("SELECT COUNT(*) FROM pending_replies")) + " owed";
    };
    std::vector<std::string> seen;
    replies.beforeQueueing = [&] { seen.push_back(seenByOther()); };
    replies.afterQueueing = [&] { seen.push_back(seenByOther()); };
    Queue(kAnna, "+4930111", "Hello");

    queue.OperateQueue();
    seen.push_back(seenByOther());

    EXPECT_EQ(seen, (std::vector<std::string>{"0 sent, 0 replies, 0 owed", "0 sent, 0 replies, 0 owed",
                                              "1 sent, 1 replies, 0 owed"}));
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// A status reply that cannot be queued does not undo the close it goes with: the
// SMS stays sent and charged and goes out once; the reply is given up as before.
TEST_F(SendQueueTest, AReplyThatCannotBeQueuedLeavesTheCloseCommitted) {
    replies.queueForReal = true;
    struct Case {
        const char* name;
        std::function<void(bool)> broken;
    };
    const Case cases[] = {
        {"the queue refuses the reply",
         [&](bool on) { Refuse("no_reply", "response_queue BEFORE INSERT", "1 = 1", on); }},
        {"the reply cannot be rendered", [&](bool on) { replies.renderFails = on; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        const int64_t left = LimitLeft(kAnna);
        const int32_t id = Queue(kAnna, "+4930111", "Hello");
        c.broken(true);
        queue.OperateQueue();
        c.broken(false);
        queue.OperateQueue();

        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
        EXPECT_EQ(Row(id).isSent, 1);
        EXPECT_EQ(LimitLeft(kAnna), left - 1);
        EXPECT_EQ(rig.db.ResponseQueueCount(), 0);
        EXPECT_TRUE(rig.db.GetPendingReplies().empty());
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }
}

// A scheduled-SMS command closes the pending hand-overs from inside its mail's write
// unit: the close commits on its own, whatever becomes of that unit, and the SMS
// gets one status reply.
TEST_F(SendQueueTest, APendingCloseInsideAMailsUnitCommitsOnItsOwn) {
    replies.queueForReal = true;
    for (const bool mailKept : {true, false}) {
        SCOPED_TRACE(mailKept ? "the mail's unit commits" : "the mail's unit is rolled back");
        fake.ClearCalls();
        const int64_t left = LimitLeft(kAnna);
        const int32_t id = Queue(kAnna, "+4930111", "Hello");
        CloseFails(true);
        queue.OperateQueue();
        ASSERT_EQ(Row(id).isSent, 0);
        CloseFails(false);

        rig.db.BeginWriteUnit();
        ASSERT_EQ(1, rig.db.SaveHistory(kCarl, "+4930222", "mail's row", false, datetime::Now(),
                                        datetime::IncDay(datetime::Now(), 1), false, "", "", 0, "", false, 1, 0, "",
                                        2, 0, true));
        EXPECT_TRUE(queue.ClosePendingHandOvers().empty());
        if (mailKept) EXPECT_TRUE(rig.db.CommitWriteUnit());
        else rig.db.RollbackWriteUnit();
        EXPECT_EQ(Row(id).isSent, 1);
        queue.OperateQueue();
        queue.OperateQueue();

        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
        EXPECT_EQ(LimitLeft(kAnna), left - 1);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE user_id = :u", {{"u", kCarl}}), mailKept ? 1 : 0);
        EXPECT_EQ(rig.db.ResponseQueueCount(), 1);
        EXPECT_TRUE(rig.db.GetPendingReplies().empty());
        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.db.ExecSQL("DELETE FROM response_queue");
    }
}

// One handed-over SMS whose close keeps failing (a trigger, a long lock) holds back
// only what needs it: the send step closes the other SMS left open, and the intake
// handles every other mail; a command on that SMS waits as a mail whose rows could
// not be stored does, and is answered with an error at the third tick.
TEST_F(SendQueueTest, ACloseThatKeepsFailingHoldsBackOnlyWhatNeedsIt) {
    std::filesystem::create_directories(rig.app.path() + "/Templates");
    std::filesystem::copy_file(std::string(TALVO_SOURCE_DIR) + "/templates/ScheduledSmsCommand.html",
                               rig.app.path() + "/Templates/ScheduledSmsCommand.html");
    SmsAcceptance acceptance{rig, replies};
    QueryRequests queries{rig, replies, [&](const std::string& s) { return acceptance.CheckUserInWhiteList(s); },
                          rig.app.path()};
    queries.SetHandOverCloser([&] { return queue.ClosePendingHandOvers(); });
    RoadHandlers handlers{acceptance, queries};
    TestConnection console(rig.app.path() + "/");
    ASSERT_TRUE(console.ConnectToDB());

    const int32_t stuck = Queue(kAnna, "+4930111", "stuck");
    const int32_t other = Queue(kAnna, "+4930222", "other");
    rig.db.ExecSQL("UPDATE HISTORY SET client_sms_guid = IIF(id = :id, 'STUCK', 'OTHER')", {{"id", int64_t{stuck}}});
    CloseFails(true);
    queue.OperateQueue();
    ASSERT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 2u);
    CloseFails(false);
    Refuse("stuck_close", "HISTORY BEFORE UPDATE", "NEW.id = " + std::to_string(stuck) + " AND NEW.is_sent = 1",
           true);
    // The other SMS leaves the due set (held by the console): only the closing of
    // what was left open can close it now.
    console.ExecSQL("UPDATE HISTORY SET scheduled_sms_state = 1 WHERE id = :id", {{"id", int64_t{other}}});
    queue.OperateQueue();
    EXPECT_EQ(Row(other).isSent, 1);
    EXPECT_EQ(Row(stuck).isSent, 0);

    auto put = [&](const std::string& body, const std::string& id) {
        auto record = std::make_shared<MailRecord>();
        auto mail = std::make_unique<RecordingMail>("Req " + id, body, record, kAnna);
        mail->messageId = id;
        rig.provider->inbox.push_back(std::move(mail));
        return record;
    };
    auto command = [](const char* guid) {
        return std::string("<ScheduledSmsCommand><Command>2</Command><GuidList>") + guid +
               "</GuidList></ScheduledSmsCommand>";
    };
    std::shared_ptr<MailRecord> onStuck, onOther, sms;
    MailIntake intake(rig, handlers);
    for (int tick = 1; tick <= MailIntake::kStoreFailureLimit; ++tick) {
        SCOPED_TRACE(tick);
        const std::string n = std::to_string(tick);
        onStuck = put(command("STUCK"), "stuck@example.com");
        onOther = put(command("OTHER"), "other-" + n + "@example.com");
        sms = put("<SMS><PhoneNumber>+4930333</PhoneNumber><Text>new " + n + "</Text></SMS>",
                  "sms-" + n + "@example.com");
        intake.ProcessNewMails();
        EXPECT_EQ(onOther->calls, (std::vector<std::string>{"move SMS", "read"}));
        EXPECT_EQ(sms->calls, (std::vector<std::string>{"move SMS", "read"}));
        if (tick < MailIntake::kStoreFailureLimit) {
            EXPECT_EQ(onStuck->calls, std::vector<std::string>{"unread"});
        }
    }
    EXPECT_EQ(onStuck->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = '+4930333'"), 3);
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE subject_field = :s",
                            {{"s", std::string("Stat: Req stuck@example.com")}}),
              1);
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE subject_field = 'Re: Scheduled SMS Command'"),
              3);
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE scheduled_sms_state = 1 AND id = :id",
                            {{"id", int64_t{stuck}}}),
              0);
    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 2u);
    Refuse("stuck_close", "", "", false);
}

// Sent, failed and expired SMS alike are ready for the automatic journal: it waits
// for all SMS of the request, so one failed or expired SMS would otherwise keep it
// from ever going.
TEST_F(SendQueueTest, FailedSmsIsReadyForTheAutomaticJournalToo) {
    for (const char* answer : {"1|OK", "0|Wrong number", "expired"}) {
        SCOPED_TRACE(answer);
        const bool expired = std::string(answer) == "expired";
        if (!expired) fake.Queue("GWT_NewSendSMSCrypt", {answer, {}, 0, 0});
        const TDateTime now = datetime::Now();
        ASSERT_EQ(1, rig.db.SaveHistory(kAnna, "+4930111", TCryptoUtils::EncryptText("Hi", rig.PassPhrase()), false,
                                        datetime::IncMinute(now, -1), datetime::IncMinute(now, expired ? -1 : 60),
                                        false, "", "", 7, "{G}", true, 2, 0, "", 0, 0, false));
        queue.OperateQueue();
        EXPECT_EQ(rig.db.Scalar("SELECT auto_journal FROM HISTORY"), 2);
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }
}

TEST_F(SendQueueTest, ChargingTheLimit) {
    struct Case {
        const char* name;
        int64_t left;  // -1: unlimited
        std::string answer;
        int64_t leftAfter;
        int smsCount;
    };
    const Case cases[] = {
        {"charged by the gateway's count", 10, "3|OK", 7, 3},
        {"unlimited user", -1, "3|OK", -1, 3},
        {"nothing left", 0, "3|OK", 0, 3},
        {"clamped at 0", 2, "5|OK", 0, 5},
        {"no count in the answer", 10, "OK", 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLimitLeft(kAnna, c.left);
        fake.SetSendAnswer(c.answer);
        const int32_t id = Queue(kAnna, "+4930111", "Hello");

        queue.OperateQueue();

        EXPECT_EQ(Row(id).isSent, 1);
        EXPECT_EQ(Row(id).smsCount, c.smsCount);
        EXPECT_EQ(LimitLeft(kAnna), c.leftAfter);
    }
    // A user that is not listed stays unlisted.
    rig.db.ExecSQL("UPDATE USERS SET limits_left = NULL WHERE email = :e", {{"e", kAnna}});
    fake.SetSendAnswer("3|OK");
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    queue.OperateQueue();
    EXPECT_EQ(Row(id).isSent, 1);
    EXPECT_EQ(LimitLeft(kAnna), -99);
}

// ---------------------------------------------------------------- the tick

TEST_F(SendQueueTest, ExpiredRowsFirstWithStatusNineAndReply) {
    const int32_t expired = Queue(kAnna, "+4930111", "too late");
    const int32_t quiet = Queue(kCarl, "+4930222", "too late, no replies", 2);
    const int32_t due = Queue(kAnna, "+4930333", "in time");
    rig.db.ExecSQL("UPDATE HISTORY SET remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP) WHERE id IN (:a, :b)",
                   {{"a", int64_t{expired}}, {"b", int64_t{quiet}}});

    queue.OperateQueue();

    for (int32_t id : {expired, quiet}) {
        EXPECT_EQ(Row(id).isSent, 1);
        EXPECT_EQ(Row(id).deliveredId, 9);
    }
    EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{"4930333"}));
    EXPECT_EQ(Row(due).isSent, 1);
    ASSERT_EQ(replies.replies.size(), 2u);
    EXPECT_EQ(replies.replies[0].user, kAnna);
    EXPECT_EQ(replies.replies[0].text, "too late");
    EXPECT_EQ(replies.replies[0].status, tpExpired);
    EXPECT_EQ(replies.replies[0].type, "TalvoSMSERR");
    EXPECT_EQ(replies.replies[0].prefix, "Stat");
    EXPECT_EQ(replies.replies[1].status, tpDeliveredUpstream);
    EXPECT_TRUE(PanelHas("Queue updated", false, false));
}

// The expiry's reply is owed in the commit that closes the row and settled in the
// commit that queues it: a kill in between neither loses it nor sends it twice.
TEST_F(SendQueueTest, TheExpiryReplyIsOwedWithTheCloseAndSettledWithTheQueueing) {
    SetGatewayUsable(false);
    replies.queueForReal = true;
    const int32_t id = Queue(kAnna, "+4930111", "too late");
    rig.db.ExecSQL("UPDATE HISTORY SET remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)");
    std::vector<int32_t> owedBefore, owedAfter;
    replies.beforeQueueing = [&] { owedBefore = rig.db.GetPendingReplies(); };
    replies.afterQueueing = [&] { owedAfter = rig.db.GetPendingReplies(); };

    queue.OperateQueue();
    queue.OperateQueue();

    EXPECT_EQ(owedBefore, std::vector<int32_t>{id});
    EXPECT_TRUE(owedAfter.empty()) << ::testing::PrintToString(owedAfter);
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies[0].status, tpExpired);
    EXPECT_EQ(rig.db.ResponseQueueCount(), 1);

    // Killed before the reply was queued: the restart queues it, once, as an expiry.
    replies.replies.clear();
    rig.db.ExecSQL("DELETE FROM response_queue");
    rig.db.ExecSQL("INSERT INTO pending_replies (history_id) VALUES (:id)", {{"id", int64_t{id}}});
    SendQueue restarted{rig, replies, [](const std::string&, const TSms&) { return true; }};
    restarted.OperateQueue();
    restarted.OperateQueue();
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies[0].status, tpExpired);
    EXPECT_EQ(replies.replies[0].type, "TalvoSMSERR");
    EXPECT_TRUE(rig.db.GetPendingReplies().empty());

    // No reply wanted: nothing is owed.
    replies.replies.clear();
    const int32_t quiet = Queue(kCarl, "+4930222", "too late, no replies", 2);
    rig.db.ExecSQL("UPDATE HISTORY SET remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP) WHERE id = :id",
                   {{"id", int64_t{quiet}}});
    owedBefore = {-1};
    queue.OperateQueue();
    EXPECT_EQ(Row(quiet).deliveredId, 9);
    EXPECT_TRUE(replies.replies.empty());
    EXPECT_TRUE(rig.db.GetPendingReplies().empty());
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

TEST_F(SendQueueTest, RowsGoOutInIdOrderAndTheLimitCheckDeletes) {
    const int32_t first = Queue(kAnna, "+4930111", "first");
    const int32_t blocked = Queue(kCarl, "+4930222", "blocked");
    const int32_t second = Queue(kCarl, "+4930111", "second");
    const int32_t third = Queue(kAnna, "+4930111", "third");
    std::vector<std::string> checked;
    limits = [&](const std::string& user, const TSms& sms) {
        checked.push_back(user + ":" + sms.Text());
        return sms.Text() != "blocked";
    };

    queue.OperateQueue();

    EXPECT_EQ(checked, (std::vector<std::string>{kAnna + ":first", kCarl + ":blocked", kCarl + ":second",
                                                 kAnna + ":third"}));
    std::vector<std::string> texts;
    for (const TFakeCall& c : fake.Calls("GWT_NewSendSMSCrypt")) texts.push_back(c.Plain("Text"));
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(Row(blocked).isSent, -1);  // deleted
    for (int32_t id : {first, second, third}) EXPECT_EQ(Row(id).isSent, 1);
}

// The limit check at send time answers and deletes in one commit: while the row
// cannot be deleted (a lock, a trigger, a kill in between) the sender gets no reply,
// and once it can, one.
TEST_F(SendQueueTest, TheLimitRefusalAnswersAndDeletesInOneCommit) {
    limits = [&](const std::string& user, const TSms& sms) {
        replies.PutToResponseQueue("No limits left", user, "Stat: " + sms.Subject(), "", "TalvoSMSERR", false);
        return false;
    };
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    Refuse("no_delete", "HISTORY BEFORE DELETE", "OLD.id = " + std::to_string(id), true);
    queue.OperateQueue();
    queue.OperateQueue();
    EXPECT_EQ(Row(id).isSent, 0);
    EXPECT_EQ(rig.db.ResponseQueueCount(), 0);

    Refuse("no_delete", "", "", false);
    queue.OperateQueue();
    queue.OperateQueue();
    EXPECT_EQ(Row(id).isSent, -1);
    EXPECT_EQ(rig.db.ResponseQueueCount(), 1);
    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 0u);

    // A row the console deleted meanwhile is not the check's to answer.
    TestConnection console(rig.app.path() + "/");
    ASSERT_TRUE(console.ConnectToDB());
    const int32_t gone = Queue(kAnna, "+4930222", "Gone");
    limits = [&](const std::string& user, const TSms& sms) {
        console.ExecSQL("DELETE FROM HISTORY WHERE id = :id", {{"id", int64_t{gone}}});
        replies.PutToResponseQueue("No limits left", user, "Stat: " + sms.Subject(), "", "TalvoSMSERR", false);
        return false;
    };
    queue.OperateQueue();
    EXPECT_EQ(rig.db.ResponseQueueCount(), 1);
}

// An SMS of an automatic-journal request deleted by the limit check: the journal
// of the request goes once the other SMS are sent, whichever row was deleted.
TEST_F(SendQueueTest, TheLimitCheckDeletingARowOfARequestDoesNotHoldUpItsJournal) {
    struct Journal : JournalRequests {
        explicit Journal(FBConnection& db) : db(db) {}
        void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool) override {
            guids.push_back(request.ListOfRequestedGUIDs().at(0));
            db.MarkAutoJournalAsSent(guids.back(), 7, sender);
        }
        FBConnection& db;
        std::vector<std::string> guids;
    } journal(rig.db);
    replies.SetJournalRequests(&journal);
    replies.queueForReal = true;
    limits = [](const std::string&, const TSms& sms) { return sms.Text() != "blocked"; };
    const std::vector<std::vector<const char*>> requests = {
        {"blocked", "sent", "sent"}, {"sent", "blocked", "sent"}, {"sent", "sent", "blocked"}};
    for (const auto& texts : requests) {
        SCOPED_TRACE(::testing::PrintToString(texts));
        const TDateTime now = datetime::Now();
        for (const char* text : texts)
            ASSERT_EQ(1, rig.db.SaveHistory(kAnna, "+4930111", TCryptoUtils::EncryptText(text, rig.PassPhrase()),
                                            false, datetime::IncMinute(now, -1), datetime::IncMinute(now, 60), false,
                                            "", "", 7, "{R}", true, 3, 0, "", 0, 0, false));
        journal.guids.clear();

        queue.OperateQueue();

        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 2u);
        EXPECT_EQ(journal.guids, std::vector<std::string>{"{R}"});
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE auto_journal = 3"), 2);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        fake.ClearCalls();
    }
}

TEST_F(SendQueueTest, StopBetweenRowsLeavesTheRestQueued) {
    const int32_t first = Queue(kAnna, "+4930111", "first");
    const int32_t second = Queue(kAnna, "+4930111", "second");
    limits = [&](const std::string&, const TSms&) {
        rig.pauseOrStop = true;  // asked to stop while the first row is handed over
        return true;
    };

    queue.OperateQueue();

    EXPECT_EQ(Row(first).isSent, 1);
    EXPECT_EQ(Row(second).isSent, 0);
    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
    EXPECT_TRUE(PanelHas("Queue updated", false, false));

    // Paused or stopping: nothing at all is handed over.
    queue.OperateQueue();
    EXPECT_EQ(Row(second).isSent, 0);
    rig.pauseOrStop = false;
    queue.OperateQueue();
    EXPECT_EQ(Row(second).isSent, 1);
}

TEST_F(SendQueueTest, ARowThatCannotBeReadDoesNotHoldUpTheOthers) {
    LogCapture log;
    const int32_t broken = Queue(kAnna, "+4930111", "broken");
    rig.db.ExecSQL("UPDATE HISTORY SET text = 'not a cipher text' WHERE id = :id", {{"id", int64_t{broken}}});
    const int32_t next = Queue(kAnna, "+4930222", "next");

    queue.OperateQueue();

    EXPECT_EQ(Row(broken).isSent, 0);
    EXPECT_EQ(Row(next).isSent, 1);
    EXPECT_EQ(GatewayRecipients(), (std::vector<std::string>{"4930222"}));
    EXPECT_NE(log.Text().find("OperateQueue: unhandled error"), std::string::npos) << log.Text();
}

// ---------------------------------------------------------------- a busy database

// The second connection of the console or the modem driver holds a lock on the
// row while the gateway takes the SMS; the lock goes after `holdFor`.
class SendQueueBusyDatabase : public SendQueueTest {
protected:
    void HoldRowLock(int32_t id, std::chrono::milliseconds holdFor) {
        other_ = std::make_unique<TestConnection>(rig.app.path() + "/");
        ASSERT_TRUE(other_->ConnectToDB());
        holder_ = other_->PrepareQuery();
        other_->DB().Execute(*holder_, "UPDATE HISTORY SET recipient_name = recipient_name WHERE id = :id",
                             {{"id", int64_t{id}}});
        release_ = std::thread([this, holdFor] {
            std::this_thread::sleep_for(holdFor);
            holder_->Rollback();
        });
    }
    ~SendQueueBusyDatabase() override {
        if (release_.joinable()) release_.join();
    }
    void WaitForRelease() { release_.join(); }

    std::unique_ptr<TestConnection> other_;
    std::unique_ptr<fb::Transaction> holder_;
    std::thread release_;
};

TEST_F(SendQueueBusyDatabase, AcceptedRowIsMarkedOnceWhenTheLockGoesSoon) {
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    HoldRowLock(id, 1000ms);

    queue.OperateQueue();
    WaitForRelease();
    queue.OperateQueue();

    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
    EXPECT_EQ(Row(id).isSent, 1);
    EXPECT_EQ(Row(id).smsCount, 1);
    EXPECT_EQ(LimitLeft(kAnna), 99);
    EXPECT_EQ(ReplyCount(tpDeliveredUpstream), 1u);
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

TEST_F(SendQueueBusyDatabase, AcceptedRowIsNeverSentTwiceWhenTheLockOutlastsTheWait) {
    const int32_t id = Queue(kAnna, "+4930111", "Hello");
    rig.db.ExecSQL("UPDATE HISTORY SET auto_journal = 1 WHERE id = :id", {{"id", int64_t{id}}});
    // The data layer waits up to the lock time-out and may try once more after it.
    HoldRowLock(id, std::chrono::seconds(2 * fb::kLockTimeoutSeconds + 2));

    queue.OperateQueue();
    WaitForRelease();
    ASSERT_FALSE(rig.db.errors.empty());
    EXPECT_EQ(rig.db.errors[0].rfind("Cannot SetSendSMS:", 0), 0u) << rig.db.errors[0];

    // The next ticks mark it instead of handing it over again, also after its
    // lifetime in the queue has passed.
    rig.db.ExecSQL("UPDATE HISTORY SET remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP) WHERE id = :id",
                   {{"id", int64_t{id}}});
    queue.OperateQueue();
    queue.OperateQueue();

    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
    EXPECT_EQ(Row(id).isSent, 1);
    EXPECT_EQ(Row(id).deliveredId, 0);
    EXPECT_EQ(LimitLeft(kAnna), 99);
    EXPECT_EQ(ReplyCount(tpDeliveredUpstream), 1u);
    EXPECT_EQ(ReplyCount(tpExpired), 0u);
    // The close that came late is whole: ready for the request's journal, nothing owed.
    EXPECT_EQ(rig.db.Scalar("SELECT auto_journal FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}}), 2);
    EXPECT_TRUE(rig.db.GetPendingReplies().empty());
}

// A row the gateway took whose close failed, then put on hold or given a later send
// date before the next tick: it is no longer due, but still sent, and must not go
// out again once it is due again.
TEST_F(SendQueueBusyDatabase, AHandedOverRowThatLeavesTheDueSetIsClosedNotSentAgain) {
    const int32_t held = Queue(kAnna, "+4930111", "held");
    const int32_t moved = Queue(kAnna, "+4930222", "moved");
    rig.db.ExecSQL("UPDATE HISTORY SET client_sms_guid = 'G-' || id");
    // The lock covers both rows: the second waits behind the first's close.
    HoldRowLock(held, std::chrono::seconds(2 * fb::kLockTimeoutSeconds + 2));
    other_->DB().Execute(*holder_, "UPDATE HISTORY SET recipient_name = recipient_name WHERE id = :id",
                         {{"id", int64_t{moved}}});

    queue.OperateQueue();
    WaitForRelease();
    const size_t handedOver = fake.CallCount("GWT_NewSendSMSCrypt");
    ASSERT_GE(handedOver, 1u);

    // The commands of the console and of a scheduled-SMS mail, between two ticks.
    ASSERT_TRUE(rig.db.ChangeScheduledSmsState(held, 1));
    rig.db.ExecSQL("UPDATE HISTORY SET send_date = DATEADD(1 DAY TO CURRENT_TIMESTAMP) WHERE id = :id",
                   {{"id", int64_t{moved}}});
    // Another SMS is due on that tick: the pass over the due rows runs.
    const int32_t other = Queue(kCarl, "+4930333", "other");
    queue.OperateQueue();
    EXPECT_EQ(Row(other).isSent, 1);
    rig.db.ExecSQL("UPDATE HISTORY SET scheduled_sms_state = 0, send_date = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP) "
                   "WHERE id IN (:a, :b)",
                   {{"a", int64_t{held}}, {"b", int64_t{moved}}});
    queue.OperateQueue();
    queue.OperateQueue();

    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 3u);
    for (int32_t id : {held, moved}) EXPECT_EQ(Row(id).isSent, 1) << id;
    EXPECT_EQ(LimitLeft(kAnna), 98);
    EXPECT_EQ(ReplyCount(tpDeliveredUpstream), 3u);
}

// An expired row whose close cannot be written gets no reply yet; once closed, one.
TEST_F(SendQueueBusyDatabase, AnExpiredRowThatCannotBeClosedIsAnsweredOnceWhenItIs) {
    SetGatewayUsable(false);
    const int32_t id = Queue(kAnna, "+4930111", "too late");
    rig.db.ExecSQL("UPDATE HISTORY SET remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)");
    HoldRowLock(id, std::chrono::seconds(2 * fb::kLockTimeoutSeconds + 2));

    queue.OperateQueue();
    EXPECT_EQ(ReplyCount(tpExpired), 0u);
    WaitForRelease();
    queue.OperateQueue();
    queue.OperateQueue();

    EXPECT_EQ(Row(id).deliveredId, 9);
    EXPECT_EQ(ReplyCount(tpExpired), 1u);
}

}  // namespace
}  // namespace talvo::test
