#pragma once
// The connection of the SMS server and the console: the shared connection with the
// queries of the journal, the users and limits, the queues and the modem tables.
#include <string>

#include "data/DBRootConnection.h"

namespace talvo {

class FBConnection : public TDBRootConnection {
public:
    explicit FBConnection(const std::string& applicationPath);
    ~FBConnection() override;

    // Writes the line to the program log at level error.
    void LogError(const std::string& text) override;
    void Disconnect() override;
};

}  // namespace talvo
