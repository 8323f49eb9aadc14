/*
 * Opens the installation's Firebird database, brings its schema up to date and runs SQL for the
 * programs that share it. ConnectToDB opens the file under a lock, patches the schema and reads
 * the database's identity. QuerySQL picks the transaction for a read: that of the write unit open
 * on the calling thread, else the tick's shared one, else a fresh one. A write unit belongs to the
 * thread that began it and is committed or rolled back there. ExecSQL and QuerySQL throw, while
 * the schema helpers and the row methods log a failure and report it, if at all, by their result.
 */
#include "data/DBRootConnection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/Crypto.h"
#include "core/Exceptions.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

using fb::Params;
using fb::TxKind;
using text::Format;

// Reads the location and the credentials from the installation, but opens nothing: that is left to
// ConnectToDB, which uses the fParams filled here at each attempt.
TDBRootConnection::TDBRootConnection(const std::string& applicationPath)
    : fApplicationPath(paths::IncludeTrailingPathDelimiter(applicationPath)),
      fDB(std::make_unique<fb::Attachment>()) {
    Installation installation(fApplicationPath);
    fDBName = installation.DatabaseLocation();
    fParams.location = fDBName;
    fParams.user = installation.DatabaseUser();
    fParams.password = installation.DatabasePassword();
    fParams.charset = "UTF8";
    // The callback keeps the address of this object, so the object must stay where it is for as
    // long as fDB lives.
    fDB->SetWriteCheck([this](const fb::Transaction& tx) { CheckWriteTransaction(tx); });
}

// Does not flush: an owner that wants the buffered panel messages written calls Disconnect first.
TDBRootConnection::~TDBRootConnection() = default;

bool TDBRootConnection::IsConnected() const { return fDB && fDB->IsOpen(); }

// Proves the connection by running a query, which a check of the open flag cannot do. On failure
// it disconnects, so that the next ConnectToDB opens the database afresh instead of returning at
// its first test.
bool TDBRootConnection::StillAttached() {
    if (!IsConnected()) return false;
    try {
        // With a write unit under way on this thread the query runs in the unit's transaction. A
        // unit whose transaction was lost therefore ends in the catch as well and counts as a lost
        // connection.
        QuerySQL("SELECT 1 FROM RDB$DATABASE", {}, TxKind::ReadOnly);
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("The database connection is lost: ") + e.what());
    }
    Disconnect();
    return false;
}

namespace {

// Two programs that create the database or patch its schema at the same moment fail
// on each other's half-made objects, so both run under an exclusive lock on a file in
// the database folder. A program that gets the lock after another one did the work
// finds everything there and goes on.
class SchemaLock {
public:
    SchemaLock() = default;
    ~SchemaLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    // A copy would hold the same descriptor, and the first of the two to be destroyed would
    // release the lock under the other.
    SchemaLock(const SchemaLock&) = delete;
    SchemaLock& operator=(const SchemaLock&) = delete;

    // Takes the lock of the database file; raises when another program holds it for
    // longer than kWaitSeconds. Returns false (with the reason in error) when the lock
    // file cannot be opened at all.
    bool Acquire(const std::string& dbFile, std::string& error) {
        // For a bare file name the folder is empty: nothing is created then, and the lock file
        // lands in the working directory beside the database.
        const std::string folder = paths::ExcludeTrailingPathDelimiter(paths::ExtractFilePath(dbFile));
        if (!folder.empty() && !paths::DirectoryExists(folder)) {
            // The same shared folder the engine makes when it creates the file.
            paths::ForceDirectories(paths::ExtractFilePath(folder));
            // mkdir's mode is cut by the umask and may lose the set-group-ID bit, so chmod sets it
            // again. That bit gives new files in the folder the folder's group, which OpenLockFile
            // compares later. A folder that another program made in the meantime fails the mkdir
            // and keeps its mode.
            if (::mkdir(folder.c_str(), 02770) == 0) ::chmod(folder.c_str(), 02770);
        }
        const std::string file = dbFile + ".schema.lock";
        // DB/ is the group's to write: the lock is never a planted link or FIFO.
        std::string reason;
        fd_ = OpenLockFile(file, folder, reason);
        // A lock file that cannot be opened is reported by the result and not by an exception,
        // because ConnectToDB goes on without the lock in that case.
        if (fd_ < 0) {
            error = "Cannot open the schema lock " + file + ": " + reason;
            return false;
        }
        // The steady clock keeps the wait at its length when the system time is changed meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        // A blocking flock has no time-out, so the lock is tried every 20 ms until the deadline,
        // roughly 3000 times in 60 seconds. The kernel drops the lock when its holder ends, so a
        // program that crashed does not leave it behind.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // EWOULDBLOCK means that another program holds the lock and EINTR that a signal came
            // in between. Both are worth another try; other errors would come back the same way.
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw Exception("Cannot lock " + file + ": " + std::strerror(errno));
            // Checked after a failed try, so a free lock is taken even if the deadline has already
            // passed.
            if (std::chrono::steady_clock::now() >= until)
                throw Exception("Another program has held " + file + " for more than " +
                                std::to_string(kWaitSeconds) + " seconds");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    // The lock file is only ever locked, never read or written: besides a file of
    // ours, the installation's service account's or root's, any regular file of the
    // database folder's group serves (one a member's program made first), read-only
    // where we may not write it. A new one is made for the whole group to open.
    static int OpenLockFile(const std::string& file, const std::string& folder, std::string& reason) {
        // Tries the ways to open the file from the strictest to the loosest: read-write, newly
        // created, read-only, and last a plain open with checks of its own. Each step is reached
        // only through the error that makes it useful.
        int fd = paths::OpenOwnFile(file, O_RDWR, 0, false, reason);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL lets one of two programs that both found no file create it. The other gets
            // EEXIST and opens the file that is now there.
            fd = paths::OpenOwnFile(file, O_RDWR | O_CREAT | O_EXCL, 0660, false, reason);
            // The umask may have taken the group's write permission from the 0660 asked for, so it
            // is set again on the open file.
            if (fd >= 0) {
                ::fchmod(fd, 0660);
                return fd;
            }
            if (errno == EEXIST) fd = paths::OpenOwnFile(file, O_RDWR, 0, false, reason);
        }
        // Only a refusal for lack of rights leads on to the fallbacks; other errors go back to
        // Acquire as they are.
        if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
        // flock needs no write access, so a read-only descriptor holds the lock just as well.
        if (errno == EACCES) {
            fd = paths::OpenOwnFile(file, O_RDONLY, 0, false, reason);
            if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
        }
        // Kept because the calls below may overwrite errno, and the caller is to see the refusal
        // that led here.
        const int err = errno;
        // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO
        // without a writer. O_CLOEXEC matters for the lock itself: a child started later would
        // otherwise inherit the descriptor and keep the lock alive.
        const int ro = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {}, dir {};
        // The checks look at the opened file and not at its name, so a rename in between cannot
        // change what was checked. A link count of 1 rules out a second name for a file that lives
        // elsewhere.
        if (ro >= 0 && ::fstat(ro, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            ::stat(folder.empty() ? "." : folder.c_str(), &dir) == 0 && st.st_gid == dir.st_gid)
            return ro;
        if (ro >= 0) ::close(ro);
        errno = err;
        return -1;
    }

    // Creating the database or patching it takes many seconds on a loaded server, and
    // programs started together queue behind each other; still shorter than a
    // service's stop time-out. A program that gives up connects again at its next try.
    static constexpr int kWaitSeconds = 60;
    // -1 stands for no open lock file; the destructor then has nothing to close.
    int fd_ = -1;
};

}  // namespace

// Returns false when the database cannot be opened or its lock stays taken. A schema step that
// fails afterwards is logged by its helper and does not change the result.
bool TDBRootConnection::ConnectToDB() {
    // An open connection is neither locked nor patched again, so calling this at every tick costs
    // next to nothing.
    if (IsConnected()) return true;
    // Declared outside the try block so that the lock lasts through PatchDb and the reading of the
    // identity. Every return releases it.
    SchemaLock schemaLock;
    try {
        // The embedded engine shares the file with the other programs only in Classic
        // mode with one lock folder: both live in the installation's engine folder.
        if (!fb::IsRemoteLocation(fDBName)) fb::UseEngineFolder(fApplicationPath + "firebird");
        std::string lockError;
        if (!fb::IsRemoteLocation(fDBName)) {
            // Before the schema lock file is made beside the database.
            fb::RefuseRootOnSharedDatabase(fDBName);
            // Brackets a wait that can last a minute. The mark is taken back on both ways out,
            // also when Acquire throws, since the outer catch knows nothing of it.
            WaitingForSchemaLock(true);
            bool locked = false;
            try {
                locked = schemaLock.Acquire(fDBName, lockError);
            } catch (...) {
                WaitingForSchemaLock(false);
                throw;
            }
            WaitingForSchemaLock(false);
            // Two failures are told apart here. A lock file that cannot be opened is logged and
            // the connect goes on without it, while a lock held for too long has thrown and ends
            // the connect.
            if (!locked) LogError(lockError);
        }
        fDB->Open(fParams);
    } catch (const std::exception& e) {
        LogError(std::string("Unable to connect to DB. ") + e.what());
        return false;
    }
    // A mistyped location would otherwise look like an empty system.
    if (fDB->Created()) ProgramLogMessage("Created a new empty database " + fDBName, llInfo);
    // Runs after each successful open, not just for a new file: an existing database may lack
    // tables or columns that this program needs.
    PatchDb();
    // Empty stands for an unknown identity, whether the read failed or there is no row.
    // DatabaseIdentity asks again later.
    fDatabaseIdentity = ReadDatabaseIdentity().value_or(std::string());
    fIdentityRetry = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return true;
}

// Has three outcomes: the value, an empty string when the table has no row, and nullopt when the
// read failed. GiveDatabaseIdentity depends on the last two being different.
std::optional<std::string> TDBRootConnection::ReadDatabaseIdentity() {
    try {
        fb::Dataset ds = QuerySQL("SELECT guid FROM database_identity WHERE id = 1", {}, TxKind::ReadOnly);
        return ds.IsEmpty() ? std::string() : ds.FieldByIndex(0).AsString();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read the database's identity: ") + e.what());
        return std::nullopt;
    }
}

void TDBRootConnection::GiveDatabaseIdentity() {
    // Only one that is known to have none gets one.
    const std::optional<std::string> known = ReadDatabaseIdentity();
    if (!known || !known->empty()) return;
    try {
        // Two programs patching at once: the second insert finds the row there.
        ExecSQL("INSERT INTO database_identity (id, guid) SELECT 1, :guid FROM RDB$DATABASE WHERE NOT EXISTS "
                "(SELECT 1 FROM database_identity WHERE id = 1)",
                {{"guid", RandomHex(16)}});
    } catch (const std::exception& e) {
        // The database then stays without an identity until a later connect comes through here
        // again.
        LogError(std::string("Cannot give the database its identity: ") + e.what());
    }
}

std::string TDBRootConnection::DatabaseIdentity() {
    // One that could not be read at the connect is asked again, but not at every
    // call of a busy tick.
    const auto now = std::chrono::steady_clock::now();
    // Once a value is known it is served from memory without a query, and it stays available after
    // a disconnect.
    if (fDatabaseIdentity.empty() && IsConnected() && now >= fIdentityRetry) {
        // Moved on before the query, so that a failed or empty read uses up its turn too: at most
        // one query in 30 seconds.
        fIdentityRetry = now + std::chrono::seconds(30);
        fDatabaseIdentity = ReadDatabaseIdentity().value_or(std::string());
    }
    return fDatabaseIdentity;
}

// The order counts: the open transactions end first, then the buffered panel messages are written
// while there is still a connection, and the attachment closes last.
void TDBRootConnection::Disconnect() {
    // Whatever the tick or a request held is gone with the connection.
    DropSharedTransactions();
    if (!IsConnected()) return;
    FlushPanelMessages();
    try {
        fDB->Close();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot disconnect from DB: ") + e.what());
    }
}

// Gives a transaction that neither the write unit nor the tick knows of. The caller has to commit
// it.
std::unique_ptr<fb::Transaction> TDBRootConnection::PrepareQuery(TxKind kind) {
    return std::make_unique<fb::Transaction>(*fDB, kind);
}

namespace {

// Waiting operations run again after a conflict, so they wait the lock time-out in all.
template <class F>
auto WithLockWait(TxKind kind, F&& f) -> decltype(f()) {
    // The other kinds run once and pass a lock conflict straight to the caller. For the waiting
    // kinds f can run several times, so it has to build its transaction and its data set inside.
    if (kind != TxKind::ReadCommittedWait && kind != TxKind::Default) return f();
    return fb::RetryOnLockConflict(std::forward<F>(f));
}

}  // namespace

// Returns what Execute reports; callers such as SetCommandProcessed compare it with 0 to learn
// whether a row was hit.
int64_t TDBRootConnection::ExecSQL(const std::string& sql, const Params& params, TxKind kind) {
    return InWriteUnit(kind, [&](fb::Transaction& tx) { return fDB->Execute(tx, sql, params); });
}

fb::Dataset TDBRootConnection::QuerySQL(const std::string& sql, const Params& params, TxKind kind) {
    // A joined read is neither committed nor repeated here. The transaction belongs to the unit or
    // the tick, and ending it would cut off what they still do in it.
    if (fb::Transaction* joined = JoinedReadTransaction(kind)) {
        fb::Dataset ds;
        QueryJoined(*joined, sql, params, ds);
        return ds;
    }
    // Each attempt gets a new transaction and an empty data set, so rows of a failed attempt
    // cannot mix with those of the next one.
    return WithLockWait(kind, [&] {
        auto tx = PrepareQuery(kind);
        fb::Dataset ds;
        fDB->Query(*tx, sql, params, ds);
        tx->Commit();
        return ds;
    });
}

std::unique_ptr<fb::OpenDataset> TDBRootConnection::OpenSQL(const std::string& sql, const Params& params,
                                                        TxKind kind) {
    // The rows are read whole: a data set read in a joined transaction owns none,
    // so handing it back neither ends that transaction nor keeps it.
    if (fb::Transaction* joined = JoinedReadTransaction(kind)) {
        // The null transaction tells the data set that it has none of its own to end.
        auto ds = std::make_unique<fb::OpenDataset>(nullptr);
        QueryJoined(*joined, sql, params, *ds);
        ds->First();
        return ds;
    }
    // The data set takes over the transaction. Unlike in QuerySQL, nothing is committed here and a
    // lock conflict is not tried again.
    auto ds = std::make_unique<fb::OpenDataset>(PrepareQuery(kind));
    fDB->Query(*ds->GetTransaction(), sql, params, *ds);
    ds->First();
    return ds;
}

// ---------------------------------------------------------------- shared transactions

void TDBRootConnection::BeginTickReads() {
    // Scopes may nest on one thread: Begin, Begin, End, End takes the depth through 1, 2, 1 and 0,
    // and the shared transaction ends with the last one. The transaction itself starts with the
    // first read that can join it.
    if (OnThread(fTickThread)) {
        ++fTickDepth;
        return;
    }
    // A scope of another thread still open: this thread reads on its own.
    if (fTickThread.load(std::memory_order_relaxed) != std::thread::id()) return;
    fTickThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    fTickDepth = 1;
}

void TDBRootConnection::EndTickReads() {
    // The thread test stands first, so an End whose Begin was turned away leaves the depth of the
    // other thread's scope alone.
    if (!OnThread(fTickThread) || --fTickDepth > 0) return;
    // Null when the scope read nothing, or when a failed read has dropped the transaction.
    if (fTickReadTx) {
        try {
            if (fTickReadTx->Active()) fTickReadTx->Commit();
        } catch (const std::exception&) {
            // Only reads: nothing is lost with it.
        }
        fTickReadTx.reset();
    }
    // Given free last: another thread can open its scope only after the transaction of this one is
    // gone.
    fTickThread.store(std::thread::id(), std::memory_order_relaxed);
}

// Tells three states apart: a null result means that no unit is open on this thread, a slot
// holding null that the unit has not started its transaction yet, and a filled slot that it has.
std::unique_ptr<fb::Transaction>* TDBRootConnection::UnitSlot() const {
    // Spares threads the mutex while no unit is open at all. A thread with a unit has counted it
    // here itself, so 0 cannot hide its own.
    if (fOpenUnits.load(std::memory_order_acquire) == 0) return nullptr;
    LockGuard<Mutex> g(fUnitsLock);
    auto it = fUnits.find(std::this_thread::get_id());
    // The entry stays where it is while others come and go; only this thread ends it.
    return it == fUnits.end() ? nullptr : &it->second;
}

// Takes the unit off the thread and hands over its transaction unended, for the caller to commit
// or roll back. The result is null both without a unit and for a unit that started no transaction,
// so callers that care ask UnitSlot first.
std::unique_ptr<fb::Transaction> TDBRootConnection::CloseUnit() {
    LockGuard<Mutex> g(fUnitsLock);
    auto it = fUnits.find(std::this_thread::get_id());
    if (it == fUnits.end()) return nullptr;
    // Moved out before the erase, which would otherwise destroy the transaction along with the
    // entry.
    std::unique_ptr<fb::Transaction> tx = std::move(it->second);
    fUnits.erase(it);
    fOpenUnits.store(fUnits.size(), std::memory_order_release);
    return tx;
}

void TDBRootConnection::BeginWriteUnit() {
    // Units do not nest: one left open on this thread is rolled back, and its writes are gone.
    // This comes before the lock is taken because CloseUnit takes it itself.
    std::unique_ptr<fb::Transaction> previous = CloseUnit();
    if (previous) previous->RollbackQuietly();
    LockGuard<Mutex> g(fUnitsLock);
    // Creates the entry with a null transaction. WriteUnitTransaction starts the real one when it
    // is first asked for, so a unit that does no work costs the database nothing.
    fUnits[std::this_thread::get_id()];
    fOpenUnits.store(fUnits.size(), std::memory_order_release);
}

// Undoes what the unit wrote but keeps the unit open, so the same work can be run again on this
// thread. RollbackWriteUnit, by contrast, ends the unit.
void TDBRootConnection::RestartWriteUnit() {
    std::unique_ptr<fb::Transaction>* slot = UnitSlot();
    if (!slot || !*slot) return;
    (*slot)->RollbackQuietly();
    // The slot has to become null: an ended transaction left in it would make WriteUnitTransaction
    // throw instead of starting a new one.
    slot->reset();
}

// Within the scope the thread looks as if it had no unit, so its writes commit on their own and
// stay even if the unit is rolled back later.
TDBRootConnection::OwnCommits::OwnCommits(TDBRootConnection& db) : db_(db) {
    if (!db_.UnitSlot()) return;
    unitTx_ = db_.CloseUnit();
    // Needed besides unitTx_, which is also null for a unit that had not started its transaction.
    // Without the mark the destructor would lose such a unit.
    setAside_ = true;
}

TDBRootConnection::OwnCommits::~OwnCommits() {
    if (!setAside_) return;
    // A unit begun inside the scope and left open is rolled back first; its entry would otherwise
    // be overwritten by the one put back.
    db_.RollbackWriteUnit();
    LockGuard<Mutex> g(db_.fUnitsLock);
    db_.fUnits[std::this_thread::get_id()] = std::move(unitTx_);
    db_.fOpenUnits.store(db_.fUnits.size(), std::memory_order_release);
}

// The attachment calls this through the callback set in the constructor. It compares the
// transaction of the write with that of the thread's unit, to find statements that slipped past
// the unit.
void TDBRootConnection::CheckWriteTransaction(const fb::Transaction& tx) {
    std::unique_ptr<fb::Transaction>* slot = UnitSlot();
    // In a unit that has not started its transaction slot->get() is null, so a write through
    // another transaction is reported there too.
    if (!slot || &tx == slot->get()) return;
    LogError("A write outside the write unit open on its thread committed on its own: it belongs in the unit, or "
             "in an OwnCommits scope.");
#ifndef NDEBUG
    // A programming error: a debug build stops where it happens.
    std::abort();
#endif
}

bool TDBRootConnection::WriteUnitOpen() const { return UnitSlot() != nullptr; }

fb::Transaction* TDBRootConnection::WriteUnitTransaction() {
    std::unique_ptr<fb::Transaction>* slot = UnitSlot();
    if (!slot) return nullptr;
    // The kind is fixed here: a statement that joins the unit runs in this transaction whatever
    // kind it asked for itself.
    if (!*slot) *slot = PrepareQuery(TxKind::ReadCommittedWait);
    // What it held is gone (a lost connection): the rest must not commit alone.
    if (!(*slot)->Active()) throw fb::EDatabaseError("The transaction of the request was lost");
    return slot->get();
}

// Returns true when there is nothing to commit, be it for lack of a unit or because the unit
// started no transaction. False means that none of the unit's changes were kept by this call.
bool TDBRootConnection::CommitWriteUnit() {
    if (!UnitSlot()) return true;
    // The unit is over from here on, whatever the commit brings. To try the work again the caller
    // begins a new one.
    std::unique_ptr<fb::Transaction> tx = CloseUnit();
    if (!tx) return true;
    // The transaction ended without this commit, for instance through DropSharedTransactions at a
    // disconnect, and its writes went with it.
    if (!tx->Active()) {
        LogError("Cannot commit the changes of the request: its transaction was lost.");
        return false;
    }
    try {
        tx->Commit();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot commit the changes of the request. ") + e.what());
        tx->RollbackQuietly();
        return false;
    }
    return true;
}

void TDBRootConnection::RollbackWriteUnit() {
    // Without a unit this does nothing, so cleanup code may call it after a commit as well.
    if (!UnitSlot()) return;
    std::unique_ptr<fb::Transaction> tx = CloseUnit();
    if (tx) tx->RollbackQuietly();
}

fb::Transaction* TDBRootConnection::JoinedReadTransaction(TxKind kind) {
    // A read that decides a write of the unit sees what the unit wrote so far.
    if (std::unique_ptr<fb::Transaction>* unit = UnitSlot(); unit && *unit) return WriteUnitTransaction();
    // Just these two kinds may share the tick's transaction. For the others the result is null and
    // the caller starts a transaction of its own.
    if (kind != TxKind::ReadCommittedNoWait && kind != TxKind::ReadOnly) return nullptr;
    if (!OnThread(fTickThread)) return nullptr;
    // Started by the first read of the scope and replaced when it has ended, for example after a
    // lost connection. It is read-only also for readers that asked for ReadCommittedNoWait.
    if (!fTickReadTx || !fTickReadTx->Active()) fTickReadTx = PrepareQuery(TxKind::ReadOnly);
    return fTickReadTx.get();
}

void TDBRootConnection::QueryJoined(fb::Transaction& tx, const std::string& sql, const Params& params,
                                    fb::Dataset& ds) {
    // Catches everything so that ReadFailedIn can drop a tick transaction before the error goes on
    // to the caller.
    try {
        fDB->Query(tx, sql, params, ds);
    } catch (...) {
        ReadFailedIn(&tx);
        throw;
    }
}

void TDBRootConnection::ReadFailedIn(fb::Transaction* tx) {
    // After a failed read in the write unit the transaction is left alone, since it may hold
    // writes and the unit's owner decides about them. The tick's transaction has only reads, so it
    // is given up and the next read starts a new one.
    if (tx != fTickReadTx.get()) return;
    fTickReadTx->RollbackQuietly();
    fTickReadTx.reset();
}

void TDBRootConnection::DropSharedTransactions() {
    if (fTickReadTx) fTickReadTx->RollbackQuietly();
    fTickReadTx.reset();
    // The units' transactions stay, ended, so that no request can go on without its own.
    LockGuard<Mutex> g(fUnitsLock);
    // In a unit treated this way the next statement throws in WriteUnitTransaction, and
    // CommitWriteUnit returns false. Units without a transaction are passed over and can still
    // start one.
    for (auto& [thread, tx] : fUnits)
        if (tx) tx->RollbackQuietly();
}

// Keeps a failed count apart from a journal with no rows. SeedHistoryGenerator needs the
// difference before it touches the ids.
std::optional<int64_t> TDBRootConnection::HistoryRowCount() {
    try {
        fb::Dataset ds = QuerySQL("SELECT COUNT(id) AS C FROM history;");
        if (ds.IsEmpty()) return 0;
        return ds.FieldByName("C").AsInt64();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get whole history count. ") + e.what());
        return std::nullopt;
    }
}

int32_t TDBRootConnection::GetWholeHistoryCount() {
    // A failed count shows as 0 here, so this number is no proof that the journal is empty.
    return static_cast<int32_t>(HistoryRowCount().value_or(0));
}

// ---------------------------------------------------------------- schema

bool TDBRootConnection::IsTableExist(const std::string& table) {
    // Firebird stores unquoted names in capitals, so UPPER lets "messages" find MESSAGES. A failed
    // lookup answers false like a missing table; the CREATE that follows then fails on an existing
    // one and is logged, and the table stays as it was.
    try {
        return !QuerySQL("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = UPPER(:table_name);",
                         {{"table_name", table}})
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot find table \"%s\" : %s", table.c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::IsFieldExist(const std::string& field, const std::string& table) {
    // Field and table are tested together because names such as ID or DATE_TIME occur in several
    // tables.
    try {
        return !QuerySQL("SELECT RDB$FIELD_NAME FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = UPPER(:table_name) "
                         "AND RDB$FIELD_NAME = UPPER(:field_name);",
                         {{"table_name", table}, {"field_name", field}})
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot find field %s in table %s : %s", field.c_str(), table.c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::IsGeneratorExists(const std::string& generator) {
    try {
        return !QuerySQL("SELECT RDB$GENERATOR_NAME FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = UPPER(:gen_name);",
                         {{"gen_name", generator}})
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot find generator %s : %s", generator.c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::IsConstraintExist(const std::string& constraint) {
    // Constraint names need the capitals as well: "fk_userId" is looked up as FK_USERID.
    try {
        return !QuerySQL("SELECT rdb$constraint_name FROM rdb$relation_constraints "
                         "WHERE rdb$constraint_name = UPPER(:constraint_name);",
                         {{"constraint_name", constraint}})
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot get IsConstraintExist(%s). %s", constraint.c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::IsProcedureExist(const std::string& procedure) {
    // Looks at the name alone, so a procedure whose text changes in CreateBaseProcedures is not
    // replaced in a database that already has it.
    try {
        return !QuerySQL("SELECT RDB$PROCEDURE_NAME FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = UPPER(:proc_name);",
                         {{"proc_name", procedure}})
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot find procedure %s : %s", procedure.c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::IsIndexExist(const std::string& index) {
    try {
        return !QuerySQL("SELECT RDB$INDEX_NAME FROM RDB$INDICES WHERE RDB$INDEX_NAME = UPPER(:index_name);",
                         {{"index_name", index}})
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot find index %s : %s", index.c_str(), e.what()));
        return false;
    }
}

void TDBRootConnection::AddExpressionIndex(const std::string& index, const std::string& table,
                                           const std::string& expression) {
    // The expression brings its own brackets, as in "(lower(email))". The engine uses such an
    // index only for conditions with the same expression, which is why UserExists compares
    // Lower(email).
    try {
        ExecSQL(Format("CREATE INDEX %s ON %s COMPUTED BY %s;", index.c_str(), table.c_str(), expression.c_str()));
    } catch (const std::exception& e) {
        LogError(Format("Cannot create index %s: %s", index.c_str(), e.what()));
    }
}

void TDBRootConnection::AddNewField(const std::string& field, const std::string& table, const std::string& type) {
    // Names and types cannot be SQL parameters, so they are pasted into the statement. Pass fixed
    // texts of the program here, not input.
    try {
        ExecSQL(Format("ALTER TABLE %s ADD %s %s;", table.c_str(), field.c_str(), type.c_str()));
    } catch (const std::exception& e) {
        LogError(Format("Cannot add field %s to table %s: %s", field.c_str(), table.c_str(), e.what()));
    }
}

void TDBRootConnection::WidenResponseQueueAddress() {
    try {
        // The catalogue names are written in capitals because this query compares them without
        // UPPER. With CHARACTER SET NONE the length in bytes is also the length in characters.
        const fb::Dataset ds = QuerySQL(
            "SELECT f.RDB$FIELD_LENGTH FROM RDB$RELATION_FIELDS r JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = "
            "r.RDB$FIELD_SOURCE WHERE r.RDB$RELATION_NAME = 'RESPONSE_QUEUE' AND r.RDB$FIELD_NAME = 'TO_FIELD';");
        // The column only grows. At the 100 bytes of the CREATE it is widened to kUserEmailBytes,
        // and at the next connect the test ends here.
        if (ds.IsEmpty() || ds.FieldByIndex(0).AsInteger() >= kUserEmailBytes) return;
        ExecSQL(Format("ALTER TABLE response_queue ALTER COLUMN to_field TYPE varchar(%d) CHARACTER SET NONE;",
                       kUserEmailBytes));
    } catch (const std::exception& e) {
        LogError(Format("Cannot widen field to_field of table response_queue: %s", e.what()));
    }
}

void TDBRootConnection::AddForeignKey(const std::string& constraint, const std::string& table,
                                      const std::string& field, const std::string& refTable,
                                      const std::string& refField) {
    // ON UPDATE CASCADE carries a changed key into the rows that refer to it. There is no rule for
    // deletes, so the engine refuses to delete a referenced row. Existing rows without a partner
    // make the statement fail, which is logged and tried again at the next connect.
    try {
        ExecSQL(Format("ALTER TABLE %s add constraint %s FOREIGN KEY (%s) REFERENCES %s (%s) ON UPDATE CASCADE;",
                       table.c_str(), constraint.c_str(), field.c_str(), refTable.c_str(), refField.c_str()));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot AddForeignKey. ") + e.what());
    }
}

void TDBRootConnection::AddIndex(const std::string& index, const std::string& table, const std::string& fields) {
    // The list of fields may name several, and their order matters: "user_id, client_sms_guid"
    // also serves a search by user_id alone, but not one by client_sms_guid alone.
    try {
        ExecSQL(Format("CREATE INDEX %s ON %s (%s);", index.c_str(), table.c_str(), fields.c_str()));
    } catch (const std::exception& e) {
        LogError(Format("Cannot create index %s: %s", index.c_str(), e.what()));
    }
}

void TDBRootConnection::CreateGenerator(const std::string& generator, const std::string& table,
                                        const std::string& field) {
    try {
        // Generator and trigger in one transaction. A new generator starts at 0, so it
        // is not reset afterwards: a reset after the commit could hand out an id that
        // another program's insert has already taken.
        auto tx = PrepareQuery();
        // A new generator stands at 0 and GEN_ID adds 1 before it returns, so the first row gets
        // id 1.
        fDB->Execute(*tx, Format("CREATE GENERATOR %s;", generator.c_str()));
        // The trigger fills the field only when the insert leaves it NULL, so a row that brings
        // its own id keeps it. Inserts such as those of AddCommand and AddWDMessage name no id and
        // depend on this.
        fDB->Execute(*tx, "CREATE TRIGGER " + table + "_BI FOR " + table + "\n" +
                              "ACTIVE BEFORE INSERT POSITION 0\n"
                              "AS\n"
                              "BEGIN\n" +
                              Format("if (NEW.%s is NULL) then NEW.%s = GEN_ID(%s, 1);\n", field.c_str(),
                                     field.c_str(), generator.c_str()) +
                              "END;");
        tx->Commit();
    } catch (const std::exception& e) {
        LogError(Format("Cannot create generator \"%s\": %s", generator.c_str(), e.what()));
    }
}

void TDBRootConnection::SetGeneratorInitValue(const std::string& generator, int64_t value) {
    try {
        // The next id handed out is value + 1, because the trigger adds before it returns: after a
        // value of 100 the next row gets 101.
        ExecSQL(Format("SET GENERATOR %s TO %lld;", generator.c_str(), static_cast<long long>(value)));
    } catch (const std::exception& e) {
        LogError(Format("Cannot set value for generator %s: %s", generator.c_str(), e.what()));
    }
}

void TDBRootConnection::AddNewDeliveryStatuses() {
    // The ids here and in the WHERE list below have to match. An id missing from the list would
    // look absent each time, and its insert would break the primary key and keep the other rows
    // from being committed.
    static const std::pair<int, const char*> kRows[] = {
        {9, "SMS lifetime expired in queue"},
        {8, "Delivered to e-mail"},
        {101, "Modem error. Trying to resend"},
        {55, "Delivery to phone failed"},
    };
    try {
        auto tx = PrepareQuery();
        fb::Dataset ds;
        fDB->Query(*tx, "select id from DELIVERED_STATUS where id=9 or id=8 or id=101 or id=55;", {}, ds);
        std::vector<int64_t> present;
        // Collects the ids that are there before anything is inserted. A row that exists keeps its
        // title, even if it differs from the one in kRows.
        for (ds.First(); !ds.Eof(); ds.Next()) present.push_back(ds.FieldByName("id").AsInt64());
        for (const auto& [id, title] : kRows) {
            if (std::find(present.begin(), present.end(), id) != present.end()) continue;
            fDB->Execute(*tx, "INSERT INTO DELIVERED_STATUS (id, title) VALUES (:id, :title);",
                         {{"id", int64_t{id}}, {"title", std::string(title)}});
        }
        tx->Commit();
    } catch (const std::exception& e) {
        LogError(Format("Cannot AddNewDeliveryStatuses: %s", e.what()));
    }
}

void TDBRootConnection::CreateTable(const std::string& ddl, const char* failureText) {
    // failureText serves as the format string, so it has to hold exactly one %s, for the reason.
    try {
        ExecSQL(ddl);
    } catch (const std::exception& e) {
        LogError(Format(failureText, e.what()));
    }
}

// Creates the tables that the later steps of PatchDb alter or refer to. Each is tested on its own,
// so tables missing from an older or half-made database are added without touching the others.
void TDBRootConnection::CreateBaseSchema() {
    if (!IsTableExist("USERS"))
        CreateTable(
            "CREATE TABLE USERS ("
            " email varchar(150) CHARACTER SET NONE NOT NULL,"
            " name varchar(150) CHARACTER SET UTF8,"
            " limits_for_period integer default -1,"
            " limits_left integer default -1,"
            " period integer default 30,"
            " period_begin TIMESTAMP default 'NOW',"
            " sender_id varchar(50) CHARACTER SET NONE,"
            " CONSTRAINT pk_users PRIMARY KEY (email));",
            "Cannot create USERS table: %s");
    if (!IsTableExist("DELIVERED_STATUS")) {
        try {
            auto tx = PrepareQuery();
            fDB->Execute(*tx,
                         "CREATE TABLE DELIVERED_STATUS ("
                         " id integer NOT NULL,"
                         " title varchar(100) CHARACTER SET NONE,"
                         " CONSTRAINT pk_delivered_status PRIMARY KEY (id));");
            // Firebird accepts rows for a table only once the transaction that made it has
            // committed, so the inserts follow in a second one.
            tx->Commit();
            tx = PrepareQuery();
            static const std::pair<int, const char*> kRows[] = {
                {10, "Sent. Waiting for delivery report"},
                {11, "Delivered to phone"},
                {22, "Permanent network error"},
                {51, "Incompatible destination"},
                {52, "No interworking"},
                {53, "Validity period expired"},
            };
            for (const auto& [id, title] : kRows)
                fDB->Execute(*tx, "INSERT INTO DELIVERED_STATUS (id, title) VALUES (:id, :title);",
                             {{"id", int64_t{id}}, {"title", std::string(title)}});
            // The six rows arrive together or not at all.
            tx->Commit();
        } catch (const std::exception& e) {
            LogError(Format("Cannot create DELIVERED_STATUS table: %s", e.what()));
        }
    }
    if (!IsTableExist("HISTORY")) {
        try {
            auto tx = PrepareQuery();
            // Holds the basic columns only. The column steps of PatchDb run right afterwards and
            // add the others to new and old tables alike.
            fDB->Execute(*tx,
                         "CREATE TABLE HISTORY ("
                         " id integer NOT NULL,"
                         " date_time TIMESTAMP default 'NOW',"
                         " receipient varchar(50) CHARACTER SET NONE,"
                         " text BLOB SUB_TYPE TEXT CHARACTER SET NONE,"
                         " user_id varchar(150) CHARACTER SET NONE,"
                         " sms_count integer default 1,"
                         " delivered_id integer,"
                         " is_sent integer default 0,"
                         " remove_in TIMESTAMP,"
                         " CONSTRAINT pk_history PRIMARY KEY (id));");
            tx->Commit();
            tx = PrepareQuery();
            fDB->Execute(*tx, "CREATE INDEX idx_history_is_sent ON HISTORY (is_sent);");
            fDB->Execute(*tx, "CREATE INDEX idx_history_date_time ON HISTORY (date_time);");
            tx->Commit();
        } catch (const std::exception& e) {
            LogError(Format("Cannot create HISTORY table: %s", e.what()));
        }
    }
    if (!IsGeneratorExists("gen_history_id")) CreateGenerator("gen_history_id", "HISTORY", "id");
}

void TDBRootConnection::CreateBaseProcedures() {
    if (!IsProcedureExist("SET_SMS_DELIVERY_STATUS")) {
        try {
            // SUSPEND makes the procedure readable with a SELECT that gives one row. ROW_COUNT
            // belongs to the UPDATE just before it, so an unknown record_id gives 'NOT FOUND' and
            // raises no error.
            ExecSQL(
                "CREATE PROCEDURE SET_SMS_DELIVERY_STATUS (record_id integer, delivery_status_id integer)\n"
                "RETURNS (status varchar(20) CHARACTER SET NONE)\n"
                "AS\n"
                "BEGIN\n"
                "  UPDATE HISTORY SET delivered_id = :delivery_status_id WHERE id = :record_id;\n"
                "  IF (ROW_COUNT > 0) THEN status = 'OK'; ELSE status = 'NOT FOUND';\n"
                "  SUSPEND;\n"
                "END");
        } catch (const std::exception& e) {
            LogError(Format("Cannot create procedure SET_SMS_DELIVERY_STATUS: %s", e.what()));
        }
    }
    // The status comes in as text and is cast, so '10' finds the rows whose delivered_id is 10,
    // oldest id first. Text that is no number raises an error in the engine.
    if (!IsProcedureExist("GET_SMS_FOR_DELIVERY")) {
        try {
            // Sent gateway SMS that wait for their report; modem SMS (which carry the same
            // status) get theirs from the modem driver and are left out.
            ExecSQL(
                "CREATE PROCEDURE GET_SMS_FOR_DELIVERY (status_id varchar(10) CHARACTER SET NONE)\n"
                "RETURNS (id integer)\n"
                "AS\n"
                "BEGIN\n"
                "  FOR SELECT h.id FROM HISTORY h\n"
                "      WHERE h.is_sent = 1 AND h.delivered_id = CAST(:status_id AS integer)\n"
                "        AND h.incoming_id IS NULL\n"
                "        AND NOT EXISTS (SELECT 1 FROM modem_smses ms WHERE ms.history_id = h.id)\n"
                "      ORDER BY h.id\n"
                "      INTO :id\n"
                "  DO SUSPEND;\n"
                "END");
        } catch (const std::exception& e) {
            LogError(Format("Cannot create procedure GET_SMS_FOR_DELIVERY: %s", e.what()));
        }
    }
}

void TDBRootConnection::SeedHistoryGenerator() {
    // Journal ids of a fresh installation start above the seconds since 2012-01-01.
    // Only a count that really is 0 re-seeds, and the generator is never lowered: a
    // failed count or a clock set back must not hand out ids again.
    std::optional<int64_t> rows = HistoryRowCount();
    // An unknown count ends here just as a filled journal does.
    if (!rows || *rows > 0) return;
    // TDateTime counts in days, so the difference is a number of days with the time of day as its
    // fraction.
    TDateTime since = datetime::Now() - datetime::EncodeDate(2012, 1, 1);
    // Noon on 2012-01-02 is 1.5 days and gives 129600. The small addend matters when rounding
    // leaves the product just under a whole second: 129599.9999999 would otherwise fall to 129599.
    int64_t seconds = static_cast<int64_t>(std::floor(since * 86400.0 + 1e-6));
    try {
        // GEN_ID with a step of 0 reads the generator without using up a number.
        fb::Dataset cur = QuerySQL("SELECT GEN_ID(gen_history_id, 0) AS V FROM RDB$DATABASE;");
        if (!cur.IsEmpty() && cur.FieldByName("V").AsInt64() >= seconds) return;
    } catch (const std::exception& e) {
        LogError(Format("Cannot set value for generator %s: %s", "gen_history_id", e.what()));
        // With the present value unknown, setting a new one could lower it, so the generator stays
        // as it is.
        return;
    }
    SetGeneratorInitValue("gen_history_id", seconds);
}

// Brings a database of whatever age up to date, under the schema lock held by ConnectToDB if it
// could be had. Each step first asks the catalogue what is there, so running it again changes
// nothing. A step that fails is logged and the rest go on; the next connect tries it again where
// its test still finds the object missing.
void TDBRootConnection::PatchDb() {
    CreateBaseSchema();

    // 1. Journal columns.
    struct Column {
        const char* field;
        const char* type;
        // Marks the columns that are added only where PatchesScheduleColumns allows it.
        bool schedule;
    };
    static const Column kHistoryColumns[] = {
        {"recipient_name", "varchar(100) CHARACTER SET NONE", false},
        {"recipient_email", "varchar(100) CHARACTER SET NONE", false},
        {"original_email_subject", "BLOB SUB_TYPE TEXT CHARACTER SET NONE", false},
        {"client_sms_id", "int", false},
        {"mail_count_in_sms", "int", false},
        {"auto_journal", "int", false},
        {"client_sms_guid", "varchar(38) CHARACTER SET NONE", false},
        {"sender_id", "varchar(50) CHARACTER SET NONE", false},
        {"suppress_response", "int default 0", false},
        {"status_expired_email_sent", "int default 2", true},
        {"send_date", "TIMESTAMP", true},
        {"scheduled_sms_state", "int default 0", true},
    };
    // One query per column, so an existing table gets just the columns it lacks and the data in
    // the others stays untouched.
    for (const auto& c : kHistoryColumns) {
        if (c.schedule && !PatchesScheduleColumns()) continue;
        if (!IsFieldExist(c.field, "history")) AddNewField(c.field, "history", c.type);
    }

    // 2. User columns.
    static const Column kUserColumns[] = {
        {"default_template", "varchar(100) CHARACTER SET NONE", false},
        {"default_incoming_template", "varchar(100) CHARACTER SET NONE", false},
        {"short_name", "varchar(50) CHARACTER SET NONE", false},
        {"send_with", "varchar(15) CHARACTER SET NONE", false},
        {"limit_send_to_one_number", "int", false},
    };
    for (const auto& c : kUserColumns)
        if (!IsFieldExist(c.field, "users")) AddNewField(c.field, "users", c.type);

    // 3.
    if (!IsConstraintExist("fk_userId")) AddForeignKey("fk_userId", "HISTORY", "user_id", "USERS", "email");

    // 4. Panel messages.
    if (!IsTableExist("messages"))
        CreateTable(
            "CREATE TABLE messages (id int not null primary key, date_time TIMESTAMP default 'NOW', "
            "text BLOB SUB_TYPE TEXT CHARACTER SET NONE, show_in_panel BOOLEAN default TRUE);",
            "Cannot create message table: %s");
    // Asked for apart from the table: if a run ended after the CREATE but before the generator,
    // the next connect completes it.
    if (!IsGeneratorExists("gen_messages_id")) CreateGenerator("gen_messages_id", "messages", "id");

    // 5. Reply queue.
    if (!IsTableExist("response_queue")) {
        CreateTable(
            "CREATE TABLE response_queue (id INTEGER not null primary key, date_time TIMESTAMP default 'NOW', "
            "mail_text BLOB SUB_TYPE TEXT CHARACTER SET NONE, to_field varchar(100) CHARACTER SET NONE, "
            "from_field varchar(100) CHARACTER SET NONE, subject_field varchar(350) CHARACTER SET NONE, "
            "is_html BOOLEAN, sms_type varchar(50) CHARACTER SET NONE, keep_to TIMESTAMP);",
            "Cannot create response_queue table: %s");
        // The id column has no default, so the trigger made here is what numbers the rows of
        // inserts that give no id.
        CreateGenerator("gen_response_queue_id", "response_queue", "id");
    }

    // 6. Journal ids of an empty journal.
    SeedHistoryGenerator();

    // 7.
    AddNewDeliveryStatuses();

    // 8.
    if (!IsTableExist("user_receiver_id"))
        CreateTable(
            "CREATE TABLE user_receiver_id (user_email varchar(150) CHARACTER SET NONE, "
            "receiver_id varchar(50) CHARACTER SET NONE);",
            "Cannot create user_receiver_id table: %s");
    // These rows refer to a user by e-mail address, so the cascade of AddForeignKey is what keeps
    // them with a user whose address changes.
    if (!IsConstraintExist("fk_user_receiver_id"))
        AddForeignKey("fk_user_receiver_id", "user_receiver_id", "user_email", "USERS", "email");

    // 9.
    if (!IsFieldExist("incoming_id", "history")) AddNewField("incoming_id", "history", "int");

    // 10.
    if (!IsTableExist("user_incoming_senderid"))
        CreateTable(
            "CREATE TABLE user_incoming_senderid (user_email varchar(150) CHARACTER SET NONE, "
            "sender_id varchar(50) CHARACTER SET NONE);",
            "Cannot create user_incoming_senderid table: %s");
    if (!IsConstraintExist("fk_user_incoming_senderid"))
        AddForeignKey("fk_user_incoming_senderid", "user_incoming_senderid", "user_email", "USERS", "email");

    // 11. Modem queue.
    if (!IsTableExist("modem_smses"))
        CreateTable(
            "CREATE TABLE modem_smses (id int NOT NULL primary key, history_id int, "
            "com_port varchar(10) NOT NULL, sender_phone varchar(30) NOT NULL, "
            "receiver_phone varchar(30) NOT NULL, text BLOB SUB_TYPE TEXT CHARACTER SET NONE, "
            "sms_type int NOT NULL, date_time TIMESTAMP default 'NOW' NOT NULL, "
            "sms_parts_count int default 1 NOT NULL, expired_in TIMESTAMP);",
            "Cannot create modem_smses table: %s");
    if (!IsGeneratorExists("gen_modem_smses_id")) CreateGenerator("gen_modem_smses_id", "modem_smses", "id");
    // A new table has the column from the CREATE above; this serves a table that exists without
    // it.
    if (!IsFieldExist("expired_in", "modem_smses")) AddNewField("expired_in", "modem_smses", "TIMESTAMP");

    // 12. Modem states.
    if (!IsTableExist("modem_statuses"))
        CreateTable(
            "CREATE TABLE modem_statuses (id int NOT NULL primary key, com_port varchar(10) NOT NULL, "
            "equipment_imei varchar(15), equipment_name varchar(100), vendor_name varchar(100), "
            "last_check_time TIMESTAMP default 'NOW' NOT NULL, last_success_time TIMESTAMP);",
            "Cannot create modem_statuses table: %s");
    if (!IsGeneratorExists("gen_modem_statuses_id"))
        CreateGenerator("gen_modem_statuses_id", "modem_statuses", "id");
    if (!IsFieldExist("ICCID", "modem_statuses"))
        AddNewField("ICCID", "modem_statuses", "varchar(30) CHARACTER SET NONE");
    if (!IsFieldExist("network_status", "modem_statuses")) AddNewField("network_status", "modem_statuses", "int");

    // 13. Part statuses of modem SMS.
    if (!IsTableExist("sent_sms_statuses"))
        CreateTable(
            "CREATE TABLE sent_sms_statuses (id INT NOT NULL primary key, modem_sms_id INT NOT NULL, "
            "part_number INT NOT NULL, message_reference INT NOT NULL, original_status INT, "
            "talvosms_status INT, status_incoming_time TIMESTAMP, sms_delivery_time TIMESTAMP);",
            "Cannot create sent_sms_statuses table: %s");
    if (!IsGeneratorExists("gen_sent_sms_statuses_id"))
        CreateGenerator("gen_sent_sms_statuses_id", "sent_sms_statuses", "id");
    // Refers to modem_smses, so it has to come after step 11. A queued SMS cannot be deleted while
    // part statuses still point to it.
    if (!IsConstraintExist("fk_sss_ms_id"))
        AddForeignKey("fk_sss_ms_id", "sent_sms_statuses", "modem_sms_id", "modem_smses", "id");

    // 14. Watchdog handshake.
    if (!IsTableExist("watchdog_messages"))
        CreateTable(
            "CREATE TABLE watchdog_messages (id INT NOT NULL primary key, message_type INT NOT NULL, "
            "sender_id INT NOT NULL, receiver_id INT NOT NULL, message_time TIMESTAMP);",
            "Cannot create watchdog_messages table: %s");
    if (!IsGeneratorExists("gen_watchdog_messages_id"))
        CreateGenerator("gen_watchdog_messages_id", "watchdog_messages", "id");

    // 15. Console commands.
    if (!IsTableExist("commands"))
        CreateTable(
            "CREATE TABLE commands (id INT NOT NULL primary key, command_time TIMESTAMP default 'NOW', "
            "command_type INT NOT NULL, sender_id INT NOT NULL, receiver_id INT NOT NULL, "
            "command_data BLOB SUB_TYPE TEXT CHARACTER SET NONE, is_processed BOOLEAN default FALSE);",
            "Cannot create commands table: %s");
    // GetCommands sorts by the ids this generator hands out, so commands are read in the order in
    // which they got their numbers.
    if (!IsGeneratorExists("gen_commands_id")) CreateGenerator("gen_commands_id", "commands", "id");

    // 16. The rows of one request of a user, as the journal and the scheduled-SMS
    // commands find them: without these a request reads all of the user's rows.
    if (!IsIndexExist("idx_history_user_guid")) AddIndex("idx_history_user_guid", "HISTORY", "user_id, client_sms_guid");
    if (!IsIndexExist("idx_history_user_client_id"))
        AddIndex("idx_history_user_client_id", "HISTORY", "user_id, client_sms_id");

    // Lookups and the period restore that the server runs for every request mail:
    // without these they read the whole user list, or every row the user sent that day.
    if (!IsIndexExist("idx_users_lower_email")) AddExpressionIndex("idx_users_lower_email", "USERS", "(lower(email))");
    // The test goes by name, so a changed kUsersPeriodEndKey does not reach a database that
    // already has the index; a new expression needs a new index name.
    if (!IsIndexExist("idx_users_period_end")) AddExpressionIndex("idx_users_period_end", "USERS", kUsersPeriodEndKey);
    if (!IsIndexExist("idx_history_user_day_number"))
        AddExpressionIndex("idx_history_user_day_number", "HISTORY", kHistoryUserDayNumberKey);

    // 17. What each request mail produced: its journal rows carry the mail's key,
    // and a handled mail is remembered, so that a mail read again after a crash
    // (handled, not yet marked read) is not handled a second time.
    if (!IsFieldExist("mail_key", "history")) AddNewField("mail_key", "history", "varchar(64) CHARACTER SET NONE");
    if (!IsIndexExist("idx_history_mail_key")) AddIndex("idx_history_mail_key", "HISTORY", "mail_key");
    if (!IsTableExist("handled_mails"))
        CreateTable(
            "CREATE TABLE handled_mails (mail_key varchar(64) CHARACTER SET NONE NOT NULL primary key, "
            "date_time TIMESTAMP default 'NOW');",
            "Cannot create handled_mails table: %s");

    // 18. Rows marked sent whose status reply is still owed: the mark and the debt
    // are one commit, so that a crash before the reply is queued does not lose it.
    if (!IsTableExist("pending_replies"))
        CreateTable("CREATE TABLE pending_replies (history_id int NOT NULL primary key);",
                    "Cannot create pending_replies table: %s");

    // 19. The same for the reply to a delivery report, with the status it answers.
    if (!IsTableExist("pending_delivery_replies"))
        CreateTable("CREATE TABLE pending_delivery_replies (history_id int NOT NULL primary key, status int NOT NULL);",
                    "Cannot create pending_delivery_replies table: %s");

    // 20. The mail about a delivery status that never came, owed in the commit that
    // marks its row, with the hours it was waited for.
    if (!IsTableExist("pending_status_expired_mails"))
        CreateTable(
            "CREATE TABLE pending_status_expired_mails (history_id int NOT NULL primary key, hours int NOT NULL);",
            "Cannot create pending_status_expired_mails table: %s");

    // 21. A reply goes to any address a user can have (USERS.email holds 150 bytes):
    // a longer address than the queue's column could never be answered.
    WidenResponseQueueAddress();

    // 22. What this database is known by: a random value given once, at its creation or
    // at the first connect of a version that knows it, and kept by its backups. What a
    // program kept outside the database (relaygate's pending closes) names it.
    if (!IsTableExist("database_identity"))
        CreateTable(
            "CREATE TABLE database_identity (id int NOT NULL primary key, guid varchar(32) CHARACTER SET NONE NOT "
            "NULL);",
            "Cannot create database_identity table: %s");
    // Called at each connect and not just after the CREATE, so a database whose insert failed once
    // gets its value later.
    GiveDatabaseIdentity();

    // The procedures read columns and tables of the steps above.
    CreateBaseProcedures();
}

// ---------------------------------------------------------------- cross-program rows

bool TDBRootConnection::AddCommand(TCommandType commandType, TCommandSenderReceiver sender,
                                   TCommandSenderReceiver receiver, const std::string& commandData) {
    try {
        // The id is left to the trigger, and the time is that of this program's clock instead of
        // the column's default. In an open write unit the command becomes visible to its receiver
        // only with the unit's commit, unlike a message of AddWDMessage.
        int64_t n = ExecSQL(
            "INSERT INTO commands (command_type, sender_id, receiver_id, command_time, command_data, is_processed) "
            "VALUES (:command_type, :sender_id, :receiver_id, :command_time, :command_data, :is_processed);",
            {{"command_type", int64_t{commandType}},
             {"sender_id", int64_t{sender}},
             {"receiver_id", int64_t{receiver}},
             {"command_time", fb::Timestamp{datetime::Now()}},
             {"command_data", commandData},
             {"is_processed", false}});
        return n > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot AddCommand with params(%d, %d, %d, %s). %s: %s", int(commandType), int(sender),
                        int(receiver), commandData.c_str(), ExceptionClassName(e).c_str(), e.what()));
        return false;
    }
}

CommandList TDBRootConnection::GetCommands(TCommandSenderReceiver receiver, TCommandSenderReceiver sender) {
    CommandList list;
    try {
        // A command is returned at each call until SetCommandProcessed marks it, so a receiver
        // that does not mark it gets it again.
        std::string sql = "select * from commands where is_processed = FALSE";
        // csrUnknown stands for no filter. With both arguments unknown the result holds the
        // unprocessed commands of all programs.
        if (sender != csrUnknown) sql += Format(" and sender_id = %d", int(sender));
        if (receiver != csrUnknown) sql += Format(" and receiver_id = %d", int(receiver));
        sql += " order by id";
        fb::Dataset ds = QuerySQL(sql, {}, TxKind::Default);
        for (ds.First(); !ds.Eof(); ds.Next())
            list.push_back(std::make_unique<TCommand>(
                ds.FieldByName("ID").AsInteger(), static_cast<TCommandType>(ds.FieldByName("command_type").AsInteger()),
                static_cast<TCommandSenderReceiver>(ds.FieldByName("sender_id").AsInteger()),
                static_cast<TCommandSenderReceiver>(ds.FieldByName("receiver_id").AsInteger()),
                ds.FieldByName("command_time").AsDateTime(), ds.FieldByName("command_data").AsString(),
                ds.FieldByName("is_processed").AsBoolean()));
    } catch (const std::exception& e) {
        // The caller gets what was read up to the error, which after a failed query is an empty
        // list, the same as when no command waits.
        LogError(Format("Cannot GetCommands. %s: %s", ExceptionClassName(e).c_str(), e.what()));
    }
    return list;
}

bool TDBRootConnection::SetCommandProcessed(int32_t commandID) {
    try {
        // The update also matches a command that was marked before, so true means that the row
        // exists and not that this call was the first to mark it. False covers both an unknown id
        // and a failure.
        return ExecSQL(Format("update commands set is_processed = TRUE where id = %d", commandID), {},
                       TxKind::Default) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot SetCommandProcessed for message %d. %s: %s", commandID, ExceptionClassName(e).c_str(),
                        e.what()));
        return false;
    }
}

bool TDBRootConnection::AddWDMessage(TWDMessageType messageType, TWDMessageSenderReceiver sender,
                                     TWDMessageSenderReceiver receiver, TDateTime messageTime) {
    // The watchdog must see the answer now, whatever request is under way.
    OwnCommits own(*this);
    try {
        // The id is left to the trigger; both branches below run this same statement.
        const std::string sql =
            "insert into watchdog_messages (message_type, sender_id, receiver_id, message_time) "
            "values (:message_type, :sender_id, :receiver_id, :message_time);";
        const Params params = {{"message_type", int64_t{messageType}},
                               {"sender_id", int64_t{sender}},
                               {"receiver_id", int64_t{receiver}},
                               {"message_time", fb::Timestamp{messageTime}}};
        // gBeforeAnswerCommit is a hook that runs while the answer is inserted but not yet visible
        // to other connections. ExecSQL leaves no room between the insert and the commit, so this
        // branch handles its transaction itself.
        if (messageType == wdmtImAlive && gBeforeAnswerCommit) {
            auto tx = PrepareQuery();
            const int64_t n = fDB->Execute(*tx, sql, params);
            // If the hook throws a standard exception, the commit is skipped and the method
            // returns false.
            gBeforeAnswerCommit();
            tx->Commit();
            return n > 0;
        }
        return ExecSQL(sql, params) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot AddWDMessage with params(%d, %d, %d, %s). %s: %s", int(messageType), int(sender),
                        int(receiver), datetime::Format("dd.mm.yyyy hh:nn:ss", messageTime).c_str(),
                        ExceptionClassName(e).c_str(), e.what()));
        return false;
    }
}

WDMessageList TDBRootConnection::GetWDMessages(TWDMessageType messageType, TWDMessageSenderReceiver sender,
                                                TWDMessageSenderReceiver receiver) {
    // A failed read looks like an empty list here. A caller that acts on missing messages needs
    // ReadWDMessages to tell the two apart.
    return ReadWDMessages(messageType, sender, receiver).value_or(WDMessageList{});
}

std::optional<WDMessageList> TDBRootConnection::ReadWDMessages(TWDMessageType messageType,
                                                                TWDMessageSenderReceiver sender,
                                                                TWDMessageSenderReceiver receiver) {
    WDMessageList list;
    try {
        std::string sql = Format("select * from watchdog_messages where message_type = %d", int(messageType));
        // wdmsrUnknown leaves out the filter for that side, while the message type is always part
        // of the condition.
        if (sender != wdmsrUnknown) sql += Format(" and sender_id = %d", int(sender));
        if (receiver != wdmsrUnknown) sql += Format(" and receiver_id = %d", int(receiver));
        sql += " order by id";
        fb::Dataset ds = QuerySQL(sql, {}, TxKind::Default);
        for (ds.First(); !ds.Eof(); ds.Next())
            list.push_back(std::make_unique<TWDServiceMessage>(
                ds.FieldByName("ID").AsInteger(),
                static_cast<TWDMessageType>(ds.FieldByName("message_type").AsInteger()),
                static_cast<TWDMessageSenderReceiver>(ds.FieldByName("sender_id").AsInteger()),
                static_cast<TWDMessageSenderReceiver>(ds.FieldByName("receiver_id").AsInteger()),
                ds.FieldByName("message_time").AsDateTime()));
    } catch (const std::exception& e) {
        LogError(Format("Cannot GetWDMessages for message type %d. %s: %s", int(messageType),
                        ExceptionClassName(e).c_str(), e.what()));
        // Rows already read are dropped with the error, so a caller gets the whole list or none.
        return std::nullopt;
    }
    return list;
}

bool TDBRootConnection::RemoveWDMessage(int32_t messageID) {
    // The removal commits on its own, so the rollback of a request under way does not bring the
    // message back. False also means that the row was gone already.
    OwnCommits own(*this);
    try {
        return ExecSQL(Format("delete from watchdog_messages where id = %d", messageID), {}, TxKind::Default) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot RemoveWDMessage for message %d. %s: %s", messageID, ExceptionClassName(e).c_str(),
                        e.what()));
        return false;
    }
}

void TDBRootConnection::SendMessageToAdminPanel(const std::string& text, int32_t showInPanel) {
    // Only puts the text into the buffer and does not touch the database, so it works without a
    // connection too. FlushPanelMessages does the writing.
    fPanelMessages.Add(text, showInPanel != 0);
}

bool TDBRootConnection::FlushPanelMessages() {
    if (!IsConnected()) {
        // Lets the buffer know that its messages cannot be written now; the caller gets false
        // without a log entry.
        fPanelMessages.Unwritable();
        return false;
    }
    // The lines are no request's: they commit on their own, also in the middle of one.
    OwnCommits own(*this);
    // One line per outage: every tick would fail the same way.
    const bool told = fPanelMessages.Failing();
    std::string error;
    if (fPanelMessages.Flush(*fDB, error)) return true;
    if (!told) LogError("Cannot add message to log: " + error);
    return false;
}

std::string TDBRootConnection::AddSMSToModemSMSesSql(const ModemQueueRow& row, fb::Params& params) {
    // Text and parameters belong together: the names set here have to match the placeholders of
    // the statement returned below. Nothing is executed, so a caller can run the pair in a
    // transaction of its own choice.
    params.Set("history_id", int64_t{row.historyID})
        .Set("com_port", row.comPort)
        .Set("sender_phone", row.senderPhone)
        .Set("receiver_phone", row.receiverPhone)
        .Set("text", row.text)
        .Set("sms_parts_count", int64_t{row.smsPartsCount})
        .Set("expired_in", fb::Timestamp{row.expiredIn});
    // sms_type is always 3 for rows queued this way. The id comes from the trigger and date_time
    // from the column's default.
    return "insert into modem_smses (history_id, com_port, sender_phone, receiver_phone, text, "
           "sms_type, sms_parts_count, expired_in) values (:history_id, :com_port, :sender_phone, "
           ":receiver_phone, :text, 3, :sms_parts_count, :expired_in);";
}

bool TDBRootConnection::AddSMSToModemSMSes(int32_t historyID, int32_t smsPartsCount, const std::string& comPort,
                                           const std::string& senderPhone, const std::string& receiverPhone,
                                           const std::string& text, TDateTime expiredIn) {
    // The fields are filled by position. Four strings stand in a row, so a changed order in
    // ModemQueueRow or in this list would still compile and put values into the wrong columns.
    return AddSMSToModemSMSes({historyID, smsPartsCount, comPort, senderPhone, receiverPhone, text, expiredIn});
}

bool TDBRootConnection::AddSMSToModemSMSes(const ModemQueueRow& row) {
    try {
        fb::Params params;
        const std::string sql = AddSMSToModemSMSesSql(row, params);
        // A value too long for its column, such as a com_port beyond varchar(10), raises an error
        // in the engine and comes back as false.
        return ExecSQL(sql, params) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot AddSMSToModemSMSes for message #%d to queue. %s: %s", row.historyID,
                        ExceptionClassName(e).c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::AddUser(const std::string& userEmail, const std::string& userName, int32_t limmitsCount,
                                int32_t days, const std::string& senderId, const std::string& shortName,
                                const std::string& defaultTemplate, const std::string& defaultIncomingTemplate,
                                const std::string& sendWith, int32_t limitPerPhone) {
    try {
        // A new user starts with the full allowance: limits_left gets the same number as
        // limits_for_period. period_begin is not named, so the column's default sets it to the
        // present time.
        return ExecSQL("INSERT INTO USERS (email, name, limits_for_period, limits_left, period, sender_id, "
                       "default_template, default_incoming_template, short_name, send_with, "
                       "LIMIT_SEND_TO_ONE_NUMBER) VALUES (:email, :name, :limits_for_period, :limits_left, "
                       ":period, :sender_id, :default_template, :default_incoming_template, :short_name, "
                       ":send_with, :limit_send_to_one_number);",
                       {{"email", userEmail},
                        {"name", userName},
                        {"limits_for_period", int64_t{limmitsCount}},
                        {"limits_left", int64_t{limmitsCount}},
                        {"period", int64_t{days}},
                        {"sender_id", senderId},
                        {"default_template", fb::TextOrNull(defaultTemplate)},
                        {"default_incoming_template", fb::TextOrNull(defaultIncomingTemplate)},
                        {"short_name", shortName},
                        {"send_with", sendWith},
                        {"limit_send_to_one_number", int64_t{limitPerPhone}}}) > 0;
    } catch (const std::exception& e) {
        // Also reached when the address exists already, since email is the primary key. The key
        // compares exactly; UserExists is the lookup that ignores case.
        LogError(Format("Cannot add user \"%s\". %s", userName.c_str(), e.what()));
        return false;
    }
}

bool TDBRootConnection::IsUserExist(const std::string& userEmail, std::string& realEmail) {
    // A failed lookup counts as an unknown user. Use UserExists where the two must lead to
    // different actions.
    return UserExists(userEmail, realEmail).value_or(false);
}

std::optional<bool> TDBRootConnection::UserExists(const std::string& userEmail, std::string& realEmail) {
    // Emptied first, so a user who is not found leaves no address of an earlier call behind.
    realEmail.clear();
    try {
        fb::Dataset ds = QuerySQL("SELECT email FROM USERS WHERE Lower(email) = :email;",
                                  {{"email", text::AsciiLower(userEmail)}});
        if (ds.IsEmpty()) return false;
        // Gives the spelling stored in USERS. Rows that refer to the user through a foreign key,
        // such as user_id in HISTORY, need exactly this one.
        realEmail = ds.FieldByName("email").AsString();
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get IsUserExist. ") + e.what());
        return std::nullopt;
    }
}

}  // namespace talvo
