// Process-wide OpenSSL set-up. OpenSSL 3 locks for itself, so there is no lock table;
// what is left is loading the legacy provider that the string encryption needs for RC4,
// into a library context of its own so the default context offers no legacy algorithm.
// Any thread may call these, any number of times.
#pragma once

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

// Initialises OpenSSL and loads the legacy provider once. The program entry calls it
// before its threads start; the users below call it themselves as well.
void InitOpenSSLLocks();

// Counterpart of InitOpenSSLLocks at exit. The legacy context stays until OpenSSL's own
// clean-up at process exit, since other threads may still hold ciphers fetched from it.
void CleanupOpenSSLLocks();

// The library context holding the legacy provider; null when the provider could not be
// loaded (logged once).
OSSL_LIB_CTX* LegacyProviderContext();

// RC4 from the legacy provider, fetched once and shared (an EVP_CIPHER is immutable);
// throws "xFailed" when the provider is missing.
const EVP_CIPHER* LegacyRC4Cipher();
