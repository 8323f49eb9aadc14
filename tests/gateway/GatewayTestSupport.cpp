/*
 * Builds a service URL on the loopback port that RefusingPort supplies.
 */
#include "GatewayTestSupport.h"

namespace talvo::test {

std::string ClosedPortUrl() {
    return "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/relaygate/TalvoRelaygate.asmx";
}

}  // namespace talvo::test
