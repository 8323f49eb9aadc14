#pragma once
// SMS PDUs as the modem speaks them in PDU mode: SMS-SUBMIT out, SMS-DELIVER and
// SMS-STATUS-REPORT in, each with the service-centre address in front. PDUs are
// uppercase hex text, two digits per octet; 7-bit user data travels as a septet
// string, UCS2 user data as its hex text.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DateTime.h"
#include "core/Exceptions.h"

namespace talvo::modem {

// A message that cannot become a valid PDU (no destination digits, too many parts,
// user data that does not fit its coding). Retrying it cannot help.
TALVO_EXCEPTION(ESMSEncodeError, Exception);

enum TMessageType : uint8_t {
    mtSMSDeliver = 0,
    mtSMSDeliverReport = 1,
    mtSMSSubmitReport = 2,
    mtSMSSubmit = 3,
    mtSMSStatusReport = 4,
    mtSMSCommand = 5,
    mtReserved = 6,
};

enum TMessageFormat : uint8_t {
    mf0340 = 0,  // bare TPDU
    mf0705 = 1,  // service-centre address in front
    mfReserverd = 2,
};

enum TTPStatusMajor : uint8_t {
    tpsmDelivered = 0,
    tpsmTemporaryError = 1,
    tpsmPermanentError = 2,
    tpsmReserved = 3,
};

enum TTPStatusDetailed : uint8_t {
    tpsdReceived = 0,
    tpsdForwardedNotConfirmed = 1,
    tpsdReplaced = 2,
    tpsdCongestion = 3,
    tpsdSMEBusy = 4,
    tpsdNoResponseFromSME = 5,
    tpsdServiceRejected = 6,
    tpsdErrorInSME = 7,
    tpsdRemoteProcedureError = 8,
    tpsdIncompatibleDestination = 9,
    tpsdConnectionRejectedBySME = 10,
    tpsdNotObtainable = 11,
    tpsdNoInternetworkingAvailable = 12,
    tpsdSMValitidyPerionExpired = 13,
    tpsdSMDeletedByOriginatingSME = 14,
    tpsdSMDeletedBySCAdministration = 15,
    tpsdSMDoesNotExist = 16,
    tpsdQOSNotAvailable = 17,
    tpsdReserved = 18,
};

enum TEncoderStatus : uint8_t { esEncoded = 0, esTruncated = 1, esError = 2 };
enum TDecoderStatus : uint8_t { dsDecoded = 0, dsError = 1 };

// Data coding of the user data.
inline constexpr uint8_t cCodingGSM7 = 0;
inline constexpr uint8_t cCoding8Bit = 4;  // decoded only: the octets as hex text
inline constexpr uint8_t cCodingUCS2 = 8;
inline constexpr uint8_t cCodingNotSet = 255;

struct TTPStatus {
    TTPStatusMajor tpsMajor = tpsmReserved;
    bool tpsWillContinue = false;  // the service centre keeps trying
    TTPStatusDetailed tpsDetailed = tpsdReserved;
    uint8_t tpsOriginal = 0;  // the TP-Status octet as received

    bool operator==(const TTPStatus&) const = default;
};

// A decoded message, and the input of the encoder. A default-constructed record is
// the cleared state.
struct TSMSDecodedMessage {
    std::string sdcOriginalMessage;  // the PDU that was decoded
    TMessageType sdcMessageType = mtReserved;
    std::string sdcSMSCenterNumber;
    std::string sdcNumber;        // originator (decoded) or destination (to encode)
    std::string sdcShortMessage;  // septets (coding 0) or hex (coding 8 and 4), no header
    uint32_t sdcValidityMinutes = 0;  // 0 = no validity period
    bool sdcRequestReport = false;
    uint8_t sdcMessageReference = 0;  // TP-MR of a status report
    std::string sdcRecipientAddress;  // TP-RA of a status report
    TDateTime sdcSCTimeStamp = 0;     // local time
    TDateTime sdcDischargeTime = 0;   // local time
    TTPStatus sdcStatus;
    TMessageFormat sdcMessageFormat = mfReserverd;
    bool sdcFFPadded = false;
    uint8_t DataCodingScheme = cCodingNotSet;
    // A concatenation header (8-bit reference, IEI 00, or 16-bit, IEI 08) was
    // read; any reference value, 0 included, is then a valid one.
    bool udhConcatenated = false;
    uint16_t udhMessageReference = 0;
    uint8_t udhMessagePartNumber = 0;
    uint8_t udhMessagePartsCount = 0;
    int index = 0;        // storage index, set by the reader
    std::string storage;  // storage name, set by the reader
    std::string pdu;      // the message as read, set by the reader
};

// One encoded part: the TPDU length in octets (for "AT+CMGS=<length>") and the hex
// of service-centre address + TPDU.
struct TPDUMessage {
    int length = 0;
    std::string pdu;

    TPDUMessage() = default;
    TPDUMessage(int octets, std::string hex) : length(octets), pdu(std::move(hex)) {}
    static TPDUMessage Create(int octets, std::string hex) { return TPDUMessage(octets, std::move(hex)); }
};

// Orders decoded parts by part number.
struct TSMSDecodedMessageComparer {
    static int Compare(const TSMSDecodedMessage& left, const TSMSDecodedMessage& right) {
        return int(left.udhMessagePartNumber) - int(right.udhMessagePartNumber);
    }
    bool operator()(const TSMSDecodedMessage& left, const TSMSDecodedMessage& right) const {
        return Compare(left, right) < 0;
    }
};

class TSMSCodec {
public:
    // Source of the concatenation reference of each message, 0..253.
    using ReferenceSource = std::function<uint8_t()>;

    TSMSCodec();  // random references
    explicit TSMSCodec(ReferenceSource referenceSource);

    // SMS-SUBMIT parts of the message (sdcNumber, sdcSMSCenterNumber,
    // sdcShortMessage, DataCodingScheme 0 or 8, sdcValidityMinutes,
    // sdcRequestReport). No user data gives no part. A part never ends inside an
    // escape pair or a surrogate pair. Throws ESMSEncodeError for a destination
    // without digits, more than 255 parts, another coding, or user data that is no
    // septet string (coding 0) or no whole UCS2 hex (coding 8).
    TEncoderStatus EncodeMessage(const TSMSDecodedMessage& smsMessage, std::vector<TPDUMessage>& PDUdata) const;

    // Decodes a PDU as bare TPDU first, then with the service-centre address in
    // front. Never throws.
    static TDecoderStatus DecodeMessage(std::string_view PDUMessage, TSMSDecodedMessage& DecodedMessage);

    // A number as the network takes it: its digits, and whether it is national (one
    // leading 0, no "+"). A leading "00" is the international prefix: it is dropped
    // and the rest is international.
    struct Destination {
        std::string digits;
        bool national = false;
    };
    static Destination DestinationOf(std::string_view number, bool isServiceCentre = false);
    // Address field: length, type, swapped digits; "00" when no digit. The type is
    // 0x81 (unknown) for a destination in national form, else 0x91 (international).
    static std::string EncodeAddress(std::string_view number, bool isServiceCentre);
    // Relative TP-VP: the smallest code whose period is at least minutes.
    static uint8_t EncodeValidityPeriod(uint32_t minutes);
    // Septets (coding 0) or hex digits (coding 8) per part.
    static int GetPartLength(uint8_t coding, bool multipart);
    // Where EncodeMessage cuts the user data into parts: [start, end) per part, in
    // septets (coding 0) or hex digits (coding 8).
    static std::vector<std::pair<size_t, size_t>> PartBounds(const std::string& data, uint8_t coding);
    // Packs the first count septets (all when fewer) into hex octets, starting after
    // fillBits zero bits; taken is the number packed.
    static std::string Pack7Bit(std::string_view septets, size_t count, size_t& taken, int fillBits);

    // Each of these reads its field from the front of hex and removes it there.
    static std::string DecodeAddress(std::string_view& hex, bool isServiceCentre, bool& ok);
    static std::string Unpack7Bit(std::string_view& hex, size_t septetCount, bool& ok, int fillBits);
    // 14 hex digits (7 octets) of a service-centre time stamp, as local time.
    static TDateTime DecodeTimeStamp(std::string_view hex, bool& ok);
    static TTPStatus DecodeTPStatus(uint8_t status);

    static void ClearDecodedMessage(TSMSDecodedMessage& message);
    // True for a non-empty text of only "F" characters.
    static bool IsFPadding(std::string_view hex);

private:
    ReferenceSource referenceSource_;
};

// A concatenated message's reference, drawn at random.
uint8_t RandomReference();

}  // namespace talvo::modem
