/*
 * Seals and opens setting values and texts, makes digests, random hex strings and salts, and
 * brings its own Base64. Setting values run through RunCfb8, whose key and IV come from the phrase
 * alone, and are then Base64-encoded twice; reading undoes these steps in reverse order. Texts go
 * through TCryptoUtils, which asks MakeCipher for a new cipher object per call and turns failures
 * into one form of Exception. The pass phrase and the cipher factory are process-wide, each under
 * its own mutex. The encrypting functions take the phrase as an argument and do not look up the
 * stored one.
 */
#include "core/Crypto.h"

#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/Exceptions.h"
#include "core/Text.h"
#include "core/Utils.h"

namespace talvo {

TALVO_EXCEPTION(ECipherError, Exception);

namespace base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Gives -1 for a character outside the alphabet, '=' included. DecodeLenient turns that into zero
// bits, DecodeStrict refuses the text.
int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from becoming negative and spilling into the other
        // bits. v stays below 2^24, so its top six bits need no mask. "Man" is 0x4D616E and gives
        // "TWFu".
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                           static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left fills two characters, two bytes left fill three; '=' makes up the group of
    // four. "M" gives "TQ==", "Ma" gives "TWE=".
    if (i + 1 == in.size()) {
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                           static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string DecodeLenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t g = 0; g + 4 <= text.size(); g += 4) {
        // The number of data characters before the first '='. Each group is judged alone, so
        // padding in the middle of the text does not stop the decoding of later groups.
        int chars = 4;
        for (int k = 0; k < 4; ++k)
            if (text[g + k] == '=') {
                chars = k;
                break;
            }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = k < chars ? Value(text[g + k]) : 0;
            v = v << 6 | static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        // A group yields one byte less than it has data characters: "TQ==" has two and gives one
        // byte. A group with none or one gives nothing.
        if (chars >= 2) out += static_cast<char>(v >> 16);
        if (chars >= 3) out += static_cast<char>((v >> 8) & 0xFF);
        if (chars >= 4) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

// Empty text is valid and gives empty bytes. When only the final comparison fails, out has already
// been overwritten, so callers must not use it after false.
bool DecodeStrict(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool pad = text[i] == '=';
        // Padding may stand only in the last two places, and a '=' in the last but one needs
        // another behind it.
        if (pad && i + 2 < text.size()) return false;
        if (pad && i + 2 == text.size() && text[i + 1] != '=') return false;
        if (!pad && Value(text[i]) < 0) return false;
    }
    out = DecodeLenient(text);
    // Encoding again catches unused bits that are not zero: "TR==" also decodes to "M", but "M"
    // encodes to "TQ==", so it is refused.
    return Encode(out) == text;
}

}  // namespace base64

namespace {

// Key material for one RunCfb8 call. The destructor wipes it on every way out, including an
// exception.
struct CfbKey {
    unsigned char key[24] = {};
    unsigned char iv[16] = {};
    ~CfbKey() {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key is the 20-byte SHA-1 of the phrase in a 24-byte AES-192 key, the IV one zero block
// encrypted under that key. Stored values carry neither, so a change to either step makes existing
// values unreadable.
void DeriveCfbKey(std::string_view phrase, CfbKey& k) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size(), digest);
    std::memcpy(k.key, digest, sizeof digest);  // the last four bytes stay zero
    OPENSSL_cleanse(digest, sizeof digest);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char zero[16] = {};
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_192_ecb(), nullptr, k.key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), k.iv, &len, zero, sizeof zero) != 1)
        throw ECipherError("AES key setup failed");
}

// Handles both directions. CFB8 works byte by byte, so the output is as long as the input and
// needs neither padding nor a final step.
std::string RunCfb8(std::string_view data, std::string_view phrase, bool encrypt) {
    if (data.empty()) return "";
    CfbKey k;
    DeriveCfbKey(phrase, k);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(data.size(), '\0');
    int len = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_192_cfb8(), nullptr, k.key, k.iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1)
        throw ECipherError("AES-192-CFB8 failed");
    return out;
}

std::mutex gFactoryLock;
std::function<std::unique_ptr<TextCipher>()> gFactory;

// The factory runs while the lock is held, so it must not call SetCipherFactory or the text
// functions itself.
std::unique_ptr<TextCipher> MakeCipher() {
    std::lock_guard<std::mutex> g(gFactoryLock);
    if (gFactory) return gFactory();
    return std::make_unique<AesGcmTextCipher>();
}

void Sha256(const std::string& password, unsigned char key[32]) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
}

}  // namespace

namespace {
struct PassPhraseSetting {
    std::mutex lock;
    std::string phrase = TUtils::cCryptoKey;
};
// Built on first call, so code that runs while other globals are being initialised can already ask
// for the phrase.
PassPhraseSetting& gPassPhrase() {
    static PassPhraseSetting setting;
    return setting;
}
}  // namespace

// Returns a copy taken under the lock, so a later SetInstallationPassPhrase does not change it in
// the caller's hands.
std::string InstallationPassPhrase() {
    std::lock_guard<std::mutex> g(gPassPhrase().lock);
    return gPassPhrase().phrase;
}

void SetInstallationPassPhrase(const std::string& phrase) {
    std::lock_guard<std::mutex> g(gPassPhrase().lock);
    gPassPhrase().phrase = phrase;
}

// The second Base64 layer is part of the stored format: 3 bytes become 4 characters, then 8.
std::string EncryptWithRijndaelBase64(std::string_view data, std::string_view key) {
    return base64::Encode(base64::Encode(RunCfb8(data, key, true)));
}

// There is no check value in this format: a wrong key or damaged data gives other bytes, not an
// exception.
std::string DecryptWithRijndaelBase64(std::string_view data, std::string_view key) {
    return RunCfb8(base64::DecodeLenient(base64::DecodeLenient(data)), key, false);
}

std::string AesGcmTextCipher::Encrypt(const std::string& text, const std::string& password) {
    unsigned char key[32];
    Sha256(password, key);
    // Layout: nonce at 0, ciphertext at 12, tag after it. A text of 5 bytes takes 33 bytes, which
    // is 44 characters of Base64.
    std::string out(12 + text.size() + 16, '\0');
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    // The nonce must be new for each text, because GCM loses its protection when a nonce repeats
    // under one key. It need not be secret and travels in front.
    if (RAND_bytes(buf, 12) != 1) {
        OPENSSL_cleanse(key, sizeof key);
        throw ECipherError("no random nonce available");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The tag can be fetched only after the final step. In GCM that step writes no further bytes,
    // so the ciphertext is exactly as long as the text.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, buf) == 1 &&
        EVP_EncryptUpdate(ctx.get(), buf + 12, &len, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), buf + 12 + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, buf + 12 + text.size()) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) throw ECipherError("AES-256-GCM encryption failed");
    return base64::Encode(out);
}

std::string AesGcmTextCipher::Decrypt(const std::string& encrypted, const std::string& password) {
    std::string raw;
    if (!base64::DecodeStrict(encrypted, raw)) throw ECipherError("the text is not Base64");
    // 12 bytes of nonce and 16 of tag are the least there can be; exactly 28 is an encrypted empty
    // text.
    if (raw.size() < 28) throw ECipherError("the text is too short");
    unsigned char key[32];
    Sha256(password, key);
    auto* buf = reinterpret_cast<unsigned char*>(raw.data());
    const size_t n = raw.size() - 28;
    std::string out(n, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The tag must be set before EVP_DecryptFinal_ex, which compares it. Until that succeeds the
    // bytes in out are unverified, so they are returned only when the whole chain has passed.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, buf) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, buf + 12,
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, buf + 12 + n) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) throw ECipherError("wrong password or damaged text");
    return out;
}

// Errors from the factory are wrapped as well as those of the cipher; the inner class name
// survives only in the message.
std::string TCryptoUtils::EncryptText(const std::string& text, const std::string& password) {
    try {
        return MakeCipher()->Encrypt(text, password);
    } catch (const std::exception& e) {
        throw Exception(text::Format("Sealwork encryption error: (%s) %s",
                                     ExceptionClassName(e).c_str(), e.what()));
    }
}

std::string TCryptoUtils::DecryptText(const std::string& encrypted, const std::string& password) {
    try {
        return MakeCipher()->Decrypt(encrypted, password);
    } catch (const std::exception& e) {
        throw Exception(text::Format("Sealwork decryption error: (%s) %s",
                                     ExceptionClassName(e).c_str(), e.what()));
    }
}

namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        throw ECipherError("Cannot compute a digest");
    return Hex(digest, length);
}

std::string RandomHex(size_t bytes) {
    // From the kernel: no library state, so also a thread that outlives the
    // process's exit handlers may ask.
    std::string raw(bytes, '\0');
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has. Zero bytes asked gives an empty string.
    for (size_t got = 0; got < bytes;) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ECipherError("no random bytes available");
        got += static_cast<size_t>(n);
    }
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string TCryptoUtils::GenerateRandomString(int from, int to) {
    // Must equal the length of cSaltAlphabet: a larger value would read past its end, a smaller
    // one would leave characters unused.
    static constexpr size_t kAlphabetSize = 38;
    const int span = to - from;
    auto draw = [](uint32_t bound) {
        // Rejection sampling keeps every value equally likely.
        const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
        uint32_t r;
        // The limit is a multiple of bound. For 38 it is 4294967290, so the six highest values are
        // drawn again.
        do {
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
                throw ECipherError("no random bytes available");
        } while (r >= limit);
        return r % bound;
    };
    // from 8 and to 12 give a span of 4, so a length of 8 to 11.
    const int length = from + (span > 0 ? static_cast<int>(draw(static_cast<uint32_t>(span))) : 0);
    std::string out;
    for (int i = 0; i < length; ++i) out += cSaltAlphabet[draw(kAlphabetSize)];
    return out;
}

// Affects calls that start later; a cipher already made goes on working.
void TCryptoUtils::SetCipherFactory(std::function<std::unique_ptr<TextCipher>()> factory) {
    std::lock_guard<std::mutex> g(gFactoryLock);
    gFactory = std::move(factory);
}

}  // namespace talvo
