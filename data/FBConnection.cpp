#include "data/FBConnection.h"

#include "core/ProgramLog.h"

namespace talvo {

FBConnection::FBConnection(const std::string& applicationPath) : TDBRootConnection(applicationPath) {}

FBConnection::~FBConnection() { Disconnect(); }

void FBConnection::LogError(const std::string& text) { ProgramLogMessage(text, llError); }

void FBConnection::Disconnect() { TDBRootConnection::Disconnect(); }

}  // namespace talvo
