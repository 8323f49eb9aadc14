// Fuzz target: any bytes as a mail (first line the subject, the rest the body)
// through the tag parser, every XML request loader and every conversion.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "messages/TaggedMessage.h"

namespace {

class BytesMail : public talvo::TAbstractMail {
public:
    BytesMail(std::string subject, std::string body) : subject_(std::move(subject)), body_(std::move(body)) {}
    void SetMailRead(bool) override {}
    std::string GetText() override { return body_; }
    std::string GetSender() override { return "fuzz@example.com"; }
    std::string GetSubject() override { return subject_; }
    bool GetRemoved() override { return false; }
    bool MoveToFolder(const std::string&) override { return true; }
    bool Remove() override { return true; }

private:
    std::string subject_, body_;
};

// An exception derived from std::exception counts as an ordinary refusal of bad input; anything
// else thrown, or a crash, still ends the run.
template <class T>
void Load(const std::string& xml) {
    T request;
    try {
        request.LoadFromXml(xml);
    } catch (const std::exception&) {
    }
}

template <class F>
void Convert(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit length, so zero bytes inside the input are kept.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    // "a\nb\nc" gives subject "a" and body "b\nc"; without a line feed the subject is empty and
    // the whole input is the body.
    const std::string subject = nl == std::string::npos ? std::string() : input.substr(0, nl);
    const std::string body = nl == std::string::npos ? input : input.substr(nl + 1);

    // Outside any try block: an exception from the parser ends the run. The body comes first here,
    // unlike in BytesMail.
    const talvo::TTaggedMessage tagged(body, subject);
    (void)tagged.BodyText();

    // The loaders get the unsplit input, so line feeds inside the XML cut nothing off.
    Load<talvo::TSms>(input);
    Load<talvo::TBulkSms>(input);
    Load<talvo::TSmsJournalRequset>(input);
    Load<talvo::TDiscussionThreadRequest>(input);
    Load<talvo::TScheduledSmsListRequest>(input);
    Load<talvo::TScheduledSmsCommand>(input);

    BytesMail mail(subject, body);
    // Each conversion starts with its own empty pointer, which frees any result when the lambda
    // ends or throws.
    Convert([&] { std::unique_ptr<talvo::TSmsJournalRequset> r; mail.ConvertToJournalRequest(r); });
    Convert([&] { std::unique_ptr<talvo::TEmailSMS> r; mail.ConvertToEmailSMS(r); });
    Convert([&] { std::unique_ptr<talvo::TDiscussionThreadRequest> r; mail.ConvertToDiscussionThreadRequest(r); });
    Convert([&] { std::unique_ptr<talvo::TScheduledSmsListRequest> r; mail.ConvertToScheduledSmsListRequest(r); });
    Convert([&] { std::unique_ptr<talvo::TScheduledSmsCommand> r; mail.ConvertToScheduledSmsCommand(r); });
    Convert([&] { std::unique_ptr<talvo::TBulkSms> r; mail.ConvertToBulkSMS(r); });
    Convert([&] { std::unique_ptr<talvo::TSms> r; mail.ConvertToSMS(r); });
    return 0;
}
