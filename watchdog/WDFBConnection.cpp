/*
 * Disconnects the database connection on destruction and routes its errors to the program log.
 */
#include "watchdog/WDFBConnection.h"

#include "core/ProgramLog.h"

namespace talvo::watchdog {

TWDFBConnection::~TWDFBConnection() { Disconnect(); }

void TWDFBConnection::LogError(const std::string& text) { ProgramLogMessage(text, llError); }

}  // namespace talvo::watchdog
