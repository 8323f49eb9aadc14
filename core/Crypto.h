#pragma once
// Encrypted setting values (AES-192-CFB8 under a key derived from the pass
// phrase, stored as Base64 of Base64), the text cipher of the journal and of the
// gateway fields, and random salts.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talvo {

namespace base64 {
std::string Encode(std::string_view bytes);
// Lenient: groups of four characters, a trailing incomplete group ignored, "="
// ends a group's data, characters outside the alphabet count as zero bits.
std::string DecodeLenient(std::string_view text);
// Strict: false for anything that is not canonical Base64.
bool DecodeStrict(std::string_view text, std::string& out);
}  // namespace base64

// The SHA-256 digest of the bytes in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view bytes);
// That many random bytes in lower-case hexadecimal; raises when the system has none.
std::string RandomHex(size_t bytes);

// The installation pass phrase (UTF-8) of sealed settings and of the journal
// cipher: the built-in TUtils::cCryptoKey until the program sets it, normally from
// installation.ini (Installation::Apply).
std::string InstallationPassPhrase();
void SetInstallationPassPhrase(const std::string& phrase);

// data and key are byte strings (the caller converts text to the code page).
std::string EncryptWithRijndaelBase64(std::string_view data, std::string_view key);
std::string DecryptWithRijndaelBase64(std::string_view data, std::string_view key);

// The text cipher. Text and password are UTF-8; the result is printable ASCII.
class TextCipher {
public:
    virtual ~TextCipher() = default;
    virtual std::string Encrypt(const std::string& text, const std::string& password) = 0;
    virtual std::string Decrypt(const std::string& encrypted, const std::string& password) = 0;
};

// Key = SHA-256 of the password; AES-256-GCM with a fresh random 12-byte nonce;
// result = Base64 of nonce, ciphertext and 16-byte tag.
class AesGcmTextCipher : public TextCipher {
public:
    std::string Encrypt(const std::string& text, const std::string& password) override;
    std::string Decrypt(const std::string& encrypted, const std::string& password) override;
};

class TCryptoUtils {
public:
    TCryptoUtils() = delete;
    static constexpr const char* cSaltAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ!?/*+-";

    // Errors surface as Exception "Sealwork encryption error: (<class>) <message>"
    // and "Sealwork decryption error: (<class>) <message>".
    static std::string EncryptText(const std::string& text, const std::string& password);
    static std::string DecryptText(const std::string& encrypted, const std::string& password);
    // from to to-1 characters (from when to <= from) of the salt alphabet.
    static std::string GenerateRandomString(int from, int to);

    // The cipher in use; tests may put another in place (nullptr restores it).
    static void SetCipherFactory(std::function<std::unique_ptr<TextCipher>()> factory);
};

}  // namespace talvo
