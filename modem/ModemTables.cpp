/*
 * Keeps a modem's SMS traffic in three tables: modem_smses for messages, sent_sms_statuses for the
 * parts of a send, and modem_statuses for the modems. A queued row is read by GetSMSListForSend,
 * its outcome is written by RecordSendAttempt, and ApplyStatusReport later finds the part again by
 * port, message reference and number. The modem state methods look up a row first, then update it
 * or insert a new one. The id lookups return 0 for no row and -1 for a database error. Errors are
 * logged and become a return value, so callers must check that value.
 */
#include "modem/ModemTables.h"

#include <algorithm>
#include <cctype>

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::modem {

using fb::Params;
using text::Format;

namespace {

// A time of 0 stands for "not known" and is stored as NULL, so it can't be read back as a real
// date.
fb::Value TimeOrNull(TDateTime t) { return t == 0 ? fb::Null() : fb::Value(fb::Timestamp{t}); }

// Only -1 means "no status"; 0 is a real value and is stored as 0.
fb::Value StatusOrNull(int32_t status) { return status == -1 ? fb::Null() : fb::Value(int64_t{status}); }

// A modem's answer longer than its column, or not UTF-8, would make every write of the
// row fail, its IMEI's too: cut, and other bytes than ASCII's shown as "?".
std::string Column(const std::string& value, size_t width) {
    // Valid UTF-8 is cut by CutUtf8 rather than by substr, which counts bytes and could split a
    // multi-byte character.
    if (text::IsValidUtf8(value)) return fb::CutUtf8(value, width);
    std::string ascii = value;
    // Each high byte becomes one "?", so the length stays the same and the text is plain ASCII
    // afterwards. The cut by bytes below is then also a cut by characters: a Latin-1 "u" with
    // umlaut, byte 0xFC, turns into a single "?".
    for (char& c : ascii)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return ascii.substr(0, width);
}

// Some modems answer the IMEI with a "+CGSN: " prefix or in quotes.
std::string ImeiDigits(const std::string& imei) {
    // Keeps the digits in their order: "+CGSN: 123456789012345" gives "123456789012345". An answer
    // without digits gives an empty string, which is not treated as an error here.
    std::string digits;
    // The cast matters because isdigit is undefined for negative values, and a plain char above
    // 0x7F may be negative.
    for (char c : imei)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    // Digits past the fifteenth are dropped; a shorter result is returned as it is, since substr
    // accepts a count beyond the end.
    return digits.substr(0, 15);
}

// The report's number without its leading "+" and "0", so that "+49..." and "0049..."
// (and a national "0...") all end the same way.
std::string StripLeadingPlusAndZeros(const std::string& phone) {
    // Skips any mix of the two characters at the front: "+44771234" gives "44771234", "0771234"
    // gives "771234", and "+00" gives an empty string. Callers have to handle that empty result.
    size_t i = 0;
    while (i < phone.size() && (phone[i] == '+' || phone[i] == '0')) ++i;
    return phone.substr(i);
}

// Turns a statement that changed no row into an exception. Its callers run it inside a transaction
// before Commit, so one missing row stops the whole write instead of leaving a partly recorded
// send.
void ExpectRow(int64_t rowsAffected) {
    if (rowsAffected <= 0) throw Exception("RowsAffected <= 0");
}

}  // namespace

void TDBConnection::LogError(const std::string& text) { ProgramLogMessage(text, llError); }

// ---------------------------------------------------------------- queue

SMSForSendList TDBConnection::GetSMSListForSend(const std::string& comPort, const std::string& senderPhone) {
    // Rows come in id order, so lower ids are offered for sending first. An error is logged and
    // whatever was read before it is returned, which means an empty list can stand for an empty
    // queue or for a failed query.
    SMSForSendList list;
    try {
        // Equality rather than LIKE: a port or number never stands for a pattern.
        fb::Dataset ds = QuerySQL(
            "SELECT id, receiver_phone, text, expired_in FROM modem_smses WHERE sms_type = 3 "
            "AND com_port = :com_port AND sender_phone = :sender_phone ORDER BY id",
            {{"com_port", comPort}, {"sender_phone", senderPhone}});
        // Each row is copied into its own object, so the list does not depend on the dataset after
        // this method returns.
        for (ds.First(); !ds.Eof(); ds.Next())
            list.push_back(std::make_unique<TSMSForSend>(ds.FieldByName("id").AsInteger(),
                                                         ds.FieldByName("receiver_phone").AsString(),
                                                         ds.FieldByName("text").AsString(),
                                                         ds.FieldByName("expired_in").AsDateTime()));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetSMSListForSend: ") + e.what());
    }
    return list;
}

// ---------------------------------------------------------------- part statuses

bool TDBConnection::RemoveTemporarySentSMSStatuses(int32_t modemSMSID) {
    // True means at least one part row was deleted. False covers both a message that had no part
    // rows and a logged database error.
    try {
        return ExecSQL("DELETE FROM sent_sms_statuses WHERE modem_sms_id = :id", {{"id", int64_t{modemSMSID}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Can not get RemoveTemporarySentSMSStatuses: ") + e.what());
        return false;
    }
}

bool TDBConnection::AddMessageReferencesForStatus(int32_t modemSMSID, const std::vector<int32_t>& mesageReferences) {
    // Returning here keeps an empty list from opening a transaction and committing nothing as a
    // success.
    if (mesageReferences.empty()) return false;
    try {
        // All inserts share this one transaction. Rows of an earlier attempt are not removed here,
        // unlike in RecordSendAttempt, so they stay beside the new ones.
        auto tx = PrepareQuery();
        // Prepared once and executed for each part with new values.
        auto insert = DB().Prepare(*tx,
                                   "INSERT INTO sent_sms_statuses (modem_sms_id, part_number, message_reference) "
                                   "VALUES (:modem_sms_id, :part_number, :message_reference)");
        // The position in the list gives the part number: references 17 and 18 become part 1 with
        // 17 and part 2 with 18. The order of the vector must therefore be the order of the parts.
        for (size_t i = 0; i < mesageReferences.size(); ++i)
            ExpectRow(insert->Execute(*tx, {{"modem_sms_id", int64_t{modemSMSID}},
                                            {"part_number", static_cast<int64_t>(i + 1)},
                                            {"message_reference", int64_t{mesageReferences[i]}}}));
        // Reached only when each insert reported a row, since ExpectRow throws otherwise.
        tx->Commit();
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot AddMessageReferencesForStatus. ") + e.what());
        return false;
    }
}

// Moves the row from the queue to the sent state, after which GetSMSListForSend no longer selects
// it. The current sms_type is not checked, so repeating the call on an existing row also succeeds.
// False means no such row or a logged error.
bool TDBConnection::MarkOutgoingAsSent(int32_t smsID) {
    try {
        return ExecSQL("UPDATE modem_smses SET sms_type = 4 WHERE id = :id", {{"id", int64_t{smsID}}}) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot MarkOutgoingAsSent: %s", e.what()));
        return false;
    }
}

// Finds the part row by message and part number. If the same part was recorded more than once, the
// highest id, the latest row, is taken.
int32_t TDBConnection::GetSentSMSStatusID(int32_t modemSMSID, int32_t partNumber) {
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT FIRST 1 id FROM sent_sms_statuses WHERE modem_sms_id = :modem_sms_id AND part_number = :part "
            "ORDER BY id DESC",
            {{"modem_sms_id", int64_t{modemSMSID}}, {"part", int64_t{partNumber}}});
        // 0 tells the caller that no row exists, while -1 below tells it that the question could
        // not be answered.
        return ds.IsEmpty() ? 0 : ds.FieldByName("id").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Can not get SentSMSStatusID: ") + e.what());
        return -1;
    }
}

// Finds the part a report belongs to. ApplyStatusReport passes the number already stripped of its
// leading "+" and zeros, and it must not be empty: the LIKE pattern would then be a bare "%" and
// fit any receiver that isn't NULL.
int32_t TDBConnection::GetSentSMSStatusID(const std::string& comPort, const std::string& receiverPhone,
                                          int32_t messageReference) {
    // With the report's number "44771234" and a receiver "0771234", the receiver strips to
    // "771234" and equals the last six characters of the report. The other way round, report
    // "771234" is found by LIKE at the end of "+44771234". The length test keeps out receivers
    // that strip to nothing, whose empty ending would equal that of any report. Message references
    // repeat over time, so the newest message wins.
    try {
        // Either number may be the longer one: a national "07..." row gets its report
        // as "+447...", an international row may get it in national form. The
        // number is bound and its LIKE characters escaped: a report's address may be
        // alphanumeric and hold "%" or "_"; the receiver is compared as text.
        fb::Dataset ds = QuerySQL(
            "SELECT FIRST 1 s.id FROM sent_sms_statuses s INNER JOIN modem_smses ms ON ms.id = s.modem_sms_id "
            "WHERE ms.com_port = :com_port AND s.message_reference = :reference "
            "AND (ms.receiver_phone LIKE :number ESCAPE '\\' "
            "OR (CHAR_LENGTH(TRIM(LEADING '0' FROM TRIM(LEADING '+' FROM ms.receiver_phone))) > 0 "
            "AND RIGHT(CAST(:report AS VARCHAR(255)), "
            "CHAR_LENGTH(TRIM(LEADING '0' FROM TRIM(LEADING '+' FROM ms.receiver_phone)))) = "
            "TRIM(LEADING '0' FROM TRIM(LEADING '+' FROM ms.receiver_phone)))) "
            "ORDER BY ms.date_time DESC, ms.id DESC",
            {{"com_port", comPort},
             {"reference", int64_t{messageReference}},
             {"number", "%" + fb::EscapeLike(receiverPhone)},
             {"report", receiverPhone}});
        // Same convention as the lookup by part number: 0 for no match, -1 after an error.
        // ApplyStatusReport relies on the two being different.
        return ds.IsEmpty() ? 0 : ds.FieldByName("id").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Can not get SentSMSStatusID: ") + e.what());
        return -1;
    }
}

// Writes all four report columns at once, so a later report replaces an earlier one completely. A
// time of 0 or an original status of -1 clears the value stored before.
TDBConnection::ReportResult TDBConnection::UpdateSentSMSStatus(int32_t id, int32_t originalStatus,
                                                               int32_t talvosmsStatus, TDateTime statusIncomingTime,
                                                               TDateTime smsDeliveryTime) {
    try {
        const int64_t rows = ExecSQL("UPDATE sent_sms_statuses SET original_status = :original_status, "
                       "talvosms_status = :talvosms_status, status_incoming_time = :status_incoming_time, "
                       "sms_delivery_time = :sms_delivery_time WHERE id = :id",
                       {{"original_status", StatusOrNull(originalStatus)},
                        {"talvosms_status", int64_t{talvosmsStatus}},
                        {"status_incoming_time", TimeOrNull(statusIncomingTime)},
                        {"sms_delivery_time", TimeOrNull(smsDeliveryTime)},
                        {"id", int64_t{id}}});
        // The lookup and this update are separate statements. If the row was deleted in between,
        // for instance because RecordSendAttempt replaced the part rows, no row changes and the
        // report counts as unmatched, not as a database error.
        return rows > 0 ? ReportResult::Stored : ReportResult::NoMatch;
    } catch (const std::exception& e) {
        // A thrown error is reported as Failed, which keeps it distinct from a row that isn't
        // there.
        LogError(std::string("Cannot SetSentSMSStatus: ") + e.what());
        return ReportResult::Failed;
    }
}

// Looks up the part's latest row and updates it. The bool doesn't tell a missing part from a
// database error.
bool TDBConnection::SetSentSMSStatus(int32_t modemSMSID, int32_t partNumber, int32_t originalStatus,
                                     int32_t talvosmsStatus, TDateTime statusIncomingTime,
                                     TDateTime smsDeliveryTime) {
    int32_t id = GetSentSMSStatusID(modemSMSID, partNumber);
    // Covers both 0, no such part, and -1, a lookup that failed and was already logged.
    if (id <= 0) return false;
    return UpdateSentSMSStatus(id, originalStatus, talvosmsStatus, statusIncomingTime, smsDeliveryTime) ==
           ReportResult::Stored;
}

TDBConnection::ReportResult TDBConnection::ApplyStatusReport(const std::string& comPort,
                                                             const std::string& receiverPhone,
                                                             int32_t messageReference, int32_t originalStatus,
                                                             int32_t talvosmsStatus, TDateTime statusIncomingTime,
                                                             TDateTime smsDeliveryTime) {
    // An empty number would end every receiver and match any part with the reference.
    const std::string stripped = StripLeadingPlusAndZeros(receiverPhone);
    // Numbers such as "+", "000" or an empty one end here, before any query is made.
    if (stripped.empty()) return ReportResult::NoMatch;
    const int32_t id = GetSentSMSStatusID(comPort, stripped, messageReference);
    // The negative id has to be told apart from 0: Failed means the report may still find its part
    // later, NoMatch means the query ran and found none.
    if (id < 0) return ReportResult::Failed;
    if (id == 0) return ReportResult::NoMatch;
    return UpdateSentSMSStatus(id, originalStatus, talvosmsStatus, statusIncomingTime, smsDeliveryTime);
}

bool TDBConnection::SetSentSMSStatus(const std::string& comPort, const std::string& receiverPhone,
                                     int32_t messageReference, int32_t originalStatus, int32_t talvosmsStatus,
                                     TDateTime statusIncomingTime, TDateTime smsDeliveryTime) {
    return ApplyStatusReport(comPort, receiverPhone, messageReference, originalStatus, talvosmsStatus,
                             statusIncomingTime, smsDeliveryTime) == ReportResult::Stored;
}

// ---------------------------------------------------------------- send attempts

bool TDBConnection::RecordSendAttempt(const SendAttempt& attempt) {
    // Expiry outranks the references, so an expired attempt is recorded as unsent even if
    // references were filled in.
    const bool sent = !attempt.expired && !attempt.references.empty();
    // The cases are tested in order: expired, sent, permanent error, and what is left over keeps
    // the resend status. Sent with references 41 and 42 gives kStatusSentWaitingForReport, while a
    // passing error gives kStatusModemErrorResending.
    int32_t status = kStatusModemErrorResending;
    if (attempt.expired) status = kStatusExpiredInQueue;
    else if (sent) status = kStatusSentWaitingForReport;
    else if (attempt.isPermanentError) status = kStatusDeliveryFailed;
    // Every status but the resend one is final for the queue and takes the row out of it below.
    const bool done = status != kStatusModemErrorResending;

    // An unsent message still gets one row per part, each with kNoMessageReference, so its status
    // is recorded somewhere. A count of 0 or less is raised to 1 for the same reason. With three
    // unsent parts the vector holds -1 three times.
    std::vector<int32_t> references = sent ? attempt.references
                                           : std::vector<int32_t>(std::max(attempt.partsCount, 1), kNoMessageReference);
    try {
        auto tx = PrepareQuery();
        // The old part rows must go before the inserts, or a resent message would have two rows
        // for the same part. The row count isn't checked, because a first attempt has nothing to
        // delete.
        DB().Execute(*tx, "DELETE FROM sent_sms_statuses WHERE modem_sms_id = :id",
                     {{"id", int64_t{attempt.modemSMSID}}});
        auto insert = DB().Prepare(*tx,
                                   "INSERT INTO sent_sms_statuses (modem_sms_id, part_number, message_reference, "
                                   "talvosms_status) VALUES (:modem_sms_id, :part_number, :message_reference, "
                                   ":talvosms_status)");
        // The part number is the index plus one, and all parts of the attempt carry the same
        // status.
        for (size_t i = 0; i < references.size(); ++i)
            ExpectRow(insert->Execute(*tx, {{"modem_sms_id", int64_t{attempt.modemSMSID}},
                                            {"part_number", static_cast<int64_t>(i + 1)},
                                            {"message_reference", int64_t{references[i]}},
                                            {"talvosms_status", int64_t{status}}}));
        // For a resend sms_type is left alone, so a queued row is selected by GetSMSListForSend
        // again. For a final status the message row must exist: if the update changes nothing,
        // ExpectRow throws and the part rows above are not committed either.
        if (done)
            ExpectRow(DB().Execute(*tx, "UPDATE modem_smses SET sms_type = 4 WHERE id = :id",
                                   {{"id", int64_t{attempt.modemSMSID}}}));
        // The delete, the inserts and the sms_type change take effect together here. Committed
        // separately, a crash in between could leave a sent message in the queue and send it
        // twice.
        tx->Commit();
        return true;
    } catch (const std::exception& e) {
        // The id is logged because the caller gets only false and the message must be recognisable
        // in the log.
        LogError(Format("Cannot record the send attempt of modem SMS #%d: %s", attempt.modemSMSID, e.what()));
        return false;
    }
}

// ---------------------------------------------------------------- incoming SMS

bool TDBConnection::SaveIncomingModemSMS(const std::string& comPort, const std::string& senderPhone,
                                         const std::string& receiverPhone, const std::string& text,
                                         int32_t smsPartsCount, TDateTime incomingTime) {
    // The literal 1 is the sms_type of received messages, so these rows stay out of the queue
    // query, which asks for 3. The time is bound directly and not through TimeOrNull, so 0 would
    // be stored as a date and not as NULL.
    try {
        return ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_parts_count, "
                       "date_time, sms_type) VALUES (:com_port, :sender_phone, :receiver_phone, :text, "
                       ":sms_parts_count, :date_time, 1)",
                       {{"com_port", comPort},
                        {"sender_phone", senderPhone},
                        {"receiver_phone", receiverPhone},
                        {"text", text},
                        {"sms_parts_count", int64_t{smsPartsCount}},
                        {"date_time", fb::Timestamp{incomingTime}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot save incoming modem SMS: ") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- modem states

int32_t TDBConnection::GetModemID(const std::string& comPort, const std::string& imei, const std::string& iccid,
                                  bool checkSuccessful) {
    // A failed check brings no usable IMEI or ICCID, so the port alone has to identify the row.
    if (!checkSuccessful) return GetModemID(comPort);
    try {
        // A NULL in either column counts as a match. A row inserted by a failed check, which holds
        // just the port, is thus taken over by the first successful check instead of staying
        // beside a second row. A row with another IMEI or ICCID doesn't match, which leads to a
        // new row for that modem or SIM.
        fb::Dataset ds = QuerySQL(
            "SELECT FIRST 1 id FROM modem_statuses WHERE com_port = :com_port "
            "AND (equipment_imei = :imei OR equipment_imei IS NULL) AND (iccid = :iccid OR iccid IS NULL) "
            "ORDER BY last_check_time DESC, id DESC",
            {{"com_port", comPort}, {"imei", imei}, {"iccid", iccid}});
        return ds.IsEmpty() ? 0 : ds.FieldByName("id").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Can not get ModemID: ") + e.what());
        return -1;
    }
}

// Takes the most recently checked row of the port, whichever modem or SIM it describes, with the
// higher id deciding a tie. Returns 0 for none and -1 after an error.
int32_t TDBConnection::GetModemID(const std::string& comPort) {
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT FIRST 1 id FROM modem_statuses WHERE com_port = :com_port ORDER BY last_check_time DESC, id DESC",
            {{"com_port", comPort}});
        return ds.IsEmpty() ? 0 : ds.FieldByName("id").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Can not get ModemID: ") + e.what());
        return -1;
    }
}

bool TDBConnection::AddModemStatus(const std::string& comPort, const std::string& imei, const std::string& vendor,
                                   const std::string& name, const std::string& iccid, bool checkSuccessful) {
    try {
        // Leaves IMEI and ICCID out, so they can be filled in by a later successful check. Neither
        // insert names last_check_time, so a new row has the value the table itself supplies.
        if (!checkSuccessful)
            return ExecSQL("INSERT INTO modem_statuses (com_port) VALUES (:com_port)", {{"com_port", comPort}}) > 0;
        return ExecSQL("INSERT INTO modem_statuses (com_port, equipment_imei, equipment_name, vendor_name, "
                       "last_success_time, iccid) VALUES (:com_port, :imei, :name, :vendor, :now, :iccid)",
                       {{"com_port", comPort},
                        {"imei", imei},
                        {"name", name},
                        {"vendor", vendor},
                        {"now", fb::Timestamp{datetime::Now()}},
                        {"iccid", iccid}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot add ModemStatus: ") + e.what());
        return false;
    }
}

bool TDBConnection::UpdateExistingModemStatus(int32_t id, const std::string& imei, const std::string& vendor,
                                              const std::string& name, const std::string& iccid,
                                              bool checkSuccessful) {
    try {
        // Read once, so that after a successful check last_check_time and last_success_time are
        // exactly equal.
        const fb::Value now = fb::Timestamp{datetime::Now()};
        // A failed check moves just the check time. The stored identity and last_success_time
        // remain, which shows when the modem last answered.
        if (!checkSuccessful)
            return ExecSQL("UPDATE modem_statuses SET last_check_time = :now WHERE id = :id",
                           {{"now", now}, {"id", int64_t{id}}}) > 0;
        return ExecSQL("UPDATE modem_statuses SET equipment_name = :name, vendor_name = :vendor, "
                       "equipment_imei = :imei, last_check_time = :now, last_success_time = :now, iccid = :iccid "
                       "WHERE id = :id",
                       {{"name", name},
                        {"vendor", vendor},
                        {"imei", imei},
                        {"now", now},
                        {"iccid", iccid},
                        {"id", int64_t{id}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot update ModemStatus: ") + e.what());
        return false;
    }
}

// Finds the state row for the port and either refreshes it or adds one. The lookup and the write
// are separate calls, not one transaction.
bool TDBConnection::SetModemStatus(const std::string& comPort, const std::string& imei, const std::string& vendor,
                                   const std::string& name, const std::string& iccid, bool checkSuccessful) {
    // The values are brought into their stored form before the lookup, not just before the write.
    // A quoted IMEI compared raw would not equal the bare digits in the table, and each successful
    // check would add another row.
    const std::string imeiDigits = ImeiDigits(imei);
    const std::string vendorText = Column(vendor, 100), nameText = Column(name, 100), iccidText = Column(iccid, 30);
    int32_t id = GetModemID(comPort, imeiDigits, iccidText, checkSuccessful);
    // After a failed lookup nothing is inserted, since a matching row may exist and would be
    // duplicated.
    if (id < 0) return false;
    if (id == 0) return AddModemStatus(comPort, imeiDigits, vendorText, nameText, iccidText, checkSuccessful);
    return UpdateExistingModemStatus(id, imeiDigits, vendorText, nameText, iccidText, checkSuccessful);
}

bool TDBConnection::SetModemStatusFailed(const std::string& comPort) {
    // The empty strings reach no column: with checkSuccessful false the lookup uses the port
    // alone, and neither the insert nor the update binds them.
    return SetModemStatus(comPort, "", "", "", "", false);
}

// Used for a port that has no state row yet. IMEI and ICCID are not set, so a later successful
// check can match this row.
bool TDBConnection::AddModemNetworkStatus(const std::string& comPort, int32_t networkStatus) {
    try {
        return ExecSQL("INSERT INTO modem_statuses (com_port, network_status) VALUES (:com_port, :network_status)",
                       {{"com_port", comPort}, {"network_status", int64_t{networkStatus}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot add AddModemNetworkStatus: ") + e.what());
        return false;
    }
}

// Leaves last_check_time as it is, so a network status doesn't count as a check or change which
// row is the newest on the port.
bool TDBConnection::UpdateExistingModemNetworkStatus(int32_t id, int32_t networkStatus) {
    try {
        return ExecSQL("UPDATE modem_statuses SET network_status = :network_status WHERE id = :id",
                       {{"network_status", int64_t{networkStatus}}, {"id", int64_t{id}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot update UpdateExistingModemNetworkStatus: ") + e.what());
        return false;
    }
}

// The status goes to the newest row of the port, as the caller gives no IMEI or ICCID to choose
// by. As in SetModemStatus, -1 stops before any write and 0 leads to an insert.
bool TDBConnection::SetModemNetworkStatus(const std::string& comPort, int32_t networkStatus) {
    int32_t id = GetModemID(comPort);
    if (id < 0) return false;
    if (id == 0) return AddModemNetworkStatus(comPort, networkStatus);
    return UpdateExistingModemNetworkStatus(id, networkStatus);
}

}  // namespace talvo::modem
