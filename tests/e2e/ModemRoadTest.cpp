// The modem road end to end: request mails to the real relaygate, which queues them
// for the real modemgate, which submits them to the fake modem; the fake reads each
// PDU with an encoder of its own.
#include <gtest/gtest.h>

#include <string>

#include "faults/ModemRoad.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

std::string RequestMail(int number, const std::string& phone) {
    const std::string tag = "Req " + std::to_string(number);
    return "From: alice@example.test\r\nTo: sms@example.test\r\nSubject: " + tag + "\r\nMessage-ID: <modem-" +
           std::to_string(number) + "@road.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n<SMS><PhoneNumber>" + phone +
           "</PhoneNumber><Text>Text " + tag + "</Text></SMS>\r\n";
}

// A national number reaches its own network's subscriber (type of number unknown,
// digits as written); "+" and "00" numbers go out international.
TEST(ModemRoad, NationalNumbersLeaveTheModemInNationalForm) {
    Campaign c;
    c.StartGateway(R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK"})");
    ModemRoad road(c, {"COM7"}, 0.0);
    road.WriteModems();
    c.db->ExecSQL("UPDATE USERS SET send_with = 'COM7' WHERE email = 'alice@example.test'");
    ASSERT_TRUE(road.Start()) << road.Log();
    ASSERT_TRUE(c.Start()) << c.Log();

    const struct {
        std::string written, number;
        int type;
    } cases[] = {
        {"0791234567", "0791234567", 0x81},
        {"+41791234568", "+41791234568", 0x91},
        {"0041791234569", "+41791234569", 0x91},
    };
    int i = 0;
    for (const auto& k : cases) Campaign::Peers().Deliver(RequestMail(++i, k.written));

    ASSERT_TRUE(WaitUntil([&] { return road.Modem(0).Submits().size() >= std::size(cases); }, 120s, 100ms))
        << c.Log() << road.Log();
    const nlohmann::json submits = road.Modem(0).Submits();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.written);
        int found = 0;
        for (const auto& s : submits)
            if (s.value("text", "").find("Text Req") == 0 && s.value("number", "") == k.number) {
                ++found;
                EXPECT_EQ(s.value("number_type", 0), k.type);
            }
        EXPECT_EQ(found, 1) << submits.dump();
    }
    // The gateway saw none of them.
    EXPECT_EQ(c.GatewaySends(), 0u);
}

}  // namespace
}  // namespace talvo::test
