#pragma once
// The watchdog's database connection: the shared connection, whose failures go to
// the program log as errors, and whose schema patch leaves out the journal's
// scheduling columns (the other programs add them).
#include <string>

#include "data/DBRootConnection.h"

namespace talvo::watchdog {

class TWDFBConnection : public TDBRootConnection {
public:
    using TDBRootConnection::TDBRootConnection;
    ~TWDFBConnection() override;

    void LogError(const std::string& text) override;

protected:
    bool PatchesScheduleColumns() const override { return false; }
};

}  // namespace talvo::watchdog
