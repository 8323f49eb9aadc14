// Linked only into the test builds of the daemons: when the file that
// TALVOSMS_TEST_HANG_IN_ANSWER names, followed by "." and the program's file name,
// exists, it is removed and the daemon stops itself (SIGSTOP) inside the write of
// its next I-am-alive answer, before the commit, holding its engine locks.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/Paths.h"
#include "data/DBRootConnection.h"

namespace {

void HangIfAsked() {
    const char* flag = std::getenv("TALVOSMS_TEST_HANG_IN_ANSWER");
    if (!flag || !*flag) return;
    const std::string file = std::string(flag) + "." + talvo::paths::ExtractFileName(talvo::paths::ExecutablePath());
    if (::unlink(file.c_str()) == 0) ::raise(SIGSTOP);
}

[[maybe_unused]] const bool installed = (talvo::TDBRootConnection::gBeforeAnswerCommit = &HangIfAsked, true);

}  // namespace
