#pragma once
// A thin layer over the Firebird OO API: attachments, transactions of the kinds the
// data layer uses, statements with typed bound parameters (":name" or "?"), and result
// sets read whole into memory or handed over one row at a time. Every failure is
// raised as EDatabaseError; the connection classes above catch it at each
// operation's boundary.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/DateTime.h"
#include "core/Exceptions.h"

namespace talvo::fb {

class EDatabaseError : public Exception {
public:
    explicit EDatabaseError(const std::string& message, std::vector<int64_t> codes = {})
        : Exception(message), codes_(std::move(codes)) {}
    const char* ClassName() const noexcept override { return "EDatabaseError"; }
    // The engine's error codes (isc_...), empty for failures of this layer.
    const std::vector<int64_t>& Codes() const { return codes_; }
    bool HasCode(int64_t code) const;

private:
    std::vector<int64_t> codes_;
};

// A date-time bound or read as TIMESTAMP, and a value bound or read as DATE.
struct Timestamp {
    TDateTime value = 0;
};
struct Date {
    TDateTime value = 0;
};
// Text bound into a BLOB SUB_TYPE TEXT parameter works with a plain std::string too;
// Null is std::monostate.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string, Timestamp, Date>;

inline Value Null() { return std::monostate{}; }
// Text that is NULL when empty.
Value TextOrNull(const std::string& s);

// Parameters by name (":name" in the statement) or by position ("?").
class Params {
public:
    Params() = default;
    Params(std::initializer_list<std::pair<std::string, Value>> named);

    Params& Set(const std::string& name, Value v);
    Params& Add(Value v);  // the next positional parameter

    const Value* Find(const std::string& name) const;  // case-insensitive
    const std::vector<Value>& Positional() const { return positional_; }
    bool HasNames() const { return !named_.empty(); }

private:
    std::vector<std::pair<std::string, Value>> named_;
    std::vector<Value> positional_;
};

// Rewrites ":name" parameters to "?" outside string literals, quoted names and
// comments; names are returned in order of appearance (upper case).
std::string RewriteNamedParams(const std::string& sql, std::vector<std::string>& names);

// Escapes "%", "_" and "\" so that a text matches only itself in LIKE ... ESCAPE '\'.
std::string EscapeLike(const std::string& s);

// The longest prefix of at most maxBytes bytes that ends on a UTF-8 character boundary.
std::string CutUtf8(const std::string& s, size_t maxBytes);

// ---------------------------------------------------------------- engine set-up

// The engine folder: firebird.conf for shared embedded access (Classic mode) and
// links to Debian's engine files (mode 0755), with the shared lock folder "lock"
// inside (2770). Creates what is missing; false with the reason in error when it
// cannot. A process running as root uses none where anyone else may change them.
bool PrepareEngineFolder(const std::string& root, std::string& error);
// Makes this process use the engine folder (and its lock folder) for embedded access.
// The engine reads its configuration once per process, so the first call before the
// first attachment wins; later calls change nothing and return the folder in use.
std::string UseEngineFolder(const std::string& root);
// Raises when this process runs as root and the embedded database at location, the
// engine's folder or its lock folder lies where anyone but root can change it.
void RefuseRootOnSharedDatabase(const std::string& location);
// The folder fixed by UseEngineFolder, or empty.
std::string EngineFolderInUse();
// The folder holding Debian's engine files (plugins, intl, firebird.msg).
std::string FirebirdLibraryFolder();

// host:path, host/port:path or inet://... reach a server; anything else is a file.
bool IsRemoteLocation(const std::string& location);

// ---------------------------------------------------------------- transactions

enum class TxKind {
    ReadCommittedNoWait,  // read_committed, rec_version, nowait: fails at once on a conflict
    ReadCommittedWait,    // the same, but waits for a lock up to the lock time-out
    Default,              // snapshot, waits for a lock up to the lock time-out
    ReadOnly,             // read committed read-only: result sets that only read
};

// Seconds a waiting transaction waits for a lock before it fails.
constexpr int kLockTimeoutSeconds = 5;

// The transactions this process has started so far, of every kind. Each one costs
// the engine at least a transaction number and, when it commits, a write of the
// transaction inventory; benchmarks read this to price one operation.
uint64_t StartedTransactionCount();

// The statements this process has prepared so far (each one a round trip to the
// engine and a compile of its text); tests read this to see statements reused.
uint64_t PreparedStatementCount();

class Attachment;

class Transaction {
public:
    Transaction(Attachment& att, TxKind kind);
    ~Transaction();  // rolls back when still active; never raises
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();
    void Rollback();          // raises on failure
    void RollbackQuietly();   // ignores any failure
    void Restart();           // commits when active, then starts anew
    bool Active() const { return handle_ != nullptr; }
    TxKind Kind() const { return kind_; }
    Attachment& Owner() { return att_; }
    void* Handle() const { return handle_; }

private:
    void Start();
    Attachment& att_;
    TxKind kind_;
    void* handle_ = nullptr;  // Firebird::ITransaction*
};

// ---------------------------------------------------------------- result sets

class Dataset;

class Field {
public:
    Field(const Dataset& ds, size_t column) : ds_(ds), column_(column) {}
    bool IsNull() const;
    const Value& Raw() const;
    std::string AsString() const;      // NULL gives ""
    int32_t AsInteger() const;         // NULL gives 0
    int64_t AsInt64() const;           // NULL gives 0
    double AsFloat() const;            // NULL gives 0
    TDateTime AsDateTime() const;      // NULL gives 0
    bool AsBoolean() const;            // NULL gives false
    const std::string& Name() const;

private:
    const Dataset& ds_;
    size_t column_;
};

// The rows of one query, read whole; a cursor moves over them. The transaction the
// rows were read in stays open while the data set owns it (see OpenDataset).
class Dataset {
public:
    Dataset() = default;
    virtual ~Dataset() = default;

    const std::vector<std::string>& Columns() const { return columns_; }
    size_t RecordCount() const { return rows_.size(); }
    bool IsEmpty() const { return rows_.empty(); }

    void First() { cursor_ = 0; }
    void Next() { if (cursor_ < rows_.size()) ++cursor_; }
    void Prior() { if (cursor_ > 0) --cursor_; }
    void Last() { cursor_ = rows_.empty() ? 0 : rows_.size() - 1; }
    bool Eof() const { return cursor_ >= rows_.size(); }
    size_t RecNo() const { return cursor_; }
    void MoveTo(size_t row) { cursor_ = row; }

    // Raises EDatabaseError "Field '<name>' not found" for an unknown column.
    Field FieldByName(const std::string& name) const;
    bool HasField(const std::string& name) const;
    Field FieldByIndex(size_t column) const { return Field(*this, column); }
    const Value& At(size_t row, size_t column) const { return rows_.at(row).at(column); }
    const Value& Current(size_t column) const;

    // Used by the statement that reads the rows.
    void SetColumns(std::vector<std::string> columns) { columns_ = std::move(columns); }
    void AddRow(std::vector<Value> row) { rows_.push_back(std::move(row)); }
    // A streamed query's one row, kept so that the next row's values reuse its storage.
    std::vector<Value>& StreamedRow();

private:
    std::vector<std::string> columns_;
    std::vector<std::vector<Value>> rows_;
    size_t cursor_ = 0;
};

// A result set handed to a caller together with its still-open transaction.
class OpenDataset : public Dataset {
public:
    explicit OpenDataset(std::unique_ptr<Transaction> tx) : tx_(std::move(tx)) {}
    ~OpenDataset() override;  // rolls back a transaction that was not released
    Transaction* GetTransaction() { return tx_.get(); }
    // Commits and drops the transaction; errors ignored.
    void Release() noexcept;

private:
    std::unique_ptr<Transaction> tx_;
};

// ---------------------------------------------------------------- attachment

struct ConnectParams {
    std::string location;   // file path, or host[/port]:path for a server
    std::string user;
    std::string password;
    std::string charset = "UTF8";
};

// Execute, Query and QueryEach keep the statements they prepared for the next run of
// the same text on this attachment (queries and row changes only; any other kind of
// statement runs once, and DDL first frees every kept statement, so that none holds
// the objects it changes). A statement serves one run at a time: a second
// run of the same text meanwhile prepares its own. A kept statement whose run fails
// frees every kept one and runs once more freshly prepared; Close frees them all.
class Attachment {
public:
    Attachment();
    ~Attachment();  // detaches; never raises
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // Attaches; a local file that does not exist is created first.
    void Open(const ConnectParams& params);
    // The last Open created the database file.
    bool Created() const { return created_; }
    void Close();         // raises on failure; the attachment is dropped either way
    bool IsOpen() const { return handle_ != nullptr; }
    void* Handle() const { return handle_; }

    // Runs one statement; returns the number of rows it changed.
    int64_t Execute(Transaction& tx, const std::string& sql, const Params& params = {});
    // Runs a query and reads every row into ds.
    void Query(Transaction& tx, const std::string& sql, const Params& params, Dataset& ds);
    // Runs a query and hands its rows over one at a time, none kept: each becomes the
    // current and only row of ds, and onRow runs. What onRow raises ends the query.
    void QueryEach(Transaction& tx, const std::string& sql, const Params& params, Dataset& ds,
                   const std::function<void()>& onRow);
    // One statement prepared once and run many times with new parameters.
    class Prepared;
    std::unique_ptr<Prepared> Prepare(Transaction& tx, const std::string& sql);

    // The most statements kept for reuse; the least recently used one goes first.
    static constexpr size_t kKeptStatements = 128;

    // Called with the transaction of every statement Execute or a Prepared runs,
    // before it runs: the owner's check of where its writes go.
    void SetWriteCheck(std::function<void(const Transaction&)> check) { writeCheck_ = std::move(check); }

private:
    int64_t RunText(Transaction& tx, const std::string& sql, const Params& params, Dataset* ds,
                    const std::function<void()>* each);
    class StatementCache;
    void* handle_ = nullptr;  // Firebird::IAttachment*
    bool created_ = false;
    std::unique_ptr<StatementCache> cache_;
    std::function<void(const Transaction&)> writeCheck_;
};

class Attachment::Prepared {
public:
    ~Prepared();
    int64_t Execute(Transaction& tx, const Params& params);
    void Query(Transaction& tx, const Params& params, Dataset& ds);

private:
    friend class Attachment;
    Prepared(Attachment& att, void* stmt, std::vector<std::string> names)
        : att_(att), stmt_(stmt), names_(std::move(names)) {}
    Attachment& att_;
    void* stmt_;  // Firebird::IStatement*
    std::vector<std::string> names_;
};

// A failure caused by another transaction's lock (conflict, deadlock, time-out).
bool IsLockConflict(const EDatabaseError& e);

// Runs f, and again while it fails on another transaction's lock, up to the lock
// time-out in all: the engine ends a wait with a conflict once the holder commits,
// so one wait alone would not cover a second holder.
template <class F>
auto RetryOnLockConflict(F&& f) -> decltype(f()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kLockTimeoutSeconds);
    for (int attempt = 0;; ++attempt) {
        try {
            return f();
        } catch (const EDatabaseError& e) {
            if (!IsLockConflict(e) || std::chrono::steady_clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + attempt * 5, 50)));
    }
}

// Releases the engine's resources at process end (service stop). Optional.
void ShutdownEngine();

}  // namespace talvo::fb
