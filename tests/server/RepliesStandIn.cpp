// The reply step's base class for tests that record replies through their own
// subclass, built only while the reply step's sources are not in the tree. Its
// methods are never meant to run: the subclasses replace what they use.
#include <stdexcept>

#include "server/Replies.h"

namespace talvo {

Replies::Replies(ServerHost& host) : host_(host) {}

bool Replies::QueueStatusReply(const std::string&, const StatusReply&) {
    throw std::logic_error("Replies::QueueStatusReply is not built into this test");
}

bool Replies::PutToResponseQueue(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, bool) {
    throw std::logic_error("Replies::PutToResponseQueue is not built into this test");
}

}  // namespace talvo
