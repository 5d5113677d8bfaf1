#include "foundation/crypto/KestrelStringEncryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelOpenSSL.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

constexpr unsigned kNonceLength = 8;   // "%08x"
constexpr unsigned kCheckLength = 32;  // MD5Hex
constexpr unsigned kHeaderLength = kNonceLength + kCheckLength;
constexpr int kKeyLength = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// EVP_BytesToKey over MD5, no salt, one round: the MD5 of the password.
void DeriveKey(const EVP_CIPHER* cipher, const char* password, unsigned char key[kKeyLength]) {
  if (EVP_BytesToKey(cipher, MD5Algorithm(), nullptr, reinterpret_cast<const unsigned char*>(password),
                     int(std::strlen(password)), 1, key, nullptr) != kKeyLength)
    KD_THROW(xFailed, "Key derivation failed");
}

// RC4 from the start of its key stream over the bytes; as long as the input.
void RC4(const EVP_CIPHER* cipher, const unsigned char key[kKeyLength], const char* in, unsigned length, char* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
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
  CStr data = CStr::Format("%08x", value);
  data.Append(CheckValue(data.c_str(), password));
  const unsigned length = plain.Length();
  char* buffer = data.GetBuffer(kHeaderLength + length);
  RC4(cipher, key, plain.c_str(), length, buffer + kHeaderLength);
  data.ReleaseBuffer(int(kHeaderLength + length));
  OPENSSL_cleanse(key, sizeof key);
  return Base64Encode(data.c_str(), data.Length());
}

bool DecryptString(const char* encrypted, const char* password, CStr& out) {
  if (!encrypted || !*encrypted) {
    out.Clear();
    return true;
  }
  if (!password) return false;
  const EVP_CIPHER* cipher = LegacyRC4Cipher();
  unsigned char key[kKeyLength];
  DeriveKey(cipher, password, key);

  const CStr data = Base64Decode(encrypted);
  bool matches = data.Length() >= kHeaderLength;
  if (matches) {
    const CStr check = CheckValue(data.c_str(), password);
    matches = CRYPTO_memcmp(check.c_str(), data.c_str() + kNonceLength, kCheckLength) == 0;
  }
  if (matches) {
    const unsigned length = data.Length() - kHeaderLength;
    CStr plain;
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
