/*
 * Gives a modem process its access to the SMS queue, the part statuses and the modem states,
 * working on the same tables as TDBConnection. Queued rows are returned by value, the caller then
 * reports a send with its references and status through RecordSendAttempt, and ApplyStatusReport
 * later matches a delivery report to a part by port, reference and number. State changes go
 * through GetModemID, which picks the row to update or tells that one must be inserted. Database
 * exceptions are caught and logged in each operation, so the result is the caller's only sign of
 * failure.
 */
#include "modem/ModemgateConnection.h"

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::modem {

namespace {

// Drops prefixes, quotes and spaces: "+CGSN: 123456789012345" gives "123456789012345". The length
// isn't limited, and an answer without digits gives an empty string.
std::string OnlyDigitsOf(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// A literal for LIKE ... ESCAPE '\': the number's own "%" and "_" match only themselves.
std::string LikeLiteral(const std::string& s) {
    std::string out;
    for (char c : s) {
        // The backslash itself has to be escaped too, or one in the number would act on the
        // character after it. "5_1%" becomes "5\_1\%", which works only together with the escape
        // clause in the query.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// 0 means that the time isn't known and is stored as NULL, not as a date.
fb::Value TimeOrNull(TDateTime t) { return t == 0 ? fb::Null() : fb::Value(fb::Timestamp{t}); }

}  // namespace

// Disconnects while this class is still whole: the body of a destructor runs before the members
// and the base class are destroyed.
ModemgateConnection::~ModemgateConnection() { Disconnect(); }

void ModemgateConnection::LogError(const std::string& text) { ProgramLogMessage(text, llError); }

std::vector<TSMSForSend> ModemgateConnection::GetSMSListForSend(const std::string& comPort,
                                                                const std::string& senderPhone) {
    // Filled in id order. After an error the rows read so far are returned, so an empty list may
    // also mean a failed query, which shows in the log alone.
    std::vector<TSMSForSend> list;
    try {
        fb::Dataset ds = QuerySQL(
            "select id, receiver_phone, text, expired_in from modem_smses where sms_type = 3 and "
            "com_port = :com_port and sender_phone = :sender_phone order by id;",
            {{"com_port", comPort}, {"sender_phone", senderPhone}});
        for (ds.First(); !ds.Eof(); ds.Next()) {
            TSMSForSend s;
            s.id = ds.FieldByName("id").AsInteger();
            s.receiverPhone = ds.FieldByName("receiver_phone").AsString();
            s.text = ds.FieldByName("text").AsString();
            // A row without an expiry gets 0, so code that uses expiredIn has to treat 0 as "none
            // set" and not as a date.
            s.expiredIn = ds.FieldByName("expired_in").IsNull() ? 0 : ds.FieldByName("expired_in").AsDateTime();
            list.push_back(std::move(s));
        }
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetSMSListForSend: ") + e.what());
    }
    return list;
}

// Replaces the part rows of a message in one transaction. The caller chooses the status and, with
// markSent, whether the message leaves the queue; nothing is derived from the references here.
bool ModemgateConnection::RecordSendAttempt(int32_t modemSMSID, const std::vector<int>& references,
                                            int talvosmsStatus, bool markSent) {
    // Without references there would be no part rows to insert, yet the delete below would still
    // remove the old ones. This return keeps them.
    if (references.empty()) return false;
    // Declared outside the try so that the catch block can still reach it for the rollback.
    std::unique_ptr<fb::Transaction> tx;
    try {
        tx = PrepareQuery();
        // Clears the rows of an earlier attempt so that a part isn't recorded twice. Zero deleted
        // rows is normal for a first attempt and isn't checked.
        DB().Execute(*tx, "delete from sent_sms_statuses where modem_sms_id = ?;", fb::Params().Add(int64_t{modemSMSID}));
        for (size_t i = 0; i < references.size(); ++i) {
            // The parameters are positional, so the order of the Add calls must follow the column
            // list. Part numbers start at 1: references 41 and 42 are stored as part 1 and part 2.
            const int64_t rows = DB().Execute(
                *tx,
                "insert into sent_sms_statuses (modem_sms_id, part_number, message_reference, talvosms_status) "
                "values (?, ?, ?, ?);",
                fb::Params()
                    .Add(int64_t{modemSMSID})
                    .Add(static_cast<int64_t>(i + 1))
                    .Add(int64_t{references[i]})
                    .Add(int64_t{talvosmsStatus}));
            // The exception leads to the rollback below, which also brings back the rows deleted
            // above.
            if (rows <= 0) throw Exception("RowsAffected <= 0");
        }
        // The update runs only if markSent is set, because && stops at a false left side. An
        // update that changes no row means the message doesn't exist, and the part rows are then
        // given up as well.
        if (markSent &&
            DB().Execute(*tx, "update modem_smses set sms_type = 4 where id = ?;", fb::Params().Add(int64_t{modemSMSID})) <= 0)
            throw Exception("RowsAffected <= 0");
        tx->Commit();
        return true;
    } catch (const std::exception& e) {
        // The pointer is still null if PrepareQuery itself threw, and then there is nothing to
        // roll back.
        if (tx) tx->RollbackQuietly();
        LogError(std::string("Cannot AddMessageReferencesForStatus. ") + e.what());
        return false;
    }
}

// Works in two steps, finding the part and then updating it, each with its own log text. NoMatch
// means the database answered but no part fits; Failed means it raised an error.
ModemgateConnection::ReportResult ModemgateConnection::ApplyStatusReport(
    const std::string& comPort, const std::string& receiverPhone, int messageReference, int originalStatus,
    int talvosmsStatus, TDateTime statusIncomingTime, TDateTime smsDeliveryTime) {
    // Country prefixes are written differently, so "+44771234" and "0044771234" are both reduced
    // to "44771234" before the comparison.
    size_t start = 0;
    while (start < receiverPhone.size() && (receiverPhone[start] == '+' || receiverPhone[start] == '0')) ++start;
    const std::string stripped = receiverPhone.substr(start);
    // An empty rest would make the pattern a bare "%", and the report would go to the newest
    // message on the port with that reference.
    if (stripped.empty()) return ReportResult::NoMatch;
    int64_t id = 0;
    try {
        // The receiver must end with the stripped number: "771234" finds both "0771234" and
        // "+44771234". References come round again, so among several matches the newest message is
        // taken.
        fb::Dataset ds = QuerySQL(
            "select first 1 s.id from sent_sms_statuses s join modem_smses m on m.id = s.modem_sms_id "
            "where m.com_port = :com_port and s.message_reference = :mr and m.receiver_phone like :phone "
            "escape '\\' order by m.date_time desc, m.id desc;",
            {{"com_port", comPort}, {"mr", int64_t{messageReference}}, {"phone", "%" + LikeLiteral(stripped)}});
        if (ds.IsEmpty()) return ReportResult::NoMatch;
        id = ds.FieldByIndex(0).AsInt64();
    } catch (const std::exception& e) {
        LogError(std::string("Can not get SentSMSStatusID: ") + e.what());
        return ReportResult::Failed;
    }
    try {
        // Overwrites all four columns, so an original status of -1 or a time of 0 clears what an
        // earlier report stored. No changed row means the part was deleted after the lookup, which
        // counts as NoMatch.
        return ExecSQL("update sent_sms_statuses set original_status = :o, talvosms_status = :t, "
                       "status_incoming_time = :i, sms_delivery_time = :d where id = :id;",
                       {{"o", originalStatus == -1 ? fb::Null() : fb::Value(int64_t{originalStatus})},
                        {"t", int64_t{talvosmsStatus}},
                        {"i", TimeOrNull(statusIncomingTime)},
                        {"d", TimeOrNull(smsDeliveryTime)},
                        {"id", id}}) > 0
                   ? ReportResult::Stored
                   : ReportResult::NoMatch;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetSentSMSStatus: ") + e.what());
        return ReportResult::Failed;
    }
}

bool ModemgateConnection::SetSentSMSStatus(const std::string& comPort, const std::string& receiverPhone,
                                           int messageReference, int originalStatus, int talvosmsStatus,
                                           TDateTime statusIncomingTime, TDateTime smsDeliveryTime) {
    // The bool merges NoMatch and Failed. A caller that wants to keep a report for another try
    // needs ApplyStatusReport.
    return ApplyStatusReport(comPort, receiverPhone, messageReference, originalStatus, talvosmsStatus,
                             statusIncomingTime, smsDeliveryTime) == ReportResult::Stored;
}

bool ModemgateConnection::SaveIncomingModemSMS(const std::string& comPort, const std::string& senderPhone,
                                               const std::string& receiverPhone, const std::string& text,
                                               int smsPartsCount, TDateTime incomingTime) {
    try {
        // Stored with sms_type 1, so the queue query, which selects 3, doesn't pick it up. The
        // time is bound directly, without the NULL for 0 used for report times.
        return ExecSQL("insert into modem_smses (com_port, sender_phone, receiver_phone, text, sms_parts_count, "
                       "date_time, sms_type) values (:p, :s, :r, :t, :n, :d, 1);",
                       {{"p", comPort},
                        {"s", senderPhone},
                        {"r", receiverPhone},
                        {"t", text},
                        {"n", int64_t{smsPartsCount}},
                        {"d", fb::Timestamp{incomingTime}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot save incoming modem SMS: ") + e.what());
        return false;
    }
}

// Returns the id, 0 when the port has no fitting row, or nullopt after a logged error. After a
// successful check the IMEI and ICCID must each be equal or NULL, so a row made by a failed check
// is completed later. Otherwise both arguments are ignored and the port's newest row is taken.
std::optional<int32_t> ModemgateConnection::GetModemID(const std::string& comPort, const std::string& imei,
                                                       const std::string& iccid, bool checkSuccessful) {
    try {
        fb::Dataset ds =
            checkSuccessful
                ? QuerySQL("select first 1 id from modem_statuses where com_port = :p and "
                           "(equipment_imei = :imei or equipment_imei is null) and (iccid = :iccid or iccid is null) "
                           "order by last_check_time desc, id desc;",
                           {{"p", comPort}, {"imei", imei}, {"iccid", iccid}})
                : QuerySQL("select first 1 id from modem_statuses where com_port = :p "
                           "order by last_check_time desc, id desc;",
                           {{"p", comPort}});
        return ds.IsEmpty() ? 0 : ds.FieldByIndex(0).AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Can not get ModemID: ") + e.what());
        return std::nullopt;
    }
}

bool ModemgateConnection::SetModemStatus(const std::string& comPort, const std::string& imeiAnswer,
                                         const std::string& vendor, const std::string& name,
                                         const std::string& iccid, bool checkSuccessful) {
    // A "+CGSN: " prefix would not fit the 15 characters of the column.
    const std::string imei = OnlyDigitsOf(imeiAnswer);
    // The lookup gets the same digits that are written below; with the raw answer a stored IMEI
    // would not be found again.
    const auto id = GetModemID(comPort, imei, iccid, checkSuccessful);
    // Tests whether there is a value at all, not whether it is 0. An error ends here, so it can't
    // lead to a duplicate row.
    if (!id) return false;
    if (*id == 0) {
        try {
            if (checkSuccessful)
                return ExecSQL("insert into modem_statuses (com_port, equipment_imei, equipment_name, vendor_name, "
                               "last_success_time, iccid) values (:p, :imei, :n, :v, :now, :iccid);",
                               {{"p", comPort},
                                {"imei", imei},
                                {"n", name},
                                {"v", vendor},
                                {"now", fb::Timestamp{datetime::Now()}},
                                {"iccid", iccid}}) > 0;
            // Only the port is known after a failed check; the columns left out can be filled by a
            // later successful one.
            return ExecSQL("insert into modem_statuses (com_port) values (:p);", {{"p", comPort}}) > 0;
        } catch (const std::exception& e) {
            LogError(std::string("Cannot add ModemStatus: ") + e.what());
            return false;
        }
    }
    try {
        // Success rewrites the identity and both times, which also fills in a row that had no IMEI
        // or ICCID yet.
        if (checkSuccessful)
            return ExecSQL("update modem_statuses set equipment_name = :n, vendor_name = :v, equipment_imei = :imei, "
                           "last_check_time = :now, last_success_time = :now, iccid = :iccid where id = :id;",
                           {{"n", name},
                            {"v", vendor},
                            {"imei", imei},
                            {"now", fb::Timestamp{datetime::Now()}},
                            {"iccid", iccid},
                            {"id", int64_t{*id}}}) > 0;
        // The names, the IMEI and last_success_time keep the values of the last successful check.
        return ExecSQL("update modem_statuses set last_check_time = :now where id = :id;",
                       {{"now", fb::Timestamp{datetime::Now()}}, {"id", int64_t{*id}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot update ModemStatus: ") + e.what());
        return false;
    }
}

bool ModemgateConnection::SetModemStatusFailed(const std::string& comPort) {
    // The empty strings are placeholders: with false as the last argument they are neither
    // compared nor stored.
    return SetModemStatus(comPort, "", "", "", "", false);
}

bool ModemgateConnection::SetModemNetworkStatus(const std::string& comPort, int networkStatus) {
    // With false the empty IMEI and ICCID are ignored, and the network status goes to the newest
    // row of the port.
    const auto id = GetModemID(comPort, "", "", false);
    if (!id) return false;
    try {
        // The insert gives the port its first row; the update changes the network status alone and
        // doesn't count as a check.
        if (*id == 0)
            return ExecSQL("insert into modem_statuses (com_port, network_status) values (:p, :s);",
                           {{"p", comPort}, {"s", int64_t{networkStatus}}}) > 0;
        return ExecSQL("update modem_statuses set network_status = :s where id = :id;",
                       {{"s", int64_t{networkStatus}}, {"id", int64_t{*id}}}) > 0;
    } catch (const std::exception& e) {
        // The same test on the id picks the log text, so the log shows whether the insert or the
        // update failed.
        LogError(std::string(*id == 0 ? "Cannot add AddModemNetworkStatus: "
                                      : "Cannot update UpdateExistingModemNetworkStatus: ") +
                 e.what());
        return false;
    }
}

}  // namespace talvo::modem
