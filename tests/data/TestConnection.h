#pragma once
// A connection that keeps its error lines for the test to look at, and lets the test
// run its own statements on the same database.
#include <memory>
#include <string>
#include <vector>

#include "data/FBConnection.h"
#include "support/FirebirdServer.h"
#include "support/FirebirdTestDb.h"

namespace talvo::test {

class TestConnection : public FBConnection {
public:
    using FBConnection::FBConnection;
    ~TestConnection() override { Disconnect(); }

    void LogError(const std::string& text) override { errors.push_back(text); }

    using TDBRootConnection::ExecSQL;
    using TDBRootConnection::OpenSQL;
    using TDBRootConnection::QuerySQL;
    using TDBRootConnection::PrepareQuery;
    using TDBRootConnection::DB;

    // The first column of the first row as a number (0 when there is none).
    int64_t Scalar(const std::string& sql, const fb::Params& params = {}) {
        fb::Dataset ds = QuerySQL(sql, params);
        return ds.IsEmpty() ? 0 : ds.FieldByIndex(0).AsInt64();
    }
    std::string ScalarText(const std::string& sql, const fb::Params& params = {}) {
        fb::Dataset ds = QuerySQL(sql, params);
        return ds.IsEmpty() ? std::string() : ds.FieldByIndex(0).AsString();
    }

    std::vector<std::string> errors;
};

// A connection to a database of its own on a private server, which the test may stop
// and start again.
struct ServedConnection {
    FirebirdServer server;
    TempAppDir app;
    std::unique_ptr<TestConnection> connection;
    // False when the server, the database or the connection could not be set up.
    bool Open() {
        if (!server.ready() || !server.ServeNewDatabase(app.path())) return false;
        connection = std::make_unique<TestConnection>(app.path());
        return connection->ConnectToDB();
    }
};

// The watchdog's connection, which leaves out the journal's scheduling columns.
class TestWatchdogConnection : public TestConnection {
public:
    using TestConnection::TestConnection;

protected:
    bool PatchesScheduleColumns() const override { return false; }
};

// Every user-made schema object and the status rows, one line each, sorted.
std::vector<std::string> DumpCatalogue(TestConnection& c);
// A catalogue written by DumpCatalogue, one line each, blank lines left out.
std::vector<std::string> ReadCatalogue(const std::string& file);
// "missing: <line>" for each line of expected that actual lacks, "unexpected: <line>"
// for each one too many (both sorted; duplicates count).
std::vector<std::string> CatalogueDifferences(const std::vector<std::string>& expected,
                                              const std::vector<std::string>& actual);

}  // namespace talvo::test
