// SMS-SUBMIT encoding: addresses, validity, packing, parts and their headers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/Text.h"
#include "modem/GSMAlphabet.h"
#include "modem/SMSCodec.h"
#include "tests/modem/ValidityPeriod.h"

using namespace talvo;
using namespace talvo::modem;
using talvo::test::PeriodOf;

namespace {

// Submitted messages are turned into PDUs here and checked in two ways: against complete hex
// strings, and by reading the parts back through the decoder. Submit builds the record, Encode
// runs it through a codec with a fixed reference so that the output is repeatable, and View
// rewrites a part as a DELIVER to get its header and text back. The part tests therefore also
// depend on a working decoder. Further tests cover the building blocks one by one, the texts that
// must be refused and the source of the references.
TSMSDecodedMessage Submit(const std::string& number, const std::u16string& text, uint32_t validity = 10080,
                          bool report = true) {
    TSMSDecodedMessage m;
    m.sdcMessageType = mtSMSSubmit;
    m.sdcNumber = number;
    m.sdcValidityMinutes = validity;
    m.sdcRequestReport = report;
    std::string septets;
    // The text decides the coding: a single character outside the GSM alphabet puts the whole
    // message into UCS2. Septets are stored one per char, UCS2 as four hex digits per code unit.
    if (TryUTF16ToGSM7(text, septets)) {
        m.DataCodingScheme = cCodingGSM7;
        m.sdcShortMessage = septets;
    } else {
        m.DataCodingScheme = cCodingUCS2;
        m.sdcShortMessage = UTF16ToUCS2Hex(text);
    }
    return m;
}

std::u16string Repeat(std::u16string_view unit, size_t n) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

std::vector<TPDUMessage> Encode(const TSMSDecodedMessage& m, uint8_t reference = 0x2A) {
    // The callback supplies the concatenation reference.
    TSMSCodec codec([reference] { return reference; });
    std::vector<TPDUMessage> parts;
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(codec.EncodeMessage(m, parts), esEncoded);
    return parts;
}

// What an encoded part says about itself, read back through the decoder.
struct PartView {
    uint8_t firstOctet = 0;
    // The length octet as sent, header included: septets for 7-bit text, octets for UCS2.
    int udl = 0;
    TSMSDecodedMessage decoded;
};

PartView View(const TPDUMessage& part) {
    PartView v;
    std::string_view hex = part.pdu;
    bool ok = false;
    // Only called to move the view past the service-centre address, so that hex then covers just
    // the TPDU.
    TSMSCodec::DecodeAddress(hex, true, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hex.size(), size_t(part.length) * 2) << "length counts the TPDU only";
    v.firstOctet = static_cast<uint8_t>(std::stoi(std::string(hex.substr(0, 2)), nullptr, 16));
    // A SUBMIT read as a DELIVER: same layout up to the validity and time stamp, so
    // turn it into one to reuse the decoder on the user data.
    std::string_view rest = hex.substr(4);  // first octet, TP-MR
    // Skips the destination, whose length varies with the number. What remains starts at the PID.
    TSMSCodec::DecodeAddress(rest, false, ok);
    EXPECT_TRUE(ok);
    // Only the header bit 0x40 is carried over. The low two bits become 00, the type of a DELIVER;
    // the decoder would not read fields from a SUBMIT.
    std::string deliver = text::Format("%02X", (v.firstOctet & 0x40) | 0x00);
    deliver += "0191";                           // a one-digit originator
    deliver += "F1";
    deliver += std::string(rest.substr(0, 4));  // PID, DCS
    rest.remove_prefix(4);
    // The validity octet is there only when bit 0x10 is set. A DELIVER has the time stamp in this
    // place, so the octet has to go before one is put in.
    if (v.firstOctet & 0x10) rest.remove_prefix(2);  // VP
    // The view now starts at UDL, which is read here and then copied unchanged with the user data.
    v.udl = std::stoi(std::string(rest.substr(0, 2)), nullptr, 16);
    deliver += "00101000000000";  // 2000-01-01
    deliver += std::string(rest);
    EXPECT_EQ(TSMSCodec::DecodeMessage(deliver, v.decoded), dsDecoded) << part.pdu;
    return v;
}

// The first of the two SMS parts of 161 "a" (reference 0x2A), checked with an
// independent decoder.
const char* const kPart1Of161 =
    "0071000B919471103254F60000ADA00500032A0201C2E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E"
    "87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C"
    "0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E17038"
    "1C0E87C3E170381C0E87C3";

}  // namespace

TEST(PduEncode, GoldenSubmitVectors) {
    const struct {
        TSMSDecodedMessage message;
        std::vector<std::string> pdus;
        // Octets without the service-centre address. The first PDU has 34 digits, 17 octets, less
        // the one octet 00 in front, so 16. Part 1 of the long text has 14 octets before the user
        // data and 140 of it, so 154.
        std::vector<int> lengths;
    } cases[] = {
        {Submit("12345", u"hello"), {"00310005912143F50000AD05E8329BFD06"}, {16}},
        {Submit("12345", u"hellohello", 0, false), {"00010005912143F500000AE8329BFD4697D9EC37"}, {19}},
        {Submit("+49 170 123456", Repeat(u"a", 161)),
         {kPart1Of161,
          "0071000B919471103254F60000AD0F0500032A0202C2E170381C0E8701"},
         {154, 28}},
        {Submit("+7 926 000-00-00", u"Привет"),
         {"0031000B919762000000F00008AD0C041F04400438043204350442"},
         {26}},
    };
    for (const auto& c : cases) {
        const std::vector<TPDUMessage> parts = Encode(c.message);
        ASSERT_EQ(parts.size(), c.pdus.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].pdu, c.pdus[i]) << i;
            EXPECT_EQ(parts[i].length, c.lengths[i]) << i;
        }
    }
}

TEST(PduEncode, AddressKeepsOnlyDigitsWithTheTypeOfItsForm) {
    const struct {
        const char* number;
        // Changes the length octet, which then counts octets with the type: 07 instead of 0B for
        // the same digits. It also changes the type: a service centre with a leading 0 still gets
        // 91, while another address gets 81.
        bool serviceCentre;
        const char* hex;
    } cases[] = {
        {"12345", false, "05912143F5"},
        {"+49 (170) 123-456", false, "0B919471103254F6"},
        // "00" is the international prefix: dropped, the rest international.
        {"0049170123456", false, "0B919471103254F6"},
        {"0049170123456", true, "07919471103254F6"},
        // National form: type unknown, every digit as written.
        {"0791234567", false, "0A817019325476"},
        {" 0170123", false, "0781100721F3"},
        {"0", false, "0191F0"},
        {"+0791234567", false, "0A917019325476"},
        {"0791234567", true, "06917019325476"},
        {"", false, "00"},
        {"Info", false, "00"},
        {"+27381000015", true, "07917283010010F5"},
        {"+4917", true, "03919471"},
        {"", true, "00"},
    };
    for (const auto& c : cases) EXPECT_EQ(TSMSCodec::EncodeAddress(c.number, c.serviceCentre), c.hex) << c.number;
}

TEST(PduEncode, ValidityPeriodTable) {
    // Codes up to 8F step by 5 minutes, up to A7 by 30 minutes, up to C4 by days and then by
    // weeks. The rows sit on both sides of each change: 720 is exactly 8F, 721 is rounded up to
    // 750 minutes with 90. Anything above 635040 minutes, 63 weeks, stays at FF.
    const struct {
        uint32_t minutes;
        uint8_t code;
    } cases[] = {
        {1, 0x00},      {4, 0x00},      {5, 0x00},      {6, 0x01},      {10, 0x01},     {11, 0x02},
        {720, 0x8F},    {721, 0x90},    {750, 0x90},    {751, 0x91},    {1440, 0xA7},   {1441, 0xA8},
        {2880, 0xA8},   {2881, 0xA9},   {10080, 0xAD},  {43200, 0xC4},  {43201, 0xC5},  {50400, 0xC5},
        {50401, 0xC6},  {635040, 0xFF}, {635041, 0xFF}, {0xFFFFFFFFu, 0xFF},
    };
    for (const auto& c : cases) EXPECT_EQ(TSMSCodec::EncodeValidityPeriod(c.minutes), c.code) << c.minutes;
}

// Every minute count gets the smallest code whose period covers it.
TEST(PduEncode, ValidityIsTheSmallestCodeThatCoversTheMinutes) {
    // Runs past the longest period so that the capped range is covered too. Zero is left out,
    // because a message with 0 minutes is sent without a validity octet.
    for (uint32_t m = 1; m <= 640000; ++m) {
        const unsigned code = TSMSCodec::EncodeValidityPeriod(m);
        if (m > PeriodOf(255)) {
            ASSERT_EQ(code, 255u) << m;
            continue;
        }
        ASSERT_GE(PeriodOf(code), m) << m;
        // Code 0 has no smaller neighbour, and code - 1 would wrap around as an unsigned value.
        if (code > 0) {
            ASSERT_LT(PeriodOf(code - 1), m) << m;
        }
    }
}

TEST(PduEncode, SevenBitPacking) {
    size_t taken = 0;
    EXPECT_EQ(TSMSCodec::Pack7Bit("hellohello", 10, taken, 0), "E8329BFD4697D9EC37");
    EXPECT_EQ(taken, 10u);
    // The brackets and the euro sign take an escape and a code each, so 8 characters become 11
    // septets, 77 bits in 10 octets.
    EXPECT_EQ(TSMSCodec::Pack7Bit(UTF16ToGSM7(u"Hi [x] €"), 11, taken, 0), "C83468C3C36F7CA04D19");
    EXPECT_EQ(taken, 11u);
    // After a six-octet header: one fill bit.
    EXPECT_EQ(TSMSCodec::Pack7Bit("value is 4.80", 13, taken, 1), "EC6176BD0C4ACF4134170E06");
    // The count limits how much is packed; taken reports how many septets really went in, here 5
    // and below 3 when the text is shorter than the count.
    EXPECT_EQ(TSMSCodec::Pack7Bit("hellohello", 5, taken, 0), "E8329BFD06");
    EXPECT_EQ(taken, 5u);
    EXPECT_EQ(TSMSCodec::Pack7Bit("abc", 100, taken, 0), "61F118");
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(TSMSCodec::Pack7Bit("", 0, taken, 0), "");
    EXPECT_EQ(taken, 0u);
    // Eight septets fill seven octets exactly.
    EXPECT_EQ(TSMSCodec::Pack7Bit(std::string(8, '\x7F'), 8, taken, 0), "FFFFFFFFFFFFFF");
}

TEST(PduEncode, PartLengths) {
    // The unit depends on the coding: septets for 7-bit text, hex digits for UCS2, where 280
    // digits are 140 octets or 70 characters. The six header octets cost 7 septets, 160 - 7 = 153,
    // or 12 digits, 280 - 12 = 268.
    EXPECT_EQ(TSMSCodec::GetPartLength(cCodingGSM7, false), 160);
    EXPECT_EQ(TSMSCodec::GetPartLength(cCodingGSM7, true), 153);
    EXPECT_EQ(TSMSCodec::GetPartLength(cCodingUCS2, false), 280);
    EXPECT_EQ(TSMSCodec::GetPartLength(cCodingUCS2, true), 268);
}

// Where a text is cut into parts, and what each part's header and length say.
TEST(PduEncode, PartsAndConcatenationHeaders) {
    const struct {
        const char* name;
        std::u16string text;
        // With the header counted in: 153 + 7 = 160 septets, or 67 * 2 + 6 = 140 octets. A pair
        // moved to the next part leaves one septet unused, so UDL is 159, or one UCS2 character,
        // so 138.
        std::vector<int> udls;          // per part
        std::vector<size_t> unitsPerPart;  // septets or UCS2 characters
    } cases[] = {
        {"160 septets", Repeat(u"a", 160), {160}, {160}},
        {"161 septets", Repeat(u"a", 161), {160, 15}, {153, 8}},
        {"306 septets", Repeat(u"a", 306), {160, 160}, {153, 153}},
        {"307 septets", Repeat(u"a", 307), {160, 160, 8}, {153, 153, 1}},
        {"80 euro signs", Repeat(u"€", 80), {160}, {160}},
        // An escape pair at septets 153/154 goes whole into the next part.
        {"escape pair on the cut", Repeat(u"a", 152) + u"€" + Repeat(u"b", 10), {159, 19}, {152, 12}},
        {"escape pair before the cut", Repeat(u"a", 151) + u"€" + Repeat(u"b", 10), {160, 17}, {153, 10}},
        {"pair on every cut", Repeat(u"a", 152) + u"[" + Repeat(u"a", 150) + u"]" + u"z", {159, 159, 10},
         {152, 152, 3}},
        {"70 UCS2 characters", Repeat(u"Ж", 70), {140}, {70}},
        {"71 UCS2 characters", Repeat(u"Ж", 71), {140, 14}, {67, 4}},
        // A surrogate pair on the cut goes whole into the next part.
        {"surrogate pair on the cut", Repeat(u"Ж", 66) + u"\U0001F600" + Repeat(u"Ж", 5), {138, 20}, {66, 7}},
        {"surrogate pair before the cut", Repeat(u"Ж", 65) + u"\U0001F600" + Repeat(u"Ж", 5), {140, 16}, {67, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TSMSDecodedMessage m = Submit("4917012345", c.text);
        const std::vector<TPDUMessage> parts = Encode(m, 0x2A);
        ASSERT_EQ(parts.size(), c.udls.size());
        const bool multipart = parts.size() > 1;
        std::string joined;
        for (size_t k = 0; k < parts.size(); ++k) {
            const PartView v = View(parts[k]);
            EXPECT_EQ(v.udl, c.udls[k]) << k;
            EXPECT_EQ((v.firstOctet & 0x40) != 0, multipart) << k;
            // UCS2 text is held as four hex digits per code unit; a surrogate pair therefore
            // counts as two.
            const size_t units = m.DataCodingScheme == cCodingGSM7 ? v.decoded.sdcShortMessage.size()
                                                                   : v.decoded.sdcShortMessage.size() / 4;
            EXPECT_EQ(units, c.unitsPerPart[k]) << k;
            if (multipart) {
                // The element holds the reference, the number of parts and the part's own number,
                // which starts at 1.
                EXPECT_NE(parts[k].pdu.find("0500032A" + text::Format("%02zX%02zX", parts.size(), k + 1)),
                          std::string::npos)
                    << k;
                EXPECT_EQ(v.decoded.udhMessageReference, 0x2A);
                EXPECT_EQ(v.decoded.udhMessagePartsCount, parts.size());
                EXPECT_EQ(v.decoded.udhMessagePartNumber, k + 1);
            } else {
                EXPECT_EQ(v.decoded.udhMessageReference, 0);
            }
            // Each part decodes on its own: no dangling escape, no lone surrogate.
            const std::u16string partText = m.DataCodingScheme == cCodingGSM7
                                                ? GSM7ToUTF16(v.decoded.sdcShortMessage)
                                                : UCS2HexToUTF16(v.decoded.sdcShortMessage);
            EXPECT_EQ(partText.find(u'\u001B'), std::u16string::npos) << k;
            // A part must not end in a high surrogate, D800 to DBFF, as its other half would then
            // be in the next message.
            EXPECT_FALSE(!partText.empty() && partText.back() >= 0xD800 && partText.back() <= 0xDBFF) << k;
            joined += v.decoded.sdcShortMessage;
        }
        // The parts put together give the stored text again, so no unit is lost or doubled at a
        // cut.
        EXPECT_EQ(joined, m.sdcShortMessage);
    }
}

TEST(PduEncode, FirstOctetValidityAndServiceCentre) {
    const struct {
        uint32_t validity;
        bool report;
        // The first octet and the message reference 00. The first octet is 01 for a SUBMIT, plus
        // 10 when a validity follows and 20 when a report is wanted, so 31 for both.
        const char* start;  // after the service-centre address
    } cases[] = {
        {0, false, "0100"}, {0, true, "2100"}, {5, false, "1100"}, {10080, true, "3100"},
    };
    for (const auto& c : cases) {
        TSMSDecodedMessage m = Submit("123", u"x", c.validity, c.report);
        m.sdcSMSCenterNumber = "+49 171 0760000";
        const std::vector<TPDUMessage> parts = Encode(m);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].pdu.substr(0, 16), "0791947101670000");
        EXPECT_EQ(parts[0].pdu.substr(16, 4), c.start);
        EXPECT_EQ(size_t(parts[0].length) * 2, parts[0].pdu.size() - 16);
        const std::string vp = c.validity ? text::Format("%02X", TSMSCodec::EncodeValidityPeriod(c.validity)) : "";
        // Skips 16 digits of service centre, 4 of first octet and reference, 8 of destination
        // (039121F3) and 4 of PID and DCS. Then come the validity, if any, the length 01 and the
        // septet 78 for "x".
        EXPECT_EQ(parts[0].pdu.substr(16 + 4 + 8 + 4), vp + "01" + "78") << c.validity;
    }
}

TEST(PduEncode, NoUserDataGivesNoPart) {
    // The vector starts with an old entry to show that EncodeMessage clears it even when it adds
    // no part.
    std::vector<TPDUMessage> parts = {TPDUMessage::Create(1, "stale")};
    TSMSCodec codec;
    EXPECT_EQ(codec.EncodeMessage(Submit("123", u""), parts), esEncoded);
    EXPECT_TRUE(parts.empty());
}

TEST(PduEncode, MessagesThatCannotBecomeAValidPduAreRefused) {
    auto refused = [](TSMSDecodedMessage m, const std::string& message) {
        TSMSCodec codec([] { return uint8_t(1); });
        // Filled in advance, since a refused message must also leave the list empty and not hand
        // back old parts.
        std::vector<TPDUMessage> parts = {TPDUMessage::Create(1, "stale")};
        try {
            codec.EncodeMessage(m, parts);
            // Reached only when EncodeMessage does not throw.
            ADD_FAILURE() << "not refused: " << message;
        } catch (const ESMSEncodeError& e) {
            EXPECT_EQ(std::string(e.what()), message);
            EXPECT_STREQ(e.ClassName(), "ESMSEncodeError");
        }
        EXPECT_TRUE(parts.empty());
    };
    refused(Submit("", u"hello"), "Cannot encode SMS: the destination number has no digits");
    refused(Submit("+ -", u"hello"), "Cannot encode SMS: the destination number has no digits");
    // One septet more than 255 full parts of 153 hold. The number of parts is a single octet in
    // the header, so 256 cannot be written.
    refused(Submit("123", Repeat(u"a", 255 * 153 + 1)), "Cannot encode SMS: the text needs more than 255 parts");
    refused(Submit("123", Repeat(u"Ж", 255 * 67 + 1)), "Cannot encode SMS: the text needs more than 255 parts");
    TSMSDecodedMessage m = Submit("123", u"hi");
    m.DataCodingScheme = cCodingNotSet;
    refused(m, "Cannot encode SMS: unknown data coding scheme 255");
    m.DataCodingScheme = cCodingGSM7;
    m.sdcShortMessage = "h\x80";
    refused(m, "Cannot encode SMS: the text holds a code that is no GSM 7-bit code");
    m.DataCodingScheme = cCodingUCS2;
    // Three digits are no whole UCS2 character, which takes four. The next text has the right
    // length but holds a G.
    m.sdcShortMessage = "004";
    refused(m, "Cannot encode SMS: the text is no UCS2 hex text");
    m.sdcShortMessage = "00G1";
    refused(m, "Cannot encode SMS: the text is no UCS2 hex text");

    // The largest texts that still fit.
    EXPECT_EQ(Encode(Submit("123", Repeat(u"a", 255 * 153))).size(), 255u);
    const std::vector<TPDUMessage> ucs2 = Encode(Submit("123", Repeat(u"Ж", 255 * 67)));
    ASSERT_EQ(ucs2.size(), 255u);
    // The last part carries FF twice, as the count and as its own number, the highest values the
    // header can hold.
    EXPECT_NE(ucs2.back().pdu.find("0500032AFFFF"), std::string::npos);
}

TEST(PduEncode, ReferenceIsDrawnOncePerMessage) {
    // Counts the calls and also makes each reference different: 100 is 64 in the header and 101 is
    // 65.
    int calls = 0;
    TSMSCodec codec([&calls] { return static_cast<uint8_t>(100 + calls++); });
    std::vector<TPDUMessage> parts;
    // 400 septets make three parts of 153, 153 and 94, which must share one reference, or a
    // receiver could not join them.
    codec.EncodeMessage(Submit("123", Repeat(u"a", 400)), parts);
    ASSERT_EQ(parts.size(), 3u);
    for (const TPDUMessage& p : parts) EXPECT_NE(p.pdu.find("05000364"), std::string::npos) << p.pdu;
    codec.EncodeMessage(Submit("123", Repeat(u"a", 200)), parts);
    for (const TPDUMessage& p : parts) EXPECT_NE(p.pdu.find("05000365"), std::string::npos) << p.pdu;
    EXPECT_EQ(calls, 2);
}

TEST(PduEncode, DefaultReferencesStayBelow254AndVary) {
    // Without a callback the codec draws its references from its own source.
    TSMSCodec codec;
    std::set<int> seen;
    std::vector<TPDUMessage> parts;
    // Each round sends a two-part text, because only a concatenated message carries the reference
    // in its header.
    for (int i = 0; i < 3000; ++i) {
        codec.EncodeMessage(Submit("123", Repeat(u"a", 161)), parts);
        ASSERT_EQ(parts.size(), 2u);
        const size_t header = parts[0].pdu.find("050003");
        ASSERT_NE(header, std::string::npos);
        const int reference = std::stoi(parts[0].pdu.substr(header + 6, 2), nullptr, 16);
        ASSERT_LE(reference, 253);
        seen.insert(reference);
    }
    // At most 254 values are possible, 0 to 253. After 3000 draws more than 200 of them must have
    // come up, which a constant or a narrow source would not reach.
    EXPECT_GT(seen.size(), 200u);
}
