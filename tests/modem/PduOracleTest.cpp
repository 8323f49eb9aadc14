// Cross-check of the codec with an independent implementation: python-gammu
// decodes the SUBMIT PDUs we build, and builds DELIVER PDUs that we decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/Text.h"
#include "modem/GSMAlphabet.h"
#include "modem/SMSCodec.h"
#include "support/TempDir.h"
#include "tests/modem/ValidityPeriod.h"

using namespace talvo;
using namespace talvo::modem;
using talvo::test::PeriodOf;
using nlohmann::json;

namespace {

// Both tests seed their generator from this value, so a failing message comes up again on the next
// run with the same standard library. The second test adds 1 to get a different sequence.
constexpr unsigned kSeed = 20240611;

// Runs the oracle script on a JSON input and returns its JSON output.
json RunOracle(const std::string& mode, const json& input) {
    test::TempDir dir;
    test::WriteAll(dir / "in.json", input.dump());
    // PDU_ORACLE_SCRIPT has to expand to a string literal, because it is joined to its neighbours
    // at compile time. The quotes hold paths with spaces together, and 2>&1 puts a Python
    // traceback into the output that the exception reports.
    const std::string command = "/usr/bin/python3 '" PDU_ORACLE_SCRIPT "' " + mode + " '" + (dir / "in.json") +
                                "' '" + (dir / "out.json") + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start the oracle");
    std::string output;
    // The pipe is read to its end before pclose, otherwise a script that prints a lot could block
    // on a full pipe and never exit.
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("the oracle failed: " + output);
    return json::parse(test::ReadAll(dir / "out.json"));
}

// Characters of the GSM alphabet as UTF-8, and the extension characters.
std::vector<std::string> GsmCharacters() {
    std::vector<std::string> chars;
    for (int code = 0; code < 128; ++code) {
        // The escape is no character by itself, it only introduces an extension character. Code
        // 0x09 is covered by the "ç" and "Ç" entries of the substitutes instead.
        if (code == 0x1B || code == 0x09) continue;  // the escape; 0x09 is read differently (see below)
        chars.push_back(text::Utf16ToUtf8(GSM7ToUTF16(std::string(1, static_cast<char>(code)))));
    }
    // Each of these takes two septets, so a text of fewer than 160 characters can still need more
    // than one part.
    for (const char* ext : {"\f", "^", "{", "}", "\\", "[", "~", "]", "|", "€"}) chars.push_back(ext);
    return chars;
}

// TryUTF16ToGSM7 must refuse each of these, since a single one has to force UCS2. The emoji and
// the clef are surrogate pairs in UTF-16, which exercises the split between parts.
const std::vector<std::string> kUcs2Only = {"Ж", "я", "Щ", "中", "文", "ω", "😀", "🚀", "𝄞", "ş", "ğ"};

// gammu mistreats "~" in UCS2 messages (writes it as U+0001, reads 007E wrongly), so
// UCS2 texts here do without it; 7-bit texts keep it.
std::vector<std::string> Without(std::vector<std::string> pool, const std::string& character) {
    pool.erase(std::remove(pool.begin(), pool.end(), character), pool.end());
    return pool;
}

std::string Pick(std::mt19937& rng, const std::vector<std::string>& pool) {
    // The pool must not be empty, as size() - 1 would then wrap to the largest size_t.
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
}

// Both ends are included, so an index into a list needs size - 1 as its upper end.
int Between(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string Digits(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + Between(rng, 0, 9)));
    return s;
}

// The shortest period that covers the minutes, the longest when none does.
uint32_t ExpectedPeriod(uint32_t minutes) {
    // Zero stands for no validity period at all. Without this line the loop would return the
    // period of code 0.
    if (minutes == 0) return 0;
    // The first match is the shortest only because the periods grow with the code. In the GSM
    // relative format 6 minutes gives 10 and 721 gives 750. The counter is wider than a byte, so
    // it can pass 255 and end the loop.
    for (unsigned code = 0; code <= 255; ++code) {
        if (PeriodOf(code) >= minutes) return PeriodOf(code);
    }
    return PeriodOf(255);
}

// Keeps what was drawn for one message together with its encoded parts, so that all messages can
// go through a single oracle run and be checked afterwards.
struct SentMessage {
    std::string number;  // as written by the user
    std::string text;    // UTF-8
    std::string textBack;  // what a standard decoder reads
    uint32_t validity = 0;
    bool report = false;
    uint8_t reference = 0;
    bool ucs2 = false;
    std::vector<TPDUMessage> parts;
};

}  // namespace

// Draws 300 messages, encodes each with the codec, sends all PDUs to the oracle at once and then
// walks the answers in the same order.
TEST(PduOracle, IndependentDecoderReadsOurSubmitPdus) {
    std::mt19937 rng(kSeed);
    const std::vector<std::string> gsm = GsmCharacters();
    const std::vector<std::string> gsmInUcs2 = Without(gsm, "~");
    // Characters that go out as a look-alike, with what comes back.
    const std::vector<std::pair<std::string, std::string>> substitutes = {
        {"ç", "Ç"}, {"Ç", "Ç"}, {"\u00A0", " "}, {"Α", "A"}, {"Ρ", "P"}, {"Χ", "X"}};
    // Pairs such as 5 and 6, 720 and 721 or 1440 and 1441 lie on a period and just past it, which
    // checks the rounding up. 700000 is beyond the longest period. The draw below uses the indexes
    // 0 to 12, so it must change with this list.
    const uint32_t validities[] = {0, 1, 5, 6, 720, 721, 1440, 1441, 10080, 43200, 43201, 635040, 700000};

    std::vector<SentMessage> messages;
    for (int i = 0; i < 300; ++i) {
        SentMessage m;
        switch (Between(rng, 0, 3)) {
            case 0: m.number = "+" + Digits(rng, Between(rng, 8, 15)); break;
            case 1: m.number = "+" + Digits(rng, 2) + " (" + Digits(rng, 3) + ") " + Digits(rng, 3) + "-" + Digits(rng, 4); break;
            case 2: m.number = "00" + Digits(rng, 11); break;
            default: m.number = Digits(rng, Between(rng, 1, 20)); break;
        }
        m.ucs2 = Between(rng, 0, 2) == 0;
        const bool longText = Between(rng, 0, 1) == 0;
        // 70 and 160 are the capacities of a single message. The length counts picks, not units:
        // "€" costs two septets and "😀" two UTF-16 units, so a short text may be split too.
        const int length = m.ucs2 ? Between(rng, 1, longText ? 400 : 70) : Between(rng, 1, longText ? 600 : 160);
        for (int k = 0; k < length; ++k) {
            if (m.ucs2 && Between(rng, 0, 3) == 0) {
                const std::string c = Pick(rng, kUcs2Only);
                m.text += c;
                m.textBack += c;
            } else if (Between(rng, 0, 30) == 0) {
                const auto& s = substitutes[Between(rng, 0, static_cast<int>(substitutes.size()) - 1)];
                m.text += s.first;
                // UCS2 carries the character unchanged. Only the 7-bit alphabet replaces it, so a
                // Greek "Α" returns as a Latin "A" there.
                m.textBack += m.ucs2 ? s.first : s.second;
            } else {
                const std::string c = Pick(rng, m.ucs2 ? gsmInUcs2 : gsm);
                m.text += c;
                m.textBack += c;
            }
        }
        // A short text may have drawn no UCS2-only character and would then go out as 7-bit. The
        // search compares single UTF-16 units, so surrogate pairs are listed by their first unit:
        // D83D stands for both emoji, D834 for the clef. Keep this in step with kUcs2Only.
        if (m.ucs2 && text::Utf8ToUtf16(m.text).find_first_of(u"ЖяЩ中文ω\xD83D\xD834şğ") == std::u16string::npos) {
            m.text += "Ж";
            m.textBack += "Ж";
        }
        m.validity = Between(rng, 0, 1) ? validities[Between(rng, 0, 12)] : static_cast<uint32_t>(Between(rng, 1, 700000));
        m.report = Between(rng, 0, 1) == 1;
        m.reference = static_cast<uint8_t>(Between(rng, 0, 253));

        TSMSDecodedMessage record;
        record.sdcMessageType = mtSMSSubmit;
        record.sdcNumber = m.number;
        record.sdcValidityMinutes = m.validity;
        record.sdcRequestReport = m.report;
        const std::u16string utf16 = text::Utf8ToUtf16(m.text);
        std::string septets;
        // The coding follows from whether the conversion succeeds, and the assertions check that
        // this agrees with the kind of text drawn.
        if (TryUTF16ToGSM7(utf16, septets)) {
            ASSERT_FALSE(m.ucs2) << m.text;
            record.DataCodingScheme = cCodingGSM7;
            record.sdcShortMessage = septets;
        } else {
            ASSERT_TRUE(m.ucs2) << m.text;
            record.DataCodingScheme = cCodingUCS2;
            record.sdcShortMessage = UTF16ToUCS2Hex(utf16);
        }
        const uint8_t reference = m.reference;
        // The codec asks this callback for the reference, so the test knows which one to expect in
        // the headers of a split message.
        TSMSCodec codec([reference] { return reference; });
        ASSERT_EQ(codec.EncodeMessage(record, m.parts), esEncoded);
        // Moving is the last step, because the encoder has just filled m.parts and the text was
        // still needed for the assertions.
        messages.push_back(std::move(m));
    }

    // The parts of all messages form one flat list without boundaries. The check loop finds them
    // again by counting through m.parts.
    json pdus = json::array();
    for (const SentMessage& m : messages) {
        for (const TPDUMessage& p : m.parts) pdus.push_back(p.pdu);
    }
    ASSERT_GE(pdus.size(), 300u);
    const json decoded = RunOracle("decode-submit", pdus);
    ASSERT_EQ(decoded.size(), pdus.size());

    // Runs on across messages and is never reset, so it always points to the answer for the
    // current part.
    size_t at = 0;
    int multipart = 0;
    for (const SentMessage& m : messages) {
        SCOPED_TRACE("number " + m.number + ", text " + m.text);
        std::string joined;
        for (size_t k = 0; k < m.parts.size(); ++k, ++at) {
            const json& d = decoded[at];
            SCOPED_TRACE("part " + std::to_string(k + 1) + ": " + m.parts[k].pdu);
            ASSERT_FALSE(d.contains("error")) << d["error"];
            // Each part is decoded by itself, so a surrogate pair cut in two at a part boundary
            // would show up here.
            EXPECT_FALSE(d["lone_surrogate"]);
            EXPECT_EQ(d["type"], "Submit");
            // A national number (one leading 0) goes out as written, others
            // international, without the international prefix "00".
            std::string digits = OnlyDigits(m.number);
            const size_t first = m.number.find_first_not_of(" \t");
            const bool leadingZero = first != std::string::npos && m.number[first] == '0';
            // "0123" is national and stays "0123", while "0049123" loses its "00" and is expected
            // as "+49123". A lone "0" is not national and becomes "+0".
            const bool national = leadingZero && digits.size() > 1 && digits[1] != '0';
            if (leadingZero && digits.size() > 2 && digits.starts_with("00")) digits.erase(0, 2);
            EXPECT_EQ(d["number"], national ? digits : "+" + digits);
            EXPECT_EQ(d["coding"], m.ucs2 ? "Unicode_No_Compression" : "Default_No_Compression");
            EXPECT_EQ(d["report"], m.report);
            EXPECT_EQ(d["validity"], ExpectedPeriod(m.validity));
            EXPECT_EQ(d["tpdu_octets"], m.parts[k].length);
            if (m.parts.size() > 1) {
                EXPECT_EQ(d["udh"], "ConcatenatedMessages");
                EXPECT_EQ(d["reference"], m.reference);
                EXPECT_EQ(d["part"], k + 1);
                EXPECT_EQ(d["parts"], m.parts.size());
            } else {
                EXPECT_EQ(d["udh"], "NoUDH");
            }
            joined += d["text"].get<std::string>();
        }
        EXPECT_EQ(joined, m.textBack);
        if (m.parts.size() > 1) ++multipart;
    }
    // Makes sure the draw held enough split messages, otherwise the header checks above might
    // hardly run.
    EXPECT_GT(multipart, 50);
}

// The opposite direction: the oracle builds the PDUs from drawn senders, texts and times, and the
// codec must give the same values back.
TEST(PduOracle, WeDecodeDeliverPdusOfTheIndependentEncoder) {
    std::mt19937 rng(kSeed + 1);
    const std::vector<std::string> gsm = GsmCharacters();
    const std::vector<std::string> gsmInUcs2 = Without(gsm, "~");
    const std::vector<std::string> letters = [] {
        std::vector<std::string> v;
        for (char c = 'A'; c <= 'Z'; ++c) v.push_back(std::string(1, c));
        for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string(1, c));
        return v;
    }();

    json input = json::array();
    std::vector<json> cases;
    for (int i = 0; i < 150; ++i) {
        json c;
        switch (Between(rng, 0, 2)) {
            case 0: c["number"] = "+" + Digits(rng, Between(rng, 8, 15)); break;
            // The second digit is never 0, so the number cannot be taken for one with the
            // international prefix "00".
            case 1: c["number"] = "0" + std::to_string(Between(rng, 1, 9)) + Digits(rng, Between(rng, 5, 11)); break;
            default: {
                std::string name = Pick(rng, letters);
                // With the letter already drawn the name has 2 to 11 characters, and 11 septets
                // are the most an alphanumeric sender can hold.
                const int n = Between(rng, 1, 10);
                for (int k = 0; k < n; ++k) name += Between(rng, 0, 3) ? Pick(rng, letters) : Digits(rng, 1);
                c["number"] = name;
            }
        }
        c["smsc"] = "+" + Digits(rng, Between(rng, 9, 13));
        const bool ucs2 = Between(rng, 0, 2) == 0;
        // The coding is handed over explicitly, so a UCS2 text needs no character from kUcs2Only
        // here.
        c["unicode"] = ucs2;
        const int length = ucs2 ? Between(rng, 1, 300) : Between(rng, 1, 500);
        std::string text;
        for (int k = 0; k < length; ++k) {
            text += !ucs2 ? Pick(rng, gsm) : Between(rng, 0, 2) == 0 ? Pick(rng, kUcs2Only) : Pick(rng, gsmInUcs2);
        }
        c["text"] = text;
        // The timestamp in a PDU has a two-digit year, so the range spans exactly one hundred
        // years and each value means one year. Days stop at 28 to be valid in every month.
        c["time"] = text::Format("%04d-%02d-%02d %02d:%02d:%02d", Between(rng, 1981, 2080), Between(rng, 1, 12),
                                 Between(rng, 1, 28), Between(rng, 0, 23), Between(rng, 0, 59), Between(rng, 0, 59));
        input.push_back(c);
    }
    const json built = RunOracle("make-deliver", input);
    ASSERT_EQ(built.size(), input.size());

    int multipart = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        const json& c = input[i];
        SCOPED_TRACE("number " + c["number"].get<std::string>() + ", text " + c["text"].get<std::string>());
        std::vector<TSMSDecodedMessage> parts;
        for (const json& p : built[i]) {
            const std::string pdu = p["pdu"];
            SCOPED_TRACE(pdu);
            TSMSDecodedMessage m;
            ASSERT_EQ(TSMSCodec::DecodeMessage(pdu, m), dsDecoded);
            EXPECT_EQ(m.sdcMessageType, mtSMSDeliver);
            EXPECT_EQ(m.sdcMessageFormat, mf0705);
            EXPECT_FALSE(m.sdcFFPadded);
            EXPECT_EQ(m.sdcSMSCenterNumber, c["smsc"]);
            EXPECT_EQ(m.sdcNumber, c["number"]);
            EXPECT_EQ(m.DataCodingScheme, c["unicode"].get<bool>() ? cCodingUCS2 : cCodingGSM7);
            EXPECT_EQ(datetime::Format("yyyy-mm-dd hh:nn:ss", m.sdcSCTimeStamp), c["time"]);
            EXPECT_EQ(m.udhMessageReference, p["reference"]);
            EXPECT_EQ(m.udhMessagePartNumber, p["part"]);
            EXPECT_EQ(m.udhMessagePartsCount, p["parts"]);
            parts.push_back(m);
        }
        // parts[0] is read below, so an empty list must end the test here.
        ASSERT_FALSE(parts.empty());
        // Put the parts together as the reader does: user data joined in part order,
        // then decoded once.
        std::stable_sort(parts.begin(), parts.end(), TSMSDecodedMessageComparer());
        // The data is joined before decoding because an escape and its character, or the halves of
        // a surrogate pair, may fall into different parts.
        std::string data;
        for (const TSMSDecodedMessage& m : parts) data += m.sdcShortMessage;
        const std::u16string back =
            parts[0].DataCodingScheme == cCodingUCS2 ? UCS2HexToUTF16(data) : GSM7ToUTF16(data);
        EXPECT_EQ(text::Utf16ToUtf8(back), c["text"]);
        if (parts.size() > 1) ++multipart;
    }
    EXPECT_GT(multipart, 30);
}
