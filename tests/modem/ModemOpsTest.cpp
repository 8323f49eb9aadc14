// The modem operations against the fake modem on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "modem/FakeModem.h"
#include "modem/ModemController.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace talvo;
using namespace talvo::modem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Ties a controller to a scripted fake. Start() brings up a fresh pair from a JSON scenario, the
// test calls the controller, and then checks both the returned values and what the fake recorded:
// the commands it got, the messages submitted to it and the slots deleted. The log goes to a file
// of the test's own, so that its text can be checked too.
class ModemOps : public ::testing::Test {
protected:
    // The log file name and level are global to the process, so the old values are kept here and
    // put back in TearDown(). The file is set once per test, not per Start(): Log() therefore
    // holds the lines of all the cases a test has run so far.
    void SetUp() override {
        oldLog_ = LogFileName();
        oldLevel_ = gLogLevel.load();
        SetLogFileName(logDir_ / "modemgate.log");
        gLogLevel = llFullCOMTraffic;
    }
    // The controller goes first, while the fake still serves the port it has open. The log
    // settings come back last, so anything logged while the two shut down still lands in the
    // test's own file.
    void TearDown() override {
        modem_.reset();
        fake_.reset();
        SetLogFileName(oldLog_);
        gLogLevel = oldLevel_;
    }

    // Starts the fake with the scenario and connects a controller to it as COM7.
    TModemController& Start(const json& scenario) {
        // A reference returned by an earlier Start() dangles from here on, which is why the loops
        // take a new one per case. Dropping the controller before the fake is replaced also keeps
        // it from holding a port whose other end is gone.
        modem_.reset();
        fake_ = std::make_unique<test::FakeModem>(scenario);
        auto port = std::make_shared<TAsyncCOM>();
        // Has to come before Connect(): the name COM7 is looked up in this folder, where the fake
        // puts its end of the pseudo-terminal.
        port->SetDeviceFolder(fake_->Folder());
        // Three seconds of silence end a command, not the system's ten: a test whose
        // modem stays silent waits less, and the fake (a Python process) still has
        // time to answer on a busy machine.
        modem_ = std::make_unique<TModemController>(port, ModemTimings{3s, 1ms});
        // An ASSERT_ macro returns without a value and so would not compile in a function that
        // returns a reference. A failed connect is recorded, and the test goes on.
        EXPECT_TRUE(modem_->Connect("COM7", 115200));
        return *modem_;
    }

    // Asks the fake anew at each call and returns a copy. The callers below keep that copy in a
    // variable, because begin() and end() of two separate calls would belong to different vectors.
    std::vector<std::string> Commands() const { return fake_->Commands(); }
    // Counts by beginning: "AT+CPIN=" counts the PINs given but not the query "AT+CPIN?", and
    // "AT+CMGL" counts any form of the listing command.
    size_t CountCommands(const std::string& prefix) const {
        const auto all = Commands();
        return std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    // Compares the whole command, unlike CountCommands(): "AT+CGMM" is not found when just
    // "AT+CGMM=?" was sent.
    bool Sent(const std::string& command) const {
        const auto all = Commands();
        return std::find(all.begin(), all.end(), command) != all.end();
    }
    // One entry per message handed to the fake, refused ones included; those carry an "error"
    // field. The entries pile up until the next Start().
    json Submits() const { return fake_->Transcript()["submits"]; }
    std::string Log() const { return test::ReadAll(logDir_ / "modemgate.log"); }

    // Declared first and so destroyed last, after the controller and the fake. By then TearDown()
    // has already pointed the log elsewhere.
    test::TempDir logDir_;
    std::string oldLog_;
    int oldLevel_ = 0;
    std::unique_ptr<test::FakeModem> fake_;
    std::unique_ptr<TModemController> modem_;
};

// Builds the "deliver" part of a stored message for a scenario. The "concat" key, "8bit" or
// "16bit", is the width of the reference that joins the parts; it is left out for a single SMS.
json Deliver(const std::string& number, const std::string& text, const std::string& concat = "",
             bool unicode = false) {
    json d = {{"number", number}, {"text", text}, {"unicode", unicode}};
    if (!concat.empty()) d["concat"] = concat;
    return d;
}

// Turns a time into text, so that a failed comparison shows a readable date. In this format "nn"
// is the minutes, since "mm" is the month: 2025-01-16 09:24:02.
std::string Time(TDateTime t) { return datetime::Format("yyyy-mm-dd hh:nn:ss", t); }

}  // namespace

// Each value has its own chain of commands, tried until the modem knows one, as with CCID, ICCID
// and then CICCID. An unknown command moves on to the next in the chain, while a known one that
// answers with an error ends the whole query. Scenarios that name no identity get the fake's
// defaults, which equal the values of the first case.
TEST_F(ModemOps, IdentityWithItsFallbacks) {
    const struct {
        const char* name;
        json scenario;
        bool result;
        // The fields run IMEI, model, vendor, ICCID, so the model stands before the vendor here,
        // while the scenario of the first case has them the other way round.
        TModemInfo info;
        std::vector<std::string> commands;  // each must have been sent
    } cases[] = {
        {"every command known",
         {{"imei", "351234567890123"}, {"vendor", "Fakecom"}, {"model", "FM-1"}, {"iccid", "8949000012345678901"}},
         true,
         {"351234567890123", "FM-1", "Fakecom", "8949000012345678901"},
         {"AT+CGSN", "AT+CGMI", "AT+CGMM", "AT+CCID"}},
        {"the older commands",
         {{"support", {{"CGSN", false}, {"CGMI", false}, {"CGMM", false}, {"CCID", false}}}},
         true,
         {"351234567890123", "FM-1", "Fakecom", "8949000012345678901"},
         {"AT+GSN", "AT+GMI", "AT+GMM", "AT+ICCID"}},
        {"the last ICCID command", {{"support", {{"CCID", false}, {"ICCID", false}}}}, true,
         {"351234567890123", "FM-1", "Fakecom", "8949000012345678901"}, {"AT+CICCID"}},
        {"an IMEI with its prefix, as the modem gives it", {{"imei_prefix", true}}, true,
         {"+CGSN: 351234567890123", "FM-1", "Fakecom", "8949000012345678901"}, {}},
        {"a vendor query that fails ends the queries",
         {{"rules", {{{"match", "AT+CGMI"}, {"reply", "+CME ERROR: 4"}}}}}, false,
         {"351234567890123", "", "", ""}, {"AT+CGMI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TModemController& modem = Start(c.scenario);
        TModemInfo info;
        EXPECT_EQ(modem.GetModemInfo(info), c.result);
        EXPECT_EQ(info.imei, c.info.imei);
        EXPECT_EQ(info.vendor, c.info.vendor);
        EXPECT_EQ(info.name, c.info.name);
        EXPECT_EQ(info.iccid, c.info.iccid);
        for (const auto& command : c.commands) EXPECT_TRUE(Sent(command)) << command;
        if (!c.result) {
            // The vendor is asked before the model. Once it fails, even the test form of the model
            // command must not go out, and the IMEI read earlier stays in the result.
            EXPECT_FALSE(Sent("AT+CGMM=?"));
        }
    }
}

// SendPIN() asks for the SIM's state first and gives the PIN just when the SIM wants one. The
// PIN's form is checked before it becomes part of a command: a line break in it would end AT+CPIN
// and start a second command.
TEST_F(ModemOps, SimPin) {
    const struct {
        const char* name;
        json sim;
        std::string pin;
        TPinResult result;
        // Whether AT+CPIN= may reach the modem at all. A needless or malformed PIN must be stopped
        // earlier, since a wrong one costs one of the SIM's few tries.
        bool pinSent;
    } cases[] = {
        {"no PIN needed", {{"state", "READY"}}, "1234", prReady, false},
        {"the right PIN", {{"state", "SIM PIN"}, {"pin", "1234"}}, "1234", prSet, true},
        {"a wrong PIN", {{"state", "SIM PIN"}, {"pin", "1234"}}, "4321", prWrongPIN, true},
        {"a locked SIM", {{"state", "SIM PUK"}}, "1234", prFailed, false},
        {"a PIN that could carry commands", {{"state", "SIM PIN"}}, "12\r\nATD1", prFailed, false},
        {"a PIN that is too short", {{"state", "SIM PIN"}}, "12", prFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TModemController& modem = Start({{"sim", c.sim}});
        EXPECT_EQ(modem.SendPIN(c.pin), c.result);
        EXPECT_EQ(CountCommands("AT+CPIN="), c.pinSent ? 1u : 0u);
    }
    // This line comes from the "SIM PUK" case above; the log still holds it because the file is
    // shared by all the cases.
    EXPECT_NE(Log().find("Cannot process an answer from COM7: +CPIN: SIM PUK. Previous command was: AT+CPIN?"),
              std::string::npos);
    // 4321 did go to the modem in the wrong PIN case, and the log runs at the level of the full
    // COM traffic, so this shows that the PIN is kept out of the logged command.
    EXPECT_EQ(Log().find("4321"), std::string::npos);

    // Three wrong PINs lock the SIM; a locked SIM is not given any PIN.
    TModemController& modem = Start({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"tries", 3}}}});
    // The same wrong PIN is sent anew at each call: SendPIN() keeps no memory of a refusal, so
    // limiting the repeats is up to the caller.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(modem.SendPIN("0000"), prWrongPIN);
    EXPECT_EQ(modem.SendPIN("1234"), prFailed);
    // Still three after four calls: the right PIN was held back once the state query had shown the
    // lock.
    EXPECT_EQ(CountCommands("AT+CPIN="), 3u);
}

// The status from AT+CREG decides the result: 1 and 5 count as registered, the others do not. A
// status of 0 with the radio off also leads to AT+CFUN=1. That call still returns false with
// status 0, although the fake would report 1 after the command; the new state is left for the next
// check.
TEST_F(ModemOps, Registration) {
    const struct {
        const char* name;
        json creg;
        // The radio state the fake starts with. It separates a modem that must be switched on (0)
        // from one that is on and merely has no network (1), which must not get AT+CFUN=1.
        int cfun;
        bool result;
        int status;
        bool turnOn;
        const char* logged;
    } cases[] = {
        {"home network", {{"stat", 1}}, 1, true, 1, false, "COM7. Modem is registered in the network (1)"},
        {"roaming, four fields", {{"stat", 5}, {"fields", 4}}, 1, true, 5, false,
         "COM7. Modem is registered in the network (5)"},
        {"searching", {{"stat", 2}}, 1, false, 2, false,
         "COM7. Modem is searching network. Will be checked during the next iteration"},
        {"denied", {{"stat", 3}}, 1, false, 3, false, "COM7. Network registration denied."},
        {"radio off", {{"stat", 0}, {"after_cfun", 1}}, 0, false, 0, true, "COM7. Trying to turn on the modem"},
        {"radio on but not registered", {{"stat", 4}}, 1, false, 4, false,
         "COM7. Modem is turned on but not registered."},
        {"unknown state", {{"stat", 7}}, 1, false, 7, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TModemController& modem = Start({{"creg", c.creg}, {"cfun", c.cfun}});
        // No case expects -1, so the comparison fails if the method leaves the status unset.
        int status = -1;
        EXPECT_EQ(modem.CheckAndTurnOnNetworkRegistration(status), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Sent("AT+CFUN=1"), c.turnOn);
        // A case without a log line skips the search, because an empty text would be found in any
        // log.
        if (*c.logged) {
            EXPECT_NE(Log().find(c.logged), std::string::npos);
        }
    }
}

// The modem may list its storages with or without quotes; both forms must give the same bare
// names. The command that selects one puts the quotes back.
TEST_F(ModemOps, Storages) {
    for (bool quoted : {true, false}) {
        SCOPED_TRACE(quoted);
        TModemController& modem =
            Start({{"storages", {{"quoted", quoted}, {"list", {"SM", "ME", "MT"}}, {"current", "ME"}}}});
        EXPECT_EQ(modem.GetAvailableReadableStorages(), (std::vector<std::string>{"SM", "ME", "MT"}));
        EXPECT_EQ(modem.GetCurrentReadableStorage(), "ME");
        int used = -1, total = -1;
        // The spaces around the name are trimmed before it goes into the command, as the check on
        // AT+CPMS="SM" below shows. The two counts come from the modem's reply: 0 slots used of
        // 20.
        EXPECT_TRUE(modem.SetPrimaryReadableStorage(" SM ", used, total));
        EXPECT_EQ(used, 0);
        EXPECT_EQ(total, 20);
        EXPECT_TRUE(Sent("AT+CPMS=\"SM\""));
        EXPECT_FALSE(modem.SetPrimaryReadableStorage("XX", used, total));
    }
}

// Reading goes storage by storage with one listing command for each, instead of a command per
// slot. The union shows the messages of the other storages again, so reading it as well would
// return each of them twice.
TEST_F(ModemOps, ReadsEverySlotOnceAndSkipsTheUnion) {
    TModemController& modem = Start({
        {"storages", {{"totals", {{"SM", 20}, {"ME", 10}}}, {"current", "SM"}}},
        {"messages",
         {{{"storage", "SM"}, {"index", 3}, {"deliver", Deliver("+49170123456", "first")}},
          {{"storage", "SM"}, {"index", 7}, {"deliver", Deliver("+49170654321", "second")}},
          {{"storage", "ME"}, {"index", 2}, {"deliver", Deliver("+4930123456", "third")}}}},
    });
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    // ASSERT_ and not EXPECT_, here and at the size below: the following lines index into the
    // vector and would run past its end.
    ASSERT_TRUE(modem.GetIncomingSMSes(smses, reports));
    ASSERT_EQ(smses.size(), 3u);
    EXPECT_EQ(smses[0].senderNumber, "+49170123456");
    EXPECT_EQ(smses[0].text, "first");
    EXPECT_EQ(Time(smses[0].incomingTime), "2025-01-16 10:00:00");
    // The slot is the modem's own index, 3, and not the position in the list, 0. DeleteSMSes()
    // takes the same pairs of storage and index.
    EXPECT_EQ(smses[0].equipmentIDs, (std::vector<TEquipmentID>{{"SM", 3}}));
    EXPECT_EQ(smses[1].text, "second");
    EXPECT_EQ(smses[2].text, "third");
    EXPECT_EQ(smses[2].equipmentIDs, (std::vector<TEquipmentID>{{"ME", 2}}));
    EXPECT_TRUE(reports.empty());

    // SM and ME are listed once each, every message with its slot; MT, their union,
    // is not read.
    EXPECT_EQ(CountCommands("AT+CMGL=4"), 2u);
    EXPECT_EQ(CountCommands("AT+CMGR="), 0u);
    EXPECT_FALSE(Sent("AT+CPMS=\"MT\""));
    EXPECT_TRUE(Sent("AT+CMGF=0"));
    // The storage that was current is selected again at the end.
    EXPECT_EQ(Commands().back(), "AT+CPMS=\"SM\"");
}

// With no SM or ME in the list, skipping MT would lose the messages. The message lies in SM, but
// its slot is given as MT 1, the storage it was read through and the one that can be selected
// again.
TEST_F(ModemOps, ReadsTheUnionWhenItIsTheOnlyStorage) {
    TModemController& modem = Start({
        {"storages", {{"list", {"MT"}}, {"current", "MT"}, {"totals", {{"SM", 5}, {"ME", 5}}}}},
        {"messages", {{{"storage", "SM"}, {"index", 1}, {"deliver", Deliver("+49170123456", "hi")}}}},
    });
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    modem.GetIncomingSMSes(smses, reports);
    ASSERT_EQ(smses.size(), 1u);
    EXPECT_EQ(smses[0].equipmentIDs, (std::vector<TEquipmentID>{{"MT", 1}}));
}

// Selecting the storage already tells how many slots are in use; at 0 there is nothing to list and
// the command is saved.
TEST_F(ModemOps, EmptyStorageIsNotRead) {
    TModemController& modem = Start({{"storages", {{"list", {"SM"}}}}});
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    modem.GetIncomingSMSes(smses, reports);
    EXPECT_TRUE(smses.empty());
    EXPECT_EQ(CountCommands("AT+CMGL"), 0u);
}

TEST_F(ModemOps, PutsPartsTogether) {
    // 200 characters do not fit the 160 of a single SMS. With an 8-bit reference a part holds 153,
    // so this makes two parts of 153 and 47.
    const std::string longText(200, 'a');
    // The brackets are extension characters and take two septets each, so the 185 characters need
    // 187. With a 16-bit reference a part holds 152 septets: the 150 b's and the opening bracket
    // fill the first one exactly, and the split falls inside "[end]".
    const std::string longB = std::string(150, 'b') + "[end]" + std::string(30, 'c');
    // 83 characters in UCS2, where a single SMS holds 70 and a part with an 8-bit reference 67, so
    // two parts of 67 and 16. Cyrillic stands on both sides of the split.
    const std::string longUcs2 = "Привет! " + std::string(70, 'x') + " Пока";
    json messages = {
        // Parts 2 and 1 in slots 3 and 4, part 1 again in slot 7.
        {{"storage", "SM"}, {"index", 3}, {"deliver", Deliver("+49170123456", longText, "8bit")}, {"part", 2}},
        {{"storage", "SM"}, {"index", 4}, {"deliver", Deliver("+49170123456", longText, "8bit")}, {"part", 1}},
        {{"storage", "SM"}, {"index", 7}, {"deliver", Deliver("+49170123456", longText, "8bit")}, {"part", 1}},
        // 16-bit reference.
        {{"storage", "SM"}, {"index", 8}, {"deliver", Deliver("+4930111", longB, "16bit")}, {"part", 1}},
        {{"storage", "SM"}, {"index", 9}, {"deliver", Deliver("+4930111", longB, "16bit")}, {"part", 2}},
        // UCS2 parts.
        {{"storage", "SM"}, {"index", 10}, {"deliver", Deliver("+4930222", longUcs2, "8bit", true)}, {"part", 2}},
        {{"storage", "SM"}, {"index", 11}, {"deliver", Deliver("+4930222", longUcs2, "8bit", true)}, {"part", 1}},
        // The same encoding (so the same reference and count) from two senders,
        // one part each: no message.
        {{"storage", "SM"},
         {"index", 12},
         {"deliver", {{"number", "+4940001"}, {"text", longText + "!"}, {"concat", "8bit"}, {"key", "shared"}}},
         {"part", 1}},
        {{"storage", "SM"},
         {"index", 13},
         {"deliver", {{"number", "+4940002"}, {"text", longText + "!"}, {"concat", "8bit"}, {"key", "shared"}}},
         {"part", 2}},
        // A single SMS among them.
        {{"storage", "SM"}, {"index", 14}, {"deliver", Deliver("+4950000", "single")}},
        // Something that does not decode.
        {{"storage", "SM"}, {"index", 15}, {"pdu", "07919471016700F0FF"}},
    };
    TModemController& modem = Start({{"messages", messages}});
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    // The PDU that does not decode and the parts without their counterpart do not make the call
    // fail; they are just missing from the result.
    ASSERT_TRUE(modem.GetIncomingSMSes(smses, reports));
    ASSERT_EQ(smses.size(), 4u);
    // Single messages come first, although this one was in a late slot. The joined ones follow in
    // the order in which their first part turned up.
    EXPECT_EQ(smses[0].text, "single");
    EXPECT_EQ(smses[1].senderNumber, "+49170123456");
    EXPECT_EQ(smses[1].text, longText);
    // The slots stand in the order of the parts, not of the storage: part 1 from slot 4, then part
    // 2 from slot 3. The second copy of part 1 in slot 7 adds neither text nor a slot.
    EXPECT_EQ(smses[1].equipmentIDs, (std::vector<TEquipmentID>{{"SM", 4}, {"SM", 3}}));
    EXPECT_EQ(smses[2].senderNumber, "+4930111");
    EXPECT_EQ(smses[2].text, longB);
    EXPECT_EQ(smses[2].equipmentIDs, (std::vector<TEquipmentID>{{"SM", 8}, {"SM", 9}}));
    EXPECT_EQ(smses[3].text, longUcs2);
    EXPECT_EQ(smses[3].equipmentIDs, (std::vector<TEquipmentID>{{"SM", 11}, {"SM", 10}}));
}

// Status reports lie in the same storages as messages, and GetIncomingSMSes() sorts them into the
// second vector. The three differ in what follows the status: nothing, or optional parameters of
// two lengths. These must not disturb the fields before them.
TEST_F(ModemOps, StatusReports) {
    TModemController& modem = Start({{"messages",
                                      {{{"storage", "SM"},
                                        {"index", 1},
                                        {"report", {{"mr", 42}, {"number", "+49170123456"}, {"status", 0x46}}}},
                                       {{"storage", "SM"},
                                        {"index", 2},
                                        {"report",
                                         {{"mr", 43}, {"number", "+49170123456"}, {"status", 0}, {"parameters", "00"}}}},
                                       {{"storage", "SM"},
                                        {"index", 3},
                                        {"report",
                                         {{"mr", 44},
                                          {"number", "0170123456"},
                                          {"status", 0x62},
                                          {"parameters", "0700000548656C6C6F"}}}}}}});
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    ASSERT_TRUE(modem.GetIncomingSMSes(smses, reports));
    EXPECT_TRUE(smses.empty());
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].messageReference, 42);
    EXPECT_EQ(reports[0].recipientAddress, "+49170123456");
    EXPECT_EQ(reports[0].originalStatusCode, 0x46);
    // The raw status stays available beside the code derived from it: 0x46 becomes 53, as in the
    // table of the next test.
    EXPECT_EQ(reports[0].TalvoSMSStatusCode, 53);
    EXPECT_EQ(Time(reports[0].incomingTime), "2025-01-16 09:24:02");
    EXPECT_EQ(Time(reports[0].originalSMSDeliveryTime), "2025-01-16 09:24:02");
    EXPECT_EQ(reports[0].equipmentID, (TEquipmentID{"SM", 1}));
    EXPECT_EQ(reports[1].messageReference, 43);
    EXPECT_EQ(reports[1].TalvoSMSStatusCode, 11);
    // The recipient is given as the report has it: a national number gets no plus sign and no
    // country code.
    EXPECT_EQ(reports[2].recipientAddress, "0170123456");
    EXPECT_EQ(reports[2].TalvoSMSStatusCode, 10);

    const auto one = modem.GetSMSStatusByIndex("SM", 1);
    // Stops the test before the optional is dereferenced without a value. An empty slot, such as 5
    // below, gives no value and not a blank report.
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->messageReference, 42);
    EXPECT_FALSE(modem.GetSMSStatusByIndex("SM", 5).has_value());
}

TEST_F(ModemOps, StatusCodesAndPermanentErrors) {
    // The raw status is decoded first and then mapped. 0x00 and 0x02 give 11, delivered. From 0x40
    // to 0x5F the failure is final: 0x41, 0x45 and 0x46 have codes of their own and the other
    // values tried give 22. The rest, the reserved 0x10 among them, gives 10, so an unfamiliar
    // status does not count as a failure.
    const struct {
        uint8_t st;
        int code;
    } statuses[] = {{0x00, 11}, {0x02, 11}, {0x20, 10}, {0x3F, 10}, {0x40, 22}, {0x41, 51},
                    {0x45, 52}, {0x46, 53}, {0x5F, 22}, {0x62, 10}, {0x10, 10}};
    for (const auto& s : statuses) {
        // The cast to int makes gtest's message show a number; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(TModemController::GetTalvoSMSStatusCode(TSMSCodec::DecodeTPStatus(s.st)), s.code) << int(s.st);
    }
}

// Each kind of error has its own table: a +CME number and the same +CMS number are
// different causes. A verbose text (AT+CMEE=2) is the cause of its number; a SIM
// that is not ready is no cause for good.
TEST(ModemErrors, PermanentCausesByKindAndText) {
    // Temporary has no test function of its own: it means that neither IsPermanentError() nor
    // IsSimStateError() holds. Unknown causes, with the number -1, end up here too, so that a
    // message is not given up on a guess.
    enum Class { Temporary, Permanent, SimState };
    const struct {
        TModemAnswerType kind;
        const char* text;
        int number;
        Class expected;
    } cases[] = {
        {maCMSError, "41", 41, Temporary},  // temporary failure
        {maCMSError, "42", 42, Temporary},  // congestion
        {maCMSError, "47", 47, Temporary},  // resources unavailable
        {maCMSError, "38", 38, Temporary},
        {maCMSError, "17", 17, Temporary},
        {maCMSError, "27", 27, Temporary},
        {maCMSError, "500", 500, Temporary},
        {maCMSError, "1", 1, Permanent},
        {maCMSError, "10", 10, Permanent},
        {maCMSError, "330", 330, Permanent},
        {maCMSError, "304", 304, Permanent},
        {maCMSError, "540", 540, Permanent},
        {maCMEError, "41", 41, Permanent},  // network personalisation PUK
        {maCMEError, "47", 47, Permanent},
        {maCMEError, "16", 16, Permanent},
        {maCMEError, "4", 4, Permanent},
        {maCMEError, "14", 14, Temporary},
        {maCMEError, "100", 100, Temporary},
        {maCMSError, "SMSC address unknown", 330, Permanent},
        {maCMSError, "  unassigned (unallocated) number", 1, Permanent},
        {maCMSError, "Network out of order", 38, Temporary},
        {maCMSError, "temporary failure", 41, Temporary},
        {maCMSError, "(U)SIM busy", 314, Temporary},
        {maCMSError, "invalid memory index", 321, Temporary},
        {maCMEError, "incorrect password", 16, Permanent},
        {maCMEError, "operation not supported", 4, Permanent},
        {maCMEError, "network not allowed - emergency calls only", 32, Temporary},
        {maCMSError, "311", 311, SimState},
        {maCMSError, "(U)SIM PIN required", 311, SimState},
        {maCMSError, "PH-(U)SIM PIN required", 312, SimState},
        {maCMSError, "SIM PUK required", 316, SimState},
        {maCMEError, "11", 11, SimState},
        {maCMEError, "SIM not inserted", 10, SimState},
        {maCMEError, "SIM PUK2 required", 18, SimState},
        {maCMEError, "PH-SIM PIN required", 5, SimState},
        {maCMSError, "something else", -1, Temporary},
        {maError, "", -1, Temporary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Digits are taken as the number itself; other text is looked up in the table of its kind,
        // with leading spaces ignored. The kind has to travel on with the number: 41 is temporary
        // as a +CMS cause and permanent as a +CME one.
        const int number = TModemController::ErrorNumberOf(c.kind, c.text);
        EXPECT_EQ(number, c.number);
        const ModemError error{c.kind, number};
        // Both questions are asked for each case, so the classes cannot overlap. +CMS 311, for
        // one, must be a SIM state and not permanent, or a message would be dropped because the
        // PIN was missing.
        EXPECT_EQ(TModemController::IsPermanentError(error), c.expected == Permanent);
        EXPECT_EQ(TModemController::IsSimStateError(error), c.expected == SimState);
    }
}

TEST_F(ModemOps, Deleting) {
    TModemController& modem = Start({
        {"storages", {{"current", "SM"}}},
        {"messages",
         {{{"storage", "SM"}, {"index", 3}, {"deliver", Deliver("+49170123456", "a")}},
          {{"storage", "ME"}, {"index", 2}, {"deliver", Deliver("+49170123456", "b")}}}},
    });
    // Returns how many were deleted, not whether all were. XX is not a storage of this modem: it
    // is left out of the count and does not undo the other two.
    EXPECT_EQ(modem.DeleteSMSes({{"SM", 3}, {"ME", 2}, {"XX", 1}}), 2);
    EXPECT_EQ(fake_->Transcript()["deleted"], json::parse(R"([["SM",3],["ME",2]])"));
    // Deleting from ME means selecting it first, so the storage that was current must be selected
    // again afterwards.
    EXPECT_EQ(Commands().back(), "AT+CPMS=\"SM\"");
    EXPECT_NE(Log().find("COM7. SMS deleted from \"ME\"(2)"), std::string::npos);
}

// All cases run on one modem, one after the other. This also shows that the character set is
// chosen anew for each message: the Cyrillic one in between needs UCS2, and the next one GSM
// again.
TEST_F(ModemOps, SendsInPduMode) {
    TModemController& modem = Start({{"next_mr", 7}, {"air_time", 0.05}});
    // Replaces the source of the number that marks parts as belonging together, so that the header
    // can be compared with a known value.
    modem.SetReferenceSource([] { return uint8_t(0x2A); });
    // 173 characters, more than the 160 of one SMS. The first part takes 153, the a's and " an",
    // and the second the remaining 20.
    const std::string longText = std::string(150, 'a') + " and more text after it";
    const struct {
        const char* name;
        std::string number, text;
        std::string cscs;
        std::string coding;
        std::vector<std::string> parts;  // expected text per part
    } cases[] = {
        {"one part", "+49 170 123-456", "hello", "AT+CSCS=\"GSM\"", "Default_No_Compression", {"hello"}},
        {"two parts", "+49170123456", longText, "AT+CSCS=\"GSM\"", "Default_No_Compression",
         {longText.substr(0, 153), longText.substr(153)}},
        {"Cyrillic", "0170123456", "Привет", "AT+CSCS=\"UCS2\"", "Unicode_No_Compression", {"Привет"}},
        {"international with 00", "0049170123456", "hi", "AT+CSCS=\"GSM\"", "Default_No_Compression", {"hi"}},
    };
    // Entries that belong to earlier cases. The fake's list grows with each message, so a case
    // looks from here on.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with the opposite of the expected value, so a SendSMS() that leaves it alone
        // fails the check.
        bool permanent = true;
        // The spaces added around the text must be gone in what is submitted, which is compared
        // with the bare parts.
        const std::vector<int> refs = modem.SendSMS(c.number, "  " + c.text + " ", permanent, true);
        EXPECT_FALSE(permanent);
        ASSERT_EQ(refs.size(), c.parts.size());
        // The character set command is followed by one entry per part and one more command for the
        // whole message. It is thus third from the end for one part and fourth for two. A further
        // command in that stretch of SendSMS() shifts the position and breaks this check.
        EXPECT_EQ(Commands()[Commands().size() - c.parts.size() - 2], c.cscs);
        const json submits = Submits();
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const json& s = submits[seen + i];
            EXPECT_EQ(s["mode"], "pdu");
            EXPECT_EQ(refs[i], s["mr"].get<int>());
            // A single leading 0 marks a national number, which is sent as it is with type 0x81
            // (unknown). A plus sign or 00 gives the international type 0x91, and spaces and
            // dashes are dropped.
            const bool national = c.number.substr(0, 2) == "01";
            EXPECT_EQ(s["number"], national ? "0170123456" : "+49170123456");
            EXPECT_EQ(s["number_type"], national ? 0x81 : 0x91);
            EXPECT_EQ(s["text"], c.parts[i]);
            EXPECT_EQ(s["coding"], c.coding);
            EXPECT_EQ(s["report"], true);
            // In minutes: 7 days x 24 x 60 = 10080.
            EXPECT_EQ(s["validity"], 10080);
            if (c.parts.size() > 1) {
                EXPECT_EQ(s["udh"], "ConcatenatedMessages");
                EXPECT_EQ(s["reference"], 0x2A);
                EXPECT_EQ(s["part"], int(i + 1));
                EXPECT_EQ(s["parts"], int(c.parts.size()));
            } else {
                EXPECT_EQ(s["udh"], "NoUDH");
            }
        }
        seen += c.parts.size();
    }
}

TEST_F(ModemOps, FallsBackToTextMode) {
    // Each case below uses up one refusal with its attempt in PDU mode, so a new case needs
    // another entry here. Without it the message would go through in PDU mode and add one submit
    // instead of two.
    const json refusals = json::array({"+CMS ERROR: 304", "+CMS ERROR: 304", "+CMS ERROR: 304", "+CMS ERROR: 304",
                                       "+CMS ERROR: 304", "+CMS ERROR: 304", "+CMS ERROR: 304"});
    TModemController& modem = Start({{"submit_errors", {{"pdu", refusals}}}, {"next_mr", 20}});
    const struct {
        const char* name;
        std::string number, text;
        int dcs;
        std::string charset;
        // What is left after cleaning: the digits, with a plus sign unless the number is national.
        // From the number with a command in it remain 123 and the 0 of AT+CFUN=0, hence +1230;
        // quotes, line breaks and letters are gone, so nothing can end the command early.
        std::string sentNumber;
        json toda;  // the type of the number after it, null for none
    } cases[] = {
        {"plain text", "+49170123456", "hello", 0, "GSM", "+49170123456", nullptr},
        {"Cyrillic: the number goes as UCS2 too", "+49170123456", "Привет", 8, "UCS2", "+49170123456", nullptr},
        {"an extension character goes as UCS2", "+49170123456", "price: 5 €", 8, "UCS2", "+49170123456", nullptr},
        {"a number that tries to add commands", "123\"\r\nAT+CFUN=0\r\n", "hi", 0, "GSM", "+1230", nullptr},
        // A national number keeps its form, with its type: the network dials it in its own country.
        {"a national number", "0170 123456", "hi", 0, "GSM", "0170123456", 129},
        {"a national number in UCS2", "0170123456", "Привет", 8, "UCS2", "0170123456", 129},
        {"00 is the international prefix", "0049170123456", "hi", 0, "GSM", "+49170123456", nullptr},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 304 of the first attempt is a permanent cause by itself. The text mode that succeeds
        // after it must leave this false.
        bool permanent = true;
        const std::vector<int> refs = modem.SendSMS(c.number, c.text, permanent, true);
        EXPECT_FALSE(permanent);
        const json submits = Submits();
        ASSERT_EQ(submits.size(), seen + 2);
        EXPECT_EQ(submits[seen]["error"], "+CMS ERROR: 304");
        const json& text = submits[seen + 1];
        EXPECT_EQ(text["mode"], "text");
        EXPECT_EQ(text["charset"], c.charset);
        EXPECT_EQ(text["number"], c.sentNumber);
        // value() gives null when the field is missing, which matches the nullptr of the cases
        // without a type.
        EXPECT_EQ(text.value("toda", json()), c.toda);
        EXPECT_EQ(text["text"], c.text);
        // The parameters of AT+CSMP. The 49 asks for a status report and announces a relative
        // validity; 173 is that validity, 173 - 166 = 7 days, the same as in PDU mode. The last
        // one is the coding, 0 for GSM and 8 for UCS2.
        EXPECT_EQ(text["csmp"], json::array({49, 173, 0, c.dcs}));
        // The refused attempt leaves no reference behind, so the caller sees one sent part.
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0], text["mr"].get<int>());
        seen += 2;
    }
    EXPECT_TRUE(Sent("AT+CMGF=1"));
    EXPECT_TRUE(Sent("AT+CSMP=49,173,0,0"));
    EXPECT_FALSE(Sent("AT+CFUN=0"));

    // Text mode asked for directly.
    bool permanent = true;
    // With the last argument false no attempt in PDU mode comes first. The list of refusals is
    // used up by now in any case.
    EXPECT_EQ(modem.SendSMS("+4930", "direct", permanent, false).size(), 1u);
    EXPECT_EQ(Submits().back()["mode"], "text");
}

// The result is empty for each kind of failure, and "permanent" tells the caller whether a retry
// makes sense. The refusals apply to PDU mode alone, so an empty result also shows that causes
// such as 38 or 330 do not lead to the text mode attempt that 304 does.
TEST_F(ModemOps, SendErrors) {
    const struct {
        const char* name;
        json scenario;
        bool permanent;
        // Whether an ESC must follow the failure. It is needed once AT+CMGS has been sent, since
        // the modem may be waiting for a message and would take the next command as its text. A
        // refused character set comes before that point.
        bool escape;
    } cases[] = {
        {"38 is worth a retry", {{"submit_errors", {{"pdu", {"+CMS ERROR: 38"}}}}}, false, true},
        {"330 is not", {{"submit_errors", {{"pdu", {"+CMS ERROR: 330"}}}}}, true, true},
        {"no prompt", {{"rules", {{{"match", "AT+CMGS="}, {"prefix", true}, {"reply", nullptr}}}}}, false, true},
        {"the charset refused", {{"rules", {{{"match", "AT+CSCS=\"GSM\""}, {"reply", "+CME ERROR: 4"}}}}}, true,
         false},
        // The network's "later" as a +CMS cause is no refusal for good, whatever the
        // same number means as a +CME cause.
        {"+CMS 41, a temporary failure", {{"submit_errors", {{"pdu", {"+CMS ERROR: 41"}}}}}, false, true},
        {"+CMS 42, congestion", {{"submit_errors", {{"pdu", {"+CMS ERROR: 42"}}}}}, false, true},
        {"+CMS 47, resources unavailable", {{"submit_errors", {{"pdu", {"+CMS ERROR: 47"}}}}}, false, true},
        {"a refusal for good as text", {{"submit_errors", {{"pdu", {"+CMS ERROR: SMSC address unknown"}}}}}, true,
         true},
        {"a temporary cause as text", {{"submit_errors", {{"pdu", {"+CMS ERROR: network out of order"}}}}}, false,
         true},
        // A SIM that asks for its PIN again waits for the next check of the PIN.
        {"the SIM asks for its PIN", {{"rules", {{{"match", "AT+CMGS="}, {"prefix", true}, {"reply", "+CMS ERROR: 311"}}}}},
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TModemController& modem = Start(c.scenario);
        bool permanent = !c.permanent;
        EXPECT_TRUE(modem.SendSMS("+49170123456", "hello", permanent, true).empty());
        EXPECT_EQ(permanent, c.permanent);
        // After a failed part the modem is taken out of the message input (the
        // connect did so first, for a modem left in it).
        const auto commands = Commands();
        // Needed before front() and begin() + 1, which are undefined on an empty vector.
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), "\x1b");
        // The search starts at the second command, because the ESC from the connect would
        // otherwise satisfy every case.
        EXPECT_EQ(std::find(commands.begin() + 1, commands.end(), "\x1b") != commands.end(), c.escape);
    }
    // A number without digits cannot be sent, ever.
    TModemController& modem = Start(json::object());
    bool permanent = false;
    EXPECT_TRUE(modem.SendSMS("abc", "hello", permanent, true).empty());
    EXPECT_TRUE(permanent);
    // The number is rejected before the modem is told about a message, so there is nothing to
    // cancel either.
    EXPECT_EQ(CountCommands("AT+CMGS"), 0u);
}

TEST_F(ModemOps, PartialSendKeepsTheSentParts) {
    // 153 + 153 + 3 characters: two full parts and a short third one.
    const std::string text = std::string(153, 'a') + std::string(153, 'b') + "ccc";
    // The refusals are taken in order, one per submit, and null lets one pass: part 1 goes
    // through, part 2 fails with 38, and what follows succeeds.
    TModemController& modem = Start({{"submit_errors", {{"pdu", {nullptr, "+CMS ERROR: 38"}}}}, {"next_mr", 5}});
    bool permanent = true;
    // Carries the state from one attempt to the next and must be handed in again with the same
    // text. The return value is empty after a partial send, so the references of the parts already
    // sent are found just here.
    TSendProgress progress;
    EXPECT_TRUE(modem.SendSMS("+49170123456", text, permanent, true, &progress).empty());
    EXPECT_FALSE(permanent);
    EXPECT_EQ(progress.refs, (std::vector<int>{5}));

    // The retry sends parts 2 and 3 only, with the first attempt's reference.
    const std::vector<int> refs = modem.SendSMS("+49170123456", text, permanent, true, &progress);
    // The full list, with the 5 of the first attempt in front. The refused submit used up no
    // number, so the retry goes on with 6.
    EXPECT_EQ(refs, (std::vector<int>{5, 6, 7}));
    const json submits = Submits();
    ASSERT_EQ(submits.size(), 4u);
    EXPECT_EQ(submits[0]["part"], 1);
    EXPECT_EQ(submits[1]["error"], "+CMS ERROR: 38");
    EXPECT_EQ(submits[2]["part"], 2);
    EXPECT_EQ(submits[3]["part"], 3);
    EXPECT_EQ(submits[3]["text"], "ccc");
    // The receiving phone joins parts by this number. With a new one for the retry, part 1 would
    // not fit parts 2 and 3 and the message would stay incomplete.
    for (const auto& s : submits) EXPECT_EQ(s["reference"], submits[0]["reference"]);
}

// Part 1 goes out as a PDU and part 2 is refused with 304, which switches to text mode in the
// middle of a message. Sending the whole text again would deliver the first 153 characters twice.
// No progress object is passed: within one call SendSMS() keeps track by itself.
TEST_F(ModemOps, TextModeAfterAPartSendsOnlyTheRest) {
    const std::string text = std::string(153, 'a') + "tail 12345";
    TModemController& modem = Start({{"submit_errors", {{"pdu", {nullptr, "+CMS ERROR: 304"}}}}, {"next_mr", 1}});
    bool permanent = true;
    const std::vector<int> refs = modem.SendSMS("+49170123456", text, permanent, true);
    EXPECT_EQ(refs, (std::vector<int>{1, 2}));
    const json submits = Submits();
    ASSERT_EQ(submits.size(), 3u);
    EXPECT_EQ(submits[2]["mode"], "text");
    EXPECT_EQ(submits[2]["text"], "tail 12345");
}

TEST_F(ModemOps, LineKnobs) {
    // Replies cut into pieces, unsolicited lines in the middle, an echo in lower case.
    TModemController& modem = Start({
        {"echo_lower", true},
        {"split", {{{"match", "AT+CGMI"}, {"at", {2, 5, 11}}, {"delay", 0.03}}}},
        {"unsolicited",
         {{{"after", "AT+CGMM"}, {"line", "+CMTI: \"SM\",5"}}, {{"after", "AT+CGMM=?"}, {"line", "^RSSI: 12"}}}},
    });
    TModemInfo info;
    // The vendor's reply arrives in four pieces and must be put together before it is read. The
    // lines about a new message and the signal come in around the model query and must not be
    // taken for its answer, or the name would not be FM-1.
    EXPECT_TRUE(modem.GetModemInfo(info));
    EXPECT_EQ(info.vendor, "Fakecom");
    EXPECT_EQ(info.name, "FM-1");
}

TEST_F(ModemOps, HangUp) {
    TModemController& modem = Start({{"hangup_after", "AT+CREG?"}, {"creg", {{"stat", 5}}}});
    // The fake hangs up after this command, but the answer that came before must still be read in
    // full.
    EXPECT_EQ(modem.GetNetworkRegistrationStatus(), 5);
    // Waits for the process to be gone. Without this the probe could run before the line is down,
    // and the check would depend on timing.
    EXPECT_TRUE(test::WaitUntil([&] { return fake_->Exited(); }, 5000ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(modem.ProbeModem());
    // Silence would take three seconds to be noticed. Staying under one second shows that the
    // closed line itself ends the command, not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    modem.Disconnect();
    EXPECT_FALSE(modem.Connected());
}

// A modem that has stopped answering would cost a full time-out per command. The rule keeps the
// listing silent for up to 100 commands, so a repeated attempt would not be answered either and
// would show up in the count.
TEST_F(ModemOps, SilentModemReadsStopAtTheFirstTimeOut) {
    TModemController& modem = Start({
        {"storages", {{"list", {"SM", "ME"}}, {"totals", {{"SM", 20}, {"ME", 10}}}}},
        {"messages", {{{"storage", "SM"}, {"index", 3}, {"deliver", Deliver("+49170123456", "a")}}}},
        {"rules", {{{"match", "AT+CMGL="}, {"prefix", true}, {"reply", nullptr}, {"times", 100}}}},
    });
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    modem.GetIncomingSMSes(smses, reports);
    EXPECT_TRUE(smses.empty());
    EXPECT_EQ(CountCommands("AT+CMGL="), 1u) << "ME, without a message, is not listed";
}
