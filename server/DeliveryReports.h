#pragma once
// What comes back from the SMS networks on each read-mail tick: delivery reports
// of sent SMS (from the gateway, and from the part statuses the modem driver
// records) are written into HISTORY and answered with "Deliv" replies; incoming
// SMS (from the gateway, and from the modem driver's table) are stored, mailed to
// the users they are addressed to and acknowledged to their source; incoming SMS
// that found nobody are tried again on later ticks.
//
// An incoming SMS is known by its incoming id, sender number and date. Its source
// is acknowledged only once its rows are committed, and one that is already
// stored (an acknowledgement got lost) is acknowledged again without a second
// row or mail.
//
// Main thread, inside the read-mail tick. Each gateway call holds the gateway
// lock for the call only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/DateTime.h"
#include "data/FBConnection.h"
#include "gateway/TalvoRelaygate.h"
#include "messages/Sms.h"

namespace talvo {

class Replies;
class ServerHost;

// A delivery report: (HISTORY id, delivery status code).
using DeliveryStatus = std::pair<int32_t, int32_t>;

class DeliveryReports {
public:
    DeliveryReports(ServerHost& host, Replies& replies);

    // How many days after its send a row is asked about at the gateway.
    void SetDeliveryReportDays(int32_t days) { deliveryReportDays_ = days; }

    // ---------------------------------------------------------- delivery reports
    // The replies owed from before a restart, then the gateway's reports, then the
    // modems', applied.
    void OperateDeliveryReports();
    // Queues the delivery replies whose status was stored but whose reply was not
    // queued (a crash or the database lost in between).
    void SendOwedDeliveryReplies();
    // The reports the gateway holds for the sent rows waiting for one; empty when
    // there is no gateway client or nothing to ask for.
    std::vector<DeliveryStatus> OperateDeliveryReportsFromGateway();
    // One combined status per sent modem SMS still waiting for its final status.
    std::vector<DeliveryStatus> OperateDeliveryReportsFromModem();
    // The entries of the gateway's answer in order, the first entry of an id only.
    std::vector<DeliveryStatus> ProceedXMLDeliveryReportFromGateway(const TXMLData& xml);
    // Stores each status and answers the sender where the status changed; the
    // reply is owed in the commit that stores the status.
    void ApplyDeliveryStatuses(const std::vector<DeliveryStatus>& statuses);
    // The status of a modem SMS of `parts` parts from its part statuses (part
    // number, status) in part order: 11 when every part got 11, else the first
    // other status; 0 while a part is missing.
    static int32_t combinePartStatuses(int32_t parts, const std::vector<std::pair<int32_t, int32_t>>& statuses);

    // ---------------------------------------------------------- incoming SMS
    // Stores, mails and acknowledges the incoming SMS of both sources.
    void OperateIncomingSMSes();
    // The gateway's uncollected SMS, then the modem driver's new rows.
    std::vector<TIncomingSMSInfo> GetIncomingSMSes();
    std::vector<TIncomingSMSInfo> GetIncomingSMSesFromSMSGateway();
    // The messages listed in the gateway's answer; an entry that cannot be read is
    // logged and left out.
    std::vector<TIncomingSMSInfo> parseIncomingMessages(const TXMLData& xml);
    // Stores the SMS for the given addresses, or for the users it is addressed to
    // when none are given, and queues its mail to each of them. False when it
    // could not be stored (it must then not be acknowledged).
    bool ProcessIncomingSMS(const TIncomingSMSInfo& sms, const std::vector<std::string>* addresses = nullptr);
    // Acknowledges the gateway's messages (ids joined by ";"); the call's result.
    bool UpdateIncomingSMSesStatusOnGateway(const std::vector<int32_t>& ids);

    // ---------------------------------------------------------- unsent incoming SMS
    // Tries again the stored incoming SMS that nobody took.
    void OperateUnSentIncomingSMSes();
    // Forwards the SMS of the stored row to the users now found for it, in place of
    // every unsent row of that SMS; leaves it when none.
    void ProcessUnSentIncomingSMS(int32_t rowId, int32_t incomingId, int32_t count, TDateTime date,
                                  const std::string& sender, const std::string& receiver, const std::string& text);

    // The users an incoming SMS is addressed to: by the short name between the
    // profile's tags in its text, else by its sender number among the users'
    // incoming sender ids, else by its receiver number among their receiver ids.
    std::vector<std::string> findAddresses(const TIncomingSMSInfo& sms);

private:
    // The "Deliv" reply to the owed status, which settles the debt.
    void answerDeliveryStatus(const TSms& sms, const OwedReply& owed);
    // Stores the SMS and queues its mail to each address in one commit; with
    // `retry`, in place of its unsent rows (nothing when none is left). False when
    // nothing could be written.
    bool forwardIncomingSMS(const TIncomingSMSInfo& sms, const std::vector<std::string>& addresses, bool retry);
    FBConnection& db();

    ServerHost& host_;
    Replies& replies_;
    int32_t deliveryReportDays_ = FBConnection::kDeliveryReportDays;
};

}  // namespace talvo
