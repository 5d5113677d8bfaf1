/*
 * Sets OpenSSL up once per process and hands out the RC4 cipher. The call_once in InitOpenSSLLocks
 * makes every caller wait until InitOnce has finished, so a reader of g_legacyContext sees its
 * final value, set or null.
 */
#include "foundation/crypto/KestrelOpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

std::once_flag g_initOnce;
OSSL_LIB_CTX* g_legacyContext = nullptr;  // written once under g_initOnce

void InitOnce() {
  OPENSSL_init_ssl(0, nullptr);
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (context && OSSL_PROVIDER_load(context, "legacy")) {
    g_legacyContext = context;
    return;
  }
  OSSL_LIB_CTX_free(context);
  KD_LOG(2, "OpenSSL legacy provider could not be loaded: RC4 is not available");
}

}  // namespace

void InitOpenSSLLocks() { std::call_once(g_initOnce, InitOnce); }

void CleanupOpenSSLLocks() {}

OSSL_LIB_CTX* LegacyProviderContext() {
  InitOpenSSLLocks();
  return g_legacyContext;
}

const EVP_CIPHER* LegacyRC4Cipher() {
  // Fetched on the first call; a null result is kept as well, so without the provider every call
  // throws, not just the first.
  static EVP_CIPHER* const cipher = [] {
    OSSL_LIB_CTX* legacy = LegacyProviderContext();
    return legacy ? EVP_CIPHER_fetch(legacy, "RC4", nullptr) : nullptr;
  }();
  if (!cipher) KD_THROW(xFailed, "RC4 is not available (OpenSSL legacy provider missing)");
  return cipher;
}
