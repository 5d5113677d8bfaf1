// KeyManager: the keys one online disk knows (the storage account's secret key, the
// current key for new uploads and older keys for downloads), found by the key ids that
// encrypted objects carry, and the file-name cipher of format 2.0. The formats are in
// docs/content-encryption.md.
//
// Key texts are byte strings without zero bytes, used as they are (up to 1023 bytes in
// the content key material). Any thread may call every operation; Init and the look-ups
// are serialised by the manager's lock.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelArray.h"

constexpr unsigned kKeyIDLength = 40;
constexpr unsigned kNameIVLength = 16;

// The key id of a key: "%08x" of the nonce, then the lowercase hex MD5 of the nonce's 4
// bytes (big-endian, or little-endian when asked) followed by the key text.
CStr MakeKeyID(uint32_t nonce, const char* key, bool littleEndian);

class KeyManager {
 public:
  KeyManager() = default;
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // Loads the keys: downloads may use, in this order of preference, the secret key, the
  // current key and each decryption key; uploads use the current key (empty: new
  // uploads are stored unencrypted). With encryptFileNames the name cipher's key is
  // derived from fileNameKey, which must not be empty ("xAssertFailed", nothing
  // changed).
  void Init(const char* secretKey, const char* currentKey, const KestrelStringArray* decryptionKeys,
            bool encryptFileNames, const char* fileNameKey);

  // The first known key whose id, with the nonce of keyID, equals keyID exactly (the
  // big-endian form tried before the little-endian one for each key). An id that is not
  // 40 characters long: "xInvalidEncryptionHeader"; no key matches:
  // "xUnknownEncryptionKey" "The decryption key required for this file was not found".
  CStr FindKey(const char* keyID) const;

  // The key of new uploads (empty: they are stored unencrypted). While the key is
  // marked missing: "xUnknownEncryptionKey", so that nothing meant to be encrypted is
  // stored in plaintext.
  CStr GetCurrentKey() const;
  CStr GetSecretKey() const;
  // Marks the current key missing: the disk has a password, but the key file it
  // protects has not been written yet. Downloads go on with the known keys; uploads that
  // would encrypt fail until Init loads a key (which clears the mark).
  void MarkKeyMissing();
  bool IsKeyMissing() const;
  bool EncryptsFileNames() const;
  // MakeKeyID of the current key, big-endian.
  CStr MakeCurrentKeyID(uint32_t nonce) const;

  // The name cipher (only when the disk encrypts names, else "xAssertFailed"): the name
  // padded with zero bytes to whole 16-byte blocks, AES-256-CBC under the name key and
  // the given IV, in Base64 with '[' ']' and '_' as pad. An empty name stays empty.
  CStr EncryptFileName(const char* name, const unsigned char iv[kNameIVLength]) const;
  // The reverse, in place: the name ends at its first zero byte. A text that does not
  // decode to whole blocks throws "xInvalidFilename".
  void DecryptFileName(CStr& text, const unsigned char iv[kNameIVLength]) const;

 private:
  mutable KFastMutex lock_;
  // Guarded by lock_.
  KestrelStringArray knownKeys_;
  CStr secretKey_;
  CStr currentKey_;
  bool encryptFileNames_ = false;
  bool keyMissing_ = false;
  unsigned char nameKey_[32] = {};
};
