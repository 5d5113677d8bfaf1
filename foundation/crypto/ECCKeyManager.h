// ECCKeyManager: a table of EC key pairs keyed by their public key (compressed hex), for
// signing and verifying the relay link's challenges and the account service's logins.
// Any thread may call every operation; insertions and lookups are serialised.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelStringDict.h"

class ECCKeyManager {
 public:
  ECCKeyManager() = default;
  virtual ~ECCKeyManager() = default;
  ECCKeyManager(const ECCKeyManager&) = delete;
  ECCKeyManager& operator=(const ECCKeyManager&) = delete;

  // A public key without its private key; an entry holding a private key loses it.
  // Ignored when empty.
  void AddPublicKey(const char* publicKey);
  // A private key under its derived public key (replacing what that entry held).
  // Ignored when empty or unreadable.
  void AddPrivateKey(const char* privateKey);

  bool HasKey(const char* publicKey);
  // Every public key, in table order.
  std::unique_ptr<KestrelStringArray> GetPublicKeys();
  // True when the signature verifies under any key of the table (false for none).
  bool VerifyAny(const void* data, size_t length, const char* signature);

  // Signs with the private key of the hint, or, without a hint (null or empty), with the
  // table's one private key. Throws "xSignError" "Hint key not found in key manager."
  // for a hint that is not in the table (or holds no private key), and "xSignError"
  // "Expected 1 private key, found %d." without a hint when the table does not hold
  // exactly one private key. The empty text when the signature fails.
  CStr Sign(const void* data, size_t length, const char* hintPublicKey);

 private:
  KFastMutex keysLock_;
  // Public key -> private key (null for a public key alone); owns the private keys.
  KestrelStringDict<CStr, KFastMutex> keys_{true};
};
