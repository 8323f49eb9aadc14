#pragma once
// MIME messages through GMime: the reply the providers send, and the parts of a
// fetched mail that the system reads (sender, subject, plain text).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Exceptions.h"

namespace talvo::mail {

TALVO_EXCEPTION(EMailFormatError, Exception);

struct ReplyMessage {
    std::string fromName;      // display name of the sender
    std::string fromAddress;   // the mailbox's address
    std::string to;
    std::string subject;
    std::string text;          // plain text, UTF-8; empty for none
    std::optional<std::string> html;  // HTML text, UTF-8; none when no file is attached
};

// The encoded message with CR LF line ends. Throws EMailFormatError when a header
// value holds CR, LF or NUL.
std::string BuildMimeMessage(const ReplyMessage& reply);

// The text of an HTML file as UTF-8: a byte-order mark decides the encoding and is
// dropped; without one, valid UTF-8 stays and anything else is read in the
// installation's code page. Empty when the file cannot be read.
std::string ReadTextFileAsUtf8(const std::string& fileName);

// Part-body bytes with a declared charset (may be empty) as UTF-8.
std::string BodyToUtf8(std::string_view bytes, const std::string& charset);

// The sender address of a From header (RFC 5322): the header itself when it is a
// valid address, else the angle address outside quoted names and comments, else
// the whole header.
std::string ExtractSenderAddress(std::string_view fromHeader);

class MimeMessage {
public:
    MimeMessage();
    ~MimeMessage();
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    // False when the data is no message.
    bool Parse(std::string_view raw);

    std::string FromHeader() const { return from_; }  // unfolded, not decoded
    std::string Subject() const { return subject_; }  // decoded UTF-8
    std::string Text() const { return text_; }        // every text/plain part in order, not inside attached messages
    std::string MessageId() const { return messageId_; }  // without the angle brackets; empty when none

private:
    std::string from_, subject_, text_, messageId_;
};

}  // namespace talvo::mail
