// The AT command layer through an in-process port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ProgramLog.h"
#include "modem/FakePort.h"
#include "modem/ModemController.h"
#include "support/TempDir.h"

using namespace talvo;
using namespace talvo::modem;
using namespace std::chrono_literals;
using test::FakePort;
using test::Now;

namespace {

class AtEngine : public ::testing::Test {
protected:
    void SetUp() override {
        oldLog_ = LogFileName();
        oldLevel_ = gLogLevel.load();
        SetLogFileName(dir_ / "modemgate.log");
        gLogLevel = llFullCOMTraffic;
        modem_.SetCOMName("COM7");
        modem_.SetOnReceiveData([this](const std::vector<TModemAnswer>& answers) {
            std::lock_guard<std::mutex> lock(mutex_);
            notified_.push_back(answers);
        });
    }
    void TearDown() override {
        port_->Join();
        SetLogFileName(oldLog_);
        gLogLevel = oldLevel_;
    }

    std::vector<std::vector<TModemAnswer>> Notified() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notified_;
    }
    std::string Log() { return test::ReadAll(dir_ / "modemgate.log"); }
    void Open() { ASSERT_TRUE(port_->Connect("COM7")); }
    // Answers each written command with the same bytes.
    void AnswerAll(const std::string& reply) {
        port_->responder = [reply](const std::string&) { return Now(reply); };
    }

    test::TempDir dir_;
    std::string oldLog_;
    int oldLevel_ = 0;
    std::shared_ptr<FakePort> port_ = std::make_shared<FakePort>();
    TModemController modem_{port_, ModemTimings{150ms, 1ms}};
    std::mutex mutex_;
    std::vector<std::vector<TModemAnswer>> notified_;
};

struct Line {
    std::string full;
    TModemAnswerType type;
    std::string code;
};

void ExpectLines(const std::vector<TModemAnswer>& got, const std::vector<Line>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].full, want[i].full);
        EXPECT_EQ(got[i].answerType, want[i].type);
        EXPECT_EQ(got[i].code, want[i].code);
        EXPECT_EQ(got[i].COMPort, "COM7");
    }
}

}  // namespace

TEST_F(AtEngine, ChunksBecomeLines) {
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::vector<Line>> lines;  // per chunk that gives lines
    } cases[] = {
        {"OK with its line end", {"OK\r\n"}, {{{"OK", maOK, ""}}}},
        {"a line completed by the next chunk",
         {"\r\n+CMGS: 12", "\r\n\r\nOK\r\n"},
         {{{"", maEmpty, ""}}, {{"+CMGS: 12", maCMGS, "12"}, {"", maEmpty, ""}, {"OK", maOK, ""}}}},
        {"the send prompt ends a chunk", {"\r\n> "}, {{{"", maEmpty, ""}, {"> ", maElseData, ""}}}},
        {"so does the prompt without its space", {"\r\n>"}, {{{"", maEmpty, ""}, {">", maElseData, ""}}}},
        {"the prompt's space in a write of its own belongs to it",
         {"\r\n>", " ", "\r\nOK\r\n"},
         {{{"", maEmpty, ""}, {">", maElseData, ""}}, {{"", maEmpty, ""}, {"OK", maOK, ""}}}},
        {"a line that only ends with \">\" is no prompt", {"abc>", "\r\n"}, {{{"abc>", maElseData, ""}}}},
        {"CR, LF and CR LF breaks", {"A\rB\nC\r\n\r\nD\n"},
         {{{"A", maElseData, ""}, {"B", maElseData, ""}, {"C", maElseData, ""}, {"", maEmpty, ""},
           {"D", maElseData, ""}}}},
        {"a line in three pieces", {"+CPIN:", " SIM", " PIN\r\n"}, {{{"+CPIN: SIM PIN", maCPIN, "SIM PIN"}}}},
        {"zero bytes are noise, what follows them counts", {std::string("OK\r\n\0ERROR\r\n", 11)},
         {{{"OK", maOK, ""}, {"ERROR", maError, ""}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notified_.clear();
        }
        for (const auto& chunk : c.chunks) port_->Feed(chunk);
        const auto got = Notified();
        ASSERT_EQ(got.size(), c.lines.size());
        for (size_t i = 0; i < got.size(); ++i) ExpectLines(got[i], c.lines[i]);
    }
}

TEST_F(AtEngine, ClassifiesLines) {
    Open();
    AnswerAll("OK\r\n");
    ASSERT_TRUE(modem_.ExecCommand("AT+CMEE=1"));
    const struct {
        const char* line;
        TModemAnswerType type;
        const char* code;
    } cases[] = {
        {"ok", maOK, ""},
        {"at+cmee=1", maEchoAnswer, ""},  // the echo, in another case
        {"Error", maError, ""},
        {"", maEmpty, ""},
        {"+CME ERROR: 16", maCMEError, "16"},
        {"+CMS ERROR: 304", maCMSError, "304"},
        {"+cms error: 304", maElseData, ""},  // prefixes are case-sensitive
        {"^RSSI: 12", maRSSI, "12"},
        {"+CMGL: 1,0,,23", maCMGL, "1,0,,23"},
        {"+CMGR: 0,,23", maCMGR, "0,,23"},
        {"+CMGS: 7", maCMGS, "7"},
        {"+CMTI: \"SM\",3", maCMTI, "\"SM\",3"},
        {"+CDSI: \"SR\",1", maCDSI, "\"SR\",1"},
        {"+CPMS: 1,20,1,20", maCPMS, "1,20,1,20"},
        {"+CREG: 0,1", maCREG, "0,1"},
        {"+CPIN: READY", maCPIN, "READY"},
        {"0791447700090000", maElseData, ""},
    };
    for (const auto& c : cases) {
        const TModemAnswer a = modem_.ParseAnswer(c.line);
        EXPECT_EQ(a.answerType, c.type) << c.line;
        EXPECT_EQ(a.code, c.code) << c.line;
        EXPECT_EQ(a.full, c.line);
    }
    EXPECT_EQ(TModemController::GetAnswerCode("x +CMGS:  5 ", "+CMGS:"), "5");
    EXPECT_EQ(TModemController::GetAnswerCode("nothing", "+CMGS:"), "");
}

TEST_F(AtEngine, ExecCommandFinalAnswers) {
    Open();
    const struct {
        const char* name;
        std::string reply;
        std::string expected;
        bool result;
        int code;
    } cases[] = {
        {"OK after the echo", "AT+X\r\r\nOK\r\n", "", true, -1},
        {"plain ERROR", "\r\nERROR\r\n", "", false, -1},
        {"CME error code", "\r\n+CME ERROR: 10\r\n", "", false, 10},
        {"CMS error that is no number", "\r\n+CMS ERROR: unknown\r\n", "", false, -1},
        {"the expected line ends it", "\r\n> ", "> ", true, -1},
        {"lines before the final answer", "\r\n+CREG: 0,1\r\nsomething\r\n\r\nOK\r\n", "", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerAll(c.reply);
        int code = 99;
        EXPECT_EQ(modem_.ExecCommand("AT+X", code, c.expected), c.result);
        EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(port_->Written().back(), "AT+X\r\n");
}

TEST_F(AtEngine, AnswerText) {
    Open();
    AnswerAll("AT+CGSN\r\r\n 351234 \r\n567890\r\n\r\nOK\r\n");
    std::string answer;
    EXPECT_TRUE(modem_.ExecCommandWithAnswer("AT+CGSN", answer));
    EXPECT_EQ(answer, "351234567890");

    AnswerAll("\r\n+CME ERROR: 3\r\n");
    int code = 0;
    EXPECT_FALSE(modem_.ExecCommandWithAnswer("AT+CGSN", answer, code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(answer, "");
}

TEST_F(AtEngine, SilenceEndsACommand) {
    Open();
    // Nothing at all.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(modem_.ExecCommand("AT"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // Lines that keep coming within each window keep the command alive.
    port_->responder = [](const std::string&) {
        return FakePort::Script{{0ms, "\r\nline 1\r\n"}, {100ms, "line 2\r\n"}, {100ms, "OK\r\n"}};
    };
    std::string answer;
    EXPECT_TRUE(modem_.ExecCommandWithAnswer("AT+X", answer));
    EXPECT_EQ(answer, "line 1line 2");

    // A line without its line end is still delivered after the silence; with no
    // final answer the command fails.
    AnswerAll("\r\n12345");
    EXPECT_FALSE(modem_.ExecCommandWithAnswer("AT+Y", answer));
    EXPECT_EQ(answer, "12345");
}

TEST_F(AtEngine, LinesOutsideACommandAreOnlyNotified) {
    Open();
    port_->Feed("stray data\r\n+CMTI: \"SM\",1\r\n");
    ASSERT_EQ(Notified().size(), 1u);
    EXPECT_EQ(Notified()[0][1].answerType, maCMTI);
    AnswerAll("\r\nvalue\r\nOK\r\n");
    std::string answer;
    EXPECT_TRUE(modem_.ExecCommandWithAnswer("AT+X", answer));
    EXPECT_EQ(answer, "value");
}

TEST_F(AtEngine, LateFinalAnswerIsNeverTakenAsTheNextCommands) {
    Open();
    // "+CPIN: SIM PIN" and its final answer arrive in two reads; the PIN's own
    // answer comes later still.
    const struct {
        const char* name;
        const char* late;   // the final answer of "AT+CPIN?"
        TPinResult result;
        bool pinSent;
    } cases[] = {
        {"late OK, then the refusal", "\r\nOK\r\n", prWrongPIN, true},
        {"late SIM busy", "\r\n+CME ERROR: 14\r\n", prFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string late = c.late;
        port_->responder = [late](const std::string& w) -> FakePort::Script {
            if (w == "AT\r\n") return Now("\r\nOK\r\n");
            if (w == "AT+CPIN?\r\n") return {{0ms, "\r\n+CPIN: SIM PIN\r\n"}, {40ms, late}};
            return {{80ms, "\r\n+CME ERROR: 16\r\n"}};
        };
        const size_t before = port_->Written().size();
        EXPECT_EQ(modem_.SendPIN("9999"), c.result);
        port_->Join();
        const auto written = port_->Written();
        EXPECT_EQ(std::count(written.begin() + static_cast<std::ptrdiff_t>(before), written.end(),
                             "AT+CPIN=9999\r\n"),
                  c.pinSent ? 1 : 0);
    }
    // The memory of a refusal is asked only when the SIM wants a PIN.
    int asked = 0;
    port_->responder = [](const std::string& w) {
        return Now(w == "AT+CPIN?\r\n" ? "\r\n+CPIN: READY\r\n\r\nOK\r\n" : "\r\nOK\r\n");
    };
    EXPECT_EQ(modem_.SendPIN("9999", [&] { return ++asked > 0; }), prReady);
    EXPECT_EQ(asked, 0);
    port_->responder = [](const std::string& w) {
        return Now(w == "AT+CPIN?\r\n" ? "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n" : "\r\nOK\r\n");
    };
    const size_t before = port_->Written().size();
    EXPECT_EQ(modem_.SendPIN("9999", [&] { return ++asked > 0; }), prWrongPIN);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(port_->Written().size(), before + 2) << "AT and AT+CPIN? only";
}

// A modem that sends a result again, in a write of its own a little later, while the
// driver has gone on: the copy lands in the answer of a command that decides what is
// written (the message's, the PIN's, the next SMS's after a refusal). Within the
// settle it never decides anything; a copy that comes later still and lands with
// the answer to a message leaves its outcome unknown: never sent again, never
// counted as sent.
TEST_F(AtEngine, AResultSentAgainAnswersNoLaterCommand) {
    Open();
    // A copy must come while its command still waits: the silence that ends a
    // command is long here, so that a busy machine cannot end it before the copy.
    TModemController patient(port_, ModemTimings{3s, 1ms});
    const std::string two = std::string(200, 'x');  // two parts
    // The references, whether the outcome is unknown, and whether it failed for good.
    const auto outcome = [](const std::vector<int>& refs, const TSendProgress& p, bool permanent) {
        std::string out;
        for (int r : refs) out += std::to_string(r) + " ";
        return out + "unknown " + std::to_string(p.unanswered) + ", permanent " + std::to_string(permanent);
    };
    const auto sendOne = [outcome](const std::string& text) {
        return [outcome, text](TModemController& m) {
            bool permanent = false;
            TSendProgress progress;
            const auto refs = m.SendSMS("+49170123456", text, permanent, true, &progress);
            return outcome(refs, progress, permanent);
        };
    };
    const struct {
        const char* name;
        // Besides "OK" at once: the answer to a line (its count among the messages,
        // from 1; its count among the PIN questions, from 1), or none for "OK".
        std::function<FakePort::Script(const std::string& written, int body, int question)> answer;
        std::function<std::string(TModemController&)> run;
        std::string want;
    } cases[] = {
        {"the mode's OK again while a refused message's answer is awaited",
         [](const std::string& w, int, int) -> FakePort::Script {
             if (w == "AT+CMGF=0\r\n") return {{0ms, "\r\nOK\r\n"}, {40ms, "\r\nOK\r\n"}};
             if (w.find('\x1a') != std::string::npos) return {{100ms, "\r\n+CMS ERROR: 38\r\n"}};
             return {};
         },
         sendOne("hello"), "unknown 0, permanent 0"},
        {"the mode's OK again later than the settle, just before the refusal",
         [](const std::string& w, int, int) -> FakePort::Script {
             if (w == "AT+CMGF=0\r\n") return {{0ms, "\r\nOK\r\n"}, {167ms, "\r\nOK\r\n"}};
             if (w.find('\x1a') != std::string::npos) return {{17ms, "\r\n+CMS ERROR: network out of order\r\n"}};
             return {};
         },
         sendOne("hello"), "unknown 0, permanent 0"},
        {"the mode's OK again later than twice the settle, while the message is on the air",
         // Timed from the message, which is written only after twice the settle of
         // quiet: the copy lands on the air however slowly the driver got there.
         [](const std::string& w, int, int) -> FakePort::Script {
             if (w.find('\x1a') != std::string::npos)
                 return {{30ms, "\r\nOK\r\n"}, {30ms, "\r\n+CMS ERROR: 38\r\n"}};
             return {};
         },
         sendOne("hello"), "unknown 1, permanent 1"},
        {"the message's answer twice",
         [](const std::string& w, int, int) -> FakePort::Script {
             if (w.find('\x1a') == std::string::npos) return {};
             return {{0ms, "\r\n+CMGS: 5\r\n\r\nOK\r\n"}, {40ms, "\r\nOK\r\n"}};
         },
         sendOne("hello"), "unknown 1, permanent 1"},
        {"the first part's +CMGS again while the second's answer is awaited",
         [](const std::string& w, int body, int) -> FakePort::Script {
             if (w.find('\x1a') == std::string::npos) return {};
             if (body == 1) return {{0ms, "\r\n+CMGS: 5\r\n\r\nOK\r\n"}, {40ms, "\r\n+CMGS: 5\r\n"}};
             return {{100ms, "\r\n+CMGS: 6\r\n\r\nOK\r\n"}};
         },
         sendOne(two), "unknown 1, permanent 1"},
        {"a +CMGS line before a refusal",
         [](const std::string& w, int, int) -> FakePort::Script {
             if (w.find('\x1a') == std::string::npos) return {};
             return {{0ms, "\r\n+CMGS: 5\r\n"}, {20ms, "\r\n+CMS ERROR: 38\r\n"}};
         },
         sendOne("hello"), "unknown 1, permanent 1"},
        {"a refusal for good again while the next SMS's charset is set",
         [](const std::string& w, int body, int) -> FakePort::Script {
             if (body == 1 && w.rfind("AT+CSCS=", 0) == 0) return {{60ms, "\r\nOK\r\n"}};
             if (w.find('\x1a') == std::string::npos) return {};
             if (body == 1) return {{0ms, "\r\n+CMS ERROR: 330\r\n"}, {40ms, "\r\n+CMS ERROR: 330\r\n"}};
             return {{100ms, "\r\n+CMGS: 7\r\n\r\nOK\r\n"}};
         },
         [](TModemController& m) {
             bool first = false, second = true;
             const auto refused = m.SendSMS("+49170123456", "one", first, true);
             const auto refs = m.SendSMS("+49170123457", "two", second, true);
             return std::to_string(refused.size()) + " " + std::to_string(first) + ", " +
                    (refs.empty() ? "none" : std::to_string(refs[0])) + " " + std::to_string(second);
         },
         "0 1, 7 0"},
        {"a PDU refusal again after the escape, when text mode begins",
         [](const std::string& w, int body, int) -> FakePort::Script {
             if (w == "\x1b\r\n") return {{45ms, "\r\nOK\r\n"}};
             if (w == "AT+CMGF=1\r\n") return {{30ms, "\r\nOK\r\n"}};
             if (w.find('\x1a') == std::string::npos) return {};
             if (body == 1) return {{0ms, "\r\n+CMS ERROR: 304\r\n"}, {200ms, "\r\n+CMS ERROR: 304\r\n"}};
             return {{20ms, "\r\n+CMGS: 8\r\n\r\nOK\r\n"}};
         },
         sendOne("hello"), "8 unknown 0, permanent 0"},
        {"the question's OK again while a wrong PIN's answer is awaited",
         [](const std::string& w, int, int) -> FakePort::Script {
             if (w == "AT+CPIN?\r\n") return {{0ms, "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {40ms, "\r\nOK\r\n"}};
             if (w == "AT+CPIN=9999\r\n") return {{100ms, "\r\n+CME ERROR: 16\r\n"}};
             return {};
         },
         [](TModemController& m) { return std::to_string(m.SendPIN("9999")); }, std::to_string(prWrongPIN)},
        {"the question's OK again later than the settle, before a wrong PIN's answer",
         [](const std::string& w, int, int question) -> FakePort::Script {
             if (w == "AT+CPIN?\r\n" && question == 1)
                 return {{0ms, "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {300ms, "\r\nOK\r\n"}};
             if (w == "AT+CPIN?\r\n") return Now("\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
             if (w == "AT+CPIN=9999\r\n") return {{200ms, "\r\n+CME ERROR: 16\r\n"}};
             return {};
         },
         [](TModemController& m) { return std::to_string(m.SendPIN("9999")); }, std::to_string(prWrongPIN)},
        {"the question's OK again later than the settle, a wrong PIN's answer after the question that confirms it",
         [](const std::string& w, int, int question) -> FakePort::Script {
             if (w == "AT+CPIN?\r\n" && question == 1)
                 return {{0ms, "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {300ms, "\r\nOK\r\n"}};
             if (w == "AT+CPIN?\r\n") return {{250ms, "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}};
             if (w == "AT+CPIN=9999\r\n") return {{450ms, "\r\n+CME ERROR: 16\r\n"}};
             return {};
         },
         [](TModemController& m) { return std::to_string(m.SendPIN("9999")); }, std::to_string(prWrongPIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int bodies = 0, questions = 0;
        port_->responder = [&](const std::string& w) {
            if (w.find('\x1a') != std::string::npos) ++bodies;
            if (w == "AT+CPIN?\r\n") ++questions;
            if (w.rfind("AT+CMGS=", 0) == 0) return Now("\r\n> ");
            FakePort::Script script = c.answer(w, bodies, questions);
            return script.empty() ? Now("\r\nOK\r\n") : script;
        };
        EXPECT_EQ(c.run(patient), c.want);
        port_->Join();
        // The copies have come and gone before the next case.
        std::this_thread::sleep_for(400ms);
    }
}

// The send prompt with its space or without it, in one write or two: the message
// goes at once, without waiting for the silence that ends a command.
TEST_F(AtEngine, PromptInEveryFormLetsTheMessageGo) {
    const struct {
        const char* name;
        FakePort::Script prompt;
    } cases[] = {
        {"\"> \" in one write", Now("\r\n> ")},
        {"\">\" without its space", Now("\r\n>")},
        {"\">\" and its space in two writes", {{0ms, "\r\n>"}, {20ms, " "}}},
        {"\">\" alone, then its space with the answer", {{0ms, ">"}, {20ms, " "}}},
    };
    ModemTimings timings{10s, 1ms};
    timings.settle = 20ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each controller closes the port when it goes.
        if (!port_->GetActive()) {
            ASSERT_TRUE(port_->Connect("COM7"));
        }
        TModemController modem(port_, timings);
        modem.SetCOMName("COM7");
        const FakePort::Script prompt = c.prompt;
        port_->responder = [prompt](const std::string& w) -> FakePort::Script {
            if (w.rfind("AT+CMGS=", 0) == 0) return prompt;
            if (w.find('\x1a') != std::string::npos) return {{40ms, "\r\n+CMGS: 5\r\n\r\nOK\r\n"}};
            return Now("\r\nOK\r\n");
        };
        const auto start = std::chrono::steady_clock::now();
        bool permanent = true;
        EXPECT_EQ(modem.SendSMS("+49170123456", "hello", permanent, true), (std::vector<int>{5}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        port_->Join();
        port_->responder = nullptr;
    }
}

// After an error the next command waits for a settled line; an empty slot's error
// is no such alarm, else a storage full of them would take the settle time per slot.
TEST_F(AtEngine, EmptySlotErrorsNeedNoSettledLine) {
    Open();
    ModemTimings timings{10s, 1ms};
    timings.settle = 10s;
    TModemController careful(port_, timings);
    port_->responder = [](const std::string& w) {
        return Now(w.rfind("AT+CMGR=", 0) == 0 ? "\r\n+CMS ERROR: 321\r\n" : "\r\nOK\r\n");
    };
    const auto start = std::chrono::steady_clock::now();
    TPDUSMS pdusms;
    for (int index = 0; index < 5; ++index) EXPECT_FALSE(careful.ReadSMS(index, pdusms));
    EXPECT_TRUE(careful.ExecCommand("AT"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(AtEngine, TalkingModemCannotKeepACommandAlive) {
    Open();
    // The silence outlasts the deadline: on a busy machine the fake's talk may pause
    // longer than its 100 ms pace, and only the deadline is what this test is about.
    TModemController modem(port_, ModemTimings{1000ms, 1ms, 600ms, 600ms});
    modem.SetCOMName("COM7");
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"ringing", "\r\nRING\r\n"},
        {"signal reports", "\r\n^RSSI: 12\r\n"},
        {"garbage with line ends", "\r\n#*x garbage\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = c.line;
        // Four seconds of talk and no final answer.
        port_->responder = [line](const std::string&) {
            FakePort::Script script;
            for (int i = 0; i < 40; ++i) script.emplace_back(100ms, line);
            return script;
        };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(modem.ExecCommand("AT"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
        port_->Join();
    }
    // A final answer among unsolicited lines still counts.
    port_->responder = [](const std::string&) {
        return FakePort::Script{{0ms, "\r\nRING\r\n"}, {50ms, "\r\n+CMTI: \"SM\",3\r\n"}, {50ms, "\r\nOK\r\n"}};
    };
    EXPECT_TRUE(modem.ExecCommand("AT"));
    EXPECT_NE(Log().find("COM7. No final answer to AT within 0.6 s"), std::string::npos);
}

TEST_F(AtEngine, UnsolicitedLinesAreNoPartOfAnAnswer) {
    Open();
    // Rings, signal reports and a status report with its PDU in the middle of an answer.
    AnswerAll("\r\n35123\r\n\r\nRING\r\n^RSSI: 12\r\n+CDS: 25\r\n0791947101670000\r\n+CMTI: \"SM\",4\r\n67890\r\n"
              "\r\nOK\r\n");
    std::string answer;
    EXPECT_TRUE(modem_.ExecCommandWithAnswer("AT+CGSN", answer));
    EXPECT_EQ(answer, "3512367890");
    // A status report in text mode is one line: the line after it is the answer's.
    AnswerAll("\r\n+CDS: 6,12,\"+4917012345\",145,\"25/01/16,10:24:02+04\",\"25/01/16,10:24:05+04\",0\r\n"
              "351234567890123\r\n\r\nOK\r\n");
    EXPECT_TRUE(modem_.ExecCommandWithAnswer("AT+CGSN", answer));
    EXPECT_EQ(answer, "351234567890123");
    // Registration lines count when they are what was asked for.
    AnswerAll("\r\n+CREG: 0,5\r\n\r\nOK\r\n");
    EXPECT_EQ(modem_.GetNetworkRegistrationStatus(), 5);
    // An empty line between a status report and its PDU: the PDU is still the
    // report's, not the listed slot's.
    AnswerAll("\r\n+CMGL: 8,0,,25\r\n\r\n+CDS: 24\r\n\r\n07919471016700F0067C0A91\r\n\r\n"
              "07919471016700F006050B91\r\n\r\nOK\r\n");
    const auto listed = modem_.ListStorage("SM");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().index, 8);
    EXPECT_EQ(listed->front().PDUData, "07919471016700F006050B91");
}

TEST_F(AtEngine, OverlongLineIsDroppedWithOneLogLine) {
    Open();
    // Byte by byte, as a slow line delivers it.
    const std::string run(3 * kMaxAnswerLine, 'x');
    for (char ch : run) port_->Feed(std::string(1, ch));
    port_->Feed("\r\nOK\r\n");
    // A line just at the cap is kept.
    port_->Feed(std::string(kMaxAnswerLine, 'y') + "\r\n");
    std::vector<std::string> lines;
    for (const auto& batch : Notified())
        for (const auto& a : batch) lines.push_back(a.full);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "OK");
    EXPECT_EQ(lines[1], std::string(kMaxAnswerLine, 'y'));
    const std::string log = Log();
    const std::string dropped = "COM7. A line of more than 4096 bytes from the modem was dropped";
    EXPECT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_EQ(log.find(dropped), log.rfind(dropped)) << "one log line";
}

TEST_F(AtEngine, PinIsMaskedInTheLog) {
    Open();
    AnswerAll("AT+CPIN=1234\r\r\n+CME ERROR: 16\r\n");
    int code = 0;
    EXPECT_FALSE(modem_.ExecCommand("AT+CPIN=1234", code, ""));
    EXPECT_EQ(code, 16);
    EXPECT_EQ(modem_.PreviousCommand(), "AT+CPIN=1234");  // kept as sent
    EXPECT_EQ(port_->Written().back(), "AT+CPIN=1234\r\n");
    const std::string log = Log();
    EXPECT_NE(log.find("COM7 Send: AT+CPIN=****"), std::string::npos) << log;
    EXPECT_NE(log.find("Received error from COM7: +CME ERROR: 16. Previous command was: AT+CPIN=****"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("1234"), std::string::npos) << log;

    const struct {
        const char* line;
        const char* logged;
    } cases[] = {
        {"AT+CPIN=1234", "AT+CPIN=****"},
        {"at+cpin=\"1234\",\"5678\"", "at+cpin=*************"},
        {"ATE1;+CPIN=99", "ATE1;+CPIN=**"},
        {"AT+CPIN?", "AT+CPIN?"},
        {"AT+CMGS=23", "AT+CMGS=23"},
    };
    for (const auto& c : cases) EXPECT_EQ(TModemController::LogForm(c.line), c.logged) << c.line;
}

TEST_F(AtEngine, Connect) {
    AnswerAll("OK\r\n");
    modem_.SetBaudRate(57600);
    EXPECT_TRUE(modem_.Connect("COM7", 115200));
    EXPECT_TRUE(modem_.Connected());
    EXPECT_EQ(port_->opened, "COM7");
    EXPECT_EQ(port_->GetBaudRate(), 115200u);
    // First out of a message input an earlier user may have left the modem in, and
    // into verbose results.
    EXPECT_EQ(port_->Written(), (std::vector<std::string>{"\x1b\r\n", "ATV1\r\n", "AT\r\n", "AT+CMEE=1\r\n"}));

    // Connecting again goes on with the open port.
    EXPECT_TRUE(modem_.Connect());
    EXPECT_TRUE(port_->GetActive());

    // A modem left in numeric results answers in them until it is told otherwise.
    port_->Disconnect();
    bool verbose = false;
    port_->responder = [&verbose](const std::string& w) {
        if (w == "ATV1\r\n") verbose = true;
        return Now(verbose ? "\r\nOK\r\n" : "0\r");
    };
    EXPECT_TRUE(modem_.Connect());
    EXPECT_TRUE(verbose);

    // A modem that refuses numeric errors is given up.
    port_->responder = [](const std::string& w) { return Now(w == "AT\r\n" ? "OK\r\n" : "ERROR\r\n"); };
    EXPECT_FALSE(modem_.Connect());
    EXPECT_FALSE(modem_.Connected());
    EXPECT_FALSE(port_->GetActive());

    // A port that cannot open: logged, not connected.
    port_->failConnect = true;
    EXPECT_FALSE(modem_.Connect());
    EXPECT_NE(Log().find("(TModemController.Connect): Cannot create connection to COM port. No such file"),
              std::string::npos);
}

TEST_F(AtEngine, ClosedPortFailsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(modem_.ExecCommand("AT"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(AtEngine, StopWakesAWaitingCommand) {
    Open();
    TModemController slow(port_, ModemTimings{10s, 1ms});
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        slow.SetStopRequested(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow.ExecCommand("AT"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
    EXPECT_FALSE(slow.ExecCommand("AT"));  // refused while the stop lasts
    slow.SetStopRequested(false);
    AnswerAll("OK\r\n");
    EXPECT_TRUE(slow.ExecCommand("AT"));
    port_->Join();

    // Nor does the wait for a settled line after an error hold a stop; the command
    // it waited for does not go.
    ModemTimings settling{10s, 1ms};
    settling.settle = 10s;
    TModemController careful(port_, settling);
    AnswerAll("ERROR\r\n");
    EXPECT_FALSE(careful.ExecCommand("AT"));
    port_->Join();
    std::thread stop([&] {
        std::this_thread::sleep_for(50ms);
        careful.SetStopRequested(true);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(careful.ExecCommand("AT+CMGS=20"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stop.join();
    EXPECT_EQ(port_->Written().back(), "AT\r\n");
}

TEST_F(AtEngine, StopAroundTheSubmitNeverLeavesItsOutcomeUnknown) {
    // Where the stop comes: while the prompt is awaited, after it, while the answer is awaited.
    enum class StopAt { Header, Prompt, Body };
    const struct {
        const char* name;
        StopAt stopAt;
        std::vector<int> refs;
        bool escaped;  // the modem was taken out of the message input
    } cases[] = {
        {"stop while the prompt is awaited", StopAt::Header, {}, true},
        {"stop between the prompt and the body", StopAt::Prompt, {5}, false},
        {"stop while the answer is awaited", StopAt::Body, {5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!port_->GetActive()) {
            ASSERT_TRUE(port_->Connect("COM7"));
        }
        TModemController modem(port_, ModemTimings{300ms, 1ms});
        modem.SetCOMName("COM7");
        const StopAt stopAt = c.stopAt;
        port_->responder = [&modem, stopAt](const std::string& w) -> FakePort::Script {
            if (w.rfind("AT+CMGS=", 0) == 0) {
                if (stopAt == StopAt::Header) {
                    modem.SetStopRequested(true);
                    return {};  // the prompt never comes
                }
                return Now("\r\n> ");
            }
            if (w.find('\x1a') != std::string::npos) {
                if (stopAt == StopAt::Body) modem.SetStopRequested(true);
                return {{100ms, "\r\n+CMGS: 5\r\n\r\nOK\r\n"}};
            }
            return Now("\r\nOK\r\n");
        };
        const size_t before = port_->Written().size();
        bool permanent = true;
        TSendProgress progress;
        // The progress hears of the part right before its message goes.
        const auto handingOver = [&](const TSendProgress& p) {
            if (p.awaitingAnswer && stopAt == StopAt::Prompt) modem.SetStopRequested(true);
            return true;
        };
        EXPECT_EQ(modem.SendSMS("+49170123456", "hello", permanent, true, &progress, handingOver), c.refs);
        EXPECT_FALSE(permanent);
        EXPECT_FALSE(progress.unanswered);
        port_->Join();
        const auto written = port_->Written();
        EXPECT_EQ(std::count(written.begin() + static_cast<std::ptrdiff_t>(before), written.end(), "\x1b\r\n"),
                  c.escaped ? 1 : 0);
        port_->responder = nullptr;
    }
}
