/*
 * Pins the exact output and error texts of the crypto helpers in core/Crypto.h. Stored values are
 * compared with what the openssl command produces through OpensslStoredValue, so both directions
 * are held to an outside reference. The later tests cover base64 decoding, the nonce-based text
 * cipher with its exception wrapping, and random strings. SetCipherFactory changes static state,
 * so a test that replaces the factory must reset it before it ends.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/Exceptions.h"
#include "core/Utils.h"
#include "support/OpensslOracle.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::TempDir;
using talvo::test::OpensslStoredValue;

TEST(Crypto, StoredValuesMatchTheOpensslTool) {
    TempDir dir;
    const std::string phrase = codepage::ToAnsi(TUtils::cCryptoKey);
    ASSERT_EQ(phrase.size(), 12u);
    // Lengths 15, 16 and 17 lie around the 16-byte AES block. The last value ends in bytes that
    // are not plain ASCII.
    const std::string cases[] = {
        "x",
        std::string(15, 'a'),
        std::string(16, 'b'),
        std::string(17, 'c'),
        codepage::ToAnsi("P\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC"),
        std::string(1000, 'z') + "\x01\xFF",
    };
    for (const auto& plain : cases) {
        const std::string expected = OpensslStoredValue(dir.path(), plain, phrase);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(EncryptWithRijndaelBase64(plain, phrase), expected) << plain.size() << " bytes";
        // Decrypts the tool's text rather than our own, so matching mistakes in the two directions
        // cannot cancel out.
        EXPECT_EQ(DecryptWithRijndaelBase64(expected, phrase), plain);
    }
    EXPECT_EQ(EncryptWithRijndaelBase64("", phrase), "");
    EXPECT_EQ(DecryptWithRijndaelBase64("", phrase), "");
    const std::string one = EncryptWithRijndaelBase64("q", phrase);
    // Eight characters ending in "==" carry four bytes for a one-byte value, so the result is not
    // padded to a full 16-byte block.
    EXPECT_EQ(one.size(), 8u);
    EXPECT_EQ(one.substr(6), "==");
    EXPECT_EQ(one, EncryptWithRijndaelBase64("q", phrase)) << "equal values, equal stored text";
}

TEST(Crypto, LenientDecodingIgnoresIncompleteGroups) {
    EXPECT_EQ(base64::DecodeLenient("TWFu"), "Man");
    EXPECT_EQ(base64::DecodeLenient("TWFuTW"), "Man") << "trailing partial group dropped";
    EXPECT_EQ(base64::DecodeLenient("TQ=="), "M");
    EXPECT_EQ(base64::DecodeLenient("TWE="), "Ma");
    EXPECT_EQ(base64::DecodeLenient(""), "");
    EXPECT_NO_THROW(base64::DecodeLenient("!!!!****"));
    const std::string phrase = "phrase";
    const std::string stored = EncryptWithRijndaelBase64("secret value", phrase);
    // The two extra characters form an incomplete group, which the lenient decoder drops before
    // decryption.
    EXPECT_EQ(DecryptWithRijndaelBase64(stored + "AB", phrase), "secret value");
    std::string out;
    EXPECT_TRUE(base64::DecodeStrict("TWE=", out));
    EXPECT_FALSE(base64::DecodeStrict("TWE", out));
    EXPECT_FALSE(base64::DecodeStrict("T=E=", out));
}

TEST(Crypto, TextCipherRoundTripAndErrors) {
    const std::string texts[] = {"", "Hello", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xD0\x96",
                                 std::string(5000, 'x')};
    for (const auto& t : texts) {
        const std::string enc = TCryptoUtils::EncryptText(t, "A3!x");
        EXPECT_EQ(TCryptoUtils::DecryptText(enc, "A3!x"), t);
        // Holds for the empty text too, so an empty input still encrypts to something non-empty,
        // unlike the stored-value functions above.
        EXPECT_NE(TCryptoUtils::EncryptText(t, "A3!x"), enc) << "a fresh nonce per call";
    }
    const std::string enc = TCryptoUtils::EncryptText("journal text", TUtils::cCryptoKey);
    std::string damaged = enc;
    // Picks a letter that differs from the present one, so the text really changes while the
    // character stays valid base64.
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    for (const auto& [text, key] : {std::pair{damaged, std::string(TUtils::cCryptoKey)},
                                    std::pair{enc, std::string("other key")},
                                    std::pair{std::string("not base64!"), std::string("k")}}) {
        try {
            TCryptoUtils::DecryptText(text, key);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), "Exception");
            // rfind with position 0 is a starts-with test: the prefix is fixed, and the rest of
            // the message may vary by cause.
            EXPECT_EQ(std::string(e.what()).rfind("Sealwork decryption error: (ECipherError) ", 0), 0u)
                << e.what();
        }
    }
}

TEST(Crypto, CipherFailureIsWrappedWithTheEncryptionPrefix) {
    struct Broken : TextCipher {
        std::string Encrypt(const std::string&, const std::string&) override {
            throw std::runtime_error("component missing");
        }
        std::string Decrypt(const std::string&, const std::string&) override { return ""; }
    };
    TCryptoUtils::SetCipherFactory([] { return std::make_unique<Broken>(); });
    try {
        TCryptoUtils::EncryptText("x", "k");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Sealwork encryption error: (runtime_error) component missing");
    }
    // Without this reset, later tests in the same process would still get Broken.
    TCryptoUtils::SetCipherFactory(nullptr);
}

TEST(Crypto, SaltsStayWithinLengthAndAlphabet) {
    const std::string alphabet = TCryptoUtils::cSaltAlphabet;
    ASSERT_EQ(alphabet.size(), 38u);
    std::set<size_t> lengths;
    std::set<char> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string s = TCryptoUtils::GenerateRandomString(4, 7);
        lengths.insert(s.size());
        for (char c : s) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    // The upper bound is exclusive: (4, 7) gives lengths 4 to 6. Equal bounds, as in (3, 3) below,
    // give exactly that length.
    EXPECT_EQ(lengths, (std::set<size_t>{4, 5, 6}));
    // At least 40000 characters are drawn from 38, so one that stays unseen means it cannot be
    // produced.
    EXPECT_EQ(seen.size(), 38u);
    EXPECT_EQ(TCryptoUtils::GenerateRandomString(3, 3).size(), 3u);
    EXPECT_NE(TCryptoUtils::GenerateRandomString(6, 7), TCryptoUtils::GenerateRandomString(6, 7));
}
