#pragma once
// The watchdog's database connection: the shared connection, whose failures go to
// the program log as errors, and whose schema patch leaves out the journal's
// scheduling columns (the other programs add them).
#include <functional>
#include <string>

#include "data/DBRootConnection.h"

namespace talvo::watchdog {

class TWDFBConnection : public TDBRootConnection {
public:
    using TDBRootConnection::TDBRootConnection;
    ~TWDFBConnection() override;

    void LogError(const std::string& text) override;

    // Told when the connect starts and ends waiting for another program's schema lock.
    std::function<void(bool waiting)> OnSchemaLockWait;

protected:
    bool PatchesScheduleColumns() const override { return false; }
    void WaitingForSchemaLock(bool waiting) override {
        if (OnSchemaLockWait) OnSchemaLockWait(waiting);
    }
};

}  // namespace talvo::watchdog
