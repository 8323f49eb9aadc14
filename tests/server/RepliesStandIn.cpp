// The reply step's members the send queue's tests link against while the reply
// step is not part of this tree; the tests record the replies themselves.
#include "server/Replies.h"

namespace talvo {

Replies::Replies(ServerHost& host) : host_(host) {}

bool Replies::QueueStatusReply(const std::string&, const StatusReply&) { return false; }

void Replies::SendJournalToUser(const std::string&, const TSms&, TSmsStatusType, const std::string&,
                                const std::string&) {}

bool Replies::PutToResponseQueue(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, bool) {
    return false;
}

}  // namespace talvo
