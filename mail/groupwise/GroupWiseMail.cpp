/*
 * Reads, moves and deletes a mail through the GroupWise client's objects, and turns mails of an
 * older message class into SMS. The text comes from the plain body or, when that is blank, from an
 * HTML attachment saved to a temporary file and parsed. Moving and removing log their failures and
 * return false, while the reading methods let exceptions through. A move replaces the message
 * held, so later calls work on the one in the target folder.
 */
#include <stdlib.h>
#include <unistd.h>

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "mail/groupwise/GroupWiseProvider.h"
#include "mail/html/HtmlParser.h"
#include "messages/HtmlReply.h"
#include "messages/Sms.h"

namespace talvo {

namespace {

// Must stay in upper case, since the class name is upper-cased before it is compared.
constexpr const char* kOldFormatClass = "GW.MESSAGE.MAIL.TALVOSMS";
constexpr const char* kHtmlBodyName = "text.htm";
constexpr size_t kOldFormatSubjectLength = 160;

void LogError(const std::string& text) { ProgramLogMessage(text, llError); }

// A new empty file of a unique name in the private temporary folder, removed with
// the object: the body is saved there, where no other process can plant or read it.
class PrivateTempFile {
public:
    PrivateTempFile() {
        std::string name = TUtils::GetSMSTempPath() + "tempHTML-XXXXXX.htm";
        // Replaces the six X in place and creates the file in the same step, so the name cannot be
        // taken in between. The 4 is the length of the suffix ".htm", which is kept.
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0) throw EInOutError("Cannot create a temporary file in " + TUtils::GetSMSTempPath());
        ::close(fd);
        // Set only once the file exists; if the constructor throws, the destructor does not run
        // and nothing is unlinked.
        path_ = std::move(name);
    }
    ~PrivateTempFile() { ::unlink(path_.c_str()); }
    // A copy would unlink the same file a second time, or while the other object still uses it.
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// Raises when the pointer is empty, so a constructed mail starts with a message.
TGroupWiseMail::TGroupWiseMail(std::shared_ptr<gw::Message> message) : fGroupWiseMail(std::move(message)) {
    fRemoved = gw::Assigned(fGroupWiseMail, "Message")->deleted();
}

void TGroupWiseMail::SetMailRead(bool read) { gw::Assigned(fGroupWiseMail, "Message")->setRead(read); }

std::string TGroupWiseMail::GetSender() { return gw::Assigned(fGroupWiseMail, "Message")->senderEmail(); }

std::string TGroupWiseMail::GetSubject() { return gw::Assigned(fGroupWiseMail, "Message")->subject(); }

std::string TGroupWiseMail::GetMessageId() {
    // The client's id of the message stays with it while it waits in the inbox.
    return fRemoved ? std::string() : gw::Assigned(fGroupWiseMail, "Message")->messageId();
}

std::string TGroupWiseMail::GetText() {
    const std::string plain = gw::Assigned(fGroupWiseMail, "Message")->bodyPlain();
    // A body of blanks alone counts as missing. It is still handed on, to be returned if there is
    // no HTML attachment either.
    if (!text::Trim(plain).empty()) return plain;
    return GetTextFromHTML(plain);
}

// Some clients send the body only as an HTML attachment named "text.htm".
std::string TGroupWiseMail::GetTextFromHTML(const std::string& plainText) {
    const auto attachments = gw::Assigned(fGroupWiseMail->attachments(), "Attachments");
    const int count = attachments->count();
    // The client's collections count from 1, so the last index is count itself.
    for (int i = 1; i <= count; ++i) {
        std::shared_ptr<gw::Attachment> attachment = attachments->item(i);
        if (!attachment || !text::SameText(attachment->fileName(), kHtmlBodyName)) continue;
        // Must outlive the conversion: the file is deleted when this object goes out of scope,
        // after the returned text has been built.
        PrivateTempFile file;
        attachment->save(file.path());
        return ConvertHtmlToText(file.path());
    }
    return plainText;
}

// Keeps the text tokens and drops the others, ending each with a line break: the tokens "Hi" and
// "Bob" give "Hi\r\nBob\r\n".
std::string TGroupWiseMail::ConvertHtmlToText(const std::string& fileName) {
    auto lines = html::LoadTemplateLines(fileName);
    if (!lines) throw EInOutError("Cannot read the file \"" + fileName + "\"");
    html::THTMLParser parser;
    parser.Lines = std::move(*lines);
    parser.Execute();
    std::string result;
    for (const auto& token : parser.parsed) {
        if (const auto* textToken = dynamic_cast<const html::THTMLText*>(token.get())) {
            result += textToken->Line();
            result += "\r\n";
        }
    }
    return result;
}

bool TGroupWiseMail::MoveToFolder(const std::string& folderName) {
    std::string sender;
    try {
        const auto message = gw::Assigned(fGroupWiseMail, "Message");
        // Read first so that the log entry can name the sender if a later step fails; it stays
        // empty if the failure comes earlier.
        sender = message->fromText();
        const auto folders = gw::Assigned(gw::Assigned(message->parent(), "Parent")->allFolders(), "AllFolders");
        std::shared_ptr<gw::Folder> folder;
        try {
            // A missing folder is reported by an exception, which here leads to creating it.
            folder = folders->itemByName(folderName);
        } catch (const std::exception&) {
            try {
                folder = folders->add(folderName);
            } catch (const std::exception& e) {
                LogError(text::Format("Folder \"%s\" could not be created (%s: %s)", folderName.c_str(),
                                      ExceptionClassName(e).c_str(), e.what()));
                return false;
            }
        }
        if (!folder) return false;
        const auto source = gw::Assigned(message->enclosingFolder(1), "EnclosingFolders.Item(1)");
        std::shared_ptr<gw::Message> moved =
            gw::Assigned(source->messages(), "Messages")->move(fGroupWiseMail, folder->messages());
        if (!moved) return false;
        // The client returns a new object for the moved message; keeping the old pointer would
        // leave later calls on the message as it was before the move.
        fGroupWiseMail = std::move(moved);
        return true;
    } catch (const std::exception& e) {
        LogError(text::Format("Message from \"%s\" could not be moved to folder \"%s\" (%s: %s)", sender.c_str(),
                              folderName.c_str(), ExceptionClassName(e).c_str(), e.what()));
        return false;
    }
}

bool TGroupWiseMail::Remove() {
    std::string sender;
    try {
        const auto message = gw::Assigned(fGroupWiseMail, "Message");
        sender = message->fromText();
        // The account is fetched before the deletion because its trash is needed afterwards.
        std::shared_ptr<gw::Account> account = message->parent();
        message->remove();
        const std::string id = message->messageId();
        // Deleting only moves the mail into the trash: purge it from there too.
        const auto trash = gw::Assigned(gw::Assigned(account, "Parent")->trash(), "Trash");
        const auto entries = gw::Assigned(trash->trashEntries(), "TrashEntries");
        gw::Assigned(entries->itemEx(id), "TrashEntries.ItemEx")->remove();
        // Set last, so it is true only when the purge has gone through as well.
        fRemoved = true;
        return true;
    } catch (const std::exception& e) {
        LogError(text::Format("Message from \"%s\" could not deleted from inbox (%s: %s)", sender.c_str(),
                              ExceptionClassName(e).c_str(), e.what()));
        return false;
    }
}

// Returns false and leaves sms untouched for a mail of another class. In the old format the mail's
// subject holds the recipient and its body the text.
bool TGroupWiseMail::ConvertOldMailFormatToSMS(TSms& sms) {
    if (text::UnicodeUpper(gw::Assigned(fGroupWiseMail, "Message")->className()) != kOldFormatClass) return false;
    sms.SetRecipient(GetSubject());
    const std::string body = GetText();
    sms.SetText(body);
    sms.SetWithDelivery(false);
    sms.SetRecipientName("");
    // The SMS subject is the start of the text, counted in UTF-16 units: a body of 200 units gives
    // its first 160, a shorter one is taken whole.
    sms.SetSubject(text::Utf16Left(body, kOldFormatSubjectLength));
    return true;
}

}  // namespace talvo
