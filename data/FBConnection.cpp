/*
 * Carries the connection's small duties: error lines go to the program log, disconnecting also
 * marks the user snapshot inactive, and data sets lent to callers are released here.
 */
#include "data/FBConnection.h"

#include "core/Installation.h"
#include "core/ProgramLog.h"

namespace talvo {

FBConnection::FBConnection(const std::string& applicationPath) : TDBRootConnection(applicationPath) {}

// The base destructor can no longer reach this override, so it runs here.
FBConnection::~FBConnection() { FBConnection::Disconnect(); }

void FBConnection::LogError(const std::string& text) { ProgramLogMessage(text, llError); }

void FBConnection::Disconnect() {
    // The users grid keeps no transaction of its own: its snapshot only goes stale.
    fUsersTable.active_ = false;
    TDBRootConnection::Disconnect();
}

std::string FBConnection::PassPhrase() const { return Installation(fApplicationPath).PassPhrase(); }

void FBConnection::CloseAndReleaseDataset(OpenDatasetPtr& ds) {
    if (!ds) return;
    ds->Release();
    // Leaves the caller's pointer null, so a second call does nothing.
    ds.reset();
}

// The pointer refers into rows_ and dangles once the rows are reloaded.
const UserRecord* UsersTable::Find(const std::string& email) const {
    for (const auto& r : rows_)
        if (r.email == email) return &r;
    return nullptr;
}

}  // namespace talvo
