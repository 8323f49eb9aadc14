/*
 * Works through the service's delivery reports and incoming SMS, each in its own entry method that
 * logs errors instead of passing them on. For reports, statuses from the gateway and the modems
 * are gathered into one list, written to the journal, and a reply to the sender is queued when a
 * status changed. Incoming SMS are matched to users, stored together with the mails that forward
 * them, and only then acknowledged at their source. SMS that could not be forwarded are taken up
 * again by a separate pass. Work that fails is mostly left as it was, so that a later tick finds
 * it again, and the order of store first, acknowledge or reply afterwards depends on that.
 */
#include "server/DeliveryReports.h"

#include <pugixml.hpp>

#include <exception>
#include <mutex>
#include <set>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/Crypto.h"
#include "core/Exceptions.h"
#include "core/ModemSettings.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "core/XmlNames.h"
#include "data/FBConnection.h"
#include "gateway/GatewayAccess.h"
#include "messages/Templates.h"
#include "server/Replies.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {

using text::Format;

// Means that no status is known yet: ApplyDeliveryStatuses skips it, and combinePartStatuses
// returns it for an SMS whose parts are incomplete.
constexpr int32_t kStatusNone = 0;
constexpr int32_t kStatusExpired = 9;
constexpr int32_t kStatusWaitingForReport = 10;
constexpr int32_t kStatusDelivered = 11;

constexpr const char* kIncomingReplyTitle = "TalvoSMS server";

// A translated text with its one "%s" filled in. Never printf: a catalogue is data.
std::string fillIn(const std::string& pattern, const std::string& value) {
    // Only the first "%s" is replaced, so one inside the value stays as it is; a pattern without
    // any comes back unchanged.
    std::string out = pattern;
    if (const size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

void logError(const std::string& text) { ProgramLogMessage(text, llError); }
void logDebug(const std::string& text) { ProgramLogMessage(text, llDebug); }

int32_t readInteger(std::string_view what, const std::string& value) {
    // Blanks around the number are allowed; anything else that is no integer throws, with the
    // field named so that the log shows which one was bad.
    const std::optional<int32_t> n = text::TryStrToInt(text::Trim(value));
    if (!n) throw EConvertError(Format("'%s' is not a valid integer value for %s", value.c_str(),
                                       std::string(what).c_str()));
    return *n;
}

// "dd.mm.yyyy hh:nn:ss"; the seconds, and the whole time, may be missing.
TDateTime readDateTime(const std::string& value) {
    // Trimmed first, so that a leading blank is not taken for the one between date and time.
    const std::string t = text::Trim(value);
    const size_t blank = t.find(' ');
    TDateTime date = 0, time = 0;
    // For "05.03.2024 14:30" the blank is at position 10: the first ten characters are the date
    // and the rest is the time. Without a blank the whole text is the date and the time stays 0,
    // which is midnight.
    const bool ok = datetime::TryParseDottedDate(t.substr(0, blank), date) &&
                    (blank == std::string::npos || TryParseModemTime(t.substr(blank + 1), time));
    if (!ok) throw EConvertError(Format("'%s' is not a valid date and time", value.c_str()));
    return date + time;
}

// The answer of an XML operation; raises when it is no XML.
void loadAnswer(pugi::xml_document& doc, const TXMLData& xml) {
    // The parser works on a copy of the buffer, so the document does not depend on the answer
    // afterwards. An empty answer counts as a parse error too.
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!parsed) throw EConvertError(std::string("The answer is no XML: ") + parsed.description());
}

// Every element below `root` for which `isEntry` holds, in document order; the
// gateway may wrap its list in further elements.
template <typename Predicate>
std::vector<pugi::xml_node> entriesBelow(const pugi::xml_node& root, Predicate isEntry) {
    std::vector<pugi::xml_node> out;
    // Walked without recursion: the answer's depth is the gateway's to choose.
    for (pugi::xml_node n = root.first_child(); n;) {
        if (n.type() == pugi::node_element) {
            if (isEntry(n)) {
                // An entry is not searched for further entries inside it; the walk goes on behind
                // it.
                out.push_back(n);
            } else if (n.first_child()) {
                n = n.first_child();
                continue;
            }
        }
        while (n != root && !n.next_sibling()) n = n.parent();
        n = n == root ? pugi::xml_node() : n.next_sibling();
    }
    return out;
}

// An attribute by name, prefixes and letter case ignored.
pugi::xml_attribute attributeOf(const pugi::xml_node& node, const char* name) {
    // A missing attribute gives an empty handle, whose value is an empty text, so callers can read
    // it without a check of their own.
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        if (text::SameText(xml::LocalName(a.name()), name)) return a;
    return {};
}

}  // namespace

DeliveryReports::DeliveryReports(ServerHost& host, Replies& replies) : host_(host), replies_(replies) {}

// Asked of the host at each use; no connection is kept in a variable here.
FBConnection& DeliveryReports::db() { return host_.Database(); }

// ---------------------------------------------------------------- delivery reports

void DeliveryReports::OperateDeliveryReports() {
    try {
        // Runs before this tick's statuses are applied, so it deals with replies left over from
        // earlier and not with those the steps below are about to create.
        SendOwedDeliveryReplies();
        std::vector<DeliveryStatus> statuses = OperateDeliveryReportsFromGateway();
        // Still reached when the gateway fails, because the gateway step catches its own errors
        // and returns an empty list.
        const std::vector<DeliveryStatus> fromModem = OperateDeliveryReportsFromModem();
        statuses.insert(statuses.end(), fromModem.begin(), fromModem.end());
        ApplyDeliveryStatuses(statuses);
    } catch (const std::exception& e) {
        logError(std::string("OperateDeliveryReports: unhandled error: ") + e.what());
    }
}

std::vector<DeliveryStatus> DeliveryReports::OperateDeliveryReportsFromGateway() {
    try {
        TalvoRelaygateSoapPtr gateway = host_.Gateway().SMSGateway();
        if (!gateway) return {};
        const std::string ids = db().GetSmsIdsForDeliveryReportFromGateway(deliveryReportDays_);
        // With no message waiting for a report, the gateway is not called at all.
        if (ids.empty()) return {};

        TXMLData answer;
        try {
            const GatewayConfig settings = host_.GatewaySettings();
            const SealedCredentials k = SealedCredentials::Make(settings.serviceLogin, settings.servicePassword);
            // The same lock as the SMS notification worker uses, so the two do not call the
            // gateway at once. It ends with the try block and is already free when the handler
            // below runs.
            std::lock_guard<std::recursive_mutex> lock(gCriticalSectionAdminNotifySMS);
            answer = gateway->SMS_ResultDelivery(k.login, k.password, ids, k.salt);
        } catch (const std::exception& e) {
            logError(std::string("Unable to send request to gateway: ") + e.what());
            host_.SendAdminNotification(Format("%s: (%s) %s", _("Unable to send request to gateway").c_str(),
                                               ExceptionClassName(e).c_str(), e.what()),
                                        true, false);
            // No status is made up for the messages asked about, so none of their rows changes.
            return {};
        }

        // Only the rows asked about: an answer must not touch other rows.
        std::set<int32_t> asked;
        // With "12,15" asked and an answer for 12 and 99, the status of 12 is passed on and 99 is
        // only logged.
        for (const std::string& id : text::Split(ids, ","))
            if (const auto n = text::TryStrToInt(id)) asked.insert(*n);
        std::vector<DeliveryStatus> statuses;
        for (const DeliveryStatus& s : ProceedXMLDeliveryReportFromGateway(answer)) {
            if (asked.count(s.first)) statuses.push_back(s);
            else logError(Format("Delivery report for message %d that was not asked for is ignored.", s.first));
        }
        return statuses;
    } catch (const std::exception& e) {
        logError(std::string("OperateDeliveryReportsFromGateway: unhandled error: ") + e.what());
        return {};
    }
}

std::vector<DeliveryStatus> DeliveryReports::ProceedXMLDeliveryReportFromGateway(const TXMLData& xml) {
    std::vector<DeliveryStatus> statuses;
    pugi::xml_document doc;
    try {
        loadAnswer(doc, xml);
    } catch (const std::exception& e) {
        logError(std::string("Cannot parse response from service: ") + e.what());
        // An answer that cannot be parsed gives no statuses, which the caller treats like an
        // answer without entries.
        return statuses;
    }
    std::set<int32_t> seen;
    // An entry is known by its SMSDelivery child, whatever the element itself is called.
    const auto entries = entriesBelow(doc, [](const pugi::xml_node& n) {
        return static_cast<bool>(xml::ChildByLocalName(n, "SMSDelivery"));
    });
    for (const pugi::xml_node& entry : entries) {
        // One try for each entry: a bad number or a missing id costs only that entry, and the
        // others still count.
        try {
            const int32_t status = readInteger("SMSDelivery", xml::TextOf(xml::ChildByLocalName(entry, "SMSDelivery")));
            const pugi::xml_node idNode = xml::ChildByLocalName(entry, "UserMessageID");
            if (!idNode) throw EConvertError("UserMessageID is missing");
            const int32_t id = readInteger("UserMessageID", xml::TextOf(idNode));
            // The first readable status of an id wins, and later ones are dropped silently. The id
            // is noted only after both values were read, so a broken entry does not block a good
            // one that follows.
            if (seen.insert(id).second) statuses.emplace_back(id, status);
        } catch (const std::exception& e) {
            logError(std::string("Cannot parse response from service: ") + e.what());
        }
    }
    return statuses;
}

// Reduces the statuses of an SMS sent in several parts to one. The pairs must come in rising part
// order starting at 1. With 3 parts and the statuses 11, 9, 11 the result is 9: delivered gives
// way to the next status, and another one then stays. All three at 11 give 11.
int32_t DeliveryReports::combinePartStatuses(int32_t parts, const std::vector<std::pair<int32_t, int32_t>>& statuses) {
    int32_t combined = kStatusNone;
    int32_t expected = 1;
    // Fewer statuses than parts means that at least one part is missing, so the result stays
    // kStatusNone.
    if (static_cast<int64_t>(statuses.size()) >= parts) {
        for (const auto& [part, status] : statuses) {
            // Skips repeated parts and parts after a gap. For 3 parts, the part numbers 1, 1, 3
            // leave expected at 2 instead of 4, and the SMS counts as incomplete.
            if (part != expected) continue;
            ++expected;
            if (combined == kStatusNone || combined == kStatusDelivered) combined = status;
        }
    }
    return expected == parts + 1 ? combined : kStatusNone;
}

std::vector<DeliveryStatus> DeliveryReports::OperateDeliveryReportsFromModem() {
    std::vector<DeliveryStatus> statuses;
    try {
        // Incomplete SMS are added with kStatusNone and skipped later. If a read fails midway, the
        // statuses gathered so far are still returned.
        for (const auto& [id, parts] : db().GetSmsIdsForDeliveryReportFromModem())
            statuses.emplace_back(id, combinePartStatuses(parts, db().GetModemSMSStatusesForSMSID(id)));
    } catch (const std::exception& e) {
        logError(std::string("OperateDeliveryReportsFromModem: unhandled error: ") + e.what());
    }
    return statuses;
}

void DeliveryReports::ApplyDeliveryStatuses(const std::vector<DeliveryStatus>& statuses) {
    for (const auto& [id, status] : statuses) {
        // One row that fails must not hold up the others; it is asked for again.
        try {
            if (status == kStatusNone) continue;
            // A stored status that cannot be read would lose the reply: the report
            // waits for the next tick instead.
            const std::optional<fb::Value> stored = db().historyParameter(id, "delivered_id");
            if (!stored) continue;
            const bool storedNull = std::holds_alternative<std::monostate>(*stored);
            const auto* storedCode = std::get_if<int64_t>(&*stored);
            // A change needs an earlier stored status: 10 followed by 11 is a change, 11 followed
            // by 11 is not. With null stored, 11 is written to the journal but no reply is owed.
            const bool changed = !storedNull && !(storedCode && *storedCode == status);
            // A first status that only says the report is still awaited is not written, so the
            // stored value stays null.
            if (storedNull && status == kStatusWaitingForReport) continue;
            std::unique_ptr<TSms> sms;
            bool owesReply = false;
            if (changed) {
                // A row that cannot be read decides nothing: stored without the reply
                // it owes, the status would never be answered. It waits for the next tick.
                std::optional<std::unique_ptr<TSms>> read = db().smsById(id);
                if (!read) continue;
                sms = std::move(*read);
                // SuppressResponse 0 lets both kinds of reply through, 1 only those for a status
                // other than delivered, and 2 or more none. With 1, status 9 is answered and 11 is
                // not.
                owesReply = sms && ((status == kStatusDelivered && sms->SuppressResponse() == 0) ||
                                    (status != kStatusDelivered && sms->SuppressResponse() < 2));
            }
            // Answered only once the status is in the journal; the reply is owed in
            // that commit, so that a crash before it is queued does not lose it.
            if (db().SetDeliveryStatusForMessage(id, status, owesReply).empty()) continue;
            // An unchanged status was written again, but it is neither marked for the journal nor
            // answered.
            if (!changed) continue;

            db().MarkMessageAsReadyForAutoJournal(id);
            // The read succeeded but found no row, so there is no sender to answer; the log entry
            // is all that is left to do.
            if (!sms) {
                logError("Cannot get data from DB for message Id :" + std::to_string(id));
                continue;
            }
            if (owesReply) answerDeliveryStatus(*sms, {id, status});
        } catch (const std::exception& e) {
            logError(std::string("ApplyDeliveryStatuses: unhandled error: ") + e.what());
        }
    }
}

void DeliveryReports::SendOwedDeliveryReplies() {
    try {
        for (const auto& [id, status] : db().GetPendingDeliveryReplies()) {
            // Asked before each reply, so that a long list does not hold up a stop. The entries
            // not reached stay pending for a later call.
            if (host_.CheckIfServicePauseOrStop()) break;
            const OwedReply owed{id, status};
            // A row that is gone owes nothing; a failed read decides nothing.
            const std::optional<std::unique_ptr<TSms>> read = db().smsById(id);
            if (!read) continue;
            const std::unique_ptr<TSms>& sms = *read;
            if (!sms) {
                // Without this the entry would come back at every call, as there is no SMS left to
                // build a reply from.
                db().RemovePendingReply(owed);
                continue;
            }
            ProgramLogMessage(Format("The delivery reply of SMS %d was not queued before the restart; it is "
                                     "queued now.",
                                     static_cast<int>(id)),
                              llInfo);
            answerDeliveryStatus(*sms, owed);
        }
    } catch (const std::exception& e) {
        logError(std::string("SendOwedDeliveryReplies: unhandled error: ") + e.what());
    }
}

// Turns the status into the reply's type and wording: 11 gives the success reply, 9 the error
// reply with the expired text, and any other value the error reply with the failed text. Both the
// fresh path and the leftover path end here, so they answer alike.
void DeliveryReports::answerDeliveryStatus(const TSms& sms, const OwedReply& owed) {
    const int32_t status = owed.deliveryStatus;
    const char* replyType = status == kStatusDelivered ? TUtils::SMS_SENT_OK : TUtils::SMS_SENT_ERROR;
    const TSmsStatusType statusType = status == kStatusExpired     ? tpExpired
                                      : status == kStatusDelivered ? tpDeliveredToMobile
                                                                   : tpDeliveryFailed;
    replies_.SendOwedReply(sms.SenderEmail(), sms, statusType, replyType, _("Deliv"), owed);
}

// ---------------------------------------------------------------- incoming SMS

std::vector<TIncomingSMSInfo> DeliveryReports::GetIncomingSMSes() {
    // A failed gateway call gives an empty list, so the SMS from the modems are still handled in
    // the same tick.
    std::vector<TIncomingSMSInfo> list = GetIncomingSMSesFromSMSGateway();
    std::vector<TIncomingSMSInfo> fromModems = db().GetIncomingModemSMSList();
    list.insert(list.end(), std::make_move_iterator(fromModems.begin()), std::make_move_iterator(fromModems.end()));
    return list;
}

std::vector<TIncomingSMSInfo> DeliveryReports::GetIncomingSMSesFromSMSGateway() {
    TalvoRelaygateSoapPtr gateway = host_.Gateway().SMSGateway();
    if (!gateway) return {};
    TXMLData answer;
    try {
        const GatewayConfig settings = host_.GatewaySettings();
        const SealedCredentials k = SealedCredentials::Make(settings.serviceLogin, settings.servicePassword);
        std::lock_guard<std::recursive_mutex> lock(gCriticalSectionAdminNotifySMS);
        // Fetching does not acknowledge anything; that is a separate call made once the SMS are
        // stored.
        answer = gateway->GetUncollectedIncomingMessages(k.login, k.password, k.salt);
    } catch (const std::exception& e) {
        logError(std::string("Unable to get incoming messages from gateway: ") + e.what());
        return {};
    }
    return parseIncomingMessages(answer);
}

std::vector<TIncomingSMSInfo> DeliveryReports::parseIncomingMessages(const TXMLData& xml) {
    std::vector<TIncomingSMSInfo> list;
    pugi::xml_document doc;
    try {
        loadAnswer(doc, xml);
    } catch (const std::exception& e) {
        logError(std::string("Cannot parse incoming SMSes: ") + e.what());
        return list;
    }
    // An entry needs both an ID attribute and a Body child, whatever its element is called;
    // wrappers around the list are passed through.
    const auto entries = entriesBelow(doc, [](const pugi::xml_node& n) {
        return attributeOf(n, "ID") && xml::ChildByLocalName(n, "Body");
    });
    for (const pugi::xml_node& entry : entries) {
        try {
            TIncomingSMSInfo sms;
            // The ID and the count must be readable numbers and the date must parse, or the entry
            // is logged and left out. As it never reaches the list, it is not acknowledged either.
            // A missing sender or recipient only gives an empty text.
            sms.smsID = readInteger("ID", attributeOf(entry, "ID").value());
            sms.smsCount = readInteger("Count", attributeOf(entry, "Count").value());
            sms.smsDate = readDateTime(attributeOf(entry, "Date").value());
            sms.smsSender = text::Trim(attributeOf(entry, "Sender").value());
            sms.smsReceiver = text::Trim(attributeOf(entry, "Recipient").value());
            // Only a body of text counts; one holding elements is empty.
            const pugi::xml_node body = xml::ChildByLocalName(entry, "Body");
            sms.smsText = xml::FirstElement(body) ? std::string() : text::Trim(xml::TextOf(body));
            // Decides later where the SMS is acknowledged: at the gateway or in the modem table.
            sms.source = iisGateway;
            list.push_back(std::move(sms));
        } catch (const std::exception& e) {
            logError(std::string("Cannot parse incoming SMSes: ") + e.what());
        }
    }
    return list;
}

void DeliveryReports::OperateIncomingSMSes() {
    try {
        // Ids are collected for each source, because an id is only meaningful to the source it
        // came from.
        std::vector<int32_t> fromGateway, fromModems;
        for (const TIncomingSMSInfo& sms : GetIncomingSMSes()) {
            // An SMS whose acknowledgement got lost comes again: it is only
            // acknowledged again. When that cannot be told, it waits for the next tick.
            const std::optional<bool> stored = db().isIncomingSMSStored(sms);
            if (!stored) continue;
            // Both an SMS stored earlier and one processed now end up in the lists below. One that
            // could not be processed is left out and so stays unacknowledged.
            if (*stored)
                logDebug(Format("Incoming SMS %d from %s is already stored.", sms.smsID, sms.smsSender.c_str()));
            else if (!ProcessIncomingSMS(sms))
                continue;
            (sms.source == iisGateway ? fromGateway : fromModems).push_back(sms.smsID);
        }
        // Comes after all the rows are stored. A crash in between brings the SMS again, and it is
        // then recognised as stored and not forwarded twice. An acknowledgement sent first could
        // lose it.
        if (!fromGateway.empty()) UpdateIncomingSMSesStatusOnGateway(fromGateway);
        if (!fromModems.empty()) db().SetProcessedIncomingModemSMSList(fromModems);
    } catch (const std::exception& e) {
        logError(std::string("OperateIncomingSMSes: unhandled error: ") + e.what());
    }
}

bool DeliveryReports::UpdateIncomingSMSesStatusOnGateway(const std::vector<int32_t>& ids) {
    std::vector<std::string> texts;
    for (int32_t id : ids) texts.push_back(std::to_string(id));
    // The ids go out as one text separated by semicolons: 7 and 9 become "7;9".
    const std::string processedSMSStr = text::Join(texts, ";");
    logDebug("UpdateIncomingSMSesStatusOnGateway: processedSMSStr: " + processedSMSStr);
    if (processedSMSStr.empty()) return false;
    try {
        TalvoRelaygateSoapPtr gateway = host_.Gateway().SMSGateway();
        // Thrown so that a missing gateway is logged by the handler below like a failed call, and
        // also returns false.
        if (!gateway) throw ESOAPHTTPException("No gateway has been chosen");
        const GatewayConfig settings = host_.GatewaySettings();
        const SealedCredentials k = SealedCredentials::Make(settings.serviceLogin, settings.servicePassword);
        std::lock_guard<std::recursive_mutex> lock(gCriticalSectionAdminNotifySMS);
        return gateway->UpdateIncomingMessagesStatus(k.login, k.password, k.salt, processedSMSStr);
    } catch (const std::exception& e) {
        logError(std::string("Unable to update incoming messages status on gateway: ") + e.what());
        // The caller does not act on this: the SMS stay unacknowledged and are taken care of when
        // they come again.
        return false;
    }
}

// Looks for the users an SMS is meant for in three steps: by the short name in its text, by its
// sender, by its receiver. The first step that finds anyone decides, and the results are not
// mixed. An empty list means that nobody was found.
std::vector<std::string> DeliveryReports::findAddresses(const TIncomingSMSInfo& sms) {
    std::shared_ptr<IXMLServerType> server = host_.Profile().Get_Server();
    std::vector<std::string> emails;
    const std::string shortName = text::Trim(
        TUtils::GetSubstringBetweenTags(sms.smsText, server->GetShortNameStartTag(), server->GetShortNameEndTag()));
    if (!shortName.empty()) {
        logDebug("GetEmailsByShortName: " + shortName);
        emails = db().GetEmailsByShortName(shortName);
    }
    // Also reached when the text has a short name that no user bears, so a mistyped name falls
    // back to the sender.
    if (emails.empty()) {
        logDebug("GetEmailsByIncomingSenderID: " + sms.smsSender);
        emails = db().GetEmailsByIncomingSenderID(sms.smsSender);
    }
    if (emails.empty()) {
        logDebug("GetEmailsByReceiverID: " + sms.smsReceiver);
        emails = db().GetEmailsByReceiverID(sms.smsReceiver);
    }
    return emails;
}

bool DeliveryReports::ProcessIncomingSMS(const TIncomingSMSInfo& sms, const std::vector<std::string>* addresses) {
    try {
        // Addresses given by the caller replace the search, even when the list is empty.
        std::vector<std::string> emails = addresses ? *addresses : findAddresses(sms);
        // One empty address stands for the default recipient. Without it the loop in
        // forwardIncomingSMS would not run and the default address would never be asked for.
        if (emails.empty()) emails.emplace_back();
        return forwardIncomingSMS(sms, emails, false);
    } catch (const std::exception& e) {
        logError(std::string("ProcessIncomingSMS: unhandled error: ") + e.what());
        return false;
    }
}

// Builds one mail for each usable address, then stores the SMS and queues the mails in a single
// database step. True means that the SMS is taken care of and may be acknowledged. False means
// that it was not stored or an error came up, and the source should keep it.
bool DeliveryReports::forwardIncomingSMS(const TIncomingSMSInfo& sms, const std::vector<std::string>& addresses,
                                         bool retry) {
    try {
        // OperateUnSentIncomingSMSes decrypts this with the same pass phrase; both sides have to
        // stay alike.
        const std::string cipherText = TCryptoUtils::EncryptText(sms.smsText, InstallationPassPhrase());
        // The mails go into the queue in the commit that stores the rows: a kill or
        // a failure between the two can neither lose them nor send them twice.
        std::vector<QueuedMail> mails;
        std::vector<std::string> refused;
        bool someoneMissing = false;
        const TDateTime keepTo = replies_.KeepTo();
        for (const std::string& address : addresses) {
            // A copy, because the default address may replace it; the store gets the addresses as
            // they came, the empty one included.
            std::string to = address;
            if (to.empty()) {
                to = host_.Profile().Get_Server()->Get_DefaultIncomingAddress();
                host_.WriteToLog("Incoming SMS without recipients will be sent to default recipient.", true, true);
                if (to.empty()) {
                    host_.WriteToLog("Default incoming address was not set. Please check settings.", true, true);
                    // Marks the SMS as not forwarded while the rest is still stored, so the method
                    // can return true and the later pass tries again.
                    someoneMissing = true;
                    continue;
                }
            }
            if (!TUtils::IsEmailValid(to)) {
                // A malformed address is logged but does not mark the SMS as unforwarded: with
                // this address alone, the SMS is stored as done without a mail.
                refused.push_back(to);
                continue;
            }
            // Chosen for each recipient, so two users can get differently worded mails for the
            // same SMS.
            const TemplatePtr tmpl = replies_.GetDefaultIncomingTemplate(to);
            const std::string text = tmpl->Convert({TTemplateParameter(tpPhone, sms.smsReceiver),
                                                    TTemplateParameter(tpSenderID, sms.smsSender),
                                                    TTemplateParameter(tpText, sms.smsText),
                                                    TTemplateParameter(tpSMSTime, datetime::ToString(sms.smsDate))});
            mails.push_back({text, to, fillIn(_("You received an SMS from %s"), sms.smsSender), kIncomingReplyTitle,
                             TUtils::SMS_INCOMING, false, keepTo});
        }
        // Forwarded unless someone is missing: then it is taken up again later.
        switch (db().storeIncomingSMS(addresses, sms, cipherText, !someoneMissing, mails, retry)) {
        // Nothing has been logged as queued at this point, and false keeps the SMS unacknowledged.
        case IncomingStoreResult::failed:
            logError(Format("Cannot save incoming SMS from %s to %s", sms.smsSender.c_str(), sms.smsReceiver.c_str()));
            return false;
        // Counts as success, so that the source is acknowledged, but skips the log lines below,
        // which speak of mails queued by this call.
        case IncomingStoreResult::forwardedBefore:
            return true;
        case IncomingStoreResult::stored:
            break;
        }
        // Logged only after the store succeeded, so the log does not name mails that were never
        // queued.
        for (const std::string& to : refused) replies_.LogQueued(to, false);
        for (const QueuedMail& mail : mails) {
            replies_.LogQueued(mail.to, true);
            host_.WriteToLog(fillIn(_("Incoming SMS was sent to %s."), mail.to), true, true);
        }
        return true;
    } catch (const std::exception& e) {
        logError(std::string("ProcessIncomingSMS: unhandled error: ") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- unsent incoming SMS

void DeliveryReports::OperateUnSentIncomingSMSes() {
    // Holds what is needed of a row after the dataset is closed.
    struct UnsentRow {
        int32_t id = 0, incomingId = 0, count = 0;
        TDateTime date = 0;
        std::string sender, receiver, text;
    };
    try {
        // Read whole and let the transaction go: each SMS is replaced below.
        std::vector<UnsentRow> rows;
        OpenDatasetPtr ds = db().GetIncomingNotSentSMSList();
        if (!ds) return;
        const std::string pass = InstallationPassPhrase();
        // An SMS stored for several users has a row for each: it is taken up once.
        std::set<std::tuple<int32_t, std::string, TDateTime>> seen;
        for (ds->First(); !ds->Eof(); ds->Next()) {
            // A row that cannot be read must not keep the others waiting.
            try {
                UnsentRow r;
                r.id = ds->FieldByName("id").AsInteger();
                r.incomingId = ds->FieldByName("incoming_id").AsInteger();
                r.count = ds->FieldByName("sms_count").AsInteger();
                r.date = ds->FieldByName("date_time").AsDateTime();
                r.sender = ds->FieldByName("sender_id").AsString();
                r.receiver = ds->FieldByName("receipient").AsString();
                // Two rows with the same incoming id, sender and date are one SMS stored for two
                // users; the second is skipped, since forwarding the first replaces both.
                if (!seen.emplace(r.incomingId, r.sender, r.date).second) continue;
                const std::string cipherText = ds->FieldByName("text").AsString();
                // An empty stored text is taken as it is and not passed to the decryption.
                r.text = cipherText.empty() ? cipherText : TCryptoUtils::DecryptText(cipherText, pass);
                rows.push_back(std::move(r));
            } catch (const std::exception& e) {
                logError(std::string("OperateUnSentIncomingSMSes: unhandled error: ") + e.what());
            }
        }
        db().CloseAndReleaseDataset(ds);
        // Starts after the dataset is closed, because each call writes to the rows that the list
        // was read from.
        for (const UnsentRow& r : rows)
            ProcessUnSentIncomingSMS(r.id, r.incomingId, r.count, r.date, r.sender, r.receiver, r.text);
    } catch (const std::exception& e) {
        logError(std::string("OperateUnSentIncomingSMSes: unhandled error: ") + e.what());
    }
}

// Tries once more to find recipients for a stored SMS, for example after a user was given the
// matching sender or receiver.
void DeliveryReports::ProcessUnSentIncomingSMS(int32_t /*rowId*/, int32_t incomingId, int32_t count, TDateTime date,
                                               const std::string& sender, const std::string& receiver,
                                               const std::string& text) {
    try {
        // iisGateway or iisDB makes no difference once the SMS is stored.
        const TIncomingSMSInfo sms(incomingId, count, date, sender, receiver, text, iisGateway);
        const std::vector<std::string> addresses = findAddresses(sms);
        // Unlike ProcessIncomingSMS, this does not fall back to the default address: with nobody
        // found, the rows stay unsent and are looked at again in a later pass.
        if (addresses.empty()) return;
        // Every unsent row of the SMS is replaced, not only this one.
        forwardIncomingSMS(sms, addresses, true);
    } catch (const std::exception& e) {
        logError(std::string("ProcessUnSentIncomingSMS: unhandled error: ") + e.what());
    }
}

}  // namespace talvo
