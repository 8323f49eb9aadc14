// Fuzz target: any bytes as the gateway web service's answer (HTTP 200, or 500
// with a fault when the input starts with "500 "), served by a loopback peer, read
// by every operation of the client.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/TalvoRelaygate.h"

namespace {

struct Peer {
    httplib::Server server;
    std::mutex mutex;
    std::string answer;
    int status = 200;
    int port = 0;

    Peer() {
        server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mutex);
            res.status = status;
            res.set_content(answer, "text/xml; charset=utf-8");
        });
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) std::abort();
        // Bound and listening already: early connections wait in the backlog.
        std::thread([this] { server.listen_after_bind(); }).detach();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer peer;
    std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::lock_guard<std::mutex> g(peer.mutex);
        peer.status = input.rfind("500 ", 0) == 0 ? 500 : 200;
        peer.answer = peer.status == 500 ? input.substr(4) : input;
    }
    talvo::TSoapRegistration registration;
    registration.nameSpace = "http://gateway.talvosms.example/relaygate/";
    registration.defaultAddress = "http://127.0.0.1:" + std::to_string(peer.port) + "/TalvoRelaygate.asmx";
    registration.connectTimeoutMs = 2000;
    registration.timeoutMs = 5000;
    talvo::THTTPRIO client(registration);
    auto call = [](auto&& f) {
        try {
            f();
        } catch (const std::exception&) {
        }
    };
    call([&] { client.GWT_NewSendSMSCrypt("l", "p", "s", "491510", "text", "n", "c", 7); });
    call([&] { client.GWT_SendSMSCrypt("l", "p", "s", "491510", "text", "n", "c"); });
    call([&] { client.SMS_ResultDelivery("n", "p", "1,2", "c"); });
    call([&] { client.WebservicesEnabled(); });
    call([&] { client.LoginExistCrypt("n", "p", "c"); });
    call([&] { client.GetIncomingMessages("n", "p", "s", 3); });
    call([&] { client.UpdateIncomingMessagesStatus("n", "p", "c", "1;2"); });
    call([&] { client.GetUncollectedIncomingMessages("n", "p", "c"); });
    return 0;
}
