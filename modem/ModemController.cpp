// The command layer of the modem controller.
#include "modem/ModemController.h"

#include <algorithm>
#include <thread>

#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::modem {
namespace {

constexpr std::string_view kPinCommand = "+CPIN=";

struct Prefix {
    const char* text;
    TModemAnswerType type;
};
// The prefix tests of the classification, in their order; they are case-sensitive.
constexpr Prefix kPrefixes[] = {
    {"+CME ERROR:", maCMEError}, {"+CMS ERROR:", maCMSError}, {"^RSSI:", maRSSI}, {"+CMGL:", maCMGL},
    {"+CMGR:", maCMGR},         {"+CMGS:", maCMGS},         {"+CMTI:", maCMTI}, {"+CDSI:", maCDSI},
    {"+CPMS:", maCPMS},         {"+CREG:", maCREG},         {"+CPIN:", maCPIN},
};

const char* PrefixOf(TModemAnswerType type) {
    for (const auto& p : kPrefixes) {
        if (p.type == type) return p.text;
    }
    return nullptr;
}

void LogLock(const char* where, const char* what) {
    ProgramLogMessage(text::Format("%s. %s", where, what), llDebug);
}

bool EndsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Whether an unsolicited line has a line of its own after it: "+CMT:" always (the PDU,
// or the text in text mode), "+CDS:" only in PDU mode ("+CDS: <length>"); in text
// mode a status report is one line of fields.
bool DataLineFollows(std::string_view line) {
    if (line.rfind("+CMT:", 0) == 0) return true;
    if (line.rfind("+CDS:", 0) != 0) return false;
    const std::string length = text::Trim(line.substr(5));
    return !length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The answers read as text (identity, ICCID, functionality) are printable ASCII: a
// line with other bytes is line noise that came meanwhile, not part of the answer.
bool IsTextLine(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

TModemController::TModemController(std::shared_ptr<IAsyncCOM> port, ModemTimings timings)
    : fCOMPort(port ? std::move(port) : std::make_shared<TAsyncCOM>()), timings_(timings) {
    fCOMPort->SetBaudRate(115200);
    fCOMPort->SetDataBits(4);
    fCOMPort->SetParity(0);
    fCOMPort->SetStopBits(0);
    fCOMPort->SetFlowControl(0);
    fCOMPort->SetOnReceiveData([this](const uint8_t* buffer, size_t length) { ReceiveData(buffer, length); });
}

TModemController::~TModemController() {
    SetStopRequested(true);
    fCOMPort->SetOnReceiveData(nullptr);
    Disconnect();
}

void TModemController::SetOnReceiveData(TReceiveAnswerEvent handler) {
    LockGuard<Mutex> lock(fIncomingBufferWork);
    FOnReceiveAnswer = std::move(handler);
}

std::string TModemController::COMName() const {
    LockGuard<Mutex> lock(fIncomingBufferWork);
    return fCOMName;
}

void TModemController::SetCOMName(const std::string& name) {
    LockGuard<Mutex> lock(fIncomingBufferWork);
    fCOMName = name;
}

std::string TModemController::PortName() const { return COMName(); }

uint32_t TModemController::BaudRate() const {
    LockGuard<Mutex> lock(fIncomingBufferWork);
    return fBaudRate;
}

void TModemController::SetBaudRate(uint32_t baudRate) {
    {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        fBaudRate = baudRate;
    }
    fCOMPort->SetBaudRate(baudRate);
}

std::string TModemController::PreviousCommand() const {
    LockGuard<Mutex> lock(fIncomingBufferWork);
    return fPreviousCommand;
}

void TModemController::SetStopRequested(bool stop) {
    {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        stopRequested_ = stop;
    }
    fDataIncomingCv.notify_all();
}

std::string TModemController::LogForm(std::string_view line) {
    std::string out(line);
    const size_t at = text::FindNoCase(out, kPinCommand);
    if (at == std::string::npos) return out;
    for (size_t i = at + kPinCommand.size(); i < out.size(); ++i) out[i] = '*';
    return out;
}

// ---- connecting ----

bool TModemController::Connect(const std::string& portName, uint32_t baudRate) {
    {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        fCOMName = portName;
        fBaudRate = baudRate;
    }
    return Connect();
}

bool TModemController::Connect() {
    try {
        bool ok = true;
        if (!fCOMPort->GetActive()) {
            fCOMPort->SetBaudRate(BaudRate());
            ok = fCOMPort->Connect(COMName());
        }
        ShortPause();
        // A modem that an earlier run left at the "> " prompt takes every command as
        // the text of a message: the escape ends that input first.
        if (ok && fCOMPort->GetActive()) {
            Escape(Limits{timings_.escapeAnswer, timings_.escapeAnswer, true});
            TurnOnVerboseResults();
        }
        ok = ok && fCOMPort->GetActive() && ProbeModem();
        ShortPause();
        ok = ok && TurnOnCMEErrors();
        if (!ok) Disconnect();
        FConnected = ok;
        return ok;
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("(%s): %s", "TModemController.Connect", e.what()), llError);
        return false;
    }
}

void TModemController::Disconnect() {
    fCOMPort->Disconnect();
    FConnected = false;
    LockGuard<Mutex> lock(fIncomingBufferWork);
    // A line cut off by the close must not prefix the first one after a reopen.
    fIncomingAnswerTruncated.clear();
    droppingLine_ = false;
}

void TModemController::ShortPause() { std::this_thread::sleep_for(timings_.shortPause); }

// ---- sending and receiving ----

bool TModemController::SendCommand(const std::string& command) {
    ClearIncomingBuffer();
    const std::string bytes = command + "\r\n";
    ProgramLogMessage(text::Format("%s Send: %s", PortName().c_str(), LogForm(command).c_str()), llFullCOMTraffic);
    {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        fPreviousCommand = command;
    }
    return fCOMPort->SendData(bytes.data(), bytes.size());
}

void TModemController::ClearIncomingBuffer() {
    LogLock("TModemController.ClearIncomingBuffer", "fIncomingBufferWork.Acquire");
    {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        fIncomingBuffer.clear();
    }
    LogLock("TModemController.ClearIncomingBuffer", "fIncomingBufferWork.Release");
}

void TModemController::ReceiveData(const uint8_t* Buffer, size_t BufferLength) {
    try {
        // Zero bytes are line noise: they are left out, and what follows them counts.
        std::string kept(reinterpret_cast<const char*>(Buffer), BufferLength);
        std::erase(kept, '\0');

        std::vector<std::string> lines;
        TReceiveAnswerEvent handler;
        size_t dropped = 0;
        {
            LockGuard<Mutex> lock(fIncomingBufferWork);
            // The space of a prompt that came without it, in a write of its own.
            if (promptWithoutSpace_ && !kept.empty() && kept.front() == ' ' && fIncomingAnswerTruncated.empty())
                kept.erase(0, 1);
            if (!kept.empty()) promptWithoutSpace_ = false;
            const std::string_view fresh(kept);
            const bool complete = EndsWith(fresh, "\r") || EndsWith(fresh, "\n") || EndsWith(fresh, "> ");
            // Only the new bytes are scanned; the incomplete line so far is kept as it is.
            std::string& rest = fIncomingAnswerTruncated;
            const auto take = [&](std::string_view piece, bool ends) REQUIRES(fIncomingBufferWork) {
                if (!droppingLine_ && rest.size() + piece.size() > kMaxAnswerLine) {
                    droppingLine_ = true;
                    rest.clear();
                    ++dropped;
                }
                if (!droppingLine_) rest.append(piece);
                // The prompt ends its line with or without its space.
                if (!ends && !droppingLine_ && IsPrompt(rest)) {
                    ends = true;
                    promptWithoutSpace_ = rest == ">";
                }
                if (!ends) return;
                if (!droppingLine_) lines.push_back(std::move(rest));
                rest.clear();
                droppingLine_ = false;
            };
            size_t start = 0;
            for (size_t i = 0; i < fresh.size(); ++i) {
                if (fresh[i] != '\r' && fresh[i] != '\n') continue;
                take(fresh.substr(start, i - start), true);
                if (fresh[i] == '\r' && i + 1 < fresh.size() && fresh[i + 1] == '\n') ++i;
                start = i + 1;
            }
            const std::string_view last = fresh.substr(std::min(start, fresh.size()));
            // A chunk that ends with a line end or the prompt leaves no incomplete line.
            take(last, complete && (!last.empty() || !rest.empty() || droppingLine_));
            handler = FOnReceiveAnswer;
        }
        if (dropped > 0) {
            ProgramLogMessage(text::Format("%s. A line of more than %d bytes from the modem was dropped",
                                           PortName().c_str(), static_cast<int>(kMaxAnswerLine)),
                              llError);
        }
        if (lines.empty()) return;

        std::vector<TModemAnswer> answers;
        answers.reserve(lines.size());
        for (const std::string& line : lines) answers.push_back(ParseAnswer(line));
        if (handler) handler(answers);

        const auto results = std::count_if(answers.begin(), answers.end(), [](const TModemAnswer& a) {
            return IsFinalAnswer(a.answerType) || a.answerType == maCMGS;
        });
        // Also when its command has ended: an answer that came late still tells it.
        if (std::any_of(answers.begin(), answers.end(), [](const TModemAnswer& a) {
                return a.answerType == maCPIN && text::SameText(a.code, "READY");
            }))
            simSaidReady_ = true;
        if (results > 0) {
            LockGuard<Mutex> lock(fIncomingBufferWork);
            lastResultAt_ = std::chrono::steady_clock::now();
            resultsSeen_ += static_cast<uint64_t>(results);
        }
        if (IsCommandRunning()) {
            LogLock("TModemController.ReceiveData", "fIncomingBufferWork.Acquire");
            {
                LockGuard<Mutex> lock(fIncomingBufferWork);
                for (auto& a : answers) fIncomingBuffer.push_back(std::move(a));
                if (!fIncomingBuffer.empty()) fDataIncoming = true;
            }
            fDataIncomingCv.notify_all();
            LogLock("TModemController.ReceiveData", "fIncomingBufferWork.Release");
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "RecieveData()", e.what()), llError);
    }
}

bool TModemController::IsPrompt(std::string_view line) { return line == ">" || line == "> "; }

uint64_t TModemController::ResultsSeen() const {
    LockGuard<Mutex> lock(fIncomingBufferWork);
    return resultsSeen_;
}

bool TModemController::GetIncomingBuffer(std::vector<TModemAnswer>& answers) {
    return WaitForAnswers(answers, std::chrono::steady_clock::now() + timings_.answerSilence);
}

bool TModemController::WaitForAnswers(std::vector<TModemAnswer>& answers,
                                      std::chrono::steady_clock::time_point until, bool ignoreStop) {
    answers.clear();
    try {
        WaitLock lock(fIncomingBufferWork);
        const bool signalled =
            lock.WaitUntil(fDataIncomingCv, until, [this, ignoreStop]() REQUIRES(fIncomingBufferWork) {
                return fDataIncoming || (stopRequested_ && !ignoreStop);
            });
        if (stopRequested_ && !ignoreStop) return false;
        if (signalled) {
            fDataIncoming = false;
            lock.Unlock();
            LogLock("TModemController.GetIncomingBuffer", "fIncomingBufferWork.Acquire");
            {
                LockGuard<Mutex> again(fIncomingBufferWork);
                answers.swap(fIncomingBuffer);
            }
            LogLock("TModemController.GetIncomingBuffer", "fIncomingBufferWork.Release");
            return true;
        }
        // Silence: a line that never got its line end (a prompt, say) still counts.
        if (fIncomingAnswerTruncated.empty()) return false;
        const std::string pending = std::move(fIncomingAnswerTruncated);
        fIncomingAnswerTruncated.clear();
        lock.Unlock();
        answers.push_back(ParseAnswer(pending));
        return true;
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "GetIncomingBuffer()", e.what()), llError);
        return false;
    }
}

TModemAnswerType TModemController::GetAnswerType(std::string_view line) const {
    if (text::SameText(line, "OK")) return maOK;
    if (text::SameText(line, PreviousCommand())) return maEchoAnswer;
    if (text::SameText(line, "ERROR")) return maError;
    if (line.empty()) return maEmpty;
    for (const auto& p : kPrefixes) {
        if (line.rfind(p.text, 0) == 0) return p.type;
    }
    return maElseData;
}

std::string TModemController::GetAnswerCode(std::string_view line, std::string_view prefix) {
    const size_t at = line.find(prefix);
    if (at == std::string_view::npos) return {};
    return text::Trim(line.substr(at + prefix.size()));
}

TModemAnswer TModemController::ParseAnswer(std::string_view line) const {
    TModemAnswer answer;
    answer.COMPort = PortName();
    answer.answerType = GetAnswerType(line);
    answer.full = std::string(line);
    if (const char* prefix = PrefixOf(answer.answerType)) answer.code = GetAnswerCode(line, prefix);
    return answer;
}

// ---- commands ----

bool TModemController::IsUnsolicited(const TModemAnswer& answer) const {
    switch (answer.answerType) {
        case maEmpty:
        case maRSSI:
        case maCMTI:
        case maCDSI:
            return true;
        case maCREG:
            // Unless it is what was asked for.
            return text::FindNoCase(PreviousCommand(), "+CREG") == std::string::npos;
        case maCPIN:
            // A SIM that asks for its PIN again after a reset says so on its own.
            return text::FindNoCase(PreviousCommand(), "+CPIN") == std::string::npos;
        default:
            break;
    }
    const std::string_view line = answer.full;
    // "RDY": the modem has started again.
    return line == "RING" || line == "RDY" || line.rfind("+CDS:", 0) == 0 || line.rfind("+CMT:", 0) == 0 ||
           line.rfind("+CLIP:", 0) == 0 || line.rfind("^", 0) == 0;
}

bool TModemController::Exchange(const std::string& command, const AnswerHandler& onAnswer) {
    return Exchange(command, onAnswer, Limits{timings_.answerSilence, timings_.exchangeDeadline});
}

bool TModemController::Exchange(const std::string& command, const AnswerHandler& onAnswer, Limits limits) {
    using Clock = std::chrono::steady_clock;
    LockGuard<Mutex> sync(fWaitForSyncCommand);
    lastCommandSent_ = false;
    fellSilent_ = false;
    if (!limits.ignoreStop) {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        if (stopRequested_) return false;
    }
    if (settleNext_.count() > 0) {
        const std::chrono::milliseconds quiet = settleNext_;
        settleNext_ = std::chrono::milliseconds(0);
        // A stop meanwhile: nothing goes.
        if (!Settle(limits.ignoreStop, quiet)) return false;
    }
    struct Running {
        std::atomic<bool>& flag;
        explicit Running(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } running(commandRunning_);
    // A port that takes no bytes cannot answer; no need to wait for its silence.
    if (!SendCommand(command)) return false;
    lastCommandSent_ = true;
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    Clock::time_point quietUntil = Clock::now() + limits.silence;
    bool ended = false;       // the handler has decided
    bool pduFollows = false;  // the next line belongs to an unsolicited "+CDS:" or "+CMT:"
    std::vector<TModemAnswer> batch;
    while (WaitForAnswers(batch, std::min(quietUntil, deadline), limits.ignoreStop)) {
        bool progress = false;
        bool endAfterBatch = false;
        for (const TModemAnswer& answer : batch) {
            // What the modem says on its own is no part of the answer.
            if (pduFollows && answer.answerType == maElseData) {
                pduFollows = false;
                continue;
            }
            if (IsUnsolicited(answer)) {
                // An empty line may come between "+CDS:" and its PDU.
                if (answer.answerType != maEmpty) pduFollows = DataLineFollows(answer.full);
                continue;
            }
            progress = true;
            if (ended) {
                // What is left of the answer is read up to its final line.
                if (IsFinalAnswer(answer.answerType)) return EndOn(answer);
                continue;
            }
            Step step = onAnswer(answer);
            if (step == Step::Next) continue;
            if (step == Step::EndAfterBatch) {
                endAfterBatch = true;
                continue;
            }
            // A final answer or the prompt ends it all; the prompt is followed by nothing.
            if (IsFinalAnswer(answer.answerType)) return EndOn(answer);
            if (IsPrompt(answer.full)) return true;
            ended = true;
        }
        if (endAfterBatch) {
            const auto final = std::find_if(batch.begin(), batch.end(),
                                            [](const TModemAnswer& a) { return IsFinalAnswer(a.answerType); });
            if (final != batch.end()) return EndOn(*final);
            ended = true;
        }
        if (progress) quietUntil = Clock::now() + limits.silence;
    }
    if (!ended && Clock::now() >= deadline) {
        ProgramLogMessage(text::Format("%s. No final answer to %s within %g s", PortName().c_str(),
                                       LogForm(text::Trim(command)).c_str(),
                                       std::chrono::duration<double>(limits.deadline).count()),
                          llError);
    }
    if (!ended) {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        fellSilent_ = !stopRequested_ || limits.ignoreStop;
    }
    return ended;
}

bool TModemController::EndOn(const TModemAnswer& final) {
    // An error the modem sends again would end the next command, maybe for good.
    if (final.answerType != maOK) SettleBeforeNext(timings_.settle);
    return true;
}

void TModemController::SettleBeforeNext(std::chrono::milliseconds quiet) { settleNext_ = std::max(settleNext_, quiet); }

bool TModemController::Settle(bool ignoreStop, std::chrono::milliseconds quiet) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point cap = Clock::now() + 4 * quiet;
    WaitLock lock(fIncomingBufferWork);
    for (;;) {
        // What comes meanwhile is dropped: no command runs.
        const Clock::time_point until = std::min(lastResultAt_ + quiet, cap);
        if (Clock::now() >= until) return true;
        if (lock.WaitUntil(fDataIncomingCv, until, [this, ignoreStop]() REQUIRES(fIncomingBufferWork) {
                return stopRequested_ && !ignoreStop;
            }))
            return false;
    }
}

ModemError TModemController::ErrorAnswer(const TModemAnswer& answer, bool log) {
    if (answer.answerType != maCMEError && answer.answerType != maCMSError) return ModemError{};
    if (log) {
        ProgramLogMessage(text::Format("Received error from %s: %s. Previous command was: %s", PortName().c_str(),
                                       LogForm(answer.full).c_str(),
                                       LogForm(text::Trim(PreviousCommand())).c_str()),
                          llError);
    }
    const ModemError error{answer.answerType, ErrorNumberOf(answer.answerType, answer.code)};
    if (IsSimStateError(error)) simNotReady_ = true;
    return error;
}

bool TModemController::ExecCommand(const std::string& command, ModemError& error, const std::string& expected) {
    error = ModemError{};
    bool result = false;
    Exchange(command, [&](const TModemAnswer& a) {
        if (IsFinalAnswer(a.answerType)) {
            result = a.answerType == maOK;
            if (!result) {
                const ModemError e = ErrorAnswer(a);
                if (a.answerType != maError) error = e;
            }
            return Step::End;
        }
        if (a.answerType == maElseData && !expected.empty() && a.full == expected) {
            result = true;
            return Step::End;
        }
        return Step::Next;
    });
    return result;
}

bool TModemController::ExecCommand(const std::string& command, int& code, const std::string& expected) {
    ModemError error;
    const bool result = ExecCommand(command, error, expected);
    code = error.code;
    return result;
}

bool TModemController::ExecCommand(const std::string& command) {
    int code = -1;
    return ExecCommand(command, code, "");
}

bool TModemController::ExecCommandWithAnswer(const std::string& command, std::string& answer, int& code) {
    code = -1;
    answer.clear();
    bool result = false;
    Exchange(command, [&](const TModemAnswer& a) {
        if (a.answerType == maElseData && IsTextLine(a.full)) answer += text::Trim(a.full);
        if (!IsFinalAnswer(a.answerType)) return Step::Next;
        result = a.answerType == maOK;
        if (!result && a.answerType != maError) code = ErrorAnswer(a).code;
        return Step::End;
    });
    answer = text::Trim(answer);
    return result;
}

bool TModemController::ExecCommandWithAnswer(const std::string& command, std::string& answer) {
    int code = -1;
    return ExecCommandWithAnswer(command, answer, code);
}

bool TModemController::ProbeModem() { return ExecCommand("AT"); }

bool TModemController::TurnOnCMEErrors() { return ExecCommand("AT+CMEE=1"); }

void TModemController::TurnOnVerboseResults() {
    // In numeric form OK is "0" and ERROR "4"; in verbose form the usual lines.
    Exchange("ATV1",
             [](const TModemAnswer& a) {
                 return IsFinalAnswer(a.answerType) || a.full == "0" || a.full == "4" ? Step::End : Step::Next;
             },
             Limits{timings_.escapeAnswer, timings_.escapeAnswer, true});
}

void TModemController::Escape(const Limits& limits) {
    Exchange(std::string(1, '\x1B'),
             [this](const TModemAnswer& a) {
                 if (!IsFinalAnswer(a.answerType)) return Step::Next;
                 ErrorAnswer(a);
                 return Step::End;
             },
             limits);
    // A result of the message's exchange that comes again would otherwise be taken
    // for the next command's answer.
    SettleBeforeNext(timings_.settle);
}

void TModemController::SendEscape() {
    // Also during a stop: a modem left in the message input would take every later
    // command as text. Its answer is then awaited only briefly.
    bool stopping = false;
    {
        LockGuard<Mutex> lock(fIncomingBufferWork);
        stopping = stopRequested_;
    }
    if (stopping) Escape(Limits{timings_.escapeAnswer, timings_.escapeAnswer, true});
    else Escape(Limits{timings_.answerSilence, timings_.exchangeDeadline, true});
}

}  // namespace talvo::modem
