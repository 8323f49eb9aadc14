// Decoding of stored PDUs: DELIVER, STATUS-REPORT, addresses, time stamps, status.
// Runs under TZ=UTC (set by the build), so local time equals UTC unless a test
// sets another zone.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/DateTime.h"
#include "core/Text.h"
#include "modem/GSMAlphabet.h"
#include "modem/SMSCodec.h"
#include "support/TempDir.h"

using namespace talvo;
using namespace talvo::modem;

namespace {

// The tests here feed fixed hex strings to the static decoders of TSMSCodec and compare the filled
// record, or the single returned value, with values written out beside the input. Most of them
// walk a local table of cases in a loop, so a new case is usually one more row. Time and TextOf
// turn the record's time stamps and stored text into readable strings for the comparison. The time
// stamps come out in the computer's local time, so the expected times hold only for the zone the
// test runs in. Whole messages, addresses, packed septets, time stamps and status octets are
// tested both together and apart.
std::string Time(TDateTime dt) { return datetime::Format("yyyy-mm-dd hh:nn:ss", dt); }

// Picks the conversion by the record's coding, because sdcShortMessage holds septets, one per
// char, for 7-bit text but hex digits for UCS2. Any other coding gives an empty string, so tests
// of 8-bit data compare sdcShortMessage itself.
std::string TextOf(const TSMSDecodedMessage& m) {
    if (m.DataCodingScheme == cCodingGSM7) return text::Utf16ToUtf8(GSM7ToUTF16(m.sdcShortMessage));
    if (m.DataCodingScheme == cCodingUCS2) return text::Utf16ToUtf8(UCS2HexToUTF16(m.sdcShortMessage));
    return {};
}

// A zone for the life of the object.
class ScopedZone {
public:
    // env_ is constructed before the body runs, so tzset reads the environment after the member
    // has been set up. Without tzset the C library may go on using the zone it read earlier.
    explicit ScopedZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~ScopedZone() { ::tzset(); }

private:
    test::ScopedEnv env_;
};

}  // namespace

// Public examples of 23.038/23.040 and messages built by an independent encoder.
TEST(PduDecode, DeliverVectors) {
    const struct {
        const char* name;
        std::string pdu;
        // mf0705 goes with input that starts with a service-centre address, mf0340 with input that
        // starts at the TPDU itself. The decoder has to find out which one it was given, as the
        // caller passes no hint.
        TMessageFormat format;
        const char* serviceCentre;
        // Empty for the bare TPDU, which has no such address.
        const char* number;
        uint8_t coding;
        const char* text;
        // Digits are stored swapped and the last octet is the zone in quarter hours.
        // 99309251619580 reads as 99-03-29 15:16:59 with zone 08, that is two hours ahead, so
        // 13:16:59 is expected.
        const char* time;  // UTC
        // All three are 0 for a message without a concatenation header. In the fill-bit case UDL
        // is 0x14, 20 septets; the six header octets and one fill bit take 7 of them, which leaves
        // the 13 characters of the text.
        int reference, count, part;
    } cases[] = {
        {"7-bit with service centre, national originator",
         "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", mf0705, "+27381000015",
         "27838890001", cCodingGSM7, "hellohello", "1999-03-29 13:16:59", 0, 0, 0},
        {"bare TPDU", "040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", mf0340, "", "27838890001",
         cCodingGSM7, "hellohello", "1999-03-29 13:16:59", 0, 0, 0},
        {"concatenated part with a fill bit",
         "07910221020020F040048167383D1170113232848040140500033A0202EC6176BD0C4ACF4134170E06", mf0705,
         "+20122000020", "7683", cCodingGSM7, "value is 4.80", "2007-11-23 22:48:08", 58, 2, 2},
        {"UCS2",
         "0791447700090000000B919471103254F600085210610142200016041F04400438043204350442002C0020043C04380440",
         mf0705, "+447700900000", "+49170123456", cCodingUCS2, "Привет, мир", "2025-01-16 10:24:02", 0, 0, 0},
        {"alphanumeric originator", "03919471000ED049B7F92D0CBBD70000326010210000000FD9775D0E1ABFC9651D88768BC500",
         mf0705, "+4917", "InfoBank", cCodingGSM7, "Your code: 4711", "2023-06-01 12:00:00", 0, 0, 0},
        // 16-bit reference (IEI 08): eight header septets, no fill; a part like any other.
        {"header with IEI 08",
         "0791947101670000440B919471103254F60000521061014220400D06080412340201E8329BFD06", mf0705,
         "+491710760000", "+49170123456", cCodingGSM7, "hello", "2025-01-16 09:24:02", 0x1234, 2, 1},
        // Service-centre length 06 makes the bare reading see a status report; the
        // second reading must not keep anything of it.
        {"service centre of length 06",
         "06911032547698040B919471103254F60000993092516195800AE8329BFD4697D9EC37", mf0705, "+0123456789",
         "+49170123456", cCodingGSM7, "hellohello", "1999-03-29 13:16:59", 0, 0, 0},
        // Built by an independent encoder: three 7-bit parts with extension
        // characters, and two UCS2 parts with a surrogate pair.
        {"independent 7-bit part 2 of 3",
         "0791947101670000400C91947110325476000042209232958500A0050003BE030268BA190CB44189E569F719C40EC3E96FF87C93"
         "72819AE5323DED3E83DA6F7B990CA2BF41F2F7BB0DDAF084AD986CE30385E9A0184D3783813628B13CED3E83D86138FD0D9F6F52"
         "2E50B35CA6A7DD6750FB6D2F9341F43748FE7EB7411B9EB015936D7CA0301D14A3E96630D0062596A7DD67103B0CA7BFE1F34DCA"
         "056A96CBF4B4FB0C6ABFED",
         mf0705, "+491710760000", "+491701234567", cCodingGSM7,
         "4:30 {bring laptops}. Meeting moved to room [B-12] at 14:30 {bring laptops}. Meeting moved to room "
         "[B-12] at 14:30 {bring laptops}. Meeting mov",
         "2024-02-29 23:59:58", 0xBE, 3, 2},
        {"independent UCS2 part 2 of 2",
         "07919762020033F1400A81100755153200081221138000100070050003BE02020020043F043504400435043D043504410435043D"
         "04300020043D0430002000310035003A00300030002C0020043A043E043C043D043004420430002000310032002E0020041D0435"
         "0020043E043F043004370434044B0432043004390442043500210020D83DDE000020",
         mf0705, "+79262000331", "0170555123", cCodingUCS2,
         " перенесена на 15:00, комната 12. Не опаздывайте! 😀 ", "2021-12-31 08:00:01", 0xBE, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSMSDecodedMessage m;
        // ASSERT leaves the whole test at the first vector that fails to decode, since the field
        // checks below would only compare leftovers.
        ASSERT_EQ(TSMSCodec::DecodeMessage(c.pdu, m), dsDecoded);
        // The input is kept whole, with the service-centre address in front where there is one.
        EXPECT_EQ(m.sdcOriginalMessage, c.pdu);
        EXPECT_EQ(m.sdcMessageType, mtSMSDeliver);
        EXPECT_EQ(m.sdcMessageFormat, c.format);
        EXPECT_EQ(m.sdcSMSCenterNumber, c.serviceCentre);
        EXPECT_EQ(m.sdcNumber, c.number);
        EXPECT_EQ(m.DataCodingScheme, c.coding);
        EXPECT_EQ(TextOf(m), c.text);
        EXPECT_EQ(Time(m.sdcSCTimeStamp), c.time);
        EXPECT_EQ(m.udhMessageReference, c.reference);
        EXPECT_EQ(m.udhMessagePartsCount, c.count);
        EXPECT_EQ(m.udhMessagePartNumber, c.part);
        // The flag is not in the table but derived: a part count other than 0 means that a
        // concatenation element was found.
        EXPECT_EQ(m.udhConcatenated, c.count != 0);
        EXPECT_FALSE(m.sdcFFPadded);
        // This field and the two below belong to status reports. A DELIVER must leave them at
        // their defaults, also where the first reading took the message for a status report.
        EXPECT_EQ(m.sdcMessageReference, 0);
        EXPECT_EQ(m.sdcRecipientAddress, "");
        EXPECT_EQ(m.sdcDischargeTime, 0);
    }
}

TEST(PduDecode, StatusReport) {
    // After the service centre come 06 for the type, 2A for reference 42, the recipient, two time
    // stamps and the status 46. Both stamps end in 40, which is four quarter hours or +1 h, so
    // 10:24 in the digits becomes 09:24 in UTC.
    const std::string pdu = "0791447700090000062A0B919471103254F6521061014200405210610142204046";
    TSMSDecodedMessage m;
    ASSERT_EQ(TSMSCodec::DecodeMessage(pdu, m), dsDecoded);
    EXPECT_EQ(m.sdcMessageType, mtSMSStatusReport);
    EXPECT_EQ(m.sdcMessageFormat, mf0705);
    EXPECT_EQ(m.sdcSMSCenterNumber, "+447700900000");
    EXPECT_EQ(m.sdcMessageReference, 42);
    // The address of a report goes into its own field; sdcNumber, checked below, stays empty.
    EXPECT_EQ(m.sdcRecipientAddress, "+49170123456");
    EXPECT_EQ(Time(m.sdcSCTimeStamp), "2025-01-16 09:24:00");
    EXPECT_EQ(Time(m.sdcDischargeTime), "2025-01-16 09:24:02");
    EXPECT_EQ(m.sdcStatus.tpsOriginal, 0x46);
    EXPECT_EQ(m.sdcStatus.tpsMajor, tpsmPermanentError);
    EXPECT_EQ(m.sdcStatus.tpsDetailed, tpsdSMValitidyPerionExpired);
    // A permanent error is final: the service centre makes no further attempt.
    EXPECT_FALSE(m.sdcStatus.tpsWillContinue);
    EXPECT_EQ(m.sdcNumber, "");
    EXPECT_EQ(m.DataCodingScheme, cCodingNotSet);

    // Without the service centre, and delivered.
    ASSERT_EQ(TSMSCodec::DecodeMessage("06070B919471103254F6521061014200405210610142204000", m), dsDecoded);
    EXPECT_EQ(m.sdcMessageFormat, mf0340);
    // The record is the one filled above, so 7 also shows that decoding replaces the earlier 42
    // and leaves nothing of the first report behind.
    EXPECT_EQ(m.sdcMessageReference, 7);
    EXPECT_EQ(m.sdcStatus.tpsMajor, tpsmDelivered);

    // Optional parameters after TP-Status are skipped as their indicator says.
    const struct {
        // Appended to the complete report above. The first octet is a bit field: 01 announces the
        // PID, 02 the DCS and 04 the user data. In 06080548656C6C6F the 06 stands for DCS and user
        // data, 08 is the DCS and 05 counts the five octets that follow.
        const char* suffix;
        TDecoderStatus status;
    } optional[] = {
        {"00", dsDecoded},                  // indicator without parameters
        {"030000", dsDecoded},              // PID and DCS
        {"07000000", dsDecoded},            // PID, DCS, empty user data
        {"0405E8329BFD06", dsDecoded},      // 7-bit user data "hello"
        {"06080548656C6C6F", dsDecoded},    // UCS2 DCS: UDL counts octets
        {"8000", dsDecoded},                // an extension octet of the indicator
        {"01", dsError},                    // PID announced but missing
        {"0405E832", dsError},              // user data cut short
        {"00FF", dsDecoded},                // padding after the parameters
        {"0011", dsError},                  // something left over
    };
    for (const auto& c : optional) {
        SCOPED_TRACE(c.suffix);
        // A fresh record for each suffix, so that fields left by an earlier case cannot make this
        // one pass.
        TSMSDecodedMessage r;
        ASSERT_EQ(TSMSCodec::DecodeMessage(pdu + c.suffix, r), c.status);
        // After an error only the returned status is checked; the test says nothing about the
        // other fields in that case.
        if (c.status == dsDecoded) {
            EXPECT_EQ(r.sdcMessageType, mtSMSStatusReport);
            EXPECT_EQ(r.sdcMessageReference, 42);
            EXPECT_EQ(r.sdcStatus.tpsOriginal, 0x46);
        }
    }
}

TEST(PduDecode, ConcatenationHeaders) {
    // Reference 0 is a reference like any other; the concatenation element need not
    // come first in the header.
    const struct {
        const char* name;
        const char* header;  // UDHL and elements
        // With reference 0 only this flag and the part numbers tell a concatenated message from a
        // plain one, as the last case has reference 0 as well.
        bool concatenated;
        int reference, count, part;
    } cases[] = {
        {"8-bit reference 0", "050003000201", true, 0, 2, 1},
        {"16-bit reference 0", "0608040000 0302", true, 0, 3, 2},
        {"after a port element", "0B05040B8423F000032A0302", true, 0x2A, 3, 2},
        {"no concatenation element", "06050415811581", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string header;
        // A space in the table only separates groups of digits. It has to go before the length is
        // taken, because UDL is worked out from the number of digits.
        for (const char* p = c.header; *p; ++p) {
            if (*p != ' ') header.push_back(*p);
        }
        // UCS2 user data "A" after the header, so that no fill bits are involved.
        const size_t udl = header.size() / 2 + 2;
        // UDL counts octets for UCS2 and includes the header. For 050003000201 that is 6 header
        // octets plus 2 for the character, so 08.
        const std::string udlHex = text::Format("%02X", unsigned(udl));
        // The first octet 44 has bit 0x40 set, which says that the user data starts with a header.
        // The DCS 08 makes the text UCS2. Without that bit the header would be read as text.
        const std::string full =
            "0791947101670000" "440B919471103254F6" "0008" "52106101422040" + udlHex + header + "0041";
        TSMSDecodedMessage m;
        ASSERT_EQ(TSMSCodec::DecodeMessage(full, m), dsDecoded);
        EXPECT_EQ(m.udhConcatenated, c.concatenated);
        EXPECT_EQ(m.udhMessageReference, c.reference);
        EXPECT_EQ(m.udhMessagePartsCount, c.count);
        EXPECT_EQ(m.udhMessagePartNumber, c.part);
        // The text must come out without any header octet, whichever elements the header holds.
        EXPECT_EQ(TextOf(m), "A");
    }
}

TEST(PduDecode, PaddingAndTrailingData) {
    const std::string pdu = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    const struct {
        // Put behind a complete PDU. Only a run of F digits counts as padding, even a single F
        // that leaves an odd number of digits; 0F and FE hold another digit and are refused.
        std::string suffix;
        TDecoderStatus status;
        bool padded;
    } cases[] = {
        {"", dsDecoded, false},   {"FF", dsDecoded, true}, {"F", dsDecoded, true},
        {"FFFFFFFF", dsDecoded, true}, {"0F", dsError, false}, {"00", dsError, false},
        {"FE", dsError, false},
    };
    for (const auto& c : cases) {
        TSMSDecodedMessage m;
        EXPECT_EQ(TSMSCodec::DecodeMessage(pdu + c.suffix, m), c.status) << c.suffix;
        if (c.status == dsDecoded) {
            // Only checked when the PDU decodes. An empty suffix must leave the flag false, so the
            // flag tells whether padding was really there.
            EXPECT_EQ(m.sdcFFPadded, c.padded) << c.suffix;
            EXPECT_EQ(TextOf(m), "hellohello");
        }
    }
}

TEST(PduDecode, BrokenPdusGiveAnError) {
    // Each string breaks at a different step of the decoding. UDL 14, for example, announces 20
    // septets, which need 18 octets, but only 9 follow. In the last one UDL announces 7 octets and
    // the header length 6, while just three octets are there in all.
    const char* pdus[] = {
        "",
        "ZZ",
        "07917283010010F5",                                                      // address only
        "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9",  // user data cut short
        "07917283010010F5040BC87238880900F100009930925161958014E8329BFD4697D9EC37",  // UDL too large
        "07917283010010F5040BC87238880900F100009913925161958005E8329BFD06",  // month 31
        "07917283010010F5040BC87238880900F1000099309251619580 AE8329BFD4697D9EC37",  // not hex
        "0791447700090000400B919471103254F60000521061014220400305000300",  // UDL below the header
        "0791447700090000440B919471103254F60008521061014220400305000300",  // UCS2 UDL below the header
        "0791447700090000440B919471103254F600005210610142204007060804",  // header cut short
    };
    for (const char* pdu : pdus) {
        TSMSDecodedMessage m;
        EXPECT_EQ(TSMSCodec::DecodeMessage(pdu, m), dsError) << pdu;
        // The input is stored even when decoding fails, also for the empty string and for text
        // that is no hex.
        EXPECT_EQ(m.sdcOriginalMessage, pdu);
    }
}

// A SUBMIT that a modem keeps in its storage: the second reading takes it as a
// submit report without fields; other types decode without fields too.
TEST(PduDecode, OtherMessageTypes) {
    // One record serves all three messages, so each decode also has to replace the type and format
    // left by the one before.
    TSMSDecodedMessage m;
    // The low two bits of the first TPDU octet give the type: 0x31 & 3 is 1, the value a submit
    // report has in this direction. The literal is split where the service-centre address ends.
    ASSERT_EQ(TSMSCodec::DecodeMessage("0791947101670000" "310005912143F50000AD05E8329BFD06", m), dsDecoded);
    EXPECT_EQ(m.sdcMessageType, mtSMSSubmitReport);
    EXPECT_EQ(m.sdcMessageFormat, mf0705);
    // The destination and text in the SUBMIT are not taken over, since the fields are not laid out
    // as in a DELIVER.
    EXPECT_EQ(m.sdcNumber, "");
    EXPECT_EQ(m.sdcShortMessage, "");

    // 0x03 & 3 is 3, a type with no meaning of its own. It still decodes without an error, and the
    // octets behind it are not examined.
    ASSERT_EQ(TSMSCodec::DecodeMessage("0791947101670000" "03AABB", m), dsDecoded);
    EXPECT_EQ(m.sdcMessageType, mtReserved);

    // A service centre "00" carries no type octet.
    ASSERT_EQ(TSMSCodec::DecodeMessage("00" "0311", m), dsDecoded);
    // An empty service centre is not the same as a missing one. The leading 00 is an address of
    // length 0, so the format is mf0705 although the number below is empty.
    EXPECT_EQ(m.sdcMessageFormat, mf0705);
    EXPECT_EQ(m.sdcSMSCenterNumber, "");
    EXPECT_EQ(m.sdcMessageType, mtReserved);
}

// 8-bit data keeps its octets as hex instead of being misread as septets.
TEST(PduDecode, EightBitDataKeepsItsOctets) {
    const struct {
        std::string pdu;
        // Two hex digits per octet, without the header. In the last case UDL is 0B, 11 octets, and
        // the header takes 6 of them, which leaves the five octets 0102030405.
        const char* data;
        int reference;
    } cases[] = {
        {"0791947101670000040B919471103254F600045210610142204004DEADBEEF", "DEADBEEF", 0},
        {"0791947101670000040B919471103254F600F55210610142204004DEADBEEF", "DEADBEEF", 0},
        {"0791947101670000440B919471103254F60004521061014220400B0500030902010102030405", "0102030405", 9},
    };
    for (const auto& c : cases) {
        TSMSDecodedMessage m;
        ASSERT_EQ(TSMSCodec::DecodeMessage(c.pdu, m), dsDecoded) << c.pdu;
        EXPECT_EQ(m.DataCodingScheme, cCoding8Bit);
        EXPECT_EQ(m.sdcShortMessage, c.data);
        // The header of 8-bit data is evaluated like that of text, so the third case has reference
        // 9.
        EXPECT_EQ(m.udhMessageReference, c.reference);
    }
}

TEST(PduDecode, DataCodingSchemes) {
    // Same user data "0041" under different TP-DCS values.
    const struct {
        // For the values below 80, bits 3 and 2 choose the alphabet: 0x15 & 0x0C is 04, 8-bit
        // data, and 0x48 & 0x0C is 08, UCS2. In the F0 group bit 2 alone decides, so F0 is 7-bit
        // and F6 is 8-bit.
        const char* dcs;
        uint8_t coding;
    } cases[] = {
        {"00", cCodingGSM7}, {"10", cCodingGSM7}, {"11", cCodingGSM7}, {"F0", cCodingGSM7},
        {"C0", cCodingGSM7}, {"08", cCodingUCS2}, {"18", cCodingUCS2}, {"48", cCodingUCS2},
        {"04", cCoding8Bit}, {"15", cCoding8Bit}, {"F6", cCoding8Bit},
    };
    for (const auto& c : cases) {
        // Two octets of user data read as two octets, or as two septets.
        const std::string pdu = std::string("0791947101670000040B919471103254F600") + c.dcs + "52106101422040" + "020041";
        TSMSDecodedMessage m;
        ASSERT_EQ(TSMSCodec::DecodeMessage(pdu, m), dsDecoded) << c.dcs;
        EXPECT_EQ(m.DataCodingScheme, c.coding) << c.dcs;
    }
}

TEST(PduDecode, Addresses) {
    const struct {
        const char* hex;
        // Decides what the length octet counts. For a service centre it is octets including the
        // type, so 07 covers the type and six octets of digits. For other addresses it is digits
        // without the type, so 0B means 11 digits in six octets.
        bool serviceCentre;
        // In the alphanumeric case 0E counts 14 half octets, that is 56 bits or the eight septets
        // of the name.
        const char* address;
        size_t left;  // hex digits left behind
    } cases[] = {
        {"0B919471103254F6AA", false, "+49170123456", 2},
        {"0481A1B2", false, "110211", 0},         // nibbles A-E read as 10..14
        {"0381214365", false, "1234", 2},         // odd length: the F-less octet stays two digits
        {"0ED049B7F92D0CBBD7", false, "InfoBank", 0},
        {"07917283010010F5", true, "+27381000015", 0},
        {"00", true, "", 0},
        {"0091", false, "+", 0},
        {"06A1214365870912", false, "123456", 6},  // 0xA1: not international
    };
    for (const auto& c : cases) {
        // DecodeAddress takes the view by reference and moves it past the address, which is how a
        // caller gets to the next field.
        std::string_view hex = c.hex;
        // Preset to the opposite of what is expected, so that the check fails if the function
        // never writes it.
        bool ok = false;
        EXPECT_EQ(TSMSCodec::DecodeAddress(hex, c.serviceCentre, ok), c.address) << c.hex;
        EXPECT_TRUE(ok) << c.hex;
        EXPECT_EQ(hex.size(), c.left) << c.hex;
    }
    const char* broken[] = {"", "0", "0B", "0B919471", "0ED049B7", "0791ZZ"};
    for (const char* b : broken) {
        std::string_view hex = b;
        bool ok = true;
        // An empty result alone is no sign of failure, since the service centre 00 gives one too.
        // Callers have to look at ok.
        EXPECT_EQ(TSMSCodec::DecodeAddress(hex, false, ok), "") << b;
        EXPECT_FALSE(ok) << b;
        // A failed call must not consume anything: the view still starts at the length octet.
        EXPECT_EQ(hex, b);
    }
}

TEST(PduDecode, SevenBitUnpacking) {
    const struct {
        const char* hex;
        // Counts septets, not octets. Ten septets are 70 bits and take 9 octets, so in the second
        // case the octet AA stays in the view.
        size_t count;
        // Bits to skip before the first septet, needed where a header ends inside a septet. Six
        // header octets are 48 bits, and one more brings them to 49, a multiple of 7.
        int fill;
        const char* septets;
        size_t left;
    } cases[] = {
        {"E8329BFD4697D9EC37", 10, 0, "hellohello", 0},
        {"E8329BFD4697D9EC37AA", 10, 0, "hellohello", 2},
        {"EC6176BD0C4ACF4134170E06", 13, 1, "value is 4.80", 0},
        {"E8329BFD06", 5, 0, "hello", 0},
        {"", 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        std::string_view hex = c.hex;
        bool ok = false;
        EXPECT_EQ(TSMSCodec::Unpack7Bit(hex, c.count, ok, c.fill), c.septets) << c.hex;
        EXPECT_TRUE(ok);
        EXPECT_EQ(hex.size(), c.left);
    }
    std::string_view shortHex = "E8329BFD46";
    bool ok = true;
    // Ten septets need 9 octets and only 5 are there. The returned text is of no interest here,
    // only ok and the view that has not moved.
    TSMSCodec::Unpack7Bit(shortHex, 10, ok, 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(shortHex, "E8329BFD46");

    // Every septet value at every fill and offset survives packing and unpacking.
    std::string all;
    // The string holds a zero char as its first element, so it must be handled by size and never
    // as a C string.
    for (int v = 0; v < 128; ++v) all.push_back(static_cast<char>(v));
    // The fill runs from 0 to 6, as seven bits would be a whole septet. The 128 septets go through
    // each of the eight bit positions many times.
    for (int fill = 0; fill < 7; ++fill) {
        size_t taken = 0;
        const std::string packed = TSMSCodec::Pack7Bit(all, all.size(), taken, fill);
        std::string_view hex = packed;
        // The same fill has to be given to both calls; with another one each septet would be read
        // from the wrong bits.
        EXPECT_EQ(TSMSCodec::Unpack7Bit(hex, all.size(), ok, fill), all) << fill;
        EXPECT_TRUE(hex.empty());
    }
}

TEST(PduTimeStamp, ZonesAndYears) {
    const struct {
        // The zone octet is swapped like the rest, and bit 3 of its low digit is the sign. 2B has
        // the units 2 and the low digit B, which is the sign plus 3 tens: minus 32 quarter hours,
        // or -8 h. 12 gives 21 quarters, or +5:15.
        const char* hex;
        // A positive zone is subtracted and a negative one added, which can move the day, the
        // month or the year. Two-digit years up to 80 fall in the 2000s and from 81 on in the
        // 1900s.
        const char* utc;
    } cases[] = {
        {"99309251619540", "1999-03-29 14:16:59"},  // +1 h
        {"99309251619588", "1999-03-29 17:16:59"},  // -2 h
        {"9930925161952B", "1999-03-29 23:16:59"},  // -8 h
        {"99309251619500", "1999-03-29 15:16:59"},
        {"99309251619512", "1999-03-29 10:01:59"},  // +5:15
        {"99309251619580", "1999-03-29 13:16:59"},  // +2 h
        {"08103200000000", "2080-01-23 00:00:00"},  // year 80
        {"18103200000000", "1981-01-23 00:00:00"},  // year 81
        {"00101000000000", "2000-01-01 00:00:00"},
        {"99211300000000", "1999-12-31 00:00:00"},
        {"42209232958500", "2024-02-29 23:59:58"},
        {"42209232958588", "2024-03-01 01:59:58"},  // over the day, into March
        {"12101000000040", "2020-12-31 23:00:00"},  // back over the year
    };
    for (const auto& c : cases) {
        bool ok = false;
        const TDateTime t = TSMSCodec::DecodeTimeStamp(c.hex, ok);
        EXPECT_TRUE(ok) << c.hex;
        EXPECT_EQ(Time(t), c.utc) << c.hex;
    }
    // A letter is refused even in the zone when it stands for the units, as in A0. The B of 2B
    // above is valid only because that digit also carries the sign.
    const char* invalid[] = {
        "99319251619540",  // month 13
        "32209230000000",  // 30 February 2023
        "99309242619540",  // hour 24
        "99309251669540",  // minute 66
        "9930925161A540",  // a letter in the seconds
        "993092516195A0",  // a letter in the zone
        "993092516195",    // too short
        "99309251619G40",
    };
    for (const char* hex : invalid) {
        bool ok = true;
        // The returned time is ignored: after a failure only ok counts.
        TSMSCodec::DecodeTimeStamp(hex, ok);
        EXPECT_FALSE(ok) << hex;
    }
}

TEST(PduTimeStamp, ConvertsToTheComputersLocalTime) {
    // POSIX zone strings count hours west of UTC, hence the minus sign for a zone to the east.
    ScopedZone zone("XYZ-3");  // three hours east of UTC
    bool ok = false;
    // 15:16:59 at UTC-2 is 17:16:59 UTC and 20:16:59 here.
    EXPECT_EQ(Time(TSMSCodec::DecodeTimeStamp("99309251619588", ok)), "1999-03-29 20:16:59");
    EXPECT_TRUE(ok);
    TSMSDecodedMessage m;
    ASSERT_EQ(TSMSCodec::DecodeMessage("0791447700090000062A0B919471103254F6521061014200405210610142204046", m),
              dsDecoded);
    // The report of the StatusReport test: its 09:24:00 UTC is 12:24:00 in this zone. Both stamps
    // of a report have to be converted.
    EXPECT_EQ(Time(m.sdcSCTimeStamp), "2025-01-16 12:24:00");
    EXPECT_EQ(Time(m.sdcDischargeTime), "2025-01-16 12:24:02");
}

TEST(PduStatus, TPStatusTable) {
    const struct {
        uint8_t st;
        // An unlisted value below 20 loses its major class as well, as 03 and 1F show. In the
        // ranges 20 to 3F and 40 to 5F the class stays and only the detail becomes reserved, as
        // for 26 and 4A. From 60 on both are reserved.
        TTPStatusMajor major;
        // True only for 20 to 3F, where the service centre goes on trying.
        bool willContinue;
        TTPStatusDetailed detailed;
    } cases[] = {
        {0x00, tpsmDelivered, false, tpsdReceived},
        {0x01, tpsmDelivered, false, tpsdForwardedNotConfirmed},
        {0x02, tpsmDelivered, false, tpsdReplaced},
        {0x03, tpsmReserved, false, tpsdReserved},
        {0x1F, tpsmReserved, false, tpsdReserved},
        {0x20, tpsmTemporaryError, true, tpsdCongestion},
        {0x21, tpsmTemporaryError, true, tpsdSMEBusy},
        {0x22, tpsmTemporaryError, true, tpsdNoResponseFromSME},
        {0x23, tpsmTemporaryError, true, tpsdServiceRejected},
        {0x24, tpsmTemporaryError, true, tpsdQOSNotAvailable},
        {0x25, tpsmTemporaryError, true, tpsdErrorInSME},
        {0x26, tpsmTemporaryError, true, tpsdReserved},
        {0x3F, tpsmTemporaryError, true, tpsdReserved},
        {0x40, tpsmPermanentError, false, tpsdRemoteProcedureError},
        {0x41, tpsmPermanentError, false, tpsdIncompatibleDestination},
        {0x42, tpsmPermanentError, false, tpsdConnectionRejectedBySME},
        {0x43, tpsmPermanentError, false, tpsdNotObtainable},
        {0x44, tpsmPermanentError, false, tpsdQOSNotAvailable},
        {0x45, tpsmPermanentError, false, tpsdNoInternetworkingAvailable},
        {0x46, tpsmPermanentError, false, tpsdSMValitidyPerionExpired},
        {0x47, tpsmPermanentError, false, tpsdSMDeletedByOriginatingSME},
        {0x48, tpsmPermanentError, false, tpsdSMDeletedBySCAdministration},
        {0x49, tpsmPermanentError, false, tpsdSMDoesNotExist},
        {0x4A, tpsmPermanentError, false, tpsdReserved},
        {0x5F, tpsmPermanentError, false, tpsdReserved},
        {0x60, tpsmReserved, false, tpsdReserved},
        {0x62, tpsmReserved, false, tpsdReserved},
        {0x7F, tpsmReserved, false, tpsdReserved},
        {0x80, tpsmReserved, false, tpsdReserved},
        {0xFF, tpsmReserved, false, tpsdReserved},
    };
    for (const auto& c : cases) {
        const TTPStatus s = TSMSCodec::DecodeTPStatus(c.st);
        EXPECT_EQ(s.tpsOriginal, c.st);
        // The cast makes a failure print the number; a uint8_t would be streamed as a character.
        EXPECT_EQ(s.tpsMajor, c.major) << int(c.st);
        EXPECT_EQ(s.tpsWillContinue, c.willContinue) << int(c.st);
        EXPECT_EQ(s.tpsDetailed, c.detailed) << int(c.st);
    }
}

TEST(PduDecode, ClearedRecordAndPartOrder) {
    TSMSDecodedMessage m;
    // Fills a few fields with values that differ from the defaults, so that the checks below can
    // tell a cleared field from an untouched one.
    m.sdcNumber = "x";
    m.index = 7;
    m.storage = "SM";
    m.udhMessageReference = 3;
    TSMSCodec::ClearDecodedMessage(m);
    EXPECT_EQ(m.sdcNumber, "");
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.storage, "");
    EXPECT_EQ(m.udhMessageReference, 0);
    EXPECT_EQ(m.sdcMessageType, mtReserved);
    EXPECT_EQ(m.sdcMessageFormat, mfReserverd);
    // The value for "not set" is 255 and not 0, so setting the record to zero bytes would not be
    // enough.
    EXPECT_EQ(m.DataCodingScheme, cCodingNotSet);
    EXPECT_EQ(m.sdcStatus.tpsMajor, tpsmReserved);
    EXPECT_EQ(m.sdcStatus.tpsDetailed, tpsdReserved);

    TSMSDecodedMessage a, b;
    a.udhMessagePartNumber = 2;
    b.udhMessagePartNumber = 5;
    // Compare returns the difference of the part numbers, 2 - 5, and not just a sign.
    EXPECT_EQ(TSMSDecodedMessageComparer::Compare(a, b), -3);
    EXPECT_EQ(TSMSDecodedMessageComparer::Compare(b, a), 3);
    // As a function object it is a "less than" on the part number, the form that sorting and
    // ordered containers expect.
    EXPECT_TRUE(TSMSDecodedMessageComparer()(a, b));
    EXPECT_FALSE(TSMSDecodedMessageComparer()(b, a));

    EXPECT_TRUE(TSMSCodec::IsFPadding("FFF"));
    // An empty rest is not padding, in line with the empty suffix above that leaves sdcFFPadded
    // false.
    EXPECT_FALSE(TSMSCodec::IsFPadding(""));
    EXPECT_FALSE(TSMSCodec::IsFPadding("FF0"));
}
