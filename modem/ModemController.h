#pragma once
// One GSM modem on one serial port: the AT command layer (one command at a time,
// answers cut into classified lines) and the modem operations built on it
// (identity, PIN, registration, storages, reading, deleting, sending). A service
// holds one controller per modem; the controller keeps no global state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"
#include "core/ThreadAnnotations.h"
#include "modem/AsyncCOM.h"
#include "modem/SMSCodec.h"

namespace talvo::modem {

// One answer line's kind; the kinds below maEmpty are final answers.
enum TModemAnswerType : uint8_t {
    maOK = 0,
    maError = 1,
    maCMEError = 2,
    maCMSError = 3,
    maEmpty = 4,
    maRSSI = 5,
    maCREG = 6,
    maCMTI = 7,
    maCDSI = 8,
    maEchoAnswer = 9,
    maCMGL = 10,
    maCMGR = 11,
    maCMGS = 12,
    maCPMS = 13,
    maCPIN = 14,
    maElseData = 15,
};

inline bool IsFinalAnswer(TModemAnswerType type) { return type < maEmpty; }

struct TModemAnswer {
    std::string COMPort;
    TModemAnswerType answerType = maElseData;
    std::string full;  // the whole line
    std::string code;  // the text after the line's prefix, trimmed
};

// The lines of one arrived chunk, on the port's thread.
using TReceiveAnswerEvent = std::function<void(const std::vector<TModemAnswer>& answers)>;

struct TModemInfo {
    std::string imei;
    std::string name;  // model
    std::string vendor;
    std::string iccid;
};

enum TPinResult : uint8_t { prReady = 0, prSet = 1, prFailed = 2, prWrongPIN = 3 };

// One message read with "AT+CMGR=".
struct TPDUSMS {
    std::string storage;
    int index = 0;
    int stat = 0;
    int length = 0;
    std::string PDUData;

    static TPDUSMS Create(std::string storage, int index, int stat, int length, std::string PDUData) {
        return TPDUSMS{std::move(storage), index, stat, length, std::move(PDUData)};
    }
};

// Where a message lies in the modem, with the message read there (empty when not
// known). Two are the same slot when storage and index agree.
struct TEquipmentID {
    std::string storage;
    int index = 0;
    std::string PDUData = {};

    static TEquipmentID Create(std::string storage, int index) { return TEquipmentID{std::move(storage), index, {}}; }
    bool operator==(const TEquipmentID& other) const { return storage == other.storage && index == other.index; }
};

// One received SMS, possibly put together from parts. Texts are UTF-8.
struct TSMS {
    std::string senderNumber;
    std::string text;
    TDateTime incomingTime = 0;
    std::vector<TEquipmentID> equipmentIDs;
};

struct TSMSStatusReport {
    uint8_t messageReference = 0;
    std::string recipientAddress;
    TDateTime incomingTime = 0;             // the report's service-centre time stamp
    TDateTime originalSMSDeliveryTime = 0;  // the report's discharge time
    uint8_t originalStatusCode = 0;         // TP-Status as received
    int TalvoSMSStatusCode = 0;
    TEquipmentID equipmentID;
};

// How long the command layer waits. The defaults are the system's; tests shorten them.
struct ModemTimings {
    // Silence that ends a command (1001 rounds of 10 ms).
    std::chrono::milliseconds answerSilence{10010};
    // Pause between the connect steps and the identity queries.
    std::chrono::milliseconds shortPause{50};
    // The most one exchange may last, however much the modem keeps talking.
    std::chrono::milliseconds exchangeDeadline{60000};
    // The wait for the answer after a submitted message: the network may take long.
    std::chrono::milliseconds submitAnswerWait{120000};
    // The wait for the answer to an escape at connect or during a stop: a modem that
    // is not in the message input may not answer it at all.
    std::chrono::milliseconds escapeAnswer{500};
    // A final result or +CMGS line that a modem sends again comes within this while
    // of the first. A command whose answer decides what is written (the PIN and the
    // question that confirms it, the ICCID's queries, the listing of a storage, the
    // command after an error but an empty slot's and after an escape) waits until no
    // such line has come for this long, so that none is taken for its answer; a
    // message's AT+CMGS waits twice as long, since a line that came later still would
    // land while the message is on the air, where nothing tells it from the answer. After the
    // answer to a message the line must stay quiet for this long too: a second
    // result then makes the outcome unknown.
    std::chrono::milliseconds settle{150};
};

// An error answer: its kind (maCMEError, maCMSError, or maError for a plain ERROR)
// and its number, -1 when it has none. A verbose text (AT+CMEE=2) gives the number
// the standard gives it.
struct ModemError {
    TModemAnswerType kind = maError;
    int code = -1;
};

// The reference of a part the modem took without one that a status report could
// match: the part went, and no report will ever be matched to it.
inline constexpr int kUnknownReference = -1;

// The longest line the modem may send; a longer one is dropped.
inline constexpr size_t kMaxAnswerLine = 4096;

// Progress of one outgoing SMS across attempts, so that a later attempt sends only
// the parts that did not go, with the same concatenation, and the references of
// the parts that did go are never lost.
struct TSendProgress {
    std::vector<int> refs;     // references of the parts sent so far, in order
    bool started = false;      // some part went
    uint8_t reference = 0;     // concatenation reference of the PDU parts
    size_t pduSentUpTo = 0;    // user data sent in PDU mode (septets or hex digits)
    bool textMode = false;     // the rest goes in text mode
    size_t textChunksSent = 0; // text-mode chunks sent
    bool unanswered = false;   // a part was submitted and its outcome is unknown
    bool answeredTwice = false;  // of those: its answer came with a second result
    bool held = false;         // a part was kept back: whoever keeps the progress could not
    // A part is in the modem's hands and its answer has not come (yet): kept with the
    // progress, so that a driver that died meanwhile never sends the SMS again.
    bool awaitingAnswer = false;
};

class TModemController {
public:
    static constexpr const char* kInitialPreviousCommand = "some command";

    // nullptr: a new TAsyncCOM. The port's data callback becomes ReceiveData.
    explicit TModemController(std::shared_ptr<IAsyncCOM> port = nullptr, ModemTimings timings = {});
    ~TModemController();
    TModemController(const TModemController&) = delete;
    TModemController& operator=(const TModemController&) = delete;

    // ---- properties ----
    void SetOnReceiveData(TReceiveAnswerEvent handler);
    std::string COMName() const;
    void SetCOMName(const std::string& name);
    uint32_t BaudRate() const;
    void SetBaudRate(uint32_t baudRate);  // also the port's
    bool Connected() const { return FConnected; }
    std::string PreviousCommand() const;
    IAsyncCOM& Port() { return *fCOMPort; }

    int SettingsIndex = 0;
    bool CheckStatus = true;
    bool NetworkRegistrationStatus = true;
    bool IsSheduledSMSSent = false;

    // ---- command layer ----
    bool Connect(const std::string& portName, uint32_t baudRate);
    bool Connect();
    void Disconnect();
    bool SendCommand(const std::string& command);
    void ClearIncomingBuffer();
    // The next batch of answers of the running command; false after the silence
    // time-out (a pending incomplete line is then delivered as the only answer).
    bool GetIncomingBuffer(std::vector<TModemAnswer>& answers);
    // The port's data callback.
    void ReceiveData(const uint8_t* Buffer, size_t BufferLength);
    TModemAnswerType GetAnswerType(std::string_view line) const;
    TModemAnswer ParseAnswer(std::string_view line) const;
    static std::string GetAnswerCode(std::string_view line, std::string_view prefix);
    // The send prompt, with its space or without it.
    static bool IsPrompt(std::string_view line);
    bool IsCommandRunning() const { return commandRunning_; }

    bool ExecCommand(const std::string& command, int& code, const std::string& expected);
    bool ExecCommand(const std::string& command, ModemError& error, const std::string& expected);
    bool ExecCommand(const std::string& command);
    bool ExecCommandWithAnswer(const std::string& command, std::string& answer, int& code);
    bool ExecCommandWithAnswer(const std::string& command, std::string& answer);
    bool ProbeModem();
    bool TurnOnCMEErrors();
    // ATV1: a modem left in numeric results (ATV0) answers "0" for OK, which no
    // command would take; its answer to this, in either form, is not waited for long.
    void TurnOnVerboseResults();
    void SendEscape();
    void ShortPause();

    // A line as the log shows it: the PIN after "+CPIN=" masked.
    static std::string LogForm(std::string_view line);

    // While set, a waiting command ends at once and new ones fail (a stopping
    // service must not wait for a silent modem).
    void SetStopRequested(bool stop);

    // An answer since the last check of the PIN said that the SIM is not ready (it
    // asks for its PIN again, after a reset, or is missing): what needs the SIM waits
    // for the next check.
    bool SimNotReady() const { return simNotReady_; }
    // The last command ended without an answer (silence or its deadline).
    bool FellSilent() const { return fellSilent_; }
    // A "+CPIN: READY" came since the last PIN went (in the answer to any command, or
    // on its own): the SIM took that PIN.
    bool SimSaidReady() const { return simSaidReady_; }

    // ---- modem operations ----
    bool GetModemInfo(TModemInfo& modemInfo);
    // refusedBefore, asked only when the SIM wants a PIN: true keeps the PIN back
    // (prWrongPIN without a try). sending is called right before the PIN goes; false
    // keeps it back (prFailed). A PIN the modem answers with OK is confirmed by
    // asking AT+CPIN? again: a SIM that still asks for the PIN has refused it
    // (prWrongPIN). ready: AT+CPIN? said READY (at first, or after the PIN; see
    // SimSaidReady).
    TPinResult SendPIN(const std::string& PIN, const std::function<bool()>& refusedBefore = {},
                       const std::function<bool()>& sending = {}, bool* ready = nullptr);
    bool CheckAndTurnOnNetworkRegistration(int& status);
    int GetNetworkRegistrationStatus();

    std::vector<std::string> GetAvailableReadableStorages();
    std::string GetCurrentReadableStorage();
    bool SetPrimaryReadableStorage(const std::string& storage, int& used, int& total);

    bool GetIncomingSMSes(std::vector<TSMS>& SMSes, std::vector<TSMSStatusReport>& statusReports);
    std::vector<TPDUSMS> ReadAllStoredSMSes();
    // The messages of a storage by its listing (AT+CMGL=4), in which each message
    // comes with its slot: no answer can be taken for another slot's.
    void ReadStorage(const std::string& storage, std::vector<TPDUSMS>& messages);
    // The slots of the selected storage with their messages; nullopt when the
    // listing failed.
    std::optional<std::vector<TPDUSMS>> ListStorage(const std::string& storage);
    // True when a message was read; timedOut tells a silent modem from an empty slot.
    bool ReadSMS(int index, TPDUSMS& pdusms, bool* timedOut = nullptr);
    static void AssembleIncomingMessages(const std::vector<TPDUSMS>& messages, std::vector<TSMS>& SMSes,
                                         std::vector<TSMSStatusReport>& statusReports);

    // A slot whose message is known (TEquipmentID::PDUData) is deleted only while a
    // listing shows it still holds that message: it may have been emptied and
    // filled with another since it was read.
    bool DeleteSMS(const TEquipmentID& smsForDelete);
    // deleted: the slots deleted.
    int DeleteSMSes(const std::vector<TEquipmentID>& smsListForDelete, std::vector<TEquipmentID>* deleted = nullptr);
    std::optional<TSMSStatusReport> GetSMSStatusByIndex(const std::string& storage, int index);

    // The references of all parts when every part went (kUnknownReference for a part
    // the modem took without one); else empty, with isPermanentError telling whether
    // a retry can help. A part whose answer never came may have gone: isPermanentError,
    // and progress->unanswered. With progress, the parts that went are kept there and
    // a later call sends only the rest; a progress still awaiting an answer sends
    // nothing (unanswered). progressChanged is told the progress right before a part
    // is handed over and after its answer; false before a part keeps the part back
    // (progress->held, not a permanent error).
    std::vector<int> SendSMS(const std::string& phoneNumber, const std::string& text, bool& isPermanentError,
                             bool usePDUMode, TSendProgress* progress = nullptr,
                             const std::function<bool(const TSendProgress&)>& progressChanged = {});
    // The part's reference, or -1. went: whether the modem took the part, which it
    // may do without a usable reference.
    int SendPDUMessageToModem(const TPDUMessage& part, ModemError& error, bool* went = nullptr);
    // national: the number is sent as written, with the type of a national number.
    int SendTextMessageToModem(const std::string& number, const std::string& text, ModemError& error,
                               bool national = false, bool* went = nullptr);
    // The reference in the text after "+CMGS:": its leading number when it is one a
    // status report can carry (0 to 255), else kUnknownReference.
    static int MessageReferenceOf(std::string_view code);
    bool SetPDUMode(ModemError& error);
    bool SetTextMode(ModemError& error);
    bool SetGSMCharset(ModemError& error);
    bool SetUCS2Charset(ModemError& error);
    bool SetTextModeParameters(int firstOctet, int validity, int protocol, int dcs, ModemError& error);

    // A cause that no retry mends, by the table of its kind: +CME causes are those of
    // TS 27.007, +CMS causes those of TS 27.005 (with the network's of TS 24.011 and
    // TS 23.040). A SIM that is not ready is no such cause, nor is a plain ERROR.
    static bool IsPermanentError(const ModemError& error);
    // The SIM is missing, asks for a PIN or PUK, or failed (+CMS 310-313 and 316-318,
    // and the same causes as +CME).
    static bool IsSimStateError(const ModemError& error);
    // The number of an error's text after its prefix: a number as it is, a verbose
    // text (AT+CMEE=2) by the standard's table of its kind; -1 for neither.
    static int ErrorNumberOf(TModemAnswerType kind, std::string_view text);
    static int GetTalvoSMSStatusCode(const TTPStatus& status);
    // Coding 0: septets to text; 8: UCS2 hex to text; other: empty. UTF-8.
    static std::string DecodeUserData(const std::string& userData, uint8_t dataCodingScheme);

    // For tests: the codec's source of concatenation references.
    void SetReferenceSource(TSMSCodec::ReferenceSource source) { referenceSource_ = std::move(source); }

private:
    // The class named in this driver's log lines, whichever file a method is in.
    static constexpr const char* kClassName = "TModemController";
    enum class Step { Next, End, EndAfterBatch };
    using AnswerHandler = std::function<Step(const TModemAnswer&)>;
    struct Limits {
        std::chrono::milliseconds silence;   // without an answer line
        std::chrono::milliseconds deadline;  // of the whole exchange
        bool ignoreStop = false;             // runs to its end also during a stop
    };

    // One command: send, then hand each answer to the handler until it ends the
    // exchange (true) or the modem falls silent or the deadline passes (false).
    // A handler that ends before the final answer leaves the rest to be read here,
    // so that it is never taken as the next command's answer.
    bool Exchange(const std::string& command, const AnswerHandler& onAnswer);
    bool Exchange(const std::string& command, const AnswerHandler& onAnswer, Limits limits);
    // The next batch, waiting until `until` at most.
    bool WaitForAnswers(std::vector<TModemAnswer>& answers, std::chrono::steady_clock::time_point until,
                        bool ignoreStop = false);
    // ESC, which ends a message input, with its answer awaited within limits.
    void Escape(const Limits& limits);
    // Waits until no final result or +CMGS line has come for `quiet` (at most a few
    // times that: a modem that keeps repeating does not hold the driver); false when
    // a stop came meanwhile.
    bool Settle(bool ignoreStop, std::chrono::milliseconds quiet);
    // The next command first waits for `quiet` (the longest asked for wins).
    void SettleBeforeNext(std::chrono::milliseconds quiet);
    // Ends an exchange on its final answer; after an error the next command settles.
    bool EndOn(const TModemAnswer& final);
    // Lines a modem sends on its own; they do not keep an exchange alive.
    bool IsUnsolicited(const TModemAnswer& answer) const;
    // Logs a +CME/+CMS error line and gives the error (a plain ERROR: maError, -1).
    // A SIM that is not ready is noted (SimNotReady).
    ModemError ErrorAnswer(const TModemAnswer& answer, bool log = true);
    // The final results and +CMGS lines that have come so far.
    uint64_t ResultsSeen() const;
    std::string PortName() const;
    int SendPartToModem(const std::string& header, const std::string& body, ModemError& error, bool& went);
    // AT+CMGD of a slot of the selected storage; a slot whose message is known only
    // when the listing shows it there.
    bool DeleteListedSlot(const TEquipmentID& id, const std::optional<std::vector<TPDUSMS>>& listed);

    std::shared_ptr<IAsyncCOM> fCOMPort;
    ModemTimings timings_;
    TSMSCodec::ReferenceSource referenceSource_;

    mutable Mutex fIncomingBufferWork;
    std::condition_variable fDataIncomingCv;
    bool fDataIncoming GUARDED_BY(fIncomingBufferWork) = false;
    std::vector<TModemAnswer> fIncomingBuffer GUARDED_BY(fIncomingBufferWork);
    std::string fIncomingAnswerTruncated GUARDED_BY(fIncomingBufferWork);
    bool droppingLine_ GUARDED_BY(fIncomingBufferWork) = false;  // the line over the cap goes on
    // When the last final result or +CMGS line came, during a command or not, and
    // how many came.
    std::chrono::steady_clock::time_point lastResultAt_ GUARDED_BY(fIncomingBufferWork);
    uint64_t resultsSeen_ GUARDED_BY(fIncomingBufferWork) = 0;
    // The last line was the prompt without its space: a space that follows belongs to it.
    bool promptWithoutSpace_ GUARDED_BY(fIncomingBufferWork) = false;
    bool stopRequested_ GUARDED_BY(fIncomingBufferWork) = false;
    TReceiveAnswerEvent FOnReceiveAnswer GUARDED_BY(fIncomingBufferWork);
    std::string fCOMName GUARDED_BY(fIncomingBufferWork);
    std::string fPreviousCommand GUARDED_BY(fIncomingBufferWork) = kInitialPreviousCommand;
    uint32_t fBaudRate GUARDED_BY(fIncomingBufferWork) = 115200;

    // Held for the whole of a command: one command at a time.
    Mutex fWaitForSyncCommand;
    std::atomic<bool> commandRunning_{false};
    std::atomic<bool> FConnected{false};
    // Command thread only:
    bool submitUnanswered_ = false;  // the outcome of the last submitted part is unknown
    bool submitAnsweredTwice_ = false;  // of that: its answer came with a second result
    bool lastCommandSent_ = false;   // the port took the last command's bytes
    std::chrono::milliseconds settleNext_{0};  // the next command first waits this quiet
    std::atomic<bool> simNotReady_{false};
    std::atomic<bool> simSaidReady_{false};
    std::atomic<bool> fellSilent_{false};
    std::function<bool()> beforeBody_;  // during SendSMS: a part's message is about to go; false: it does not
};

}  // namespace talvo::modem
