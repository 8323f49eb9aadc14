// The service's side of the road: it makes the steps and hands each tick's work,
// and each recognised mail, to the step that owns it. The steps themselves live in
// their own files and see the service only as their ServerHost.
#include "server/TalvoService.h"

#include "core/Installation.h"

namespace talvo {

// The order matters: the steps take references to Replies, and Replies and SendQueue also get a
// raw pointer to the PendingCloses, so both must exist before the steps that use them and outlive
// them.
void tTalvoService::CreateSteps() {
    fPendingCloses = std::make_unique<PendingCloses>(Installation(fApplicationPath).ServiceRunFolder() +
                                                     PendingCloses::kFileName);
    fReplies = std::make_unique<Replies>(*this, fPendingCloses.get());
    fAcceptance = std::make_unique<SmsAcceptance>(*this, *fReplies);
    // The lambda looks up fAcceptance when it is called, not when it is made. The check passes a
    // limit of -1 (unlimited) or more and raises EDatabaseUnavailable when the limits cannot be
    // read.
    fQueryRequests = std::make_unique<QueryRequests>(
        *this, *fReplies, [this](const std::string& sender) { return fAcceptance->CheckUserInWhiteList(sender); },
        fApplicationPath);
    // Replies and QueryRequests need each other; Replies is made first and gets its pointer here.
    fReplies->SetJournalRequests(fQueryRequests.get());
    fMailIntake = std::make_unique<MailIntake>(*this, *this);
    // The check at send time is the one used at acceptance: with 3 SMS left, a text of 2 parts to
    // 2 numbers needs 4 and is refused.
    fSendQueue = std::make_unique<SendQueue>(
        *this, *fReplies,
        [this](const std::string& sender, const TSms& sms) { return fAcceptance->CheckUserLimits(sender, sms); },
        fPendingCloses.get());
    // Set afterwards because the send queue is made later than QueryRequests. It returns the ids
    // still not closed, whose rows must not be changed.
    fQueryRequests->SetHandOverCloser([this] { return fSendQueue->ClosePendingHandOvers(); });
    fDeliveryReports = std::make_unique<DeliveryReports>(*this, *fReplies);
    fDeliveryReports->SetDeliveryReportDays(Installation(fApplicationPath).GatewayDeliveryReportDays());
    fAdminCommands = std::make_unique<AdminCommands>(*this, *fReplies, fApplicationPath);
}

void tTalvoService::StopAdminNotifyWorkers() {
    if (fAdminNotifier) fAdminNotifier->Stop();
}

// ---------------------------------------------------------------- tick work

void tTalvoService::OperateDeliveryReports() {
    // Without its step, a tick's work does nothing; the mail handlers further down have no such
    // check.
    if (fDeliveryReports) fDeliveryReports->OperateDeliveryReports();
}

void tTalvoService::OperateIncomingSMSes() {
    if (fDeliveryReports) fDeliveryReports->OperateIncomingSMSes();
}

void tTalvoService::OperateUnSentIncomingSMSes() {
    if (fDeliveryReports) fDeliveryReports->OperateUnSentIncomingSMSes();
}

void tTalvoService::OperatePeriodicAdminReports() {
    if (fAdminCommands) fAdminCommands->OperatePeriodicAdminReports();
}

void tTalvoService::OperateCommands() {
    if (fAdminCommands) fAdminCommands->OperateCommands();
}

void tTalvoService::ProcessNewMails() {
    if (fMailIntake) fMailIntake->ProcessNewMails();
}

void tTalvoService::OperateSendQueue() {
    if (fSendQueue) fSendQueue->OperateQueue();
}

void tTalvoService::OperateExpiredStatuses() {
    if (fReplies) fReplies->OperateExpiredStatuses();
}

// Asks the database directly, so it raises when the service has no connection.
int32_t tTalvoService::ResponseQueueCount() { return Database().ResponseQueueCount(); }

void tTalvoService::OperateResponseQueue() {
    if (fReplies) fReplies->OperateResponseQueue();
}

// ---------------------------------------------------------------- recognised mails

void tTalvoService::ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool automatic) {
    // The step is used unchecked here and in the handlers below: CreateSteps must have run first.
    fQueryRequests->ProceedJournalRequest(sender, request, automatic);
}

void tTalvoService::ProceedDiscussionThreadRequest(const std::string& sender, TDiscussionThreadRequest& request) {
    fQueryRequests->ProceedDiscussionThreadRequest(sender, request);
}

void tTalvoService::ProceedScheduledSmsListRequest(const std::string& sender, TScheduledSmsListRequest& request) {
    fQueryRequests->ProceedScheduledSmsListRequest(sender, request);
}

void tTalvoService::ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand& command) {
    fQueryRequests->ProceedScheduledSmsCommand(sender, command);
}

// The request itself is changed: duplicate, wrong and blocked recipients are removed from bulkSms.
void tTalvoService::ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulkSms) {
    fAcceptance->ProceedMailAsBulkSMS(sender, bulkSms);
}

// A normal return does not mean the SMS was stored, since a refused one returns too.
// EJournalStoreError and EDatabaseUnavailable pass through to the caller, which must then leave
// the mail unread.
void tTalvoService::ProceedMailAsSMS(const std::string& sender, TSms& sms) { fAcceptance->ProceedMailAsSMS(sender, sms); }

}  // namespace talvo
