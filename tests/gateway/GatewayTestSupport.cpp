#include "GatewayTestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talvo::test {

std::string ClosedPortUrl() {
    return "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/relaygate/TalvoRelaygate.asmx";
}

}  // namespace talvo::test
