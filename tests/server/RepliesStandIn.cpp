// The reply step's members for step tests built while server/Replies.cpp does not
// exist yet; the build leaves this file out once it does. The tests record what
// is queued by overriding PutToResponseQueue; only the template choice is real.
#include <stdexcept>

#include "data/FBConnection.h"
#include "messages/TemplateProvider.h"
#include "server/Replies.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {
[[noreturn]] void NotHere(const char* what) {
    throw std::logic_error(std::string("the reply step stand-in has no ") + what);
}
}  // namespace

Replies::Replies(ServerHost& host) : host_(host) {}

ITemplatePtr Replies::GetDefaultDeliveryTemplate(const std::string& user) {
    const std::string name = host_.Database().GetUserDefaultDeliveryTemplate(user);
    const int at = name.empty() ? -1 : host_.Templates().TemplateIndex(name, ttDelivery);
    return at >= 0 ? host_.Templates().Templates()[at] : host_.Templates().GetDefaultDeliveryTemplate();
}

ITemplatePtr Replies::GetDefaultIncomingTemplate(const std::string& user) {
    const std::string name = host_.Database().GetUserDefaultIncomingTemplate(user);
    const int at = name.empty() ? -1 : host_.Templates().TemplateIndex(name, ttIncoming);
    return at >= 0 ? host_.Templates().Templates()[at] : host_.Templates().GetDefaultIncomingTemplate();
}

std::string Replies::RenderStatusReply(const std::string&, const StatusReply&) { NotHere("RenderStatusReply"); }
bool Replies::QueueStatusReply(const std::string&, const StatusReply&) { NotHere("QueueStatusReply"); }
void Replies::SendJournalToUser(const std::string&, const TSms&, TSmsStatusType, const std::string&,
                                const std::string&) {
    NotHere("SendJournalToUser");
}
bool Replies::PutToResponseQueue(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, bool) {
    NotHere("PutToResponseQueue");
}
bool Replies::SendMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, bool) {
    NotHere("SendMessage");
}
void Replies::OperateResponseQueue() { NotHere("OperateResponseQueue"); }
void Replies::OperateExpiredStatuses() { NotHere("OperateExpiredStatuses"); }

}  // namespace talvo
