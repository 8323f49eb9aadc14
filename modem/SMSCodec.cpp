/*
 * Turns messages into SMS-SUBMIT PDUs and received PDUs into message records, both as hex text.
 * EncodeMessage checks the text, lets PartBounds cut it, and puts one shared head and service
 * centre before the user data of each part. DecodeMessage tries the PDU first as a bare TPDU and
 * then with a service-centre address in front, and takes the first reading that uses it up. The
 * decoding helpers share a string_view that each shortens by what it has read, so they must run in
 * the order of the PDU's fields. Text with coding 0 is one septet a char, other text is hex
 * digits, and lengths count in those units.
 */
#include "modem/SMSCodec.h"

#include <ctime>
#include <random>

#include "core/Text.h"
#include "modem/GSMAlphabet.h"

namespace talvo::modem {
namespace {

// Upper case, as the header and address literals in the encoder are.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes the low eight bits, high digit first; anything above them is cut off, so callers must
// keep counts within 255.
void AppendOctet(std::string& out, unsigned value) {
    out.push_back(kHexDigits[(value >> 4) & 0xF]);
    out.push_back(kHexDigits[value & 0xF]);
}

// Here at counts hex digits, not octets. On failure value is left as it was.
bool ParseOctet(std::string_view hex, size_t at, uint8_t& value) {
    if (at + 2 > hex.size()) return false;
    const int hi = HexDigitValue(hex[at]);
    const int lo = HexDigitValue(hex[at + 1]);
    if (hi < 0 || lo < 0) return false;
    value = static_cast<uint8_t>(hi * 16 + lo);
    return true;
}

// Reads one octet from the front of hex.
bool ReadOctet(std::string_view& hex, uint8_t& value) {
    if (!ParseOctet(hex, 0, value)) return false;
    hex.remove_prefix(2);
    return true;
}

// An empty text passes, which lets a message without user data decode.
bool IsHexText(std::string_view hex) {
    for (char c : hex) {
        if (HexDigitValue(c) < 0) return false;
    }
    return true;
}

// The coding of a received TP-DCS: UCS2 when bit 3 is set, 7-bit otherwise, except
// that 8-bit data (general data coding and data coding/message class groups) keeps
// its octets, so that it cannot be misread as septets.
uint8_t CodingOfDCS(uint8_t dcs) {
    // For example 0x04 and 0xF5 give 8-bit, 0x08 gives UCS2 and 0x00 gives 7-bit.
    const bool generalGroup = (dcs & 0x80) == 0;
    if (generalGroup && (dcs & 0x0C) == 0x04) return cCoding8Bit;
    if ((dcs & 0xF0) == 0xF0 && (dcs & 0x04)) return cCoding8Bit;
    return (dcs & 0x08) ? cCodingUCS2 : cCodingGSM7;
}

// Where a part that may hold up to `limit` units from `pos` has to end so that it
// does not split an escape pair (septets) or a surrogate pair (UCS2 hex).
size_t PartEnd(const std::string& data, uint8_t coding, size_t pos, size_t limit) {
    const size_t end = std::min(data.size(), pos + limit);
    // The last part takes all that is left, so there is no pair to split behind it.
    if (end == data.size()) return end;
    if (coding == cCodingGSM7) {
        // Walks from the start of the part, since only that tells an escape from the code after
        // it. With a limit of 153 and an escape at offset 152 the walk ends at 154, so the part
        // ends at 152 and the next one begins with the escape.
        size_t i = pos;
        while (i < end) i += (data[i] == cGSM7Escape && i + 1 < data.size()) ? 2 : 1;
        return i > end ? end - 1 : end;
    }
    // The last UCS2 unit is the four hex digits before end, and its first octet is D8 to DB for a
    // high surrogate. That unit then moves to the next part, where its low half follows.
    uint8_t high = 0;
    ParseOctet(data, end - 4, high);
    return (high >= 0xD8 && high <= 0xDB) ? end - 4 : end;
}

// The concatenation element of a user-data header, wherever it stands among the
// others: IEI 00 (8-bit reference) or IEI 08 (16-bit reference).
void ReadConcatenation(std::string_view header, TSMSDecodedMessage& m) {
    // Positions count hex digits: two for the identifier, two for the length, then the element's
    // data.
    size_t at = 0;
    uint8_t iei = 0, iedl = 0;
    while (ParseOctet(header, at, iei) && ParseOctet(header, at + 2, iedl)) {
        const size_t data = at + 4;
        // An element that claims more than the header holds ends the search, and the message stays
        // unconcatenated.
        if (data + size_t(iedl) * 2 > header.size()) return;
        uint8_t a = 0, b = 0, c = 0, d = 0;
        if (iei == 0x00 && iedl == 3 && ParseOctet(header, data, a) && ParseOctet(header, data + 2, b) &&
            ParseOctet(header, data + 4, c)) {
            m.udhConcatenated = true;
            m.udhMessageReference = a;
            m.udhMessagePartsCount = b;
            m.udhMessagePartNumber = c;
            return;
        }
        if (iei == 0x08 && iedl == 4 && ParseOctet(header, data, a) && ParseOctet(header, data + 2, b) &&
            ParseOctet(header, data + 4, c) && ParseOctet(header, data + 6, d)) {
            m.udhConcatenated = true;
            // The high octet comes first: 01 2C is reference 300.
            m.udhMessageReference = static_cast<uint16_t>(a * 256 + b);
            m.udhMessagePartsCount = c;
            m.udhMessagePartNumber = d;
            return;
        }
        // Other elements, and a concatenation element of the wrong length, are stepped over by
        // their own length.
        at = data + size_t(iedl) * 2;
    }
}

// Failed lets DecodeMessage go on to its next reading. Fatal comes only from an unreadable
// service-centre address and ends the decoding.
enum class TryResult { Decoded, Failed, Fatal };

// Reads the length and the user data. The text is stored as septets for coding 0 and as hex for
// the others. The coding must already be in m, because it decides what the length counts.
bool DecodeUserData(std::string_view& hex, uint8_t firstOctet, TSMSDecodedMessage& m) {
    uint8_t udl = 0;
    if (!ReadOctet(hex, udl)) return false;
    // The length octet counts septets in 7-bit coding and octets otherwise, in both cases with the
    // header included.
    size_t septets = udl;  // coding 0
    size_t octets = udl;   // coding 8 and 4
    int fillBits = 0;
    // Bit 0x40 of the first octet says that a header stands before the text.
    if (firstOctet & 0x40) {
        uint8_t udhl = 0;
        if (!ReadOctet(hex, udhl)) return false;
        if (hex.size() < size_t(udhl) * 2) return false;
        std::string_view header = hex.substr(0, size_t(udhl) * 2);
        if (!IsHexText(header)) return false;
        hex.remove_prefix(header.size());
        ReadConcatenation(header, m);
        const size_t headerOctets = size_t(udhl) + 1;
        if (m.DataCodingScheme == cCodingGSM7) {
            // The text starts on a septet boundary behind the header. A header of 5 octets and its
            // length octet take 48 bits, hence 7 septets and 1 fill bit, so a length of 160 leaves
            // 153 septets of text.
            const size_t headerSeptets = (8 * headerOctets + 6) / 7;
            if (udl < headerSeptets) return false;
            septets = udl - headerSeptets;
            fillBits = static_cast<int>(7 * headerSeptets - 8 * headerOctets);
        } else {
            if (udl < headerOctets) return false;
            octets = udl - headerOctets;
        }
    }
    if (m.DataCodingScheme == cCodingGSM7) {
        bool ok = false;
        // Unpack7Bit also takes the octets it used off hex, so the caller sees only what follows.
        m.sdcShortMessage = TSMSCodec::Unpack7Bit(hex, septets, ok, fillBits);
        return ok;
    }
    if (hex.size() < octets * 2) return false;
    const std::string_view data = hex.substr(0, octets * 2);
    if (!IsHexText(data)) return false;
    m.sdcShortMessage = std::string(data);
    hex.remove_prefix(data.size());
    return true;
}

// Seven octets, 14 digits. hex moves on only when the time is valid.
bool DecodeTimeStampField(std::string_view& hex, TDateTime& value) {
    if (hex.size() < 14) return false;
    bool ok = false;
    value = TSMSCodec::DecodeTimeStamp(hex.substr(0, 14), ok);
    if (!ok) return false;
    hex.remove_prefix(14);
    return true;
}

bool DecodeDeliver(std::string_view& hex, uint8_t firstOctet, TSMSDecodedMessage& m) {
    bool ok = false;
    m.sdcNumber = TSMSCodec::DecodeAddress(hex, false, ok);
    if (!ok) return false;
    // The protocol identifier is read only to get past it.
    uint8_t pid = 0, dcs = 0;
    if (!ReadOctet(hex, pid) || !ReadOctet(hex, dcs)) return false;
    m.DataCodingScheme = CodingOfDCS(dcs);
    if (!DecodeTimeStampField(hex, m.sdcSCTimeStamp)) return false;
    return DecodeUserData(hex, firstOctet, m);
}

// Reads the fixed fields, then checks the optional ones for their length without keeping them, so
// that DecodeTry can tell whether the PDU was used up.
bool DecodeStatusReport(std::string_view& hex, TSMSDecodedMessage& m) {
    if (!ReadOctet(hex, m.sdcMessageReference)) return false;
    bool ok = false;
    m.sdcRecipientAddress = TSMSCodec::DecodeAddress(hex, false, ok);
    if (!ok) return false;
    if (!DecodeTimeStampField(hex, m.sdcSCTimeStamp)) return false;
    if (!DecodeTimeStampField(hex, m.sdcDischargeTime)) return false;
    uint8_t status = 0;
    if (!ReadOctet(hex, status)) return false;
    m.sdcStatus = TSMSCodec::DecodeTPStatus(status);
    // Many reports end after the status. Padding is left in hex for DecodeTry to recognise.
    if (hex.empty() || TSMSCodec::IsFPadding(hex)) return true;
    // Optional parameters: the indicator (extension octets while bit 7 is set),
    // then TP-PID, TP-DCS and TP-UDL with the user data as its bits say.
    uint8_t indicator = 0, more = 0;
    if (!ReadOctet(hex, indicator)) return false;
    for (uint8_t ext = indicator; ext & 0x80;) {
        if (!ReadOctet(hex, more)) return false;
        ext = more;
    }
    uint8_t value = 0, dcs = 0;
    if ((indicator & 0x01) && !ReadOctet(hex, value)) return false;
    if ((indicator & 0x02) && !ReadOctet(hex, dcs)) return false;
    if (indicator & 0x04) {
        uint8_t udl = 0;
        if (!ReadOctet(hex, udl)) return false;
        const uint8_t coding = CodingOfDCS(dcs);
        // Septets are rounded up to whole octets: 160 take 140. Without a TP-DCS, dcs is still 0,
        // which means 7-bit.
        const size_t octets = coding == cCodingGSM7 ? (size_t(udl) * 7 + 7) / 8 : size_t(udl);
        if (hex.size() < octets * 2 || !IsHexText(hex.substr(0, octets * 2))) return false;
        hex.remove_prefix(octets * 2);
    }
    return true;
}

// One reading of the PDU. Each try starts from a cleared record, so that a failed
// bare-TPDU reading leaves nothing behind in the result of the second one.
TryResult DecodeTry(std::string_view pdu, bool withServiceCentre, TSMSDecodedMessage& m) {
    // A reading counts only if it consumes the whole PDU or leaves nothing but F padding. Leftover
    // digits show that the fields were read at the wrong places.
    TSMSCodec::ClearDecodedMessage(m);
    m.sdcOriginalMessage = std::string(pdu);
    m.sdcMessageFormat = withServiceCentre ? mf0705 : mf0340;
    std::string_view hex = pdu;
    if (withServiceCentre) {
        bool ok = false;
        m.sdcSMSCenterNumber = TSMSCodec::DecodeAddress(hex, true, ok);
        if (!ok) return TryResult::Fatal;
    }
    uint8_t firstOctet = 0;
    if (!ReadOctet(hex, firstOctet)) return TryResult::Failed;
    // The low two bits give the message type. A PDU that begins with a service-centre length of 07
    // has type 3 when read as a bare TPDU, so that reading fails and the second one follows.
    switch (firstOctet & 0x03) {
        case 0:
            m.sdcMessageType = mtSMSDeliver;
            if (!DecodeDeliver(hex, firstOctet, m)) return TryResult::Failed;
            break;
        case 2:
            m.sdcMessageType = mtSMSStatusReport;
            if (!DecodeStatusReport(hex, m)) return TryResult::Failed;
            break;
        case 1:
            m.sdcMessageType = mtSMSSubmitReport;
            // The body is not decoded. With a service centre the rest is dropped and the type
            // alone is the result; a bare one with a body behind it fails below.
            if (withServiceCentre) hex = {};
            break;
        default:
            m.sdcMessageType = mtReserved;
            // As a bare TPDU the reserved type is more likely a service-centre length, so it is
            // left to the second reading.
            if (!withServiceCentre) return TryResult::Failed;
            hex = {};
            break;
    }
    if (hex.empty()) return TryResult::Decoded;
    if (TSMSCodec::IsFPadding(hex)) {
        m.sdcFFPadded = true;
        return TryResult::Decoded;
    }
    return TryResult::Failed;
}

}  // namespace

// Gives 0 to 253. Each thread has an engine of its own, so no lock is needed.
uint8_t RandomReference() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 253)(engine));
}

TSMSCodec::TSMSCodec() : referenceSource_(RandomReference) {}

// An empty function is replaced by RandomReference, because EncodeMessage calls the source without
// testing it.
TSMSCodec::TSMSCodec(ReferenceSource referenceSource)
    : referenceSource_(referenceSource ? std::move(referenceSource) : ReferenceSource(RandomReference)) {}

// ---- encoding ----

TSMSCodec::Destination TSMSCodec::DestinationOf(std::string_view number, bool isServiceCentre) {
    // "+49170" and "0049170" both become 49170 as international numbers, while "0170" stays as
    // written and is marked national. A service centre is not marked national.
    Destination d{OnlyDigits(number), false};
    const size_t first = number.find_first_not_of(" \t");
    // The test for digits comes first: with a digit present, find_first_not_of has found a
    // character and the index is valid.
    if (d.digits.empty() || number[first] != '0') return d;
    // "00" before a number is the international prefix, not part of the number.
    if (d.digits.size() > 2 && d.digits[1] == '0') {
        d.digits.erase(0, 2);
        return d;
    }
    // A destination written in national form goes out with the type of number
    // unknown: the network dials it as written, in its own country. As an
    // international number it would reach another country.
    d.national = !isServiceCentre && d.digits.size() > 1 && d.digits[1] != '0';
    return d;
}

// Digits go in swapped pairs, with F filling an odd end. The destination "+12345" gives 05 91 21
// 43 F5: five digits, international, then the pairs.
std::string TSMSCodec::EncodeAddress(std::string_view number, bool isServiceCentre) {
    const auto [digits, national] = DestinationOf(number, isServiceCentre);
    // A single zero length is how a PDU says that no service centre is given. EncodeMessage
    // refuses a destination without digits before it gets here.
    if (digits.empty()) return "00";
    std::string out;
    // A service-centre length counts octets with the type octet, so five digits give 04; a
    // destination length counts the digits alone.
    AppendOctet(out, isServiceCentre ? unsigned((digits.size() + 1) / 2 + 1) : unsigned(digits.size()));
    out += national ? "81" : "91";
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(i + 1 < digits.size() ? digits[i + 1] : 'F');
        out.push_back(digits[i]);
    }
    return out;
}

// Gives the start and end of each part as offsets into data. The count cannot be had by division:
// 306 septets with an escape at offset 152 end the first part early and need three parts instead
// of two.
std::vector<std::pair<size_t, size_t>> TSMSCodec::PartBounds(const std::string& data, uint8_t coding) {
    // One message holds 160 septets or 70 UCS2 units, which are 280 hex digits. Only beyond that
    // does the header cost room.
    const bool multipart = coding == cCodingGSM7 ? data.size() > 160 : data.size() > 280;
    const size_t partLength = static_cast<size_t>(GetPartLength(coding, multipart));
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t pos = 0; pos < data.size();) {
        const size_t end = PartEnd(data, coding, pos, partLength);
        parts.emplace_back(pos, end);
        // PartEnd gives back at most one unit of a much larger limit, so each round moves forward
        // and the loop ends.
        pos = end;
    }
    return parts;
}

// Picks the smallest step that is not shorter than the minutes asked for, up to the longest period
// of 63 weeks.
uint8_t TSMSCodec::EncodeValidityPeriod(uint32_t minutes) {
    const uint32_t m = std::min<uint32_t>(minutes, 635040);
    // Steps of 5 minutes: 6 gives 1, which stands for 10 minutes, and 720 gives 143. Below 5 the
    // subtraction is avoided, as 0 would wrap.
    if (m <= 720) return m < 5 ? 0 : static_cast<uint8_t>((m - 1) / 5);
    // Steps of 30 minutes beyond 12 hours: 721 gives 144 and 1440 gives 167.
    if (m <= 1440) return static_cast<uint8_t>(144 + (m - 721) / 30);
    // Steps of a day: 1441 gives 168, two days, and 43200 gives 196, thirty days.
    if (m <= 43200) return static_cast<uint8_t>(167 + (m - 1) / 1440);
    // Steps of a week: 43201 gives 197, five weeks, and the capped 635040 gives 255.
    return static_cast<uint8_t>(std::min<uint32_t>(255, 193 + (m - 1) / 10080));
}

// Septets for 7-bit and hex digits for UCS2. The six header octets cost 7 septets or 12 digits.
int TSMSCodec::GetPartLength(uint8_t coding, bool multipart) {
    if (coding == cCodingUCS2) return multipart ? 268 : 280;
    return multipart ? 153 : 160;
}

// Lays the septets end to end from the lowest bit, after fillBits empty bits, and tells in taken
// how many went in. The codes 68 and 69 give E834: the lowest bit of the second fills the top of
// the first octet.
std::string TSMSCodec::Pack7Bit(std::string_view septets, size_t count, size_t& taken, int fillBits) {
    taken = std::min(count, septets.size());
    const size_t bits = taken * 7 + static_cast<size_t>(fillBits);
    std::string octets((bits + 7) / 8, '\0');
    size_t pos = static_cast<size_t>(fillBits);
    for (size_t i = 0; i < taken; ++i, pos += 7) {
        const unsigned value = static_cast<unsigned char>(septets[i]) & 0x7F;
        const size_t byte = pos / 8;
        const unsigned shift = pos % 8;
        octets[byte] = static_cast<char>(static_cast<unsigned char>(octets[byte]) | ((value << shift) & 0xFF));
        // With a shift of 0 or 1 the seven bits fit into this octet. Otherwise the upper ones go
        // to the next, which the rounded-up size provides.
        if (shift > 1) {
            octets[byte + 1] = static_cast<char>(static_cast<unsigned char>(octets[byte + 1]) | (value >> (8 - shift)));
        }
    }
    std::string hex;
    hex.reserve(octets.size() * 2);
    for (char c : octets) AppendOctet(hex, static_cast<unsigned char>(c));
    return hex;
}

// Throws ESMSEncodeError for input that cannot be sent. The list is cleared first, so after a
// throw no earlier PDUs are left in it.
TEncoderStatus TSMSCodec::EncodeMessage(const TSMSDecodedMessage& smsMessage,
                                        std::vector<TPDUMessage>& PDUdata) const {
    PDUdata.clear();
    const uint8_t coding = smsMessage.DataCodingScheme;
    const std::string& data = smsMessage.sdcShortMessage;
    if (coding != cCodingGSM7 && coding != cCodingUCS2) {
        throw ESMSEncodeError(text::Format("Cannot encode SMS: unknown data coding scheme %u", unsigned(coding)));
    }
    if (coding == cCodingGSM7) {
        for (char c : data) {
            if (static_cast<unsigned char>(c) > 127) {
                throw ESMSEncodeError("Cannot encode SMS: the text holds a code that is no GSM 7-bit code");
            }
        }
    } else if (data.size() % 4 != 0 || !IsHexText(data)) {
        throw ESMSEncodeError("Cannot encode SMS: the text is no UCS2 hex text");
    }
    if (OnlyDigits(smsMessage.sdcNumber).empty()) {
        throw ESMSEncodeError("Cannot encode SMS: the destination number has no digits");
    }
    // An empty text counts as encoded and gives no PDU, but only after the coding and the number
    // have passed their checks.
    if (data.empty()) return esEncoded;

    const bool multipart = coding == cCodingGSM7 ? data.size() > 160 : data.size() > 280;
    const std::vector<std::pair<size_t, size_t>> parts = PartBounds(data, coding);
    // The part count and the part number have one octet each in the header.
    if (parts.size() > 255) throw ESMSEncodeError("Cannot encode SMS: the text needs more than 255 parts");
    // Drawn once for the whole message, since the receiver joins the parts by their common
    // reference.
    const uint8_t reference = referenceSource_();

    std::string head;  // first octet up to the validity period
    // 0x01 is SMS-SUBMIT. The other bits announce a relative validity period (0x10), a status
    // report request (0x20) and a user-data header (0x40).
    unsigned firstOctet = 0x01;
    if (smsMessage.sdcValidityMinutes != 0) firstOctet |= 0x10;
    if (smsMessage.sdcRequestReport) firstOctet |= 0x20;
    if (multipart) firstOctet |= 0x40;
    AppendOctet(head, firstOctet);
    head += "00";  // TP-MR: the modem sets it
    head += EncodeAddress(smsMessage.sdcNumber, false);
    head += "00";  // TP-PID
    AppendOctet(head, coding);
    // The octet may stand here only when bit 0x10 is set, otherwise the receiver would read it as
    // the length of the text.
    if (smsMessage.sdcValidityMinutes != 0) AppendOctet(head, EncodeValidityPeriod(smsMessage.sdcValidityMinutes));
    const std::string serviceCentre = EncodeAddress(smsMessage.sdcSMSCenterNumber, true);

    PDUdata.reserve(parts.size());
    for (size_t k = 0; k < parts.size(); ++k) {
        std::string header;
        if (multipart) {
            // Five octets follow in the header: element 00 with three octets of data, namely
            // reference, part count and part number from 1.
            header = "050003";
            AppendOctet(header, reference);
            AppendOctet(header, unsigned(parts.size()));
            AppendOctet(header, unsigned(k + 1));
        }
        const std::string_view chunk = std::string_view(data).substr(parts[k].first, parts[k].second - parts[k].first);
        std::string tpdu = head;
        if (coding == cCodingGSM7) {
            size_t taken = 0;
            // After the six header octets one fill bit reaches the next septet boundary.
            const std::string packed = Pack7Bit(chunk, chunk.size(), taken, multipart ? 1 : 0);
            // The header and its fill bit count as 7 septets, so a full part of 153 gives 160.
            AppendOctet(tpdu, unsigned(multipart ? 7 + taken : taken));
            tpdu += header;
            tpdu += packed;
        } else {
            // Two hex digits make an octet: 12 of header and 268 of text give 140.
            AppendOctet(tpdu, unsigned((header.size() + chunk.size()) / 2));
            tpdu += header;
            tpdu += chunk;
        }
        // The length counts the TPDU without the service centre, as AT+CMGS expects it, while the
        // text carries both.
        PDUdata.emplace_back(static_cast<int>(tpdu.size() / 2), serviceCentre + tpdu);
    }
    return esEncoded;
}

// ---- decoding ----

void TSMSCodec::ClearDecodedMessage(TSMSDecodedMessage& message) { message = TSMSDecodedMessage(); }

bool TSMSCodec::IsFPadding(std::string_view hex) {
    if (hex.empty()) return false;
    for (char c : hex) {
        if (c != 'F' && c != 'f') return false;
    }
    return true;
}

// Works on a copy of the view and moves hex only on success, so a failed read leaves the caller's
// position alone.
std::string TSMSCodec::DecodeAddress(std::string_view& hex, bool isServiceCentre, bool& ok) {
    ok = false;
    std::string_view rest = hex;
    uint8_t length = 0, type = 0;
    if (!ReadOctet(rest, length)) return {};
    if (isServiceCentre && length == 0) {
        // No service-centre address: the type octet is left out too.
        hex = rest;
        ok = true;
        return {};
    }
    if (!ReadOctet(rest, type)) return {};
    std::string address;
    // An alphanumeric sender is packed 7-bit text, and its length counts half octets: 11 of them
    // are 6 octets and hold 6 septets.
    if ((type & 0xD0) == 0xD0) {
        const size_t octets = (size_t(length) + 1) / 2;
        if (rest.size() < octets * 2) return {};
        std::string_view packed = rest.substr(0, octets * 2);
        bool unpacked = false;
        const std::string septets = Unpack7Bit(packed, size_t(length) * 4 / 7, unpacked, 0);
        if (!unpacked) return {};
        address = text::Utf16ToUtf8(GSM7ToUTF16(septets));
        rest.remove_prefix(octets * 2);
    } else {
        // The type octet 91 marks an international number, which gets its plus sign back here.
        if ((type & 0x90) == 0x90) address.push_back('+');
        // The service-centre length includes the type octet already read. It is at least 1 here,
        // since zero returned above.
        const size_t octets = isServiceCentre ? size_t(length) - 1 : (size_t(length) + 1) / 2;
        for (size_t i = 0; i < octets; ++i) {
            uint8_t value = 0;
            if (!ReadOctet(rest, value)) return {};
            address += std::to_string(value & 0x0F);
            // A high half of F is only the filler of an odd number of digits.
            if ((value >> 4) != 0x0F) address += std::to_string(value >> 4);
        }
    }
    hex = rest;
    ok = true;
    return address;
}

// The reverse of Pack7Bit: E834 with two septets gives 68 and 69. hex moves on only when ok is
// set, past the last octet in which a septet has bits.
std::string TSMSCodec::Unpack7Bit(std::string_view& hex, size_t septetCount, bool& ok, int fillBits) {
    ok = false;
    const size_t octets = (septetCount * 7 + static_cast<size_t>(fillBits) + 7) / 8;
    if (hex.size() < octets * 2) return {};
    std::string bytes(octets, '\0');
    for (size_t i = 0; i < octets; ++i) {
        uint8_t value = 0;
        if (!ParseOctet(hex, i * 2, value)) return {};
        bytes[i] = static_cast<char>(value);
    }
    std::string septets(septetCount, '\0');
    size_t pos = static_cast<size_t>(fillBits);
    for (size_t i = 0; i < septetCount; ++i, pos += 7) {
        const size_t byte = pos / 8;
        const unsigned shift = pos % 8;
        unsigned value = static_cast<unsigned char>(bytes[byte]) >> shift;
        // Septets that start at bit 2 or later have their upper bits in the next octet.
        if (shift > 1) value |= unsigned(static_cast<unsigned char>(bytes[byte + 1])) << (8 - shift);
        septets[i] = static_cast<char>(value & 0x7F);
    }
    hex.remove_prefix(octets * 2);
    ok = true;
    return septets;
}

// Digits are swapped within each octet, so 42 reads as 24. Strict checks matter beyond the time
// itself: an impossible date also makes DecodeMessage give up a wrong reading.
TDateTime TSMSCodec::DecodeTimeStamp(std::string_view hex, bool& ok) {
    ok = false;
    int fields[6] = {};
    for (int i = 0; i < 6; ++i) {
        uint8_t value = 0;
        if (!ParseOctet(hex, size_t(i) * 2, value)) return 0;
        const int tens = value & 0x0F, units = value >> 4;
        if (tens > 9 || units > 9) return 0;
        fields[i] = tens * 10 + units;
    }
    uint8_t zone = 0;
    if (!ParseOctet(hex, 12, zone)) return 0;
    const int zoneUnits = zone >> 4;
    if (zoneUnits > 9) return 0;
    // The zone counts quarters of an hour, and bit 3 is its sign. 80 is 8 quarters, or plus two
    // hours; 8A is 28 quarters with the sign set, or minus seven hours.
    const int quarters = (zone & 0x07) * 10 + zoneUnits;
    const int offsetSeconds = ((zone & 0x08) ? -quarters : quarters) * 15 * 60;

    // Two-digit years up to 80 fall in 2000 to 2080, and 81 to 99 in the 1900s.
    const int year = fields[0] <= 80 ? 2000 + fields[0] : 1900 + fields[0];
    if (!datetime::IsValidDate(year, fields[1], fields[2]) || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) {
        return 0;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = fields[1] - 1;
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    // timegm takes the fields as UTC, so the offset is taken off afterwards: 14:00 at plus two
    // hours is 12:00 UTC.
    const time_t utc = timegm(&tm) - offsetSeconds;
    ok = true;
    return datetime::FromTimeT(utc);
}

// Sorts the status octet by its range. Values outside the three ranges keep the defaults of
// TTPStatus beside the original octet.
TTPStatus TSMSCodec::DecodeTPStatus(uint8_t status) {
    TTPStatus result;
    result.tpsOriginal = status;
    if (status <= 0x02) {
        static constexpr TTPStatusDetailed kDelivered[] = {tpsdReceived, tpsdForwardedNotConfirmed, tpsdReplaced};
        result.tpsMajor = tpsmDelivered;
        result.tpsDetailed = kDelivered[status];
    } else if (status >= 0x20 && status <= 0x3F) {
        static constexpr TTPStatusDetailed kTemporary[] = {tpsdCongestion,        tpsdSMEBusy,
                                                           tpsdNoResponseFromSME, tpsdServiceRejected,
                                                           tpsdQOSNotAvailable,   tpsdErrorInSME};
        result.tpsMajor = tpsmTemporaryError;
        // In this range the service centre is still trying, so a later report may follow.
        result.tpsWillContinue = true;
        // The table covers 20 to 25, so 21 gives tpsdSMEBusy; the rest of the range must not index
        // it.
        result.tpsDetailed = status <= 0x25 ? kTemporary[status - 0x20] : tpsdReserved;
    } else if (status >= 0x40 && status <= 0x5F) {
        static constexpr TTPStatusDetailed kPermanent[] = {
            tpsdRemoteProcedureError,      tpsdIncompatibleDestination,  tpsdConnectionRejectedBySME,
            tpsdNotObtainable,             tpsdQOSNotAvailable,          tpsdNoInternetworkingAvailable,
            tpsdSMValitidyPerionExpired,   tpsdSMDeletedByOriginatingSME, tpsdSMDeletedBySCAdministration,
            tpsdSMDoesNotExist};
        result.tpsMajor = tpsmPermanentError;
        // The ten entries cover 40 to 49, and 46 gives the expired validity period.
        result.tpsDetailed = status <= 0x49 ? kPermanent[status - 0x40] : tpsdReserved;
    }
    return result;
}

// After dsError the record can still hold fields of the last reading, so its contents count only
// with dsDecoded.
TDecoderStatus TSMSCodec::DecodeMessage(std::string_view PDUMessage, TSMSDecodedMessage& DecodedMessage) {
    ClearDecodedMessage(DecodedMessage);
    DecodedMessage.sdcOriginalMessage = std::string(PDUMessage);
    for (const bool withServiceCentre : {false, true}) {
        switch (DecodeTry(PDUMessage, withServiceCentre, DecodedMessage)) {
            case TryResult::Decoded:
                return dsDecoded;
            case TryResult::Fatal:
                return dsError;
            case TryResult::Failed:
                break;
        }
    }
    return dsError;
}

}  // namespace talvo::modem
