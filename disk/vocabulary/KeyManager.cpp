/*
 * Holds an online disk's keys, finds the key that a key id refers to, and encrypts file names.
 * Init comes first: it fills the list FindKey searches and derives the name key that
 * EncryptFileName and DecryptFileName share. A key id combines a nonce with a hash over nonce and
 * key, so MakeKeyID both labels new data, through MakeCurrentKeyID, and lets FindKey test each
 * known key against an existing label. Outside the destructor the members are accessed under
 * lock_, so Init may replace them while other threads call in.
 */
#include "disk/vocabulary/KeyManager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* AESCBCCipher() {
  // Fetched once and kept for the life of the process; a failed fetch is kept too, so every later
  // call throws.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (!cipher) KD_THROW(xFailed, "AES-256-CBC is not available");
  return cipher;
}

// AES-256-CBC without padding over whole blocks, from in to out.
void NameCipher(const unsigned char key[32], const unsigned char iv[kNameIVLength], bool encrypt,
                const unsigned char* in, unsigned char* out, int length) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
  // Padding must be off before the update, or decryption would hold back the last block. Without
  // it the update delivers every whole block and no final call is needed; a length of 20 would
  // write 16 and throw.
  if (!context || EVP_CipherInit_ex2(context.get(), AESCBCCipher(), key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), out, &written, in, length) != 1 || written != length)
    KD_THROW(xFailed, "File name cipher failed");
}

}  // namespace

CStr MakeKeyID(uint32_t nonce, const char* key, bool littleEndian) {
  const size_t keyLength = key ? std::strlen(key) : 0;
  std::unique_ptr<unsigned char[]> data(new unsigned char[4 + keyLength]);
  for (int i = 0; i < 4; i++) {
    // Nonce 0x01020304 is hashed as 01 02 03 04, or as 04 03 02 01 with littleEndian; the printed
    // nonce is the same in both cases.
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    data[size_t(i)] = static_cast<unsigned char>(nonce >> shift);
  }
  if (keyLength) std::memcpy(data.get() + 4, key, keyLength);
  CStr id = CStr::Format("%08x", nonce);
  MD5Hex(data.get(), 4 + keyLength, id);
  OPENSSL_cleanse(data.get(), 4 + keyLength);
  return id;
}

KeyManager::~KeyManager() { OPENSSL_cleanse(nameKey_, sizeof nameKey_); }

void KeyManager::Init(const char* secretKey, const char* currentKey, const KestrelStringArray* decryptionKeys,
                      bool encryptFileNames, const char* fileNameKey) {
  KScopedLock lock(lock_);
  if (encryptFileNames) {
    // Both failures below throw before any member changes, so the earlier keys stay in force.
    if (!(fileNameKey != nullptr && std::strlen(fileNameKey) > 0))
      KD_THROW(xAssertFailed, "filenameEncryptionKey != NULL && strlen(filenameEncryptionKey) > 0");
    unsigned char key[32];
    // One unsalted MD5 round makes the result depend on the key text alone. Changing any parameter
    // would make names already stored undecryptable.
    if (EVP_BytesToKey(AESCBCCipher(), MD5Algorithm(), nullptr, reinterpret_cast<const unsigned char*>(fileNameKey),
                       int(std::strlen(fileNameKey)), 1, key, nullptr) != int(sizeof key))
      KD_THROW(xFailed, "Key derivation failed");
    std::memcpy(nameKey_, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
  } else {
    OPENSSL_cleanse(nameKey_, sizeof nameKey_);
  }
  encryptFileNames_ = encryptFileNames;
  keyMissing_ = false;
  secretKey_ = secretKey ? secretKey : "";
  currentKey_ = currentKey ? currentKey : "";
  knownKeys_.RemoveAll(true);
  knownKeys_.Add(secretKey_);
  knownKeys_.Add(currentKey_);
  if (decryptionKeys) knownKeys_.AppendAll(*decryptionKeys);
}

CStr KeyManager::FindKey(const char* keyID) const {
  if (!keyID || std::strlen(keyID) != kKeyIDLength) KD_THROW(xInvalidEncryptionHeader);
  char nonceText[9];
  std::memcpy(nonceText, keyID, 8);
  nonceText[8] = 0;
  const auto nonce = static_cast<uint32_t>(std::strtoul(nonceText, nullptr, 16));
  KScopedLock lock(lock_);
  const int n = knownKeys_.Count();
  for (int i = 0; i < n; i++) {
    const CStr& key = knownKeys_.Get(i);
    // The writer's byte order is not recorded in the id, so each key is tried both ways.
    if (MakeKeyID(nonce, key.c_str(), false).Equals(keyID) || MakeKeyID(nonce, key.c_str(), true).Equals(keyID))
      return key;
  }
  KD_THROW(xUnknownEncryptionKey, "The decryption key required for this file was not found");
}

CStr KeyManager::GetCurrentKey() const {
  KScopedLock lock(lock_);
  if (keyMissing_)
    KD_THROW(xUnknownEncryptionKey,
             "The encryption key of this online disk is missing; set the online disk password again to create it");
  return currentKey_;
}

// Blocks GetCurrentKey and MakeCurrentKeyID until the next Init; FindKey and the name methods keep
// working.
void KeyManager::MarkKeyMissing() {
  KScopedLock lock(lock_);
  keyMissing_ = true;
}

bool KeyManager::IsKeyMissing() const {
  KScopedLock lock(lock_);
  return keyMissing_;
}

CStr KeyManager::GetSecretKey() const {
  KScopedLock lock(lock_);
  return secretKey_;
}

bool KeyManager::EncryptsFileNames() const {
  KScopedLock lock(lock_);
  return encryptFileNames_;
}

CStr KeyManager::MakeCurrentKeyID(uint32_t nonce) const { return MakeKeyID(nonce, GetCurrentKey().c_str(), false); }

CStr KeyManager::EncryptFileName(const char* name, const unsigned char iv[kNameIVLength]) const {
  const size_t n = name ? std::strlen(name) : 0;
  if (n == 0) return CStr();
  // Rounds up to whole blocks: 5 bytes become 16, 16 stay 16, 17 become 32. The zero fill marks
  // the name's end for DecryptFileName.
  const size_t padded = (n + 15) / 16 * 16;
  // The largest multiple of 16 that fits the int length NameCipher takes.
  if (padded > 0x7FFFFFF0u) KD_THROW(xInvalidFilename, "File name too long to encrypt");
  std::unique_ptr<unsigned char[]> plain(new unsigned char[padded]());
  std::memcpy(plain.get(), name, n);
  std::unique_ptr<unsigned char[]> sealed(new unsigned char[padded]);
  {
    KScopedLock lock(lock_);
    KD_ASSERT(encryptFileNames_);
    NameCipher(nameKey_, iv, true, plain.get(), sealed.get(), int(padded));
  }
  return Base64Encode(sealed.get(), padded, kNameSafePad, kNameSafeChar62, kNameSafeChar63);
}

void KeyManager::DecryptFileName(CStr& text, const unsigned char iv[kNameIVLength]) const {
  std::unique_ptr<unsigned char[]> sealed(new unsigned char[text.Length() / 4 * 3 + 3]);
  const unsigned n = Base64DecodeBuffer(text.c_str(), sealed.get());
  if (n % 16 != 0)
    KD_THROW(xInvalidFilename, "Encrypted file name is not a whole number of blocks: %s", TextExcerpt(text.c_str()));
  std::unique_ptr<unsigned char[]> plain(new unsigned char[n + 1]);
  if (n) {
    KScopedLock lock(lock_);
    KD_ASSERT(encryptFileNames_);
    NameCipher(nameKey_, iv, false, sealed.get(), plain.get(), int(n));
  }
  // A name that fills its last block has no zero fill, so the extra byte ends it. text is replaced
  // only here, so it is unchanged if decryption throws.
  plain[n] = 0;
  text = CStr(reinterpret_cast<const char*>(plain.get()));
}
