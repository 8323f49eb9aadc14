#include "messages/TaggedMessage.h"

namespace talvo {

TTaggedMessage::TTaggedMessage(const std::string& text, const std::string& subject) {
    fSubject = subject;
    fMessageType = Parsing(text);
}

TTaggedMessageType TTaggedMessage::Parsing(const std::string&) { return tmtUnknown; }

}  // namespace talvo
