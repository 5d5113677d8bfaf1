/*
 * Stores each public key with its private key, or with null when only the public half is known,
 * and passes signing and verification to the ECDSA functions. The dictionary's ForEach does not
 * take the dictionary's own lock, so keysLock_ is what keeps insertions out during a walk.
 */
#include "foundation/crypto/ECCKeyManager.h"

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelECDSA.h"

void ECCKeyManager::AddPublicKey(const char* publicKey) {
  if (!publicKey || !*publicKey) return;
  KScopedLock lock(keysLock_);
  keys_.Set(publicKey, nullptr);
}

void ECCKeyManager::AddPrivateKey(const char* privateKey) {
  if (!privateKey || !*privateKey) return;
  // Deriving the key before taking the lock keeps the curve arithmetic from holding up other
  // threads.
  const CStr publicKey = ECDSAPublicKeyFromPrivate(privateKey);
  if (publicKey.IsEmpty()) return;
  KScopedLock lock(keysLock_);
  keys_.Set(publicKey.c_str(), new CStr(privateKey));
}

bool ECCKeyManager::HasKey(const char* publicKey) {
  if (!publicKey) return false;
  KScopedLock lock(keysLock_);
  return keys_.Contains(publicKey);
}

std::unique_ptr<KestrelStringArray> ECCKeyManager::GetPublicKeys() {
  auto keys = std::make_unique<KestrelStringArray>();
  KScopedLock lock(keysLock_);
  keys_.ForEach([&](const char* publicKey, CStr*) {
    keys->Add(publicKey);
    return true;
  });
  return keys;
}

bool ECCKeyManager::VerifyAny(const void* data, size_t length, const char* signature) {
  bool verified = false;
  KScopedLock lock(keysLock_);
  keys_.ForEach([&](const char* publicKey, CStr*) {
    verified = ECDSAVerify(data, length, signature, publicKey);
    // Answering false ends the walk at the first key that verifies.
    return !verified;
  });
  return verified;
}

CStr ECCKeyManager::Sign(const void* data, size_t length, const char* hintPublicKey) {
  CStr privateKey;
  {
    KScopedLock lock(keysLock_);
    if (hintPublicKey && *hintPublicKey) {
      // Get answers null both for an absent key and for a public key alone, so both cases throw
      // the same error.
      const CStr* held = keys_.Get(hintPublicKey);
      if (!held) KD_THROW(xSignError, "Hint key not found in key manager.");
      privateKey = *held;
    } else {
      // The walk runs to the end to count every private key; the copied one is used only when the
      // count is exactly 1.
      int count = 0;
      keys_.ForEach([&](const char*, CStr* held) {
        if (held) {
          count++;
          privateKey = *held;
        }
        return true;
      });
      if (count != 1) KD_THROW(xSignError, "Expected 1 private key, found %d.", count);
    }
  }
  // Signing happens after the lock is released, using the local privateKey, so a slow signature
  // does not block the table.
  return ECDSASign(data, length, privateKey.c_str());
}
