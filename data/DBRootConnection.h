#pragma once
// The connection class that every program uses on the shared database: it opens the
// database, brings its schema up to date on every connect, gives each query its own
// transaction (or the tick's shared read transaction, or the write unit of one
// request, see TickReads and BeginWriteUnit), and carries the operations on the rows
// that cross programs (console commands, watchdog messages, panel messages, the modem
// queue, users). Panel messages are held and written together (FlushPanelMessages).
//
// Where writes go (the rules of this layer and of every descendant):
// - What one request changes (a request mail, or one SMS handed over) commits
//   together: its step opens a write unit on its thread (BeginWriteUnit) and commits
//   or rolls it back (CommitWriteUnit, RollbackWriteUnit).
// - Every write joins the unit open on the calling thread: ExecSQL and InWriteUnit
//   do, and so does every operation built on them. Without an open unit a write
//   commits on its own, as one statement or one operation.
// - The few writes that must commit on their own whatever the caller has open run
//   inside an OwnCommits scope, which sets the thread's unit aside until it ends:
//   the close of an SMS handed over (a request's command may run it), the automatic
//   journal, the watchdog handshake and the panel lines.
// - A write in a transaction of its own while a unit is open on its thread, outside
//   such a scope, is a programming error: it is logged, and a debug build stops.
// - Reads join the tick's shared read transaction (TickReads) or, after the unit's
//   first write, the unit, so that they see what it wrote.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/ThreadAnnotations.h"
#include "data/PanelMessages.h"
#include "data/fb/Firebird.h"

namespace talvo {

enum TCommandType : int32_t {
    ctAdminReportRequest = 1,
};

enum TCommandSenderReceiver : int32_t {
    csrUnknown = 0,
    csrAdminPanel = 1,
    csrRelaygate = 2,
    csrModemService = 3,
};

class TCommand {
public:
    TCommand(int32_t id, TCommandType commandType, TCommandSenderReceiver sender,
             TCommandSenderReceiver receiver, TDateTime commandTime, std::string commandData,
             bool isProcessed)
        : id(id), commandType(commandType), sender(sender), receiver(receiver),
          commandTime(commandTime), commandData(std::move(commandData)), isProcessed(isProcessed) {}

    int32_t id;
    TCommandType commandType;
    TCommandSenderReceiver sender;
    TCommandSenderReceiver receiver;
    TDateTime commandTime;
    std::string commandData;
    bool isProcessed;
};

enum TWDMessageType : int32_t {
    wdmtAreYouAlive = 1,
    wdmtImAlive = 2,
    wdmtRestartMe = 3,
    wdmtWDogStoppingService = 4,
    wdmtWDogStartingService = 5,
    wdmtWDogStoppingServiceForRestart = 6,
    wdmtWatchByMe = 7,
};

enum TWDMessageSenderReceiver : int32_t {
    wdmsrUnknown = 0,
    wdmsrWatchdog = 1,
    wdmsrRelaygate = 2,
    wdmsrModemService = 3,
};

class TWDServiceMessage {
public:
    TWDServiceMessage(int32_t id, TWDMessageType messageType, TWDMessageSenderReceiver sender,
                      TWDMessageSenderReceiver receiver, TDateTime messageTime)
        : id(id), messageType(messageType), sender(sender), receiver(receiver), messageTime(messageTime) {}

    int32_t id;
    TWDMessageType messageType;
    TWDMessageSenderReceiver sender;
    TWDMessageSenderReceiver receiver;
    TDateTime messageTime;
};

// The key of the journal index that serves the per-number daily count: the owner,
// the row's day ("yyyy-mm-dd") and the recipient's number backwards, so that the rows
// of one user, one day and one number suffix lie together. A query uses the index
// only when it repeats this expression exactly.
inline constexpr const char* kHistoryUserDayNumberKey =
    "(user_id || CAST(CAST(date_time AS DATE) AS VARCHAR(10) CHARACTER SET NONE) || REVERSE(receipient))";

// The key of the users index that serves the period restore: for a limited user the
// day its current period ends, in days since 2000-01-01 (whole numbers, so that no
// stored period can make the key fail); NULL for unlimited users.
inline constexpr const char* kUsersPeriodEndKey =
    "(IIF(limits_for_period > -1, DATEDIFF(DAY, DATE '2000-01-01', period_begin) + period, NULL))";

using CommandList = std::vector<std::unique_ptr<TCommand>>;
using WDMessageList = std::vector<std::unique_ptr<TWDServiceMessage>>;

// An outgoing SMS for the modem driver: one modem_smses row of sms_type 3.
struct ModemQueueRow {
    int32_t historyID = 0;  // 0: not from the journal (the driver's periodic SMS)
    int32_t smsPartsCount = 0;
    std::string comPort, senderPhone, receiverPhone, text;
    TDateTime expiredIn = 0;
};

class TDBRootConnection {
public:
    // applicationPath: the installation directory, with or without a trailing "/".
    // The database location, user and password come from its installation.ini.
    explicit TDBRootConnection(const std::string& applicationPath);
    virtual ~TDBRootConnection();
    TDBRootConnection(const TDBRootConnection&) = delete;
    TDBRootConnection& operator=(const TDBRootConnection&) = delete;

    // Every failure of this class and its descendants ends here as one line.
    virtual void LogError(const std::string& text) = 0;

    virtual bool ConnectToDB();
    virtual void Disconnect();
    bool IsConnected() const;
    // Whether the server still answers on the connection. One it no longer answers on
    // is closed (after logging), so that the next connect opens a new one: a handle
    // alone does not tell a connection the server cut off.
    bool StillAttached();
    // What this database is known by (a random value it keeps, given at its creation
    // or its first connect, and kept by its backups); empty while it cannot be read.
    // Read at each connect: another database under the same name is another identity.
    std::string DatabaseIdentity();
    std::string Get_DB_Name() const { return fDBName; }

    // The reads of one tick on the thread that runs it share one read-only,
    // read-committed transaction, started at the first read and committed when the
    // outermost scope ends (or dropped when a read in it fails, or at a disconnect),
    // so that the next read starts a fresh one. Reads of other threads, and those of
    // another kind (snapshot, waiting), keep transactions of their own.
    class TickReads {
    public:
        explicit TickReads(TDBRootConnection& db) : db_(db) { db_.BeginTickReads(); }
        ~TickReads() { db_.EndTickReads(); }
        TickReads(const TickReads&) = delete;
        TickReads& operator=(const TickReads&) = delete;

    private:
        TDBRootConnection& db_;
    };
    void BeginTickReads();
    void EndTickReads();

    // What one request changes commits together: while a write unit is open on the
    // thread that opened it, every write made on that thread joins it (see the rules
    // above), in one transaction started at the first of them, and the reads after
    // that first write read in it too. CommitWriteUnit commits it (true when there
    // was nothing to commit); on a failure it is rolled back and false returned
    // (after logging). RollbackWriteUnit drops whatever it holds. Beginning a unit
    // where one is open on the thread drops what that one held. Each thread has its
    // own: a unit of another thread neither takes nor hinders this thread's.
    void BeginWriteUnit();
    bool CommitWriteUnit();
    void RollbackWriteUnit();
    bool WriteUnitOpen() const;

    // The way out of the unit: while it lives, the unit open on this thread (if
    // any) is set aside, so that writes commit on their own (or in a unit begun and
    // ended inside the scope) and the set-aside unit neither sees nor undoes them.
    // The unit is back, as it was, when the scope ends; one begun inside and left
    // open is rolled back then.
    class OwnCommits {
    public:
        explicit OwnCommits(TDBRootConnection& db);
        ~OwnCommits();
        OwnCommits(const OwnCommits&) = delete;
        OwnCommits& operator=(const OwnCommits&) = delete;

    private:
        TDBRootConnection& db_;
        bool setAside_ = false;
        std::unique_ptr<fb::Transaction> unitTx_;
    };

    // "SELECT COUNT(id) AS C FROM history;": 0 when NULL or on failure.
    int32_t GetWholeHistoryCount();

    // Console commands.
    bool AddCommand(TCommandType commandType, TCommandSenderReceiver sender,
                    TCommandSenderReceiver receiver, const std::string& commandData);
    CommandList GetCommands(TCommandSenderReceiver receiver, TCommandSenderReceiver sender);
    bool SetCommandProcessed(int32_t commandID);

    // Watchdog handshake.
    bool AddWDMessage(TWDMessageType messageType, TWDMessageSenderReceiver sender,
                      TWDMessageSenderReceiver receiver, TDateTime messageTime);
    WDMessageList GetWDMessages(TWDMessageType messageType, TWDMessageSenderReceiver sender,
                                 TWDMessageSenderReceiver receiver);
    // The same read for callers that write when none is found: nothing (after
    // logging) when the rows could not be read, so a failure never reads as "none".
    std::optional<WDMessageList> ReadWDMessages(TWDMessageType messageType, TWDMessageSenderReceiver sender,
                                                 TWDMessageSenderReceiver receiver);
    bool RemoveWDMessage(int32_t messageID);
    // Test builds of the programs set this: it runs between the insert of an
    // I-am-alive answer and its commit (to hang a daemon inside a write). The
    // shipped programs leave it empty.
    static inline void (*gBeforeAnswerCommit)() = nullptr;

    // Service events for the console: held (with the time said) until the next
    // FlushPanelMessages, which writes them all in one transaction. Any thread.
    void SendMessageToAdminPanel(const std::string& text, int32_t showInPanel);
    // On the thread that owns the connection: at each tick's end (Disconnect too).
    // False while lines stay held; a failed write is logged once until one succeeds.
    bool FlushPanelMessages();
    // A connection that replaces another keeps the lines it could not write yet.
    void TakeOverPanelMessages(TDBRootConnection& previous) { fPanelMessages.TakeOver(previous.fPanelMessages); }
    // The same for lines held where there was no connection.
    void TakeOverPanelMessages(PanelMessages& held) { fPanelMessages.TakeOver(held); }

    // Queues an outgoing SMS for the modem driver (sms_type 3).
    bool AddSMSToModemSMSes(int32_t historyID, int32_t smsPartsCount, const std::string& comPort,
                            const std::string& senderPhone, const std::string& receiverPhone,
                            const std::string& text, TDateTime expiredIn);
    bool AddSMSToModemSMSes(const ModemQueueRow& row);

    // Users.
    bool AddUser(const std::string& userEmail, const std::string& userName, int32_t limmitsCount,
                 int32_t days, const std::string& senderId, const std::string& shortName,
                 const std::string& defaultTemplate, const std::string& defaultIncomingTemplate,
                 const std::string& sendWith, int32_t limitPerPhone);
    bool IsUserExist(const std::string& userEmail, std::string& realEmail);
    // IsUserExist for callers that add the user when none is found: nothing (after
    // logging) when the lookup failed.
    std::optional<bool> UserExists(const std::string& userEmail, std::string& realEmail);

protected:
    // A new transaction of the given kind on this connection (read committed, no wait
    // unless an operation says otherwise). Raises when not connected.
    std::unique_ptr<fb::Transaction> PrepareQuery(fb::TxKind kind = fb::TxKind::ReadCommittedNoWait);
    fb::Attachment& DB() { return *fDB; }

    // One statement, in the write unit open on this thread, else in a transaction of
    // its own, committed; returns the rows changed.
    int64_t ExecSQL(const std::string& sql, const fb::Params& params = {},
                    fb::TxKind kind = fb::TxKind::ReadCommittedNoWait);
    // The rows of one query, read in its own transaction, which is then committed.
    fb::Dataset QuerySQL(const std::string& sql, const fb::Params& params = {},
                         fb::TxKind kind = fb::TxKind::ReadCommittedNoWait);
    // The rows of one query with the transaction still open, for the caller to release.
    std::unique_ptr<fb::OpenDataset> OpenSQL(const std::string& sql, const fb::Params& params = {},
                                          fb::TxKind kind = fb::TxKind::ReadOnly);

    // The transaction of the open write unit of this thread, started on first use;
    // nullptr when no unit is open here.
    fb::Transaction* WriteUnitTransaction();
    // Every write of this layer: f(tx) in the write unit when one is open here,
    // otherwise in a transaction of its own of the given kind, committed. A waiting
    // kind runs again after a lock conflict.
    template <class F>
    auto InWriteUnit(fb::TxKind kind, F&& f) -> decltype(f(std::declval<fb::Transaction&>())) {
        if (fb::Transaction* unit = WriteUnitTransaction()) {
            if (kind != fb::TxKind::ReadCommittedWait && kind != fb::TxKind::Default) return f(*unit);
            return fb::RetryOnLockConflict([&] { return f(*unit); });
        }
        auto own = [&] {
            auto tx = PrepareQuery(kind);
            auto r = f(*tx);
            tx->Commit();
            return r;
        };
        if (kind != fb::TxKind::ReadCommittedWait && kind != fb::TxKind::Default) return own();
        return fb::RetryOnLockConflict(own);
    }
    // InWriteUnit for writes of several statements that go whole or not at all, and
    // run whole again after a lock conflict: in the unit, inside a savepoint (or as
    // its first write, whose failure leaves the unit empty).
    template <class F>
    auto WholeInWriteUnit(fb::TxKind kind, F&& f) -> decltype(f(std::declval<fb::Transaction&>())) {
        if (!WriteUnitOpen()) return InWriteUnit(kind, std::forward<F>(f));
        const bool first = !*UnitSlot();
        return fb::RetryOnLockConflict([&] {
            fb::Transaction& unit = *WriteUnitTransaction();
            if (!first) fDB->Execute(unit, "SAVEPOINT whole_write");
            try {
                return f(unit);
            } catch (...) {
                if (first) RestartWriteUnit();
                else fDB->Execute(unit, "ROLLBACK TO SAVEPOINT whole_write");
                throw;
            }
        });
    }

    // The insert of a modem_smses row, its parameters set in params.
    static std::string AddSMSToModemSMSesSql(const ModemQueueRow& row, fb::Params& params);

    // The number of journal rows; nothing (after logging) when it cannot be counted.
    virtual std::optional<int64_t> HistoryRowCount();

    // The watchdog's connection leaves out the scheduling columns of the journal.
    virtual bool PatchesScheduleColumns() const { return true; }
    // Around the connect's wait for the schema lock (another program creates or
    // patches the schema): true before, false after.
    virtual void WaitingForSchemaLock(bool /*waiting*/) {}

    virtual void PatchDb();

    // Schema helpers.
    bool IsTableExist(const std::string& table);
    bool IsFieldExist(const std::string& field, const std::string& table);
    bool IsGeneratorExists(const std::string& generator);
    bool IsConstraintExist(const std::string& constraint);
    bool IsProcedureExist(const std::string& procedure);
    bool IsIndexExist(const std::string& index);
    void AddNewField(const std::string& field, const std::string& table, const std::string& type);
    // response_queue.to_field as wide as USERS.email.
    void WidenResponseQueueAddress();
    static constexpr int kUserEmailBytes = 150;
    void AddForeignKey(const std::string& constraint, const std::string& table, const std::string& field,
                       const std::string& refTable, const std::string& refField);
    void CreateGenerator(const std::string& generator, const std::string& table, const std::string& field);
    void SetGeneratorInitValue(const std::string& generator, int64_t value);
    void AddIndex(const std::string& index, const std::string& table, const std::string& fields);
    // "CREATE INDEX <index> ON <table> COMPUTED BY (<expression>);"
    void AddExpressionIndex(const std::string& index, const std::string& table, const std::string& expression);
    void AddNewDeliveryStatuses();
    // The tables, rows and procedures that the shipped database file held.
    void CreateBaseSchema();
    void CreateBaseProcedures();

    std::string fApplicationPath;
    std::string fDBName;
    fb::ConnectParams fParams;
    std::unique_ptr<fb::Attachment> fDB;

private:
    // The transaction a read of this kind on this thread joins: the started write
    // unit, or the tick's shared read transaction; nullptr when it needs its own.
    fb::Transaction* JoinedReadTransaction(fb::TxKind kind);
    // After a failed read in a joined transaction: a shared read transaction is
    // dropped, so that a lost connection does not leave a dead one in use.
    void ReadFailedIn(fb::Transaction* tx);
    // A query in a joined transaction; a failure drops it as ReadFailedIn says.
    void QueryJoined(fb::Transaction& tx, const std::string& sql, const fb::Params& params, fb::Dataset& ds);
    void DropSharedTransactions();
    // Drops what the unit of this thread holds, leaving it open and empty.
    void RestartWriteUnit();
    // Reports a write in tx while a unit is open on this thread and tx is not its
    // transaction: a programming error (see the rules above).
    void CheckWriteTransaction(const fb::Transaction& tx);
    bool OnThread(const std::atomic<std::thread::id>& owner) const {
        return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // The write unit open on this thread: its transaction's place (empty until its
    // first write); nullptr when no unit is open here. Only this thread uses it.
    std::unique_ptr<fb::Transaction>* UnitSlot() const EXCLUDES(fUnitsLock);
    // Ends this thread's unit, handing back its transaction.
    std::unique_ptr<fb::Transaction> CloseUnit() EXCLUDES(fUnitsLock);

    // Touched only by the thread that owns them; other threads only compare the owner.
    std::atomic<std::thread::id> fTickThread{};
    int fTickDepth = 0;
    std::unique_ptr<fb::Transaction> fTickReadTx;
    // The write units open, one per thread; each entry is used by its thread alone.
    mutable Mutex fUnitsLock;
    mutable std::map<std::thread::id, std::unique_ptr<fb::Transaction>> fUnits GUARDED_BY(fUnitsLock);
    std::atomic<size_t> fOpenUnits{0};  // fUnits' size, read without the lock

    PanelMessages fPanelMessages;
    std::string fDatabaseIdentity;  // as read at the last connect
    std::chrono::steady_clock::time_point fIdentityRetry{};
    // Empty when there is none; nothing (after logging) when it cannot be read.
    std::optional<std::string> ReadDatabaseIdentity();
    void GiveDatabaseIdentity();
    void CreateTable(const std::string& ddl, const char* failureText);
    void SeedHistoryGenerator();
};

}  // namespace talvo
