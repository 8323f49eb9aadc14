// Fuzz target: any text as a PDU (hex digits as a modem reports them) through the
// decoder, and a decoded message through the encoder again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "modem/SMSCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view pdu(reinterpret_cast<const char*>(data), size);
    talvo::modem::TSMSDecodedMessage decoded;
    if (talvo::modem::TSMSCodec::DecodeMessage(pdu, decoded) != talvo::modem::dsDecoded) return 0;
    std::vector<talvo::modem::TPDUMessage> parts;
    try {
        (void)talvo::modem::TSMSCodec().EncodeMessage(decoded, parts);
    } catch (const std::exception&) {
        // Refusing what it cannot encode (another coding, no destination) is fine.
    }
    return 0;
}
