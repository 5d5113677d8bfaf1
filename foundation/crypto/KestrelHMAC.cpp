/*
 * Computes a keyed SHA-1 digest with a fresh OpenSSL MAC context per call, taking both lengths
 * from the terminating NUL, and throws if any step fails.
 */
#include "foundation/crypto/KestrelHMAC.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "foundation/base/KDException.h"

namespace {

// Fetched once; an EVP_MAC may be shared by threads, its contexts may not.
EVP_MAC* HMACAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

}  // namespace

void HMACSHA1(const char* data, const char* key, unsigned char digest[kSHA1DigestLength]) {
  // Null key or data counts as empty text. The key still needs a real pointer, because
  // EVP_MAC_init takes a null key to mean that one was set earlier.
  static const unsigned char kNoBytes[1] = {0};
  const unsigned char* keyBytes = key ? reinterpret_cast<const unsigned char*>(key) : kNoBytes;
  const size_t keyLength = key ? std::strlen(key) : 0;
  const unsigned char* dataBytes = data ? reinterpret_cast<const unsigned char*>(data) : kNoBytes;
  const size_t dataLength = data ? std::strlen(data) : 0;

  EVP_MAC* mac = HMACAlgorithm();
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The parameter constructor takes a non-const char pointer, hence an array; the size 0 makes it
  // measure the string itself.
  char digestName[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  size_t written = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, keyBytes, keyLength, params) == 1 &&
                  EVP_MAC_update(ctx, dataBytes, dataLength) == 1 &&
                  EVP_MAC_final(ctx, digest, &written, kSHA1DigestLength) == 1 && written == kSHA1DigestLength;
  // Freed before the throw so that a failure does not leak the context; null is accepted.
  EVP_MAC_CTX_free(ctx);
  // Only a broken OpenSSL installation gets here; a wrong signature must not go out.
  if (!ok) KD_THROW(xFailed, "HMAC-SHA1 is not available");
}
