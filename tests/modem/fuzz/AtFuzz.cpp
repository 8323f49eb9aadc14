// Fuzz target: any bytes from the line, cut into chunks as the first byte says,
// through the command layer's line cutting and classification, and the stored
// messages that such lines could carry through the assembly of received SMS.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ProgramLog.h"
#include "modem/FakePort.h"
#include "modem/ModemController.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvo::modem;
    if (size == 0) return 0;
    talvo::gLogLevel = talvo::llTurnOff;
    const size_t chunk = data[0] % 16 + 1;
    auto port = std::make_shared<talvo::test::FakePort>();
    TModemController modem(port, ModemTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(0)});
    std::vector<TPDUSMS> stored;
    modem.SetOnReceiveData([&](const std::vector<TModemAnswer>& answers) {
        for (const auto& a : answers) {
            if (a.answerType == maElseData) stored.push_back(TPDUSMS::Create("SM", int(stored.size()), 0, 0, a.full));
        }
    });
    for (size_t at = 1; at < size; at += chunk) {
        modem.ReceiveData(data + at, std::min(chunk, size - at));
    }
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    TModemController::AssembleIncomingMessages(stored, smses, reports);
    return 0;
}
