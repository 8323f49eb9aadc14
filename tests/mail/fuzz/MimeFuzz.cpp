// Fuzz target: any bytes as a fetched mail through the MIME reader and what the
// system takes from it: sender address, subject, text and its "@@" tags.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/Mime.h"
#include "messages/TaggedMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvo::mail::MimeMessage mail;
    if (!mail.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    (void)talvo::mail::ExtractSenderAddress(mail.FromHeader());
    const talvo::TTaggedMessage tagged(mail.Text(), mail.Subject());
    (void)tagged.BodyText();
    return 0;
}
