#pragma once
// The program log: one plain-text file per program in the folder "Log" beside the
// executable, opened and closed for every line. A process running as root writes its
// lines to standard error instead where anyone else may change that folder.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace talvo {

enum TLogLevel : int {
    llFullCOMTraffic = 0,
    llDebug = 1,
    llInfo = 2,
    llError = 3,
    llTurnOff = 4,
};

// Threshold: messages below it are dropped. Each program assigns it once at start.
extern std::atomic<int> gLogLevel;
// Serialises everything the log does; re-entrant.
extern std::recursive_mutex gLogLock;

void ProgramLogMessage(const std::string& text, TLogLevel level);
inline void ProgramLogMessage(const std::string& text, int level) {
    ProgramLogMessage(text, static_cast<TLogLevel>(level));
}

// The log file of an executable: <folder>/Log/<name>.log, created folder included,
// or <executable>.log beside it when "Log" cannot be made.
std::string MakeLogFileName(const std::string& executablePath);
// The file in use; fixed at the first message from the executable's path unless set.
std::string LogFileName();
void SetLogFileName(const std::string& fileName);
// The file the log will use, without creating anything: the one set, else
// <folder>/Log/<name>.log of the executable.
std::string ExpectedLogFileName();
// Whether the log file can be opened for writing (it is created when missing);
// the reason when not.
bool CheckLogFile(std::string& error);

std::string GetLogLevelAsString(TLogLevel level);
// Line breaks of any kind become CR LF followed by ten blanks.
std::string ShiftText(const std::string& text);

class TLogWriter {
public:
    // "Exception Class:%s. Message:%s. Sender:%s." at level error.
    static void LogException(const std::string& senderClassName, const std::exception& e);
};

}  // namespace talvo
