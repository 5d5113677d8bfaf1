/*
 * Turns short texts into Base64 records under a password and back, in an RC4 and an AES-256-GCM
 * form. EncryptString writes an eight-digit nonce, a check value and the RC4 bytes; SealString
 * writes the magic, a random salt, the cipher text and its tag. DecryptString picks the form by
 * the text's first characters and opens the sealed one through OpenSealed. The order in each
 * record is a stored format, so writer and reader must change together. Failures inside OpenSSL
 * throw; a wrong password answers false.
 */
#include "foundation/crypto/KestrelStringEncryption.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelOpenSSL.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

constexpr unsigned kNonceLength = 8;   // "%08x"
constexpr unsigned kCheckLength = 32;  // MD5Hex
// A five-character text makes a record of 8 + 32 + 5 = 45 bytes, which is 60 Base64 characters.
constexpr unsigned kHeaderLength = kNonceLength + kCheckLength;
constexpr int kKeyLength = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The sealed form: Base64 of magic (9) + salt (16) + AES-256-GCM cipher text + tag (16).
// The magic is what kSealedStringPrefix decodes to.
constexpr unsigned char kSealedMagic[] = {0x00, 0x44, 0xb6, 0xe7, 0xa1, 0x82, 0x33, 0xeb, 0xf5};
// Nine bytes are a multiple of three, so they fill exactly twelve Base64 characters and the text's
// prefix does not depend on the salt that follows.
constexpr size_t kMagicLength = sizeof kSealedMagic;
constexpr size_t kSaltLength = 16;
constexpr size_t kTagLength = 16;
constexpr size_t kSealedOverhead = kMagicLength + kSaltLength + kTagLength;
constexpr size_t kAESKeyLength = 32;
constexpr size_t kIVLength = 12;
// Part of the key derivation: another label gives other keys, and texts sealed before would no
// longer open.
constexpr char kSealedInfo[] = "kestreldisk sealed string v1";

struct KDFFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF-SHA256 of the password bytes with the salt: the AES key, then the IV.
void DeriveSealingKey(const char* password, const unsigned char* salt, unsigned char out[kAESKeyLength + kIVLength]) {
  std::unique_ptr<EVP_KDF, KDFFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  std::unique_ptr<EVP_KDF_CTX, KDFFree> context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // HKDF needs key material: the empty password (a key like any other) is one zero byte.
  static const char kEmpty[1] = {0};
  const size_t length = std::strlen(password);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(length ? password : kEmpty),
                                        length ? length : 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), kSaltLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kSealedInfo), sizeof kSealedInfo - 1),
      OSSL_PARAM_construct_end()};
  // One derivation yields 44 bytes: 0 to 31 are the key, 32 to 43 the IV. Under one password both
  // change only with the salt, so the salt must be fresh for each text or a key and IV pair would
  // repeat.
  if (!context || EVP_KDF_derive(context.get(), out, kAESKeyLength + kIVLength, params) != 1)
    KD_THROW(xFailed, "Key derivation failed");
}

const EVP_CIPHER* AESGCM() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) KD_THROW(xFailed, "AES-256-GCM is not available");
  return cipher;
}

// AES-256-GCM over length bytes into out (as long as the input), the magic as
// additional data; encrypting writes the tag, decrypting checks it (false: it fails).
bool RunGCM(bool encrypt, const unsigned char keyAndIV[kAESKeyLength + kIVLength], const unsigned char* in,
            size_t length, unsigned char* out, unsigned char tag[kTagLength]) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
  // A null output makes EVP_CipherUpdate take the magic as additional data, which has to go in
  // before the text.
  if (!context ||
      EVP_CipherInit_ex2(context.get(), AESGCM(), keyAndIV, keyAndIV + kAESKeyLength, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CipherUpdate(context.get(), nullptr, &written, kSealedMagic, int(kMagicLength)) != 1)
    KD_THROW(xFailed, "AES-256-GCM failed");
  if (length && (EVP_CipherUpdate(context.get(), out, &written, in, int(length)) != 1 || size_t(written) != length))
    KD_THROW(xFailed, "AES-256-GCM failed");
  // The parameter points at the caller's tag. Decrypting sets it before the final call, which does
  // the comparison; encrypting can read it only after that call has computed it.
  OSSL_PARAM tagParams[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLength),
                            OSSL_PARAM_construct_end()};
  if (!encrypt && EVP_CIPHER_CTX_set_params(context.get(), tagParams) != 1) KD_THROW(xFailed, "AES-256-GCM failed");
  int last = 0;
  if (EVP_CipherFinal_ex(context.get(), out + length, &last) != 1) {
    if (!encrypt) return false;  // the tag does not match: another key, or damage
    KD_THROW(xFailed, "AES-256-GCM failed");
  }
  if (encrypt && EVP_CIPHER_CTX_get_params(context.get(), tagParams) != 1) KD_THROW(xFailed, "AES-256-GCM failed");
  return true;
}

bool OpenSealed(const char* encrypted, const char* password, CStr& out) {
  const CStr data = Base64Decode(encrypted);
  // The length test comes first: a record of 40 bytes would make the subtraction below wrap round
  // to a huge length, and a very short one would end inside the memcmp.
  if (data.Length() < kSealedOverhead || std::memcmp(data.c_str(), kSealedMagic, kMagicLength) != 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.c_str());
  const size_t length = data.Length() - kSealedOverhead;
  unsigned char keyAndIV[kAESKeyLength + kIVLength];
  DeriveSealingKey(password, bytes + kMagicLength, keyAndIV);
  unsigned char tag[kTagLength];
  std::memcpy(tag, bytes + data.Length() - kTagLength, kTagLength);
  std::string plain(length + 16, '\0');  // room for a final block that GCM never writes
  const bool ok = RunGCM(false, keyAndIV, bytes + kMagicLength + kSaltLength, length,
                         reinterpret_cast<unsigned char*>(plain.data()), tag);
  OPENSSL_cleanse(keyAndIV, sizeof keyAndIV);
  // The bytes are deciphered before the tag is checked, so they reach out only when the check has
  // passed.
  if (ok) out = CStr(std::string_view(plain.data(), length));
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

// EVP_BytesToKey over MD5, no salt, one round: the MD5 of the password.
void DeriveKey(const EVP_CIPHER* cipher, const char* password, unsigned char key[kKeyLength]) {
  // The cipher supplies the key length: the call answers the size it derived, 16 for RC4, the same
  // as one MD5 digest.
  if (EVP_BytesToKey(cipher, MD5Algorithm(), nullptr, reinterpret_cast<const unsigned char*>(password),
                     int(std::strlen(password)), 1, key, nullptr) != kKeyLength)
    KD_THROW(xFailed, "Key derivation failed");
}

// RC4 from the start of its key stream over the bytes; as long as the input.
void RC4(const EVP_CIPHER* cipher, const unsigned char key[kKeyLength], const char* in, unsigned length, char* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
  // RC4 is its own inverse, so the encrypting direction also serves DecryptString.
  if (!context || EVP_CipherInit_ex2(context.get(), cipher, key, nullptr, 1, nullptr) != 1 ||
      EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(out), &written,
                       reinterpret_cast<const unsigned char*>(in), int(length)) != 1 ||
      unsigned(written) != length)
    KD_THROW(xFailed, "RC4 failed");
}

// MD5Hex of the nonce text followed by the password.
CStr CheckValue(const char* nonce, const char* password) {
  CStr text(std::string_view(nonce, kNonceLength));
  text.Append(password);
  CStr check;
  MD5Hex(text, check);
  return check;
}

}  // namespace

CStr EncryptString(const CStr& plain, const char* password) {
  KD_ASSERT(password);
  if (plain.IsEmpty()) return CStr();
  const EVP_CIPHER* cipher = LegacyRC4Cipher();
  unsigned char key[kKeyLength];
  DeriveKey(cipher, password, key);

  unsigned char random[4];
  if (RAND_bytes(random, sizeof random) != 1) KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
  uint32_t value;
  std::memcpy(&value, random, sizeof value);
  // The zero padding keeps the nonce at eight characters: 0x2a becomes 0000002a.
  CStr data = CStr::Format("%08x", value);
  data.Append(CheckValue(data.c_str(), password));
  const unsigned length = plain.Length();
  char* buffer = data.GetBuffer(kHeaderLength + length);
  RC4(cipher, key, plain.c_str(), length, buffer + kHeaderLength);
  // The length is passed because RC4 output may contain zero bytes, which would end a C string
  // early.
  data.ReleaseBuffer(int(kHeaderLength + length));
  OPENSSL_cleanse(key, sizeof key);
  return Base64Encode(data.c_str(), data.Length());
}

CStr SealString(const CStr& plain, const char* password) {
  KD_ASSERT(password);
  if (plain.IsEmpty()) return CStr();
  const size_t length = plain.Length();
  std::string record(kSealedOverhead + length + 16, '\0');  // room for a final block GCM never writes
  auto* bytes = reinterpret_cast<unsigned char*>(record.data());
  std::memcpy(bytes, kSealedMagic, kMagicLength);
  // The salt is drawn straight into the record, since OpenSealed needs it to derive the same key.
  if (RAND_bytes(bytes + kMagicLength, int(kSaltLength)) != 1)
    KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
  unsigned char keyAndIV[kAESKeyLength + kIVLength];
  DeriveSealingKey(password, bytes + kMagicLength, keyAndIV);
  unsigned char tag[kTagLength];
  // When encrypting, RunGCM answers true or throws, so its result needs no test.
  RunGCM(true, keyAndIV, reinterpret_cast<const unsigned char*>(plain.c_str()), length,
         bytes + kMagicLength + kSaltLength, tag);
  OPENSSL_cleanse(keyAndIV, sizeof keyAndIV);
  // The tag goes right behind the text; the encoding below stops after it and leaves out the spare
  // bytes.
  std::memcpy(bytes + kMagicLength + kSaltLength + length, tag, kTagLength);
  return Base64Encode(record.data(), kSealedOverhead + length);
}

bool DecryptString(const char* encrypted, const char* password, CStr& out) {
  if (!encrypted || !*encrypted) {
    out.Clear();
    return true;
  }
  if (!password) return false;
  // The prefix decides before any RC4 work, so a sealed text opens without the legacy provider.
  if (std::strncmp(encrypted, kSealedStringPrefix, sizeof kSealedStringPrefix - 1) == 0)
    return OpenSealed(encrypted, password, out);
  const EVP_CIPHER* cipher = LegacyRC4Cipher();
  unsigned char key[kKeyLength];
  DeriveKey(cipher, password, key);

  const CStr data = Base64Decode(encrypted);
  bool matches = data.Length() >= kHeaderLength;
  if (matches) {
    // The check value depends on nonce and password alone, so a wrong password is found before
    // anything is deciphered.
    const CStr check = CheckValue(data.c_str(), password);
    matches = CRYPTO_memcmp(check.c_str(), data.c_str() + kNonceLength, kCheckLength) == 0;
  }
  if (matches) {
    const unsigned length = data.Length() - kHeaderLength;
    CStr plain;
    // A record of exactly 40 bytes holds no text and gives an empty result.
    if (length) {
      char* buffer = plain.GetBuffer(length);
      RC4(cipher, key, data.c_str() + kHeaderLength, length, buffer);
      plain.ReleaseBuffer(int(length));
    }
    out = std::move(plain);
  }
  OPENSSL_cleanse(key, sizeof key);
  return matches;
}
