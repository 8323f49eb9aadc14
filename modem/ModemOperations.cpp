// The modem operations of the controller: identity, PIN, registration, storages,
// reading, deleting and sending.
#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <tuple>

#include "core/ProgramLog.h"
#include "core/Text.h"
#include "modem/GSMAlphabet.h"
#include "modem/ModemController.h"

namespace talvo::modem {
namespace {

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

// The ICCID in the answer to its query (after the query's name, or alone on its
// line), or "": 18 to 22 digits (hex digits where a SIM pads it).
std::string IccidOf(std::string_view answer) {
    for (size_t start = 0; start < answer.size();) {
        const size_t end = std::min(answer.find_first_of("\r\n", start), answer.size());
        std::string line = text::Trim(answer.substr(start, end - start));
        start = end + 1;
        for (std::string_view prefix : {"+CCID:", "CCID:", "+ICCID:", "ICCID:", "+CICCID:", "CICCID:"}) {
            if (std::string_view(line).substr(0, prefix.size()) == prefix) {
                line.erase(0, prefix.size());
                break;
            }
        }
        const std::string iccid = Unquote(line);
        if (iccid.size() >= 18 && iccid.size() <= 22 &&
            std::all_of(iccid.begin(), iccid.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return iccid;
    }
    return {};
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
        // The ICCID keys what is remembered of the PINs sent to the SIM: a result sent
        // again must not answer its query, nor the test before it.
        const auto settled = [this](const char* command, std::string* answer) {
            SettleBeforeNext(timings_.settle);
            return answer ? ExecCommandWithAnswer(command, *answer) : ExecCommand(command);
        };
        const char* command = settled("AT+CCID=?", nullptr)    ? "AT+CCID"
                              : settled("AT+ICCID=?", nullptr) ? "AT+ICCID"
                                                               : "AT+CICCID";
        // A result sent again later than the settle still answers the query with no
        // ICCID in it: asked again, so that the SIM keeps its key.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string answer;
            const bool answered = settled(command, &answer);
            modemInfo.iccid = IccidOf(answer);
            if (!answered || !modemInfo.iccid.empty()) break;
        }
        ShortPause();
    }
    return ok;
}

// ---- PIN ----

TPinResult TModemController::SendPIN(const std::string& PIN, const std::function<bool()>& refusedBefore,
                                     const std::function<bool()>& sending, bool* ready) {
    if (ready) *ready = false;
    simNotReady_ = false;
    if (!ProbeModem()) return prFailed;
    // What AT+CPIN? says: READY, or that the SIM wants its PIN; neither when it said
    // something else or its answer did not end with OK. Refused: its answer was an
    // incorrect password, which only a PIN sent before it can get.
    enum class Sim { Other, Ready, WantsPin, Refused };
    const auto ask = [this]() {
        Sim sim = Sim::Other;
        bool wantsPin = false;
        // Read through to the final answer: an "OK" that comes late must not be
        // taken as the answer to the PIN.
        const bool answered = Exchange("AT+CPIN?", [&](const TModemAnswer& a) {
            if (IsFinalAnswer(a.answerType)) {
                const ModemError error = ErrorAnswer(a);
                if (error.kind == maCMEError && error.code == 16) sim = Sim::Refused;
                if (a.answerType != maOK) wantsPin = false;
                return Step::End;
            }
            if (a.answerType != maCPIN) return Step::Next;
            if (text::SameText(a.code, "READY")) {
                sim = Sim::Ready;
            } else if (text::SameText(a.code, "SIM PIN")) {
                wantsPin = true;
            } else {
                ProgramLogMessage(text::Format("Cannot process an answer from %s: %s. Previous command was: %s",
                                               PortName().c_str(), LogForm(a.full).c_str(),
                                               LogForm(PreviousCommand()).c_str()),
                                  llError);
            }
            return Step::Next;
        });
        if (sim != Sim::Other) return sim;
        return answered && wantsPin ? Sim::WantsPin : Sim::Other;
    };
    const Sim before = ask();
    if (before == Sim::Ready) {
        if (ready) *ready = true;
        return prReady;
    }
    // A PIN is spent only on a clear question.
    if (before != Sim::WantsPin) return prFailed;
    if (refusedBefore && refusedBefore()) return prWrongPIN;
    if (!IsPlausiblePIN(PIN)) {
        ProgramLogMessage(text::Format("%s. The SIM asks for a PIN, but the PIN of the settings is not 4 to 8 "
                                       "digits; it is not sent",
                                       PortName().c_str()),
                          llError);
        return prFailed;
    }
    if (sending && !sending()) return prFailed;
    ModemError error;
    // A result of the question sent again must not count as the PIN's answer.
    SettleBeforeNext(timings_.settle);
    simSaidReady_ = false;
    if (!ExecCommand("AT+CPIN=" + PIN, error, "")) {
        return error.kind == maCMEError && error.code == 16 ? prWrongPIN : prFailed;
    }
    // An OK the modem sent again may have answered it: the SIM says whether it took it.
    // The PIN's own answer may come late and answer the question instead: asked
    // again while the answer is not clear.
    Sim after = Sim::Other;
    for (int attempt = 0; attempt < 3 && after == Sim::Other; ++attempt) {
        SettleBeforeNext(timings_.settle);
        after = ask();
    }
    if (after == Sim::Refused) return prWrongPIN;
    if (after == Sim::WantsPin) {
        ProgramLogMessage(text::Format("%s. The SIM still asks for the PIN after it was answered with OK: it counts "
                                       "as refused",
                                       PortName().c_str()),
                          llError);
        return prWrongPIN;
    }
    if ((after == Sim::Ready || simSaidReady_) && ready) *ready = true;
    return prSet;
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
            const int code = ErrorNumberOf(a.answerType, a.code);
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
    if (emptySlot) settleNext_ = std::chrono::milliseconds(0);
    return result;
}

void TModemController::ReadStorage(const std::string& storage, std::vector<TPDUSMS>& messages) {
    int used = 0, total = 0;
    if (!SetPrimaryReadableStorage(storage, used, total) || used == 0) return;
    if (auto listed = ListStorage(storage)) {
        for (TPDUSMS& m : *listed) messages.push_back(std::move(m));
    }
}

std::optional<std::vector<TPDUSMS>> TModemController::ListStorage(const std::string& storage) {
    std::vector<TPDUSMS> listed;
    std::optional<TPDUSMS> header;  // its message is the next line
    bool ok = false;
    // What is deleted follows from the listing: a result the modem sends again must
    // not end it.
    SettleBeforeNext(timings_.settle);
    Exchange("AT+CMGL=4", [&](const TModemAnswer& a) {
        if (IsFinalAnswer(a.answerType)) {
            ok = a.answerType == maOK;
            const int code = ErrorNumberOf(a.answerType, a.code);
            ErrorAnswer(a, code != 321 && code != 500);
            return Step::End;
        }
        if (a.answerType == maCMGL) {
            // <index>,<stat>,[<alpha>],<length>
            header.reset();
            const auto fields = Fields(a.code);
            const std::optional<int> index = text::TryStrToInt(fields[0]);
            if (fields.size() >= 3 && index && *index >= 0)
                header = TPDUSMS::Create(storage, *index, NumberOr(fields[1], 0), NumberOr(fields.back(), 0), "");
        } else if (a.answerType == maElseData && header) {
            header->PDUData = a.full;
            // A slot listed twice counts once.
            if (std::none_of(listed.begin(), listed.end(), [&](const TPDUSMS& m) { return m.index == header->index; }))
                listed.push_back(std::move(*header));
            header.reset();
        }
        return Step::Next;
    });
    if (!ok) return std::nullopt;
    return listed;
}

std::vector<TPDUSMS> TModemController::ReadAllStoredSMSes() {
    std::vector<TPDUSMS> messages;
    ModemError error;
    if (!ProbeModem() || !SetPDUMode(error)) return messages;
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
        m.pdu = message.PDUData;
        const TEquipmentID id{message.storage, message.index, message.PDUData};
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
            sms.equipmentIDs.push_back(TEquipmentID{part.storage, part.index, part.pdu});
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
    std::optional<std::vector<TPDUSMS>> listed;
    if (!smsForDelete.PDUData.empty()) listed = ListStorage(smsForDelete.storage);
    return DeleteListedSlot(smsForDelete, listed);
}

bool TModemController::DeleteListedSlot(const TEquipmentID& id, const std::optional<std::vector<TPDUSMS>>& listed) {
    const std::string port = PortName();
    if (!id.PDUData.empty()) {
        const bool holds = listed && std::any_of(listed->begin(), listed->end(), [&](const TPDUSMS& m) {
                               return m.index == id.index && m.PDUData == id.PDUData;
                           });
        if (!holds) {
            ProgramLogMessage(text::Format("%s. SMS in \"%s\"(%d) not deleted: the slot does not show the message read "
                                           "there",
                                           port.c_str(), id.storage.c_str(), id.index),
                              llError);
            return false;
        }
    }
    if (ExecCommand("AT+CMGD=" + std::to_string(id.index))) {
        ProgramLogMessage(text::Format("%s. SMS deleted from \"%s\"(%d)", port.c_str(), id.storage.c_str(), id.index),
                          llDebug);
        return true;
    }
    ProgramLogMessage(text::Format("%s. Cannot delete SMS from \"%s\"(%d)", port.c_str(), id.storage.c_str(), id.index),
                      llError);
    return false;
}

int TModemController::DeleteSMSes(const std::vector<TEquipmentID>& smsListForDelete,
                                  std::vector<TEquipmentID>* deleted) {
    const std::string current = GetCurrentReadableStorage();
    int count = 0;
    // Storage by storage, each listed once to see that its slots still hold what was read.
    std::vector<std::string> storages;
    for (const TEquipmentID& id : smsListForDelete) {
        if (std::find(storages.begin(), storages.end(), id.storage) == storages.end()) storages.push_back(id.storage);
    }
    for (const std::string& storage : storages) {
        int used = 0, total = 0;
        if (!SetPrimaryReadableStorage(storage, used, total)) continue;
        const bool known = std::any_of(smsListForDelete.begin(), smsListForDelete.end(), [&](const TEquipmentID& id) {
            return id.storage == storage && !id.PDUData.empty();
        });
        const std::optional<std::vector<TPDUSMS>> listed = known ? ListStorage(storage) : std::nullopt;
        for (const TEquipmentID& id : smsListForDelete) {
            if (id.storage != storage || !DeleteListedSlot(id, listed)) continue;
            ++count;
            if (deleted) deleted->push_back(id);
        }
    }
    int used = 0, total = 0;
    if (!current.empty()) SetPrimaryReadableStorage(current, used, total);
    return count;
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

namespace {

struct Cause {
    int code;
    const char* text;  // the verbose form (AT+CMEE=2)
    bool permanent;    // no retry mends it
};

// TS 27.007, 9.2: the +CME causes. The SIM causes that a check of the PIN mends
// (5, 10-13, 17, 18) are no permanent ones.
constexpr Cause kCmeCauses[] = {
    {0, "phone failure", true},
    {1, "no connection to phone", true},
    {2, "phone adaptor link reserved", false},
    {3, "operation not allowed", true},
    {4, "operation not supported", true},
    {5, "PH-SIM PIN required", false},
    {6, "PH-FSIM PIN required", true},
    {7, "PH-FSIM PUK required", true},
    {10, "SIM not inserted", false},
    {11, "SIM PIN required", false},
    {12, "SIM PUK required", false},
    {13, "SIM failure", false},
    {14, "SIM busy", false},
    {15, "SIM wrong", true},
    {16, "incorrect password", true},
    {17, "SIM PIN2 required", false},
    {18, "SIM PUK2 required", false},
    {20, "memory full", false},
    {21, "invalid index", false},
    {22, "not found", false},
    {23, "memory failure", false},
    {24, "text string too long", true},
    {25, "invalid characters in text string", true},
    {26, "dial string too long", true},
    {27, "invalid characters in dial string", true},
    {30, "no network service", false},
    {31, "network timeout", false},
    {32, "network not allowed - emergency calls only", false},
    {40, "network personalization PIN required", true},
    {41, "network personalization PUK required", true},
    {42, "network subset personalization PIN required", true},
    {43, "network subset personalization PUK required", true},
    {44, "service provider personalization PIN required", true},
    {45, "service provider personalization PUK required", true},
    {46, "corporate personalization PIN required", true},
    {47, "corporate personalization PUK required", true},
    {100, "unknown", false},
    {103, "Illegal MS", true},
    {106, "Illegal ME", true},
    {107, "GPRS services not allowed", false},
    {111, "PLMN not allowed", true},
    {112, "Location area not allowed", true},
    {113, "Roaming not allowed in this location area", true},
    {132, "service option not supported", true},
    {133, "requested service option not subscribed", true},
    {134, "service option temporarily out of order", false},
    {148, "unspecified GPRS error", false},
    {149, "PDP authentication failure", true},
    {150, "invalid mobile class", true},
};

// TS 27.005, 3.2.5: the +CMS causes; 1-127 are the network's (TS 24.011, E.2) and
// 128-255 the service centre's (TS 23.040, 9.2.3.22). A congestion, a temporary
// failure and the like say "later" (17, 22, 27, 38, 41, 42, 47, 192, 194, ...);
// the SIM causes (310-313, 316-318) are mended by a check of the PIN.
constexpr Cause kCmsCauses[] = {
    {1, "unassigned (unallocated) number", true},
    {8, "operator determined barring", true},
    {10, "call barred", true},
    {17, "network failure", false},
    {21, "short message transfer rejected", true},
    {22, "memory capacity exceeded", false},
    {27, "destination out of service", false},
    {28, "unidentified subscriber", true},
    {29, "facility rejected", true},
    {30, "unknown subscriber", true},
    {38, "network out of order", false},
    {41, "temporary failure", false},
    {42, "congestion", false},
    {47, "resources unavailable, unspecified", false},
    {50, "requested facility not subscribed", true},
    {69, "requested facility not implemented", true},
    {81, "invalid short message transfer reference value", true},
    {95, "invalid message, unspecified", true},
    {96, "invalid mandatory information", true},
    {97, "message type non-existent or not implemented", true},
    {98, "message not compatible with short message protocol state", true},
    {99, "information element non-existent or not implemented", true},
    {111, "protocol error, unspecified", true},
    {127, "interworking, unspecified", true},
    {128, "telematic interworking not supported", true},
    {129, "short message type 0 not supported", true},
    {130, "cannot replace short message", true},
    {143, "unspecified TP-PID error", true},
    {144, "data coding scheme (alphabet) not supported", true},
    {145, "message class not supported", true},
    {159, "unspecified TP-DCS error", true},
    {160, "command cannot be actioned", true},
    {161, "command unsupported", true},
    {175, "unspecified TP-Command error", true},
    {176, "TPDU not supported", true},
    {192, "SC busy", false},
    {193, "no SC subscription", true},
    {194, "SC system failure", false},
    {195, "invalid SME address", true},
    {196, "destination SME barred", true},
    {197, "SM rejected-duplicate SM", true},
    {198, "TP-VPF not supported", true},
    {199, "TP-VP not supported", true},
    {208, "SIM SMS storage full", false},
    {209, "no SMS storage capability in SIM", false},
    {210, "error in MS", false},
    {211, "memory capacity exceeded", false},
    {212, "SIM application toolkit busy", false},
    {213, "SIM data download error", false},
    {255, "unspecified error cause", false},
    {300, "ME failure", true},
    {301, "SMS service of ME reserved", true},
    {302, "operation not allowed", true},
    {303, "operation not supported", true},
    {304, "invalid PDU mode parameter", true},
    {305, "invalid text mode parameter", true},
    {310, "SIM not inserted", false},
    {311, "SIM PIN required", false},
    {312, "PH-SIM PIN required", false},
    {313, "SIM failure", false},
    {314, "SIM busy", false},
    {315, "SIM wrong", true},
    {316, "SIM PUK required", false},
    {317, "SIM PIN2 required", false},
    {318, "SIM PUK2 required", false},
    {320, "memory failure", false},
    {321, "invalid memory index", false},
    {322, "memory full", false},
    {330, "SMSC address unknown", true},
    {331, "no network service", false},
    {332, "network timeout", false},
    {340, "no +CNMA acknowledgement expected", false},
    {500, "unknown error", false},
};

// Causes beyond the standard's that modems give for refusals that no retry mends.
constexpr int kVendorPermanent[] = {528, 529, 533, 534, 536, 537, 540};

// The SIM causes of each kind that a check of the PIN mends.
constexpr int kCmeSimState[] = {5, 10, 11, 12, 13, 17, 18};
constexpr int kCmsSimState[] = {310, 311, 312, 313, 316, 317, 318};

template <size_t N>
const Cause* FindCause(const Cause (&table)[N], int code) {
    for (const Cause& c : table)
        if (c.code == code) return &c;
    return nullptr;
}

// A verbose text as it is compared: lower case, "(U)SIM" as "SIM", every run of
// blanks and punctuation as one blank.
std::string CauseKey(std::string_view text) {
    std::string lower = text::AsciiLower(text::Trim(text));
    for (size_t at = lower.find("(u)"); at != std::string::npos; at = lower.find("(u)")) lower.erase(at, 3);
    std::string key;
    for (char c : lower) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+';
        if (word) key += c;
        else if (!key.empty() && key.back() != ' ') key += ' ';
    }
    while (!key.empty() && key.back() == ' ') key.pop_back();
    return key;
}

template <size_t N>
int CauseByText(const Cause (&table)[N], std::string_view text) {
    const std::string key = CauseKey(text);
    for (const Cause& c : table)
        if (CauseKey(c.text) == key) return c.code;
    return -1;
}

}  // namespace

int TModemController::ErrorNumberOf(TModemAnswerType kind, std::string_view text) {
    if (const std::optional<int> number = text::TryStrToInt(text::Trim(text))) return *number;
    if (kind == maCMEError) return CauseByText(kCmeCauses, text);
    if (kind == maCMSError) return CauseByText(kCmsCauses, text);
    return -1;
}

bool TModemController::IsSimStateError(const ModemError& error) {
    const auto in = [&](const auto& list) {
        return std::find(std::begin(list), std::end(list), error.code) != std::end(list);
    };
    if (error.kind == maCMEError) return in(kCmeSimState);
    if (error.kind == maCMSError) return in(kCmsSimState);
    return false;
}

bool TModemController::IsPermanentError(const ModemError& error) {
    if (std::find(std::begin(kVendorPermanent), std::end(kVendorPermanent), error.code) !=
        std::end(kVendorPermanent))
        return error.kind == maCMEError || error.kind == maCMSError;
    const Cause* cause = error.kind == maCMEError   ? FindCause(kCmeCauses, error.code)
                         : error.kind == maCMSError ? FindCause(kCmsCauses, error.code)
                                                    : nullptr;
    return cause && cause->permanent;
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

bool TModemController::SetPDUMode(ModemError& error) { return ExecCommand("AT+CMGF=0", error, ""); }
bool TModemController::SetTextMode(ModemError& error) { return ExecCommand("AT+CMGF=1", error, ""); }
bool TModemController::SetGSMCharset(ModemError& error) { return ExecCommand("AT+CSCS=\"GSM\"", error, ""); }
bool TModemController::SetUCS2Charset(ModemError& error) { return ExecCommand("AT+CSCS=\"UCS2\"", error, ""); }
bool TModemController::SetTextModeParameters(int firstOctet, int validity, int protocol, int dcs,
                                             ModemError& error) {
    return ExecCommand(text::Format("AT+CSMP=%d,%d,%d,%d", firstOctet, validity, protocol, dcs), error, "");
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

int TModemController::SendPartToModem(const std::string& header, const std::string& body, ModemError& error,
                                      bool& went) {
    int result = -1;
    went = false;
    submitUnanswered_ = false;
    submitAnsweredTwice_ = false;
    bool prompt = false;
    bool ok = false;
    try {
        error = ModemError{};
        // The answer to the message decides whether it went: no result of an earlier
        // command that the modem sends again may be taken for it, nor for the prompt.
        // One that came later than the settle would land while the message is on the
        // air; twice the settle keeps those off too.
        SettleBeforeNext(2 * timings_.settle);
        Exchange(header, [&](const TModemAnswer& a) {
            if (IsFinalAnswer(a.answerType)) {
                if (a.answerType != maOK && a.answerType != maError) error = ErrorAnswer(a);
                return Step::End;
            }
            if (a.answerType == maElseData && IsPrompt(a.full)) {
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
            bool twice = false;      // a second +CMGS line, or one before an error
            uint64_t answerLines = 0;  // the results that made the answer
            const uint64_t resultsBefore = ResultsSeen();
            const bool finished = Exchange(
                body + kCtrlZ,
                [&](const TModemAnswer& a) {
                    if (a.answerType == maCMGS) {
                        ++answerLines;
                        if (cmgs) twice = true;
                        cmgs = true;
                        if (!twice) result = MessageReferenceOf(a.code);
                    }
                    if (!IsFinalAnswer(a.answerType)) return Step::Next;
                    ++answerLines;
                    ok = a.answerType == maOK;
                    if (!ok && cmgs) twice = true;
                    if (!ok && a.answerType != maError) error = ErrorAnswer(a);
                    return Step::End;
                },
                Limits{timings_.submitAnswerWait, timings_.submitAnswerWait, true});
            // A result the modem sends again, of an earlier command or of this one,
            // cannot be told from the answer: a second result within the settle after
            // it leaves the outcome unknown.
            if (finished && !twice) {
                Settle(true, timings_.settle);
                twice = ResultsSeen() - resultsBefore > answerLines;
            }
            // The message was written: an OK, or any "+CMGS:" (with a second field, a
            // reference out of range or none at all, without its OK), says it went.
            // Sending it again would send it twice; only its reference may be unknown.
            went = (ok || cmgs) && !twice;
            if (went && result == kUnknownReference)
                ProgramLogMessage(text::Format("%s. The modem took the SMS without a message reference it could "
                                               "report on; no status report will be matched to it",
                                               PortName().c_str()),
                                  llInfo);
            // Unanswered when the message went out and nothing came back, or what came
            // back came twice.
            submitAnsweredTwice_ = lastCommandSent_ && twice;
            submitUnanswered_ = lastCommandSent_ && ((!finished && !cmgs) || twice);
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

int TModemController::SendPDUMessageToModem(const TPDUMessage& part, ModemError& error, bool* went) {
    error = ModemError{};
    submitUnanswered_ = false;
    bool taken = false;
    const int reference =
        part.pdu.empty() ? -1 : SendPartToModem(text::Format("AT+CMGS=%d", part.length), part.pdu, error, taken);
    if (went) *went = taken;
    return reference;
}

int TModemController::SendTextMessageToModem(const std::string& number, const std::string& text, ModemError& error,
                                             bool national, bool* went) {
    // 129: the type of a national number; without it the modem takes the number as
    // international when it starts with "+", and may do so for any other.
    bool taken = false;
    const int reference =
        SendPartToModem("AT+CMGS=\"" + number + "\"" + (national ? ",129" : ""), text, error, taken);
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
    state.answeredTwice = false;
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
            state.answeredTwice = submitAnsweredTwice_;
            isPermanentError = true;
            return true;
        }
        return false;
    };
    // A refusal: for good by its cause, and not while the SIM is not ready (its SMS
    // waits for the next check of the PIN).
    const auto refused = [&](const ModemError& error) {
        isPermanentError = IsPermanentError(error);
        return std::vector<int>{};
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
    ModemError error;
    if (!(gsm ? SetGSMCharset(error) : SetUCS2Charset(error))) return refused(error);

    if (usePDUMode && !state.textMode) {
        if (!SetPDUMode(error)) return refused(error);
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
            const int reference = SendPDUMessageToModem(parts[k], error, &went);
            if (unanswered()) return {};
            answered(went, [&] {
                state.refs.push_back(reference);
                state.started = true;
                state.pduSentUpTo = bounds[k].second;
            });
            if (!went) {
                if (error.code == 304) {
                    state.textMode = true;
                    break;
                }
                return refused(error);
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
    if (textCoding != coding && !SetUCS2Charset(error)) return refused(error);
    if (!SetTextMode(error)) return refused(error);
    if (!SetTextModeParameters(49, 173, 0, textCoding, error)) return refused(error);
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
        const int reference = SendTextMessageToModem(number, chunks[i], error, destination.national, &went);
        if (unanswered()) return {};
        answered(went, [&] {
            state.refs.push_back(reference);
            state.started = true;
            state.textChunksSent = i + 1;
        });
        if (!went) return refused(error);
    }
    if (state.refs.empty()) return {};
    return state.refs;
}

}  // namespace talvo::modem
