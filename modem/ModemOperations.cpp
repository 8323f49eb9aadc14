// The modem operations of the controller: identity, PIN, registration, storages,
// reading, deleting and sending.
#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "core/ProgramLog.h"
#include "core/Text.h"
#include "modem/GSMAlphabet.h"
#include "modem/ModemController.h"

namespace talvo::modem {
namespace {

constexpr const char* kClassName = "TModemController";
constexpr char kCtrlZ = 0x1A;

int NumberOr(std::string_view s, int fallback) { return text::TryStrToInt(text::Trim(s)).value_or(fallback); }

// Comma fields of an answer code, each trimmed.
std::vector<std::string> Fields(std::string_view code) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = code.find(',', start);
        fields.push_back(text::Trim(code.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

std::string Unquote(std::string_view s) {
    std::string t = text::Trim(s);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

// 4 to 8 digits: anything else in "AT+CPIN=" could carry further commands.
bool IsPlausiblePIN(std::string_view pin) {
    if (pin.size() < 4 || pin.size() > 8) return false;
    return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint8_t RandomReference() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 253)(engine));
}

}  // namespace

// ---- identity ----

bool TModemController::GetModemInfo(TModemInfo& modemInfo) {
    modemInfo = TModemInfo();
    auto query = [this](const char* test, const char* command, const char* fallback, std::string& value) {
        const std::string chosen = ExecCommand(test) ? command : fallback;
        return ExecCommandWithAnswer(chosen, value);
    };
    bool ok = ProbeModem();
    ShortPause();
    if (ok) {
        ok = query("AT+CGSN=?", "AT+CGSN", "AT+GSN", modemInfo.imei);
        ShortPause();
    }
    if (ok) {
        ok = query("AT+CGMI=?", "AT+CGMI", "AT+GMI", modemInfo.vendor);
        ShortPause();
    }
    if (ok) {
        ok = query("AT+CGMM=?", "AT+CGMM", "AT+GMM", modemInfo.name);
        ShortPause();
    }
    if (ok) {
        std::string answer;
        if (ExecCommand("AT+CCID=?")) ExecCommandWithAnswer("AT+CCID", answer);
        else if (ExecCommand("AT+ICCID=?")) ExecCommandWithAnswer("AT+ICCID", answer);
        else ExecCommandWithAnswer("AT+CICCID", answer);
        modemInfo.iccid = answer;
        for (const char* prefix : {"+CCID:", "CCID:", "+ICCID:", "ICCID:", "+CICCID:", "CICCID:"}) {
            const size_t at = answer.find(prefix);
            if (at != std::string::npos) {
                modemInfo.iccid = text::Trim(answer.substr(at + std::char_traits<char>::length(prefix)));
                break;
            }
        }
        ShortPause();
    }
    return ok;
}

// ---- PIN ----

TPinResult TModemController::SendPIN(const std::string& PIN, const std::function<bool()>& refusedBefore,
                                     const std::function<bool()>& sending) {
    if (!ProbeModem()) return prFailed;
    TPinResult result = prFailed;
    bool needed = false;
    // Read through to the final answer: an "OK" that comes late must not be taken
    // as the answer to the PIN.
    const bool answered = Exchange("AT+CPIN?", [&](const TModemAnswer& a) {
        if (IsFinalAnswer(a.answerType)) {
            ErrorAnswer(a);
            if (a.answerType != maOK) needed = false;
            return Step::End;
        }
        if (a.answerType != maCPIN) return Step::Next;
        if (text::SameText(a.code, "READY")) {
            result = prReady;
        } else if (text::SameText(a.code, "SIM PIN")) {
            needed = true;
        } else {
            ProgramLogMessage(text::Format("Cannot process an answer from %s: %s. Previous command was: %s",
                                           PortName().c_str(), LogForm(a.full).c_str(),
                                           LogForm(PreviousCommand()).c_str()),
                              llError);
        }
        return Step::Next;
    });
    // A PIN is spent only on a clear question.
    if (result == prReady || !needed || !answered) return result;
    if (refusedBefore && refusedBefore()) return prWrongPIN;
    if (!IsPlausiblePIN(PIN)) {
        ProgramLogMessage(text::Format("%s. The SIM asks for a PIN, but the PIN of the settings is not 4 to 8 "
                                       "digits; it is not sent",
                                       PortName().c_str()),
                          llError);
        return prFailed;
    }
    if (sending && !sending()) return prFailed;
    int code = -1;
    // A result of the question sent again must not count as the PIN's answer.
    settleNext_ = true;
    if (ExecCommand("AT+CPIN=" + PIN, code, "")) return prSet;
    return code == 16 ? prWrongPIN : prFailed;
}

// ---- registration ----

int TModemController::GetNetworkRegistrationStatus() {
    int stat = 6;
    Exchange("AT+CREG?", [&](const TModemAnswer& a) {
        if (IsFinalAnswer(a.answerType)) {
            ErrorAnswer(a);
            return Step::End;
        }
        if (a.answerType == maCREG) {
            const auto fields = Fields(a.code);
            if (fields.size() >= 2) stat = NumberOr(fields[1], 6);
        }
        return Step::Next;
    });
    return stat;
}

bool TModemController::CheckAndTurnOnNetworkRegistration(int& status) {
    status = GetNetworkRegistrationStatus();
    const std::string port = PortName();
    switch (status) {
        case 1:
        case 5:
            ProgramLogMessage(text::Format("%s. Modem is registered in the network (%d)", port.c_str(), status),
                              llDebug);
            return true;
        case 2:
            ProgramLogMessage(
                text::Format("%s. Modem is searching network. Will be checked during the next iteration", port.c_str()),
                llInfo);
            return false;
        case 3:
            ProgramLogMessage(text::Format("%s. Network registration denied.", port.c_str()), llError);
            return false;
        case 0:
        case 4:
        case 6: {
            ProgramLogMessage(
                text::Format("%s. Modem is not registered in the network. Trying to register", port.c_str()), llInfo);
            std::string answer;
            if (ExecCommandWithAnswer("AT+CFUN?", answer)) {
                if (!text::SameText(answer, "+CFUN: 1")) {
                    ProgramLogMessage(text::Format("%s. Trying to turn on the modem", port.c_str()), llInfo);
                    ExecCommand("AT+CFUN=1");
                } else {
                    ProgramLogMessage(text::Format("%s. Modem is turned on but not registered.", port.c_str()),
                                      llError);
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// ---- storages ----

std::vector<std::string> TModemController::GetAvailableReadableStorages() {
    std::vector<std::string> storages;
    try {
        ProbeModem();
        Exchange("AT+CPMS=?", [&](const TModemAnswer& a) {
            if (IsFinalAnswer(a.answerType)) {
                ErrorAnswer(a);
                return Step::End;
            }
            if (a.answerType != maCPMS || !storages.empty()) return Step::Next;
            // The first parameter's list: ("SM","ME","MT"),(...),(...); the
            // unquoted form (SM,ME,MT) is taken too.
            size_t start = a.code.find('"');
            if (start == std::string::npos) {
                start = a.code.find('(');
                if (start == std::string::npos) return Step::Next;
                ++start;
            }
            const size_t end = a.code.find(')', start);
            for (const std::string& item :
                 Fields(std::string_view(a.code).substr(start, end == std::string::npos ? end : end - start))) {
                const std::string name = Unquote(item);
                if (!name.empty()) storages.push_back(name);
            }
            return Step::Next;
        });
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "GetAvailableReadableStorages()", e.what()), llError);
    }
    return storages;
}

std::string TModemController::GetCurrentReadableStorage() {
    std::string storage;
    try {
        ProbeModem();
        Exchange("AT+CPMS?", [&](const TModemAnswer& a) {
            if (IsFinalAnswer(a.answerType)) {
                ErrorAnswer(a);
                return Step::End;
            }
            if (a.answerType == maCPMS) {
                const size_t comma = a.code.find(',');
                if (comma != std::string::npos && comma >= 1) storage = Unquote(a.code.substr(0, comma));
            }
            return Step::Next;
        });
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "GetCurrentReadableStorage()", e.what()), llError);
    }
    return storage;
}

bool TModemController::SetPrimaryReadableStorage(const std::string& storage, int& used, int& total) {
    used = 0;
    total = 0;
    bool result = false;
    try {
        ProbeModem();
        Exchange("AT+CPMS=\"" + text::Trim(storage) + "\"", [&](const TModemAnswer& a) {
            if (IsFinalAnswer(a.answerType)) {
                ErrorAnswer(a);
                result = a.answerType == maOK;
                return Step::End;
            }
            if (a.answerType == maCPMS) {
                const auto fields = Fields(a.code);
                if (fields.size() >= 2) {
                    used = NumberOr(fields[0], 0);
                    total = NumberOr(fields[1], 0);
                }
            }
            return Step::Next;
        });
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "SetPrimaryReadableStorage()", e.what()), llError);
    }
    return result;
}

// ---- reading ----

bool TModemController::ReadSMS(int index, TPDUSMS& pdusms, bool* timedOut) {
    pdusms = TPDUSMS();
    pdusms.index = index;
    bool result = false;
    bool header = false;
    bool emptySlot = false;
    const bool ended = Exchange("AT+CMGR=" + std::to_string(index), [&](const TModemAnswer& a) {
        if (IsFinalAnswer(a.answerType)) {
            const int code = text::TryStrToInt(a.code).value_or(-1);
            emptySlot = code == 321 || code == 500;
            ErrorAnswer(a, !emptySlot);
            return Step::End;
        }
        if (a.answerType == maCMGR) {
            const auto fields = Fields(a.code);
            if (fields.size() >= 3) {
                pdusms.stat = NumberOr(fields[0], 0);
                pdusms.length = NumberOr(fields[2], 0);
                header = true;
            }
        } else if (a.answerType == maElseData && header) {
            pdusms.PDUData += a.full;
            result = true;
        }
        return Step::Next;
    });
    if (timedOut) *timedOut = !ended;
    // An empty slot's error is no alarm: a storage full of them is read at once.
    if (emptySlot) settleNext_ = false;
    return result;
}

void TModemController::ReadStorage(const std::string& storage, std::vector<TPDUSMS>& messages) {
    int used = 0, total = 0;
    if (!SetPrimaryReadableStorage(storage, used, total) || used == 0) return;
    for (int index = 0; index <= total; ++index) {
        TPDUSMS pdusms;
        bool timedOut = false;
        if (ReadSMS(index, pdusms, &timedOut)) {
            pdusms.storage = storage;
            messages.push_back(std::move(pdusms));
        }
        // A modem that fell silent would cost the time-out once per slot.
        if (timedOut) break;
    }
}

std::vector<TPDUSMS> TModemController::ReadAllStoredSMSes() {
    std::vector<TPDUSMS> messages;
    int code = -1;
    if (!ProbeModem() || !SetPDUMode(code)) return messages;
    const std::string current = GetCurrentReadableStorage();
    if (current.empty()) return messages;
    const std::vector<std::string> storages = GetAvailableReadableStorages();
    // "MT" is the union of "SM" and "ME": reading it too would give every SMS twice.
    const bool hasParts = std::find(storages.begin(), storages.end(), "SM") != storages.end() ||
                          std::find(storages.begin(), storages.end(), "ME") != storages.end();
    for (const std::string& storage : storages) {
        if (storage == "MT" && hasParts) continue;
        ReadStorage(storage, messages);
    }
    int used = 0, total = 0;
    SetPrimaryReadableStorage(current, used, total);
    return messages;
}

std::string TModemController::DecodeUserData(const std::string& userData, uint8_t dataCodingScheme) {
    if (dataCodingScheme == cCodingGSM7) return text::Utf16ToUtf8(GSM7ToUTF16(userData));
    if (dataCodingScheme == cCodingUCS2) return text::Utf16ToUtf8(UCS2HexToUTF16(userData));
    return {};
}

void TModemController::AssembleIncomingMessages(const std::vector<TPDUSMS>& messages, std::vector<TSMS>& SMSes,
                                                std::vector<TSMSStatusReport>& statusReports) {
    SMSes.clear();
    statusReports.clear();
    // Parts belong together when sender, reference and part count agree.
    using GroupKey = std::tuple<std::string, uint16_t, uint8_t>;
    std::map<GroupKey, std::vector<TSMSDecodedMessage>> groups;
    std::vector<GroupKey> order;
    for (const TPDUSMS& message : messages) {
        TSMSDecodedMessage m;
        if (TSMSCodec::DecodeMessage(message.PDUData, m) != dsDecoded) continue;
        m.storage = message.storage;
        m.index = message.index;
        const TEquipmentID id = TEquipmentID::Create(message.storage, message.index);
        if (m.sdcMessageType == mtSMSDeliver) {
            if (!m.udhConcatenated) {
                SMSes.push_back(TSMS{m.sdcNumber, DecodeUserData(m.sdcShortMessage, m.DataCodingScheme),
                                     m.sdcSCTimeStamp, {id}});
                continue;
            }
            const GroupKey key{m.sdcNumber, m.udhMessageReference, m.udhMessagePartsCount};
            auto& group = groups[key];
            if (group.empty()) order.push_back(key);
            group.push_back(std::move(m));
        } else if (m.sdcMessageType == mtSMSStatusReport) {
            statusReports.push_back(TSMSStatusReport{m.sdcMessageReference, m.sdcRecipientAddress, m.sdcSCTimeStamp,
                                                     m.sdcDischargeTime, m.sdcStatus.tpsOriginal,
                                                     GetTalvoSMSStatusCode(m.sdcStatus), id});
        }
    }
    for (const GroupKey& key : order) {
        auto& parts = groups[key];
        const size_t count = parts.front().udhMessagePartsCount;
        if (parts.size() < count) continue;
        std::stable_sort(parts.begin(), parts.end(), TSMSDecodedMessageComparer());
        parts.erase(std::unique(parts.begin(), parts.end(),
                                [](const TSMSDecodedMessage& a, const TSMSDecodedMessage& b) {
                                    return a.udhMessagePartNumber == b.udhMessagePartNumber;
                                }),
                    parts.end());
        if (parts.size() < count) continue;
        TSMS sms;
        sms.senderNumber = parts.front().sdcNumber;
        std::string userData;
        for (const auto& part : parts) {
            userData += part.sdcShortMessage;
            sms.incomingTime = std::max(sms.incomingTime, part.sdcSCTimeStamp);
            sms.equipmentIDs.push_back(TEquipmentID::Create(part.storage, part.index));
        }
        sms.text = DecodeUserData(userData, parts.front().DataCodingScheme);
        SMSes.push_back(std::move(sms));
    }
}

bool TModemController::GetIncomingSMSes(std::vector<TSMS>& SMSes, std::vector<TSMSStatusReport>& statusReports) {
    AssembleIncomingMessages(ReadAllStoredSMSes(), SMSes, statusReports);
    return true;
}

// ---- deleting ----

bool TModemController::DeleteSMS(const TEquipmentID& smsForDelete) {
    int used = 0, total = 0;
    if (!SetPrimaryReadableStorage(smsForDelete.storage, used, total)) return false;
    const std::string port = PortName();
    if (ExecCommand("AT+CMGD=" + std::to_string(smsForDelete.index))) {
        ProgramLogMessage(text::Format("%s. SMS deleted from \"%s\"(%d)", port.c_str(), smsForDelete.storage.c_str(),
                                       smsForDelete.index),
                          llDebug);
        return true;
    }
    ProgramLogMessage(text::Format("%s. Cannot delete SMS from \"%s\"(%d)", port.c_str(),
                                   smsForDelete.storage.c_str(), smsForDelete.index),
                      llError);
    return false;
}

int TModemController::DeleteSMSes(const std::vector<TEquipmentID>& smsListForDelete) {
    const std::string current = GetCurrentReadableStorage();
    int deleted = 0;
    for (const TEquipmentID& id : smsListForDelete) {
        if (DeleteSMS(id)) ++deleted;
    }
    int used = 0, total = 0;
    if (!current.empty()) SetPrimaryReadableStorage(current, used, total);
    return deleted;
}

std::optional<TSMSStatusReport> TModemController::GetSMSStatusByIndex(const std::string& storage, int index) {
    std::string current;
    int used = 0, total = 0;
    if (!storage.empty()) {
        current = GetCurrentReadableStorage();
        if (current.empty() || !SetPrimaryReadableStorage(storage, used, total)) return std::nullopt;
    }
    std::optional<TSMSStatusReport> result;
    TPDUSMS pdusms;
    TSMSDecodedMessage m;
    if (ReadSMS(index, pdusms) && TSMSCodec::DecodeMessage(pdusms.PDUData, m) == dsDecoded) {
        result = TSMSStatusReport{m.sdcMessageReference,
                                  m.sdcRecipientAddress,
                                  m.sdcSCTimeStamp,
                                  m.sdcDischargeTime,
                                  m.sdcStatus.tpsOriginal,
                                  GetTalvoSMSStatusCode(m.sdcStatus),
                                  TEquipmentID::Create(storage, index)};
    }
    if (!current.empty()) SetPrimaryReadableStorage(current, used, total);
    return result;
}

// ---- status codes ----

bool TModemController::IsPermanentError(int code) {
    static constexpr int kPermanent[] = {0,   1,   3,   4,   5,   6,   7,   10,  11,  12,  13,  15,  16,  17,
                                         18,  24,  25,  26,  27,  40,  41,  42,  43,  44,  45,  46,  47,  103,
                                         106, 111, 112, 113, 132, 133, 149, 150, 300, 302, 303, 304, 305, 310,
                                         311, 312, 313, 315, 316, 317, 318, 330, 528, 529, 533, 534, 536, 537,
                                         540};
    return std::find(std::begin(kPermanent), std::end(kPermanent), code) != std::end(kPermanent);
}

int TModemController::GetTalvoSMSStatusCode(const TTPStatus& status) {
    switch (status.tpsMajor) {
        case tpsmDelivered:
            return 11;
        case tpsmPermanentError:
            switch (status.tpsDetailed) {
                case tpsdIncompatibleDestination: return 51;
                case tpsdNoInternetworkingAvailable: return 52;
                case tpsdSMValitidyPerionExpired: return 53;
                default: return 22;
            }
        default:
            return 10;
    }
}

// ---- sending ----

bool TModemController::SetPDUMode(int& code) { return ExecCommand("AT+CMGF=0", code, ""); }
bool TModemController::SetTextMode(int& code) { return ExecCommand("AT+CMGF=1", code, ""); }
bool TModemController::SetGSMCharset(int& code) { return ExecCommand("AT+CSCS=\"GSM\"", code, ""); }
bool TModemController::SetUCS2Charset(int& code) { return ExecCommand("AT+CSCS=\"UCS2\"", code, ""); }
bool TModemController::SetTextModeParameters(int firstOctet, int validity, int protocol, int dcs, int& code) {
    return ExecCommand(text::Format("AT+CSMP=%d,%d,%d,%d", firstOctet, validity, protocol, dcs), code, "");
}

int TModemController::MessageReferenceOf(std::string_view code) {
    // "<mr>", or "<mr>,<ackpdu>" in PDU mode and "<mr>,<scts>" in text mode.
    const std::string t = text::Trim(code);
    size_t digits = 0;
    while (digits < t.size() && digits < 4 && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == 0 || (digits < t.size() && t[digits] >= '0' && t[digits] <= '9')) return kUnknownReference;
    const int value = std::stoi(t.substr(0, digits));
    return value <= 255 ? value : kUnknownReference;
}

int TModemController::SendPartToModem(const std::string& header, const std::string& body, int& code, bool& went) {
    int result = -1;
    went = false;
    submitUnanswered_ = false;
    bool prompt = false;
    bool ok = false;
    try {
        code = -1;
        // The answer to the message decides whether it went: no result of an earlier
        // command that the modem sends again may be taken for it, nor for the prompt.
        settleNext_ = true;
        Exchange(header, [&](const TModemAnswer& a) {
            if (IsFinalAnswer(a.answerType)) {
                if (a.answerType != maOK && a.answerType != maError) code = ErrorAnswer(a);
                return Step::End;
            }
            if (a.answerType == maElseData && a.full == "> ") {
                prompt = true;
                return Step::End;
            }
            return Step::Next;
        });
        // Whoever keeps the send's progress learns first that the message goes, and
        // may keep it back.
        if (prompt && (!beforeBody_ || beforeBody_())) {
            // The network may take long to take the message: silence is no answer
            // here. Nor does a stop end the wait: once the prompt came, the outcome
            // must be known, and the wait is bounded.
            bool cmgs = false;
            const bool finished = Exchange(
                body + kCtrlZ,
                [&](const TModemAnswer& a) {
                    if (a.answerType == maCMGS && !cmgs) {
                        cmgs = true;
                        result = MessageReferenceOf(a.code);
                    }
                    if (!IsFinalAnswer(a.answerType)) return Step::Next;
                    ok = a.answerType == maOK;
                    if (!ok && a.answerType != maError) code = ErrorAnswer(a);
                    return Step::End;
                },
                Limits{timings_.submitAnswerWait, timings_.submitAnswerWait, true});
            // The message was written: an OK, or any "+CMGS:" (with a second field, a
            // reference out of range or none at all, without its OK), says it went.
            // Sending it again would send it twice; only its reference may be unknown.
            went = ok || cmgs;
            if (went && result == kUnknownReference)
                ProgramLogMessage(text::Format("%s. The modem took the SMS without a message reference it could "
                                               "report on; no status report will be matched to it",
                                               PortName().c_str()),
                                  llInfo);
            // Unanswered only when the message went out and nothing came back.
            submitUnanswered_ = lastCommandSent_ && !finished && !cmgs;
            if (!went) result = -1;
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "SendPDUMessageToModem()", e.what()), llError);
        if (!went) result = -1;
    }
    // Out of the message input, whatever happened.
    if (!prompt || !ok) SendEscape();
    return result;
}

int TModemController::SendPDUMessageToModem(const TPDUMessage& part, int& code, bool* went) {
    code = -1;
    submitUnanswered_ = false;
    bool taken = false;
    const int reference =
        part.pdu.empty() ? -1 : SendPartToModem(text::Format("AT+CMGS=%d", part.length), part.pdu, code, taken);
    if (went) *went = taken;
    return reference;
}

int TModemController::SendTextMessageToModem(const std::string& number, const std::string& text, int& code,
                                             bool national, bool* went) {
    // 129: the type of a national number; without it the modem takes the number as
    // international when it starts with "+", and may do so for any other.
    bool taken = false;
    const int reference =
        SendPartToModem("AT+CMGS=\"" + number + "\"" + (national ? ",129" : ""), text, code, taken);
    if (went) *went = taken;
    return reference;
}

std::vector<int> TModemController::SendSMS(const std::string& phoneNumber, const std::string& text,
                                           bool& isPermanentError, bool usePDUMode, TSendProgress* progress,
                                           const std::function<bool(const TSendProgress&)>& progressChanged) {
    isPermanentError = false;
    TSendProgress local;
    TSendProgress& state = progress ? *progress : local;
    state.unanswered = false;
    state.held = false;
    // The outcome of a part without an answer is unknown: sending again could send it
    // twice. That holds for a part handed over before (by a driver that then died).
    if (state.awaitingAnswer) {
        state.unanswered = true;
        isPermanentError = true;
        return {};
    }
    const auto changed = [&]() { return !progressChanged || progressChanged(state); };
    beforeBody_ = [&]() {
        state.awaitingAnswer = true;
        if (changed()) return true;
        // Not kept: should the driver die after the part went, it would send it again.
        state.awaitingAnswer = false;
        state.held = true;
        return false;
    };
    struct Reset {
        std::function<bool()>& hook;
        ~Reset() { hook = nullptr; }
    } reset{beforeBody_};
    // After a part's exchange: unanswered (left awaiting), or its answer is known.
    const auto unanswered = [&]() {
        if (submitUnanswered_) {
            state.unanswered = true;
            isPermanentError = true;
            return true;
        }
        return false;
    };
    const auto answered = [&](bool went, std::function<void()> record) {
        const bool handedOver = state.awaitingAnswer;
        state.awaitingAnswer = false;
        if (went) record();
        if (handedOver || went) changed();
    };

    const std::u16string utf16 = text::Utf8ToUtf16(text::Trim(text));
    std::string septets;
    const bool gsm = TryUTF16ToGSM7(utf16, septets);
    const uint8_t coding = gsm ? cCodingGSM7 : cCodingUCS2;
    const std::string userData = gsm ? septets : UTF16ToUCS2Hex(utf16);

    if (!ProbeModem()) return {};
    int code = -1;
    if (!(gsm ? SetGSMCharset(code) : SetUCS2Charset(code))) {
        isPermanentError = IsPermanentError(code);
        return {};
    }

    if (usePDUMode && !state.textMode) {
        if (!SetPDUMode(code)) {
            isPermanentError = IsPermanentError(code);
            return {};
        }
        TSMSDecodedMessage message;
        message.sdcMessageType = mtSMSSubmit;
        message.sdcRequestReport = true;
        message.sdcValidityMinutes = 10080;
        message.sdcNumber = phoneNumber;
        message.DataCodingScheme = coding;
        message.sdcShortMessage = userData;
        // A later attempt goes on with the concatenation reference of the first.
        const bool resume = state.started;
        uint8_t drawn = state.reference;
        TSMSCodec codec([&]() -> uint8_t {
            if (!resume) drawn = referenceSource_ ? referenceSource_() : RandomReference();
            return drawn;
        });
        std::vector<TPDUMessage> parts;
        std::vector<std::pair<size_t, size_t>> bounds;
        try {
            codec.EncodeMessage(message, parts);
            bounds = TSMSCodec::PartBounds(userData, coding);
        } catch (const ESMSEncodeError& e) {
            ProgramLogMessage(text::Format("%s. %s. %s", kClassName, "SendSMS()", e.what()), llError);
            isPermanentError = true;
            return {};
        }
        if (parts.empty()) return {};
        state.reference = drawn;
        size_t k = 0;
        while (k < bounds.size() && bounds[k].second <= state.pduSentUpTo) ++k;
        for (; k < parts.size(); ++k) {
            bool went = false;
            const int reference = SendPDUMessageToModem(parts[k], code, &went);
            if (unanswered()) return {};
            answered(went, [&] {
                state.refs.push_back(reference);
                state.started = true;
                state.pduSentUpTo = bounds[k].second;
            });
            if (!went) {
                if (code == 304) {
                    state.textMode = true;
                    break;
                }
                isPermanentError = IsPermanentError(code);
                return {};
            }
        }
        if (!state.textMode) return state.refs;
    }

    // Text mode, for what PDU mode did not send. The number goes as digits only and
    // a text with Ctrl-Z or the escape code goes as UCS2: either would end or change
    // the command.
    state.textMode = true;
    std::string rest = userData.substr(std::min(state.pduSentUpTo, userData.size()));
    uint8_t textCoding = coding;
    if (coding == cCodingGSM7 && rest.find_first_of(std::string("\x1A\x1B", 2)) != std::string::npos) {
        rest = UTF16ToUCS2Hex(GSM7ToUTF16(rest));
        textCoding = cCodingUCS2;
    }
    const TSMSCodec::Destination destination = TSMSCodec::DestinationOf(phoneNumber);
    if (destination.digits.empty()) {
        isPermanentError = true;
        return {};
    }
    if (textCoding != coding && !SetUCS2Charset(code)) {
        isPermanentError = IsPermanentError(code);
        return {};
    }
    if (!SetTextMode(code)) {
        isPermanentError = IsPermanentError(code);
        return {};
    }
    if (!SetTextModeParameters(49, 173, 0, textCoding, code)) {
        isPermanentError = IsPermanentError(code);
        return {};
    }
    std::string number = destination.national ? destination.digits : "+" + destination.digits;
    size_t chunkSize = 160;
    if (textCoding == cCodingUCS2) {
        number = UTF16ToUCS2Hex(text::Utf8ToUtf16(number));
        chunkSize = 280;
    }
    std::vector<std::string> chunks;
    for (size_t pos = 0; pos < rest.size();) {
        size_t end = std::min(rest.size(), pos + chunkSize);
        if (textCoding == cCodingUCS2 && end < rest.size() && end - pos > 4) {
            // A chunk must not end between the halves of a surrogate pair.
            const int high = HexDigitValue(rest[end - 4]) * 16 + HexDigitValue(rest[end - 3]);
            if (high >= 0xD8 && high <= 0xDB) end -= 4;
        }
        chunks.push_back(rest.substr(pos, end - pos));
        pos = end;
    }
    for (size_t i = state.textChunksSent; i < chunks.size(); ++i) {
        bool went = false;
        const int reference = SendTextMessageToModem(number, chunks[i], code, destination.national, &went);
        if (unanswered()) return {};
        answered(went, [&] {
            state.refs.push_back(reference);
            state.started = true;
            state.textChunksSent = i + 1;
        });
        if (!went) {
            isPermanentError = IsPermanentError(code);
            return {};
        }
    }
    if (state.refs.empty()) return {};
    return state.refs;
}

}  // namespace talvo::modem
