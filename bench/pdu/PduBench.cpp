// Encode and decode throughput of the SMS PDU codec.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "modem/GSMAlphabet.h"
#include "modem/SMSCodec.h"

using namespace talvo::modem;

namespace {

// Appends whole copies until at least `n` characters are there, then cuts, possibly mid-unit: the
// 29-character unit of case 0 is added six times (174) and cut to 150. An empty `unit` would loop
// forever.
std::u16string Repeat(std::u16string_view unit, size_t n) {
    std::u16string s;
    while (s.size() < n) s += unit;
    return s.substr(0, n);
}

TSMSDecodedMessage Message(const std::u16string& text) {
    TSMSDecodedMessage m;
    m.sdcMessageType = mtSMSSubmit;
    m.sdcNumber = "+49 170 1234567";
    // Seven days. The rewrite in BM_Decode skips exactly one octet of validity period, so a
    // validity encoded in another form would break it.
    m.sdcValidityMinutes = 10080;
    m.sdcRequestReport = true;
    // The test is also the conversion: on success the septets are already in `sdcShortMessage`;
    // otherwise the UCS2 hex overwrites that field.
    if (TryUTF16ToGSM7(text, m.sdcShortMessage)) {
        m.DataCodingScheme = cCodingGSM7;
    } else {
        m.DataCodingScheme = cCodingUCS2;
        m.sdcShortMessage = UTF16ToUCS2Hex(text);
    }
    return m;
}

// 150 septets: one part. 440 septets with extension characters: three parts.
// 120 UCS2 characters: two parts.
TSMSDecodedMessage Case(int which) {
    switch (which) {
        case 0: return Message(Repeat(u"The meeting starts at 10:00. ", 150));
        case 1: return Message(Repeat(u"Meeting moved to room [B-12] {bring laptops}. ", 420));
        default: return Message(Repeat(u"Встреча перенесена на 15:00. ", 120));
    }
}

// Indexed by the benchmark argument like Case(), whose default accepts any larger number; this
// array does not, so a new case needs a name here too.
const char* const kNames[] = {"single 7-bit", "3-part 7-bit", "2-part UCS2"};

void BM_Encode(benchmark::State& state) {
    const TSMSDecodedMessage m = Case(static_cast<int>(state.range(0)));
    TSMSCodec codec([] { return uint8_t(42); });
    std::vector<TPDUMessage> parts;
    for (auto _ : state) {
        codec.EncodeMessage(m, parts);
        benchmark::DoNotOptimize(parts.data());
    }
    state.SetLabel(kNames[state.range(0)]);
    // An item is a whole message, so a three-part one counts once.
    state.SetItemsProcessed(state.iterations());
    state.counters["parts"] = static_cast<double>(parts.size());
}

void BM_Decode(benchmark::State& state) {
    const TSMSDecodedMessage m = Case(static_cast<int>(state.range(0)));
    TSMSCodec codec([] { return uint8_t(42); });
    std::vector<TPDUMessage> parts;
    // Encoded once outside the loop, so only decoding is timed.
    codec.EncodeMessage(m, parts);
    // Stored messages come back as DELIVERs with the service centre in front: the
    // same parts rewritten with a DELIVER's first octet, a time stamp for the
    // validity period and no message reference.
    std::vector<std::string> pdus;
    for (const TPDUMessage& p : parts) {
        std::string tpdu = p.pdu.substr(2);
        // Both values keep the user data header bit (0x40) in step: 71 has it and becomes 44,
        // anything else becomes 04.
        const std::string first = tpdu.substr(0, 2) == "71" ? "44" : "04";
        // Offsets count hex digits, two per octet. The length octet counts phone digits, packed
        // two to an octet: 0C gives 12 digits, so 4 + 12 = 16.
        const size_t address = 4, addressLength = 4 + ((std::stoi(tpdu.substr(4, 2), nullptr, 16) + 1) / 2) * 2;
        // The four digits after the address are protocol identifier and coding scheme; the time
        // stamp then replaces the validity octet, hence the skip of 6.
        std::string deliver = "0791947101670000" + first + tpdu.substr(address, addressLength) +
                              tpdu.substr(address + addressLength, 4) + "52106101422040" +
                              tpdu.substr(address + addressLength + 6);
        pdus.push_back(deliver);
    }
    TSMSDecodedMessage decoded;
    for (auto _ : state) {
        for (const std::string& pdu : pdus) {
            if (TSMSCodec::DecodeMessage(pdu, decoded) != dsDecoded) state.SkipWithError("not decoded");
            benchmark::DoNotOptimize(decoded.sdcShortMessage.data());
        }
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetItemsProcessed(state.iterations());
    state.counters["parts"] = static_cast<double>(pdus.size());
}

}  // namespace

BENCHMARK(BM_Encode)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);
