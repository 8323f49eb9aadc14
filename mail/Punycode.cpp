/*
 * Encodes text by copying its ASCII units first and then adding, in ascending order of value, the
 * position and value of each other unit as variable-length base-36 numbers. The domain function
 * applies this label by label.
 */
#include "mail/Punycode.h"

#include <cstdint>

#include "core/Text.h"

namespace talvo::mail {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;

// 0 to 25 are "a" to "z", 26 to 35 are "0" to "9".
char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

TPunyCodeStatus PunycodeEncode(std::u16string_view input, std::string& output, size_t maxOutput) {
    output.clear();
    for (char16_t c : input) {
        if (c < 0x80) {
            if (output.size() >= maxOutput) return pcBigOutput;
            output += static_cast<char>(c);
        }
    }
    uint32_t h = static_cast<uint32_t>(output.size());
    uint32_t b = h;
    // The separator is written only after ASCII units; without them the output starts with the
    // digits.
    if (b > 0) {
        if (output.size() >= maxOutput) return pcBigOutput;
        output += '-';
    }
    uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    const uint32_t total = static_cast<uint32_t>(input.size());
    while (h < total) {
        uint32_t m = UINT32_MAX;
        for (char16_t c : input)
            if (c >= n && c < m) m = c;
        // Tested by division, so the product and sum below cannot wrap.
        if (m - n > (UINT32_MAX - delta) / (h + 1)) return pcOverflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (char16_t c : input) {
            if (c < n && ++delta == 0) return pcOverflow;
            if (c == n) {
                // For "bücher", "bcher-" is out and h is 5. delta is (252 - 128) * 6 = 744, plus 1
                // for the "b" before "ü": 745. That yields digits 10, 21 and 0, so "bcher-kva".
                uint32_t q = delta;
                for (uint32_t k = kBase;; k += kBase) {
                    uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                    if (q < t) break;
                    if (output.size() >= maxOutput) return pcBigOutput;
                    output += EncodeDigit(t + (q - t) % (kBase - t));
                    q = (q - t) / (kBase - t);
                }
                if (output.size() >= maxOutput) return pcBigOutput;
                output += EncodeDigit(q);
                bias = Adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return pcSuccess;
}

std::string PunycodeEncodeDomain(std::string_view domain) {
    std::vector<std::string> labels = text::Split(domain, ".");
    for (auto& label : labels) {
        std::u16string units = text::Utf8ToUtf16(label);
        std::string encoded;
        // An ASCII label encodes to itself plus "-", one longer than the input, and stays
        // unchanged, as does one whose encoding fails.
        if (!units.empty() && PunycodeEncode(units, encoded) == pcSuccess && encoded.size() != units.size() + 1)
            label = "xn--" + encoded;
    }
    return text::Join(labels, ".");
}

}  // namespace talvo::mail
